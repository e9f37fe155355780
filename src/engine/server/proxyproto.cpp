#include "engine/server/proxyproto.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/await.h"
#include "engine/io/bytestream.h"
#include "engine/base/deadline.h"
#include "engine/base/hostport.h"
#include "log/log.h"

namespace hw {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr size_t kV1Max = 107;  // the longest v1 line, CRLF included
constexpr std::string_view kV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr size_t kV2Fixed = 16;
constexpr size_t kFirstRead = 8;  // shorter than either header, long enough to tell them apart

ProxyParseResult Bad(std::string reason) {
  ProxyParseResult r;
  r.status = ProxyParse::kBad;
  r.reason = std::move(reason);
  return r;
}

ProxyParseResult More(size_t n) {
  ProxyParseResult r;
  r.status = ProxyParse::kNeedMore;
  r.more = n;
  return r;
}

bool PrefixOf(std::string_view data, std::string_view whole) {
  size_t n = std::min(data.size(), whole.size());
  return data.substr(0, n) == whole.substr(0, n);
}

// Decimal 0-65535, digits only.
bool ParsePort(std::string_view s, unsigned short* out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<unsigned short>(v);
  return true;
}

bool ParseAddr(std::string_view s, bool v6, asio::ip::address* out) {
  // Digits, dots, hex and colons only: no zone ids, no names.
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || (v6 && (c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  error_code ec;
  if (v6) {
    auto a = asio::ip::make_address_v6(std::string(s), ec);
    if (ec) return false;
    *out = a;
  } else {
    auto a = asio::ip::make_address_v4(std::string(s), ec);
    if (ec) return false;
    *out = a;
  }
  return true;
}

// An IPv4 client behind an IPv6 balancer front keeps its IPv4 form (and its lease).
asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp + 1);
  }
  return out;
}

ProxyParseResult ParseV1(std::string_view data) {
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos) {
    if (data.size() >= kV1Max) return Bad("line too long");
    size_t cr = data.find('\r');
    if (cr != std::string_view::npos && cr + 1 < data.size()) return Bad("bad line end");
    if (data.find('\n') != std::string_view::npos) return Bad("bad line end");
    // Never past the CRLF: two bytes at most, one after a CR.
    size_t n = data.back() == '\r' ? 1 : 2;
    return More(std::min(n, kV1Max - data.size()));
  }
  if (eol + 2 > kV1Max) return Bad("line too long");
  // As when read piece by piece: a CR or LF before the line's end is refused.
  if (data.substr(0, eol).find_first_of("\r\n") != std::string_view::npos) return Bad("bad line end");
  std::string_view line = data.substr(kV1Prefix.size(), eol - kV1Prefix.size());
  auto parts = SplitSpaces(line);
  ProxyParseResult r;
  r.status = ProxyParse::kDone;
  r.header.size = eol + 2;
  if (parts[0] == "UNKNOWN") {
    r.header.keeps_peer = true;
    return r;
  }
  bool v6 = parts[0] == "TCP6";
  if (!v6 && parts[0] != "TCP4") return Bad("unknown protocol");
  if (parts.size() != 5) return Bad("bad field count");
  asio::ip::address src, dst;
  if (!ParseAddr(parts[1], v6, &src) || !ParseAddr(parts[2], v6, &dst)) return Bad("bad address");
  unsigned short sport = 0, dport = 0;
  if (!ParsePort(parts[3], &sport) || !ParsePort(parts[4], &dport)) return Bad("bad port");
  r.header.source = tcp::endpoint(Unmapped(src), sport);
  r.header.destination = tcp::endpoint(Unmapped(dst), dport);
  return r;
}

unsigned Byte(std::string_view d, size_t i) { return static_cast<unsigned char>(d[i]); }
unsigned short Be16(std::string_view d, size_t i) {
  return static_cast<unsigned short>((Byte(d, i) << 8) | Byte(d, i + 1));
}

ProxyParseResult ParseV2(std::string_view data) {
  if (data.size() < kV2Fixed) return More(kV2Fixed - data.size());
  unsigned ver_cmd = Byte(data, 12);
  if ((ver_cmd >> 4) != 2) return Bad("unsupported version");
  unsigned cmd = ver_cmd & 0xF;
  if (cmd > 1) return Bad("unsupported command");
  size_t len = Be16(data, 14);
  size_t total = kV2Fixed + len;
  if (data.size() < total) return More(total - data.size());
  std::string_view body = data.substr(kV2Fixed, len);
  ProxyParseResult r;
  r.status = ProxyParse::kDone;
  r.header.size = total;
  unsigned fam = Byte(data, 13);
  size_t addr_len = 0;
  switch (fam) {
    case 0x00: addr_len = 0; break;    // unspecified
    case 0x11: addr_len = 12; break;   // TCP over IPv4
    case 0x21: addr_len = 36; break;   // TCP over IPv6
    case 0x31: addr_len = 216; break;  // stream over a local socket
    default:
      // A LOCAL header's addresses are ignored whatever they claim to be.
      if (cmd == 1) return Bad("unsupported address family");
  }
  if (cmd == 0) {
    r.header.keeps_peer = true;
    return r;
  }
  if (len < addr_len) return Bad("length too short for the addresses");
  // TLVs are skipped, but they must fill the rest exactly.
  for (size_t i = addr_len; i < len;) {
    if (len - i < 3) return Bad("bad TLV");
    size_t tl = Be16(body, i + 1);
    if (len - i - 3 < tl) return Bad("bad TLV");
    i += 3 + tl;
  }
  if (fam == 0x11) {
    asio::ip::address_v4::bytes_type s, d;
    std::memcpy(s.data(), body.data(), 4);
    std::memcpy(d.data(), body.data() + 4, 4);
    r.header.source = tcp::endpoint(asio::ip::address_v4(s), Be16(body, 8));
    r.header.destination = tcp::endpoint(asio::ip::address_v4(d), Be16(body, 10));
  } else if (fam == 0x21) {
    asio::ip::address_v6::bytes_type s, d;
    std::memcpy(s.data(), body.data(), 16);
    std::memcpy(d.data(), body.data() + 16, 16);
    r.header.source = tcp::endpoint(Unmapped(asio::ip::address_v6(s)), Be16(body, 32));
    r.header.destination = tcp::endpoint(Unmapped(asio::ip::address_v6(d)), Be16(body, 34));
  } else {
    r.header.keeps_peer = true;
  }
  return r;
}

// Refusals come from whoever reaches the port: a few lines a second, the rest counted.
void LogRefused(const std::string& peer, const std::string& reason) {
  constexpr int kPerSecond = 5;
  static std::mutex mu;
  static std::chrono::steady_clock::time_point window;
  static int shown = 0;
  static long long hidden = 0;
  long long before = 0;
  {
    std::lock_guard lk(mu);
    auto now = std::chrono::steady_clock::now();
    if (now - window >= std::chrono::seconds(1)) {
      window = now;
      shown = 0;
    }
    if (shown >= kPerSecond) {
      ++hidden;
      return;
    }
    ++shown;
    before = hidden;
    hidden = 0;
  }
  if (before > 0) {
    LogWarn("proxy protocol header from %s refused: %s (%d more not shown)", peer, reason, before);
  } else {
    LogWarn("proxy protocol header from %s refused: %s", peer, reason);
  }
}

}  // namespace

ProxyParseResult ParseProxyHeader(std::string_view data) {
  if (data.size() < kFirstRead) {
    if (!PrefixOf(data, kV1Prefix) && !PrefixOf(data, kV2Sig)) return Bad("no PROXY header");
    return More(kFirstRead - data.size());
  }
  if (data.starts_with(kV1Prefix)) return ParseV1(data);
  if (PrefixOf(data, kV2Sig)) {
    if (data.size() < kV2Sig.size()) return More(kV2Sig.size() - data.size());
    return ParseV2(data);
  }
  return Bad("no PROXY header");
}

asio::awaitable<Result<ProxyHeader>> ReadProxyHeader(tcp::socket& s, std::chrono::steady_clock::duration limit) {
  // The deadline closes the socket, which ends the pending read.
  TimeBound bound(s.get_executor(), limit, [&s] {
    error_code ignored;
    s.close(ignored);
  });

  std::string buf;
  for (;;) {
    ProxyParseResult r = ParseProxyHeader(buf);
    if (r.status == ProxyParse::kDone) co_return r.header;
    if (r.status == ProxyParse::kBad) co_return MakeError(r.reason);
    size_t want = r.more;
    if (buf.size() >= kV1Prefix.size() && buf.starts_with(kV1Prefix)) {
      // A balancer sends the line in one piece: a look at what has arrived finds its
      // end and saves the byte-pair reads.
      std::array<char, kV1Max> peek;
      ssize_t n = ::recv(s.native_handle(), peek.data(), kV1Max - buf.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        std::string_view seen(peek.data(), static_cast<size_t>(n));
        size_t eol = seen.find('\n');
        if (eol != std::string_view::npos) want = eol + 1;
      }
    }
    size_t old = buf.size();
    buf.resize(old + want);
    // Whatever part of want arrives is looked at at once: a client that sends a few
    // bytes of something else and waits is refused without waiting for more.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + old, want), kAwait);
    buf.resize(old + n);
    if (bound.expired()) co_return MakeError("i/o timeout", asio::error::timed_out);
    if (ec == asio::error::eof) co_return MakeError(old == 0 ? "no PROXY header" : "truncated header", ec);
    if (ec) co_return MakeError(ReasonText(ec), ec);
  }
}

asio::awaitable<std::optional<std::string>> AcceptProxyHeader(tcp::socket& s, std::string peer,
                                                              int timeout_seconds) {
  auto limit = std::chrono::seconds(timeout_seconds > 0 ? timeout_seconds : 30);
  auto h = co_await ReadProxyHeader(s, limit);
  if (!h) {
    LogRefused(peer, h.error().text);
    error_code ignored;
    s.close(ignored);
    co_return std::nullopt;
  }
  if (h->keeps_peer) co_return peer;
  co_return EndpointText(h->source);
}

}  // namespace hw
