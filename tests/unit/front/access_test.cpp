// Front end: target parsing and checks, the in-process HTTP server on real sockets
// (framing refusals, keep-alive, deadlines, take-over, shutdown) and the dispatch.
#include "engine/front/access.h"
#include "engine/origin/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/server/answertext.h"
#include "engine/server/auth.h"
#include "engine/base/await.h"
#include "engine/base/chunkline.h"
#include "engine/server/session.h"
#include "engine/tls/tls.h"
#include "engine/base/stat.h"
#include "engine/server/target.h"
#include "instance.h"
#include "log/log.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/net.h"

namespace hw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::LogCapture;

// ---------------------------------------------------------------- tables

TEST(Address, HostWithoutPortGetsTheSchemeDefault) {
  // An explicit port wins over the scheme, so https with port 80 gives example.com:80. Without a
  // port, https in either letter case gives 443 and the other schemes in the table give 80. A
  // bracketed address given without a port already holds a colon and comes back as it is, with no
  // default added.
  struct Case {
    std::string scheme, host, port, want;
  } cases[] = {
      {"http", "example.com", "", "example.com:80"},
      {"https", "example.com", "", "example.com:443"},
      {"HTTPS", "example.com", "", "example.com:443"},
      {"ftp", "example.com", "", "example.com:80"},
      {"", "example.com", "", "example.com:80"},  // CONNECT without a port
      {"http", "example.com", "8080", "example.com:8080"},
      {"https", "example.com", "80", "example.com:80"},
      {"http", "[::1]", "", "[::1]"},  // holds a colon: unchanged
      {"http", "[::1]", "81", "[::1]:81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.host + " " + c.port);
    // The fields are set by hand instead of through ParseTarget, so Address meets values the
    // parser would not hand on, such as the scheme HTTPS, which ParseTarget turns into lower case.
    RequestUrl u;
    u.scheme = c.scheme;
    u.host = c.host;
    u.port = c.port;
    EXPECT_EQ(Address(u), c.want);
  }
}

TEST(ParseTarget, FormsAndRefusals) {
  // The fields after ok have empty defaults, so a refused row needs its first three values and
  // nothing more. The expected parts are compared for accepted targets alone.
  struct Case {
    bool connect;
    std::string target;
    bool ok;
    std::string scheme = {}, host = {}, port = {}, path = {}, user = {};
  } cases[] = {
      {false, "http://example.com/a?b=1", true, "http", "example.com", "", "/a?b=1"},
      {false, "HTTP://Example.com:8080", true, "http", "Example.com", "8080", "/"},
      {false, "http://h?q", true, "http", "h", "", "/?q"},
      {false, "http://h/p#frag", true, "http", "h", "", "/p"},
      {false, "http://user:secret@h/p", true, "http", "h", "", "/p", "user"},
      {false, "http://127.0.0.1:65535/", true, "http", "127.0.0.1", "65535", "/"},
      {false, "http://[::1]:8080/x", true, "http", "[::1]", "8080", "/x"},
      {false, "http://[::ffff:1.2.3.4]/", true, "http", "[::ffff:1.2.3.4]", "", "/"},
      {false, "/origin?x", true, "", "", "", "/origin?x"},
      {true, "example.com:443", true, "", "example.com", "443", ""},
      {true, "example.com", true, "", "example.com", "", ""},
      {true, "[2001:db8::1]:443", true, "", "[2001:db8::1]", "443", ""},
      // refused
      {false, "http://h:0/", false},
      {false, "http://h:65536/", false},
      {false, "http://h:/", false},
      {false, "http://h:8a/", false},
      {false, "http://a%0d%0ab/", false},
      {false, "http://a%20b/", false},
      {false, "http://a\rb/", false},
      {false, "http:///path", false},
      {false, "http://::1/", false},
      {false, "http://[::1%25eth0]/", false},
      {false, "http://[zz::1]/", false},
      {false, "http://[::1/", false},
      {false, "http://a_b!c/", false},
      {false, "example.com:80", false},  // authority-form is for CONNECT only
      {false, "*", false},
      {false, "", false},
      {false, "1http://h/", false},
      {true, "/path", false},
      {true, "h:0", false},
      {true, "h:65536", false},
      {true, "h:443:1", false},
      {true, "a b:443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.connect ? "CONNECT " : "") + c.target);
    RequestUrl u;
    TargetForm form;
    ASSERT_EQ(ParseTarget(c.connect, c.target, u, form), c.ok);
    // What a refused parse leaves in u is not checked, so callers must not rely on it after a
    // false result.
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path_query, c.path);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.has_user, !c.user.empty());
  }
}

// What a chunked-body parser may wait on: bytes that can still become a chunk line (or
// the trailer section) versus bytes that never can.
TEST(ChunkLinesBroken, WaitsOnlyForLinesThatCanStillComplete) {
  // The optional after_data tells where the pending bytes stand: true behind a chunk's data, false
  // at the start of a body, nullopt when the position is not known. It changes the verdict for the
  // same bytes: a lone CR may still complete with nullopt or true but is broken with false, and
  // "5;" is broken with true alone, because the CRLF that ends the data must come first.
  struct Case {
    std::string pending;
    bool broken;
    std::optional<bool> after_data = std::nullopt;
  } cases[] = {
      {"", false},
      {"\r", false},
      {"\r\n", false},
      {"5", false},
      {"5\r", false},
      {"5;a=\"x", false},
      {"5;a=\"x\\\"y\"", false},
      {"\r\n5;a=b;c", false},
      {"5 ;a = b", false},
      {"a;n=\"x y\"\r\n", false},  // complete: the parser's to judge
      {"0000000000000000000005", false},
      {"5;a=" + std::string(100, 'b'), false},
      {"0\r\n", false},
      {"0\r\nX-T: 1\r\n", false},
      {"0\r\nX-T: 1\r\n\r", false},
      {"0\r\n\r\n", false},
      {"\r\n0;e=1\r\nX-T: 1\r\n\r\n", false},
      // never well-formed
      {"5;a=\"x\r\n", true},
      {"5;a=\"x\r\nhello\r\n0\r\n\r\n", true},
      {"5;a=\"x\\\r\n", true},
      {"5\n", true},
      {"5\nhello\n0\n\n", true},
      {"5;a=b\n", true},
      {"\r\n5\n", true},
      {"\rX", true},
      {"5\r5", true},
      {"zz", true},
      {"5x", true},
      {";a=b\r\n", true},
      {"5;\r\n", true},
      {"5;=b", true},
      {"5;a=@", true},
      {"5;a=b\"c\"", true},
      {"10000000000000000", true},  // beyond 64 bits
      {"5;a=" + std::string(5000, 'b'), true},
      {std::string(5000, '0'), true},
      {"0\r\nX-T: 1\n", true},
      {"0\r\nX-T: 1\r\n\n", true},
      {"0\r\nX: 1\rY", true},
      {"0\r\n" + std::string(70000, 'x'), true},
      // behind a chunk's data: its CRLF comes first (a fuzz find: data running into a size)
      {"", false, true},
      {"\r", false, true},
      {"\r\n5;a", false, true},
      {"\r\n0\r\n\r\n", false, true},
      {"5;", true, true},
      {"a5", true, true},
      {"0\r\n\r\n", true, true},
      // the first line of a body: no CRLF before it
      {"5;", false, false},
      {"\r", true, false},
      {"\r\n5", true, false},
  };
  for (const auto& c : cases) {
    // The failure text shows the first 40 bytes, since some rows hold up to 70000. An after_data
    // of nullopt prints as 0, the same as false, so tell such rows apart by the table.
    EXPECT_EQ(ChunkLinesBroken(c.pending, c.after_data), c.broken) << c.pending.substr(0, 40) << " " << c.after_data.value_or(false);
  }
}

TEST(RequestUrl, TextNeverHoldsThePassword) {
  RequestUrl u;
  TargetForm form;
  ASSERT_TRUE(ParseTarget(false, "http://bob:hunter2@h:81/p?q", u, form));
  EXPECT_EQ(u.String(), "http://bob@h:81/p?q");
  ASSERT_TRUE(ParseTarget(true, "h:443", u, form));
  // With an empty scheme the text starts at the two slashes, so a CONNECT target h:443 reads
  // "//h:443". The access log line for CONNECT is matched against this same form further down.
  EXPECT_EQ(u.String(), "//h:443");
  // The same u is parsed into for the third time and still holds host h and port 443 from the
  // CONNECT. The result "/x" shows that ParseTarget replaces old values instead of adding to them.
  ASSERT_TRUE(ParseTarget(false, "/x", u, form));
  EXPECT_EQ(u.String(), "/x");
}

TEST(InstanceId, FixedAndShapedAsThreeHexGroups) {
  const std::string& id = InstanceId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{16}-[0-9A-F]{8}"))) << id;
  // Three groups of 8, 16 and 8 hex digits with two dashes make 34 characters.
  EXPECT_EQ(id.size(), 34u);
  // Both calls must return the same object, not just equal text, so a caller can keep the
  // reference, as the loop guard test does with its id.
  EXPECT_EQ(&InstanceId(), &id);
  EXPECT_EQ(InstanceId(), id);
}

// ---------------------------------------------------------------- a blocking client

struct Client {
  // A value of -1 means there is nothing left to close. A test that closes the socket itself must
  // set fd to -1, or the destructor would close the number a second time, by then possibly that of
  // another thread's socket.
  int fd = -1;
  explicit Client(int port, int timeout_ms = 5000) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Milliseconds are split into whole seconds and the rest in microseconds: 5000 gives 5 and 0,
    // while 1500 would give 1 and 500000. The timeout keeps a test from hanging when the server
    // stays silent; a read then ends as if no more data were there.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = test::LoopbackAddress(port);
    // A fatal assertion cannot be used in a constructor, so a failed connect is recorded and
    // construction goes on. The later sends and reads on this socket then fail by themselves.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void Send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the whole test program. The failure is passed over in silence
      // because a server may refuse and close before it has taken the full request, as with the
      // oversized header.
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything until the peer closes (or the receive timeout).
  std::string ReadAll() {
    // Bytes that ReadUntil already moved into buf are not part of this result; it holds what is
    // still to come from the socket. A timeout or a reset ends the loop just like an orderly
    // close, so the text alone does not tell which one happened.
    std::string out;
    char b[65536];
    for (;;) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until s appears in what was read; gives everything read.
  std::string ReadUntil(std::string_view s) {
    // The search runs over the whole of buf, including what earlier calls left there, and nothing
    // is taken out. Asking again for the same text therefore returns at once unless the caller
    // clears buf in between.
    while (buf.find(s) == std::string::npos) {
      char b[65536];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      buf.append(b, static_cast<size_t>(n));
    }
    return buf;
  }
  // One response with a Content-Length body; removes it from the buffer.
  std::string ReadResponse() {
    ReadUntil("\r\n\r\n");
    auto e = buf.find("\r\n\r\n");
    // If the connection ends or times out before the blank line, the caller gets the partial bytes
    // for its failure message and buf is left empty.
    if (e == std::string::npos) return std::exchange(buf, {});
    std::smatch m;
    std::string head = buf.substr(0, e + 4);
    size_t len = 0;
    // A head without Content-Length counts as having an empty body. A chunked answer would
    // therefore stay in buf behind its head and be taken for the next response; use ReadUntil for
    // those.
    if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) len = std::stoul(m[1]);
    while (buf.size() < e + 4 + len) {
      char b[65536];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      buf.append(b, static_cast<size_t>(n));
    }
    // The minimum covers a connection that ended inside the body, where fewer than e + 4 + len
    // bytes are there. Whatever lies beyond this response stays in buf, which is how pipelined
    // answers are read one by one.
    std::string out = buf.substr(0, std::min(buf.size(), e + 4 + len));
    buf.erase(0, out.size());
    return out;
  }
  bool Closed() {
    char c;
    // True means an orderly close with no unread bytes before it. A timeout or a reset returns -1
    // and so gives false, and a waiting byte is consumed and gives false as well. Read the full
    // answer first; leftovers in buf are not looked at.
    return ::recv(fd, &c, 1, 0) == 0;
  }
  std::string buf;
};

// The end of the answer is known by the server closing the connection. Send "Connection: close",
// HTTP/1.0 or a request whose answer closes by itself; otherwise the call still returns the
// answer, but not until the 5 second receive timeout has passed.
std::string Exchange(int port, std::string_view req) {
  Client c(port);
  c.Send(req);
  return c.ReadAll();
}

// ---------------------------------------------------------------- bodies for answers

class StringBody final : public BodyReader {
 public:
  // By default the text comes in one piece of up to a mebibyte and without delay. A smaller piece
  // sets the most that one Read gives, and gap sets the pause between two pieces.
  StringBody(std::string s, size_t piece = 1 << 20, std::chrono::milliseconds gap = 0ms)
      : s_(std::move(s)), piece_(piece), gap_(gap) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer b) override {
    // There is no pause before the first piece, nor before the read that reports the end. A body
    // of 150 bytes in pieces of 10 thus has 15 pieces and 14 pauses.
    if (pos_ > 0 && gap_.count() > 0 && pos_ < s_.size()) {
      asio::steady_timer t(co_await asio::this_coro::executor, gap_);
      co_await t.async_wait(kAwait);
    }
    // The smallest of the buffer, the piece size and the remaining text decides. Ten bytes with a
    // piece of 4 come as 4, 4 and 2, and the next call gives 0, which readers take as the end of
    // the body.
    size_t n = std::min({b.size(), piece_, s_.size() - pos_});
    std::memcpy(b.data(), s_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string s_;
  size_t piece_;
  std::chrono::milliseconds gap_;
  size_t pos_ = 0;
};

class FailBody final : public BodyReader {
 public:
  // The very first read fails, so the writer learns of the error before it has a single body byte.
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer) override {
    co_return MakeError("read tcp: connection reset by peer");
  }
};

Response MakeResponse(unsigned status, std::string body, bool known_length = true, size_t piece = 1 << 20,
                      std::chrono::milliseconds gap = 0ms) {
  Response r;
  r.head.result(status);
  r.head.set("x-origin", "yes");
  // The size must be taken before body is moved into the reader below. With known_length false the
  // field stays empty, and the server has to frame the answer in some other way.
  if (known_length) r.body_length = body.size();
  r.body = std::make_unique<StringBody>(std::move(body), piece, gap);
  return r;
}

// ---------------------------------------------------------------- the server alone

struct Seen {
  std::string method, target, body;
  std::string fields;  // "name: value\n" as received
  bool had_body = false;
  // Empty for a chunked body, whose length is not known from the head.
  std::optional<std::uint64_t> body_length;
  bool expect_continue = false;
  std::string remote;
};

// A handler made of a function, recording every request it is given.
class ScriptHandler final : public RequestHandler {
 public:
  using Fn = std::function<asio::awaitable<void>(ResponseWriter&, ClientRequest&)>;
  Fn fn;
  std::mutex mu;
  std::vector<Seen> seen;

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, ClientRequest& req) override {
    // The record is complete and stored before fn runs, so Count also includes requests whose
    // handler is later cancelled or whose answer is never sent.
    Seen s;
    s.method = std::string(req.head.method_string());
    s.target = std::string(req.head.target());
    for (auto& f : req.head) s.fields += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    s.had_body = req.body != nullptr;
    s.body_length = req.body_length;
    s.expect_continue = req.expect_continue;
    s.remote = req.remote_address;
    {
      // The lock ends with this block, before the co_await. A coroutine may resume on another
      // thread of the pool, and a mutex has to be unlocked by the thread that locked it.
      std::lock_guard lk(mu);
      seen.push_back(s);
    }
    co_await fn(w, req);
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

// A read error ends the loop just like the end of the body, and the caller gets what had arrived
// until then. A handler using this goes on to answer after a malformed body, which is what lets
// the tests check that such an answer does not go out.
asio::awaitable<std::string> ReadWholeBody(ClientRequest& req) {
  std::string out;
  if (!req.body) co_return out;
  char buf[7];  // small on purpose: many reads
  for (;;) {
    auto r = co_await req.body->Read(asio::buffer(buf));
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  co_return out;
}

class ServerTest : public ::testing::Test {
 protected:
  // The timeout is in seconds and serves as both read and write deadline; 0 means none. Without fn
  // the handler echoes the body behind "ok:". A given fn often captures locals of the test by
  // reference, so those must live until its last exchange has ended.
  void Start(int timeout, ScriptHandler::Fn fn = nullptr, std::shared_ptr<asio::ssl::context> tls = nullptr) {
    LogCapture::Path();
    handler_ = std::make_shared<ScriptHandler>();
    handler_->fn = fn ? fn : [](ResponseWriter& w, ClientRequest& req) -> asio::awaitable<void> {
      std::string body = co_await ReadWholeBody(req);
      auto r = MakeResponse(200, "ok:" + body);
      co_await w.WriteResponse(r);
    };
    pool_.Start();
    auto s = ListenHttp(pool_, "127.0.0.1:0", timeout, handler_);
    // A fatal assertion leaves Start but not the test that called it. server_ is still null then,
    // which TearDown checks for.
    ASSERT_TRUE(s.ok()) << s.error().text;
    server_ = s.value();
    server_->Serve(std::move(tls));
    // Port 0 in the listen address lets the system choose a free port, so the real number is known
    // only once the listener exists.
    port_ = test::PortOf(server_->LocalAddress());
  }
  void TearDown() override {
    // The server is shut down while the pool's threads still run, since they carry its
    // connections. Tests that call Shutdown themselves set shut_, so it is not called twice.
    if (server_ && !shut_) (void)server_->Shutdown(5s);
    pool_.Stop();
  }
  // Declared first and so destroyed last, after the server that was given a reference to it.
  IoPool pool_{2};
  std::shared_ptr<ScriptHandler> handler_;
  std::shared_ptr<HttpServer> server_;
  int port_ = 0;
  bool shut_ = false;
};

// Ambiguous framing, bad hosts and ports never reach the handler.
TEST_F(ServerTest, RefusesMalformedRequestsWith400) {
  Start(5);
  std::string big_host(300, 'a');
  struct Case {
    // A row without a status expects 400; the unsupported version is the one that names another.
    std::string name, req, status = "400 Bad Request";
  } cases[] = {
      {"length and chunked", "POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"chunked then length", "POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"},
      {"two lengths", "POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"length list", "POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 4\r\n\r\nabcd"},
      {"gzip coding", "POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"gzip, chunked", "POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"two codings", "POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"host with blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"},
      {"host escapes", "GET / HTTP/1.1\r\nHost: a%0d%0ab\r\n\r\n"},
      {"host port 0", "GET / HTTP/1.1\r\nHost: h:0\r\n\r\n"},
      {"host port 65536", "GET / HTTP/1.1\r\nHost: h:65536\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"long host", "GET / HTTP/1.1\r\nHost: " + big_host + "\r\n\r\n"},
      {"no host 1.1", "GET http://h/ HTTP/1.1\r\n\r\n"},
      {"origin no host", "GET / HTTP/1.0\r\n\r\n"},
      {"origin empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n"},
      {"url port 0", "GET http://h:0/ HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"url port 65536", "GET http://h:65536/ HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"url escapes", "GET http://a%0d%0ab/ HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"connect port 0", "CONNECT h:0 HTTP/1.1\r\nHost: h:0\r\n\r\n"},
      {"connect path", "CONNECT /x HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"authority for GET", "GET h:80 HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n"},
      {"blank in target", "GET http://h/a b HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"version 2", "GET http://h/ HTTP/2.0\r\nHost: h\r\n\r\n", "505 HTTP Version Not Supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Exchange(port_, c.req);
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // a prefix. The same form is used for status lines throughout.
    EXPECT_EQ(got.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(handler_->Count(), 0u);
}

// A chunked body that turns out malformed gets the server's own 400 at once, also when
// the handler already took the first chunks or answered without reading; the
// handler's answer never goes out.
TEST_F(ServerTest, MalformedChunkedBodyGets400AtOnce) {
  Start(10, [](ResponseWriter& w, ClientRequest& req) -> asio::awaitable<void> {
    std::string body;
    // For the "unread" target the handler leaves the body alone and answers straight away. The
    // server then has to find the broken chunk line itself before it lets the 200 out.
    if (req.head.target() != "http://h/unread") body = co_await ReadWholeBody(req);
    auto r = MakeResponse(200, "ok:" + body);
    co_await w.WriteResponse(r);
  });
  const std::string head = "POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, req;
  } cases[] = {
      {"open quote", head + "5;a=\"x\r\nhello\r\n0\r\n\r\n"},
      {"bare LF", head + "5\nhello\n0\n\n"},
      {"no size", head + "zz\r\nhello\r\n0\r\n\r\n"},
      {"overrun", head + "3\r\nhello\r\n0\r\n\r\n"},
      {"data runs into a size", head + "3\r\nabc5;a"},
      {"late open quote", head + "5\r\nhello\r\n3;a=\"\r\nabc\r\n0\r\n\r\n"},
      {"trailer bare LF", head + "5\r\nhello\r\n0\r\nX-T: 1\n\n"},
      {"unread", "POST http://h/unread HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"x\r\nhello\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = Clock::now();
    std::string got = Exchange(port_, c.req);  // the client keeps its side open
    // The bound lies below the server's 10 second deadline and the client's 5 second receive
    // timeout. An answer that is only followed by waiting would exceed it, so passing means that
    // the server closed the connection by itself.
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("ok:"), std::string::npos) << got;
  }
  // The heads are well-formed, so the handler is entered once per case, in contrast to the
  // refusals that are decided from the head alone.
  EXPECT_EQ(handler_->Count(), std::size(cases));
}

TEST_F(ServerTest, HeaderBeyondOneMebibyteGets431) {
  Start(5);
  std::string req = "GET http://h/ HTTP/1.1\r\nHost: h\r\n";
  // Each filler line is 8010 bytes with its name and line end. The loop stops at the first size of
  // at least 1058576 bytes: 33 bytes of request start plus 133 lines make 1065363. No single field
  // comes near the limit; it is their sum that is refused.
  std::string filler(8000, 'x');
  while (req.size() < (1u << 20) + 10000) req += "X-Fill: " + filler + "\r\n";
  req += "\r\n";
  std::string got = Exchange(port_, req);
  EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << got.substr(0, 200);
  EXPECT_EQ(handler_->Count(), 0u);
}

// Two requests in one write, bodies framed both ways, answers in order on one connection.
TEST_F(ServerTest, KeepAliveCarriesPipelinedRequestsWithBodies) {
  Start(5);
  Client c(port_);
  // The second body arrives as chunks of 3 and 2 bytes, so the handler sees "abcde" without the
  // extension or the trailer. The GET starts right behind the trailer section, so it parses
  // correctly only if the server consumed exactly that body and not a byte more.
  c.Send(
      "POST http://h/a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "POST http://h/b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r1 = c.ReadResponse(), r2 = c.ReadResponse(), r3 = c.ReadResponse();
  EXPECT_NE(r1.find("\r\n\r\nok:hello"), std::string::npos) << r1;
  EXPECT_NE(r2.find("\r\n\r\nok:abcde"), std::string::npos) << r2;
  EXPECT_NE(r3.find("\r\n\r\nok:"), std::string::npos) << r3;
  EXPECT_NE(r1.find("X-Origin: yes\r\n"), std::string::npos) << r1;  // canonical name
  EXPECT_EQ(r1.find("Connection: close"), std::string::npos);
  // The records are read here without the lock. That works because all three answers have arrived,
  // and each record is stored before its answer is written.
  ASSERT_EQ(handler_->Count(), 3u);
  EXPECT_EQ(handler_->seen[0].body_length, std::optional<std::uint64_t>(5));
  EXPECT_EQ(handler_->seen[1].body_length, std::nullopt);
  EXPECT_FALSE(handler_->seen[2].had_body);
  EXPECT_EQ(handler_->seen[0].target, "http://h/a");
  EXPECT_EQ(handler_->seen[0].remote.rfind("127.0.0.1:", 0), 0u);
}

// Unknown length: chunked to HTTP/1.1 clients, delimited by close to HTTP/1.0 ones.
TEST_F(ServerTest, UnknownLengthFramingFollowsTheClientVersion) {
  Start(5, [](ResponseWriter& w, ClientRequest&) -> asio::awaitable<void> {
    // The length is left unknown and a read gives at most 4 bytes. Each read becomes one chunk of
    // its own, hence the sizes 4, 4 and 2 that are expected below.
    auto r = MakeResponse(200, "abcdefghij", false, 4);
    co_await w.WriteResponse(r);
  });
  {
    Client c(port_);
    c.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
    // The connection stays open after a chunked answer, so the client stops at the last chunk
    // instead of waiting for a close.
    std::string got = c.ReadUntil("0\r\n\r\n");
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n"), std::string::npos) << got;
  }
  std::string got = Exchange(port_, "GET http://h/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nabcdefghij"), std::string::npos) << got;
  // The handler supplies the same body as before, yet for HEAD the server must send the head
  // alone.
  got = Exchange(port_, "HEAD http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.find("abcd"), std::string::npos) << got;
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnTheFirstBodyRead) {
  Start(5);
  Client c(port_);
  c.Send("PUT http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string got = c.ReadUntil("\r\n\r\n");
  // The comparison is exact: the handler is waiting for the three body bytes, so nothing can
  // follow the interim answer yet.
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  // Without this, ReadResponse would find the blank line of the 100 answer first, see no length,
  // and return that instead of the final response.
  c.buf.clear();
  c.Send("xyz");
  got = c.ReadResponse();
  EXPECT_NE(got.find("ok:xyz"), std::string::npos) << got;
  ASSERT_EQ(handler_->Count(), 1u);
  EXPECT_TRUE(handler_->seen[0].expect_continue);
}

// A small unread body is read away and the connection goes on; a big one closes it.
TEST_F(ServerTest, UnreadBodiesAreDrainedUpToALimit) {
  Start(5, [](ResponseWriter& w, ClientRequest&) -> asio::awaitable<void> {
    auto r = MakeResponse(403, "no");
    co_await w.WriteResponse(r);
  });
  {
    Client c(port_);
    // All 10000 bytes are sent although the handler does not read them. If they were left in the
    // stream, the server would take them for the start of the next request, so the GET below
    // proves that they were drained.
    c.Send("POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'a'));
    std::string r1 = c.ReadResponse();
    EXPECT_EQ(r1.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << r1;
    EXPECT_EQ(r1.find("Connection: close"), std::string::npos) << r1;
    c.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().rfind("HTTP/1.1 403", 0), 0u);
  }
  Client c(port_);
  // Ten million bytes are declared and three are sent. The server has to give up on the connection
  // instead of waiting for the rest, and the client must be told so by the Connection field.
  c.Send("POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\nabc");
  std::string r = c.ReadResponse();
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(c.Closed());
}

// Read deadline: an idle connection and a stalled head are both closed after t.
TEST_F(ServerTest, ReadDeadlineClosesIdleAndStalledConnections) {
  Start(1);
  auto t0 = Clock::now();
  Client idle(port_), stalled(port_);
  stalled.Send("GET http://h/ HTTP/1.1\r\nHo");
  EXPECT_EQ(idle.ReadAll(), "");
  EXPECT_EQ(stalled.ReadAll(), "");
  auto took = Clock::now() - t0;
  // The deadline is 1 second; the 100 ms below it allow for timer slack. Both connections time out
  // side by side, so reading them one after the other still fits under the upper bound.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(handler_->Count(), 0u);
}

// The read deadline bounds reads only: a request after a long idle wait may take its
// full write deadline to be answered.
TEST_F(ServerTest, IdleWaitDoesNotShortenTheAnswer) {
  // The client idles for 1.5 seconds and the handler takes another 1.2. That makes 2.7 seconds
  // against a deadline of 2, so the answer would be lost if one deadline ran across both phases,
  // while each phase alone stays within it.
  Start(2, [](ResponseWriter& w, ClientRequest&) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1200ms);
    co_await t.async_wait(kAwait);
    auto r = MakeResponse(200, "late but fine");
    co_await w.WriteResponse(r);
  });
  Client c(port_);
  std::this_thread::sleep_for(1500ms);
  c.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("late but fine"), std::string::npos);
}

// Write deadline: it runs while a write waits for the client and moves on with every
// write that makes progress. An answer that keeps flowing, or that starts late (an
// error answer after its pause, a slow origin), is never cut for its length.
TEST_F(ServerTest, WriteDeadlineSparesAnswersThatFlowOrStartLate) {
  struct Case {
    std::string name;
    std::chrono::milliseconds before;  // the handler's wait before it answers
    bool simple;                       // WriteSimple (own short answer) or a relayed body
    size_t piece;
    std::chrono::milliseconds gap;     // between body pieces
  } cases[] = {
      {"steady body three times t", 0ms, false, 10, 200ms},
      {"relayed answer after twice t", 2000ms, false, 1 << 20, 0ms},
      {"own answer after twice t", 2000ms, true, 0, 0ms},
  };
  std::mutex mu;
  std::map<std::string, const Case*> by_path;
  // The key is the position in the table, "/0" to "/2". The map is filled before the server
  // starts, and its pointers refer to the array, which outlives the exchanges.
  for (const auto& c : cases) by_path["/" + std::to_string(&c - cases)] = &c;
  Start(1, [&](ResponseWriter& w, ClientRequest& req) -> asio::awaitable<void> {
    const Case* c;
    {
      std::lock_guard lk(mu);
      c = by_path.at(std::string(req.head.target()).substr(std::string("http://h").size()));
    }
    asio::steady_timer t(co_await asio::this_coro::executor, c->before);
    co_await t.async_wait(kAwait);
    std::string body(150, 'z');
    if (c->simple) {
      co_await w.WriteSimple(500, "", body);
    } else {
      auto r = MakeResponse(200, body, true, c->piece, c->gap);
      co_await w.WriteResponse(r);
    }
  });
  std::vector<std::future<std::string>> got;
  for (const auto& c : cases) {
    std::string req = "GET http://h/" + std::to_string(&c - cases) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    // The cases run side by side, so the test lasts as long as the slowest one. The client's 10
    // second timeout is well above the expected 2 to 3 seconds, so a short result means that the
    // server cut the answer.
    got.push_back(std::async(std::launch::async, [this, req] {
      Client cl(port_, 10000);
      cl.Send(req);
      return cl.ReadAll();
    }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string r = got[i].get();
    EXPECT_NE(r.find("\r\n\r\n" + std::string(150, 'z')), std::string::npos) << r.substr(0, 300);
  }
}

// A body that never ends, in pieces, for a client that reads a while and then stops.
class EndlessBody final : public BodyReader {
 public:
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer b) override {
    std::memset(b.data(), 'e', b.size());
    co_return b.size();
  }
};

// A client that takes nothing for t seconds is still cut, about t after its last read;
// one that reads, however slowly, is not.
TEST_F(ServerTest, WriteDeadlineCutsAClientThatStopsReading) {
  struct Case {
    std::string name;
    size_t read;                     // bytes per read
    std::chrono::milliseconds gap;   // between reads
    std::chrono::milliseconds for_;  // how long it reads before it stops
  } cases[] = {
      {"fast reader", 16384, 10ms, 2000ms},
      {"slow reader", 8192, 50ms, 3000ms},
  };
  std::mutex mu;
  std::vector<std::promise<std::pair<CopyResult, Clock::time_point>>> done(std::size(cases));
  // The handler takes its case from the order of arrival. This holds because the loop below opens
  // one connection at a time and waits for its result before the next, so keep these cases
  // sequential.
  size_t next = 0;
  Start(1, [&](ResponseWriter& w, ClientRequest&) -> asio::awaitable<void> {
    size_t me;
    {
      std::lock_guard lk(mu);
      me = next++;
    }
    Response r;
    r.head.result(200);
    // The promised length of 2 to the 40th bytes is far more than the test can transfer, so the
    // copy can end by an error alone and not by completing.
    r.body_length = std::uint64_t{1} << 40;
    r.body = std::make_unique<EndlessBody>();
    auto res = co_await w.WriteResponse(r);
    done[me].set_value({res, Clock::now()});
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Client cl(port_);
    // A small receive buffer fills soon after the client stops, which is when the server's write
    // starts to wait. A large one could take in data for a while longer and shift the moment of
    // the cut.
    int small = 32 * 1024;
    ::setsockopt(cl.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    cl.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
    size_t taken = 0;
    auto stop_at = Clock::now() + c.for_;
    std::vector<char> b(c.read);
    while (Clock::now() < stop_at) {
      ssize_t n = ::recv(cl.fd, b.data(), b.size(), 0);
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
      std::this_thread::sleep_for(c.gap);
    }
    auto stopped = Clock::now();
    // Half of the ideal amount is demanded, to allow for scheduling. The fast reader has 2000 / 10
    // = 200 rounds of 16384 bytes, so at least 1638400; the slow one has 60 rounds of 8192, so at
    // least 245760.
    EXPECT_GE(taken, c.read * static_cast<size_t>(c.for_ / c.gap) / 2) << "cut while it was reading";
    auto fut = done[i].get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto [res, at] = fut.get();
    ASSERT_TRUE(res.err.has_value());
    EXPECT_EQ(res.err->text, "i/o timeout");
    // The window from 700 to 2500 ms surrounds the 1 second deadline. It reaches below 1 second
    // because the server's last progress may lie slightly before the client's last read.
    EXPECT_GE(at - stopped, 700ms);
    EXPECT_LT(at - stopped, 2500ms);
  }
}

// A body that fails at once: nothing goes out, so the handler can still give its own
// answer in place of a head without its body.
TEST_F(ServerTest, BodyFailureBeforeTheFirstByteSendsNothing) {
  std::promise<CopyResult> done;
  Start(5, [&](ResponseWriter& w, ClientRequest&) -> asio::awaitable<void> {
    Response r;
    r.head.result(200);
    r.body_length = 10;
    r.body = std::make_unique<FailBody>();
    auto res = co_await w.WriteResponse(r);
    done.set_value(res);
    // WriteSimple is allowed here because unsent says that not even the head of the failed
    // response has left. After a partly sent answer a second head would land in the middle of the
    // first one's body.
    if (res.unsent) co_await w.WriteSimple(502, "", "instead\n");
  });
  std::string got = Exchange(port_, "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
  // The whole exchange is compared, so any trace of the abandoned 200 head or its length of 10
  // would show. The 8 is the length of "instead" with its line end.
  EXPECT_EQ(got, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 8\r\nConnection: close\r\n\r\ninstead\n");
  auto res = done.get_future().get();
  EXPECT_EQ(res.n, 0);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_TRUE(res.unsent);
}

// Take-over: the bytes behind the CONNECT head travel with the connection.
TEST_F(ServerTest, HijackHandsOverSocketAndBufferedBytes) {
  std::promise<std::string> pending;
  Start(1, [&](ResponseWriter& w, ClientRequest&) -> asio::awaitable<void> {
    ConnPtr c = w.Hijack();
    // The promise is fulfilled even when the take-over gives nothing, so the test fails with a
    // readable text instead of waiting out its 3 seconds.
    pending.set_value(c ? c->pending : "<null>");
    if (!c) co_return;
    // Past the server's deadlines: a taken-over connection has none.
    asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
    // The pause of 1.5 seconds is longer than the server's 1 second deadline. If that deadline
    // still applied to the connection, the write after it would fail and the client would not see
    // "tunnel".
    co_await t.async_wait(kAwait);
    co_await WriteFull(*c, asio::buffer(std::string_view("tunnel")));
    c->Close();
  });
  Client c(port_);
  c.Send("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\nearly bytes");
  auto f = pending.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "early bytes");
  EXPECT_EQ(c.ReadAll(), "tunnel");
  // Taken-over connections are not waited for.
  auto t0 = Clock::now();
  EXPECT_TRUE(server_->Shutdown(5s).ok());
  shut_ = true;
  EXPECT_LT(Clock::now() - t0, 1s);
}

// Shutdown: idle connections close at once, a busy one finishes with Connection: close.
TEST_F(ServerTest, ShutdownClosesIdleAndLetsBusyFinish) {
  LogCapture log;
  std::promise<void> entered;
  // With a timeout of 0 no deadline closes the idle connection, so its end can be put down to the
  // shutdown.
  Start(0, [&](ResponseWriter& w, ClientRequest& req) -> asio::awaitable<void> {
    if (req.head.target() == "/slow") {
      // A promise can be set once; a second request for /slow would throw here.
      entered.set_value();
      asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
      co_await t.async_wait(kAwait);
    }
    auto r = MakeResponse(200, "done");
    co_await w.WriteResponse(r);
  });
  Client idle(port_), busy(port_);
  idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(idle.ReadResponse().find("done"), std::string::npos);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // The shutdown must not start before the handler is running. Otherwise the server could still
  // count the connection as one without a whole request and close it at once.
  ASSERT_EQ(entered.get_future().wait_for(3s), std::future_status::ready);
  auto t0 = Clock::now();
  auto r = server_->Shutdown(5s);
  shut_ = true;
  EXPECT_TRUE(r.ok());
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(idle.Closed());
  std::string got = busy.ReadAll();
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("done"), std::string::npos);
  EXPECT_TRUE(log.WaitFor(R"(\[E\]  http server  http: Server closed)"));
  // The listener is gone.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = test::LoopbackAddress(port_);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  std::promise<void> entered;
  Start(0, [&](ResponseWriter& w, ClientRequest&) -> asio::awaitable<void> {
    entered.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
    co_await t.async_wait(kAwait);
    auto r = MakeResponse(200, "late");
    co_await w.WriteResponse(r);
  });
  Client busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(3s), std::future_status::ready);
  // The handler needs 1.5 seconds and the shutdown may wait 300 ms, so it has to return with an
  // error while the exchange is still going on.
  auto r = server_->Shutdown(300ms);
  shut_ = true;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context deadline exceeded");
  // Giving up on the wait does not cut the connection: the busy client still receives its answer
  // afterwards. The read also keeps the test alive until the handler has finished with entered,
  // which it holds by reference.
  EXPECT_NE(busy.ReadAll().find("late"), std::string::npos);
}

// Once the client is gone (it closes, resets, or the read deadline closes it) the
// handler's wait is cancelled at once, and a shutdown right after returns at once.
TEST_F(ServerTest, ClientGoneCancelsTheExchange) {
  enum How { kClose, kReset, kDeadline };
  struct Case {
    std::string name;
    std::string req;
    How how;
  } cases[] = {
      {"client closes", "GET http://h/0 HTTP/1.1\r\nHost: h\r\n\r\n", kClose},
      {"client resets", "GET http://h/1 HTTP/1.1\r\nHost: h\r\n\r\n", kReset},
      {"read deadline mid-body", "POST http://h/2 HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc", kDeadline},
  };
  // A local type that hides the Seen used by ScriptHandler. Each case has its own pair of
  // promises, one for the handler being under way and one for the moment it ended.
  struct Seen {
    std::promise<void> entered;
    std::promise<Clock::time_point> ended;
  };
  std::vector<Seen> seen(std::size(cases));
  Start(1, [&](ResponseWriter& w, ClientRequest& req) -> asio::awaitable<void> {
    auto i = static_cast<size_t>(req.head.target().back() - '0');
    // The destructor notes the time on each way out of the coroutine, be it a normal return, an
    // exception or the destruction of its frame. A statement at the end of the handler would be
    // skipped when the wait is cancelled.
    struct Ended {
      std::promise<Clock::time_point>* p;
      ~Ended() { p->set_value(Clock::now()); }
    } ended{&seen[i].ended};
    // The three bytes the client did send are read first. The handler then waits while 97 declared
    // bytes are still missing, which is the state in which the read deadline has to strike.
    if (req.body) {
      char b[3];
      (void)co_await req.body->Read(asio::buffer(b));
    }
    seen[i].entered.set_value();
    // A silent origin: nothing comes for a long time.
    asio::steady_timer t(co_await asio::this_coro::executor, 30s);
    co_await t.async_wait(kAwait);
    co_await w.WriteSimple(200, "", "late");
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Client cl(port_, 5000);
    cl.Send(c.req);
    ASSERT_EQ(seen[i].entered.get_future().wait_for(3s), std::future_status::ready);
    Clock::time_point end;
    if (c.how == kDeadline) {
      EXPECT_EQ(cl.ReadAll(), "");  // closed by the proxy after t
      end = Clock::now();
    } else {
      if (c.how == kReset) {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end.
        linger l{1, 0};
        ::setsockopt(cl.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(cl.fd);
      // The descriptor is already closed; this keeps the destructor from closing it again.
      cl.fd = -1;
      end = Clock::now();
    }
    auto f = seen[i].ended.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    // The handler's own timer runs for 30 seconds, so an end within 1 second can come from the
    // cancellation alone.
    EXPECT_LT(f.get() - end, 1s);
  }
  auto t0 = Clock::now();
  EXPECT_TRUE(server_->Shutdown(5s).ok());
  shut_ = true;
  EXPECT_LT(Clock::now() - t0, 1s);
}

// Bytes a client pipelines while its answer is pending are kept for the next request.
TEST_F(ServerTest, PipelinedRequestsSurviveTheWatchRead) {
  Start(5, [](ResponseWriter& w, ClientRequest& req) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(kAwait);
    auto r = MakeResponse(200, std::string(req.head.target()));
    co_await w.WriteResponse(r);
  });
  Client c(port_);
  c.Send("GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the first answer is pending now
  // These bytes arrive about 200 ms before the first answer is due, while the server is watching
  // the connection for the client's departure. They must neither count as a departure nor get
  // lost. Each answer repeats its target, so the reads below check the order as well.
  c.Send("GET http://h/b HTTP/1.1\r\nHost: h\r\n\r\nGET http://h/c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("http://h/a"), std::string::npos);
  EXPECT_NE(c.ReadResponse().find("http://h/b"), std::string::npos);
  EXPECT_NE(c.ReadResponse().find("http://h/c"), std::string::npos);
}

// Shutdown closes at once what has not delivered a whole request head yet: a head half
// received, a TLS handshake under way. With no read deadline (t = 0) they would
// otherwise hold it to its end.
TEST_F(ServerTest, ShutdownClosesHalfReceivedHeads) {
  Start(0);
  Client half(port_), nothing(port_);
  half.Send("GET http://h/ HTTP/1.1\r\nHo");
  // Gives the server time to accept both connections and to take in the partial head, so the
  // shutdown meets them in that state and not still in the accept queue.
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  EXPECT_TRUE(server_->Shutdown(5s).ok());
  shut_ = true;
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(half.Closed());
  EXPECT_TRUE(nothing.Closed());
}

TEST_F(ServerTest, ShutdownClosesTlsHandshakesUnderWay) {
  auto ctx = TlsConfigServer("", "");
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  Start(0, nullptr, ctx.value());
  Client silent(port_), partial(port_);
  // The length 11 is passed because the data holds zero bytes; built from the plain literal, the
  // string would end before the first of them, after four bytes.
  partial.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));  // a ClientHello cut short
  std::this_thread::sleep_for(200ms);
  auto t0 = Clock::now();
  EXPECT_TRUE(server_->Shutdown(5s).ok());
  shut_ = true;
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(silent.ReadAll(), "");
  EXPECT_EQ(partial.ReadAll(), "");
}

// The draining flag and the live count meet from both sides at once: a shutdown that
// races the last connection's end must still return at once.
TEST_F(ServerTest, ShutdownRacingTheLastConnectionReturnsAtOnce) {
  Start(5);
  for (int i = 0; i < 40; ++i) {
    // Each round needs a server of its own, because a server that was shut down accepts no more
    // connections. They share the pool and the handler with the one from Start, which stays idle
    // and is closed by TearDown.
    auto s = ListenHttp(pool_, "127.0.0.1:0", 5, handler_);
    ASSERT_TRUE(s.ok());
    auto srv = s.value();
    srv->Serve(nullptr);
    int port = std::stoi(srv->LocalAddress().substr(srv->LocalAddress().rfind(':') + 1));
    {
      Client c(port);
      c.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      // Returning as soon as the body begins leaves the server still busy with the end of the
      // connection. Waiting for the close instead would remove the overlap with Shutdown that this
      // test is about.
      c.ReadUntil("ok:");
    }  // the connection ends while the shutdown starts
    auto t0 = Clock::now();
    EXPECT_TRUE(srv->Shutdown(5s).ok());
    EXPECT_LT(Clock::now() - t0, 1s);
  }
}

// Over TLS: a request is served, and a take-over hands on the TLS stream itself.
TEST_F(ServerTest, TlsListenerServesAndHandsOverTheTlsStream) {
  auto ctx = TlsConfigServer("", "");
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  Start(5, [](ResponseWriter& w, ClientRequest& req) -> asio::awaitable<void> {
    if (req.head.method() != bhttp::verb::connect) {
      auto r = MakeResponse(200, "over tls");
      co_await w.WriteResponse(r);
      co_return;
    }
    ConnPtr c = w.Hijack();
    // The bytes sent behind the CONNECT head must show up here decrypted. The reply goes out
    // through the same connection object, and the client can read it only if it is still encrypted
    // with the session of the handshake.
    std::string echo = "pending=" + c->pending;
    co_await WriteFull(*c, asio::buffer(echo));
    c->Close();
  }, ctx.value());
  // The context is never run: the client uses the blocking calls alone, which need no event loop.
  asio::io_context ioc;
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  cctx.set_verify_mode(asio::ssl::verify_none);
  auto talk = [&](const std::string& req) {
    asio::ssl::stream<asio::ip::tcp::socket> s(ioc, cctx);
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    s.handshake(asio::ssl::stream_base::client);
    asio::write(s, asio::buffer(req));
    std::string out;
    boost::system::error_code ec;
    char b[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(b), ec);
      // Each error counts as the end of the answer, so it makes no difference whether the server
      // ended the TLS session properly or just closed the socket.
      if (ec) break;
      out.append(b, n);
    }
    return out;
  };
  std::string got = talk("GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("\r\n\r\nover tls"), std::string::npos) << got;
  got = talk("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\nhello");
  EXPECT_EQ(got, "pending=hello");
}

TEST(ListenHttp, BusyAddressIsAnError) {
  // The pool is not started: binding happens within the ListenHttp call itself, so its errors are
  // returned directly.
  IoPool pool(1);
  auto h = std::make_shared<ScriptHandler>();
  auto a = ListenHttp(pool, "127.0.0.1:0", 1, h);
  ASSERT_TRUE(a.ok());
  std::string addr = a.value()->LocalAddress();
  // The first listener is still held in a, so its port is taken. The message must name the address
  // exactly as it was passed in.
  auto b = ListenHttp(pool, addr, 1, h);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, "listen tcp " + addr + ": bind: address already in use");
  // An address without a port is refused as well, instead of being given a default.
  auto c = ListenHttp(pool, "127.0.0.1", 1, h);
  ASSERT_FALSE(c.ok());
}

// An accept loop that ends by an exception is a fault: it is logged at error level and
// the process ends with status 1 and says why, instead of running on unable to accept.
TEST(AcceptLoopDeathTest, EndsTheProcessWithStatusOne) {
  // In this style the child runs the test program afresh and goes through this test again up to
  // the EXPECT_EXIT statement, so no threads or locks of the parent are carried over by a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto log_path = [](pid_t pid) {
    return (std::filesystem::temp_directory_path() / ("accept_death_" + std::to_string(pid) + ".log")).string();
  };
  // The child executes this line too, but with its own process id, so it does not touch the
  // parent's file. Inside the death statement the child asks for its parent's id, and both sides
  // thus agree on one log name.
  std::filesystem::remove(log_path(::getpid()));
  // The hook is installed before Serve starts the accept loop, so the first round already meets
  // it. Should the process survive, it leaves with status 0 after 5 seconds, which fails the
  // expected status instead of hanging the test.
  EXPECT_EXIT(
      {
        LogInit(log_path(::getppid()));
        IoPool pool(2);
        pool.Start();
        SetAcceptHookForTest([] { throw std::runtime_error("accept hook fault"); });
        auto s = ListenHttp(pool, "127.0.0.1:0", 1, std::make_shared<ScriptHandler>());
        if (s.ok()) s.value()->Serve(nullptr);
        std::this_thread::sleep_for(5s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kAcceptLoopDiedStatus), "http server stopped accepting connections: accept hook fault");
  const std::string log = test::ReadAll(log_path(::getpid()));
  EXPECT_NE(log.find("[E]  http server  accept hook fault"), std::string::npos) << log;
  std::filesystem::remove(log_path(::getpid()));
}

// ---------------------------------------------------------------- the dispatch

class FakeForward final : public Forward {
 public:
  void Close() override {}
  asio::awaitable<Result<Response>> Http(ClientRequest& req) override {
    std::string fields;
    for (auto& f : req.head) fields += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    // The body is read to its end, or to its error, before anything is returned. For a malformed
    // body the configured error is thus given back after the server has found the fault. The wait
    // also has to come before the lock is taken.
    std::string body = co_await ReadWholeBody(req);
    {
      std::lock_guard lk(mu);
      seen_fields.push_back(fields);
      seen_urls.push_back(req.url.String());
      seen_bodies.push_back(body);
    }
    // A configured error goes before no_answer. The code is passed on with a non-empty error text
    // alone, so a test for Http that sets code must set error too.
    if (!error.empty()) co_return MakeError(error, code);
    if (no_answer) co_return Response{};
    Response r;
    r.head.result(302);
    r.head.insert("location", "/there");
    // insert adds a second field of the same name, where set would replace the first. Both cookies
    // must reach the client.
    r.head.insert("set-cookie", "a=1");
    r.head.insert("set-cookie", "b=2");
    r.body_length = 3;
    r.body = std::make_unique<StringBody>("xyz");
    co_return r;
  }
  // Every CONNECT fails here, with the configured code or with a refused connection; the error
  // text is not used. Address and fields are recorded first, so tests can still see what was
  // passed on.
  asio::awaitable<Result<ConnPtr>> Https(const std::string& address, ClientRequest& req) override {
    {
      std::string fields;
      for (auto& f : req.head) fields += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
      std::lock_guard lk(mu);
      seen_urls.push_back("CONNECT " + address);
      seen_fields.push_back(fields);
    }
    if (code) co_return MakeError("dial tcp " + address + ": " + code.message(), code);
    co_return MakeError("dial tcp " + address + ": connect: connection refused");
  }
  std::mutex mu;
  std::string error;
  boost::system::error_code code;  // with error (and for Https): the error's code
  bool no_answer = false;
  std::vector<std::string> seen_fields, seen_urls, seen_bodies;
};

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Path();
    pool_.Start();
    auto r = NewHttpsAccess(pool_, "127.0.0.1:0", 5, false, "", "");
    ASSERT_TRUE(r.ok()) << r.error().text;
    access_ = std::move(r.value());
    port_ = test::PortOf(access_->LocalAddress());
  }
  // Kept apart from SetUp so that a test can also look at the time before a forwarder can be
  // selected.
  void Install() {
    access_->ForwardHandlerSet([this](const std::string&, const ClientRequest&) -> asio::awaitable<Forward*> {
      // The pointer refers to a member of the fixture and stays owned by it. TearDown shuts the
      // access down and stops the pool before the members are destroyed.
      co_return &fwd_;
    });
    access_->ForwardUpdateHandlerSet([this](const std::string& address, Forward* f) {
      // updates_ has no mutex of its own. It is guarded by the one in fwd_, so take that lock when
      // reading it while exchanges may still be running.
      std::lock_guard lk(fwd_.mu);
      updates_.push_back(address + (f == &fwd_ ? " fake" : " other"));
    });
  }
  void TearDown() override {
    if (access_) (void)access_->Shutdown();
    pool_.Stop();
  }
  // Runs the exchanges at once, on one connection each: error answers take a second.
  std::vector<std::string> Parallel(const std::vector<std::string>& reqs) {
    std::vector<std::future<std::string>> f;
    for (const auto& r : reqs) f.push_back(std::async(std::launch::async, [this, r] { return Exchange(port_, r); }));
    std::vector<std::string> out;
    // Results are collected in the order of the requests, whichever finished first, so got[i]
    // belongs to reqs[i].
    for (auto& x : f) out.push_back(x.get());
    return out;
  }
  static std::string BodyOf(const std::string& resp) {
    auto e = resp.find("\r\n\r\n");
    return e == std::string::npos ? "" : resp.substr(e + 4);
  }

  IoPool pool_{2};
  std::unique_ptr<Access> access_;
  FakeForward fwd_;
  std::vector<std::string> updates_;
  int port_ = 0;
};

TEST_F(AccessTest, BeforeTheSelectorEverythingFailsAsNullForward) {
  auto got = Parallel({
      "GET http://h:81/x HTTP/1.1\r\nHost: h:81\r\nConnection: close\r\n\r\n",
      "CONNECT t.example:8443 HTTP/1.1\r\nHost: t.example:8443\r\n\r\n",
      "CONNECT t.example HTTP/1.1\r\nHost: t.example\r\n\r\n",
  });
  EXPECT_EQ(got[0].rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << got[0];
  // An error for a plain request names both the authority and the full URL. A CONNECT gets the
  // shorter text with its address, and without a port that address ends in :80, because the target
  // has no scheme.
  EXPECT_EQ(BodyOf(got[0]), "transport h:81 http://h:81/x failed! forward handler is null\n");
  EXPECT_NE(got[0].find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(got[0].find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(got[1]), "can't forward hostname t.example:8443\n");
  EXPECT_EQ(BodyOf(got[2]), "can't forward hostname t.example:80\n");
}

// Any value of the loop-guard header that is our id refuses the request.
TEST_F(AccessTest, LoopGuardRefusesOurIdInAnyPosition) {
  Install();
  LogCapture log;
  const std::string& id = InstanceId();
  auto t0 = Clock::now();
  auto got = Parallel({
      "GET http://h/ HTTP/1.1\r\nHost: h\r\nHOPWARDEN: " + id + "\r\nConnection: close\r\n\r\n",
      "GET http://h/ HTTP/1.1\r\nHost: h\r\nHopwarden: 00000000-0000000000000000-00000000\r\nhopwarden: " + id +
          "\r\nConnection: close\r\n\r\n",
      "GET http://h/ HTTP/1.1\r\nHost: h\r\nHopwarden: x, " + id + "\r\nConnection: close\r\n\r\n",
      // As a CONNECT text from an upstream forwarder carries them: joined by a blank.
      "GET http://h/ HTTP/1.1\r\nHost: h\r\nHopwarden: x " + id + "\r\nConnection: close\r\n\r\n",
  });
  // Error answers are held back for about a second; the bound is slightly lower to allow for timer
  // slack. The four requests wait side by side, not one after the other.
  EXPECT_GE(Clock::now() - t0, 950ms);
  for (const auto& g : got) {
    EXPECT_EQ(g.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << g;
    EXPECT_EQ(BodyOf(g), "loop request\n");
  }
  EXPECT_TRUE(fwd_.seen_urls.empty());
}

// A plain request: logged, marked with our id after earlier values, proxy fields
// removed, answer copied with canonical names.
TEST_F(AccessTest, PlainRequestIsMarkedStrippedAndRelayed) {
  Install();
  LogCapture log;
  // The byte count belongs to the whole process and may already hold traffic from other tests, so
  // the difference is what counts. The relayed body "xyz" accounts for at least 3.
  auto before_bytes = StatBytes();
  std::string got = Exchange(port_,
                             "POST http://bob:s3cr3t@h:81/p?q=1 HTTP/1.1\r\nHost: h:81\r\nhopwarden: FIRST\r\n"
                             "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic Ym9iOnMzY3IzdA==\r\n"
                             "Authorization: Bearer tok\r\nX-Ctl: a\tb\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  EXPECT_EQ(got.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Location: /there\r\n"), std::string::npos);
  EXPECT_NE(got.find("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos) << got;
  EXPECT_EQ(BodyOf(got), "xyz");
  ASSERT_EQ(fwd_.seen_fields.size(), 1u);
  const std::string& f = fwd_.seen_fields[0];
  // The earlier value stays in front and ours follows as a field of its own, with the name in
  // canonical case for both. Replacing the old value would make the loop undetectable for the
  // proxy that set it.
  EXPECT_NE(f.find("Hopwarden: FIRST\nHopwarden: " + InstanceId() + "\n"), std::string::npos) << f;
  for (const char* gone : {"Proxy-Connection", "Proxy-Authorization", "Content-Length", "Connection:"}) {
    EXPECT_EQ(f.find(gone), std::string::npos) << gone << " in " << f;
  }
  EXPECT_NE(f.find("Authorization: Bearer tok"), std::string::npos);
  EXPECT_EQ(fwd_.seen_urls[0], "http://bob@h:81/p?q=1");
  EXPECT_EQ(fwd_.seen_bodies[0], "body");
  EXPECT_GE(StatBytes() - before_bytes, 3);
  std::string text = log.New();
  EXPECT_NE(text.find("h:81 http POST http://bob@h:81/p?q=1 "), std::string::npos) << text;
  // The tab inside the field value is written to the log as an escape, so a client cannot put raw
  // control characters into a log line.
  EXPECT_NE(text.find("[X-Ctl:[a\\x09b]]"), std::string::npos) << text;
  // Three secrets travelled with the request: the password in the URL, the proxy credentials and
  // the bearer token. The token is passed on to the forwarder, as checked above, but must not
  // appear in the log.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("Ym9iOnMzY3IzdA"), std::string::npos);
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
}

// An absolute-form request is aimed by its URL: the Host sent on, logged and named in
// error texts is the URL's authority, whatever Host field came with it. A CONNECT's
// fields go on as they came.
TEST_F(AccessTest, AbsoluteFormHostIsTheUrlAuthority) {
  Install();
  // The forwarder is made to fail because the error text repeats the authority, so one answer
  // shows which host was used.
  fwd_.error = "boom";
  struct Case {
    std::string req, seen_url, want_host, want_log, want_body;
  };
  const std::vector<Case> cases = {
      {"GET http://h:81/x HTTP/1.1\r\nHost: other:9\r\nConnection: close\r\n\r\n", "http://h:81/x", "Host: h:81",
       R"(127\.0\.0\.1:\d+ h:81 http GET http://h:81/x )", "transport h:81 http://h:81/x failed! boom\n"},
      {"GET http://u:pw@H.example/x HTTP/1.0\r\n\r\n", "http://u@H.example/x", "Host: H.example",
       R"(127\.0\.0\.1:\d+ H\.example http GET http://u@H\.example/x )",
       "transport H.example http://u@H.example/x failed! boom\n"},
      {"GET http://[::1]:8080/ HTTP/1.1\r\nhost: [::1]\r\nConnection: close\r\n\r\n", "http://[::1]:8080/",
       "Host: [::1]:8080", R"(127\.0\.0\.1:\d+ \[::1\]:8080 http GET http://\[::1\]:8080/ )",
       "transport [::1]:8080 http://[::1]:8080/ failed! boom\n"},
      {"CONNECT t:9 HTTP/1.1\r\nHost: other:1\r\n\r\n", "CONNECT t:9", "Host: other:1",
       R"(127\.0\.0\.1:\d+ t:9  CONNECT //t:9 )", "can't forward hostname t:9\n"},
  };
  LogCapture log;
  std::vector<std::string> reqs;
  for (const auto& c : cases) reqs.push_back(c.req);
  auto got = Parallel(reqs);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(BodyOf(got[i]), c.want_body) << c.req;
    EXPECT_TRUE(log.WaitFor(c.want_log)) << c.req;
    std::lock_guard lk(fwd_.mu);
    // The requests run in parallel and may be recorded in another order than the table has. The
    // URL finds the record, and the same index is valid in seen_fields because both lists grow
    // together under one lock.
    auto at = std::find(fwd_.seen_urls.begin(), fwd_.seen_urls.end(), c.seen_url);
    ASSERT_NE(at, fwd_.seen_urls.end()) << c.seen_url;
    const std::string& f = fwd_.seen_fields[static_cast<size_t>(at - fwd_.seen_urls.begin())];
    // Exactly one Host field, with the wanted value.
    std::vector<std::string> hosts;
    std::istringstream lines(f);
    for (std::string line; std::getline(lines, line);) {
      // The first letter is accepted in either case, since a client may send "host:". All matches
      // are collected, so a second Host field left beside the rewritten one would fail the
      // comparison.
      if (line.size() >= 5 && (line[0] == 'H' || line[0] == 'h') && line.compare(1, 4, "ost:") == 0) {
        hosts.push_back(line);
      }
    }
    EXPECT_EQ(hosts, std::vector<std::string>{c.want_host}) << c.req << f;
  }
}

TEST_F(AccessTest, ForwarderErrorsAnswer500AndTellTheHook) {
  Install();
  fwd_.error = "dial tcp h:81: connect: connection refused";
  auto sessions = StatSessions();
  auto got = Parallel({
      "GET http://h:81/x HTTP/1.1\r\nHost: h:81\r\nConnection: close\r\n\r\n",
      "CONNECT t:9 HTTP/1.1\r\nHost: t:9\r\n\r\n",
  });
  EXPECT_EQ(BodyOf(got[0]), "transport h:81 http://h:81/x failed! dial tcp h:81: connect: connection refused\n");
  EXPECT_EQ(BodyOf(got[1]), "can't forward hostname t:9\n");
  std::lock_guard lk(fwd_.mu);
  // The two exchanges end in no fixed order, so the list is sorted before it is compared.
  std::sort(updates_.begin(), updates_.end());
  EXPECT_EQ(updates_, (std::vector<std::string>{"h:81 fake", "t:9 fake"}));
  // A failed exchange must give back the session it counted; otherwise the number would creep up
  // with each error.
  EXPECT_EQ(StatSessions(), sessions);
}

// A dial refused for its loopback destination is a 403 of its own: no 500 text, no verdict
// for the route, and a warning that names the client.
TEST_F(AccessTest, RefusedLoopbackDestinationAnswers403AndTellsNoHook) {
  Install();
  LogCapture log;
  fwd_.code = LoopbackRefused();
  // The text has to be set along with the code, because the plain request returns its configured
  // error only when the text is not empty. The CONNECT builds its own text from the same code.
  fwd_.error = "dial tcp 127.0.0.1:81: " + fwd_.code.message();
  auto got = Parallel({
      "GET http://127.0.0.1:81/x HTTP/1.1\r\nHost: 127.0.0.1:81\r\nConnection: close\r\n\r\n",
      "CONNECT localhost:9 HTTP/1.1\r\nHost: localhost:9\r\n\r\n",
  });
  for (const auto& g : got) {
    EXPECT_EQ(g.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << g;
    EXPECT_EQ(BodyOf(g), "destination on the proxy host's loopback refused\n");
  }
  EXPECT_TRUE(log.WaitFor(R"(\[W\]  loopback destination 127\.0\.0\.1:81 refused for client 127\.0\.0\.1:\d+)"));
  EXPECT_TRUE(log.WaitFor(R"(\[W\]  loopback destination localhost:9 refused for client )"));
  EXPECT_EQ(log.New().find("[E]"), std::string::npos) << log.New();
  std::lock_guard lk(fwd_.mu);
  EXPECT_TRUE(updates_.empty());
}

// A malformed body is the client's fault: the server's 400 is the whole answer, no
// 500 text follows and the forwarder is not held to account.
TEST_F(AccessTest, MalformedBodyIsNoForwarderFailure) {
  Install();
  LogCapture log;
  // This text would appear in the answer if the handler treated the failed body read as a
  // forwarder error.
  fwd_.error = "the body read failed";
  auto t0 = Clock::now();
  std::string got = Exchange(port_,
                             "POST http://h:81/x HTTP/1.1\r\nHost: h:81\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5;a=\"x\r\nhello\r\n0\r\n\r\n");
  // Closed without the pause of an error answer: the handler gave up at once.
  EXPECT_LT(Clock::now() - t0, 900ms);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("transport"), std::string::npos) << got;
  ASSERT_TRUE(log.WaitFor(R"(h:81 http POST http://h:81/x )"));
  EXPECT_EQ(log.New().find("[W]"), std::string::npos) << log.New();
  std::lock_guard lk(fwd_.mu);
  // The forwarder was asked once, as the head was fine, and still no update was reported for the
  // address.
  EXPECT_EQ(fwd_.seen_urls.size(), 1u);
  EXPECT_TRUE(updates_.empty());
}

TEST_F(AccessTest, AnswerWithoutBodyGets500) {
  Install();
  LogCapture log;
  fwd_.no_answer = true;
  auto sessions = StatSessions();
  std::string got = Exchange(port_, "GET http://h:81/x HTTP/1.1\r\nHost: h:81\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << got;
  EXPECT_EQ(BodyOf(got), "transport h:81 read response failed!\n");
  EXPECT_TRUE(log.WaitFor(R"(\[W\]  transport h:81 read response failed!)"));
  EXPECT_EQ(StatSessions(), sessions);
}

TEST_F(AccessTest, FailedCredentialsGet407WithChallenge) {
  Install();
  LogCapture log;
  // The handler gets an empty optional when the request has no credentials, so that has to be
  // tested before the fields are used.
  access_->AuthHandlerSet([](const std::optional<AuthInfo>& a) { return a && a->User == "u" && a->Token == "p"; });
  std::string got = Exchange(port_, "GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Proxy-Authenticate: Basic realm=\"Access to internal site\"\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(got), "Request authentication failed.\n");
  EXPECT_TRUE(log.WaitFor(R"(\[W\]  Request authentication failed\. RemoteAddr:  127\.0\.0\.1:\d+)"));
  EXPECT_TRUE(fwd_.seen_urls.empty());
}

// The client's Proxy-Authorization is ours once a check is installed: a CONNECT hands
// the forwarder none; without a check it passes unchanged.
TEST_F(AccessTest, CheckedCredentialsStayHere) {
  Install();
  // The check is reset by a free function and not through access_, so one installed by an earlier
  // test could still be in force. The first exchange needs a state without a check.
  AuthResetForTest();
  const std::string req =
      "CONNECT t:9 HTTP/1.1\r\nHost: t:9\r\nProxy-Authorization: Basic dTpw\r\nX-Keep: 1\r\n\r\n";
  (void)Exchange(port_, req);
  access_->AuthHandlerSet([](const std::optional<AuthInfo>& a) { return a && a->User == "u" && a->Token == "p"; });
  (void)Exchange(port_, req);
  // Resets before the assertions, since a fatal one would leave the test here and the check would
  // stay installed for later tests.
  AuthResetForTest();
  std::lock_guard lk(fwd_.mu);
  // Two records mean that the second request passed the check and still reached the forwarder; a
  // refused one would have left no record.
  ASSERT_EQ(fwd_.seen_fields.size(), 2u);
  EXPECT_NE(fwd_.seen_fields[0].find("Proxy-Authorization: Basic dTpw\n"), std::string::npos) << fwd_.seen_fields[0];
  EXPECT_EQ(fwd_.seen_fields[1].find("Proxy-Authorization"), std::string::npos) << fwd_.seen_fields[1];
  EXPECT_NE(fwd_.seen_fields[1].find("X-Keep: 1\n"), std::string::npos) << fwd_.seen_fields[1];
}

}  // namespace
}  // namespace hw
