// What the transport's parts share: a request's route, the exchange over one connection
// with the upload of its body, and the transport itself.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/client/transport.h"
#include "engine/base/await.h"
#include "engine/client/h2/h2conn.h"
#include "engine/origin/pool.h"

namespace hw::transportshared {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// What a passed time bound does to the socket an operation waits on.
inline std::function<void()> Closing(tcp::socket::lowest_layer_type& s) {
  return [&s] {
    error_code ig;
    s.close(ig);
  };
}
inline std::function<void()> Cancelling(tcp::socket::lowest_layer_type& s) {
  return [&s] {
    error_code ig;
    s.cancel(ig);
  };
}

// Where one request goes and how.
struct Route {
  std::string key;            // pool key
  std::string dial_host;      // first hop
  std::string dial_port;
  bool first_hop_tls = false;  // TLS towards the first hop (proxy or destination)
  bool via_proxy = false;      // the first hop is a proxy
  bool tunnel = false;         // https through a proxy: CONNECT, then TLS to the destination
  bool absolute_form = false;  // plain request through a proxy
  bool refuse_loopback = false;  // direct, for a client off this host's loopback
  std::optional<AuthInfo> auth;
  std::string dest_host;  // destination without brackets
  std::string dest_port;
};

// The rest of a request body, sent by a task of its own while the answer is read: an
// origin that answers as it reads (an echo, a streaming transform) fills the answer's
// direction while the body still arrives, and a sequential exchange would stall on both.
// The task runs on the exchange's executor (the body reader belongs to the client
// connection there).
struct Upload {
  explicit Upload(const asio::any_io_executor& ex) : event(ex) {}

  OriginConn* c = nullptr;      // written to; alive until the task ends (see LetGo)
  OriginConnPtr conn;           // holds c once its users let go before the task ended
  ClientRequest* req = nullptr;  // touched only until stop
  BodyReader* body = nullptr;    // likewise
  bool chunked = false;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;
  bool stop = false;  // nobody needs the rest: read no more, leave the request alone
  bool done = false;
  bool ok = false;  // the whole body went out
  bool read_failed = false;
  bool write_failed = false;
  std::optional<Error> err;
  char chunk_prefix[24];
  asio::steady_timer event;  // cancelled when done

  // Until the task has ended; returns early when the waiter is cancelled.
  asio::awaitable<void> Wait() {
    if (done) co_return;
    event.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await event.async_wait(kAwait);
    (void)ec;
  }
  // Stops the task at its next step; a write under way ends with the connection.
  void Abandon() {
    stop = true;
    Reset();
  }
  // A reset: body bytes the origin has not taken must not hold the connection open
  // behind them (set on the socket closed here: destroying it would turn it off again).
  void Reset() {
    if (!c || !c->Socket().is_open()) return;
    error_code ig;
    c->Socket().set_option(asio::socket_base::linger(true, 0), ig);
    c->Socket().close(ig);
  }
  void End() {
    done = true;
    if (!stop && req) req->body_pumping = false;
    event.cancel();
  }
};

// While the upload may still write on c, stops it and lets its task keep c to its end
// (c is then null); otherwise leaves c alone.
inline void LetGo(const std::shared_ptr<Upload>& up, OriginConnPtr& c) {
  if (up && !up->done && c) {
    up->Abandon();
    up->conn = std::move(c);
  }
}

// What an exchange went through, for the decision to retry on a fresh connection.
struct Progress {
  size_t first_piece = 0;      // body bytes kept in the body scratch (sent again on a retry)
  bool first_read = false;     // the first piece has been read from the request body
  bool body_ended = false;     // the request body gave its end with the first piece
  bool more_consumed = false;  // body bytes beyond the first piece were consumed
  bool response_bytes = false;
};

// One request written and its answer's head read over one connection. The body the
// request carries is pumped through the connection's scratch buffer; pg survives a retry
// on a fresh connection.
struct OneExchange {
  OneExchange(OriginConn& conn, ClientRequest& rq, const Route& rt, Progress& p)
      : c(conn),
        req(rq),
        r(rt),
        pg(p),
        head_req(rq.head.method() == bhttp::verb::head),
        has_body(rq.body != nullptr && !(rq.body_length && *rq.body_length == 0)),
        chunked(has_body && !rq.body_length),
        expect(has_body && rq.expect_continue),
        length(rq.body_length.value_or(0)) {}

  OriginConn& c;
  ClientRequest& req;
  const Route& r;
  Progress& pg;
  const bool head_req;
  const bool has_body;
  const bool chunked;
  const bool expect;  // the head asks for 100-continue before the body
  const std::uint64_t length;
  bool asked_gzip = false;  // we, not the client, asked for gzip
  std::uint64_t sent_body = 0;
  bool write_failed = false;
  bool body_sent = true;
  bool rest_pending = false;  // the body's rest goes out beside the answer (StartUpload)
  std::shared_ptr<Upload> up;
  std::optional<bhttp::status> early;  // a final answer read before the body went out
  char chunk_prefix[24];

  // The request.
  void ComposeHead();
  asio::awaitable<Result<void>> SendRequest();
  asio::awaitable<Result<void>> SendWithContinue();
  // The answer.
  asio::awaitable<error_code> ReadHead();
  asio::awaitable<error_code> ReadFinalHead();
  std::shared_ptr<Upload> StartUpload(const asio::any_io_executor& ex);

 private:
  Error WriteError(const error_code& ec) {
    write_failed = true;
    return MakeError(ReasonText(ec), ec);
  }
  Result<void> CheckLength() const;
  asio::awaitable<Result<size_t>> ReadPiece();
  asio::awaitable<error_code> SendPiece(size_t n, bool with_head, bool last);
  asio::awaitable<Result<void>> SendHeadAndBody();
  asio::awaitable<Result<void>> SendBodyAfterHead();
  asio::awaitable<Result<bool>> AwaitContinue();
  asio::awaitable<Result<void>> AnswerInstead(Result<void> failed);
};

class TransportImpl : public Transport {
 public:
  TransportImpl(int t, std::shared_ptr<ClientTlsConfig> tls)
      : t_(t),
        proxy_tls_(std::move(tls)),
        pool_(std::make_shared<ConnPool>(std::chrono::seconds(t > 0 ? 2 * t : 0))),
        h2_(std::make_shared<H2Pool>(t)) {}

  ~TransportImpl() override {
    pool_->CloseIdle();
    h2_->CloseIdle();
  }

  asio::awaitable<Result<Response>> RoundTrip(ClientRequest& req) override;
  void CloseIdleConnections() override {
    pool_->CloseIdle();
    h2_->CloseIdle();
  }
  void SetProxy(ProxyFunc f) override { proxy_ = std::move(f); }
  void Adopt(const ClientRequest& req, OriginConnPtr c) override {
    auto r = Choose(req);
    if (!r || !c) return;
    c->MarkIdle();
    pool_->Put(r.value().key, std::move(c));
  }

 private:
  Result<Route> Choose(const ClientRequest& req);
  // h2: offer HTTP/2 to the destination by ALPN.
  asio::awaitable<Result<OriginConnPtr>> Connect(const Route& r, bool h2 = false);
  asio::awaitable<Result<Response>> Exchange(OriginConnPtr& c, ClientRequest& req, const Route& r,
                                             Progress& pg);
  // The response for the head just read; the connection goes to its body or back idle.
  Result<Response> Answer(OriginConnPtr& cp, OneExchange& x);
  std::shared_ptr<ssl::context> DefaultCtx() {
    std::call_once(default_once_, [this] { default_ctx_ = DefaultClientContext(); });
    return default_ctx_;
  }

  const int t_;
  std::shared_ptr<ClientTlsConfig> proxy_tls_;
  std::shared_ptr<ConnPool> pool_;
  std::shared_ptr<H2Pool> h2_;
  ProxyFunc proxy_;
  std::once_flag default_once_;
  std::shared_ptr<ssl::context> default_ctx_;
};

}  // namespace hw::transportshared
