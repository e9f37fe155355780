/*
 * Turns text into the forms that comparing, quoting and encoding need, keeping no state between
 * calls. QuoteText combines three of these functions: it tries ShortEscape on ASCII, uses
 * DecodeUtf8 on the rest and writes what can't be shown with AppendHex. Bad or unmatched input is
 * signalled by the return value (null, 0 or -1), so callers have to test it before use.
 */
#include "text.h"

namespace hw {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = LowerChar(s[0]);
  return s;
}

const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

// Writes exactly the given number of digits, highest first, with leading zeros: 0xAD with 4 digits
// gives "00ad".
void AppendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out += prefix;
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(v >> s) & 0xF];
}

// Bytes past the end read as 0, and digits holding no input become '='. "M" is 0x4D0000, digits 19
// and 16, so "TQ==".
std::string Base64Encode(std::string_view in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return k < in.size() ? static_cast<unsigned>(static_cast<unsigned char>(in[k])) : 0u; };
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The index i must lie inside s. On failure *cp is left untouched.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  char32_t c = b(i);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, min = 0x80, c &= 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, min = 0x800, c &= 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, min = 0x10000, c &= 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b(i + k) & 0x3f);
  }
  // Refuses overlong forms, surrogates and values above Unicode's range: C0 80 decodes to 0, below
  // its min of 0x80.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *cp = c;
  return n;
}

// The first letter and each one after '-' go up, the rest down: "content-TYPE" becomes
// "Content-Type".
void AppendCanonical(std::string& out, std::string_view name) {
  bool up = true;
  for (char c : name) {
    out.push_back(up ? UpperChar(c) : LowerChar(c));
    up = c == '-';
  }
}

std::string CanonicalFieldName(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  AppendCanonical(s, name);
  return s;
}

}  // namespace hw
