#include "engine/server/proxyproto.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "engine/io/bytestream.h"
#include "engine/base/hostport.h"
#include "support/net.h"

namespace hw {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version/command byte, family byte, then the body (addresses and TLVs).
std::string V2(unsigned char ver_cmd, unsigned char fam, const std::string& body) {
  std::string h = kSig;
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(fam);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xFF);
  return h + body;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// 192.0.2.10:51000 -> 198.51.100.1:8080
const std::string kV4Body = Bytes({192, 0, 2, 10, 198, 51, 100, 1, 0xC7, 0x38, 0x1F, 0x90});
// [2001:db8::7]:443 -> [2001:db8::1]:8080
const std::string kV6Body = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                   0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                   0x01, 0xBB, 0x1F, 0x90});
const std::string kMappedBody = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 9, 9, 9,
                                       0x30, 0x39, 0x00, 0x50});
// An ALPN TLV, a NOOP padding TLV and an empty authority TLV.
const std::string kTlvs = Bytes({0x01, 0, 2, 'h', '2', 0x04, 0, 3, 0, 0, 0, 0x02, 0, 0});

asio::awaitable<void> ReadInto(tcp::socket& s, std::chrono::milliseconds limit,
                               std::optional<Result<ProxyHeader>>* out) {
  *out = co_await ReadProxyHeader(s, limit);
}

void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Feeds the parser the way the reader does: only as many bytes as it asks for, so it
// must never ask for a byte behind the header.
ProxyParseResult Feed(const std::string& wire) {
  std::string got;
  for (;;) {
    ProxyParseResult r = ParseProxyHeader(got);
    if (r.status != ProxyParse::kNeedMore) return r;
    EXPECT_GE(r.more, 1u);
    if (got.size() == wire.size()) return r;  // the wire ran out: truncated
    got += wire.substr(got.size(), r.more);
  }
}

TEST(ProxyHeaderParse, Valid) {
  struct Case {
    const char* name;
    std::string header;
    bool keeps_peer;
    std::string source;  // EndpointText; empty when the peer is kept
  };
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.10 198.51.100.1 51000 8080\r\n", false, "192.0.2.10:51000"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 443 8080\r\n", false, "[2001:db8::7]:443"},
      {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:10.1.2.3 ::1 0 65535\r\n", false, "10.1.2.3:0"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", true, ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", true, ""},
      {"v1 longest line",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       false, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v2 PROXY IPv4", V2(0x21, 0x11, kV4Body), false, "192.0.2.10:51000"},
      {"v2 PROXY IPv6", V2(0x21, 0x21, kV6Body), false, "[2001:db8::7]:443"},
      {"v2 PROXY IPv4 with TLVs", V2(0x21, 0x11, kV4Body + kTlvs), false, "192.0.2.10:51000"},
      {"v2 PROXY IPv6 with TLVs", V2(0x21, 0x21, kV6Body + kTlvs), false, "[2001:db8::7]:443"},
      {"v2 PROXY IPv4-mapped IPv6", V2(0x21, 0x21, kMappedBody), false, "10.1.2.3:12345"},
      {"v2 LOCAL", V2(0x20, 0x00, ""), true, ""},
      {"v2 LOCAL with IPv4 addresses", V2(0x20, 0x11, kV4Body), true, ""},
      {"v2 LOCAL with TLVs", V2(0x20, 0x00, kTlvs), true, ""},
      {"v2 PROXY unspecified family", V2(0x21, 0x00, ""), true, ""},
      {"v2 PROXY local socket", V2(0x21, 0x31, std::string(216, 'x')), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What follows the header belongs to HTTP or TLS and is never taken.
    ProxyParseResult r = Feed(c.header + "GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(r.status, ProxyParse::kDone) << r.reason;
    EXPECT_EQ(r.header.size, c.header.size());
    EXPECT_EQ(r.header.keeps_peer, c.keeps_peer);
    if (!c.keeps_peer) {
      EXPECT_EQ(EndpointText(r.header.source), c.source);
    }
  }
  auto v1 = ParseProxyHeader("PROXY TCP4 192.0.2.10 198.51.100.1 51000 8080\r\n");
  EXPECT_EQ(EndpointText(v1.header.destination), "198.51.100.1:8080");
  auto v2 = ParseProxyHeader(V2(0x21, 0x21, kV6Body));
  EXPECT_EQ(EndpointText(v2.header.destination), "[2001:db8::1]:8080");
}

TEST(ProxyHeaderParse, Refused) {
  struct Case {
    const char* name;
    std::string wire;
    std::string reason;
  };
  const std::string long_line = "PROXY UNKNOWN " + std::string(100, 'a') + "\r\n";
  const Case cases[] = {
      {"no header", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "no PROXY header"},
      {"TLS hello", Bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc}), "no PROXY header"},
      {"v1 lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY header"},
      {"v1 without space", "PROXYTCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY header"},
      {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIT\r", 12) + std::string(20, '\0'), "no PROXY header"},
      {"v1 oversized line", long_line, "line too long"},
      {"v1 no CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "bad line end"},
      {"v1 bare CR", "PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n", "bad line end"},
      {"v1 LF inside the line", "PROXY UNKNOWN a\nb\r\n", "bad line end"},  // a fuzz find
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", "unknown protocol"},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "bad field count"},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "bad field count"},
      {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "bad field count"},
      {"v1 bad IPv4", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", "bad address"},
      {"v1 name for address", "PROXY TCP4 localhost 5.6.7.8 1 2\r\n", "bad address"},
      {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n", "bad address"},
      {"v1 IPv4 under TCP6", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n", "bad address"},
      {"v1 IPv6 zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", "bad address"},
      {"v1 port out of range", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "bad port"},
      {"v1 port too long", "PROXY TCP4 1.2.3.4 5.6.7.8 1 000080\r\n", "bad port"},
      {"v1 negative port", "PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", "bad port"},
      {"v1 empty port", "PROXY TCP4 1.2.3.4 5.6.7.8 1 \r\n", "bad port"},
      {"v2 version 1", V2(0x11, 0x11, kV4Body), "unsupported version"},
      {"v2 version 3", V2(0x31, 0x11, kV4Body), "unsupported version"},
      {"v2 command 2", V2(0x22, 0x11, kV4Body), "unsupported command"},
      {"v2 UDP over IPv4", V2(0x21, 0x12, kV4Body), "unsupported address family"},
      {"v2 family 4", V2(0x21, 0x41, kV4Body), "unsupported address family"},
      {"v2 length short of IPv4", V2(0x21, 0x11, kV4Body.substr(0, 11)), "length too short for the addresses"},
      {"v2 length short of IPv6", V2(0x21, 0x21, (kV4Body + kV4Body + kV4Body).substr(0, 35)), "length too short for the addresses"},
      {"v2 TLV overrun", V2(0x21, 0x11, kV4Body + Bytes({0x01, 0, 5, 'h', '2'})), "bad TLV"},
      {"v2 TLV head cut", V2(0x21, 0x11, kV4Body + Bytes({0x01, 0})), "bad TLV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyParseResult r = Feed(c.wire);
    EXPECT_EQ(r.status, ProxyParse::kBad);
    EXPECT_EQ(r.reason, c.reason);
    // The whole bytes at once: the same refusal.
    ProxyParseResult whole = ParseProxyHeader(c.wire);
    EXPECT_EQ(whole.status, ProxyParse::kBad);
    EXPECT_EQ(whole.reason, c.reason);
  }
}

// Every cut of a valid header is a beginning the parser waits on, never a refusal.
TEST(ProxyHeaderParse, TruncatedWaitsForMore) {
  for (const std::string& h : {std::string("PROXY TCP4 192.0.2.10 198.51.100.1 51000 8080\r\n"),
                               V2(0x21, 0x11, kV4Body + kTlvs), V2(0x20, 0x00, "")}) {
    for (size_t n = 0; n < h.size(); ++n) {
      SCOPED_TRACE(n);
      ProxyParseResult r = ParseProxyHeader(std::string_view(h).substr(0, n));
      ASSERT_EQ(r.status, ProxyParse::kNeedMore);
      EXPECT_LE(n + r.more, h.size());
    }
  }
}

// ---------------------------------------------------------------- the reader on sockets

class ProxyHeaderRead : public ::testing::Test {
 protected:
  ProxyHeaderRead() { std::tie(client_, server_) = test::TcpPair(ioc_); }

  // Runs the reader to its end, writing the given pieces with pauses between them.
  Result<ProxyHeader> Read(std::vector<std::string> pieces, std::chrono::milliseconds limit = 5s) {
    std::optional<Result<ProxyHeader>> out;
    asio::co_spawn(ioc_, ReadInto(server_, limit, &out), Rethrow);
    auto end = std::chrono::steady_clock::now() + 20s;
    size_t next = 0;
    while (!out && std::chrono::steady_clock::now() < end) {
      if (next < pieces.size()) {
        asio::write(client_, asio::buffer(pieces[next++]));
      }
      ioc_.restart();
      ioc_.run_for(2ms);
    }
    EXPECT_TRUE(out.has_value());
    // The header is complete before what follows it is sent.
    for (; next < pieces.size(); ++next) asio::write(client_, asio::buffer(pieces[next]));
    return out ? std::move(*out) : Result<ProxyHeader>(MakeError("no result"));
  }

  // What is left on the server side after the header.
  std::string Rest(size_t n) {
    std::string s(n, '\0');
    asio::read(server_, asio::buffer(s));
    return s;
  }

  asio::io_context ioc_;
  tcp::socket client_{ioc_};
  tcp::socket server_{ioc_};
};

// A header in one write with the request behind it, and one dripped byte by byte: the
// reader takes the header and not a byte more.
TEST_F(ProxyHeaderRead, TakesExactlyTheHeader) {
  const std::string v1 = "PROXY TCP4 192.0.2.10 198.51.100.1 51000 8080\r\n";
  const std::string v2 = V2(0x21, 0x21, kV6Body + kTlvs);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string source;
  };
  std::vector<std::string> drip;
  for (char c : v1) drip.emplace_back(1, c);
  drip.emplace_back("GET /");
  const Case cases[] = {
      {"v1 with the request", {v1 + "GET /"}, "192.0.2.10:51000"},
      {"v1 byte by byte", drip, "192.0.2.10:51000"},
      {"v2 with the request", {v2 + "GET /"}, "[2001:db8::7]:443"},
      {"v2 in three pieces", {v2.substr(0, 5), v2.substr(5, 20), v2.substr(25) + "GET /"}, "[2001:db8::7]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read(c.pieces);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(EndpointText(r->source), c.source);
    EXPECT_EQ(Rest(5), "GET /");
  }
}

TEST(ProxyHeaderReadFail, Refusals) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::string reason;
  };
  const Case cases[] = {
      // A short request that then waits for an answer is refused at once, not at the deadline.
      {"short plain request", "GET /", false, "no PROXY header"},
      {"cut v1 line", "PROXY TCP4 1.2.3.4 ", true, "truncated header"},
      {"cut v2 body", V2(0x21, 0x11, kV4Body).substr(0, 20), true, "truncated header"},
      {"nothing at all", "", true, "no PROXY header"},
      {"slow v1 line", "PROXY TCP4 1.2.3.4", false, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto [client, server] = test::TcpPair(ioc);
    if (!c.sent.empty()) asio::write(client, asio::buffer(c.sent));
    if (c.close_after) client.shutdown(tcp::socket::shutdown_send);
    std::optional<Result<ProxyHeader>> out;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(ioc, ReadInto(server, 300ms, &out), Rethrow);
    while (!out && std::chrono::steady_clock::now() - start < 10s) ioc.run_for(20ms);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().text, c.reason);
    if (c.reason != "i/o timeout") {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    }
  }
}

}  // namespace
}  // namespace hw
