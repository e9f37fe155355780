// The request head reader and its checks, and the request body decoder, as a client
// meets them: the bytes go to a real server in this process over a loopback socket.
// Properties: the server answers every input and ends the connection once the client
// has finished sending (no hang); no body yields more bytes than the client sent; a
// request the server took, written out again, is taken again with the same method,
// target, version, fields, URL parts and body.
//
// Built twice: with HW_FUZZ_CHUNKED the input is the body of a chunked request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <cstring>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <mutex>

#include "engine/server/session.h"
#include "fuzz.h"

using namespace hw;
namespace asio = boost::asio;

namespace {

struct Seen {
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // without Content-Length, Transfer-Encoding
  std::string scheme, host, port, path_query, user;
  bool has_user = false;
  bool has_body = false;
  bool body_complete = false;
  std::optional<std::uint64_t> body_length;
  std::string body;

  bool operator==(const Seen&) const = default;
};

class Recorder final : public RequestHandler {
 public:
  size_t read_size = 1;
  std::mutex mu;
  std::vector<Seen> seen;

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, ClientRequest& req) override {
    Seen s;
    s.method = std::string(req.head.method_string());
    s.target = std::string(req.head.target());
    s.version = req.head.version();
    for (auto& f : req.head) {
      if (f.name() == bhttp::field::content_length || f.name() == bhttp::field::transfer_encoding) continue;
      s.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    s.scheme = req.url.scheme;
    s.host = req.url.host;
    s.port = req.url.port;
    s.path_query = req.url.path_query;
    s.user = req.url.user;
    s.has_user = req.url.has_user;
    s.has_body = req.body != nullptr;
    s.body_length = req.body_length;
    if (req.body) {
      std::vector<char> buf(read_size);
      for (;;) {
        auto r = co_await req.body->Read(asio::buffer(buf.data(), buf.size()));
        if (!r) break;
        HW_FUZZ_CHECK(*r <= buf.size(), std::to_string(*r));
        if (*r == 0) {
          s.body_complete = true;
          break;
        }
        s.body.append(buf.data(), *r);
      }
    }
    {
      std::lock_guard lk(mu);
      seen.push_back(std::move(s));
    }
    co_await w.WriteSimple(200, {}, "ok");
  }
};

struct Server {
  IoPool pool{2};
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
  std::shared_ptr<HttpServer> http;
  sockaddr_in addr{};

  Server() {
    fuzz::QuietLog();
    pool.Start();
    auto s = ListenHttp(pool, "127.0.0.1:0", 30, handler);
    if (!s) fuzz::Fail("listen", s.error().text);
    http = s.value();
    http->Serve(nullptr);
    std::string local = http->LocalAddress();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(local.substr(local.rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
};

Server& TheServer() {
  static Server* s = new Server;  // lives until exit: its threads keep running
  return *s;
}

// Sends the bytes, ends the sending side, reads the answer to its end. The requests the
// handler saw come back.
// hold_open: the client does not end its side; the server must answer and close on its
// own within 3 s.
std::vector<Seen> Exchange(const std::string& bytes, size_t read_size, std::string* answer, bool* reset,
                           bool hold_open = false) {
  auto& srv = TheServer();
  {
    std::lock_guard lk(srv.handler->mu);
    srv.handler->seen.clear();
    srv.handler->read_size = read_size;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::Fail("socket", std::strerror(errno));
  timeval tv{hold_open ? 3 : 10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // libFuzzer's timer signal may interrupt any of these calls.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&srv.addr), sizeof srv.addr) != 0) {
    if (errno != EINTR) fuzz::Fail("connect", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) fuzz::Fail("connect", std::strerror(err));
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) fuzz::Fail("the server stopped reading for 10 s");
      break;  // the server gave up on the request: fine
    }
    off += static_cast<size_t>(n);
  }
  if (!hold_open) ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      fuzz::Fail(hold_open ? "no answer and close within 3 s of a malformed or complete body"
                           : "no end of the answer 10 s after the client's end",
                 bytes);
    }
    if (n < 0) *reset = true;
    if (n <= 0) break;
    answer->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The server frees the connection right after its last write: let the workers get
  // there, so the leak check does not run on every input.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < srv.pool.size(); ++i) {
      std::promise<void> done;
      asio::post(srv.pool.At(i), [&done] { done.set_value(); });
      done.get_future().wait();
    }
  }
  std::lock_guard lk(srv.handler->mu);
  return std::move(srv.handler->seen);
}

// A request as the client would write it to get s again, body framed by its length.
std::string Written(const Seen& s) {
  std::string out = s.method + " " + s.target + (s.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [n, v] : s.fields) out += n + ": " + v + "\r\n";
  if (s.has_body && s.body_complete && !s.body.empty()) out += "Content-Length: " + std::to_string(s.body.size()) + "\r\n";
  out += "\r\n";
  if (s.body_complete) out += s.body;
  return out;
}

#ifdef HW_FUZZ_CHUNKED
// A reference reading of a chunked body (RFC 9112 section 7.1), kept to what is beyond
// doubt: corners where a careful decoder may go either way (blanks around ';' and '=',
// odd extension or field bytes, trailer fields, very long sizes) are "unsure".
enum class Ref { kComplete, kMore, kMalformed, kUnsure };
struct RefResult {
  Ref kind;
  std::string body;
};

bool TChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RefResult RefDecode(std::string_view in) {
  size_t i = 0;
  std::string body;
  auto out = [&](Ref k) { return RefResult{k, k == Ref::kComplete ? body : std::string()}; };
  // CRLF at i; bare LF or CR without LF: malformed.
  auto crlf = [&]() -> std::optional<Ref> {
    if (i == in.size()) return Ref::kMore;
    if (in[i] != '\r') return Ref::kMalformed;
    if (++i == in.size()) return Ref::kMore;
    if (in[i] != '\n') return Ref::kMalformed;
    ++i;
    return std::nullopt;
  };
  for (;;) {
    size_t start = i;
    std::uint64_t size = 0;
    while (i < in.size() && Hex(in[i]) >= 0) {
      if (i - start >= 16) return out(Ref::kUnsure);
      size = size * 16 + static_cast<unsigned>(Hex(in[i]));
      ++i;
    }
    if (i == in.size()) return out(Ref::kMore);
    if (i == start) return out(Ref::kMalformed);
    while (in[i] == ';') {
      ++i;
      size_t name = i;
      while (i < in.size() && TChar(in[i])) ++i;
      if (i == in.size()) return out(Ref::kMore);
      if (i == name) return out(in[i] == '\r' || in[i] == '\n' ? Ref::kMalformed : Ref::kUnsure);
      if (in[i] != '=') continue;
      if (++i == in.size()) return out(Ref::kMore);
      if (in[i] == '"') {
        for (++i;; ++i) {
          if (i == in.size()) return out(Ref::kMore);
          char c = in[i];
          if (c == '"') break;
          if (c == '\r' || c == '\n') return out(Ref::kMalformed);  // a quote left open to the line's end
          if (c == '\\') {
            if (++i == in.size()) return out(Ref::kMore);
            if (in[i] == '\r' || in[i] == '\n') return out(Ref::kMalformed);
          } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            return out(Ref::kUnsure);
          }
        }
        ++i;
      } else {
        size_t val = i;
        while (i < in.size() && TChar(in[i])) ++i;
        if (i == in.size()) return out(Ref::kMore);
        if (i == val) return out(in[i] == '\r' || in[i] == '\n' ? Ref::kMalformed : Ref::kUnsure);
      }
      if (i == in.size()) return out(Ref::kMore);
    }
    if (in[i] != '\r' && in[i] != '\n') return out(Ref::kUnsure);  // blanks, odd bytes
    if (auto r = crlf()) return out(*r);
    if (size == 0) break;
    if (in.size() - i < size) return out(Ref::kMore);
    body.append(in.substr(i, size));
    i += size;
    if (auto r = crlf()) return out(*r);
  }
  // Only an empty trailer section is judged.
  if (i == in.size()) return out(Ref::kMore);
  if (in[i] != '\r' && in[i] != '\n') return out(Ref::kUnsure);
  if (auto r = crlf()) return out(*r);
  return out(Ref::kComplete);
}

// A malformed body gets a prompt answer and is never taken as complete.
constexpr bool kStrictChunked = true;
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
#ifdef HW_FUZZ_CHUNKED
  RefResult ref = RefDecode(bytes);
  // When the client keeps its side open, the server is to close after its answer.
  bool hold = ref.kind == Ref::kComplete || (kStrictChunked && ref.kind == Ref::kMalformed);
  bytes = std::string("POST http://fuzz.test/ HTTP/1.1\r\nHost: fuzz.test\r\n") +
          (hold ? "Connection: close\r\n" : "") + "Transfer-Encoding: chunked\r\n\r\n" + bytes;
#endif
  // Small reads half the time: chunk boundaries inside the caller's buffer.
  unsigned char last = size ? data[size - 1] : 0;
  size_t read_size = (last & 0x80) ? 32768 : (last & 15) + 1;

  std::string answer;
  bool reset = false;
#ifdef HW_FUZZ_CHUNKED
  auto seen = Exchange(bytes, read_size, &answer, &reset, hold);
  if (ref.kind == Ref::kComplete) {
    HW_FUZZ_CHECK(!seen.empty() && seen[0].body_complete && seen[0].body == ref.body, bytes);
  }
  if (kStrictChunked && ref.kind == Ref::kMalformed) {
    HW_FUZZ_CHECK(seen.empty() || !seen[0].body_complete, bytes);
  }
#else
  auto seen = Exchange(bytes, read_size, &answer, &reset);
#endif
  size_t body_total = 0;
  for (const auto& s : seen) {
    body_total += s.body.size();
    HW_FUZZ_CHECK(s.has_body || s.body.empty(), bytes);
    if (s.body_complete && s.body_length) HW_FUZZ_CHECK(s.body.size() == *s.body_length, bytes);
  }
  HW_FUZZ_CHECK(body_total <= bytes.size(), bytes);
  HW_FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "), answer);
  if (seen.empty()) return 0;
  if (!reset) {
    // Each taken request got its answer (a 400 for a body that went bad).
    size_t answers = 0;
    for (size_t p = 0; (p = answer.find("HTTP/1.1 ", p)) != std::string::npos; ++p) ++answers;
    HW_FUZZ_CHECK(answers >= seen.size(), answer);
  }

  std::string again_bytes;
  for (const auto& s : seen) again_bytes += Written(s);
  std::string answer2;
  bool reset2 = false;
  auto again = Exchange(again_bytes, read_size, &answer2, &reset2);
  HW_FUZZ_CHECK(again.size() == seen.size(), again_bytes);
  for (size_t i = 0; i < seen.size(); ++i) {
    Seen want = seen[i];
    Seen got = again[i];
    // The body was framed anew: only what came through must be the same.
    if (!want.body_complete) want.body.clear();
    for (Seen* x : {&want, &got}) {
      x->has_body = !x->body.empty();
      x->body_complete = x->has_body;
      x->body_length.reset();
    }
    HW_FUZZ_CHECK(got == want, again_bytes);
  }
  return 0;
}
