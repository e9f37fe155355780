// One client connection of the HTTP server: the serve loop, the handler task and the
// watch beside it, the request body, CONNECT take-over and the close.
#include "engine/server/sessionimpl.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <array>

#include "engine/base/chunkline.h"
#include "engine/io/httpread.h"
#include "engine/base/metrics.h"
#include "engine/io/tunnel.h"
#include "engine/server/h2server.h"
#include "engine/tls/tls.h"
#include "log/log.h"

namespace hw::http_server {

namespace {

// Bytes no well-formed body holds (as opposed to one that ended early).
bool MalformedBody(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

// The client connection itself failed (reset, closed under us, a deadline), as opposed
// to a request that ended early.
bool Lost(const error_code& ec, bool deadline) {
  return deadline || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted;
}

}  // namespace

std::string IoErrorText(const error_code& ec, bool timed_out) {
  if (timed_out) return "i/o timeout";
  if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream) {
    return "unexpected EOF";
  }
  return ReasonText(ec);
}

template <bool kTls>
void Session<kTls>::Reset() {
  keep_ = false;
  head_req_ = false;
  broken_ = false;
  sent100_ = false;
  answered_ = false;
  refused_ = false;
  chunk_data_ = false;
  body_abandoned_ = false;
  body_err_.reset();
  req_.body_refused = false;
  req_.body_pumping = false;
  req_.body = nullptr;
  req_.body_length = 0;
  req_.expect_continue = false;
  req_.body_pump.reset();
  req_.upgrade = false;
}

template <bool kTls>
asio::awaitable<void> Session<kTls>::Run() {
  if constexpr (kTls) {
    if (srv_->draining()) co_return;
    idle_ = true;
    dl_->ReadBy(DeadlineAfter(timeout()));
    auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server, kAwait);
    idle_ = false;
    if (ec) {
      MetricTlsFailed(TlsSide::kServer, dl_->fired() ? TlsFailure::kTimeout : TlsFailure::kHandshake);
      co_return;
    }
    MetricTlsHandshake(TlsSide::kServer, SSL_session_reused(stream_->native_handle()) == 1);
    dl_->ReadBy(kNever);
    if (AlpnPickedH2(stream_->native_handle())) {
      // HTTP/2 from here on: the books of this connection go with it.
      left_ = true;
      Unlink();
      load_moved_ = true;
      dl_->Finish();
      co_await ServeH2(srv_, worker_, MakeTlsConn(std::move(stream_), remote_), remote_);
      co_return;
    }
  }
  for (;;) {
    if (srv_->draining()) break;
    Reset();
    dl_->ReadBy(DeadlineAfter(timeout()));
    bool head = co_await ReadHead();
    if (!head) break;
    BeginBooks();
    if (req_.head.method() == bhttp::verb::connect) {
      co_await srv_->handler().ServeHTTP(*this, req_);
      if (hijacked_) co_return;
      EndBooks();
    } else {
      co_await Dispatch();
      if (hijacked_) co_return;  // switched protocols: a tunnel has the connection now
      EndBooks();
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
  auto [e] = co_await asio::co_spawn(Lowest().get_executor(), srv_->handler().ServeHTTP(*this, req_),
                                     asio::bind_cancellation_slot(handler_cancel_.slot(), kAwait));
  in_handler_ = false;
  dl_->WatchAt(kNever);
  handler_cancel_.slot().clear();
  co_await StopWatch();
  if (req_.body_pump) {
    auto pump = std::move(req_.body_pump);
    co_await pump->Stop();
  }
  co_await StopBodyRead();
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
  reactorop::AsyncReadSome(Stream(), buf_.prepare(kIdleRead),
                           asio::bind_cancellation_slot(watch_cancel_.slot(),
                                                        [this](error_code ec, size_t n) { OnWatch(ec, n); }));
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

// A forwarder may still be reading the body when its exchange ends (an upload sent beside
// its answer): that read ends here, before anything else reads this connection.
template <bool kTls>
asio::awaitable<void> Session<kTls>::StopBodyRead() {
  if (!body_reading_) co_return;
  body_abandoned_ = true;
  broken_ = true;
  error_code ignored;
  Lowest().cancel(ignored);
  while (body_reading_) co_await asio::post(Lowest().get_executor(), asio::use_awaitable);
}

template <bool kTls>
asio::awaitable<Result<size_t>> Session<kTls>::ReadBody(asio::mutable_buffer b) {
  if (!parser_ || parser_->is_done() || hijacked_) co_return size_t{0};
  if (body_err_) co_return *body_err_;
  if (body_abandoned_) co_return Error{"use of closed network connection", asio::error::operation_aborted};
  struct Reading {
    bool& on;
    explicit Reading(bool& f) : on(f) { on = true; }
    ~Reading() { on = false; }
  } reading{body_reading_};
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
      auto stuck = [this, &body, want = b.size()](const beast::flat_buffer& pending) {
        std::string_view d(static_cast<const char*>(pending.data().data()), pending.size());
        bool after_data = chunk_data_ || body.size < want;
        return parser_->chunked() && ChunkLinesBroken(d, after_data) ? error_code(bhttp::error::bad_chunk)
                                                                     : error_code();
      };
      auto [rec, n] = co_await SafeReadSome(Stream(), buf_, *parser_, stuck);
      ec = rec;
      got = b.size() - body.size;
    }
    if (got > 0) {
      chunk_data_ = true;
      body_in_ += static_cast<std::int64_t>(got);
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      broken_ = true;
      body_err_ = Error{IoErrorText(ec, dl_->fired()), ec};
      if (body_abandoned_) {
        // Stopped by the server itself once the exchange was over: nobody is gone.
      } else if (Lost(ec, dl_->fired())) {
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
  if (req_.body_pump && !req_.body_pump->Done()) co_return false;  // the forwarder reads it
  if (!parser_->is_done()) {
    // The forwarder still reads it, sending it on beside the answer.
    if (req_.body_pumping) co_return false;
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
ConnPtr Session<kTls>::Hijack() {
  if (hijacked_) return nullptr;
  hijacked_ = true;
  answered_ = true;
  dl_->Finish();
  LeaveBooks();
  std::string pending(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  std::unique_ptr<TunnelEnd> books = TunnelBooks();  // before the stream moves
  ConnPtr c;
  if constexpr (kTls) c = MakeTlsConn(std::move(stream_), remote_);
  else c = MakeTcpConn(std::move(stream_), remote_);
  if (c) {
    c->pending = std::move(pending);
    c->on_end = std::move(books);
  }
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
        auto [ec, n] = co_await reactorop::AsyncReadSome(Lowest(), asio::buffer(scratch, kBodyBuf), kAwait);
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
  IoPool* pool = &srv_->pool();
  size_t worker = worker_;
  if (StartPlainTunnel(client, onward, [pool, worker] { pool->Release(worker); })) return;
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

template <bool kTls>
asio::awaitable<void> Serve(std::shared_ptr<ServerImpl> srv, size_t worker, typename Session<kTls>::StreamHolder s,
                            std::string remote) {
  Session<kTls> session(std::move(srv), worker, std::move(s), std::move(remote));
  co_await session.Run();
}

asio::awaitable<void> ServeSession(std::shared_ptr<ServerImpl> srv, size_t worker, tcp::socket s,
                                   std::string remote) {
  return Serve<false>(std::move(srv), worker, std::move(s), std::move(remote));
}

asio::awaitable<void> ServeSession(std::shared_ptr<ServerImpl> srv, size_t worker, std::unique_ptr<TlsStream> s,
                                   std::string remote) {
  return Serve<true>(std::move(srv), worker, std::move(s), std::move(remote));
}

// The members of the other files are instantiated there.
template class Session<false>;
template class Session<true>;

}  // namespace hw::http_server
