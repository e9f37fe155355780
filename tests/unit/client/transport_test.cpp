// Client transport, dialer and direct forwarder against tiny origins on 127.0.0.1.
#include "engine/client/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/io/bytestream.h"
#include "engine/origin/dialer.h"
#include "engine/client/localforward.h"
#include "support/net.h"
#include "support/tls.h"

namespace hw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- a blocking origin, one thread per connection ----

struct Peer {
  int fd;
  std::string buf;

  bool Fill() {
    char b[16384];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<size_t>(n));
    return true;
  }
  bool ReadHead(std::string& head) {
    for (;;) {
      auto e = buf.find("\r\n\r\n");
      if (e != std::string::npos) {
        head = buf.substr(0, e + 4);
        buf.erase(0, e + 4);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  bool ReadN(size_t n, std::string& out) {
    while (buf.size() < n) {
      if (!Fill()) return false;
    }
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
  bool ReadLine(std::string& line) {
    for (;;) {
      auto e = buf.find("\r\n");
      if (e != std::string::npos) {
        line = buf.substr(0, e);
        buf.erase(0, e + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  // Decodes a chunked body; raw gets the bytes as sent.
  bool ReadChunked(std::string& body, std::string& raw) {
    for (;;) {
      std::string line;
      if (!ReadLine(line)) return false;
      raw += line + "\r\n";
      size_t n = std::stoul(line, nullptr, 16);
      if (n == 0) {
        std::string end;
        if (!ReadLine(end)) return false;
        raw += end + "\r\n";
        return true;
      }
      std::string piece, crlf;
      if (!ReadN(n, piece) || !ReadN(2, crlf)) return false;
      body += piece;
      raw += piece + crlf;
    }
  }
  void Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // True when the peer closes within the receive timeout.
  bool WaitEof() {
    char b[256];
    for (;;) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
};

std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower_head = head, lower_name = name + ":";
  for (auto& ch : lower_head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (auto& ch : lower_name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto p = lower_head.find("\r\n" + lower_name);
  if (p == std::string::npos) return "";
  p += 2 + lower_name.size();
  auto e = head.find("\r\n", p);
  std::string v = head.substr(p, e - p);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

struct Req {
  int conn = 0;
  std::string head;
  std::string body;
  std::string raw_body;
};

class Origin {
 public:
  using Handler = std::function<void(Peer&, int conn)>;
  explicit Origin(Handler h) : handler_(std::move(h)) {
    lfd_ = test::ListenLoopback(64, port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Origin() {
    stop_ = true;
    acceptor_.join();
    ::close(lfd_);
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  // Serves requests in a loop, answering each with respond(req).
  static Handler Serving(Origin* self, std::function<std::string(const Req&)> respond) {
    return [self, respond](Peer& p, int conn) {
      for (;;) {
        Req r;
        r.conn = conn;
        if (!p.ReadHead(r.head)) return;
        auto te = HeaderValue(r.head, "Transfer-Encoding");
        auto cl = HeaderValue(r.head, "Content-Length");
        if (te == "chunked") {
          if (!p.ReadChunked(r.body, r.raw_body)) return;
        } else if (!cl.empty()) {
          if (!p.ReadN(std::stoul(cl), r.body)) return;
          r.raw_body = r.body;
        }
        self->Record(r);
        auto out = respond(r);
        if (out.empty()) return;  // close without answering
        p.Write(out);
        if (out.find("Connection: close") != std::string::npos) return;
      }
    };
  }

  void Record(const Req& r) {
    std::lock_guard lk(mu);
    requests.push_back(r);
  }
  std::vector<Req> Requests() {
    std::lock_guard lk(mu);
    return requests;
  }
  void SetHandler(Handler h) {
    std::lock_guard lk(mu);
    handler_ = std::move(h);
  }
  // Waits until n connections have ended (the peer closed or the handler returned).
  bool WaitEnded(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv_.wait_for(lk, limit, [&] { return ended_ >= n; });
  }

  int port = 0;
  std::atomic<int> conns{0};
  std::mutex mu;
  std::vector<Req> requests;

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd pf{lfd_, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int idx = conns++;
      std::lock_guard lk(mu);
      Handler h = handler_;
      threads_.emplace_back([this, fd, idx, h] {
        Peer p{fd, {}};
        h(p, idx);
        ::shutdown(fd, SHUT_WR);
        p.WaitEof();
        ::close(fd);
        std::lock_guard lk2(mu);
        ended_++;
        cv_.notify_all();
      });
    }
  }

  Handler handler_;
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> threads_;
  std::condition_variable cv_;
  int ended_ = 0;
};

std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}


// ---- the client side ----

class StringBody : public BodyReader {
 public:
  StringBody(std::string d, size_t piece) : data_(std::move(d)), piece_(piece) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer b) override {
    size_t n = std::min({piece_, b.size(), data_.size() - pos_});
    std::memcpy(b.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

ClientRequest MakeReq(bhttp::verb v, int port, std::string path = "/",
                      std::vector<std::pair<std::string, std::string>> fields = {}, std::string scheme = "http",
                      std::string host = "127.0.0.1") {
  ClientRequest r;
  r.head.method(v);
  r.head.version(11);
  r.url.scheme = scheme;
  r.url.host = host;
  r.url.port = port ? std::to_string(port) : "";
  r.url.path_query = path;
  for (auto& [k, val] : fields) r.head.insert(k, val);
  return r;
}

struct Got {
  bool ok = false;
  std::string err;
  int status = 0;
  ResponseHead head;
  std::optional<std::uint64_t> body_length;
  bool bodiless = false;
  std::string body;
  std::string body_err;
  std::string trailers;  // "Name: value\n" each
  std::string codings;   // transfer codings left on the body
};

asio::awaitable<Got> Fetch(Transport& t, ClientRequest& req) {
  Got g;
  auto r = co_await t.RoundTrip(req);
  if (!r) {
    g.err = r.error().text;
    co_return g;
  }
  g.ok = true;
  g.status = r->head.result_int();
  g.head = r->head;
  g.body_length = r->body_length;
  g.bodiless = r->bodiless;
  char buf[7000];
  for (;;) {
    auto n = co_await r->body->Read(asio::buffer(buf));
    if (!n) {
      g.body_err = n.error().text;
      break;
    }
    if (*n == 0) break;
    g.body.append(buf, *n);
  }
  if (const auto* tr = r->body->Trailers()) {
    for (auto& f : *tr) g.trailers += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  }
  g.codings = r->transfer_codings;
  co_return g;
}

class TransportTest : public ::testing::Test {
 protected:
  template <class T>
  T Run(asio::awaitable<T> a, std::chrono::milliseconds limit = 10s) {
    return test::Await(ioc, std::move(a), limit);
  }
  Got Get(Transport& t, ClientRequest req) { return Run(Fetch(t, req)); }

  asio::io_context ioc;
};

// A refused destination gives the dial error at once.
TEST_F(TransportTest, RefusedDestinationGivesDialError) {
  int port;
  {
    Origin o([](Peer&, int) {});
    port = o.port;
  }
  auto t = newTransport(5, nullptr);
  auto start = std::chrono::steady_clock::now();
  auto g = Get(*t, MakeReq(bhttp::verb::get, port));
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.err, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Dialled sockets carry no-delay and the keep-alive period asked for.
TEST_F(TransportTest, DialSocketOptions) {
  Origin o([](Peer&, int) {});
  const std::string port = std::to_string(o.port);
  auto r = Run([port]() -> asio::awaitable<std::string> {
    auto d = co_await Dial("127.0.0.1", port, 5, 7);
    if (!d) co_return d.error().text;
    int fd = d.value().native_handle(), v = 0;
    socklen_t len = sizeof v;
    std::string out;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    out += std::to_string(v) + ",";
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    out += std::to_string(v) + ",";
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
    out += std::to_string(v) + ",";
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    out += std::to_string(v != 0);
    co_return out;
  }());
  EXPECT_EQ(r, "1,7,7,1");
}

// A dialled socket is non-blocking and close-on-exec from birth, and the dialer names the
// address it connected to: the one that answered when a name has several.
TEST_F(TransportTest, DialSocketStateAndPeer) {
  Origin o([](Peer&, int) {});
  const std::string port = std::to_string(o.port);
  using Addrs = std::vector<asio::ip::address>;
  SetDialLookupForTest([](const std::string& host) -> std::optional<Addrs> {
    if (host == "two.test") return Addrs{asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")};
    return std::nullopt;
  });
  for (const char* host : {"127.0.0.1", "two.test"}) {
    SCOPED_TRACE(host);
    auto r = Run([port, host]() -> asio::awaitable<std::string> {
      asio::ip::tcp::endpoint peer;
      auto d = co_await Dial(host, port, 5, 7, &peer);
      if (!d) co_return d.error().text;
      int fd = d.value().native_handle();
      std::string out = std::to_string((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) + "," +
                        std::to_string((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) + ",";
      out += peer == d.value().remote_endpoint() ? "same," : "differs,";
      co_return out + peer.address().to_string();
    }());
    EXPECT_EQ(r, "1,1,same,127.0.0.1");
  }
  SetDialLookupForTest(nullptr);
}

// The dialer's timeout covers a connect that never completes.
TEST_F(TransportTest, DialTimeout) {
  std::string r;
  test::BlackHole hole;
  std::string port = std::to_string(hole.Port());
  auto start = std::chrono::steady_clock::now();
  r = Run([port]() -> asio::awaitable<std::string> {
    auto d = co_await Dial("127.0.0.1", port, 1, 0);
    co_return d ? std::string("connected") : d.error().text;
  }());
  auto took = std::chrono::steady_clock::now() - start;
  if (r != "connected") {  // the kernel may still accept into a zero backlog
    EXPECT_EQ(r, "dial tcp 127.0.0.1:" + port + ": i/o timeout");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
  }
}

// An IPv6 literal in brackets is dialled without them.
TEST_F(TransportTest, DialIpv6Literal) {
  int lfd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0) {
    if (lfd >= 0) ::close(lfd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin6_port));
  auto r = Run([port]() -> asio::awaitable<std::string> {
    auto d = co_await Dial("[::1]", port, 5, 5);
    if (!d) co_return d.error().text;
    co_return d.value().remote_endpoint().address().to_string();
  }());
  EXPECT_EQ(r, "::1");
  ::close(lfd);
  r = Run([port]() -> asio::awaitable<std::string> {
    auto d = co_await Dial("[::1]", port, 5, 5);
    co_return d ? std::string("connected") : d.error().text;
  }());
  EXPECT_EQ(r, "dial tcp [::1]:" + port + ": connect: connection refused");
}

// Any status is a response; redirects are not followed; interim answers are skipped.
TEST_F(TransportTest, StatusesAreResponses) {
  struct Case {
    std::string answer;
    int status;
    std::string location;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "", "nope"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad", 500, "", "bad"},
      {"HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n", 302,
       "http://elsewhere/", ""},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "",
       "hi"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close", 200, "", "until close"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Origin o([](Peer&, int) {});
    o.SetHandler(Origin::Serving(&o, [&](const Req&) { return c.answer; }));
    auto t = newTransport(5, nullptr);
    auto g = Get(*t, MakeReq(bhttp::verb::get, o.port, "/x?y=1"));
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(std::string(g.head[bhttp::field::location]), c.location);
    EXPECT_EQ(g.body, c.body);
    EXPECT_EQ(g.head.count(bhttp::field::content_length), 0u);
    ASSERT_EQ(o.Requests().size(), 1u);
    EXPECT_EQ(o.Requests()[0].head.rfind("GET /x?y=1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(HeaderValue(o.Requests()[0].head, "Host"), "127.0.0.1:" + std::to_string(o.port));
    EXPECT_EQ(HeaderValue(o.Requests()[0].head, "Content-Length"), "");
  }
}

// A status outside 100-599 is no answer: the exchange fails naming it, and the
// connection is closed, never reused.
TEST_F(TransportTest, StatusOutsideTheRangeFailsTheExchange) {
  struct Case {
    std::string answer;
    std::string err;  // empty: a response
  } cases[] = {
      {"HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nok", R"(malformed HTTP status code "099")"},
      {"HTTP/1.1 000 X\r\nContent-Length: 2\r\n\r\nok", R"(malformed HTTP status code "000")"},
      {"HTTP/1.1 600 X\r\nContent-Length: 2\r\n\r\nok", R"(malformed HTTP status code "600")"},
      {"HTTP/1.1 999 X\r\n\r\n", R"(malformed HTTP status code "999")"},
      {"HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 099 X\r\nContent-Length: 0\r\n\r\n",
       R"(malformed HTTP status code "099")"},
      {"HTTP/1.1 599 X\r\nContent-Length: 2\r\n\r\nok", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Origin o([](Peer&, int) {});
    int n = 0;
    o.SetHandler(Origin::Serving(&o, [&](const Req&) { return n++ == 0 ? c.answer : Ok("fine"); }));
    auto t = newTransport(5, nullptr);
    auto g = Get(*t, MakeReq(bhttp::verb::get, o.port));
    if (c.err.empty()) {
      ASSERT_TRUE(g.ok) << g.err;
      EXPECT_EQ(g.status, 599);
      continue;
    }
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.err, c.err);
    EXPECT_TRUE(o.WaitEnded(1, 3s));
    g = Get(*t, MakeReq(bhttp::verb::get, o.port));
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_EQ(g.body, "fine");
    EXPECT_EQ(o.conns.load(), 2);
  }
}

// gzip is decoded only when the transport asked for it.
TEST_F(TransportTest, GzipDecodedOnlyWhenAsked) {
  const std::string plain(50000, 'z');
  const std::string packed = Gzip(plain + "end");
  Origin o([](Peer&, int) {});
  o.SetHandler(Origin::Serving(&o, [&](const Req& r) {
    if (HeaderValue(r.head, "Accept-Encoding").find("gzip") == std::string::npos) return Ok("raw");
    return Ok(packed, "Content-Encoding: gzip\r\n");
  }));
  auto t = newTransport(5, nullptr);

  auto g = Get(*t, MakeReq(bhttp::verb::get, o.port));
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_EQ(g.body_err, "");
  EXPECT_EQ(g.body, plain + "end");
  EXPECT_EQ(g.head.count(bhttp::field::content_encoding), 0u);
  EXPECT_EQ(g.head.count(bhttp::field::content_length), 0u);
  EXPECT_FALSE(g.body_length);
  EXPECT_EQ(HeaderValue(o.Requests()[0].head, "Accept-Encoding"), "gzip");

  g = Get(*t, MakeReq(bhttp::verb::get, o.port, "/", {{"Accept-Encoding", "gzip"}}));
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_EQ(g.body, packed);
  EXPECT_EQ(std::string(g.head[bhttp::field::content_encoding]), "gzip");
  EXPECT_EQ(g.body_length, packed.size());

  // A Range request gets no gzip from us.
  g = Get(*t, MakeReq(bhttp::verb::get, o.port, "/", {{"Range", "bytes=0-1"}}));
  EXPECT_EQ(g.body, "raw");
  // All three exchanges used one connection.
  EXPECT_EQ(o.conns.load(), 1);
}

// Broken or empty gzip answers: a clear body error, or an empty body.
TEST_F(TransportTest, GzipBrokenBodies) {
  const std::string packed = Gzip(std::string(20000, 'q'));
  struct Case {
    std::string name, sent, body_err;
  } cases[] = {
      {"truncated", packed.substr(0, packed.size() / 2), "unexpected EOF"},
      {"not gzip", "plain text, no gzip", "gzip: invalid header"},
      {"empty", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o([](Peer&, int) {});
    o.SetHandler(Origin::Serving(&o, [&](const Req&) { return Ok(c.sent, "Content-Encoding: gzip\r\n"); }));
    auto t = newTransport(5, nullptr);
    auto g = Get(*t, MakeReq(bhttp::verb::get, o.port));
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_EQ(g.body_err, c.body_err);
    if (c.body_err.empty()) {
      EXPECT_EQ(g.body, "");
    }
  }
}

// Request bodies of known and unknown length arrive byte for byte.
TEST_F(TransportTest, RequestBodiesFramed) {
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i) + ",";
  struct Case {
    std::optional<std::uint64_t> length;
    std::string body;
    size_t piece;
  } cases[] = {{big.size(), big, 10000}, {std::nullopt, big, 7777}, {std::nullopt, "", 10}, {5, "hello", 5}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body.size()) + (c.length ? " with length" : " chunked"));
    Origin o([](Peer&, int) {});
    o.SetHandler(Origin::Serving(&o, [](const Req& r) { return Ok(std::to_string(r.body.size())); }));
    auto t = newTransport(5, nullptr);
    StringBody body(c.body, c.piece);
    auto req = MakeReq(bhttp::verb::post, o.port, "/up");
    req.body = &body;
    req.body_length = c.length;
    auto g = Get(*t, std::move(req));
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_EQ(g.body, std::to_string(c.body.size()));
    auto rs = o.Requests();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].body, c.body);
    if (c.length) {
      EXPECT_EQ(HeaderValue(rs[0].head, "Content-Length"), std::to_string(*c.length));
      EXPECT_EQ(HeaderValue(rs[0].head, "Transfer-Encoding"), "");
    } else {
      EXPECT_EQ(HeaderValue(rs[0].head, "Transfer-Encoding"), "chunked");
      EXPECT_EQ(rs[0].raw_body.substr(rs[0].raw_body.size() - 5), "0\r\n\r\n");
    }
  }
}

// An origin that refuses an upload and closes before reading it: its answer is the response.
TEST_F(TransportTest, EarlyAnswerDuringUpload) {
  Origin o([](Peer& p, int) {
    std::string head;
    if (!p.ReadHead(head)) return;
    p.Write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig");
    std::this_thread::sleep_for(50ms);
    ::close(p.fd);  // with the upload unread: a reset
    p.fd = -1;
  });
  auto t = newTransport(5, nullptr);
  StringBody body(std::string(8 << 20, 'u'), 32768);
  auto req = MakeReq(bhttp::verb::post, o.port, "/up");
  req.body = &body;
  req.body_length = 8 << 20;
  auto g = Get(*t, std::move(req));
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_EQ(g.status, 413);
  EXPECT_EQ(g.body, "big");
}

// A chunked answer is streamed and its framing removed; the connection is kept.
TEST_F(TransportTest, ChunkedResponse) {
  Origin o([](Peer&, int) {});
  o.SetHandler(Origin::Serving(&o, [](const Req&) {
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
                       "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nTrailer: x\r\n\r\n");
  }));
  auto t = newTransport(5, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto g = Get(*t, MakeReq(bhttp::verb::get, o.port));
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_EQ(g.body, "hello world");
    EXPECT_EQ(g.head.count(bhttp::field::transfer_encoding), 0u);
    EXPECT_EQ(std::string(g.head["X-A"]), "1");
    EXPECT_FALSE(g.body_length);
    EXPECT_EQ(g.trailers, "Trailer: x\n");
  }
  EXPECT_EQ(o.conns.load(), 1);
}

std::string Chunked(const std::string& data) {
  char len[24];
  std::snprintf(len, sizeof len, "%zx\r\n", data.size());
  return (data.empty() ? "" : len + data + "\r\n") + "0\r\n\r\n";
}

// Trailers behind the last chunk come with the body, framing fields left out, also
// through the gzip decoding of a body the transport asked to have compressed.
TEST_F(TransportTest, TrailersOfChunkedAnswers) {
  const std::string trailers = "X-Check: abc123\r\ngrpc-status: 0\r\nKeep-Alive: timeout=5\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    std::string data;  // the body as sent, before its chunking
  } cases[] = {
      {"plain", "", "hello"},
      {"content coding", "Content-Encoding: gzip\r\n", Gzip("hello")},
      {"transfer coding", "Transfer-Encoding: gzip\r\n", Gzip("hello")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o([](Peer&, int) {});
    o.SetHandler(Origin::Serving(&o, [&](const Req&) {
      std::string wire = Chunked(c.data);
      wire.replace(wire.size() - 2, 2, trailers);
      return "HTTP/1.1 200 OK\r\n" + c.fields + "Transfer-Encoding: chunked\r\nTrailer: X-Check\r\n\r\n" + wire;
    }));
    auto t = newTransport(5, nullptr);
    for (int i = 0; i < 2; ++i) {
      auto g = Get(*t, MakeReq(bhttp::verb::get, o.port));
      ASSERT_TRUE(g.ok) << g.err;
      EXPECT_EQ(g.body_err, "");
      EXPECT_EQ(g.body, "hello");
      EXPECT_EQ(g.trailers, "X-Check: abc123\ngrpc-status: 0\n");
      EXPECT_EQ(std::string(g.head["Trailer"]), "X-Check");
      EXPECT_EQ(g.head.count("X-Check"), 0u);
    }
    EXPECT_EQ(o.conns.load(), 1);
  }
}

// Transfer codings of an answer: chunked and gzip are undone, any other stays named on
// the response for the client to undo; faulty framing fails the exchange.
TEST_F(TransportTest, TransferCodingsOfAnswers) {
  struct Case {
    const char* name;
    std::string head;  // framing fields
    std::string wire;  // the body as sent
    bool ok;
    std::string body;
    std::string codings;
  } cases[] = {
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", Chunked(Gzip("hello gzip")), true, "hello gzip", ""},
      {"x-gzip, two fields", "Transfer-Encoding: x-gzip\r\nTransfer-Encoding: chunked\r\n",
       Chunked(Gzip("hello gzip")), true, "hello gzip", ""},
      {"gzip until close", "Transfer-Encoding: gzip\r\nConnection: close\r\n", Gzip("until close"), true,
       "until close", ""},
      {"deflate stays", "Transfer-Encoding: deflate, chunked\r\n", Chunked("deflated"), true, "deflated", "deflate"},
      {"two codings stay", "Transfer-Encoding: br, gzip, chunked\r\n", Chunked("coded"), true, "coded", "br, gzip"},
      {"until close, coded", "Transfer-Encoding: compress\r\nConnection: close\r\n", "coded", true, "coded",
       "compress"},
      {"identity is no coding", "Transfer-Encoding: identity, chunked\r\n", Chunked("plain"), true, "plain", ""},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\nConnection: close\r\n", "x", false, "", ""},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", Chunked("x"), false, "", ""},
      {"coding and length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", false, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o([](Peer&, int) {});
    o.SetHandler(Origin::Serving(&o, [&](const Req&) { return "HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.wire; }));
    auto t = newTransport(5, nullptr);
    auto g = Get(*t, MakeReq(bhttp::verb::get, o.port, "/", {{"Accept-Encoding", "identity"}}));
    if (!c.ok) {
      EXPECT_FALSE(g.ok);
      EXPECT_EQ(g.err, "bad Transfer-Encoding");
      EXPECT_TRUE(o.WaitEnded(1, 3s));  // never kept
      continue;
    }
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_EQ(g.body_err, "");
    EXPECT_EQ(g.body, c.body);
    EXPECT_EQ(g.codings, c.codings);
    EXPECT_EQ(g.head.count(bhttp::field::transfer_encoding), 0u);
    EXPECT_FALSE(g.body_length);
  }
}

// A chunk line or trailer section that never ends, or ends only beyond its limit, fails
// the body once the limit is passed, and the connection is closed: the origin's writes
// fail long before the proxy could hold much of what it sends.
TEST_F(TransportTest, EndlessChunkLinesAndTrailersAreCutOff) {
  std::string fields;
  while (fields.size() < 65536) fields += "X-T: v\r\n";
  struct Case {
    const char* name;
    std::string prefix;  // behind the head
    std::string filler;  // then sent again and again
  } cases[] = {
      {"extension", "1;", std::string(65536, 'a')},
      {"zeros as the size", "", std::string(65536, '0')},
      {"zeros after a chunk", "5\r\nhello\r\n", std::string(65536, '0')},
      {"one trailer field", "0\r\nX-T: ", std::string(65536, 'v')},
      {"many trailer fields", "0\r\n", fields},
  };
  constexpr size_t kCap = 64u << 20;  // what an origin sends at most here
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> sent{0};
    std::atomic<bool> cut{false};
    Origin o([](Peer&, int) {});
    o.SetHandler([&](Peer& p, int) {
      std::string head;
      if (!p.ReadHead(head)) return;
      timeval tv{5, 0};
      ::setsockopt(p.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      p.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.prefix);
      while (sent < kCap) {
        ssize_t n = ::send(p.fd, c.filler.data(), c.filler.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          cut = errno == EPIPE || errno == ECONNRESET;
          return;
        }
        sent += static_cast<size_t>(n);
      }
    });
    auto t = newTransport(5, nullptr);
    auto g = Get(*t, MakeReq(bhttp::verb::get, o.port));
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_NE(g.body_err, "");
    EXPECT_TRUE(o.WaitEnded(1, 10s));
    EXPECT_TRUE(cut);
    EXPECT_LT(sent.load(), 16u << 20);
  }
}

// The limits hold the same when the line or the section arrives with its end: a verdict
// does not depend on how the reads split the bytes.
TEST_F(TransportTest, ChunkLineAndTrailerLimitsOnWholeAnswers) {
  auto trailer = [](size_t field_bytes) {  // one field line of that many bytes, CRLF included
    return "0\r\nX-T: " + std::string(field_bytes - 7, 'v') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string wire;
    bool ok;
  } cases[] = {
      {"line just under the limit", "1;" + std::string(4093, 'a') + "\r\nx\r\n0\r\n\r\n", true},
      {"line at the limit", "1;" + std::string(4094, 'a') + "\r\nx\r\n0\r\n\r\n", false},
      {"leading zeros under the limit", std::string(4094, '0') + "1\r\nx\r\n0\r\n\r\n", true},
      {"leading zeros at the limit", std::string(4095, '0') + "1\r\nx\r\n0\r\n\r\n", false},
      {"trailers at the limit", trailer(65536), true},
      {"trailers beyond the limit", trailer(65537), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o([](Peer&, int) {});
    o.SetHandler(Origin::Serving(&o, [&](const Req&) {
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.wire;
    }));
    auto t = newTransport(5, nullptr);
    auto g = Get(*t, MakeReq(bhttp::verb::get, o.port));
    ASSERT_TRUE(g.ok) << g.err;
    if (c.ok) {
      EXPECT_EQ(g.body_err, "");
    } else {
      EXPECT_NE(g.body_err, "");
      EXPECT_TRUE(o.WaitEnded(1, 3s));
    }
  }
}

// Bytes an origin sends behind an answer that has no body (late, after the answer was
// taken): the connection is not used again, so the next request gets its own answer and
// not those bytes read as one.
TEST_F(TransportTest, BytesBehindABodilessAnswerRetireTheConnection) {
  struct Case {
    bhttp::verb method;
    std::string answer;
  } cases[] = {
      {bhttp::verb::head, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"},
      {bhttp::verb::get, "HTTP/1.1 204 No Content\r\n\r\n"},
      {bhttp::verb::get, "HTTP/1.1 304 Not Modified\r\nContent-Length: 6\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::promise<void> answered, late_sent;
    Origin o([](Peer&, int) {});
    o.SetHandler([&](Peer& p, int conn) {
      for (int n = 0;; ++n) {
        std::string head;
        if (!p.ReadHead(head)) return;
        if (conn == 0 && n == 0) {
          p.Write(c.answer);
          if (answered.get_future().wait_for(5s) != std::future_status::ready) return;
          p.Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
          late_sent.set_value();
          continue;
        }
        p.Write(Ok("real" + std::to_string(conn)));
      }
    });
    auto t = newTransport(5, nullptr);
    auto g = Get(*t, MakeReq(c.method, o.port));
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_TRUE(g.bodiless);
    answered.set_value();
    ASSERT_EQ(late_sent.get_future().wait_for(5s), std::future_status::ready);
    g = Get(*t, MakeReq(bhttp::verb::get, o.port));
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_EQ(g.body, "real1");
  }
}

// Keep-alive reuse; CloseIdleConnections closes the idle one; "close" is honoured.
TEST_F(TransportTest, KeepAliveReuseAndCloseIdle) {
  Origin o([](Peer&, int) {});
  std::atomic<bool> say_close{false};
  o.SetHandler(Origin::Serving(&o, [&](const Req&) { return Ok("x", say_close ? "Connection: close\r\n" : ""); }));
  auto t = newTransport(5, nullptr);
  std::unique_ptr<StickySlot> slot;
  for (int i = 0; i < 3; ++i) {
    auto req = MakeReq(bhttp::verb::get, o.port);
    if (i > 0) req.sticky = &slot;
    auto g = Get(*t, std::move(req));
    ASSERT_TRUE(g.ok) << g.err;
  }
  EXPECT_EQ(o.conns.load(), 1);
  t->CloseIdleConnections();
  EXPECT_TRUE(o.WaitEnded(1, 3s));
  say_close = true;
  EXPECT_TRUE(Get(*t, MakeReq(bhttp::verb::get, o.port)).ok);
  EXPECT_TRUE(Get(*t, MakeReq(bhttp::verb::get, o.port)).ok);
  EXPECT_EQ(o.conns.load(), 3);
}

// Idle connections expire after twice the timeout without anyone sweeping.
TEST_F(TransportTest, IdleConnectionsExpire) {
  Origin o([](Peer&, int) {});
  o.SetHandler(Origin::Serving(&o, [&](const Req&) { return Ok("x"); }));
  auto t = newTransport(1, nullptr);
  ASSERT_TRUE(Get(*t, MakeReq(bhttp::verb::get, o.port)).ok);
  auto start = std::chrono::steady_clock::now();
  std::thread runner([&] { ioc.restart(), ioc.run_for(4s); });
  bool closed = o.WaitEnded(1, 4s);
  auto took = std::chrono::steady_clock::now() - start;
  ioc.stop();
  runner.join();
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 1500ms);
}

// The client connection's slot keeps its connection, and gives it back to the pool
// when the client goes.
TEST_F(TransportTest, StickySlotKeepsConnection) {
  Origin o([](Peer&, int) {});
  o.SetHandler(Origin::Serving(&o, [&](const Req&) { return Ok("x"); }));
  auto t = newTransport(5, nullptr);
  std::unique_ptr<StickySlot> a;
  auto req = MakeReq(bhttp::verb::get, o.port);
  req.sticky = &a;
  ASSERT_TRUE(Get(*t, std::move(req)).ok);
  ASSERT_TRUE(a);
  // Another client finds nothing in the pool: a second connection.
  ASSERT_TRUE(Get(*t, MakeReq(bhttp::verb::get, o.port)).ok);
  EXPECT_EQ(o.conns.load(), 2);
  a.reset();  // both now idle in the pool
  ASSERT_TRUE(Get(*t, MakeReq(bhttp::verb::get, o.port)).ok);
  ASSERT_TRUE(Get(*t, MakeReq(bhttp::verb::get, o.port)).ok);
  EXPECT_EQ(o.conns.load(), 2);
}

// One transport shared by two worker threads, each with its own io_context and client
// slots: every request completes and the pool stays within its caps.
TEST_F(TransportTest, SharedAcrossThreads) {
  Origin o([](Peer&, int) {});
  o.SetHandler(Origin::Serving(&o, [&](const Req& r) { return Ok(r.head.substr(0, 12)); }));
  // The workers' contexts outlive the transport, as in the process: pooled sockets of
  // one worker may sit idle while the other finishes.
  asio::io_context w1, w2;
  auto t = newTransport(5, nullptr);
  std::atomic<int> good{0};
  auto worker = [&](asio::io_context& wio) {
    auto run = [&]() -> asio::awaitable<void> {
      std::unique_ptr<StickySlot> slot;
      for (int i = 0; i < 40; ++i) {
        auto req = MakeReq(bhttp::verb::get, o.port, "/w");
        if (i % 3) req.sticky = &slot;
        if (i % 10 == 9) slot.reset();  // the client went away
        auto g = co_await Fetch(*t, req);
        if (g.ok && g.body == "GET /w HTTP/") good++;
        if (i % 15 == 14) t->CloseIdleConnections();
      }
    };
    // Stop at the end: pending expiry timers would keep the context busy.
    asio::co_spawn(wio, run(), [&](std::exception_ptr) { wio.stop(); });
    wio.run_for(20s);
  };
  std::thread a(worker, std::ref(w1)), b(worker, std::ref(w2));
  a.join();
  b.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_LE(o.conns.load(), 40);
  t.reset();
}

// A TLS upstream shared by two workers under load: a TLS connection keeps timers on the
// worker that made it, so it serves that worker only; every request still completes.
TEST_F(TransportTest, TlsUpstreamConnectionsStayWithTheirWorker) {
  auto server_ctx = test::SelfSignedServerContext("test");
  std::mutex seen_mu;
  std::map<int, std::set<std::string>> seen;  // origin connection -> worker paths served
  Origin o([&](Peer& p, int conn) {
    SSL* ssl = SSL_new(server_ctx->native_handle());
    SSL_set_fd(ssl, p.fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char b[4096];
      for (;;) {
        auto e = in.find("\r\n\r\n");
        if (e == std::string::npos) {
          int n = SSL_read(ssl, b, sizeof b);
          if (n <= 0) break;
          in.append(b, static_cast<size_t>(n));
          continue;
        }
        std::string head = in.substr(0, e + 4);
        in.erase(0, e + 4);
        auto sp = head.find(' '), path = head.find("/w", sp);
        std::string who = path == std::string::npos ? "?" : head.substr(path, 3);
        {
          std::lock_guard lk(seen_mu);
          seen[conn].insert(who);
        }
        std::string out = Ok(who);
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
      }
    }
    SSL_free(ssl);
  });
  auto client = std::make_shared<ClientTlsConfig>();
  client->ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  client->ctx->set_verify_mode(asio::ssl::verify_none);
  asio::io_context w1, w2;
  auto t = newTransport(5, client);
  const int port = o.port;
  t->SetProxy([port](const RequestUrl&) -> std::optional<ProxyChoice> {
    return ProxyChoice{true, "127.0.0.1:" + std::to_string(port), std::nullopt};
  });
  constexpr int kTasks = 4, kRequests = 25;
  std::atomic<int> good{0};
  auto worker = [&](asio::io_context& wio, std::string who) {
    std::atomic<int> left{kTasks};
    auto run = [&](int task) -> asio::awaitable<void> {
      std::unique_ptr<StickySlot> slot;
      for (int i = 0; i < kRequests; ++i) {
        auto req = MakeReq(bhttp::verb::get, 80, who, {}, "http", "upstream.test");
        if ((i + task) % 2) req.sticky = &slot;
        if (i % 7 == 6) slot.reset();
        auto g = co_await Fetch(*t, req);
        if (g.ok && g.body == who) good++;
      }
    };
    for (int k = 0; k < kTasks; ++k) {
      asio::co_spawn(wio, run(k), [&](std::exception_ptr) {
        if (--left == 0) wio.stop();
      });
    }
    wio.run_for(30s);
  };
  std::thread a(worker, std::ref(w1), "/w1"), b(worker, std::ref(w2), "/w2");
  a.join();
  b.join();
  EXPECT_EQ(good.load(), 2 * kTasks * kRequests);
  t.reset();
  std::lock_guard lk(seen_mu);
  for (auto& [conn, whos] : seen) EXPECT_EQ(whos.size(), 1u) << "connection " << conn << " served both workers";
}

// Proxy mode: absolute form and Basic credentials built from awkward bytes.
TEST_F(TransportTest, ProxyModeAbsoluteFormAndCredentials) {
  Origin o([](Peer&, int) {});
  o.SetHandler(Origin::Serving(&o, [](const Req&) { return Ok("via proxy"); }));
  Origin direct([](Peer&, int) {});
  direct.SetHandler(Origin::Serving(&direct, [](const Req&) { return Ok("direct"); }));
  auto t = newTransport(5, nullptr);
  const std::string user = "us er@x", pass = "p w@%+\xC3\xA9:z";
  const int port = o.port;
  t->SetProxy([port, user, pass](const RequestUrl& u) -> std::optional<ProxyChoice> {
    if (u.host == "localhost") return std::nullopt;
    return ProxyChoice{false, "127.0.0.1:" + std::to_string(port), AuthInfo{user, pass}};
  });
  auto g = Get(*t, MakeReq(bhttp::verb::get, 8080, "/p?q=1", {{"Proxy-Authorization", "Basic client"}}, "http",
                           "example.test"));
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_EQ(g.body, "via proxy");
  auto rs = o.Requests();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].head.rfind("GET http://example.test:8080/p?q=1 HTTP/1.1\r\n", 0), 0u) << rs[0].head;
  EXPECT_EQ(HeaderValue(rs[0].head, "Host"), "example.test:8080");
  std::string creds = user + ":" + pass;
  std::string b64(boost::beast::detail::base64::encoded_size(creds.size()), '\0');
  b64.resize(boost::beast::detail::base64::encode(b64.data(), creds.data(), creds.size()));
  EXPECT_EQ(HeaderValue(rs[0].head, "Proxy-Authorization"), "Basic " + b64);
  EXPECT_EQ(rs[0].head.find("Basic client"), std::string::npos);

  // A host the proxy choice sends directly never reaches the proxy.
  g = Get(*t, MakeReq(bhttp::verb::get, direct.port, "/", {}, "http", "localhost"));
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_EQ(g.body, "direct");
  EXPECT_EQ(direct.Requests()[0].head.rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

// Expect: 100-continue: the body goes after the 100; a final answer first keeps it back.
TEST_F(TransportTest, ExpectContinue) {
  Origin o([](Peer&, int) {});
  std::atomic<bool> refuse{false};
  o.SetHandler([&](Peer& p, int conn) {
    for (;;) {
      Req r;
      r.conn = conn;
      if (!p.ReadHead(r.head)) return;
      if (refuse) {
        o.Record(r);
        p.Write(Ok("denied"));
        continue;  // the body never comes; the client must not reuse this connection
      }
      if (HeaderValue(r.head, "Expect") != "100-continue") return;
      if (!p.buf.empty()) return;  // the body came before the 100
      p.Write("HTTP/1.1 100 Continue\r\n\r\n");
      p.ReadN(std::stoul(HeaderValue(r.head, "Content-Length")), r.body);
      o.Record(r);
      p.Write(Ok("got " + r.body));
    }
  });
  auto t = newTransport(5, nullptr);
  StringBody body("payload", 100);
  auto req = MakeReq(bhttp::verb::put, o.port, "/e");
  req.body = &body;
  req.body_length = 7;
  req.expect_continue = true;
  auto g = Get(*t, std::move(req));
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "got payload");

  refuse = true;
  StringBody body2("payload", 100);
  req = MakeReq(bhttp::verb::put, o.port, "/e");
  req.body = &body2;
  req.body_length = 7;
  req.expect_continue = true;
  g = Get(*t, std::move(req));
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_EQ(g.body, "denied");
  EXPECT_EQ(body2.consumed(), 0u);
  ASSERT_TRUE(Get(*t, MakeReq(bhttp::verb::get, o.port)).ok);
  EXPECT_EQ(o.conns.load(), 2);
}

// HEAD answers keep their Content-Length and carry no body; the connection is kept.
TEST_F(TransportTest, HeadKeepsContentLength) {
  Origin o([](Peer&, int) {});
  o.SetHandler(Origin::Serving(&o, [](const Req& r) {
    if (r.head.rfind("HEAD", 0) == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
    return std::string("HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n");
  }));
  auto t = newTransport(5, nullptr);
  auto g = Get(*t, MakeReq(bhttp::verb::head, o.port));
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_TRUE(g.bodiless);
  EXPECT_EQ(std::string(g.head[bhttp::field::content_length]), "1234");
  EXPECT_EQ(g.body, "");
  EXPECT_EQ(HeaderValue(o.Requests()[0].head, "Accept-Encoding"), "");
  g = Get(*t, MakeReq(bhttp::verb::get, o.port));
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_EQ(g.status, 304);
  EXPECT_TRUE(g.bodiless);
  EXPECT_EQ(std::string(g.head[bhttp::field::content_length]), "99");
  EXPECT_EQ(o.conns.load(), 1);
}

// A kept connection that the origin drops on the next request: a request that may be
// repeated goes out once more on a fresh connection, its body included; one that may not,
// or one whose answer had begun, fails rather than reach the origin twice. A fresh
// connection failing the same way is an error.
TEST_F(TransportTest, StalePooledConnectionRetriedOnlyWhenSafe) {
  struct Case {
    bhttp::verb method;
    bool body;
    bool answer_begun;  // the origin sends part of a head before it drops the connection
    bool retried;
  } cases[] = {
      {bhttp::verb::get, false, false, true},      {bhttp::verb::head, false, false, true},
      {bhttp::verb::options, false, false, true},  {bhttp::verb::trace, false, false, true},
      {bhttp::verb::put, true, false, true},       {bhttp::verb::delete_, false, false, true},
      {bhttp::verb::post, true, false, false},     {bhttp::verb::post, false, false, false},
      {bhttp::verb::patch, true, false, false},    {bhttp::verb::lock, true, false, false},
      {bhttp::verb::get, false, true, false},      {bhttp::verb::put, true, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + (c.answer_begun ? " answer begun" : ""));
    Origin o([](Peer&, int) {});
    o.SetHandler([&](Peer& p, int conn) {
      for (int n = 0;; ++n) {
        Req r;
        r.conn = conn;
        if (!p.ReadHead(r.head)) return;
        auto cl = HeaderValue(r.head, "Content-Length");
        if (!cl.empty()) p.ReadN(std::stoul(cl), r.body);
        o.Record(r);
        if (conn == 0 && n == 1) {  // the second request on the first connection goes unanswered
          if (c.answer_begun) p.Write("HTTP/1.1 200 OK\r\nContent-");
          return;
        }
        if (conn >= 2) return;  // later connections always drop
        const bool head = r.head.rfind("HEAD ", 0) == 0;
        p.Write(head ? "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" : Ok("ok" + std::to_string(conn)));
      }
    });
    auto t = newTransport(5, nullptr);
    ASSERT_EQ(Get(*t, MakeReq(bhttp::verb::get, o.port)).body, "ok0");
    StringBody body("data", 100);
    auto req = MakeReq(c.method, o.port);
    if (c.body) {
      req.body = &body;
      req.body_length = 4;
    }
    auto g = Get(*t, std::move(req));
    auto rs = o.Requests();
    if (c.retried) {
      ASSERT_TRUE(g.ok) << g.err;
      EXPECT_EQ(g.body, c.method == bhttp::verb::head ? "" : "ok1");
      ASSERT_EQ(rs.size(), 3u);
      EXPECT_EQ(rs[2].conn, 1);
      EXPECT_EQ(rs[2].body, c.body ? "data" : "");
    } else {
      EXPECT_FALSE(g.ok);
      if (!c.answer_begun) {
        EXPECT_EQ(g.err, "EOF");
      }
      EXPECT_EQ(rs.size(), 2u);  // the origin saw it once
      EXPECT_EQ(o.conns.load(), 1);
    }
    if (c.method != bhttp::verb::get || c.answer_begun) continue;
    t->CloseIdleConnections();
    g = Get(*t, MakeReq(bhttp::verb::get, o.port));
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.err, "EOF");
  }
}

// An https URL through a plain proxy opens a CONNECT tunnel first, then speaks TLS in it.
TEST_F(TransportTest, HttpsThroughProxyUsesConnect) {
  std::string connect_head;
  std::atomic<bool> got_hello{false};
  Origin o([&](Peer& p, int) {
    if (!p.ReadHead(connect_head)) return;
    p.Write("HTTP/1.1 200 Connection Established\r\n\r\n");
    if (p.Fill() && !p.buf.empty() && p.buf[0] == 0x16) got_hello = true;  // a TLS handshake record
  });
  auto t = newTransport(5, nullptr);
  const int port = o.port;
  t->SetProxy([port](const RequestUrl&) -> std::optional<ProxyChoice> {
    return ProxyChoice{false, "127.0.0.1:" + std::to_string(port), AuthInfo{"u", "p"}};
  });
  auto g = Get(*t, MakeReq(bhttp::verb::get, 0, "/", {}, "https", "secure.test"));
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.err.rfind("tls: ", 0), 0u) << g.err;
  EXPECT_EQ(connect_head.rfind("CONNECT secure.test:443 HTTP/1.1\r\n", 0), 0u) << connect_head;
  EXPECT_EQ(HeaderValue(connect_head, "Host"), "secure.test:443");
  EXPECT_EQ(HeaderValue(connect_head, "Proxy-Authorization"), "Basic dTpw");
  EXPECT_TRUE(got_hello);
}

// Through a TLS proxy too: the CONNECT goes inside the proxy's TLS session, and the
// destination's TLS session inside that.
TEST_F(TransportTest, HttpsThroughTlsProxy) {
  auto server_ctx = test::SelfSignedServerContext("test");
  asio::io_context pio;
  asio::ip::tcp::acceptor acc(pio, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  std::string connect_head;
  bool inner_hello = false;
  std::thread proxy([&] {
    boost::system::error_code ec;
    asio::ip::tcp::socket sock(pio);
    acc.accept(sock, ec);
    if (ec) return;
    timeval tv{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), *server_ctx);
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    std::string in;
    asio::read_until(tls, asio::dynamic_buffer(in), "\r\n\r\n", ec);
    if (ec) return;
    connect_head = in;
    asio::write(tls, asio::buffer(std::string_view("HTTP/1.1 200 Connection Established\r\n\r\n")), ec);
    char b[64];
    size_t n = tls.read_some(asio::buffer(b), ec);
    inner_hello = n > 0 && b[0] == 0x16;
  });
  auto client = std::make_shared<ClientTlsConfig>();
  client->ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  client->ctx->set_verify_mode(asio::ssl::verify_none);
  auto t = newTransport(5, client);
  t->SetProxy([port](const RequestUrl&) -> std::optional<ProxyChoice> {
    return ProxyChoice{true, "127.0.0.1:" + std::to_string(port), std::nullopt};
  });
  auto g = Get(*t, MakeReq(bhttp::verb::get, 8443, "/", {}, "https", "secure.test"));
  proxy.join();
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.err.rfind("tls: ", 0), 0u) << g.err;
  EXPECT_EQ(connect_head, "CONNECT secure.test:8443 HTTP/1.1\r\nHost: secure.test:8443\r\n\r\n");
  EXPECT_TRUE(inner_hello);
}

// An https destination that does not speak TLS fails with a TLS error.
TEST_F(TransportTest, HttpsHandshakeFailure) {
  Origin o([](Peer& p, int) { p.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); });
  auto t = newTransport(5, nullptr);
  auto g = Get(*t, MakeReq(bhttp::verb::get, o.port, "/", {}, "https"));
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.err.rfind("tls: ", 0), 0u) << g.err;
}

// The direct forwarder: Https gives a connection on which nothing was sent; Http goes
// through the transport; the sweeper closes idle connections.
TEST_F(TransportTest, LocalForwardTunnelHttpAndSweeper) {
  Origin o([](Peer&, int) {});
  o.SetHandler(Origin::Serving(&o, [](const Req&) { return Ok("lf"); }));
  auto fwd = NewLocalForward(ioc.get_executor(), 5);
  ClientRequest req = MakeReq(bhttp::verb::get, o.port);
  auto remote = Run([&]() -> asio::awaitable<std::string> {
    auto c = co_await fwd->Https("127.0.0.1:" + std::to_string(o.port), req);
    if (!c) co_return c.error().text;
    std::string r = (*c)->RemoteAddress();
    (*c)->Close();
    co_return r;
  }());
  EXPECT_EQ(remote, "127.0.0.1:" + std::to_string(o.port));
  ASSERT_TRUE(o.WaitEnded(1, 3s));
  EXPECT_TRUE(o.Requests().empty());

  auto g = Run([&]() -> asio::awaitable<Got> {
    Got out;
    auto r = co_await fwd->Http(req);
    if (!r) co_return out;
    out.ok = true;
    char b[64];
    auto n = co_await r->body->Read(asio::buffer(b));
    if (n) out.body.assign(b, *n);
    auto end = co_await r->body->Read(asio::buffer(b));
    (void)end;
    co_return out;
  }());
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.body, "lf");
  // The sweeper runs every 5 seconds.
  std::thread runner([&] { ioc.restart(), ioc.run_for(7s); });
  bool closed = o.WaitEnded(2, 7s);
  fwd->Close();
  ioc.stop();
  runner.join();
  EXPECT_TRUE(closed);
}

// Close ends the sweeper promptly and does not hang when nothing runs its executor.
TEST_F(TransportTest, LocalForwardCloseBounded) {
  auto fwd = NewLocalForward(ioc.get_executor(), 5);
  std::thread runner([&] { ioc.run_for(5s); });
  auto start = std::chrono::steady_clock::now();
  fwd->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // nothing left to run

  asio::io_context idle;
  auto fwd2 = NewLocalForward(idle.get_executor(), 5);
  start = std::chrono::steady_clock::now();
  fwd2->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace hw
