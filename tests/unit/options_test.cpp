#include "options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"

namespace hw {
namespace {

// The usage text: the first line, then the option list in usage.txt, which the
// end-to-end tests compare with the binary's output too.
const std::string kUsage = "Usage of ./hw:\n" + test::ReadAll(HW_TEST_SUPPORT_DIR "/usage.txt");

ParseOutcome Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "./hw");
  return ParseOptions(args);
}

std::string Show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

void ExpectSame(const Options& got, const Options& want) {
  EXPECT_EQ(got.key_file, want.key_file);
  EXPECT_EQ(got.cert_file, want.cert_file);
  EXPECT_EQ(got.timeout, want.timeout);
  EXPECT_EQ(got.local_address, want.local_address);
  EXPECT_EQ(got.local_auth, want.local_auth);
  EXPECT_EQ(got.remote_address, want.remote_address);
  EXPECT_EQ(got.remote_auth, want.remote_auth);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.domain, want.domain);
  EXPECT_EQ(got.logfile, want.logfile);
  EXPECT_EQ(got.help, want.help);
  EXPECT_EQ(got.proxy_protocol, want.proxy_protocol);
  EXPECT_EQ(got.remote_optimistic_connect, want.remote_optimistic_connect);
  EXPECT_EQ(got.remote_http2, want.remote_http2);
  EXPECT_EQ(got.local_auth_file, want.local_auth_file);
  EXPECT_EQ(got.remote_auth_file, want.remote_auth_file);
  EXPECT_EQ(got.logfile_total, want.logfile_total);
  EXPECT_EQ(got.metrics_address, want.metrics_address);
  EXPECT_EQ(got.access_log, want.access_log);
}

TEST(Usage, ByteForByte) { EXPECT_EQ(UsageText("./hw"), kUsage); }

TEST(ParseOptions, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Options&)> want;
  };
  auto timeout = [](int v) { return [v](Options& o) { o.timeout = v; }; };
  auto mode = [](std::string v) { return [v](Options& o) { o.mode = v; }; };
  auto help = [](bool v) { return [v](Options& o) { o.help = v; }; };
  auto pp = [](bool v) { return [v](Options& o) { o.proxy_protocol = v; }; };
  auto roc = [](bool v) { return [v](Options& o) { o.remote_optimistic_connect = v; }; };
  auto rh2 = [](bool v) { return [v](Options& o) { o.remote_http2 = v; }; };
  auto none = [](Options&) {};
  const Case cases[] = {
      {{}, none},
      {{"-mode", "auto"}, mode("auto")},
      {{"--mode", "auto"}, mode("auto")},
      {{"-mode=auto"}, mode("auto")},
      {{"--mode=a=b"}, mode("a=b")},
      {{"-mode="}, mode("")},
      {{"-mode", "-x"}, mode("-x")},  // the next argument is taken whatever it looks like
      {{"-mode", "a", "-mode", "b"}, mode("b")},
      {{"-mode", "a", "rest", "-mode", "b"}, mode("a")},
      {{"-", "-mode", "b"}, none},
      {{"--", "-mode", "b"}, none},
      {{"-mode", "a", "--", "-bogus"}, mode("a")},
      {{"", "-mode", "b"}, none},
      {{"-key-file", "k", "-cert-file", "c", "-local-auth", "u:p", "-remote-auth", "x:y",
        "-local-address", "https://127.0.0.1:1", "-remote-address", "http://h:2", "-domain", "d.json",
        "-logfile", ""},
       [](Options& o) {
         o.key_file = "k", o.cert_file = "c", o.local_auth = "u:p", o.remote_auth = "x:y";
         o.local_address = "https://127.0.0.1:1", o.remote_address = "http://h:2";
         o.domain = "d.json", o.logfile = "";
       }},
      {{"-timeout", "0x1e"}, timeout(30)},
      {{"-timeout=0X1E"}, timeout(30)},
      {{"-timeout", "0o17"}, timeout(15)},
      {{"-timeout", "0O17"}, timeout(15)},
      {{"-timeout", "017"}, timeout(15)},
      {{"-timeout", "0b101"}, timeout(5)},
      {{"-timeout", "0B101"}, timeout(5)},
      {{"-timeout", "0"}, timeout(0)},
      {{"-timeout", "+7"}, timeout(7)},
      {{"-timeout", "-7"}, timeout(-7)},
      {{"-timeout", "-0x10"}, timeout(-16)},
      {{"-timeout", "2147483647"}, timeout(2147483647)},
      {{"-timeout", "-2147483648"}, timeout(-2147483647 - 1)},
      {{"-timeout", "-0x80000000"}, timeout(-2147483647 - 1)},
      {{"-help"}, help(true)},
      {{"--help"}, help(true)},
      {{"-help", "false"}, help(true)},  // a switch never takes the next argument
      {{"-help=false"}, help(false)},
      {{"-help=true", "-help=0"}, help(false)},
      {{"-help=1"}, help(true)},
      {{"-help=t"}, help(true)},
      {{"-help=T"}, help(true)},
      {{"-help=TRUE"}, help(true)},
      {{"-help=True"}, help(true)},
      {{"-help=f"}, help(false)},
      {{"-help=F"}, help(false)},
      {{"-help=FALSE"}, help(false)},
      {{"-help=False"}, help(false)},
      {{"-proxy-protocol"}, pp(true)},
      {{"-metrics-address", "http://127.0.0.1:9464"}, [](Options& o) { o.metrics_address = "http://127.0.0.1:9464"; }},
      {{"--access-log=access.log"}, [](Options& o) { o.access_log = "access.log"; }},
      {{"--proxy-protocol=true"}, pp(true)},
      {{"-proxy-protocol", "false"}, pp(true)},
      {{"-proxy-protocol=1", "-proxy-protocol=F"}, pp(false)},
      {{"-remote-optimistic-connect"}, roc(true)},
      {{"--remote-optimistic-connect=false"}, roc(false)},
      {{"-remote-http2=false"}, rh2(false)},
      {{"-remote-http2=0", "-remote-http2"}, rh2(true)},
      {{"-remote-http2", "false"}, rh2(true)},
      {{"-local-auth-file", "/run/l", "--remote-auth-file=/run/r"},
       [](Options& o) {
         o.local_auth_file = "/run/l";
         o.remote_auth_file = "/run/r";
       }},
      {{"-logfile-total", "0"}, [](Options& o) { o.logfile_total = 0; }},
      {{"-logfile-total=0x10", "-timeout", "5"}, [](Options& o) { o.logfile_total = 16, o.timeout = 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    ParseOutcome r = Parse(c.args);
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(r.err, "");
    Options want;
    c.want(want);
    ExpectSame(r.options, want);
  }
}

TEST(ParseOptions, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Mode", "a"}, "flag provided but not defined: -Mode"},
      {{"-mode", "a", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"---mode"}, "bad flag syntax: ---mode"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-mode"}, "flag needs an argument: -mode"},
      {{"--timeout"}, "flag needs an argument: -timeout"},
      {{"-timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-timeout="}, "invalid value \"\" for flag -timeout: parse error"},
      {{"-timeout", "1_000"}, "invalid value \"1_000\" for flag -timeout: parse error"},
      {{"-timeout", "0x_1"}, "invalid value \"0x_1\" for flag -timeout: parse error"},
      {{"-timeout", "0x"}, "invalid value \"0x\" for flag -timeout: parse error"},
      {{"-timeout", "08"}, "invalid value \"08\" for flag -timeout: parse error"},
      {{"-timeout", "0b2"}, "invalid value \"0b2\" for flag -timeout: parse error"},
      {{"-timeout", "+"}, "invalid value \"+\" for flag -timeout: parse error"},
      {{"-timeout", "--5"}, "invalid value \"--5\" for flag -timeout: parse error"},
      {{"-timeout", "1.5"}, "invalid value \"1.5\" for flag -timeout: parse error"},
      {{"-timeout", " 5"}, "invalid value \" 5\" for flag -timeout: parse error"},
      {{"-timeout", "a\tb\"\\"}, "invalid value \"a\\tb\\\"\\\\\" for flag -timeout: parse error"},
      {{"-timeout", "2147483648"}, "invalid value \"2147483648\" for flag -timeout: value out of range"},
      {{"-timeout", "-2147483649"}, "invalid value \"-2147483649\" for flag -timeout: value out of range"},
      {{"-timeout", "0x100000000"}, "invalid value \"0x100000000\" for flag -timeout: value out of range"},
      {{"-timeout", "99999999999x"}, "invalid value \"99999999999x\" for flag -timeout: value out of range"},
      {{"-help=yes"}, "invalid boolean value \"yes\" for -help: parse error"},
      {{"-help="}, "invalid boolean value \"\" for -help: parse error"},
      {{"-proxy-protocol=on"}, "invalid boolean value \"on\" for -proxy-protocol: parse error"},
      {{"-remote-http2=no"}, "invalid boolean value \"no\" for -remote-http2: parse error"},
      {{"-proxy-protocol-v2"}, "flag provided but not defined: -proxy-protocol-v2"},
      {{"-local-auth-file"}, "flag needs an argument: -local-auth-file"},
      {{"-logfile-total", "1G"}, "invalid value \"1G\" for flag -logfile-total: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    ParseOutcome r = Parse(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, c.message + "\n" + kUsage);
  }
}

TEST(ParseOptions, ShortHelpIsUsageAndSuccess) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-h=x"}, {"-mode", "a", "-h", "-bogus"}}) {
    SCOPED_TRACE(Show(args));
    ParseOutcome r = Parse(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(QuoteText, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"proxy", "\"proxy\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xff", "\"\\xff\""},
      {"\xc3", "\"\\xc3\""},           // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QuoteText(in), want);
  }
}

TEST(ParseAuth, Table) {
  struct Case {
    std::string text;
    bool ok;
    bool present;
    std::string user, token, error;
  };
  const Case cases[] = {
      {"", true, false, "", "", ""},
      {"u:p", true, true, "u", "p", ""},
      {":", true, true, "", "", ""},
      {"u:", true, true, "u", "", ""},
      {":p", true, true, "", "p", ""},
      {"u p:p w", true, true, "u p", "p w", ""},
      {"a:b:c", false, false, "", "", "Authentication information 'a' is incorrect"},
      {"user::", false, false, "", "", "Authentication information 'user' is incorrect"},
      {"secret", false, false, "", "", "Authentication information '' is incorrect"},
      {"::", false, false, "", "", "Authentication information '' is incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseAuth(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_EQ(r->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ((*r)->User, c.user);
      EXPECT_EQ((*r)->Token, c.token);
    }
  }
}

// Credentials kept off the command line: the first line of a file, or a clear error.
TEST(AuthFromOptions, Files) {
  const auto dir = test::FreshTestDir("hw_authfile");
  struct Case {
    const char* name;
    const char* content;  // null: no file
    unsigned mode;
    std::string user, token, error;
    bool warned;
  };
  const std::string p = (dir / "f").string();
  const std::string q = "\"" + p + "\"";
  const Case cases[] = {
      {"plain", "u:p\n", 0600, "u", "p", "", false},
      {"no line end", "u:p", 0400, "u", "p", "", false},
      {"crlf and more lines", "u:p w\r\nsecond:line\n", 0600, "u", "p w", "", false},
      {"others may read", "u:p\n", 0644, "u", "p", "", true},
      {"group may read", "u:p\n", 0640, "u", "p", "", true},
      {"missing", nullptr, 0, "", "", "can't read -local-auth-file " + q + ": No such file or directory", false},
      {"empty", "", 0600, "", "", "-local-auth-file " + q + " is empty", false},
      {"only a line end", "\n", 0600, "", "", "-local-auth-file " + q + " is empty", false},
      {"empty first line", "\nu:p\n", 0600, "", "", "-local-auth-file " + q + ": its first line is empty", false},
      {"bad pair", "u:p:x\n", 0600, "", "", "Authentication information 'u' is incorrect", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(p);
    if (c.content) {
      std::ofstream(p, std::ios::binary) << c.content;
      std::filesystem::permissions(p, static_cast<std::filesystem::perms>(c.mode));
    }
    std::string warning;
    auto r = authFromOptions("", p, "local-auth", &warning);
    EXPECT_EQ(warning.empty(), !c.warned) << warning;
    if (c.warned) {
      EXPECT_EQ(warning, "-local-auth-file " + q + " can be read by other users (mode 0" +
                             (c.mode == 0644 ? "644" : "640") + "); make it 0600");
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->User, c.user);
    EXPECT_EQ((*r)->Token, c.token);
  }

  std::string warning;
  auto both = authFromOptions("u:p", p, "remote-auth", &warning);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text, "-remote-auth and -remote-auth-file are both given; use one");
  auto value = authFromOptions("u:p", "", "remote-auth", &warning);
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ((*value)->Token, "p");
  std::filesystem::remove_all(dir);
}

TEST(ParseAddress, Accepted) {
  struct Case {
    std::string text, scheme, address;
  };
  const Case cases[] = {
      {"http://0.0.0.0:8080", "http", "0.0.0.0:8080"},
      {"https://upstream.invalid:8080", "https", "upstream.invalid:8080"},
      {"https://example.com", "https", "example.com:443"},
      {"http://example.com", "http", "example.com:80"},
      {"HTTPS://Example.COM", "https", "Example.COM:443"},
      {"socks5://h", "socks5", "h:80"},
      {"host:8080", "host", ":80"},  // scheme "host", opaque rest, no host
      {"localhost", "", ":80"},
      {"", "", ":80"},
      {"http://", "http", ":80"},
      {"//h:5", "", "h:5"},
      {"http://[::1]:9000", "http", "[::1]:9000"},
      {"https://[::1]", "https", "[::1]"},
      {"http://[fe80::1%25eth0]:1", "http", "[fe80::1%eth0]:1"},
      {"http://user:pw@h:1/path?q=1#frag", "http", "h:1"},
      {"http://a@b@h:2", "http", "h:2"},
      {"http://h?x", "http", "h:80"},
      {"http://h/a b", "http", "h:80"},
      {"http://h:", "http", "h:"},
      {"http://caf%C3%A9.de", "http", "caf\xc3\xa9.de:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseAddress(c.text);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->address, c.address);
  }
}

TEST(ParseAddress, Refused) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8080", "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {":8080", "parse \":8080\": missing protocol scheme"},
      {"http://h:x", "parse \"http://h:x\": invalid port \":x\" after host"},
      {"http://h:x#frag", "parse \"http://h:x\": invalid port \":x\" after host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://%41", "parse \"http://%41\": invalid URL escape \"%41\""},
      {"http://h#%zz", "parse \"http://h#%zz\": invalid URL escape \"%zz\""},
      {"http://h\n", "parse \"http://h\\n\": net/url: invalid control character in URL"},
      {"http://u<@h", "parse \"http://u<@h\": net/url: invalid userinfo"},
      {"http://u%zz@h", "parse \"http://u%zz@h\": invalid URL escape \"%zz\""},
      // Passwords are never shown, not even inside the reason.
      {"http://u:secret@[::1", "parse \"http://u:xxxxx@[::1\": missing ']' in host"},
      {"http://u:se%zz@h", "parse \"http://u:xxxxx@h\": invalid URL escape \"xxxxx\""},
      {"http://u:s<t@h", "parse \"http://u:xxxxx@h\": net/url: invalid userinfo"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parseAddress(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, want);
  }
}

}  // namespace
}  // namespace hw
