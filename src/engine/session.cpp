#include "engine/session.h"
#include "engine/await.h"
#include "engine/httpread.h"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <span>
#include <type_traits>

#include "engine/conn.h"
#include "engine/hostport.h"
#include "engine/proxyproto.h"
#include "engine/tunnel.h"
#include "log.h"
#include "text.h"

namespace hw {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr std::uint32_t kHeaderLimit = 1u << 20;
constexpr std::uint64_t kDrainLimit = 256u << 10;  // unread request body we still read to keep a connection
constexpr size_t kIdleRead = 8192;
constexpr size_t kWatchLimit = 64 * 1024;  // pipelined bytes taken in while an answer is pending
constexpr auto kWatchAfter = std::chrono::milliseconds(200);  // a handler still running is watched
constexpr size_t kBodyBuf = 32 * 1024;
constexpr size_t kChunkHead = 16;  // room for "ffffffff\r\n"

Clock::time_point After(int seconds) {
  if (seconds <= 0) return kNever;
  return Clock::now() + std::chrono::seconds(seconds);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char tmp[24];
  char* p = tmp + sizeof tmp;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, static_cast<size_t>(tmp + sizeof tmp - p));
}

size_t ChunkHead(char* out, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  char tmp[16];
  size_t len = 0;
  do {
    tmp[len++] = kHex[n & 15];
    n >>= 4;
  } while (n);
  for (size_t i = 0; i < len; ++i) out[i] = tmp[len - 1 - i];
  out[len] = '\r';
  out[len + 1] = '\n';
  return len + 2;
}

void AppendStatusLine(std::string& out, unsigned status, std::string_view fallback_reason) {
  out.append("HTTP/1.1 ");
  AppendUint(out, status);
  out.push_back(' ');
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") reason = fallback_reason;
  out.append(reason.data(), reason.size());
  out.append("\r\n");
}


// Appends every field of src, values in order, under the canonical form of its name.
// A bodiless answer keeps its Content-Length as sent.
void copyHeaders(std::string& dst, const bhttp::fields& src, bool keep_length) {
  for (auto& f : src) {
    if (IsFramingField(f.name()) && !(keep_length && f.name() == bhttp::field::content_length)) continue;
    AppendCanonical(dst, f.name_string());
    dst.append(": ");
    dst.append(f.value().data(), f.value().size());
    dst.append("\r\n");
  }
}

// Bytes no well-formed body holds (as opposed to one that ended early).
bool MalformedBody(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

std::string IoErrorText(const error_code& ec, bool timed_out) {
  if (timed_out) return "i/o timeout";
  if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream) {
    return "unexpected EOF";
  }
  return ReasonText(ec);
}

// The client connection itself failed (reset, closed under us, a deadline), as opposed
// to a request that ended early.
bool Lost(const error_code& ec, bool deadline) {
  return deadline || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted;
}

}  // namespace

// --- Names and targets -------------------------------------------------------------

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
  for (char c : scheme) url.scheme.push_back(LowerChar(c));
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() == '?') url.path_query = "/";
  url.path_query.append(tail.data(), tail.size());
  form = TargetForm::kAbsolute;
  return true;
}

namespace {

constexpr size_t kChunkLineLimit = 4096;         // a chunk-size line with its extensions
constexpr size_t kTrailerLimit = 64 * 1024;      // the trailer section after the last chunk

bool TokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The parser takes a chunk line of any length when it arrives in one read; the same
// limit as for a line still arriving, so the verdict does not depend on the reads.
struct ChunkLineCheck {
  void operator()(std::uint64_t, beast::string_view ext, error_code& ec) const {
    if (ext.size() >= kChunkLineLimit) ec = bhttp::error::bad_chunk_extension;
  }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Judges only what the parser can wait on forever; a complete line it refuses itself.
// Blanks before the line end and control bytes inside quotes are left to the parser.
bool ChunkLinesBroken(std::string_view d) {
  size_t i = 0;
  if (!d.empty() && d[0] == '\r') {
    if (d.size() < 2) return false;
    if (d[1] != '\n') return true;
    i = 2;
  }
  const size_t line = i;
  size_t digits = 0, significant = 0;
  for (; i < d.size() && HexValue(d[i]) >= 0; ++i) {
    ++digits;
    if ((significant > 0 || d[i] != '0') && ++significant > 16) return true;  // beyond 64 bits
  }
  if (i == d.size()) return i - line > kChunkLineLimit;
  if (digits == 0) return true;
  const bool last = significant == 0;  // a size of zero: the trailer section follows
  // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
  enum { kExt, kSemi, kName, kNameEnd, kValue, kToken, kQuoted, kPair, kCr } st = kExt;
  for (;; ++i) {
    if (i - line > kChunkLineLimit) return true;
    if (i == d.size()) return false;
    const auto c = static_cast<unsigned char>(d[i]);
    const bool blank = c == ' ' || c == '\t';
    if (st == kCr) {
      if (c != '\n') return true;
      ++i;
      break;
    }
    switch (st) {
      case kToken:
        if (TokenChar(c)) break;
        st = kExt;
        [[fallthrough]];
      case kExt:
        if (c == ';') st = kSemi;
        else if (c == '\r') st = kCr;
        else if (!blank) return true;
        break;
      case kSemi:
        if (TokenChar(c)) st = kName;
        else if (!blank) return true;
        break;
      case kName:
        if (TokenChar(c)) break;
        st = kNameEnd;
        [[fallthrough]];
      case kNameEnd:
        if (c == ';') st = kSemi;
        else if (c == '=') st = kValue;
        else if (c == '\r') st = kCr;
        else if (!blank) return true;
        break;
      case kValue:
        if (c == '"') st = kQuoted;
        else if (TokenChar(c)) st = kToken;
        else if (!blank) return true;
        break;
      case kQuoted:
        if (c == '"') st = kExt;
        else if (c == '\\') st = kPair;
        else if (c == '\r' || c == '\n') return true;  // the quote never closes on this line
        break;
      case kPair:
        if (c == '\r' || c == '\n') return true;
        st = kQuoted;
        break;
      case kCr:
        break;
    }
  }
  if (!last) return false;
  // Trailer lines up to the empty one, each ending in CRLF.
  const size_t trailers = i;
  for (size_t start = i; i < d.size(); ++i) {
    if (i - trailers > kTrailerLimit) return true;
    if (d[i] == '\n') return true;
    if (d[i] != '\r') continue;
    if (i + 1 == d.size()) return false;
    if (d[i + 1] != '\n') return true;
    if (i == start) return false;  // the empty line: the section is complete
    ++i;
    start = i + 1;
  }
  return i - trailers > kTrailerLimit;
}

// --- Deadlines -----------------------------------------------------------------------

namespace {

// Told when a deadline has closed its connection, and when a watch is due.
struct DeadlineOwner {
  virtual void DeadlinePassed() = 0;
  virtual void WatchDue() = 0;

 protected:
  ~DeadlineOwner() = default;
};

// One timer per connection for two deadlines. A deadline that passes closes the socket,
// which ends whatever read or write is pending, and tells the owner. Wakes are lazy:
// moving a time point later costs nothing; the pending wake re-arms for the new one.
// The read deadline is a fixed point. The write deadline bounds a client that stops
// taking bytes: it runs only while a write waits, and the client gets t more seconds
// whenever a write makes progress or the socket's send queue has shrunk since the last
// look (a client reading slowly drains the queue long before the kernel wakes a write).
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  Deadline(const asio::any_io_executor& ex, int t)
      : timer_(ex),
        t_(std::chrono::seconds(t)),
        look_(std::max<Clock::duration>(std::chrono::milliseconds(100), t_ / 4)),
        on_(t > 0) {}
  void Bind(tcp::socket* s, DeadlineOwner* owner) {
    sock_ = s;
    owner_ = owner;
  }
  void ReadBy(Clock::time_point tp) {
    read_by_ = tp;
    Arm();
  }
  // A write starts or has made progress.
  void WriteProgress() {
    if (!on_) return;
    auto now = Clock::now();
    if (write_by_ == kNever) {
      // A new wait: the first look takes the queue's size to compare with.
      last_look_ = now;
      unacked_ = -1;
    }
    write_by_ = now + t_;
    Arm();
  }
  // No write waits for the client.
  void WriteIdle() { write_by_ = kNever; }
  // The owner wants WatchDue at tp (kNever: not at all). No deadline.
  void WatchAt(Clock::time_point tp) {
    watch_at_ = tp;
    Arm();
  }
  bool fired() const { return fired_; }
  // The connection is done or taken over: no deadline from now on.
  void Finish() {
    done_ = true;
    sock_ = nullptr;
    owner_ = nullptr;
    read_by_ = write_by_ = watch_at_ = kNever;
    timer_.cancel();
  }

 private:
  Clock::time_point Due() const {
    auto due = std::min(read_by_, watch_at_);
    if (write_by_ == kNever) return due;
    // While a write waits, look at the send queue every so often.
    return std::min({due, write_by_, last_look_ + look_});
  }
  void Arm() {
    auto due = Due();
    if (done_ || due == kNever || due >= armed_) return;
    armed_ = due;
    std::uint64_t gen = ++gen_;
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this(), gen](error_code) { self->Wake(gen); });
  }
  // Bytes the peer has not acknowledged yet; -1 when unknown.
  int Unacked() const {
    int n = -1;
    if (!sock_ || !sock_->is_open() || ::ioctl(sock_->native_handle(), SIOCOUTQ, &n) != 0) return -1;
    return n;
  }
  void Wake(std::uint64_t gen) {
    if (done_ || gen != gen_) return;
    armed_ = kNever;
    auto now = Clock::now();
    if (write_by_ != kNever) {
      int q = Unacked();
      if (q >= 0 && unacked_ >= 0 && q < unacked_) write_by_ = std::max(write_by_, now + t_);
      unacked_ = q;
      last_look_ = now;
    }
    if (std::min(read_by_, write_by_) <= now) {
      fired_ = true;
      if (sock_) {
        error_code ignored;
        sock_->close(ignored);
      }
      if (owner_) owner_->DeadlinePassed();
      return;
    }
    if (watch_at_ <= now) {
      watch_at_ = kNever;
      if (owner_) owner_->WatchDue();
      if (done_) return;
    }
    Arm();
  }

  asio::steady_timer timer_;
  const Clock::duration t_;
  const Clock::duration look_;
  const bool on_;
  tcp::socket* sock_ = nullptr;
  DeadlineOwner* owner_ = nullptr;
  Clock::time_point read_by_ = kNever, write_by_ = kNever, watch_at_ = kNever, armed_ = kNever;
  Clock::time_point last_look_{};
  int unacked_ = -1;
  std::uint64_t gen_ = 0;
  bool fired_ = false;
  bool done_ = false;
};

// Intrusive list node of a live connection; each worker's list is touched only on
// that worker's thread.
struct SessionNode {
  SessionNode* prev = this;
  SessionNode* next = this;
  virtual ~SessionNode() = default;
  virtual void StopIfIdle() {}
  void Link(SessionNode& head) {
    prev = head.prev;
    next = &head;
    head.prev->next = this;
    head.prev = this;
  }
  void Unlink() {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
};

class ServerImpl final : public HttpServer, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(IoPool& pool, std::string address, int timeout, std::shared_ptr<RequestHandler> handler)
      : pool_(pool),
        address_(std::move(address)),
        timeout_(timeout),
        handler_(std::move(handler)),
        acceptor_(std::make_unique<tcp::acceptor>(pool.Main())),
        backoff_(std::make_unique<asio::steady_timer>(pool.Main())) {
    for (size_t i = 0; i < pool.size(); ++i) lists_.push_back(std::make_unique<SessionNode>());
  }

  Result<void> Listen();
  void Serve(std::shared_ptr<asio::ssl::context> tls) override {
    tls_ = std::move(tls);
    {
      std::lock_guard lk(mu_);
      accept_done_ = false;
    }
    // A loop that ends by an exception can't be restarted safely: it is a fault, and
    // the process ends (status 1) rather than run on without a listener.
    asio::co_spawn(pool_.Main(), AcceptLoop(shared_from_this()),
                   [self = shared_from_this()](std::exception_ptr e) {
                     if (e) self->AcceptLoopDied(e);
                   });
  }
  Result<void> Shutdown(Clock::duration deadline) override;
  std::string LocalAddress() const override { return local_; }
  void ProxyProtocolSet(bool on) override { proxy_protocol_ = on; }

  // Books of live connections: Enter in the accept loop, Leave at the end or take-over.
  // Leave writes live_ then reads draining_; Shutdown writes draining_ then reads live_:
  // only sequentially consistent order guarantees that one of them sees the other.
  void Leave() {
    if (live_.fetch_sub(1, std::memory_order_seq_cst) == 1 && draining_.load(std::memory_order_seq_cst)) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }
  bool draining() const { return draining_.load(std::memory_order_seq_cst); }

  IoPool& pool_;
  const std::string address_;
  std::string local_;
  const int timeout_;
  std::shared_ptr<asio::ssl::context> tls_;  // set once before the accept loop starts
  bool proxy_protocol_ = false;              // likewise
  const std::shared_ptr<RequestHandler> handler_;
  std::vector<std::unique_ptr<SessionNode>> lists_;

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<ServerImpl> self);
  void AcceptLoopDied(std::exception_ptr e);
  void AcceptDone();

  // Main's objects: released on Main when the accept loop ends, never by a connection's
  // thread dropping the last reference.
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> backoff_;
  std::atomic<bool> draining_{false};
  std::atomic<std::int64_t> live_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool accept_done_ = true;  // no accept loop running
};

// --- One client connection -----------------------------------------------------------

template <bool kTls>
class Session final : public ResponseWriter, public SessionNode, public DeadlineOwner {
  using StreamHolder = std::conditional_t<kTls, std::unique_ptr<TlsStream>, tcp::socket>;
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

 public:
  Session(std::shared_ptr<ServerImpl> srv, size_t worker, StreamHolder s, std::string remote)
      : srv_(std::move(srv)),
        worker_(worker),
        stream_(std::move(s)),
        remote_(std::move(remote)) {
    dl_ = std::make_shared<Deadline>(Lowest().get_executor(), srv_->timeout_);
    dl_->Bind(&Lowest(), this);
    Link(*srv_->lists_[worker_]);
    reader_.s = this;
    req_.remote_address = remote_;
    req_.sticky = &sticky_;
  }
  ~Session() override {
    dl_->Finish();
    LeaveBooks();
    if (!load_moved_) srv_->pool_.Release(worker_);
  }

  asio::awaitable<void> Run();

  // ResponseWriter
  asio::awaitable<void> WriteSimple(unsigned status, std::string_view extra_fields, std::string_view body) override;
  asio::awaitable<CopyResult> WriteResponse(Response& r) override;
  ConnPtr Hijack() override;
  void StartTunnel(ConnPtr client, ConnPtr onward) override;

  // Idle: no complete request head yet (TLS handshake, the wait for a request, a head
  // half received). Nothing is owed to such a client.
  void StopIfIdle() override {
    if (idle_) {
      error_code ignored;
      Lowest().close(ignored);
    }
  }
  void DeadlinePassed() override { ClientGone(); }
  void WatchDue() override {
    watch_due_ = true;
    if (parser_ && parser_->is_done()) StartWatch();
  }

 private:
  struct Body final : BodyReader {
    Session* s = nullptr;
    asio::awaitable<Result<size_t>> Read(asio::mutable_buffer b) override { return s->ReadBody(b); }
  };
  friend struct Body;

  auto& S() {
    if constexpr (kTls) return *stream_;
    else return stream_;
  }
  tcp::socket& Lowest() {
    if constexpr (kTls) return stream_->next_layer();
    else return stream_;
  }
  int t() const { return srv_->timeout_; }

  asio::awaitable<Result<size_t>> ReadBody(asio::mutable_buffer b);
  asio::awaitable<bool> PrepareKeepAlive();
  asio::awaitable<error_code> Write(std::string_view head, asio::const_buffer body = {});
  asio::awaitable<error_code> Send(std::span<asio::const_buffer> bufs);
  asio::awaitable<void> Dispatch();
  void ClientGone();
  void StartWatch();
  void OnWatch(const error_code& ec, size_t n);
  asio::awaitable<void> StopWatch();
  asio::awaitable<void> ServerError(unsigned status);
  asio::awaitable<void> RefuseBody();
  asio::awaitable<void> Close();
  unsigned Validate(TargetForm& form);
  // The request line ends in a well-formed "HTTP/x.y" of a version other than 1.x.
  bool OtherVersion() const {
    std::string_view d(static_cast<const char*>(buf_.data().data()), buf_.size());
    auto eol = d.find("\r\n");
    if (eol == std::string_view::npos || eol < 9) return false;
    auto v = d.substr(eol - 9, 9);
    return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && v[6] >= '0' && v[6] <= '9' && v[7] == '.' && v[8] >= '0' &&
           v[8] <= '9' && v[6] != '1';
  }
  void Reset();
  char* BodyBuf() {
    if (!body_buf_) body_buf_ = std::make_unique<char[]>(kBodyBuf + kChunkHead);
    return body_buf_.get();
  }
  void LeaveBooks() {
    if (!left_) {
      left_ = true;
      Unlink();
      srv_->Leave();
    }
  }

  std::shared_ptr<ServerImpl> srv_;
  size_t worker_;
  StreamHolder stream_;
  std::string remote_;
  std::shared_ptr<Deadline> dl_;
  beast::flat_buffer buf_;
  ChunkLineCheck chunk_check_;  // the parser holds it by reference: declared first
  std::optional<Parser> parser_;
  ClientRequest req_;
  Body reader_;
  std::unique_ptr<StickySlot> sticky_;
  std::string out_;
  std::string scratch_host_, scratch_port_;  // Host checks, reused
  std::unique_ptr<char[]> body_buf_;
  // The handler runs as a task of its own, cancelled through handler_cancel_ once the
  // client is gone; meanwhile a watch read notices a client that closes or resets.
  asio::cancellation_signal handler_cancel_;
  asio::cancellation_signal watch_cancel_;
  bool in_handler_ = false;
  bool watching_ = false;
  bool watch_stop_ = false;
  bool watch_due_ = false;  // the handler has run long enough to be watched
  bool gone_ = false;
  bool idle_ = false;
  bool left_ = false;
  bool load_moved_ = false;
  bool hijacked_ = false;
  // per request
  bool keep_ = false;      // the client allows another request on this connection
  bool http11_ = true;
  bool head_req_ = false;
  bool broken_ = false;    // framing of this connection is lost: close after the answer
  bool sent100_ = false;
  bool answered_ = false;
  bool refused_ = false;   // the body was malformed: the server answered 400 itself
  std::optional<Error> body_err_;
};

template <bool kTls>
void Session<kTls>::Reset() {
  keep_ = false;
  head_req_ = false;
  broken_ = false;
  sent100_ = false;
  answered_ = false;
  refused_ = false;
  body_err_.reset();
  req_.body_refused = false;
  req_.body = nullptr;
  req_.body_length = 0;
  req_.expect_continue = false;
}

template <bool kTls>
asio::awaitable<void> Session<kTls>::Run() {
  if constexpr (kTls) {
    if (srv_->draining()) co_return;
    idle_ = true;
    dl_->ReadBy(After(t()));
    auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server, kAwait);
    idle_ = false;
    if (ec) co_return;
    dl_->ReadBy(kNever);
  }
  for (;;) {
    if (srv_->draining()) break;
    Reset();
    dl_->ReadBy(After(t()));
    // Until a whole request head is here a shutdown may close us at once.
    idle_ = true;
    if (buf_.size() == 0) {
      auto [ec, n] = co_await S().async_read_some(buf_.prepare(kIdleRead), kAwait);
      if (ec || n == 0) break;
      buf_.commit(n);
    }
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(chunk_check_);
    // Most heads arrive whole in the first read: parse them in place.
    error_code ec;
    buf_.consume(SafePut(*parser_, buf_.data(), ec));
    if (ec == bhttp::error::need_more) {
      auto [rec, n] = co_await SafeReadHeader(S(), buf_, *parser_);
      ec = rec;
    }
    idle_ = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await ServerError(431);
      } else if (ec == bhttp::error::bad_version && OtherVersion()) {
        co_await ServerError(505);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await ServerError(400);
      }
      break;
    }
    // The read deadline guards reads only: with the request read whole, the answer is
    // bounded by the write deadline, which runs while a write waits for the client.
    if (parser_->is_done()) dl_->ReadBy(kNever);
    TargetForm form;
    if (unsigned bad = Validate(form); bad != 0) {
      co_await ServerError(bad);
      break;
    }
    if (req_.head.method() == bhttp::verb::connect) {
      co_await srv_->handler_->ServeHTTP(*this, req_);
      if (hijacked_) co_return;
    } else {
      co_await Dispatch();
      if (gone_) break;
    }
    if (!answered_) break;  // the handler gave up without an answer
    if (!keep_ || broken_) break;
    if (buf_.capacity() > 64 * 1024 && buf_.size() == 0) buf_.shrink_to_fit();
  }
  co_await Close();
}

// Runs the handler as a task of its own, so that a client that goes away cancels the
// exchange working for it (the origin connection closes, the session ends at once)
// instead of leaving it to wait on a silent origin. While the request is read whole, a
// watch read takes what the client sends (a pipelined request is kept) and notices it
// closing or resetting.
template <bool kTls>
asio::awaitable<void> Session<kTls>::Dispatch() {
  in_handler_ = true;
  // Most answers are done long before this: they cost no watch read.
  watch_due_ = false;
  dl_->WatchAt(Clock::now() + kWatchAfter);
  auto [e] = co_await asio::co_spawn(Lowest().get_executor(), srv_->handler_->ServeHTTP(*this, req_),
                                     asio::bind_cancellation_slot(handler_cancel_.slot(), kAwait));
  in_handler_ = false;
  dl_->WatchAt(kNever);
  handler_cancel_.slot().clear();
  co_await StopWatch();
  if (!e) co_return;
  bool cancelled = false;
  if (gone_) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
      cancelled = x.code() == asio::error::operation_aborted;
    } catch (...) {
    }
  }
  if (!cancelled) std::rethrow_exception(e);
}

template <bool kTls>
void Session<kTls>::ClientGone() {
  if (gone_) return;
  gone_ = true;
  broken_ = true;
  req_.client_gone = true;
  if (in_handler_) handler_cancel_.emit(asio::cancellation_type::terminal);
}

template <bool kTls>
void Session<kTls>::StartWatch() {
  if (!watch_due_ || watching_ || gone_ || !in_handler_ || hijacked_ || buf_.size() >= kWatchLimit) return;
  watching_ = true;
  watch_stop_ = false;
  S().async_read_some(buf_.prepare(kIdleRead), asio::bind_cancellation_slot(watch_cancel_.slot(), [this](
                                                                                 error_code ec, size_t n) {
                        OnWatch(ec, n);
                      }));
}

template <bool kTls>
void Session<kTls>::OnWatch(const error_code& ec, size_t n) {
  watching_ = false;
  buf_.commit(n);
  if (watch_stop_) return;
  // End of stream counts as gone: a client that shuts its sending side while it waits
  // can't be told from one that went away.
  if (ec || n == 0) {
    ClientGone();
    return;
  }
  StartWatch();
}

template <bool kTls>
asio::awaitable<void> Session<kTls>::StopWatch() {
  if (!watching_) co_return;
  watch_stop_ = true;
  watch_cancel_.emit(asio::cancellation_type::terminal);
  // The cancelled read completes through the queue: let it run.
  while (watching_) co_await asio::post(Lowest().get_executor(), asio::use_awaitable);
}

// Checks framing, Host and target, and fills req_. Gives the refusal status or 0.
template <bool kTls>
unsigned Session<kTls>::Validate(TargetForm& form) {
  auto& m = parser_->get();
  if (m.version() != 11 && m.version() != 10) return 505;
  http11_ = m.version() == 11;
  keep_ = parser_->keep_alive();
  // A refused CONNECT ends the connection: the client may already have sent tunnel bytes.
  if (m.method() == bhttp::verb::connect) keep_ = false;
  head_req_ = m.method() == bhttp::verb::head;
  int te_count = 0;
  for (auto it = m.find(bhttp::field::transfer_encoding); it != m.end() && it->name() == bhttp::field::transfer_encoding;
       ++it) {
    if (++te_count > 1 || !IEquals(Trim(it->value()), "chunked")) return 400;
  }
  bool is_connect = m.method() == bhttp::verb::connect;
  if (!ParseTarget(is_connect, m.target(), req_.url, form)) return 400;
  auto [hb, he] = m.equal_range(bhttp::field::host);
  if (hb != he) {
    if (std::next(hb) != he) return 400;
    auto v = hb->value();
    if (v.empty()) {
      if (form == TargetForm::kOrigin) return 400;
    } else if (!ParseHostPort(v, scratch_host_, scratch_port_)) {
      return 400;
    }
  } else if (http11_ && !is_connect) {
    return 400;
  } else if (form == TargetForm::kOrigin) {
    return 400;
  }

  bool chunked = parser_->chunked();
  auto len = parser_->content_length();
  bool has_body = chunked || (len && *len > 0);
  if (has_body) {
    req_.body = &reader_;
    if (chunked) req_.body_length.reset();
    else req_.body_length = *len;
    auto ex = m.find(bhttp::field::expect);
    req_.expect_continue = http11_ && ex != m.end() && IEquals(Trim(ex->value()), "100-continue");
  }
  // Framing fields stay for the request log; the dispatch drops them before relaying.
  req_.head = std::move(static_cast<bhttp::request_header<>&>(m));
  return 0;
}

template <bool kTls>
asio::awaitable<Result<size_t>> Session<kTls>::ReadBody(asio::mutable_buffer b) {
  if (!parser_ || parser_->is_done() || hijacked_) co_return size_t{0};
  if (body_err_) co_return *body_err_;
  if (req_.expect_continue && !sent100_) {
    sent100_ = true;
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    std::array<asio::const_buffer, 1> b100{asio::buffer(k100.data(), k100.size())};
    auto ec = co_await Send(b100);
    if (ec) {
      broken_ = true;
      body_err_ = Error{IoErrorText(ec, dl_->fired()), ec};
      if (Lost(ec, dl_->fired())) ClientGone();
      co_return *body_err_;
    }
  }
  if (b.size() == 0) co_return size_t{0};
  for (;;) {
    auto& body = parser_->get().body();
    body.data = b.data();
    body.size = b.size();
    body.more = true;
    error_code ec;
    size_t used = 0;
    if (buf_.size() > 0) {
      // Body bytes already buffered: no read operation needed.
      used = SafePut(*parser_, buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
    }
    size_t got = b.size() - body.size;
    if (!ec && got == 0 && used == 0 && !parser_->is_done()) {
      // A chunk line that can never complete gets no further read.
      auto stuck = [this](const beast::flat_buffer& pending) {
        std::string_view d(static_cast<const char*>(pending.data().data()), pending.size());
        return parser_->chunked() && ChunkLinesBroken(d) ? error_code(bhttp::error::bad_chunk) : error_code();
      };
      auto [rec, n] = co_await SafeReadSome(S(), buf_, *parser_, stuck);
      ec = rec;
      got = b.size() - body.size;
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      broken_ = true;
      body_err_ = Error{IoErrorText(ec, dl_->fired()), ec};
      if (Lost(ec, dl_->fired())) {
        ClientGone();
      } else if (MalformedBody(ec) && !answered_) {
        co_await RefuseBody();
      }
      co_return *body_err_;
    }
    if (parser_->is_done()) {
      dl_->ReadBy(kNever);
      StartWatch();
    }
    if (got > 0 || parser_->is_done()) co_return got;
  }
}

// Before an answer: reads what is left of the request body (at most kDrainLimit) so the
// connection can carry another request. False: answer with Connection: close.
template <bool kTls>
asio::awaitable<bool> Session<kTls>::PrepareKeepAlive() {
  if (!keep_ || broken_ || srv_->draining()) co_return false;
  if (!parser_->is_done()) {
    // The client waits for our word before sending the body: it may never come.
    if (req_.expect_continue && !sent100_) co_return false;
    auto len = parser_->content_length_remaining();
    if (len && *len > kDrainLimit) co_return false;
    std::uint64_t total = 0;
    char* scratch = BodyBuf();
    while (!parser_->is_done()) {
      auto r = co_await ReadBody(asio::buffer(scratch, kBodyBuf));
      if (!r) co_return false;
      total += *r;
      if (total > kDrainLimit) {
        broken_ = true;
        co_return false;
      }
    }
  }
  co_return true;
}

template <bool kTls>
asio::awaitable<error_code> Session<kTls>::Write(std::string_view head, asio::const_buffer body) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()), body};
  co_return co_await Send(bufs);
}

// Writes all of bufs (consumed in place). The write deadline runs from the first write
// and each write that makes progress gives the client t more seconds: a long answer
// that keeps flowing is never cut, a client that takes nothing for t seconds is.
template <bool kTls>
asio::awaitable<error_code> Session<kTls>::Send(std::span<asio::const_buffer> bufs) {
  size_t i = 0;
  auto skip_empty = [&] {
    while (i < bufs.size() && bufs[i].size() == 0) ++i;
  };
  skip_empty();
  if (i == bufs.size()) co_return error_code{};
  dl_->WriteProgress();
  error_code ec;
  while (i < bufs.size()) {
    auto [wec, n] = co_await S().async_write_some(bufs.subspan(i), kAwait);
    if (wec || n == 0) {
      ec = wec ? wec : error_code(asio::error::broken_pipe);
      break;
    }
    dl_->WriteProgress();
    for (; n > 0; ++i) {
      size_t k = std::min(n, bufs[i].size());
      bufs[i] += k;
      n -= k;
      if (bufs[i].size() > 0) break;
    }
    skip_empty();
  }
  dl_->WriteIdle();
  co_return ec;
}

template <bool kTls>
asio::awaitable<void> Session<kTls>::WriteSimple(unsigned status, std::string_view extra_fields,
                                                 std::string_view body) {
  if (refused_) co_return;
  bool keep = co_await PrepareKeepAlive();
  if (refused_) co_return;
  answered_ = true;
  out_.clear();
  AppendStatusLine(out_, status, {});
  out_.append(extra_fields);
  out_.append("Content-Length: ");
  AppendUint(out_, body.size());
  out_.append("\r\n");
  if (!keep) out_.append("Connection: close\r\n");
  else if (!http11_) out_.append("Connection: keep-alive\r\n");
  out_.append("\r\n");
  if (!keep) broken_ = true;
  auto payload = head_req_ ? asio::const_buffer{} : asio::buffer(body.data(), body.size());
  auto ec = co_await Write(out_, payload);
  if (ec) broken_ = true;
}

template <bool kTls>
asio::awaitable<CopyResult> Session<kTls>::WriteResponse(Response& r) {
  CopyResult res;
  if (refused_) co_return res;
  bool keep = co_await PrepareKeepAlive();
  if (refused_) co_return res;
  answered_ = true;
  unsigned status = r.head.result_int();
  // Nothing relays a switched protocol on this path: end the connection after the head.
  if (status == 101) keep = false;
  bool bodiless = r.bodiless || head_req_ || status / 100 == 1 || status == 204 || status == 304;
  out_.clear();
  AppendStatusLine(out_, status, r.head.reason());
  copyHeaders(out_, r.head, bodiless);
  enum { kNone, kLength, kChunked, kUntilClose } framing = kNone;
  if (!bodiless) {
    if (r.body_length) {
      framing = kLength;
      out_.append("Content-Length: ");
      AppendUint(out_, *r.body_length);
      out_.append("\r\n");
    } else if (http11_) {
      framing = kChunked;
      out_.append("Transfer-Encoding: chunked\r\n");
    } else {
      framing = kUntilClose;
      keep = false;
    }
  }
  if (!keep) {
    broken_ = true;
    if (http11_) out_.append("Connection: close\r\n");
  } else if (!http11_) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");

  if (framing == kNone || (framing == kLength && *r.body_length == 0)) {
    auto ec = co_await Write(out_);
    if (ec) {
      broken_ = true;
      res.err = Error{IoErrorText(ec, dl_->fired()), ec};
    }
    co_return res;
  }

  char* buf = BodyBuf();
  char* data = buf + kChunkHead;
  std::uint64_t remaining = framing == kLength ? *r.body_length : ~std::uint64_t{0};
  bool head_sent = false;
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLast = "0\r\n\r\n";
  for (;;) {
    if (framing == kLength && remaining == 0) break;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, kBodyBuf));
    auto rr = co_await r.body->Read(asio::buffer(data, want));
    if (!rr) {
      res.err = rr.error();
      break;
    }
    size_t got = *rr;
    std::array<asio::const_buffer, 4> bufs;
    size_t nb = 0;
    if (!head_sent) bufs[nb++] = asio::buffer(out_);
    if (got == 0) {
      if (framing == kLength) {
        res.err = Error{"unexpected EOF", asio::error::eof};
        break;
      }
      if (framing == kChunked) bufs[nb++] = asio::buffer(kLast.data(), kLast.size());
      if (nb > 0) {
        auto ec = co_await Send(std::span<asio::const_buffer>(bufs.data(), nb));
        if (ec) res.err = Error{IoErrorText(ec, dl_->fired()), ec};
      }
      head_sent = true;
      break;
    }
    if (framing == kChunked) {
      size_t hl = ChunkHead(buf, got);
      bufs[nb++] = asio::buffer(buf, hl);
      bufs[nb++] = asio::buffer(data, got);
      bufs[nb++] = asio::buffer(kCrlf.data(), kCrlf.size());
    } else {
      bufs[nb++] = asio::buffer(data, got);
    }
    auto ec = co_await Send(std::span<asio::const_buffer>(bufs.data(), nb));
    if (ec) {
      res.err = Error{IoErrorText(ec, dl_->fired()), ec};
      head_sent = true;  // whatever went out, the head can't be sent again
      break;
    }
    head_sent = true;
    res.n += static_cast<std::int64_t>(got);
    if (framing == kLength) remaining -= got;
  }
  if (!head_sent) {
    // Nothing of the body came: the status and header fields still go out.
    co_await Write(out_);
  }
  if (res.err) broken_ = true;
  co_return res;
}

template <bool kTls>
asio::awaitable<void> Session<kTls>::ServerError(unsigned status) {
  answered_ = true;
  broken_ = true;
  out_.clear();
  AppendStatusLine(out_, status, {});
  std::string body = std::to_string(status) + " " + std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  out_.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  AppendUint(out_, body.size());
  out_.append("\r\n\r\n");
  out_.append(body);
  co_await Write(out_);
}

// A malformed request body is the server's to refuse, at once and for good: the
// handler's exchange fails on the body error and its own answer is dropped.
template <bool kTls>
asio::awaitable<void> Session<kTls>::RefuseBody() {
  refused_ = true;
  req_.body_refused = true;
  co_await ServerError(400);
}

template <bool kTls>
ConnPtr Session<kTls>::Hijack() {
  if (hijacked_) return nullptr;
  hijacked_ = true;
  answered_ = true;
  dl_->Finish();
  LeaveBooks();
  std::string pending(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  ConnPtr c;
  if constexpr (kTls) c = MakeTlsConn(std::move(stream_), remote_);
  else c = MakeTcpConn(std::move(stream_), remote_);
  if (c) c->pending = std::move(pending);
  return c;
}

// Lingers briefly after the last answer so that a client still sending does not get
// a reset in place of the answer it has not read yet.
template <bool kTls>
asio::awaitable<void> Session<kTls>::Close() {
  error_code ignored;
  if (!Lowest().is_open()) co_return;
  bool unread = buf_.size() > 0 || (parser_ && !parser_->is_done() && !hijacked_);
  if constexpr (kTls) {
    dl_->ReadBy(Clock::now() + std::chrono::seconds(1));
    co_await stream_->async_shutdown(kAwait);
  } else {
    Lowest().shutdown(tcp::socket::shutdown_send, ignored);
    if (unread) {
      dl_->ReadBy(Clock::now() + std::chrono::milliseconds(500));
      char* scratch = BodyBuf();
      size_t total = 0;
      while (total < (1u << 20)) {
        auto [ec, n] = co_await Lowest().async_read_some(asio::buffer(scratch, kBodyBuf), kAwait);
        if (ec) break;
        total += n;
      }
    }
  }
  Lowest().close(ignored);
}

template <bool kTls>
void Session<kTls>::StartTunnel(ConnPtr client, ConnPtr onward) {
  load_moved_ = true;
  IoPool* pool = &srv_->pool_;
  size_t worker = worker_;
  // The stream has moved into the connection: take the executor from the worker.
  asio::co_spawn(
      pool->At(worker).get_executor(),
      [](ConnPtr c, ConnPtr o, IoPool* p, size_t w) -> asio::awaitable<void> {
        struct Release {
          IoPool* p;
          size_t w;
          ~Release() { p->Release(w); }
        } release{p, w};
        co_await Connect(std::move(c), std::move(o));
      }(std::move(client), std::move(onward), pool, worker),
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          LogError("tunnel fail", x.what());
        }
      });
}

}  // namespace

// --- Server --------------------------------------------------------------------------

namespace {

std::function<void()>& AcceptHook() {
  static std::function<void()> hook;
  return hook;
}

Result<tcp::endpoint> ListenEndpoint(const std::string& address) {
  if (address.find(':') == std::string::npos) {
    return MakeError("listen tcp: address " + address + ": missing port in address");
  }
  std::string host, port;
  SplitAddress(address, host, port);
  if (!ValidPort(port, 0)) {
    return MakeError("listen tcp: address " + address + ": invalid port");
  }
  auto pnum = static_cast<unsigned short>(std::stoul(port));
  if (host.empty()) return tcp::endpoint(tcp::v6(), pnum);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, pnum);
  asio::io_context ioc;
  tcp::resolver res(ioc);
  auto r = res.resolve(host, port, ec);
  if (ec || r.empty()) {
    return MakeError("listen tcp: lookup " + host + ": " + ReasonText(ec ? ec : asio::error::host_not_found), ec);
  }
  return r.begin()->endpoint();
}

}  // namespace

Result<void> ServerImpl::Listen() {
  auto ep = ListenEndpoint(address_);
  if (!ep) return ep.error();
  error_code ec;
  auto fail = [&](const char* what) {
    error_code ignored;
    acceptor_->close(ignored);
    return MakeError("listen tcp " + address_ + ": " + what + ": " + ReasonText(ec), ec);
  };
  acceptor_->open(ep->protocol(), ec);
  if (ec && ep->protocol() == tcp::v6() && ep->address().is_unspecified()) {
    // No IPv6 here: all IPv4 interfaces then.
    *ep = tcp::endpoint(tcp::v4(), ep->port());
    ec.clear();
    acceptor_->open(ep->protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep->protocol() == tcp::v6() && ep->address().is_unspecified()) {
    acceptor_->set_option(asio::ip::v6_only(false), ec);
  }
  // Accepted sockets inherit these on Linux: no system calls per connection.
  acceptor_->set_option(tcp::no_delay(true), ec);
  acceptor_->set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 15;
  ::setsockopt(acceptor_->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(acceptor_->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ec.clear();
  acceptor_->bind(*ep, ec);
  if (ec) return fail("bind");
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  local_ = EndpointText(acceptor_->local_endpoint(ec));
  return {};
}

asio::awaitable<void> ServerImpl::AcceptLoop(std::shared_ptr<ServerImpl> self) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    if (AcceptHook()) AcceptHook()();
    size_t i = self->pool_.Acquire();
    tcp::endpoint peer;
    auto [ec, sock] = co_await self->acceptor_->async_accept(self->pool_.At(i), peer, kAwait);
    if (ec) {
      self->pool_.Release(i);
      if (self->draining() || !self->acceptor_->is_open()) break;
      // Out of descriptors and the like: try again later, never spin.
      self->backoff_->expires_after(backoff);
      co_await self->backoff_->async_wait(kAwait);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      if (self->draining()) break;
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    self->live_.fetch_add(1, std::memory_order_acq_rel);
    auto ex = sock.get_executor();
    auto run = [](std::shared_ptr<ServerImpl> srv, size_t worker, tcp::socket s,
                  tcp::endpoint peer) -> asio::awaitable<void> {
      std::string remote = EndpointText(peer);
      if (srv->proxy_protocol_) {
        // The balancer's header comes before anything else, TLS included. Until it has
        // come the connection is idle: a shutdown closes it.
        struct HeaderWait final : SessionNode {
          explicit HeaderWait(tcp::socket& sock) : s(sock) {}
          ~HeaderWait() override { Unlink(); }
          void StopIfIdle() override {
            error_code ignored;
            s.close(ignored);
          }
          tcp::socket& s;
        };
        std::optional<std::string> client;
        {
          HeaderWait waiting(s);
          waiting.Link(*srv->lists_[worker]);
          client = co_await AcceptProxyHeader(s, std::move(remote), srv->timeout_);
        }
        if (!client) {
          srv->pool_.Release(worker);
          srv->Leave();
          co_return;
        }
        remote = std::move(*client);
      }
      if (srv->tls_) {
        std::unique_ptr<TlsStream> stream;
        try {
          stream = std::make_unique<TlsStream>(std::move(s), *srv->tls_);
        } catch (const std::exception& x) {
          // No session to give the books back: do it here.
          srv->pool_.Release(worker);
          srv->Leave();
          LogError("http session fail", x.what());
          co_return;
        }
        Session<true> session(srv, worker, std::move(stream), std::move(remote));
        co_await session.Run();
      } else {
        Session<false> session(srv, worker, std::move(s), std::move(remote));
        co_await session.Run();
      }
    };
    asio::co_spawn(ex, run(self, i, std::move(sock), peer), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        LogError("http session fail", x.what());
      }
    });
  }
  LogError("http server ", "http: Server closed");
  self->acceptor_.reset();
  self->backoff_.reset();
  self->AcceptDone();
}

void ServerImpl::AcceptDone() {
  {
    std::lock_guard lk(mu_);
    accept_done_ = true;
  }
  cv_.notify_all();
}

// Runs on Main, where the loop ran.
void ServerImpl::AcceptLoopDied(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  LogError("http server ", what);
  acceptor_.reset();
  backoff_.reset();
  AcceptDone();  // a Shutdown under way must not wait for this loop
  std::string msg = "http server stopped accepting connections: " + what + "\n";
  size_t off = 0;
  while (off < msg.size()) {
    ssize_t n = ::write(2, msg.data() + off, msg.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  LogFlush();
  std::fflush(nullptr);
  std::_Exit(kAcceptLoopDiedStatus);
}

Result<void> ServerImpl::Shutdown(Clock::duration deadline) {
  auto until = Clock::now() + deadline;
  draining_.store(true, std::memory_order_seq_cst);
  // Weak: a pending handler destroyed with its io_context must not end the server there.
  std::weak_ptr<ServerImpl> weak = shared_from_this();
  asio::post(pool_.Main(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    error_code ignored;
    if (self->acceptor_) self->acceptor_->close(ignored);
    if (self->backoff_) self->backoff_->cancel();
  });
  for (size_t i = 0; i < pool_.size(); ++i) {
    asio::post(pool_.At(i), [weak, i] {
      auto self = weak.lock();
      if (!self) return;
      auto* head = self->lists_[i].get();
      for (auto* n = head->next; n != head;) {
        auto* next = n->next;
        n->StopIfIdle();
        n = next;
      }
    });
  }
  Result<void> result;
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, until, [&] { return live_.load(std::memory_order_seq_cst) == 0; })) {
    result = MakeError("context deadline exceeded", asio::error::timed_out);
  }
  // Never wait without bound on a loop whose thread may be stuck.
  cv_.wait_until(lk, std::max(until, Clock::now() + std::chrono::seconds(1)), [&] { return accept_done_; });
  return result;
}

void SetAcceptHookForTest(std::function<void()> hook) { AcceptHook() = std::move(hook); }

Result<std::shared_ptr<HttpServer>> ListenHttp(IoPool& pool, const std::string& address, int timeout,
                                               std::shared_ptr<RequestHandler> handler) {
  auto srv = std::make_shared<ServerImpl>(pool, address, timeout, std::move(handler));
  if (auto r = srv->Listen(); !r) return r.error();
  return std::shared_ptr<HttpServer>(srv);
}

}  // namespace hw
