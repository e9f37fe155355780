// The command line. The parser, its messages and the usage text are written by hand:
// scripts match them byte for byte, so no option library's wording can be used.
#include "options.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "text.h"

namespace hw {

namespace {

// Decides how ParseOptions takes a value: a switch uses only one joined with '=', the other two
// may also take the next argument.
enum class Kind { kText, kInt, kSwitch };

// The def text is only printed by UsageText. The values in force without an option come from the
// initialisers in Options, so a default has to be changed in both places.
struct OptionDef {
  const char* name;
  Kind kind;
  const char* usage;
  const char* def;  // default as text; empty = none shown
};

// Alphabetical, the order of the usage text.
constexpr OptionDef kOptions[] = {
    {"access-log", Kind::kText, "access log file, a line per request and tunnel (off when empty)", ""},
    {"cert-file", Kind::kText, "tls cert file pem format", ""},
    {"domain", Kind::kText, "match domain list file(domain mode requires)", "domain.json"},
    {"help", Kind::kSwitch, "usage help", ""},
    {"key-file", Kind::kText, "tls key file pem format", ""},
    {"local-address", Kind::kText, "Local proxy listening address", "http://0.0.0.0:8080"},
    {"local-auth", Kind::kText, "Local proxy auth username and password", ""},
    {"local-auth-file", Kind::kText, "Local proxy auth file, its first line username:password", ""},
    {"logfile", Kind::kText, "logger file", "hopwarden.log"},
    {"logfile-total", Kind::kInt, "logger file and its rotated files total size (unit MiB, 0 no limit)", "1024"},
    {"metrics-address", Kind::kText, "Prometheus metrics listening address, serves /metrics (off when empty)", ""},
    {"mode", Kind::kText, "proxy mode(local/proxy/domain/auto)", "proxy"},
    {"proxy-protocol", Kind::kSwitch,
     "connections begin with a PROXY protocol v1/v2 header (behind a load balancer only)", ""},
    {"remote-address", Kind::kText, "Remote proxy listening address", "https://upstream.invalid:8080"},
    {"remote-auth", Kind::kText, "Remote proxy auth username and password", ""},
    {"remote-auth-file", Kind::kText, "Remote proxy auth file, its first line username:password", ""},
    {"remote-http2", Kind::kSwitch, "HTTP/2 to the remote proxy when its TLS offers it (false: HTTP/1.1 only)", "true"},
    {"remote-optimistic-connect", Kind::kSwitch,
     "tunnels over HTTP/2 to the remote proxy start without waiting for its answer (a refusal resets them)", ""},
    {"timeout", Kind::kInt, "connect timeout (unit second)", "30"},
};

const OptionDef* FindOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

std::string* TextField(Options& o, std::string_view name) {
  if (name == "access-log") return &o.access_log;
  if (name == "cert-file") return &o.cert_file;
  if (name == "domain") return &o.domain;
  if (name == "key-file") return &o.key_file;
  if (name == "local-address") return &o.local_address;
  if (name == "local-auth") return &o.local_auth;
  if (name == "local-auth-file") return &o.local_auth_file;
  if (name == "logfile") return &o.logfile;
  if (name == "metrics-address") return &o.metrics_address;
  if (name == "mode") return &o.mode;
  if (name == "remote-address") return &o.remote_address;
  if (name == "remote-auth") return &o.remote_auth;
  if (name == "remote-auth-file") return &o.remote_auth_file;
  return nullptr;
}

int* IntField(Options& o, std::string_view name) {
  if (name == "logfile-total") return &o.logfile_total;
  return &o.timeout;
}

enum class NumStatus { kOk, kSyntax, kRange };

// Letters beyond 'f' give values up to 35 and other characters 99, so the caller's one test
// against its base rejects both: 'g' is 16, no digit in base 16.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Signed 32-bit with optional sign and base prefix. Overflow is reported as soon as the
// digits read so far exceed 32 bits, even if a bad character follows.
NumStatus ParseInt32(std::string_view s, std::int32_t* out) {
  bool neg = false;
  // The sign comes off before the base prefix, so "-0x10" reads as -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumStatus::kSyntax;
  int base = 10;
  if (s[0] == '0') {
    // Setting bit 0x20 folds 'X' to 'x'. A prefix counts only with something after it: "0x" alone
    // falls to base 8, where 'x' is no digit and gives kSyntax.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "010" is 8 and "08" a syntax error. For "0" no digits
      // are left and n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = 0xFFFFFFFFull;
  std::uint64_t n = 0;
  for (char c : s) {
    int d = DigitValue(c);  // '_' and anything else: 99
    if (d >= base) return NumStatus::kSyntax;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Testing after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit arithmetic can't wrap.
    if (n > kMax) return NumStatus::kRange;
  }
  // The negative range reaches one further: 2147483648 equals kCut and fails, while -2147483648
  // passes and is negated in 64 bits to avoid overflow.
  constexpr std::uint64_t kCut = 1ull << 31;
  if (!neg && n >= kCut) return NumStatus::kRange;
  if (neg && n > kCut) return NumStatus::kRange;
  *out = neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(n)) : static_cast<std::int32_t>(n);
  return NumStatus::kOk;
}

bool ParseTruth(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Printable outside ASCII: everything but controls, format characters, non-ASCII
// spaces, separators, private use and non-characters (the common cases).
bool PrintableRune(char32_t r) {
  // Covers the C1 controls, the no-break space 0xA0 and the soft hyphen 0xAD. ASCII would be
  // refused too, so QuoteText deals with it before calling.
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xE0000 && r <= 0xE007F)) return false;
  // The mask matches the last two code points of every plane: 0x1FFFE & 0xFFFE is 0xFFFE, and so
  // is 0x1FFFF & 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

}  // namespace

// Walks the text by code point. ASCII becomes a short escape, itself or hex; a longer sequence is
// copied if PrintableRune allows it and otherwise written as its number. No raw control byte is
// left to break up a message line.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (const char* e = ShortEscape(c)) {
        out += e;
      } else if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '\a': out += "\\a"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\v': out += "\\v"; break;
          default: AppendHex(out, "\\x", c, 2);
        }
      }
      continue;
    }
    char32_t r = 0;
    // Length 0 means no valid sequence starts here. Only this byte is escaped and decoding resumes
    // at the next one: the bytes C3 28 give \xc3 and then '('.
    size_t len = DecodeUtf8(s, i, &r);
    if (len == 0) {
      AppendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (PrintableRune(r)) {
      out.append(s.substr(i, len));
    } else if (r < 0x10000) {
      AppendHex(out, "\\u", r, 4);
    } else {
      AppendHex(out, "\\U", r, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

// The timeout row reads "  -timeout int", then on a new line four spaces, a tab, the help text and
// " (default 30)". Text defaults are quoted, the integer is not.
std::string UsageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    if (o.kind == Kind::kText) out += " string";
    if (o.kind == Kind::kInt) out += " int";
    out += "\n    \t";
    out += o.usage;
    if (*o.def) {
      out += " (default ";
      out += o.kind == Kind::kText ? QuoteText(o.def) : std::string(o.def);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome res;
  const std::string program = args.empty() ? std::string() : args[0];
  auto fail = [&](std::string msg) {
    res.err = msg + "\n" + UsageText(program);
    res.exit_status = 2;
    return res;
  };

  size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    const OptionDef* def = FindOption(name);
    if (!def) {
      if (name == "h" || name == "help") {
        res.err = UsageText(program);
        res.exit_status = 0;
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }

    if (def->kind == Kind::kSwitch) {
      bool v = true;
      if (has_value && !ParseTruth(value, &v))
        return fail("invalid boolean value " + QuoteText(value) + " for -" + name + ": parse error");
      if (name == "help") res.options.help = v;
      else if (name == "remote-optimistic-connect") res.options.remote_optimistic_connect = v;
      else if (name == "remote-http2") res.options.remote_http2 = v;
      else res.options.proxy_protocol = v;
      continue;
    }

    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (def->kind == Kind::kInt) {
      std::int32_t n = 0;
      switch (ParseInt32(value, &n)) {
        case NumStatus::kOk: *IntField(res.options, name) = n; break;
        case NumStatus::kSyntax:
          return fail("invalid value " + QuoteText(value) + " for flag -" + name + ": parse error");
        case NumStatus::kRange:
          return fail("invalid value " + QuoteText(value) + " for flag -" + name + ": value out of range");
      }
    } else {
      *TextField(res.options, name) = value;
    }
  }
  return res;
}

// ":" passes with both parts empty, while "a:b:c" fails with "a" in the message. Empty text is a
// success that holds no AuthInfo.
Result<std::optional<AuthInfo>> parseAuth(const std::string& text) {
  if (text.empty()) return std::optional<AuthInfo>();
  size_t first = text.find(':');
  if (first != std::string::npos && text.find(':', first + 1) == std::string::npos) {
    return std::optional<AuthInfo>(AuthInfo{text.substr(0, first), text.substr(first + 1)});
  }
  // Only the user part may be shown; the rest could be a password.
  std::string user = first == std::string::npos ? std::string() : text.substr(0, first);
  return MakeError("Authentication information '" + user + "' is incorrect");
}

namespace {

// The first line of a credentials file, without its line end; the error text on failure.
Result<std::string> firstLine(const std::string& option, const std::string& path, std::string* warning) {
  const std::string shown = "-" + option + " " + QuoteText(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeError("can't read " + shown + ": " + std::system_category().message(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *warning = shown + " can be read by other users (mode " + mode + "); make it 0600";
  }
  // Only the first line counts: no more than a line's worth is read.
  constexpr size_t kMax = 64 * 1024;
  std::string text;
  char buf[4096];
  while (text.size() < kMax && text.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return MakeError("can't read " + shown + ": " + std::system_category().message(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Nothing but line ends counts as empty: the unit's stand-in for a missing file.
  if (text.find_first_not_of("\r\n") == std::string::npos) return MakeError(shown + " is empty");
  std::string line = text.substr(0, text.find('\n'));
  OPENSSL_cleanse(text.data(), text.size());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return MakeError(shown + ": its first line is empty");
  return line;
}

}  // namespace

Result<std::optional<AuthInfo>> authFromOptions(const std::string& value, const std::string& file,
                                                 const std::string& option, std::string* warning) {
  if (file.empty()) return parseAuth(value);
  if (!value.empty()) return MakeError("-" + option + " and -" + option + "-file are both given; use one");
  auto line = firstLine(option + "-file", file, warning);
  if (!line) return line.error();
  auto auth = parseAuth(*line);
  OPENSSL_cleanse(line->data(), line->size());
  return auth;
}

// ---- addresses -------------------------------------------------------------------------

namespace {

bool IsHex(char c) { return DigitValue(c) < 16; }

bool Alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Host bytes allowed unescaped: letters, digits, unreserved marks, sub-delims, the port
// colon, IPv6 brackets and the three left over that can't be percent-encoded in a host.
bool HostByteOk(unsigned char c) {
  if (c >= 0x80 || Alnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// '%' passes because CheckEscapes examines the escapes later, and '@' because Split cuts at the
// last one, leaving earlier ones in the user info.
bool UserinfoOk(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
    if (Alnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

std::string EscapeErr(std::string_view s) { return "invalid URL escape " + QuoteText(s); }

// kOther checks only the form of the escapes; the other two also limit which bytes may appear.
enum class Part { kOther, kHost, kZone };

// Checks the percent escapes (and for host parts the bytes) of one URL part.
// Empty on success, else the reason.
std::string CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Also catches an escape cut short by the end of the text; substr then yields what is left,
      // such as "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return EscapeErr(s.substr(i, 3));
      std::string_view esc = s.substr(i, 3);
      // "%C3" is 12 * 16 + 3 = 195 and passes in a host; "%41" is 65, plain ASCII, and is refused
      // there.
      int v = DigitValue(s[i + 1]) * 16 + DigitValue(s[i + 2]);
      // In a host only non-ASCII bytes may be escaped (and %25 before a zone).
      if (part == Part::kHost && v < 0x80 && esc != "%25") return EscapeErr(esc);
      // A zone may escape only what it could hold unescaped (and blanks).
      if (part == Part::kZone && esc != "%25" && v != ' ' && !(v < 0x80 && HostByteOk(static_cast<unsigned char>(v))))
        return EscapeErr(esc);
      i += 3;
      continue;
    }
    if (part != Part::kOther && c < 0x80 && !HostByteOk(c))
      return "invalid character " + QuoteText(s.substr(i, 1)) + " in host name";
    ++i;
  }
  return {};
}

// A malformed escape returns the input undecoded. ParseHost calls this only after CheckEscapes has
// accepted the host.
std::string Decode(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::string(s);
  boost::urls::decode_view dv(*pct);
  return std::string(dv.begin(), dv.end());
}

// Expects the text from the colon on. The digits may be missing, so ":" alone passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The parts parseAddress needs. Split also checks the user info, path and fragment but doesn't
// hand them on.
struct SplitUrl {
  std::string scheme;
  std::string host;  // decoded, with the port
};

// The host of an authority, or the reason it is not one.
std::string ParseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return "invalid port " + QuoteText(port) + " after host";
    // In "[fe80::1%25eth0]:8080" the zone part is "%25eth0". The three pieces are checked under
    // their own rules, then the whole is decoded to "[fe80::1%eth0]:8080".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string r = CheckEscapes(host.substr(0, zone), Part::kHost);
      if (r.empty()) r = CheckEscapes(host.substr(zone, close - zone), Part::kZone);
      if (r.empty()) r = CheckEscapes(host.substr(close), Part::kHost);
      if (!r.empty()) return r;
      *out = Decode(host);
      return {};
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return "invalid port " + QuoteText(port) + " after host";
  }
  if (std::string r = CheckEscapes(host, Part::kHost); !r.empty()) return r;
  *out = Decode(host);
  return {};
}

// Splits a URL reference by the generic syntax, with the usual lenient reading: a text
// with a scheme but no "//" is opaque, so "host:8080" has the scheme "host" and no host.
// Returns the reason on failure; *whole is set when the reason concerns the fragment,
// whose errors name the whole text (others name the text before '#').
std::string Split(std::string_view raw, SplitUrl* out, bool* whole) {
  size_t hash = raw.find('#');
  std::string_view frag = hash == std::string_view::npos ? std::string_view() : raw.substr(hash + 1);
  std::string_view u = raw.substr(0, hash);

  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7F) return "net/url: invalid control character in URL";
  }
  if (u == "*") return {};

  std::string_view rest = u;
  for (size_t i = 0; i < u.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      out->scheme = std::string(u.substr(0, i));
      rest = u.substr(i + 1);
    }
    break;
  }
  for (char& ch : out->scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  // Either branch drops the query, so its escapes are not checked.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!out->scheme.empty()) return {};  // opaque: no host
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return "first path segment in URL cannot contain colon";
  }

  // Without a scheme "///x" is a path; with one it is an empty authority and leaves the host
  // empty.
  if (rest.starts_with("//") && (!out->scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' counts: "u:p@q@h:1" splits into "u:p@q" and "h:1".
    size_t at = authority.rfind('@');
    std::string_view hostpart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // The host is parsed first, so its error is the one reported when the user info is bad too.
    if (std::string r = ParseHost(hostpart, &out->host); !r.empty()) return r;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!UserinfoOk(userinfo)) return "net/url: invalid userinfo";
      size_t colon = userinfo.find(':');
      if (std::string r = CheckEscapes(userinfo.substr(0, colon), Part::kOther); !r.empty()) return r;
      // A bad escape in the password would show part of it.
      if (colon != std::string_view::npos && !CheckEscapes(userinfo.substr(colon + 1), Part::kOther).empty())
        return EscapeErr("xxxxx");
    }
  }
  if (std::string r = CheckEscapes(rest, Part::kOther); !r.empty()) return r;
  std::string r = CheckEscapes(frag, Part::kOther);
  *whole = !r.empty();
  return r;
}

// The text as an error shows it: the password of the user info replaced by "xxxxx".
std::string MaskPassword(std::string_view text) {
  // Works by searching the raw text, since it runs on text that Split has refused. Without "//",
  // an '@' or a colon in the user info the text comes back unchanged.
  size_t start = 0;
  size_t sep = text.find("//");
  if (sep == std::string_view::npos) return std::string(text);
  start = sep + 2;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

}  // namespace

Result<ParsedAddress> parseAddress(const std::string& text) {
  SplitUrl u;
  bool whole = false;
  std::string reason = Split(text, &u, &whole);
  if (!reason.empty()) {
    std::string_view shown = text;
    // With no '#' find returns npos and substr keeps the whole text.
    if (!whole) shown = shown.substr(0, shown.find('#'));
    return MakeError("parse " + QuoteText(MaskPassword(shown)) + ": " + reason);
  }
  ParsedAddress a;
  a.scheme = u.scheme;
  if (u.host.find(':') != std::string::npos) {
    a.address = u.host;
  } else {
    a.address = u.host + (u.scheme == "https" ? ":443" : ":80");
  }
  return a;
}

}  // namespace hw
