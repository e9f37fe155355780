#include "engine/base/hostport.h"

#include <boost/asio/ip/address.hpp>

namespace hw {

namespace asio = boost::asio;

namespace {

bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

bool ValidPort(std::string_view p, unsigned min_port) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= min_port && v <= 65535;
}

std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host.assign(address.substr(1, close - 1));
    port.assign(address.substr(close + 2));
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return false;
  host.assign(address.substr(0, colon));
  port.assign(address.substr(colon + 1));
  return true;
}

void SplitAddress(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  size_t close = address.rfind(']');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    host = StripBrackets(address);
    port.clear();
    return;
  }
  host = StripBrackets(address.substr(0, colon));
  port.assign(address.substr(colon + 1));
}

bool IsIpLiteral(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

std::string HostOf(std::string_view address) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
    return std::string(address);
  }
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos && address.find(':') == colon) address = address.substr(0, colon);
  return std::string(address);
}

bool IsLoopbackClient(std::string_view endpoint) {
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(HostOf(endpoint), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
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
    boost::system::error_code ec;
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
  if (has_port && !ValidPort(p, 1)) return false;
  host.assign(h.data(), h.size());
  port.assign(p.data(), p.size());
  return true;
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep, bool unmap_v4) {
  asio::ip::address a = ep.address();
  if (unmap_v4 && a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  // Appended piece by piece: GCC 12 misreads `"[" + std::string&&` as an overflow.
  std::string out;
  if (a.is_v6()) out += '[';
  out += a.to_string();
  if (a.is_v6()) out += ']';
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

}  // namespace hw
