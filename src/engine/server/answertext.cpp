#include "engine/server/answertext.h"

#include <boost/beast/http/status.hpp>

#include "text.h"

namespace hw {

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
  if (reason == "<unknown-status>") reason = fallback_reason;
  out.append(reason.data(), reason.size());
  out.append("\r\n");
}

void AppendFields(std::string& dst, const Fields& src, bool keep_length) {
  for (auto& f : src) {
    if (IsFramingField(f.name()) && !(keep_length && f.name() == bhttp::field::content_length)) continue;
    AppendCanonical(dst, f.name_string());
    dst.append(": ");
    dst.append(f.value().data(), f.value().size());
    dst.append("\r\n");
  }
}

}  // namespace hw
