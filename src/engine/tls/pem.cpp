// PEM blocks of certificate and key inputs.
#include "engine/tls/tlsshared.h"
#include "text.h"

#include <string>
#include <string_view>

namespace hw::tlsshared {

namespace {

// Standard alphabet with padding; blanks and line breaks between characters ignored.
bool B64Decode(std::string_view in, std::string& out) {
  out.clear();
  unsigned acc = 0;
  int bits = 0;
  int pad = 0;
  size_t count = 0;
  for (unsigned char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      ++count;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    int v = Base64Digit(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (count % 4 != 0 || pad > 2) return false;
  return true;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool PemReader::Next(PemBlock& block) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  while (off_ < data_.size()) {
    size_t pos = FindAtLineStart(kBegin, off_);
    if (pos == std::string_view::npos) break;
    size_t type_at = pos + kBegin.size();
    size_t eol = data_.find('\n', type_at);
    std::string_view line = TrimRight(data_.substr(type_at, eol == std::string_view::npos ? eol : eol - type_at));
    // Resume point should this candidate fail.
    off_ = eol == std::string_view::npos ? data_.size() : eol + 1;
    if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) continue;
    std::string_view type = line.substr(0, line.size() - kDashes.size());
    size_t body_at = off_;
    size_t end = NextEnd(body_at);
    if (end == std::string_view::npos) break;  // no END anywhere ahead: nothing more decodes
    std::string_view trailer = data_.substr(end + kEnd.size());
    size_t trailer_eol = trailer.find('\n');
    std::string_view end_line = TrimRight(trailer.substr(0, trailer_eol));
    if (end_line.size() != type.size() + kDashes.size() || end_line.substr(0, type.size()) != type ||
        end_line.substr(type.size()) != kDashes) {
      continue;
    }
    std::string_view body = data_.substr(body_at, end - body_at);
    if (!SkipHeaders(body)) continue;
    std::string der;
    if (!B64Decode(body, der)) continue;
    off_ = trailer_eol == std::string_view::npos ? data_.size() : end + kEnd.size() + trailer_eol + 1;
    block.type = std::string(type);
    block.der = std::move(der);
    return true;
  }
  off_ = data_.size();
  return false;
}

size_t PemReader::FindAtLineStart(std::string_view what, size_t from) const {
  for (size_t p = data_.find(what, from); p != std::string_view::npos; p = data_.find(what, p + 1)) {
    if (p == 0 || data_[p - 1] == '\n') return p;
  }
  return std::string_view::npos;
}

size_t PemReader::NextEnd(size_t from) {
  if (end_known_ && (end_ == std::string_view::npos || end_ >= from)) return end_;
  end_ = FindAtLineStart(kEnd, from);
  end_known_ = true;
  return end_;
}

bool PemReader::SkipHeaders(std::string_view& body) {
  size_t first_eol = body.find('\n');
  if (first_eol == std::string_view::npos || body.substr(0, first_eol).find(':') == std::string_view::npos) {
    return true;
  }
  size_t p = 0;
  while (p < body.size()) {
    size_t eol = body.find('\n', p);
    if (eol == std::string_view::npos) return false;
    if (TrimRight(body.substr(p, eol - p)).empty()) {
      body = body.substr(eol + 1);
      return true;
    }
    p = eol + 1;
  }
  return false;
}

}  // namespace hw::tlsshared
