#include "engine/base/chunkline.h"

#include <boost/beast/http/error.hpp>
#include <cstddef>

namespace hw {

namespace {

constexpr size_t kChunkLineLimit = 4096;         // a chunk-size line with its extensions
constexpr size_t kTrailerLimit = 64 * 1024;      // the trailer section after the last chunk

bool TokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The trailer section from d[i] on: lines up to the empty one, each ending in CRLF.
bool TrailersBroken(std::string_view d, size_t i) {
  const size_t trailers = i;
  for (size_t start = i; i < d.size(); ++i) {
    if (i - trailers > kTrailerLimit) return true;
    if (d[i] == '\n') return true;
    if (d[i] != '\r') continue;
    if (i + 1 == d.size()) return false;
    if (d[i + 1] != '\n') return true;
    if (i == start) return false;  // the empty line: the section is complete
    ++i;
    start = i + 1;
  }
  return i - trailers > kTrailerLimit;
}

}  // namespace

// Judges only what the parser can wait on forever; a complete line it refuses itself.
// Blanks before the line end and control bytes inside quotes are left to the parser.
bool ChunkLinesBroken(std::string_view d, std::optional<bool> after_data) {
  size_t i = 0;
  if (after_data && !d.empty() && (d[0] == '\r') != *after_data) return true;
  if (!d.empty() && d[0] == '\r') {
    if (d.size() < 2) return false;
    if (d[1] != '\n') return true;
    i = 2;
  }
  const size_t line = i;
  size_t digits = 0, significant = 0;
  for (; i < d.size() && HexValue(d[i]) >= 0; ++i) {
    ++digits;
    if ((significant > 0 || d[i] != '0') && ++significant > 16) return true;  // beyond 64 bits
  }
  if (i == d.size()) return i - line > kChunkLineLimit;
  if (digits == 0) return true;
  const bool last = significant == 0;  // a size of zero: the trailer section follows
  // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
  enum { kExt, kSemi, kName, kNameEnd, kValue, kToken, kQuoted, kPair, kCr } st = kExt;
  for (;; ++i) {
    if (i - line > kChunkLineLimit) return true;
    if (i == d.size()) return false;
    const auto c = static_cast<unsigned char>(d[i]);
    const bool blank = c == ' ' || c == '\t';
    if (st == kCr) {
      if (c != '\n') return true;
      ++i;
      break;
    }
    switch (st) {
      case kToken:
        if (TokenChar(c)) break;
        st = kExt;
        [[fallthrough]];
      case kExt:
        if (c == ';') st = kSemi;
        else if (c == '\r') st = kCr;
        else if (!blank) return true;
        break;
      case kSemi:
        if (TokenChar(c)) st = kName;
        else if (!blank) return true;
        break;
      case kName:
        if (TokenChar(c)) break;
        st = kNameEnd;
        [[fallthrough]];
      case kNameEnd:
        if (c == ';') st = kSemi;
        else if (c == '=') st = kValue;
        else if (c == '\r') st = kCr;
        else if (!blank) return true;
        break;
      case kValue:
        if (c == '"') st = kQuoted;
        else if (TokenChar(c)) st = kToken;
        else if (!blank) return true;
        break;
      case kQuoted:
        if (c == '"') st = kExt;
        else if (c == '\\') st = kPair;
        else if (c == '\r' || c == '\n') return true;  // the quote never closes on this line
        break;
      case kPair:
        if (c == '\r' || c == '\n') return true;
        st = kQuoted;
        break;
      case kCr:
        break;
    }
  }
  return last && TrailersBroken(d, i);
}
void ChunkLineCheck::operator()(std::uint64_t size, std::string_view ext, boost::system::error_code& ec) const {
  if (ext.size() >= kChunkLineLimit) ec = boost::beast::http::error::bad_chunk_extension;
  // The parser ends the line at CRLF alone and lets a bare LF inside a quoted value pass.
  if (ext.find_first_of("\r\n") != std::string_view::npos) ec = boost::beast::http::error::bad_chunk_extension;
  if (ec || input == nullptr) return;
  const char* begin = static_cast<const char*>(input->data().data());
  const char* end = begin + input->size();
  const char* line_end = ext.data() + ext.size();  // at the line's CRLF
  if (ext.data() < begin || line_end > end) return;  // not parsed in place
  const char* line = ext.data();
  while (line > begin && HexValue(line[-1]) >= 0) --line;
  if (static_cast<size_t>(line_end - line) >= kChunkLineLimit) {
    ec = boost::beast::http::error::bad_chunk_extension;
    return;
  }
  if (size != 0) return;
  // The parser calls this for the last chunk once the whole trailer section is there.
  std::string_view rest(line_end, static_cast<size_t>(end - line_end));
  size_t blank = rest.find("\r\n\r\n");
  if (blank != std::string_view::npos && blank > kTrailerLimit) ec = boost::beast::http::error::header_limit;
}

}  // namespace hw
