#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "engine/io/bytestream.h"
#include "engine/io/tlsstream.h"
#include "engine/base/hostport.h"
#include "engine/base/stat.h"
#include "engine/io/tunnel.h"
#include "error.h"
#include "log/log.h"
#include "support/logcapture.h"
#include "support/net.h"
#include "support/tls.h"

namespace hw {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using test::Count;
using test::LogCapture;
using test::Await;
using test::RunUntil;
using test::TcpPair;

// ---------------------------------------------------------------- helpers

// splice(2) into a socket whose peer is gone raises SIGPIPE; the binary ignores it, and so
// do these tests.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A throw-away self-signed EC certificate, TLS 1.3 only on both sides.
struct TlsContexts {
  ssl::context server{ssl::context::tls_server};
  ssl::context client{ssl::context::tls_client};
  TlsContexts() {
    test::SelfSigned("localhost").Use(server);
    SSL_CTX_set_min_proto_version(server.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_min_proto_version(client.native_handle(), TLS1_3_VERSION);
    client.set_verify_mode(ssl::verify_none);
  }
};

TlsContexts& Tls() {
  static TlsContexts t;
  return t;
}

// A handshaken TLS session over loopback: first the client's stream, then the server's.
std::pair<std::unique_ptr<TlsStream>, std::unique_ptr<TlsStream>> TlsPair(asio::io_context& ioc) {
  auto [a, b] = TcpPair(ioc);
  auto sa = std::make_unique<TlsStream>(std::move(a), Tls().client);
  auto sb = std::make_unique<TlsStream>(std::move(b), Tls().server);
  int done = 0;
  error_code ea, eb;
  sa->async_handshake(ssl::stream_base::client, [&](error_code ec) { ea = ec, ++done; });
  sb->async_handshake(ssl::stream_base::server, [&](error_code ec) { eb = ec, ++done; });
  EXPECT_TRUE(RunUntil(ioc, [&] { return done == 2; }));
  EXPECT_FALSE(ea) << ea.message();
  EXPECT_FALSE(eb) << eb.message();
  return {std::move(sa), std::move(sb)};
}

std::string RemoteText(TlsStream& s) { return EndpointText(s.next_layer().remote_endpoint()); }

// Two connected Conns over loopback, plain or TLS (first is the TLS client).
std::pair<ConnPtr, ConnPtr> ConnPair(asio::io_context& ioc, bool tls) {
  if (!tls) {
    auto [a, b] = TcpPair(ioc);
    std::string ra = EndpointText(a.remote_endpoint()), rb = EndpointText(b.remote_endpoint());
    return {MakeTcpConn(std::move(a), ra), MakeTcpConn(std::move(b), rb)};
  }
  auto [a, b] = TlsPair(ioc);
  std::string ra = RemoteText(*a), rb = RemoteText(*b);
  return {MakeTlsConn(std::move(a), ra), MakeTlsConn(std::move(b), rb)};
}

std::string Pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

asio::awaitable<error_code> Send(Conn& c, const std::string& data) {
  co_return co_await WriteFull(c, asio::buffer(data));
}

// Reads until want bytes arrived, the stream ended or failed.
asio::awaitable<std::string> Receive(Conn& c, size_t want) {
  std::string got;
  char buf[32 * 1024];
  while (got.size() < want) {
    IoResult r = co_await c.ReadSome(asio::buffer(buf, std::min(sizeof buf, want - got.size())));
    got.append(buf, r.n);
    if (r.ec) break;
  }
  co_return got;
}

asio::awaitable<error_code> ReadError(Conn& c) {
  char buf[256];
  for (;;) {
    IoResult r = co_await c.ReadSome(asio::buffer(buf));
    if (r.ec) co_return r.ec;
  }
}

// ---------------------------------------------------------------- WriteFull

// A writer that accepts at most `per_call` bytes per call and can fail on a chosen call.
class ScriptedWriter final : public Conn {
 public:
  size_t per_call = 3;
  int fail_on_call = 0;  // 1-based; 0: never
  error_code fail_with = asio::error::broken_pipe;
  int calls = 0;
  std::string written;

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer) override {
    co_return IoResult{asio::error::eof, 0};
  }
  IoResult TryReadSome(asio::mutable_buffer) override { return IoResult{asio::error::eof, 0}; }
  asio::awaitable<IoResult> WriteSome(asio::const_buffer b) override {
    ++calls;
    size_t n = std::min(per_call, b.size());
    written.append(static_cast<const char*>(b.data()), n);
    co_return IoResult{calls == fail_on_call ? fail_with : error_code{}, n};
  }
  void Close() override {}
  bool IsOpen() const override { return true; }
  asio::awaitable<error_code> Wait(asio::socket_base::wait_type) override { co_return error_code{}; }
};

TEST(WriteFull, RepeatsShortWritesAndGivesTheFirstError) {
  struct Case {
    const char* name;
    std::string data;
    size_t per_call;
    int fail_on_call;
    int want_calls;
    size_t want_written;
    bool want_error;
  } cases[] = {
      {"short writes", "0123456789", 3, 0, 4, 10, false},
      {"one write", "0123456789", 64, 0, 1, 10, false},
      {"empty still writes once", "", 3, 0, 1, 0, false},
      {"empty gives the write's error", "", 3, 1, 1, 0, true},
      {"error midway stops", "0123456789", 3, 2, 2, 6, true},
      {"error on the completing write is given back", "012345", 3, 2, 2, 6, true},
      {"zero without error does not spin", "0123", 0, 0, 1, 0, true},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter w;
    w.per_call = c.per_call;
    w.fail_on_call = c.fail_on_call;
    error_code ec = Await(ioc, WriteFull(w, asio::buffer(c.data)));
    EXPECT_EQ(w.calls, c.want_calls);
    EXPECT_EQ(w.written, c.data.substr(0, c.want_written));
    EXPECT_EQ(static_cast<bool>(ec), c.want_error) << ec.message();
  }
}

// A real socket with a small send buffer takes several partial writes; all bytes arrive.
TEST(WriteFull, LargeWriteOnRealSocket) {
  asio::io_context ioc;
  auto [a, b] = TcpPair(ioc);
  a.set_option(asio::socket_base::send_buffer_size(4096));
  auto ca = MakeTcpConn(std::move(a), "a");
  auto cb = MakeTcpConn(std::move(b), "b");
  const std::string data = Pattern(1 << 20, 1);
  std::optional<error_code> wec;
  std::string got;
  bool read_done = false;
  asio::co_spawn(ioc, Send(*ca, data), [&](std::exception_ptr, error_code ec) { wec = ec; });
  asio::co_spawn(ioc, Receive(*cb, data.size()), [&](std::exception_ptr, std::string s) {
    got = std::move(s);
    read_done = true;
  });
  ASSERT_TRUE(RunUntil(ioc, [&] { return wec && read_done; }));
  EXPECT_FALSE(*wec);
  EXPECT_TRUE(got == data);
}

// ---------------------------------------------------------------- Conn

class ConnTest : public ::testing::TestWithParam<bool> {};  // param: TLS

// Pending bytes come before anything read from the stream.
TEST_P(ConnTest, PendingFirst) {
  asio::io_context ioc;
  auto [a, b] = ConnPair(ioc, GetParam());
  b->pending = "head-tail|";
  EXPECT_FALSE(Await(ioc, Send(*a, "stream")));
  EXPECT_EQ(Await(ioc, Receive(*b, 16)), "head-tail|stream");
}

// The peer's close is the end of the stream (a TLS peer need not send close_notify).
TEST_P(ConnTest, PeerCloseIsEof) {
  asio::io_context ioc;
  auto [a, b] = ConnPair(ioc, GetParam());
  a->Close();
  EXPECT_EQ(Await(ioc, ReadError(*b)), asio::error::eof);
}

// Close ends a pending read with an error, never EOF; it is idempotent; the address stays.
TEST_P(ConnTest, CloseEndsPendingReadWithError) {
  asio::io_context ioc;
  auto [a, b] = ConnPair(ioc, GetParam());
  const std::string remote = b->RemoteAddress();
  std::optional<error_code> rec;
  asio::co_spawn(ioc, ReadError(*b), [&](std::exception_ptr, error_code ec) { rec = ec; });
  RunUntil(ioc, [] { return false; }, 50ms);
  ASSERT_FALSE(rec);
  b->Close();
  b->Close();
  ASSERT_TRUE(RunUntil(ioc, [&] { return rec.has_value(); }));
  EXPECT_NE(*rec, asio::error::eof);
  EXPECT_EQ(ReasonText(*rec), "use of closed network connection");
  EXPECT_FALSE(b->IsOpen());
  EXPECT_EQ(b->PlainFd(), -1);
  EXPECT_EQ(b->RemoteAddress(), remote);
  // Later operations fail the same way.
  EXPECT_EQ(ReasonText(Await(ioc, ReadError(*b))), "use of closed network connection");
  EXPECT_TRUE(Await(ioc, Send(*b, "x")));
}

// A TLS peer that just drops the connection (no close_notify) has still ended its stream.
TEST(TlsConn, CutWithoutCloseNotifyIsEof) {
  asio::io_context ioc;
  auto [client, raw] = TlsPair(ioc);  // the server side has nothing unread: a FIN, no RST
  auto conn = MakeTlsConn(std::move(client), "peer");
  raw->next_layer().close();
  EXPECT_EQ(Await(ioc, ReadError(*conn)), asio::error::eof);
}

// Our close sends close_notify, so the peer sees a clean end, not a truncated stream.
TEST(TlsConn, CloseSendsCloseNotify) {
  asio::io_context ioc;
  auto [client, raw] = TlsPair(ioc);
  auto conn = MakeTlsConn(std::move(client), "peer");
  conn->Close();
  conn.reset();
  std::optional<error_code> rec;
  char buf[16];
  raw->async_read_some(asio::buffer(buf), [&](error_code ec, size_t) { rec = ec; });
  ASSERT_TRUE(RunUntil(ioc, [&] { return rec.has_value(); }));
  EXPECT_EQ(*rec, asio::error::eof) << rec->message();
}

TEST_P(ConnTest, PlainFdOnlyForTcp) {
  asio::io_context ioc;
  auto [a, b] = ConnPair(ioc, GetParam());
  EXPECT_EQ(a->PlainFd() >= 0, !GetParam());
}

INSTANTIATE_TEST_SUITE_P(Conn, ConnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

TEST(EndpointText, Forms) {
  auto ep = [](const char* a, unsigned short p) { return tcp::endpoint(asio::ip::make_address(a), p); };
  EXPECT_EQ(EndpointText(ep("127.0.0.1", 8080)), "127.0.0.1:8080");
  EXPECT_EQ(EndpointText(ep("::1", 443)), "[::1]:443");
  EXPECT_EQ(EndpointText(ep("::ffff:10.1.2.3", 80)), "10.1.2.3:80");
}

// ---------------------------------------------------------------- tunnel

struct Ends {
  bool client_tls;
  bool onward_tls;
  bool callbacks = false;  // started with StartPlainTunnel (Connect where it declines)
};

// peer_client <-> [client] tunnel [onward] <-> peer_onward
class TunnelTest : public ::testing::TestWithParam<Ends> {
 protected:
  void SetUp() override {
    auto [pc, c] = ConnPair(ioc, GetParam().client_tls);
    auto [o, po] = ConnPair(ioc, GetParam().onward_tls);
    peer_client = std::move(pc);
    client = std::move(c);
    onward = std::move(o);
    peer_onward = std::move(po);
    client_addr = client->RemoteAddress();
    onward_addr = onward->RemoteAddress();
    sessions0 = StatSessions();
    bytes0 = StatBytes();
  }
  void Start() {
    if (GetParam().callbacks) {
      ASSERT_TRUE(StartPlainTunnel(client, onward, [this] { tunnel_done = true; }));
    } else {
      asio::co_spawn(ioc, Connect(std::move(client), std::move(onward)),
                     [this](std::exception_ptr) { tunnel_done = true; });
    }
    ASSERT_TRUE(RunUntil(ioc, [&] { return StatSessions() == sessions0 + 1; }, 10s));
  }
  bool WaitTunnelEnd(std::chrono::milliseconds limit = 5s) {
    return RunUntil(ioc, [&] { return tunnel_done; }, limit);
  }
  std::string CloseLine() const { return "connect " + client_addr + " <-> " + onward_addr + " close"; }

  LogCapture log;
  asio::io_context ioc;
  ConnPtr peer_client, client, onward, peer_onward;
  std::string client_addr, onward_addr;
  std::int64_t sessions0 = 0, bytes0 = 0;
  bool tunnel_done = false;
};

// Several MiB each way at once arrive intact; each direction is counted once, at its end.
TEST_P(TunnelTest, BothWaysIntact) {
  const std::string up = Pattern(6 << 20, 2), down = Pattern(5 << 20, 3);
  Start();
  std::string got_up, got_down;
  int done = 0;
  auto finish = [&](std::string& into) {
    return [&into, &done](std::exception_ptr, std::string s) { into = std::move(s), ++done; };
  };
  auto sent = [&](std::exception_ptr, error_code ec) {
    EXPECT_FALSE(ec);
    ++done;
  };
  asio::co_spawn(ioc, Send(*peer_client, up), sent);
  asio::co_spawn(ioc, Send(*peer_onward, down), sent);
  asio::co_spawn(ioc, Receive(*peer_onward, up.size()), finish(got_up));
  asio::co_spawn(ioc, Receive(*peer_client, down.size()), finish(got_down));
  ASSERT_TRUE(RunUntil(ioc, [&] { return done == 4; })) << done << " " << got_up.size() << " " << got_down.size();
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
  // Nothing is counted while the tunnel runs.
  EXPECT_EQ(StatBytes(), bytes0);
  EXPECT_EQ(StatSessions(), sessions0 + 1);

  peer_client->Close();
  ASSERT_TRUE(WaitTunnelEnd());
  EXPECT_EQ(StatSessions(), sessions0);
  EXPECT_EQ(StatBytes(), bytes0 + static_cast<std::int64_t>(up.size() + down.size()));
  // The onward side saw the end too.
  EXPECT_NE(Await(ioc, ReadError(*peer_onward)), error_code{});
  std::string added = log.New();
  EXPECT_EQ(Count(added, CloseLine()), 1u) << added;
  EXPECT_EQ(Count(added, "io copy fail"), 0u) << added;
}

// Bytes that arrived behind the CONNECT head (or behind an upstream's reply head) go first
// and are counted.
TEST_P(TunnelTest, PendingBytesGoFirst) {
  client->pending = "early-client|";
  onward->pending = "early-onward|";
  Start();
  EXPECT_FALSE(Await(ioc, Send(*peer_client, "after")));
  EXPECT_FALSE(Await(ioc, Send(*peer_onward, "later")));
  EXPECT_EQ(Await(ioc, Receive(*peer_onward, 18)), "early-client|after");
  EXPECT_EQ(Await(ioc, Receive(*peer_client, 18)), "early-onward|later");
  peer_onward->Close();
  ASSERT_TRUE(WaitTunnelEnd());
  EXPECT_EQ(StatBytes(), bytes0 + 36);
}

// Bytes that were already waiting in the sockets when the tunnel started (a server's banner,
// a client's burst larger than one read) go through without any further traffic, even after
// the event loop has already seen their arrival.
TEST_P(TunnelTest, BytesWaitingBeforeStartGoThrough) {
  const std::string burst = Pattern(256 << 10, 4);
  EXPECT_FALSE(Await(ioc, Send(*peer_onward, "220 banner\r\n")));
  EXPECT_FALSE(Await(ioc, Send(*peer_client, burst)));
  asio::steady_timer settle(ioc, 30ms);  // keeps the loop polling while nobody reads
  bool settled = false;
  settle.async_wait([&](error_code) { settled = true; });
  ASSERT_TRUE(RunUntil(ioc, [&] { return settled; }));
  Start();
  EXPECT_EQ(Await(ioc, Receive(*peer_client, 12)), "220 banner\r\n");
  EXPECT_TRUE(Await(ioc, Receive(*peer_onward, burst.size())) == burst);
  peer_client->Close();
  ASSERT_TRUE(WaitTunnelEnd());
  EXPECT_EQ(StatBytes(), bytes0 + 12 + static_cast<std::int64_t>(burst.size()));
}

// The onward side ending closes the client side promptly, with no warning (bytes moved).
TEST_P(TunnelTest, OnwardCloseEndsClientSide) {
  Start();
  EXPECT_FALSE(Await(ioc, Send(*peer_client, "ping")));
  EXPECT_EQ(Await(ioc, Receive(*peer_onward, 4)), "ping");
  EXPECT_FALSE(Await(ioc, Send(*peer_onward, "pong")));
  EXPECT_EQ(Await(ioc, Receive(*peer_client, 4)), "pong");
  peer_onward->Close();
  ASSERT_TRUE(WaitTunnelEnd(2s));
  EXPECT_NE(Await(ioc, ReadError(*peer_client)), error_code{});
  EXPECT_EQ(StatSessions(), sessions0);
  EXPECT_EQ(StatBytes(), bytes0 + 8);
  std::string added = log.New();
  EXPECT_EQ(Count(added, CloseLine()), 1u) << added;
  EXPECT_EQ(Count(added, "io copy fail"), 0u) << added;
}

// The client closes right after the answer: its pump ends at EOF and adds zero quietly; the
// other pump fails on the connection this side closed and, having moved nothing, warns.
TEST_P(TunnelTest, ClientClosesAtOnce) {
  Start();
  peer_client->Close();
  ASSERT_TRUE(WaitTunnelEnd(2s));
  EXPECT_EQ(StatSessions(), sessions0);
  EXPECT_EQ(StatBytes(), bytes0);
  std::string added = log.New();
  EXPECT_EQ(Count(added, "[W]  io copy fail use of closed network connection\n"), 1u) << added;
  EXPECT_EQ(Count(added, "[I]  " + CloseLine() + "\n"), 1u) << added;
  EXPECT_LT(added.find("io copy fail"), added.find(CloseLine()));
}

// Sizes around the record (16 KiB of payload) and copy-buffer boundaries, each way in turn,
// arrive intact and whole.
TEST_P(TunnelTest, RecordBoundariesIntact) {
  Start();
  unsigned seed = 10;
  for (size_t n : {size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{(1u << 20) + 1}}) {
    SCOPED_TRACE(n);
    const std::string up = Pattern(n, ++seed), down = Pattern(n, ++seed);
    EXPECT_FALSE(Await(ioc, Send(*peer_client, up)));
    EXPECT_TRUE(Await(ioc, Receive(*peer_onward, n)) == up);
    EXPECT_FALSE(Await(ioc, Send(*peer_onward, down)));
    EXPECT_TRUE(Await(ioc, Receive(*peer_client, n)) == down);
  }
  peer_client->Close();
  ASSERT_TRUE(WaitTunnelEnd());
}

// A reader that takes a little at a time, with pauses, makes the writer wait for room again
// and again; nothing is lost or reordered, and the other way keeps working meanwhile.
TEST_P(TunnelTest, SlowReaderGetsEverything) {
  const std::string down = Pattern(3 << 20, 21);
  Start();
  std::string got;
  bool sent = false, read_done = false;
  asio::co_spawn(ioc, Send(*peer_onward, down), [&](std::exception_ptr, error_code ec) {
    EXPECT_FALSE(ec);
    sent = true;
  });
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(ioc);
        char buf[4096];
        int reads = 0;
        while (got.size() < down.size()) {
          IoResult r = co_await peer_client->ReadSome(asio::buffer(buf));
          got.append(buf, r.n);
          if (r.ec) break;
          if (++reads % 16 == 0) {
            pause.expires_after(2ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
        read_done = true;
      },
      asio::detached);
  // The way up is not held up by the full way down.
  EXPECT_FALSE(Await(ioc, Send(*peer_client, "ping")));
  EXPECT_EQ(Await(ioc, Receive(*peer_onward, 4)), "ping");
  ASSERT_TRUE(RunUntil(ioc, [&] { return sent && read_done; }));
  EXPECT_TRUE(got == down) << got.size();
  peer_onward->Close();
  ASSERT_TRUE(WaitTunnelEnd());
}

// Both peers close at the same moment while bytes are under way both ways: each pump meets
// the end on its own side and the close of the other, and the tunnel ends once, cleanly.
TEST_P(TunnelTest, BothSidesCloseAtOnce) {
  Start();
  const std::string up = Pattern(1 << 20, 31), down = Pattern(1 << 20, 32);
  asio::co_spawn(ioc, Send(*peer_client, up), asio::detached);
  asio::co_spawn(ioc, Send(*peer_onward, down), asio::detached);
  RunUntil(ioc, [] { return false; }, 5ms);
  peer_client->Close();
  peer_onward->Close();
  ASSERT_TRUE(WaitTunnelEnd(2s));
  EXPECT_EQ(StatSessions(), sessions0);
  EXPECT_EQ(Count(log.New(), CloseLine()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tunnel, TunnelTest,
                         ::testing::Values(Ends{false, false}, Ends{true, false}, Ends{false, true},
                                           Ends{true, true}, Ends{false, false, true}),
                         [](const auto& info) {
                           return std::string(info.param.client_tls ? "Tls" : "Tcp") + "To" +
                                  (info.param.onward_tls ? "Tls" : "Tcp") +
                                  (info.param.callbacks ? "Callbacks" : "");
                         });

// Only two plain connections get the callback tunnel; with a TLS end it takes nothing.
TEST(PlainTunnel, DeclinesTlsEnds) {
  asio::io_context ioc;
  for (Ends e : {Ends{true, false}, Ends{false, true}}) {
    auto [pc, c] = ConnPair(ioc, e.client_tls);
    auto [o, po] = ConnPair(ioc, e.onward_tls);
    bool done = false;
    EXPECT_FALSE(StartPlainTunnel(c, o, [&] { done = true; }));
    EXPECT_TRUE(c && o);
    EXPECT_FALSE(done);
  }
}

// A scheduler torn down under idle tunnels (the process ending: tunnels are not waited for)
// frees each of them with its connections and runs its done once; no close line is written.
TEST(PlainTunnel, TeardownWithIdleTunnelsFreesThem) {
  LogCapture log;
  const std::int64_t sessions0 = StatSessions();
  int done = 0;
  std::vector<ConnPtr> peers;
  {
    asio::io_context ioc;
    for (int i = 0; i < 3; ++i) {
      auto [pc, c] = ConnPair(ioc, false);
      auto [o, po] = ConnPair(ioc, false);
      ASSERT_TRUE(StartPlainTunnel(c, o, [&] { ++done; }));
      EXPECT_FALSE(Await(ioc, Send(*pc, "ping")));
      EXPECT_EQ(Await(ioc, Receive(*po, 4)), "ping");
      peers.push_back(std::move(pc));
      peers.push_back(std::move(po));
    }
    EXPECT_EQ(done, 0);
    EXPECT_EQ(StatSessions(), sessions0 + 3);
    peers.clear();  // before their scheduler goes
  }
  EXPECT_EQ(done, 3);
  EXPECT_EQ(Count(log.New(), "close"), 0u);
}

}  // namespace
}  // namespace hw
