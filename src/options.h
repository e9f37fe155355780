// The command line: option table, parser with its messages, usage text.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authinfo.h"
#include "error.h"

namespace hw {

struct Options {
  std::string key_file;
  std::string cert_file;
  int timeout = 30;
  std::string local_address = "http://0.0.0.0:8080";
  std::string local_auth;
  std::string local_auth_file;  // first line USER:PASS, kept out of the process list
  std::string remote_address = "https://upstream.invalid:8080";
  std::string remote_auth;
  std::string remote_auth_file;
  std::string mode = "proxy";
  std::string domain = "domain.json";
  std::string logfile = "hopwarden.log";
  int logfile_total = 1024;  // MiB for the log file and its rotated files; 0: no bound
  bool help = false;
  bool proxy_protocol = false;  // read the balancer's header on every accepted connection
  bool remote_http2 = true;  // offer h2 to a TLS upstream
  bool remote_optimistic_connect = false;  // h2 tunnels to the upstream do not wait for its answer
  std::string metrics_address;  // empty: no metrics endpoint
  std::string access_log;       // empty: no access log
};

struct ParseOutcome {
  Options options;
  int exit_status = -1;  // -1: go on; 0 after -h; 2 on a parse error
  std::string err;       // what goes to standard error (message line and/or usage text)
};

ParseOutcome ParseOptions(const std::vector<std::string>& args);  // args[0] = program path
std::string UsageText(const std::string& program);
// A text in double quotes with backslash escapes (\" \\ \n \t, \xNN for other control
// bytes and invalid UTF-8, \uNNNN for non-printable characters).
std::string QuoteText(std::string_view s);

// Empty text: none. Otherwise exactly two colon pieces, else
// "Authentication information '%s' is incorrect" with the user part only.
Result<std::optional<AuthInfo>> parseAuth(const std::string& text);

// The credentials of a USER:PASS option or of its file twin (first line of the file; a file
// of nothing but a line end, or none at all, is an error). *warning gets a text when the
// file can be read by others. Both given: an error.
Result<std::optional<AuthInfo>> authFromOptions(const std::string& value, const std::string& file,
                                                 const std::string& option, std::string* warning);

struct ParsedAddress {
  std::string scheme;   // lower case
  std::string address;  // host:port
};
Result<ParsedAddress> parseAddress(const std::string& text);

}  // namespace hw
