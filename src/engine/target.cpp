#include "engine/target.h"

#include <boost/asio/ip/address.hpp>

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

bool ValidPortNumber(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool ParseHostPort(std::string_view text, std::string& host, std::string& port) {
  std::string_view h, p;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    auto inner = text.substr(1, close - 1);
    if (inner.empty()) return false;
    for (char c : inner) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return false;  // zone ids and escapes included
    }
    error_code ec;
    asio::ip::make_address_v6(std::string(inner), ec);
    if (ec) return false;
    h = text.substr(0, close + 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
      has_port = true;
    }
  } else {
    auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      if (text.find(':', colon + 1) != std::string_view::npos) return false;  // bare IPv6
      h = text.substr(0, colon);
      p = text.substr(colon + 1);
      has_port = true;
    } else {
      h = text;
    }
    if (h.empty() || h.size() > 255) return false;
    for (char c : h) {
      if (!HostNameChar(c)) return false;
    }
  }
  if (has_port && !ValidPortNumber(p)) return false;
  host.assign(h.data(), h.size());
  port.assign(p.data(), p.size());
  return true;
}

bool ParseTarget(bool is_connect, std::string_view target, RequestUrl& url, TargetForm& form) {
  url.scheme.clear();
  url.host.clear();
  url.port.clear();
  url.path_query.clear();
  url.user.clear();
  url.has_user = false;
  if (target.empty()) return false;
  if (is_connect) {
    form = TargetForm::kAuthority;
    return ParseHostPort(target, url.host, url.port);
  }
  if (target.front() == '/') {
    form = TargetForm::kOrigin;
    url.path_query.assign(target.data(), target.size());
    return true;
  }
  // scheme "://" authority [ "/" path ] [ "?" query ] [ "#" fragment ]
  size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target[0])) return false;
  while (i < target.size() &&
         (alpha(target[i]) || (target[i] >= '0' && target[i] <= '9') || target[i] == '+' || target[i] == '-' ||
          target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return false;
  auto scheme = target.substr(0, i);
  auto rest = target.substr(i + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  auto tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    auto user = info.substr(0, info.find(':'));
    url.user.assign(user.data(), user.size());
    url.has_user = true;
    authority = authority.substr(at + 1);
  }
  if (!ParseHostPort(authority, url.host, url.port)) return false;
  url.scheme.reserve(scheme.size());
  for (char c : scheme) url.scheme.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() == '?') url.path_query = "/";
  url.path_query.append(tail.data(), tail.size());
  form = TargetForm::kAbsolute;
  return true;
}

}  // namespace hw
