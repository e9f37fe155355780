#include "engine/answertext.h"

#include <boost/beast/http/status.hpp>

namespace hw {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

void AppendUint(std::string& out, std::uint64_t v) {
  char tmp[24];
  char* p = tmp + sizeof tmp;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, static_cast<size_t>(tmp + sizeof tmp - p));
}

size_t ChunkHead(char* out, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  char tmp[16];
  size_t len = 0;
  do {
    // Digits come out lowest first: 26 gives a, then 1, and the loop below turns them round to 1a.
    // Zero still yields one digit.
    tmp[len++] = kHex[n & 15];
    n >>= 4;
  } while (n);
  for (size_t i = 0; i < len; ++i) out[i] = tmp[len - 1 - i];
  out[len] = '\r';
  out[len + 1] = '\n';
  return len + 2;
}

void AppendStatusLine(std::string& out, unsigned status, std::string_view fallback_reason) {
  out.append("HTTP/1.1 ");
  AppendUint(out, status);
  out.push_back(' ');
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast gives this placeholder for a status code it doesn't know.
  if (reason == "<unknown-status>") reason = fallback_reason;
  out.append(reason.data(), reason.size());
  out.append("\r\n");
}


void AppendFields(std::string& dst, const bhttp::fields& src, bool keep_length) {
  for (auto& f : src) {
    if (IsFramingField(f.name()) && !(keep_length && f.name() == bhttp::field::content_length)) continue;
    AppendCanonical(dst, f.name_string());
    dst.append(": ");
    dst.append(f.value().data(), f.value().size());
    dst.append("\r\n");
  }
}


void AppendCanonical(std::string& out, std::string_view name) {
  bool up = true;
  for (char c : name) {
    out.push_back(up ? Upper(c) : Lower(c));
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
