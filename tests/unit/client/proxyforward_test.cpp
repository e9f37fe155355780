#include "engine/client/proxyforward.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "engine/base/await.h"
#include "engine/io/bytestream.h"
#include "engine/io/tlsstream.h"
#include "engine/origin/dialer.h"
#include "engine/tls/tls.h"
#include "support/tls.h"

namespace hw {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

TEST(HeaderCoder, JoinsValuesWithBlanks) {
  EXPECT_EQ(headerCoder({}), "");
  EXPECT_EQ(headerCoder({"a"}), "a");
  EXPECT_EQ(headerCoder({"a", "b c", ""}), "a b c ");
}

ClientRequest ConnectRequest(const std::string& host, const std::string& port) {
  ClientRequest req;
  req.head.method(bhttp::verb::connect);
  req.head.target(port.empty() ? host : host + ":" + port);
  req.head.version(11);
  req.url.host = host;
  req.url.port = port;
  req.remote_address = "127.0.0.1:50000";
  return req;
}

TEST(ConnectText, LinesInOrderWithJoinedValues) {
  ClientRequest req = ConnectRequest("example.com", "443");
  req.head.set(bhttp::field::host, "example.com:443");
  req.head.insert("HOPWARDEN", "id-one");
  req.head.insert("user-agent", "curl/8");
  req.head.insert("hopwarden", "id-two");
  auto t = BuildConnectText(req);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(t.value(),
            "CONNECT example.com:443 HTTP/1.1\r\n"
            "Host: example.com:443\r\n"
            "Hopwarden: id-one id-two\r\n"
            "User-Agent: curl/8\r\n"
            "\r\n");
}

TEST(ConnectFields, PseudoFieldsThenOneFieldPerNameWithoutHopFields) {
  ClientRequest req = ConnectRequest("example.com", "443");
  req.head.set(bhttp::field::host, "other.example");
  req.head.insert("HOPWARDEN", "id-one");
  req.head.insert("Proxy-Connection", "Keep-Alive");
  req.head.insert("User-Agent", "curl/8");
  req.head.insert("Connection", "keep-alive");
  req.head.insert("hopwarden", "id-two");
  req.head.insert("Proxy-Authorization", "Basic dTpw");
  req.head.insert("TE", "trailers");
  auto f = BuildConnectFields(req);
  ASSERT_TRUE(f.ok()) << f.error().text;
  const std::vector<H2Field> want = {
      {":method", "CONNECT"},
      {":authority", "example.com:443"},
      {"hopwarden", "id-one id-two"},
      {"user-agent", "curl/8"},
      {"proxy-authorization", "Basic dTpw"},
  };
  EXPECT_EQ(f.value(), want);
}

TEST(ConnectFields, RefusesWhatTheTextRefuses) {
  struct Case {
    const char* name;
    std::string host, port, field, value;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"no port: the authority as named", "h.example", "", "", "", ""},
      {"IPv6 literal", "[::1]", "22", "", "", ""},
      {"authority with a blank", "h example", "443", "", "", "invalid CONNECT authority \"h example:443\""},
      {"value with a line break", "h.example", "443", "X-A", "a\nb", "invalid value in header field X-A"},
  };
  for (const auto& c : cases) {
    ClientRequest req = ConnectRequest(c.host, c.port);
    if (!c.field.empty()) req.head.insert(c.field, c.value);
    auto f = BuildConnectFields(req);
    if (c.want_error.empty()) {
      ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().text;
      EXPECT_EQ(f.value()[1].value, c.port.empty() ? c.host : c.host + ":" + c.port) << c.name;
      EXPECT_EQ(f.value().size(), 2u) << c.name;
    } else {
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_EQ(f.error().text, c.want_error) << c.name;
    }
  }
}

TEST(ConnectText, HostAndProtocolVariants) {
  struct Case {
    const char* name;
    std::string host, port, host_field;
    unsigned version;
    std::string want;
  } cases[] = {
      {"no Host field: the authority", "h.example", "8443", "", 11,
       "CONNECT h.example:8443 HTTP/1.1\r\nHost: h.example:8443\r\n\r\n"},
      {"Host field differs from the authority", "h.example", "443", "other.example", 11,
       "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n"},
      {"Host field with CRLF is not sent", "h.example", "443", "a\r\nX: 1", 11,
       "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n"},
      {"HTTP/1.0", "h.example", "443", "", 10, "CONNECT h.example:443 HTTP/1.0\r\nHost: h.example:443\r\n\r\n"},
      {"no port stays without port", "h.example", "", "", 11, "CONNECT h.example HTTP/1.1\r\nHost: h.example\r\n\r\n"},
      {"IPv6 literal", "[::1]", "22", "", 11, "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = ConnectRequest(c.host, c.port);
    req.head.version(c.version);
    if (!c.host_field.empty()) req.head.set(bhttp::field::host, c.host_field);
    auto t = BuildConnectText(req);
    ASSERT_TRUE(t.ok()) << t.error().text;
    EXPECT_EQ(t.value(), c.want);
  }
}

TEST(ConnectText, RefusesWhatWouldBreakTheHead) {
  struct Case {
    const char* name;
    std::string host, port, field, value;
  } cases[] = {
      {"blank in host", "a b", "443", "", ""},
      {"CRLF in host", "a\r\nX: y", "443", "", ""},
      {"port not a number", "a", "44x", "", ""},
      {"port too large", "a", "65536", "", ""},
      {"empty host", "", "443", "", ""},
      {"bad IPv6 literal", "[zz]", "443", "", ""},
      {"CR in a value", "a", "443", "X-A", "v\rw"},
      {"LF in a value", "a", "443", "X-A", "v\nInjected: 1"},
      {"NUL in a value", "a", "443", "X-A", std::string("v\0w", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = ConnectRequest(c.host, c.port);
    if (!c.field.empty()) req.head.set(c.field, c.value);
    EXPECT_FALSE(BuildConnectText(req).ok());
  }
}

TEST(ProxyChoice, LoopbackAndLocalhostGoDirect) {
  ProxyChoice up{false, "10.1.1.1:3128", std::nullopt};
  struct Case {
    std::string scheme, host;
    bool proxied;
  } cases[] = {
      {"http", "example.com", true},     {"https", "example.com", true},  {"ftp", "example.com", false},
      {"http", "localhost", false},      {"http", "LOCALHOST", true},     {"http", "localhost.", true},
      {"http", "127.0.0.1", false},      {"http", "127.9.8.7", false},    {"http", "128.0.0.1", true},
      {"http", "[::1]", false},          {"http", "[::ffff:127.0.0.1]", false},
      {"http", "[::2]", true},           {"http", "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + "://" + c.host);
    RequestUrl u;
    u.scheme = c.scheme;
    u.host = c.host;
    auto got = ProxyChoiceForUrl(u, up);
    EXPECT_EQ(got.has_value(), c.proxied);
    if (got) {
      EXPECT_EQ(got->address, up.address);
    }
  }
}

// ---- CONNECT through a recording upstream on loopback ----

// What the upstream does with one connection: record the request head, answer with
// chunks (a pause between them), then close or wait for the client to go.
struct Script {
  std::vector<std::string> chunks;
  bool close_after = false;
  bool never_answer = false;
  // recorded
  std::string request;
  int connections = 0;
};

template <class Stream>
asio::awaitable<void> RunScript(Stream& s, Script& sc) {
  std::string buf;
  char tmp[2048];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kAwait);
    if (ec) co_return;
    buf.append(tmp, n);
  }
  sc.request = buf;
  if (sc.never_answer) {
    co_await s.async_read_some(asio::buffer(tmp), kAwait);
    co_return;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (size_t i = 0; i < sc.chunks.size(); ++i) {
    if (i) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwait);
    }
    co_await asio::async_write(s, asio::buffer(sc.chunks[i]), kAwait);
  }
  if (sc.close_after) co_return;
  co_await s.async_read_some(asio::buffer(tmp), kAwait);
}

struct Material {
  std::string dir, cert, key;
  Material() {
    char tmpl[] = "/tmp/hw-pf-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    test::SelfSigned("up").WritePem(cert, key);
  }
  ~Material() { std::filesystem::remove_all(dir); }
};

struct Outcome {
  bool ok = false;
  std::string error;
  std::string first_bytes;  // what the tunnel reads first
  std::string remote;
};

// One Https call against an upstream running sc; TLS on both sides when tls.
// upstream_host: the name the forwarder is given for the upstream's address.
Outcome RunHttps(Script& sc, ClientRequest& req, const std::optional<AuthInfo>& auth, bool tls = false,
                 int timeout = 5, bool upstream_listening = true, const std::string& upstream_host = "127.0.0.1") {
  static Material m;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string address = upstream_host + ":" + std::to_string(acc.local_endpoint().port());
  if (!upstream_listening) acc.close();
  auto fwd = NewHttpProxyForward(address, timeout, auth, tls, m.cert, m.key);
  EXPECT_TRUE(fwd.ok());
  if (!fwd.ok()) return {};
  std::shared_ptr<ssl::context> server_ctx;
  if (tls) {
    auto s = TlsConfigServer(m.cert, m.key);
    EXPECT_TRUE(s.ok());
    server_ctx = *s;
    // These upstreams speak HTTP/1.1 only: they pick no protocol by ALPN.
    SSL_CTX_set_alpn_select_cb(server_ctx->native_handle(), nullptr, nullptr);
  }
  if (upstream_listening) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, sock] = co_await acc.async_accept(kAwait);
          if (ec) co_return;
          ++sc.connections;
          if (server_ctx) {
            ssl::stream<tcp::socket> s(std::move(sock), *server_ctx);
            auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kAwait);
            if (!hec) co_await RunScript(s, sc);
          } else {
            co_await RunScript(sock, sc);
          }
        },
        asio::detached);
  }
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await (*fwd)->Https("ignored:1", req);
        if (!r.ok()) {
          out.error = r.error().text;
        } else {
          out.ok = true;
          out.remote = (*r)->RemoteAddress();
          // Bytes that came behind the reply are what a tunnel reads first.
          if (!(*r)->pending.empty()) {
            char buf[256];
            IoResult rr = co_await (*r)->ReadSome(asio::buffer(buf));
            out.first_bytes.assign(buf, rr.n);
          }
          (*r)->Close();
        }
        error_code ignored;
        acc.close(ignored);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  (*fwd)->Close();
  return out;
}

int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(Https, OpenTunnelKeepsBytesBehindTheReply) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    Script sc;
    sc.chunks = {"HTTP/1.1 200 Connection Established\r\n\r\nSSH-2.0-banner\r\n"};
    ClientRequest req = ConnectRequest("dest.example", "22");
    Outcome o = RunHttps(sc, req, std::nullopt, tls);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.first_bytes, "SSH-2.0-banner\r\n");
    EXPECT_EQ(o.remote.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(sc.request, "CONNECT dest.example:22 HTTP/1.1\r\nHost: dest.example:22\r\n\r\n");
  }
}

// An upstream name with several addresses: a refused one costs one failed connect, and
// the next address carries the tunnel.
TEST(Https, NextUpstreamAddressWhenOneRefuses) {
  using Addrs = std::vector<asio::ip::address>;
  const auto one = asio::ip::make_address("127.0.0.1"), two = asio::ip::make_address("127.0.0.2");
  struct Case {
    const char* name;
    Addrs addrs;
    bool listening;
  } cases[] = {
      {"refusing address first", {two, one}, true},
      {"refusing address second", {one, two}, true},
      {"both refuse", {two, one}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetDialLookupForTest([&c](const std::string& host) -> std::optional<Addrs> {
      if (host == "relay.test") return c.addrs;
      return std::nullopt;
    });
    Script sc;
    sc.chunks = {"HTTP/1.1 200 Connection Established\r\n\r\n"};
    ClientRequest req = ConnectRequest("dest.example", "443");
    auto start = std::chrono::steady_clock::now();
    Outcome o = RunHttps(sc, req, std::nullopt, false, 5, c.listening, "relay.test");
    SetDialLookupForTest(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (!c.listening) {
      EXPECT_FALSE(o.ok);
      EXPECT_NE(o.error.find("connect: connection refused"), std::string::npos) << o.error;
      continue;
    }
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.remote.rfind("127.0.0.1:", 0), 0u) << o.remote;
    EXPECT_EQ(sc.connections, 1);
  }
}

TEST(Https, CredentialsReplaceTheClientsOnlyWhenConfigured) {
  const std::string client_auth = "Basic Y2xpZW50OnNlY3JldA==";
  {
    SCOPED_TRACE("with credentials");
    Script sc;
    sc.chunks = {"HTTP/1.1 200 OK\r\n\r\n"};
    ClientRequest req = ConnectRequest("dest.example", "443");
    req.head.set(bhttp::field::proxy_authorization, client_auth);
    req.head.insert(bhttp::field::proxy_authenticate, "Basic realm=x");
    Outcome o = RunHttps(sc, req, AuthInfo{"us er@x", "p%a ss+\xc3\xa9"});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(Count(sc.request, "Proxy-Authorization:"), 1);
    // base64("us er@x:p%a ss+\xc3\xa9")
    EXPECT_NE(sc.request.find("Proxy-Authorization: Basic dXMgZXJAeDpwJWEgc3Mrw6k=\r\n"), std::string::npos)
        << sc.request;
    EXPECT_EQ(sc.request.find("Proxy-Authenticate"), std::string::npos);
  }
  {
    SCOPED_TRACE("without credentials");
    Script sc;
    sc.chunks = {"HTTP/1.1 200 OK\r\n\r\n"};
    ClientRequest req = ConnectRequest("dest.example", "443");
    req.head.set(bhttp::field::proxy_authorization, client_auth);
    Outcome o = RunHttps(sc, req, std::nullopt);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(Count(sc.request, "Proxy-Authorization:"), 1);
    EXPECT_NE(sc.request.find("Proxy-Authorization: " + client_auth + "\r\n"), std::string::npos);
  }
}

TEST(Https, ReplyHeadDecidesTheTunnel) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool close_after;
    bool want_ok;
    std::string want_error;
  } cases[] = {
      {"split head", {"HTTP/1.1 2", "00 Connection established\r\n", "Via: x\r\n\r\n"}, false, true, ""},
      {"LF-only head", {"HTTP/1.0 200 OK\n\n"}, false, true, ""},
      {"407 naming 200 in a header",
       {"HTTP/1.1 407 Proxy Authentication Required\r\nX-Note: 200\r\nContent-Length: 0\r\n\r\n"},
       false,
       false,
       "read from remote proxy fail, rsponse[HTTP/1.1 407 Proxy Authentication Required\r\nX-Note: 200\r\n"
       "Content-Length: 0\r\n\r\n]"},
      {"201 is no tunnel", {"HTTP/1.1 201 Created\r\n\r\n"}, false, false,
       "read from remote proxy fail, rsponse[HTTP/1.1 201 Created\r\n\r\n]"},
      {"2000 is no 200", {"HTTP/1.1 2000 OK\r\n\r\n"}, false, false,
       "read from remote proxy fail, rsponse[HTTP/1.1 2000 OK\r\n\r\n]"},
      {"closed without a reply", {}, true, false, "read from remote proxy failed! EOF"},
      {"head cut short", {"HTTP/1.1 200 OK\r\n"}, true, false,
       "read from remote proxy fail, rsponse[HTTP/1.1 200 OK\r\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script sc;
    sc.chunks = c.chunks;
    sc.close_after = c.close_after;
    ClientRequest req = ConnectRequest("dest.example", "443");
    Outcome o = RunHttps(sc, req, std::nullopt);
    EXPECT_EQ(o.ok, c.want_ok) << o.error;
    if (!c.want_ok) {
      EXPECT_EQ(o.error, c.want_error);
    }
  }
}

TEST(Https, OversizedReplyHeadIsRefusedAndShownShort) {
  Script sc;
  sc.chunks = {"HTTP/1.1 200 OK\r\n" + std::string(70 * 1024, 'x')};
  ClientRequest req = ConnectRequest("dest.example", "443");
  Outcome o = RunHttps(sc, req, std::nullopt);
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error, "read from remote proxy fail, rsponse[HTTP/1.1 200 OK\r\n" + std::string(1024 - 17, 'x') + "]");
}

TEST(Https, SilentUpstreamTimesOut) {
  Script sc;
  sc.never_answer = true;
  ClientRequest req = ConnectRequest("dest.example", "443");
  auto start = std::chrono::steady_clock::now();
  Outcome o = RunHttps(sc, req, std::nullopt, false, 1);
  EXPECT_EQ(o.error, "read from remote proxy failed! i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Https, ConnectFailureAndRefusedRequestText) {
  {
    SCOPED_TRACE("nothing listening");
    Script sc;
    ClientRequest req = ConnectRequest("dest.example", "443");
    Outcome o = RunHttps(sc, req, std::nullopt, false, 5, false);
    EXPECT_EQ(o.error.rfind("connect to proxy 127.0.0.1:", 0), 0u) << o.error;
    EXPECT_NE(o.error.find(" failed, err=dial tcp 127.0.0.1:"), std::string::npos) << o.error;
    EXPECT_NE(o.error.find("connection refused"), std::string::npos) << o.error;
  }
  {
    SCOPED_TRACE("injected header line is refused before dialling");
    Script sc;
    sc.chunks = {"HTTP/1.1 200 OK\r\n\r\n"};
    ClientRequest req = ConnectRequest("dest.example", "443");
    req.head.set("X-A", "1\r\nX-Injected: 2");
    Outcome o = RunHttps(sc, req, std::nullopt);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(sc.connections, 0);
  }
}

// ---------------------------------------------------------------- resumption

// A TLS upstream with the listener's settings that records, per connection, whether the
// handshake resumed; it answers every CONNECT with 200 and then echoes.
class RecordingUpstream {
 public:
  explicit RecordingUpstream(asio::io_context& io) : acc_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }
  // New settings: new ticket keys, as after a restart.
  void Restart(const Material& m) {
    auto s = TlsConfigServer(m.cert, m.key);
    ASSERT_TRUE(s.ok());
    ctx_ = *s;
    SSL_CTX_set_alpn_select_cb(ctx_->native_handle(), nullptr, nullptr);
  }
  void Start() {
    asio::co_spawn(acc_.get_executor(), Loop(), asio::detached);
  }
  void Stop() {
    error_code ignored;
    acc_.close(ignored);
  }
  std::vector<bool> resumed;

 private:
  asio::awaitable<void> Loop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(acc_.get_executor(), Serve(std::move(sock), ctx_), asio::detached);
    }
  }
  // As the listener does: handshake on the stream, then the tunnel on the taken-over socket.
  asio::awaitable<void> Serve(tcp::socket sock, std::shared_ptr<ssl::context> ctx) {
    auto s = std::make_unique<TlsStream>(std::move(sock), *ctx);
    auto [hec] = co_await s->async_handshake(ssl::stream_base::server, kAwait);
    if (hec) co_return;
    resumed.push_back(SSL_session_reused(s->native_handle()) == 1);
    ConnPtr c = MakeTlsConn(std::move(s), "client");
    std::string head;
    char tmp[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      IoResult r = co_await c->ReadSome(asio::buffer(tmp));
      if (r.ec) co_return;
      head.append(tmp, r.n);
    }
    static const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (co_await WriteFull(*c, asio::buffer(ok))) co_return;
    for (;;) {
      IoResult r = co_await c->ReadSome(asio::buffer(tmp));
      if (r.ec) break;
      if (co_await WriteFull(*c, asio::buffer(tmp, r.n))) break;
    }
    c->Close();
  }

  tcp::acceptor acc_;
  std::shared_ptr<ssl::context> ctx_;
};

// Opens `count` tunnels one after another through fwd; each echoes a line. Returns, per
// tunnel, whether the local side resumed, or an empty list on the first failure.
std::vector<bool> OpenTunnels(asio::io_context& io, Forward& fwd, int count, std::string& error) {
  std::vector<bool> out;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          ClientRequest req = ConnectRequest("dest.example", "443");
          auto r = co_await fwd.Https("ignored:1", req);
          if (!r.ok()) {
            error = r.error().text;
            out.clear();
            break;
          }
          ConnPtr c = std::move(r.value());
          const std::string line = "ping " + std::to_string(i) + "\n";
          if (co_await WriteFull(*c, asio::buffer(line))) {
            error = "write";
            out.clear();
            break;
          }
          std::string back;
          char buf[64];
          while (back.size() < line.size()) {
            IoResult rr = co_await c->ReadSome(asio::buffer(buf));
            back.append(buf, rr.n);
            if (rr.ec) break;
          }
          if (back != line) {
            error = "echo: " + back;
            out.clear();
            break;
          }
          out.push_back(TlsSessionReused(*c));
          c->Close();
        }
        done = true;
      },
      asio::detached);
  while (!done && io.run_one_for(std::chrono::seconds(10))) {
  }
  return out;
}

// The local side resumes its upstream's sessions: one full handshake, then resumed ones,
// the same as the upstream counts them. An upstream restarted with new ticket keys refuses
// the kept tickets; the tunnel still opens after a full handshake, and resumption resumes.
TEST(Https, ResumesTheUpstreamsSessions) {
  static Material m;
  asio::io_context io;
  RecordingUpstream up(io);
  up.Restart(m);
  up.Start();
  auto fwd = NewHttpProxyForward(up.Address(), 5, std::nullopt, true, m.cert, m.key);
  ASSERT_TRUE(fwd.ok());
  std::string error;
  std::vector<bool> local = OpenTunnels(io, **fwd, 6, error);
  ASSERT_EQ(local.size(), 6u) << error;
  EXPECT_EQ(local, (std::vector<bool>{false, true, true, true, true, true}));
  EXPECT_EQ(up.resumed, local);

  up.Restart(m);
  up.resumed.clear();
  local = OpenTunnels(io, **fwd, 3, error);
  ASSERT_EQ(local.size(), 3u) << error;
  EXPECT_EQ(local, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(up.resumed, local);
  up.Stop();
  (*fwd)->Close();
}

// One full handshake on ctx to up, reading the reply so that the tickets come in.
void FullHandshake(asio::io_context& io, ssl::context& ctx, const std::string& port) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        auto [cec] = co_await sock.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))), kAwait);
        EXPECT_FALSE(cec);
        auto s = std::make_unique<TlsStream>(std::move(sock), ctx);
        auto [hec] = co_await s->async_handshake(ssl::stream_base::client, kAwait);
        EXPECT_FALSE(hec);
        ConnPtr c = MakeTlsConn(std::move(s), "up");
        co_await WriteFull(*c, asio::buffer(std::string("CONNECT a:1 HTTP/1.1\r\n\r\n")));
        char buf[256];
        co_await c->ReadSome(asio::buffer(buf));
        c->Close();
        done = true;
      },
      asio::detached);
  while (!done && io.run_one_for(std::chrono::seconds(10))) {
  }
}

// Tickets pile up to the cap and no further; each is offered once.
TEST(TicketCache, BoundedAndSingleUse) {
  static Material m;
  asio::io_context io;
  RecordingUpstream up(io);
  up.Restart(m);
  up.Start();
  auto cfg = TlsConfigClient(up.Address(), m.cert, m.key);
  ASSERT_TRUE(cfg.ok());
  SSL_CTX* ctx = (*cfg)->ctx->native_handle();
  const std::string port = up.Address().substr(up.Address().rfind(':') + 1);
  FullHandshake(io, *(*cfg)->ctx, port);
  const size_t per_handshake = KeptSessions(ctx);
  ASSERT_GE(per_handshake, 1u);
  while (KeptSessions(ctx) + per_handshake <= kClientTicketCap) FullHandshake(io, *(*cfg)->ctx, port);
  FullHandshake(io, *(*cfg)->ctx, port);
  EXPECT_EQ(KeptSessions(ctx), kClientTicketCap);
  for (size_t i = kClientTicketCap; i > 0; --i) {
    SSL* probe = SSL_new(ctx);
    EXPECT_TRUE(OfferSession(ctx, probe));
    SSL_free(probe);
    EXPECT_EQ(KeptSessions(ctx), i - 1);
  }
  SSL* probe = SSL_new(ctx);
  EXPECT_FALSE(OfferSession(ctx, probe));
  SSL_free(probe);
  up.Stop();
}

}  // namespace
}  // namespace hw
