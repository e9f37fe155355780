// The HTTP server's own parts, shared by its files: the server (listener.cpp), one
// client connection (sessionserve.cpp: the serve loop and the request body; sessionhead.cpp:
// reading and validating a request head; sessionwrite.cpp: writing answers).
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/server/answertext.h"
#include "engine/base/await.h"
#include "engine/base/chunkline.h"
#include "engine/io/bytestream.h"
#include "engine/io/tlsstream.h"
#include "engine/base/deadline.h"
#include "engine/base/hostport.h"
#include "engine/server/session.h"
#include "engine/server/target.h"

namespace hw::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kHeaderLimit = 1u << 20;
inline constexpr std::uint64_t kDrainLimit = 256u << 10;  // unread request body we still read to keep a connection
inline constexpr size_t kIdleRead = 8192;
inline constexpr size_t kWatchLimit = 64 * 1024;  // pipelined bytes taken in while an answer is pending
inline constexpr auto kWatchAfter = std::chrono::milliseconds(200);  // a handler still running is watched
inline constexpr size_t kBodyBuf = 32 * 1024;

// The text of a failed read or write on the client connection.
std::string IoErrorText(const error_code& ec, bool timed_out);

class ServerImpl;

// What one request's books need beside the request itself (sessionbooks.cpp).
struct RequestBooks {
  std::chrono::system_clock::time_point started{};
  unsigned sent_status = 0;
  bool own_answer = false;
  std::int64_t sent_bytes = 0;
  std::int64_t body_in = 0;
  std::string sent_type;
  std::string user;
};
// The user name of the request's Proxy-Authorization when the access log is on.
std::string BooksUser(const ClientRequest& req);
// The counters and the access log line of a finished request.
void WriteRequestBooks(const asio::any_io_executor& ex, const ClientRequest& req, const RequestBooks& b);
// The counters of a tunnel that starts, and its closing line.
std::unique_ptr<TunnelEnd> MakeTunnelBooks(const asio::any_io_executor& ex, const ClientRequest& req,
                                           const RequestBooks& b);

// One client connection's serve loop, from the accepted socket (after a PROXY header).
asio::awaitable<void> ServeSession(std::shared_ptr<ServerImpl> srv, size_t worker, tcp::socket s,
                                   std::string remote);
asio::awaitable<void> ServeSession(std::shared_ptr<ServerImpl> srv, size_t worker, std::unique_ptr<TlsStream> s,
                                   std::string remote);

// Intrusive list node of a live connection; each worker's list is touched only on
// that worker's thread.
struct SessionNode {
  SessionNode* prev = this;
  SessionNode* next = this;
  virtual ~SessionNode() = default;
  virtual void StopIfIdle() {}
  // Waiting for a request (or a PROXY header): nothing is owed to it.
  virtual bool Idle() const { return false; }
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
  void Serve(std::shared_ptr<asio::ssl::context> tls) override;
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

  IoPool& pool() const { return pool_; }
  // Seconds: the read deadline of each request and the write deadline (0: none).
  int timeout() const { return timeout_; }
  RequestHandler& handler() const { return *handler_; }
  // The live connections of a worker, touched only on its thread.
  SessionNode& sessions(size_t worker) const { return *lists_[worker]; }
  // On worker's thread: closes up to n of its idle connections, those idle longest first
  // (a connection moves to the back of its list whenever it starts to wait).
  void ShedIdle(size_t worker, size_t n);

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<ServerImpl> self);
  static asio::awaitable<void> ServeAccepted(std::shared_ptr<ServerImpl> srv, size_t worker, tcp::socket s,
                                             tcp::endpoint peer);
  void AcceptLoopDied(std::exception_ptr e);
  // Descriptors run short: idle connections make room for those that send requests.
  void ShedEverywhere(size_t per_worker);
  void AcceptDone();

  IoPool& pool_;
  const std::string address_;
  std::string local_;
  const int timeout_;
  std::shared_ptr<asio::ssl::context> tls_;  // set once before the accept loop starts
  bool proxy_protocol_ = false;              // likewise
  const std::shared_ptr<RequestHandler> handler_;
  std::vector<std::unique_ptr<SessionNode>> lists_;
  // Main's objects: released on Main when the accept loop ends, never by a connection's
  // thread dropping the last reference.
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> backoff_;
  std::atomic<bool> draining_{false};
  std::atomic<std::int64_t> live_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool accept_done_ = true;  // no accept loop running
  size_t shed_next_ = 0;     // the worker the next single shed goes to (accept loop only)
};

// --- One client connection -----------------------------------------------------------

template <bool kTls>
class Session final : public ResponseWriter, public SessionNode, public DeadlineOwner {
  using Parser = bhttp::request_parser<bhttp::buffer_body, FieldAlloc>;

 public:
  using StreamHolder = std::conditional_t<kTls, std::unique_ptr<TlsStream>, tcp::socket>;

  Session(std::shared_ptr<ServerImpl> srv, size_t worker, StreamHolder s, std::string remote)
      : srv_(std::move(srv)),
        worker_(worker),
        stream_(std::move(s)),
        remote_(std::move(remote)) {
    dl_ = std::make_shared<ConnDeadline>(Lowest().get_executor(), srv_->timeout());
    dl_->Bind(&Lowest(), this);
    Link(srv_->sessions(worker_));
    reader_.s = this;
    req_.remote_address = remote_;
    req_.off_loopback = !IsLoopbackClient(remote_);
    req_.sticky = &sticky_;
  }
  ~Session() override {
    dl_->Finish();
    LeaveBooks();
    if (!load_moved_) srv_->pool().Release(worker_);
  }

  asio::awaitable<void> Run();

  // ResponseWriter
  asio::awaitable<void> WriteSimple(unsigned status, std::string_view extra_fields, std::string_view body) override;
  asio::awaitable<CopyResult> WriteResponse(Response& r) override;
  asio::awaitable<ConnPtr> SwitchProtocols(const Response& r) override;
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
  bool Idle() const override { return idle_; }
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

  auto& Stream() {
    if constexpr (kTls) return *stream_;
    else return stream_;
  }
  tcp::socket& Lowest() {
    if constexpr (kTls) return stream_->next_layer();
    else return stream_;
  }
  int timeout() const { return srv_->timeout(); }

  // The serve loop, the watch and the request body (sessionserve.cpp).
  void Reset();
  asio::awaitable<void> Dispatch();
  void ClientGone();
  void StartWatch();
  void OnWatch(const error_code& ec, size_t n);
  asio::awaitable<void> StopWatch();
  asio::awaitable<void> StopBodyRead();
  asio::awaitable<Result<size_t>> ReadBody(asio::mutable_buffer b);
  asio::awaitable<bool> PrepareKeepAlive();
  asio::awaitable<void> Close();

  // The request's access log line and counters (sessionbooks.cpp).
  void BeginBooks();
  void EndBooks();
  RequestBooks Books() const;
  std::unique_ptr<TunnelEnd> TunnelBooks();

  // The request head (sessionhead.cpp).
  asio::awaitable<bool> ReadHead();
  asio::awaitable<void> RefuseHead(const error_code& ec);
  unsigned Validate(TargetForm& form);
  bool OtherVersion() const;

  // Answers (sessionwrite.cpp).
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  Framing AnswerHead(const Response& r, bool keep);
  asio::awaitable<CopyResult> CopyBody(Response& r, Framing framing);
  asio::awaitable<void> ServerError(unsigned status);
  asio::awaitable<void> RefuseBody();
  asio::awaitable<error_code> Write(std::string_view head, asio::const_buffer body = {});
  asio::awaitable<error_code> Send(std::span<asio::const_buffer> bufs);

  char* BodyBuf() {
    if (!body_buf_) body_buf_ = std::make_unique<char[]>(kBodyBuf + kChunkHeadRoom);
    return body_buf_.get();
  }
  // Starts to wait: the back of the list, which runs from the longest idle.
  void Requeue() {
    if (left_) return;
    Unlink();
    Link(srv_->sessions(worker_));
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
  std::shared_ptr<ConnDeadline> dl_;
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
  bool later_head_ = false;  // a head was read before on this connection
  // per request
  bool keep_ = false;      // the client allows another request on this connection
  bool http11_ = true;
  bool head_req_ = false;
  bool broken_ = false;    // framing of this connection is lost: close after the answer
  bool sent100_ = false;
  bool answered_ = false;
  bool chunk_data_ = false;  // some body data came: the next chunk line follows a CRLF
  bool refused_ = false;   // the body was malformed: the server answered 400 itself
  bool body_reading_ = false;    // a ReadBody is under way (perhaps a forwarder's, after its answer)
  bool body_abandoned_ = false;  // the exchange is over: a body read still under way ends
  std::optional<Error> body_err_;
  // books of the request: its start, what was answered, the bytes each way
  std::chrono::system_clock::time_point started_{};
  unsigned sent_status_ = 0;
  bool own_answer_ = false;
  std::int64_t sent_bytes_ = 0;
  std::int64_t body_in_ = 0;
  std::string sent_type_;
  std::string user_;
};

}  // namespace hw::http_server
