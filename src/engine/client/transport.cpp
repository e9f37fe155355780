#include "engine/client/transport.h"
#include "engine/base/metrics.h"
#include "engine/io/httpread.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/await.h"
#include "engine/base/deadline.h"
#include "engine/origin/dialer.h"
#include "engine/origin/gzip.h"
#include "engine/client/h2/h2conn.h"
#include "engine/origin/hopfields.h"
#include "engine/base/hostport.h"
#include "engine/origin/pool.h"
#include "text.h"

namespace hw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBodyBuf = 32 * 1024;
constexpr auto kContinueWait = std::chrono::seconds(5);

// What a passed time bound does to the socket an operation waits on.
std::function<void()> Closing(tcp::socket::lowest_layer_type& s) {
  return [&s] {
    error_code ig;
    s.close(ig);
  };
}
std::function<void()> Cancelling(tcp::socket::lowest_layer_type& s) {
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

bool Idempotent(bhttp::verb m) {
  switch (m) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::options:
    case bhttp::verb::trace:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
      return true;
    default:
      return false;
  }
}

// Hands back a connection whose answer ended cleanly, with nothing read beyond it.
void ParkIfClean(ConnPool& pool, std::unique_ptr<StickySlot>* sticky, const std::string& key, OriginConnPtr& c,
                 bool reusable) {
  c->DropParser();
  if (reusable && !c->HasReadAhead()) {
    c->MarkIdle();
    pool.Park(sticky, key, std::move(c));
  }
  c.reset();
}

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
void LetGo(const std::shared_ptr<Upload>& up, OriginConnPtr& c) {
  if (up && !up->done && c) {
    up->Abandon();
    up->conn = std::move(c);
  }
}

asio::awaitable<void> SendRest(std::shared_ptr<Upload> up) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  auto& buf = up->c->BodyScratch();
  if (buf.size() < kBodyBuf) buf.resize(kBodyBuf);
  for (;;) {
    size_t want = kBodyBuf;
    if (!up->chunked) {
      std::uint64_t left = up->length - up->sent;
      if (left == 0) break;
      want = static_cast<size_t>(std::min<std::uint64_t>(want, left));
    }
    auto n = co_await up->body->Read(asio::buffer(buf.data(), want));
    if (up->stop) break;
    if (!n) {
      // The exchange fails with the body's error: its wait for the answer ends here,
      // and any read it starts later fails at once.
      up->read_failed = true;
      up->err = n.error();
      up->Reset();
      break;
    }
    if (*n == 0) break;
    up->sent += *n;
    std::array<asio::const_buffer, 3> bufs;
    size_t k = 0;
    if (up->chunked) {
      int len = std::snprintf(up->chunk_prefix, sizeof up->chunk_prefix, "%zx\r\n", *n);
      bufs[k++] = asio::buffer(up->chunk_prefix, static_cast<size_t>(len));
    }
    bufs[k++] = asio::buffer(buf.data(), *n);
    if (up->chunked) bufs[k++] = asio::buffer(kCrlf.data(), kCrlf.size());
    auto ec = co_await up->c->Write(std::span<const asio::const_buffer>(bufs.data(), k));
    if (up->stop) break;
    if (ec) {
      up->write_failed = true;
      up->err = MakeError(ReasonText(ec), ec);
      break;
    }
  }
  if (!up->stop && !up->err) {
    if (!up->chunked && up->sent != up->length) {
      up->err = MakeError("http: ContentLength=" + std::to_string(up->length) + " with Body length " +
                          std::to_string(up->sent));
    } else if (up->chunked) {
      std::array<asio::const_buffer, 1> last{asio::buffer(kLastChunk.data(), kLastChunk.size())};
      auto ec = co_await up->c->Write(last);
      if (ec && !up->stop) {
        up->write_failed = true;
        up->err = MakeError(ReasonText(ec), ec);
      }
    }
    up->ok = !up->stop && !up->err;
  }
  up->End();
}

// The transfer codings of an answer's body other than the final chunked that the parser
// undoes, as the origin named them. False: the framing is faulty (chunked not last or
// twice, or codings beside a Content-Length).
bool BodyCodings(const bhttp::fields& f, const ResponseParser& p, std::vector<std::string>& out) {
  bool any = false;
  for (auto& x : f) {
    if (x.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view v = x.value();
    for (;;) {
      size_t comma = v.find(',');
      std::string_view t = Trim(v.substr(0, comma));
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!any) return true;
  if (p.content_length()) return false;
  if (p.chunked()) {
    if (out.empty() || !IEquals(out.back(), "chunked")) return false;
    out.pop_back();
  }
  std::erase_if(out, [](const std::string& t) { return IEquals(t, "identity"); });
  for (auto& t : out) {
    if (IEquals(Trim(std::string_view(t).substr(0, t.find(';'))), "chunked")) return false;
  }
  return true;
}

// The response body, streamed from the connection; hands the connection back at a
// clean end.
class ConnBody : public BodyReader {
 public:
  enum class Mode { kLength, kParser };
  ConnBody(OriginConnPtr c, Mode m, std::uint64_t remaining, bool reusable, std::shared_ptr<ConnPool> pool,
           std::string key, std::unique_ptr<StickySlot>* sticky)
      : c_(std::move(c)),
        mode_(m),
        remaining_(remaining),
        reusable_(reusable),
        pool_(std::move(pool)),
        key_(std::move(key)),
        sticky_(sticky) {}
  ~ConnBody() override { LetGo(up_, c_); }

  // The request body still goes out on the connection: a 2xx answer ends once it has.
  void SetUpload(std::shared_ptr<Upload> up) { up_ = std::move(up); }

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (!c_) {
      if (failed_) co_return MakeError("use of closed network connection");
      co_return size_t{0};
    }
    if (buf.size() == 0) co_return size_t{0};
    if (mode_ == Mode::kLength) co_return co_await ReadCounted(buf);
    co_return co_await ReadParsed(buf);
  }

  const bhttp::fields* Trailers() const override { return has_trailers_ ? &trailers_ : nullptr; }

 private:
  asio::awaitable<Result<size_t>> ReadCounted(asio::mutable_buffer buf) {
    if (remaining_ == 0) {
      co_await Finish();
      co_return size_t{0};
    }
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
    auto [ec, n] = co_await c_->ReadSome(asio::buffer(buf.data(), want));
    if (n == 0 && ec) co_return Fail(ec == asio::error::eof ? bhttp::error::partial_message : ec);
    remaining_ -= n;
    if (remaining_ == 0) co_await Finish();
    co_return n;
  }

  asio::awaitable<Result<size_t>> ReadParsed(asio::mutable_buffer buf) {
    auto& p = c_->Parser();
    for (;;) {
      if (p.is_done()) {
        co_await Finish();
        co_return size_t{0};
      }
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      p.get().body().more = true;
      auto [ec, unused] = co_await c_->ReadParsed();
      (void)unused;
      size_t n = buf.size() - p.get().body().size;
      if (ec && ec != bhttp::error::need_buffer) co_return Fail(ec);
      if (p.is_done()) TakeTrailers(p.get());
      if (n > 0) {
        if (p.is_done()) co_await Finish();
        co_return n;
      }
    }
  }

  // The answer's fields were moved out with its head: what the parser holds at the end
  // came behind the last chunk.
  void TakeTrailers(const bhttp::fields& f) {
    for (auto& x : f) {
      if (IsFramingField(x.name())) continue;
      trailers_.insert(x.name(), x.name_string(), x.value());
      has_trailers_ = true;
    }
  }

  Error Fail(const error_code& ec) {
    LetGo(up_, c_);
    c_.reset();
    failed_ = true;
    return MakeError(ec == bhttp::error::partial_message ? "unexpected EOF" : ReasonText(ec), ec);
  }
  asio::awaitable<void> Finish() {
    if (up_ && !up_->stop) co_await up_->Wait();
    if (up_) {
      reusable_ = reusable_ && up_->ok;
      LetGo(up_, c_);  // only while the upload still runs
    }
    if (c_) ParkIfClean(*pool_, sticky_, key_, c_, reusable_);
  }

  OriginConnPtr c_;
  Mode mode_;
  std::uint64_t remaining_;
  bool reusable_;
  bool failed_ = false;
  std::shared_ptr<ConnPool> pool_;
  std::string key_;
  std::unique_ptr<StickySlot>* sticky_;
  std::shared_ptr<Upload> up_;
  bhttp::fields trailers_;
  bool has_trailers_ = false;
};

class EmptyBody : public BodyReader {
 public:
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer) override { co_return size_t{0}; }
};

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

Result<Route> TransportImpl::Choose(const ClientRequest& req) {
  Route r;
  const RequestUrl& u = req.url;
  const bool https = u.scheme == "https";
  if (u.scheme != "http" && !https) return MakeError("unsupported protocol scheme \"" + u.scheme + "\"");
  if (u.host.empty()) return MakeError("http: no Host in request URL");
  r.dest_host = StripBrackets(u.host);
  r.dest_port = u.port.empty() ? (https ? "443" : "80") : u.port;
  const std::string dest = u.host + ":" + r.dest_port;
  std::optional<ProxyChoice> pc;
  if (proxy_) pc = proxy_(u);
  if (!pc) {
    r.dial_host = r.dest_host;
    r.dial_port = r.dest_port;
    r.first_hop_tls = https;
    r.key.reserve(dest.size() + 4);
    r.key.append(https ? "ds|" : "d|").append(dest);
    // Such clients never share a connection dialed for a loopback one.
    r.refuse_loopback = req.off_loopback;
    if (r.refuse_loopback) r.key.append("|o");
    return r;
  }
  if (pc->tls && !proxy_tls_) return MakeError("tls: no client settings for the proxy");
  SplitAddress(pc->address, r.dial_host, r.dial_port);
  if (r.dial_port.empty()) r.dial_port = pc->tls ? "443" : "80";
  r.via_proxy = true;
  r.first_hop_tls = pc->tls;
  r.tunnel = https;
  r.absolute_form = !https;
  r.auth = pc->auth;
  r.key = std::string(pc->tls ? "ps|" : "p|") + pc->address + (https ? "|s|" : "|") + dest;
  if (r.auth) r.key += "|" + r.auth->User + ":" + r.auth->Token;
  return r;
}

// A TLS client session over next (a socket, or a TLS stream to a proxy); lowest is the
// socket underneath, closed when the handshake outlasts t seconds.
template <class Next>
asio::awaitable<Result<std::unique_ptr<ssl::stream<Next>>>> HandshakeOver(Next next, const std::string& sni,
                                                                         const std::string& verify_host,
                                                                         bool verify, ssl::context& ctx, int t,
                                                                         bool h2 = false) {
  auto out = std::make_unique<ssl::stream<Next>>(std::move(next), ctx);
  if (!sni.empty()) SSL_set_tlsext_host_name(out->native_handle(), sni.c_str());
  // A kept ticket of the upstream proxy, where ctx keeps any (the forwarder's settings).
  OfferSession(ctx.native_handle(), out->native_handle());
  if (verify) {
    out->set_verify_mode(ssl::verify_peer);
    out->set_verify_callback(ssl::host_name_verification(verify_host));
  }
  if (h2) OfferH2(out->native_handle());
  auto& lowest = out->lowest_layer();
  TimeBound wd(lowest.get_executor(), t, Closing(lowest));
  auto [ec] = co_await out->async_handshake(ssl::stream_base::client, kAwait);
  if (wd.expired()) {
    MetricTlsFailed(TlsSide::kClient, TlsFailure::kTimeout);
    co_return MakeError("tls: handshake timeout", asio::error::timed_out);
  }
  if (ec) {
    MetricTlsFailed(TlsSide::kClient, TlsFailure::kHandshake);
    std::string why = ReasonText(ec);
    if (why.rfind("tls: ", 0) != 0) why = "tls: " + why;
    co_return MakeError(why, ec);
  }
  MetricTlsHandshake(TlsSide::kClient, SSL_session_reused(out->native_handle()) == 1);
  co_return std::move(out);
}

// Asks the proxy on s for a tunnel to the destination.
template <class Stream>
asio::awaitable<Result<void>> ProxyConnect(Stream& s, tcp::socket& lowest, const Route& r, int t) {
  std::string dest = JoinHostPort(r.dest_host, r.dest_port);
  std::string head = "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n";
  if (r.auth) head += "Proxy-Authorization: Basic " + Base64Encode(r.auth->User + ":" + r.auth->Token) + "\r\n";
  head += "\r\n";
  TimeBound wd(lowest.get_executor(), t, Closing(lowest));
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(head), kAwait);
  (void)wn;
  if (wec) co_return MakeError(wd.expired() ? "proxyconnect tcp: i/o timeout" : ReasonText(wec), wec);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);
  auto [rec, rn] = co_await SafeReadHeader(s, buf, p);
  (void)rn;
  if (rec) co_return MakeError(wd.expired() ? "proxyconnect tcp: i/o timeout" : ReasonText(rec), rec);
  if (p.get().result_int() != 200) {
    co_return MakeError(std::to_string(p.get().result_int()) + " " + std::string(p.get().reason()));
  }
  if (buf.size() > 0) co_return MakeError("proxy sent bytes behind its CONNECT reply");
  co_return Result<void>{};
}

asio::awaitable<Result<OriginConnPtr>> TransportImpl::Connect(const Route& r, bool h2) {
  auto d = co_await Dial(r.dial_host, r.dial_port, t_, t_, nullptr, r.refuse_loopback);
  if (!d) co_return d.error();
  tcp::socket sock = std::move(d.value());
  if (!r.first_hop_tls && !r.tunnel) co_return std::make_unique<OriginConn>(std::move(sock));

  // Towards the destination: the system trust store and its name.
  std::string sni;
  if (!IsIpLiteral(r.dest_host)) sni = r.dest_host;
  if (!r.via_proxy) {
    auto ctx = DefaultCtx();
    auto s = co_await HandshakeOver(std::move(sock), sni, r.dest_host, true, *ctx, t_, h2);
    if (!s) co_return s.error();
    co_return std::make_unique<OriginConn>(std::move(s.value()));
  }
  if (!r.first_hop_tls) {
    // A plain proxy: CONNECT, then TLS inside the tunnel.
    auto pc = co_await ProxyConnect(sock, sock, r, t_);
    if (!pc) co_return pc.error();
    auto ctx = DefaultCtx();
    auto s = co_await HandshakeOver(std::move(sock), sni, r.dest_host, true, *ctx, t_, h2);
    if (!s) co_return s.error();
    co_return std::make_unique<OriginConn>(std::move(s.value()));
  }
  // A TLS proxy: its own settings (its name, its verification policy).
  auto first = co_await HandshakeOver(std::move(sock), proxy_tls_->server_name, r.dial_host, false,
                                      *proxy_tls_->ctx, t_);
  if (!first) co_return first.error();
  std::unique_ptr<TlsStream> to_proxy = std::move(first.value());
  if (!r.tunnel) co_return std::make_unique<OriginConn>(std::move(to_proxy));
  auto pc = co_await ProxyConnect(*to_proxy, to_proxy->next_layer(), r, t_);
  if (!pc) co_return pc.error();
  auto ctx = DefaultCtx();
  auto s = co_await HandshakeOver(std::move(*to_proxy), sni, r.dest_host, true, *ctx, t_, h2);
  if (!s) co_return s.error();
  co_return std::make_unique<OriginConn>(std::move(s.value()));
}

asio::awaitable<Result<Response>> TransportImpl::RoundTrip(ClientRequest& req) {
  auto route = Choose(req);
  if (!route) co_return route.error();
  const Route& r = route.value();
  req.hop = r.via_proxy ? MetricRoute::kUpstream : MetricRoute::kDirect;
  req.peer = r.via_proxy ? r.dial_host : r.dest_host;
  auto ex = co_await asio::this_coro::executor;
  // A switch of protocols needs the connection itself as a tunnel's end.
  if (req.upgrade && r.tunnel && r.first_hop_tls) {
    co_return MakeError("upgrade through a TLS proxy to an https destination is not supported");
  }
  // TLS to the destination: HTTP/2 when it picks it (never for an upgrade, which HTTP/2
  // has not); else the connection dialed for it.
  OriginConnPtr dialed;
  if (((r.first_hop_tls && !r.via_proxy) || r.tunnel) && !req.upgrade) {
    auto h2 = co_await h2_->Exchange(r.key, req, [&] { return Connect(r, true); });
    if (h2.done) {
      if (*h2.done) req.hop = MetricRoute::kH2;
      co_return std::move(*h2.done);
    }
    dialed = std::move(h2.http1);
  }
  Progress pg;
  OriginConnPtr spare_buf_owner;
  for (int attempt = 0;; ++attempt) {
    OriginConnPtr c;
    // An exchange given up for a client that went away: reset the connection, so that
    // request bytes the origin has not taken do not hold it open behind them.
    struct AbortIfGone {
      OriginConnPtr& c;
      const ClientRequest& req;
      ~AbortIfGone() {
        if (!c || !req.client_gone) return;
        boost::system::error_code ig;
        auto& s = c->Socket();
        if (!s.is_open()) return;
        // Closed here: a socket destroyed with linger set has it turned off again.
        s.set_option(asio::socket_base::linger(true, 0), ig);
        s.close(ig);
      }
    } abort_if_gone{c, req};
    bool reused = false;
    if (attempt == 0 && dialed) {
      c = std::move(dialed);
    } else if (attempt == 0) {
      c = pool_->TakeParked(req.sticky, r.key);
      if (c && !c->LooksAlive()) c.reset();
      for (int i = 0; !c && i < 3; ++i) {
        c = pool_->Get(r.key, ex);
        if (!c) break;
        if (!c->LooksAlive()) c.reset();
      }
      reused = c != nullptr;
    }
    if (!c) {
      auto cr = co_await Connect(r);
      if (!cr) co_return cr.error();
      c = std::move(cr.value());
    }
    if (spare_buf_owner) {
      c->BodyScratch().swap(spare_buf_owner->BodyScratch());  // keeps the first piece
      spare_buf_owner.reset();
    }
    auto res = co_await Exchange(c, req, r, pg);
    if (res) co_return res;
    const auto& code = res.error().code;
    const bool closed = code == asio::error::eof || code == asio::error::connection_reset ||
                        code == asio::error::connection_aborted || code == asio::error::broken_pipe ||
                        code == bhttp::error::end_of_stream || code == bhttp::error::partial_message ||
                        code == ssl::error::stream_truncated;
    // Only a request that may be repeated goes out again, and only when nothing of its
    // answer came: the origin may have acted on it before the connection went.
    const bool retry = reused && attempt == 0 && Idempotent(req.head.method()) && !pg.response_bytes &&
                       !pg.more_consumed && closed;
    if (!retry) co_return res.error();
    spare_buf_owner = std::move(c);
  }
}

void OneExchange::ComposeHead() {
  std::string& w = c.HeadScratch();
  w.clear();
  w.append(req.head.method_string());
  w.push_back(' ');
  if (r.absolute_form) {
    w.append(req.url.scheme).append("://").append(req.url.HostPort());
  }
  w.append(req.url.path_query.empty() ? std::string_view("/") : std::string_view(req.url.path_query));
  w.append(" HTTP/1.1\r\n");
  bool has_host = false, has_ae = false, has_range = false;
  for (auto& f : req.head) {
    const auto name = f.name();
    if (IsFramingField(name) || name == bhttp::field::expect || name == bhttp::field::te) continue;
    if (name == bhttp::field::proxy_authorization && r.auth && r.absolute_form) continue;
    if (name == bhttp::field::host) has_host = true;
    if (name == bhttp::field::accept_encoding) has_ae = true;
    if (name == bhttp::field::range) has_range = true;
    w.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  if (!has_host) w.append("Host: ").append(req.url.HostPort()).append("\r\n");
  if (r.absolute_form && r.auth) {
    w.append("Proxy-Authorization: Basic ").append(Base64Encode(r.auth->User + ":" + r.auth->Token)).append("\r\n");
  }
  if (req.upgrade) w.append("Connection: Upgrade\r\n");
  if (chunked) {
    w.append("Transfer-Encoding: chunked\r\n");
  } else if (has_body) {
    w.append("Content-Length: ").append(std::to_string(*req.body_length)).append("\r\n");
  } else if (req.body || req.head.method() == bhttp::verb::post || req.head.method() == bhttp::verb::put ||
             req.head.method() == bhttp::verb::patch) {
    w.append("Content-Length: 0\r\n");
  }
  asked_gzip = !has_ae && !has_range && !head_req;
  if (asked_gzip) w.append("Accept-Encoding: gzip\r\n");
  if (expect) w.append("Expect: 100-continue\r\n");
  w.append("\r\n");
}

// Head and body in one go; an origin that answers and stops reading (a refused upload)
// has its answer taken instead.
asio::awaitable<Result<void>> OneExchange::SendRequest() {
  if (!has_body) {
    std::array<asio::const_buffer, 1> b{asio::buffer(c.HeadScratch())};
    auto ec = co_await c.Write(b, true);
    if (ec) co_return WriteError(ec);
    co_return Result<void>{};
  }
  auto s = co_await SendHeadAndBody();
  if (!s) co_return co_await AnswerInstead(std::move(s));
  co_return s;
}

// The head alone, then the body once the origin said 100 (or kept silent long enough).
asio::awaitable<Result<void>> OneExchange::SendWithContinue() {
  std::array<asio::const_buffer, 1> b{asio::buffer(c.HeadScratch())};
  auto ec = co_await c.Write(b);
  if (ec) co_return WriteError(ec);
  auto go = co_await AwaitContinue();
  if (!go) co_return go.error();
  if (!*go) {
    body_sent = false;
    co_return Result<void>{};
  }
  auto s = co_await SendBodyAfterHead();
  if (!s) co_return co_await AnswerInstead(std::move(s));
  co_return s;
}

// True: send the body. False: a final answer came first (in early), the body stays unsent.
asio::awaitable<Result<bool>> OneExchange::AwaitContinue() {
  bool readable = c.HasReadAhead();
  if (!readable) {
    // The bound runs on our executor: a pooled socket may belong to another one.
    auto self_ex = co_await asio::this_coro::executor;
    TimeBound wd(self_ex, kContinueWait, Cancelling(c.Socket()));
    auto [ec] = co_await c.Socket().async_wait(tcp::socket::wait_read, kAwait);
    readable = !ec && !wd.expired();
    if (ec && !wd.expired()) co_return MakeError(ReasonText(ec), ec);
  }
  if (!readable) co_return true;
  for (;;) {
    auto ec = co_await ReadHead();
    if (ec) co_return MakeError(ReasonText(ec), ec);
    int st = c.Parser().get().result_int();
    if (st == 100) {
      c.NewParser(head_req);
      co_return true;
    }
    if (st > 100 && st < 200 && st != 101) {
      c.NewParser(head_req);
      continue;
    }
    early = c.Parser().get().result();
    co_return false;
  }
}

// After a failed write, the answer the origin sent, if any; else the failure.
asio::awaitable<Result<void>> OneExchange::AnswerInstead(Result<void> failed) {
  if (!write_failed) co_return failed;
  c.NewParser(head_req);
  auto ec = co_await ReadFinalHead();
  if (ec) co_return failed;
  body_sent = false;
  early = c.Parser().get().result();
  co_return Result<void>{};
}

Result<void> OneExchange::CheckLength() const {
  if (!chunked && sent_body != length) {
    return MakeError("http: ContentLength=" + std::to_string(length) + " with Body length " +
                     std::to_string(sent_body));
  }
  return Result<void>{};
}

// Reads one body piece into the scratch buffer; returns its size (0 at the end).
asio::awaitable<Result<size_t>> OneExchange::ReadPiece() {
  auto& buf = c.BodyScratch();
  if (buf.size() < kBodyBuf) buf.resize(kBodyBuf);
  size_t want = kBodyBuf;
  if (!chunked) {
    std::uint64_t left = length - sent_body;
    if (left == 0) co_return size_t{0};
    want = static_cast<size_t>(std::min<std::uint64_t>(want, left));
  }
  auto n = co_await req.body->Read(asio::buffer(buf.data(), want));
  if (!n) co_return n.error();
  co_return *n;
}

// Writes the piece in the scratch buffer (n bytes), behind the head when with_head, and
// the last chunk when last: one gathered write.
asio::awaitable<error_code> OneExchange::SendPiece(size_t n, bool with_head, bool last) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  std::array<asio::const_buffer, 5> bufs;  // unused slots are empty
  size_t k = 0;
  if (with_head) bufs[k++] = asio::buffer(c.HeadScratch());
  if (n > 0) {
    if (chunked) {
      int len = std::snprintf(chunk_prefix, sizeof chunk_prefix, "%zx\r\n", n);
      bufs[k++] = asio::buffer(chunk_prefix, static_cast<size_t>(len));
    }
    bufs[k++] = asio::buffer(c.BodyScratch().data(), n);
    if (chunked) bufs[k++] = asio::buffer(kCrlf.data(), kCrlf.size());
  }
  if (last && chunked) bufs[k++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
  co_return co_await c.Write(bufs, with_head && last);
}

// The head with the first piece of the body; a retry sends the piece it kept.
asio::awaitable<Result<void>> OneExchange::SendHeadAndBody() {
  if (!pg.first_read) {
    auto n = co_await ReadPiece();
    if (!n) co_return n.error();
    pg.first_read = true;
    pg.first_piece = *n;
    pg.body_ended = *n == 0;
  }
  sent_body = pg.first_piece;
  // A body of known length may be whole in its first piece: nothing more to read.
  if (!chunked && sent_body == length) pg.body_ended = true;
  auto ec = co_await SendPiece(pg.first_piece, true, pg.body_ended);
  if (ec) co_return WriteError(ec);
  if (pg.body_ended) co_return CheckLength();
  rest_pending = true;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OneExchange::SendBodyAfterHead() {
  auto n = co_await ReadPiece();
  if (!n) co_return n.error();
  pg.first_read = true;
  pg.more_consumed = true;
  if (*n == 0) {
    if (chunked) {
      auto ec = co_await SendPiece(0, false, true);
      if (ec) co_return WriteError(ec);
    }
    co_return Result<void>{};
  }
  sent_body = *n;
  auto ec = co_await SendPiece(*n, false, false);
  if (ec) co_return WriteError(ec);
  rest_pending = chunked || sent_body != length;
  co_return Result<void>{};
}

// The body after its first piece, on a task of its own; the exchange reads the answer
// meanwhile. Nothing is sent again once this has started.
std::shared_ptr<Upload> OneExchange::StartUpload(const asio::any_io_executor& ex) {
  auto u = std::make_shared<Upload>(ex);
  u->c = &c;
  u->req = &req;
  u->body = req.body;
  u->chunked = chunked;
  u->length = length;
  u->sent = sent_body;
  pg.more_consumed = true;
  req.body_pumping = true;
  asio::co_spawn(ex, SendRest(u), [u](std::exception_ptr e) {
    if (e && !u->done) {
      u->err = MakeError("upload failed");
      u->End();
    }
  });
  return u;
}

asio::awaitable<error_code> OneExchange::ReadHead() {
  auto [ec, n] = co_await c.ReadHeader();
  (void)n;
  if (c.Parser().got_some() || c.HasReadAhead()) pg.response_bytes = true;
  co_return ec;
}

// The final answer's head, interim ones skipped.
asio::awaitable<error_code> OneExchange::ReadFinalHead() {
  for (;;) {
    auto ec = co_await ReadHead();
    if (ec) co_return ec;
    int st = c.Parser().get().result_int();
    if (st < 100 || st >= 200 || st == 101) co_return error_code{};
    c.NewParser(head_req);
  }
}

asio::awaitable<Result<Response>> TransportImpl::Exchange(OriginConnPtr& cp, ClientRequest& req, const Route& r,
                                                          Progress& pg) {
  OneExchange x(*cp, req, r, pg);
  x.ComposeHead();
  cp->NewParser(x.head_req);
  // co_await stays out of ?: and if conditions: GCC frees the wrong coroutine frame there.
  Result<void> sent;
  if (x.expect) {
    sent = co_await x.SendWithContinue();
  } else {
    sent = co_await x.SendRequest();
  }
  if (!sent) co_return sent.error();
  // However this ends, an upload still running keeps the connection it writes on.
  struct UploadGuard {
    UploadGuard(std::shared_ptr<Upload> u, OriginConnPtr& c) : up(std::move(u)), cp(c) {}
    UploadGuard(const UploadGuard&) = delete;
    ~UploadGuard() { LetGo(up, cp); }
    std::shared_ptr<Upload> up;
    OriginConnPtr& cp;
  };
  std::optional<UploadGuard> guard;
  if (x.rest_pending) {
    auto ex = co_await asio::this_coro::executor;
    guard.emplace(x.StartUpload(ex), cp);
  }
  // The upload's task starts at once and may have failed on the body already.
  if (!x.early && !(guard && guard->up->read_failed)) {
    auto ec = co_await x.ReadFinalHead();
    if (ec) {
      // The body's own failure, or a refused upload the origin gave no answer to.
      if (guard && guard->up->err && (guard->up->read_failed || guard->up->write_failed)) {
        co_return *guard->up->err;
      }
      co_return MakeError(ReasonText(ec), ec);
    }
  }
  if (guard && guard->up->read_failed) co_return *guard->up->err;
  if (guard) {
    auto& up = guard->up;
    auto& p = cp->Parser();
    const int status = p.get().result_int();
    if (!up->done && status >= 200 && status < 300) {
      // The origin takes the body: its answer goes on beside it, and ends after it.
      const bool complete = x.head_req || status == 204 || p.is_done() ||
                            (p.content_length() && *p.content_length() == 0);
      if (complete) co_await up->Wait();
    } else if (!up->done) {
      // Any other answer refuses the rest of the body: no more of it goes out.
      up->stop = true;
    }
    x.body_sent = up->done ? up->ok : !up->stop;
    x.up = std::move(up);
    guard.reset();
  }
  co_return Answer(cp, x);
}

Result<Response> TransportImpl::Answer(OriginConnPtr& cp, OneExchange& x) {
  auto& p = cp->Parser();
  auto& msg = p.get();
  const int status = msg.result_int();
  // Three digits parse as a status, but only 100-599 means one: the connection goes.
  if (status < 100 || status > 599) {
    char text[40];
    std::snprintf(text, sizeof text, "malformed HTTP status code \"%03d\"", status);
    return MakeError(text);
  }
  const bool bodiless = x.head_req || (status >= 100 && status < 200) || status == 204 || status == 304;
  Response resp;
  resp.bodiless = bodiless;
  resp.head.result(msg.result_int());
  resp.head.reason(msg.reason());
  resp.head.version(msg.version());
  // A 101 the request did not ask for switches to nothing the client knows of.
  if (status == 101 && !x.req.upgrade) return MakeError("http: 101 Switching Protocols to a request without Upgrade");
  const HopFields hop(msg);
  bool gzip = false;
  bool proxy_close = false;
  for (auto& f : msg) {
    const auto name = f.name();
    if (name == bhttp::field::proxy_connection && IEquals(f.value(), "close")) proxy_close = true;
    if (IsFramingField(name) && !(bodiless && name == bhttp::field::content_length)) continue;
    if (hop.Hop(f) && !(status == 101 && name == bhttp::field::upgrade)) continue;
    if (x.asked_gzip && !bodiless && name == bhttp::field::content_encoding && IEquals(f.value(), "gzip")) {
      gzip = true;
      continue;
    }
    resp.head.insert(name, f.name_string(), f.value());
  }
  std::vector<std::string> codings;
  if (!bodiless && !BodyCodings(msg, p, codings)) {
    const error_code bad = bhttp::error::bad_transfer_encoding;
    return MakeError(ReasonText(bad), bad);
  }
  // gzip we take off ourselves; any other coding goes on to the client, named.
  const bool ungzip = codings.size() == 1 && (IEquals(codings[0], "gzip") || IEquals(codings[0], "x-gzip"));
  if (!ungzip) {
    for (auto& t : codings) {
      if (!resp.transfer_codings.empty()) resp.transfer_codings += ", ";
      resp.transfer_codings += t;
    }
  }
  if (auto cl = p.content_length()) resp.body_length = *cl;
  const bool reusable = x.body_sent && msg.keep_alive() && !proxy_close && status != 101;
  const std::string& key = x.r.key;
  auto* sticky = x.req.sticky;
  if (status == 101) {
    // The destination speaks the new protocol from here on: the connection leaves the
    // transport for a tunnel.
    cp->DropParser();
    resp.upgraded = cp->IntoTunnel();
    cp.reset();
    if (!resp.upgraded) return MakeError("upgrade: the connection can't be handed over");
    resp.body = std::make_unique<EmptyBody>();
    return resp;
  }

  if (bodiless || p.is_done() || (p.content_length() && *p.content_length() == 0)) {
    if (!bodiless) resp.body_length = 0;
    LetGo(x.up, cp);  // only while a refused upload still runs
    if (cp) ParkIfClean(*pool_, sticky, key, cp, reusable);
    resp.body = std::make_unique<EmptyBody>();
    return resp;
  }
  std::unique_ptr<ConnBody> conn_body;
  if (p.content_length() && !p.chunked()) {
    const std::uint64_t len = *p.content_length();
    cp->DropParser();
    conn_body = std::make_unique<ConnBody>(std::move(cp), ConnBody::Mode::kLength, len, reusable, pool_, key, sticky);
  } else {
    const bool until_end = p.need_eof();
    // From here on the parser's fields are the trailers.
    static_cast<bhttp::fields&>(msg).clear();
    conn_body = std::make_unique<ConnBody>(std::move(cp), ConnBody::Mode::kParser, 0, reusable && !until_end, pool_,
                                           key, sticky);
  }
  if (x.up) conn_body->SetUpload(x.up);
  std::unique_ptr<BodyReader> body = std::move(conn_body);
  if (ungzip) body = NewGzipReader(std::move(body));
  if (gzip) {
    resp.body_length.reset();
    body = NewGzipReader(std::move(body));
  }
  resp.body = std::move(body);
  return resp;
}

}  // namespace

std::unique_ptr<Transport> newTransport(int t, std::shared_ptr<ClientTlsConfig> tls) {
  return std::make_unique<TransportImpl>(t, std::move(tls));
}

}  // namespace hw
