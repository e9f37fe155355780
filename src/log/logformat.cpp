// The logger's line format: arguments, the message rule, escaping of outside text, the
// time header and the level tags.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log/logshared.h"
#include "text.h"

namespace hw {

using namespace logshared;

// ---------------------------------------------------------------- arguments and the message rule

LogArg::LogArg(const std::vector<std::string>& list) {
  size_t n = 2;
  for (const auto& e : list) n += e.size() + 1;
  text.reserve(n);
  text.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text.push_back(' ');
    text.append(list[i].begin(), list[i].end());
  }
  text.push_back(']');
}

std::string LogArg::floatText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("NaN");
}

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool logshared::LogSafeAlready(std::string_view s, size_t cap) {
  if (s.size() > cap) return false;
  for (unsigned char c : s) {
    if (IsControl(c)) return false;
  }
  return true;
}

namespace {

// Bytes a UTF-8 sequence takes by its lead byte (1 for anything else).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF5) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::string LogSafeText(std::string_view s, size_t cap) {
  if (LogSafeAlready(s, cap)) return std::string(s);
  std::string out;
  out.reserve(std::min(s.size(), cap) + 24);
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!IsControl(c)) {
      if (out.size() + 1 > cap) break;
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::string esc;
    if (c == '\n' || c == '\r' || c == '\t') {
      esc = ShortEscape(c);
    } else {
      AppendHex(esc, "\\x", c, 2);
    }
    if (out.size() + esc.size() > cap) break;
    out += esc;
  }
  if (i < s.size()) {
    // Bytes from 0x80 up are copied one for one: a sequence cut short goes back whole.
    size_t tail = 0;
    while (tail < 3 && tail < out.size() && (static_cast<unsigned char>(out[out.size() - 1 - tail]) & 0xC0) == 0x80)
      ++tail;
    if (tail < out.size()) {
      unsigned char lead = static_cast<unsigned char>(out[out.size() - 1 - tail]);
      if (lead >= 0xC0 && Utf8Length(lead) > tail + 1) {
        out.resize(out.size() - tail - 1);
        i -= tail + 1;
      }
    }
    out += " (";
    out += std::to_string(s.size() - i);
    out += " bytes more)";
  }
  return out;
}

bool LogRate::Take(long long* hidden_before) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  if (now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    shown_ = 0;
  }
  if (shown_ >= per_second_) {
    ++hidden_;
    return false;
  }
  ++shown_;
  *hidden_before = std::exchange(hidden_, 0);
  return true;
}

namespace {

std::string quotedText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (const char* e = ShortEscape(c)) {
      out += e;
    } else if (c < 0x20 || c == 0x7f) {
      AppendHex(out, "\\x", c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// What stands between a '%' and its verb.
struct VerbFlags {
  bool left = false;  // '-': pad on the right
  bool zero = false;  // '0': pad a number with zeros
  size_t width = 0;
  std::optional<size_t> prec;
};

// The flags, width and precision from fmt[j] on; j ends on the verb (or at the end).
VerbFlags ParseVerbFlags(std::string_view fmt, size_t& j) {
  VerbFlags s;
  while (j < fmt.size() && std::strchr("-+# 0", fmt[j])) {
    if (fmt[j] == '-') s.left = true;
    if (fmt[j] == '0') s.zero = true;
    ++j;
  }
  while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && s.width < 1000) s.width = s.width * 10 + (fmt[j++] - '0');
  if (j < fmt.size() && fmt[j] == '.') {
    ++j;
    size_t p = 0;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && p < 1000) p = p * 10 + (fmt[j++] - '0');
    s.prec = p;
  }
  return s;
}

// piece widened to the width asked for: blanks on the left, on the right for '-', zeros after
// a number's sign for '0' with %d.
void Pad(std::string& piece, const VerbFlags& s, char verb) {
  if (piece.size() >= s.width) return;
  size_t pad = s.width - piece.size();
  if (s.left) {
    piece.append(pad, ' ');
  } else if (s.zero && verb == 'd') {
    size_t at = (!piece.empty() && (piece[0] == '-' || piece[0] == '+')) ? 1 : 0;
    piece.insert(at, pad, '0');
  } else {
    piece.insert(0, pad, ' ');
  }
}

// printf-style expansion: verbs s, d, v, q, t take the argument's text; flags '-' and '0',
// a width and a precision are honoured. Malformed use is shown inline, never thrown.
void expandInto(std::string& out, std::string_view fmt, std::span<const LogArg> args) {
  out.reserve(out.size() + fmt.size() + 16 * args.size());
  size_t ai = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    const VerbFlags flags = ParseVerbFlags(fmt, j);
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[j];
    i = j;
    if (ai >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const std::string_view a = args[ai++].Text();
    // The common case, text as it is, goes straight into the line.
    if ((verb == 's' || verb == 'v' || verb == 'd' || verb == 't') && !flags.prec && a.size() >= flags.width) {
      out += a;
      continue;
    }
    std::string piece;
    switch (verb) {
      case 's': case 'v': case 'd': case 't':
        piece = (flags.prec && verb != 'd') ? a.substr(0, *flags.prec) : a;
        break;
      case 'q':
        piece = quotedText(a);
        break;
      default:
        piece = std::string("%!") + verb + "(" + std::string(a) + ")";
        break;
    }
    Pad(piece, flags, verb);
    out += piece;
  }
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < args.size(); ++k) {
      if (k > ai) out += ", ";
      out += args[k].Text();
    }
    out += ")";
  }
}

}  // namespace

void logshared::formatMessageInto(std::string& out, std::string_view msg, std::span<const LogArg> args) {
  if (args.empty()) {
    out += msg;
    return;
  }
  if (msg.find('%') != std::string_view::npos && msg.find("%%") == std::string_view::npos) {
    expandInto(out, msg, args);
    return;
  }
  std::string fmt(msg);
  for (size_t i = 0; i < args.size(); ++i) fmt += " %v";
  expandInto(out, fmt, args);
}

std::string FormatMessage(std::string_view msg, std::span<const LogArg> args) {
  std::string out;
  formatMessageInto(out, msg, args);
  return out;
}

// ---------------------------------------------------------------- time

namespace logshared {

std::tm localTm(TimePoint t, long* ms_out) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  if (ms_out) *ms_out = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - s).count());
  std::time_t tt = static_cast<std::time_t>(s.time_since_epoch().count());
  // localtime_r serialises on the C library's time-zone lock; most lines share a second.
  thread_local bool have = false;
  thread_local std::time_t last = 0;
  thread_local std::tm last_tm{};
  if (!have || tt != last) {
    localtime_r(&tt, &last_tm);
    last = tt;
    have = true;
  }
  return last_tm;
}

}  // namespace logshared

namespace {

void putDigits(char* p, int v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

namespace logshared {

int header(TimePoint t, char* p) {
  long ms = 0;
  std::tm tm = localTm(t, &ms);
  putDigits(p, (tm.tm_year + 1900) % 10000, 4);
  p[4] = '/';
  putDigits(p + 5, tm.tm_mon + 1, 2);
  p[7] = '/';
  putDigits(p + 8, tm.tm_mday, 2);
  p[10] = ' ';
  putDigits(p + 11, tm.tm_hour, 2);
  p[13] = ':';
  putDigits(p + 14, tm.tm_min, 2);
  p[16] = ':';
  putDigits(p + 17, tm.tm_sec, 2);
  p[19] = '.';
  putDigits(p + 20, static_cast<int>(ms), 3);
  p[23] = ' ';
  return tm.tm_mday;
}

TimePoint nextMidnight(TimePoint t) {
  std::tm tm = localTm(t);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t m = std::mktime(&tm);
  return Clock::from_time_t(m) + std::chrono::nanoseconds(100);
}

}  // namespace logshared

std::string LogTimeHeader(TimePoint t) {
  char buf[kHeaderLen];
  header(t, buf);
  return std::string(buf, kHeaderLen);
}

TimePoint LogNextMidnightForTest(TimePoint t) { return nextMidnight(t); }

// ---------------------------------------------------------------- level tags

namespace {

const char* tagOf(LogLevel l) {
  static const char* const kTags[8] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
  int i = static_cast<int>(l);
  return (i >= 0 && i < 8) ? kTags[i] : "[D]";
}

const char* colourOf(LogLevel l) {
  static const char* const kColours[8] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};
  int i = static_cast<int>(l);
  return (i >= 0 && i < 8) ? kColours[i] : "1;44";
}

}  // namespace

std::string logshared::formatLine(LogLevel level, const char* head, bool console, std::string_view text) {
  std::string line;
  formatLineInto(line, level, head, console, text);
  return line;
}

void logshared::formatLineInto(std::string& line, LogLevel level, const char* head, bool console,
                               std::string_view text) {
  line.clear();
  line.reserve(kHeaderLen + 16 + text.size());
  line.append(head, kHeaderLen);
  if (console) {
    line += "\x1b[";
    line += colourOf(level);
    line += 'm';
    line += tagOf(level);
    line += "\x1b[0m";
  } else {
    line += tagOf(level);
  }
  line += "  ";
  line += text;
  line += '\n';
}

}  // namespace hw
