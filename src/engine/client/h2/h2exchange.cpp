// One exchange over a pooled h2 connection: the request body going out, the answer's
// body coming in, and another try for a stream the destination refused.
#include "engine/client/h2/h2conn.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "engine/base/await.h"
#include "engine/client/h2/h2shared.h"
#include "engine/origin/gzip.h"

namespace hw {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBodyBuf = 32 * 1024;

// Runs a on ex (the connection's executor) and resumes the caller on its own.
template <class T>
asio::awaitable<T> Over(const asio::any_io_executor& ex, asio::awaitable<T> a) {
  auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  auto r = co_await asio::co_spawn(ex, wrapped(std::move(a)), asio::use_awaitable);
  co_return std::move(*r);
}

// Cancels the stream on its connection unless it ended.
struct StreamHold {
  StreamHold(std::shared_ptr<H2Conn> c, H2StreamPtr s) : conn(std::move(c)), st(std::move(s)) {}
  StreamHold(StreamHold&&) = default;
  std::shared_ptr<H2Conn> conn;
  H2StreamPtr st;
  ~StreamHold() {
    if (conn && st) asio::post(conn->Executor(), [c = conn, s = st] { c->Cancel(s); });
  }
  void Done() { st.reset(); }
};

// The request body going out on its stream while the answer comes in: a task on the
// requester's executor, so that an origin may answer (and echo) before the body ends.
class H2Upload : public BodyPump, public std::enable_shared_from_this<H2Upload> {
 public:
  H2Upload(const asio::any_io_executor& ex, std::shared_ptr<H2Conn> conn, H2StreamPtr st, BodyReader* body,
           std::optional<std::uint64_t> length)
      : cv_(ex, Clock::time_point::max()), conn_(std::move(conn)), st_(std::move(st)), body_(body), length_(length) {}

  void Start() {
    asio::co_spawn(cv_.get_executor(), Run(shared_from_this()), asio::detached);
  }
  bool Done() const override { return done_; }
  bool BodyRead() const { return body_read_; }
  // The request body's own failure (the client's side), once done.
  const std::optional<Error>& Failure() const { return err_; }
  asio::awaitable<void> Join() {
    while (!done_) co_await cv_.async_wait(kAwait);
  }
  // The answer is complete (or given up): the rest of the body is not wanted.
  asio::awaitable<void> Stop() override {
    if (!done_ && !stop_) {
      stop_ = true;
      asio::post(conn_->Executor(), [c = conn_, s = st_] { c->Cancel(s); });
    }
    co_await Join();
  }

 private:
  asio::awaitable<void> Run(std::shared_ptr<H2Upload> self) {
    try {
      co_await Pump();
    } catch (const std::exception& e) {
      if (!err_) err_ = MakeError(e.what());
    }
    body_ = nullptr;
    done_ = true;
    cv_.cancel();
  }

  asio::awaitable<void> Pump() {
    std::uint64_t sent = 0;
    const std::uint64_t length = length_.value_or(0);
    std::string buf;
    while (!stop_) {
      size_t want = kBodyBuf;
      if (length_) want = static_cast<size_t>(std::min<std::uint64_t>(want, length - sent));
      buf.resize(want);
      size_t n = 0;
      if (want > 0) {
        body_read_ = true;
        auto r = co_await body_->Read(asio::buffer(buf.data(), want));
        if (!r) {
          err_ = r.error();
          break;
        }
        n = *r;
      }
      if (stop_) co_return;
      sent += n;
      const bool last = n == 0 || (length_ && sent == length);
      if (n == 0 && length_ && sent != length) {
        err_ = MakeError("http: ContentLength=" + std::to_string(length) + " with Body length " +
                         std::to_string(sent));
        break;
      }
      buf.resize(n);
      auto s = co_await Over(conn_->Executor(), conn_->Send(st_, std::move(buf), last));
      if (!s || last) co_return;  // an answer that came first (or the stream's failure) tells the reader
      buf = std::string();
    }
    // The destination must not wait for a body that will not come.
    if (err_) asio::post(conn_->Executor(), [c = conn_, s = st_] { c->Cancel(s); });
  }

  asio::steady_timer cv_;  // woken when done
  std::shared_ptr<H2Conn> conn_;
  H2StreamPtr st_;
  BodyReader* body_;
  const std::optional<std::uint64_t> length_;
  bool body_read_ = false;
  bool stop_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

class H2Body : public BodyReader {
 public:
  H2Body(StreamHold h, std::shared_ptr<H2Upload> up) : h_(std::move(h)), up_(std::move(up)) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (!h_.st) {
      if (failed_) co_return MakeError("use of closed network connection");
      co_return size_t{0};
    }
    if (buf.size() == 0) co_return size_t{0};
    auto n = co_await Over(h_.conn->Executor(), h_.conn->Read(h_.st, static_cast<char*>(buf.data()), buf.size()));
    if (n && *n > 0) co_return *n;
    if (up_) {
      // The body stops with the answer; a failure of its own is the exchange's.
      co_await up_->Stop();
      if (up_->Failure()) n = *up_->Failure();
      up_.reset();
    }
    if (!n) {
      failed_ = true;
      h_.Done();
      co_return n.error();
    }
    // The stream ended: its trailers, taken in before, change no more.
    for (auto& f : h_.st->trailers) {
      if (f.name.empty() || f.name[0] == ':') continue;
      trailers_.insert(f.name, f.value);
    }
    h_.Done();
    co_return size_t{0};
  }
  const Fields* Trailers() const override {
    return trailers_.begin() != trailers_.end() ? &trailers_ : nullptr;
  }

 private:
  StreamHold h_;
  std::shared_ptr<H2Upload> up_;
  bool failed_ = false;
  Fields trailers_;
};

class NoBody : public BodyReader {
 public:
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer) override { co_return size_t{0}; }
};

}  // namespace

asio::awaitable<H2Pool::Outcome> H2Pool::Exchange(const std::string& key, ClientRequest& req, DialFunc dial) {
  for (int attempt = 0;; ++attempt) {
    auto pick = co_await Acquire(key);
    std::shared_ptr<H2Conn> conn = std::move(pick.conn);
    if (!conn) {
      if (pick.http1) co_return Outcome{};  // the caller's pool first
      auto c = co_await dial();
      if (!c) co_return Outcome{Result<Response>(c.error()), nullptr};
      conn = Settle(key, std::move(pick.ticket), c.value());
      if (!conn) co_return Outcome{std::nullopt, std::move(c.value())};
    }
    bool refused = false;
    auto res = co_await RoundTrip(std::move(conn), req, &refused);
    if (res || !refused || attempt >= 2) co_return Outcome{std::move(res), nullptr};
  }
}

asio::awaitable<Result<Response>> H2Pool::RoundTrip(std::shared_ptr<H2Conn> conn, ClientRequest& req,
                                                    bool* refused) {
  const bool head_req = req.head.method() == bhttp::verb::head;
  const bool has_ae = req.head.find(bhttp::field::accept_encoding) != req.head.end();
  const bool has_range = req.head.find(bhttp::field::range) != req.head.end();
  const bool asked_gzip = !has_ae && !has_range && !head_req;
  const bool has_body = req.body != nullptr && !(req.body_length && *req.body_length == 0);
  auto fields = via_proxy_ ? H2ProxyRequestFields(req, asked_gzip, proxy_auth_) : H2RequestFields(req, asked_gzip);
  const auto& cex = conn->Executor();

  auto opened = co_await Over(cex, conn->Open(std::move(fields), has_body, refused));
  if (!opened) co_return opened.error();
  StreamHold hold{conn, std::move(opened.value())};

  std::shared_ptr<H2Upload> up;
  if (has_body) {
    up = std::make_shared<H2Upload>(co_await asio::this_coro::executor, conn, hold.st, req.body, req.body_length);
    up->Start();
  }

  bool ended = false;
  bool unprocessed = false;
  auto head = co_await Over(cex, conn->WaitHead(hold.st, &ended, &unprocessed));
  if (!head) {
    if (up) {
      co_await up->Stop();
      if (up->Failure()) co_return *up->Failure();
    }
    *refused = unprocessed && !(up && up->BodyRead());  // nothing of the request is lost on a retry
    co_return head.error();
  }
  Response resp;
  auto gz = H2ResponseHead(head.value(), head_req, asked_gzip, resp);
  if (!gz || resp.bodiless || ended) {
    // Nothing more comes from the destination: the body stops here (an early 413, say).
    if (up) {
      co_await up->Stop();
      if (up->Failure()) co_return *up->Failure();
    }
    if (!gz) co_return gz.error();
    if (!resp.bodiless) resp.body_length = 0;
    if (ended) hold.Done();
    resp.body = std::make_unique<NoBody>();
    co_return std::move(resp);
  }
  if (up && !up->Done()) req.body_pump = up;  // the server waits for it before the next request
  std::unique_ptr<BodyReader> body = std::make_unique<H2Body>(std::move(hold), std::move(up));
  if (*gz) body = NewGzipReader(std::move(body));
  resp.body = std::move(body);
  co_return std::move(resp);
}

}  // namespace hw
