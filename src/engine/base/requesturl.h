// The request target as the front end splits it, and what it names.
#pragma once
#include <string>

namespace hw {

// The request target, split. Host keeps IPv6 brackets.
struct RequestUrl {
  std::string scheme;      // lower case; empty for origin-form and CONNECT
  std::string host;        // without port
  std::string port;        // empty when the URL has none
  std::string path_query;  // origin-form target to send onward, "/" when empty
  std::string user;        // user name of the user info, if any (a password is never kept)
  bool has_user = false;
  // The URL's host part: host, or host ":" port.
  std::string HostPort() const { return port.empty() ? host : host + ":" + port; }
  // The URL as text, never with a password: "http://h:p/path", "//h:443" for CONNECT,
  // "/path" for origin-form.
  std::string String() const;
  // The same text into out (cleared first), whose room is kept from call to call.
  void StringInto(std::string& out) const;
};

// host:port of a URL: the host part unchanged when it holds a colon, else host:443 for
// https and host:80 otherwise.
std::string Address(const RequestUrl& url);

}  // namespace hw
