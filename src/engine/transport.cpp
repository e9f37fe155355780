#include "engine/transport.h"
#include "engine/await.h"
#include "engine/httpread.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "engine/dialer.h"
#include "engine/gzip.h"
#include "engine/h2conn.h"
#include "engine/hostport.h"
#include "engine/pool.h"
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
constexpr std::uint64_t kHeaderLimit = 1 << 20;

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

template <class F>
auto OnStream(ClientConn& c, F&& f) {
  if (c.tls2) return f(*c.tls2);
  if (c.tls) return f(*c.tls);
  return f(*c.tcp);
}

// Cancels (or closes) a socket's pending operations when the time is up. Destroy it
// before the socket goes away.
class Watchdog {
 public:
  using Sock = tcp::socket::lowest_layer_type;
  Watchdog(const asio::any_io_executor& ex, Sock& s, std::chrono::steady_clock::duration d,
           bool close)
      : st_(std::make_shared<State>(ex, s, close)) {
    if (d.count() <= 0) return;
    st_->timer.expires_after(d);
    asio::co_spawn(ex, Run(st_), asio::detached);
  }
  ~Watchdog() {
    st_->done = true;
    st_->timer.cancel();
  }
  bool Fired() const { return st_->fired; }

 private:
  struct State {
    State(const asio::any_io_executor& ex, Sock& s, bool c) : timer(ex), sock(&s), close(c) {}
    asio::steady_timer timer;
    Sock* sock;
    bool close;
    bool done = false;
    bool fired = false;
  };
  static asio::awaitable<void> Run(std::shared_ptr<State> st) {
    auto [ec] = co_await st->timer.async_wait(kAwait);
    if (ec || st->done) co_return;
    st->fired = true;
    error_code ig;
    if (st->close) {
      st->sock->close(ig);
    } else {
      st->sock->cancel(ig);
    }
  }
  std::shared_ptr<State> st_;
};

// A pooled connection that the peer closed, or that holds unexpected bytes, is dead.
// One idle for less than a second is taken on trust when a failure could be retried
// (no request body): that saves a system call per request on busy connections.
bool LooksAlive(ClientConn& c, bool retryable) {
  if (c.rbuf.size() > 0) return false;
  auto& s = c.Socket();
  if (!s.is_open()) return false;
  if (retryable && Clock::now() - c.idle_since < std::chrono::seconds(1)) return true;
  char b;
  ssize_t r = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return false;
  if (r > 0) return c.tls != nullptr;  // TLS may have post-handshake records waiting
  return errno == EAGAIN || errno == EWOULDBLOCK;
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
  std::optional<AuthInfo> auth;
  std::string dest_host;  // destination without brackets
  std::string dest_port;
};

class TransportImpl;

// The response body, streamed from the connection; hands the connection back at a
// clean end.
class ConnBody : public BodyReader {
 public:
  enum class Mode { kLength, kParser };
  ConnBody(ClientConnPtr c, Mode m, std::uint64_t remaining, bool reusable, std::shared_ptr<ConnPool> pool,
           std::string key, std::unique_ptr<StickySlot>* sticky)
      : c_(std::move(c)),
        mode_(m),
        remaining_(remaining),
        reusable_(reusable),
        pool_(std::move(pool)),
        key_(std::move(key)),
        sticky_(sticky) {}

  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (!c_) {
      if (failed_) co_return MakeError("use of closed network connection");
      co_return size_t{0};
    }
    if (buf.size() == 0) co_return size_t{0};
    if (mode_ == Mode::kLength) {
      if (remaining_ == 0) {
        Finish();
        co_return size_t{0};
      }
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
      size_t n = 0;
      if (c_->rbuf.size() > 0) {
        n = asio::buffer_copy(asio::buffer(buf.data(), want), c_->rbuf.data());
        c_->rbuf.consume(n);
      } else {
        auto [ec, got] = co_await OnStream(*c_, [&](auto& s) {
          return s.async_read_some(asio::buffer(buf.data(), want), kAwait);
        });
        if (got == 0 && ec) co_return Fail(ec == asio::error::eof ? bhttp::error::partial_message : ec);
        n = got;
      }
      remaining_ -= n;
      if (remaining_ == 0) Finish();
      co_return n;
    }
    auto& p = *c_->parser;
    for (;;) {
      if (p.is_done()) {
        Finish();
        co_return size_t{0};
      }
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      p.get().body().more = true;
      auto [ec, unused] = co_await OnStream(*c_, [&](auto& s) {
        return SafeReadSome(s, c_->rbuf, p);
      });
      (void)unused;
      size_t n = buf.size() - p.get().body().size;
      if (ec && ec != bhttp::error::need_buffer) co_return Fail(ec);
      if (n > 0) {
        if (p.is_done()) Finish();
        co_return n;
      }
    }
  }

 private:
  Error Fail(const error_code& ec) {
    c_.reset();
    failed_ = true;
    return MakeError(ec == bhttp::error::partial_message ? "unexpected EOF" : ReasonText(ec), ec);
  }
  void Finish() {
    if (!c_) return;
    if (c_->parser) c_->parser.reset();
    if (reusable_ && c_->rbuf.size() == 0) {
      c_->idle_since = Clock::now();
      pool_->Park(sticky_, key_, std::move(c_));
    }
    c_.reset();
  }

  ClientConnPtr c_;
  Mode mode_;
  std::uint64_t remaining_;
  bool reusable_;
  bool failed_ = false;
  std::shared_ptr<ConnPool> pool_;
  std::string key_;
  std::unique_ptr<StickySlot>* sticky_;
};

class EmptyBody : public BodyReader {
 public:
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer) override { co_return size_t{0}; }
};

// What an exchange went through, for the decision to retry on a fresh connection.
struct Progress {
  size_t first_piece = 0;      // body bytes held in body_buf (sent again on a retry)
  bool first_read = false;     // the first piece has been read from the request body
  bool body_ended = false;     // the request body gave its end with the first piece
  bool more_consumed = false;  // body bytes beyond the first piece were consumed
  bool response_bytes = false;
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
  asio::awaitable<Result<ClientConnPtr>> Connect(const Route& r, bool h2 = false);
  asio::awaitable<Result<Response>> Exchange(ClientConnPtr& c, ClientRequest& req, const Route& r,
                                             Progress& pg);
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
  Watchdog wd(lowest.get_executor(), lowest, std::chrono::seconds(t), true);
  auto [ec] = co_await out->async_handshake(ssl::stream_base::client, kAwait);
  if (wd.Fired()) co_return MakeError("tls: handshake timeout", asio::error::timed_out);
  if (ec) {
    std::string why = ReasonText(ec);
    if (why.rfind("tls: ", 0) != 0) why = "tls: " + why;
    co_return MakeError(why, ec);
  }
  co_return std::move(out);
}

// Asks the proxy on s for a tunnel to the destination.
template <class Stream>
asio::awaitable<Result<void>> ProxyConnect(Stream& s, tcp::socket& lowest, const Route& r, int t) {
  std::string dest = JoinHostPort(r.dest_host, r.dest_port);
  std::string head = "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n";
  if (r.auth) head += "Proxy-Authorization: Basic " + Base64Encode(r.auth->User + ":" + r.auth->Token) + "\r\n";
  head += "\r\n";
  Watchdog wd(lowest.get_executor(), lowest, std::chrono::seconds(t), true);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(head), kAwait);
  (void)wn;
  if (wec) co_return MakeError(wd.Fired() ? "proxyconnect tcp: i/o timeout" : ReasonText(wec), wec);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);
  auto [rec, rn] = co_await SafeReadHeader(s, buf, p);
  (void)rn;
  if (rec) co_return MakeError(wd.Fired() ? "proxyconnect tcp: i/o timeout" : ReasonText(rec), rec);
  if (p.get().result_int() != 200) {
    co_return MakeError(std::to_string(p.get().result_int()) + " " + std::string(p.get().reason()));
  }
  if (buf.size() > 0) co_return MakeError("proxy sent bytes behind its CONNECT reply");
  co_return Result<void>{};
}

asio::awaitable<Result<ClientConnPtr>> TransportImpl::Connect(const Route& r, bool h2) {
  auto d = co_await Dial(r.dial_host, r.dial_port, t_, t_);
  if (!d) co_return d.error();
  tcp::socket sock = std::move(d.value());
  if (!r.first_hop_tls && !r.tunnel) co_return std::make_unique<ClientConn>(std::move(sock));

  // Towards the destination: the system trust store and its name.
  std::string sni;
  if (!IsIpLiteral(r.dest_host)) sni = r.dest_host;
  if (!r.via_proxy) {
    auto ctx = DefaultCtx();
    auto s = co_await HandshakeOver(std::move(sock), sni, r.dest_host, true, *ctx, t_, h2);
    if (!s) co_return s.error();
    co_return std::make_unique<ClientConn>(std::move(s.value()));
  }
  if (!r.first_hop_tls) {
    // A plain proxy: CONNECT, then TLS inside the tunnel.
    auto pc = co_await ProxyConnect(sock, sock, r, t_);
    if (!pc) co_return pc.error();
    auto ctx = DefaultCtx();
    auto s = co_await HandshakeOver(std::move(sock), sni, r.dest_host, true, *ctx, t_, h2);
    if (!s) co_return s.error();
    co_return std::make_unique<ClientConn>(std::move(s.value()));
  }
  // A TLS proxy: its own settings (its name, its verification policy).
  auto first = co_await HandshakeOver(std::move(sock), proxy_tls_->server_name, r.dial_host, false,
                                      *proxy_tls_->ctx, t_);
  if (!first) co_return first.error();
  std::unique_ptr<TlsStream> to_proxy = std::move(first.value());
  if (!r.tunnel) co_return std::make_unique<ClientConn>(std::move(to_proxy));
  auto pc = co_await ProxyConnect(*to_proxy, to_proxy->next_layer(), r, t_);
  if (!pc) co_return pc.error();
  auto ctx = DefaultCtx();
  auto s = co_await HandshakeOver(std::move(*to_proxy), sni, r.dest_host, true, *ctx, t_, h2);
  if (!s) co_return s.error();
  co_return std::make_unique<ClientConn>(std::move(s.value()));
}

asio::awaitable<Result<Response>> TransportImpl::RoundTrip(ClientRequest& req) {
  auto route = Choose(req);
  if (!route) co_return route.error();
  const Route& r = route.value();
  auto ex = co_await asio::this_coro::executor;
  // TLS to the destination: HTTP/2 when it picks it; else the connection dialed for it.
  ClientConnPtr dialed;
  if ((r.first_hop_tls && !r.via_proxy) || r.tunnel) {
    auto h2 = co_await h2_->Exchange(r.key, req, [&] { return Connect(r, true); });
    if (h2.done) co_return std::move(*h2.done);
    dialed = std::move(h2.http1);
  }
  Progress pg;
  ClientConnPtr spare_buf_owner;
  for (int attempt = 0;; ++attempt) {
    ClientConnPtr c;
    // An exchange given up for a client that went away: reset the connection, so that
    // request bytes the origin has not taken do not hold it open behind them.
    struct AbortIfGone {
      ClientConnPtr& c;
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
      const bool no_body = req.body == nullptr;
      c = pool_->TakeParked(req.sticky, r.key);
      if (c && !LooksAlive(*c, no_body)) c.reset();
      for (int i = 0; !c && i < 3; ++i) {
        c = pool_->Get(r.key, ex);
        if (!c) break;
        if (!LooksAlive(*c, no_body)) c.reset();
      }
      reused = c != nullptr;
    }
    if (!c) {
      auto cr = co_await Connect(r);
      if (!cr) co_return cr.error();
      c = std::move(cr.value());
    }
    if (spare_buf_owner) {
      c->body_buf.swap(spare_buf_owner->body_buf);  // keeps the first piece
      spare_buf_owner.reset();
    }
    auto res = co_await Exchange(c, req, r, pg);
    if (res) co_return res;
    const auto& code = res.error().code;
    const bool closed = code == asio::error::eof || code == asio::error::connection_reset ||
                        code == asio::error::connection_aborted || code == asio::error::broken_pipe ||
                        code == bhttp::error::end_of_stream || code == bhttp::error::partial_message ||
                        code == ssl::error::stream_truncated;
    const bool retry = reused && attempt == 0 && !pg.response_bytes && !pg.more_consumed && closed;
    if (!retry) co_return res.error();
    spare_buf_owner = std::move(c);
  }
}

asio::awaitable<Result<Response>> TransportImpl::Exchange(ClientConnPtr& cp, ClientRequest& req, const Route& r,
                                                          Progress& pg) {
  ClientConn& c = *cp;
  const bool head_req = req.head.method() == bhttp::verb::head;
  const bool has_body = req.body != nullptr && !(req.body_length && *req.body_length == 0);
  const bool chunked = has_body && !req.body_length;

  // The head.
  std::string& w = c.wbuf;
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
    if (IsFramingField(name) || name == bhttp::field::expect) continue;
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
  if (chunked) {
    w.append("Transfer-Encoding: chunked\r\n");
  } else if (has_body) {
    w.append("Content-Length: ").append(std::to_string(*req.body_length)).append("\r\n");
  } else if (req.body || req.head.method() == bhttp::verb::post || req.head.method() == bhttp::verb::put ||
             req.head.method() == bhttp::verb::patch) {
    w.append("Content-Length: 0\r\n");
  }
  const bool asked_gzip = !has_ae && !has_range && !head_req;
  if (asked_gzip) w.append("Accept-Encoding: gzip\r\n");
  const bool expect = has_body && req.expect_continue;
  if (expect) w.append("Expect: 100-continue\r\n");
  w.append("\r\n");

  std::uint64_t sent_body = 0;
  const std::uint64_t length = req.body_length.value_or(0);

  auto write = [&](auto& bufs) -> asio::awaitable<error_code> {
    auto [ec, n] = co_await OnStream(c, [&](auto& s) {
      return asio::async_write(s, bufs, kAwait);
    });
    (void)n;
    co_return ec;
  };
  bool write_failed = false;
  auto write_err = [&](const error_code& ec) {
    write_failed = true;
    return MakeError(ReasonText(ec), ec);
  };

  // Reads one body piece into body_buf; returns its size (0 at the end).
  auto read_piece = [&]() -> asio::awaitable<Result<size_t>> {
    if (c.body_buf.size() < kBodyBuf) c.body_buf.resize(kBodyBuf);
    size_t want = kBodyBuf;
    if (!chunked) {
      std::uint64_t left = length - sent_body;
      if (left == 0) co_return size_t{0};
      want = static_cast<size_t>(std::min<std::uint64_t>(want, left));
    }
    auto n = co_await req.body->Read(asio::buffer(c.body_buf.data(), want));
    if (!n) co_return n.error();
    co_return *n;
  };

  // Writes the piece in body_buf (n bytes), behind the head when with_head, and the
  // last chunk when last: one gathered write.
  char chunk_prefix[24];
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  auto send_piece = [&](size_t n, bool with_head, bool last) -> asio::awaitable<error_code> {
    std::array<asio::const_buffer, 5> bufs;
    size_t k = 0;
    if (with_head) bufs[k++] = asio::buffer(w);
    if (n > 0) {
      if (chunked) {
        int len = std::snprintf(chunk_prefix, sizeof chunk_prefix, "%zx\r\n", n);
        bufs[k++] = asio::buffer(chunk_prefix, static_cast<size_t>(len));
      }
      bufs[k++] = asio::buffer(c.body_buf.data(), n);
      if (chunked) bufs[k++] = asio::buffer(kCrlf.data(), kCrlf.size());
    }
    if (last && chunked) bufs[k++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
    co_return co_await write(bufs);  // unused slots are empty
  };

  // Sends the rest of the body after the first piece.
  auto pump_rest = [&]() -> asio::awaitable<Result<void>> {
    for (;;) {
      auto n = co_await read_piece();
      if (!n) co_return n.error();
      pg.more_consumed = pg.more_consumed || *n > 0;
      if (*n == 0) break;
      sent_body += *n;
      auto ec = co_await send_piece(*n, false, false);
      if (ec) co_return write_err(ec);
    }
    if (!chunked && sent_body != length) {
      co_return MakeError("http: ContentLength=" + std::to_string(length) + " with Body length " +
                          std::to_string(sent_body));
    }
    if (chunked) {
      auto ec = co_await send_piece(0, false, true);
      if (ec) co_return write_err(ec);
    }
    co_return Result<void>{};
  };

  // Sends head and, unless waiting for 100-continue, the body.
  auto send_first = [&](bool with_body) -> asio::awaitable<Result<void>> {
    if (!with_body) {
      std::array<asio::const_buffer, 1> b{asio::buffer(w)};
      auto ec = co_await write(b);
      if (ec) co_return write_err(ec);
      co_return Result<void>{};
    }
    if (!pg.first_read) {
      auto n = co_await read_piece();
      if (!n) co_return n.error();
      pg.first_read = true;
      pg.first_piece = *n;
      pg.body_ended = *n == 0;
    }
    sent_body = pg.first_piece;
    auto ec = co_await send_piece(pg.first_piece, true, pg.body_ended);
    if (ec) co_return write_err(ec);
    if (pg.body_ended) {
      if (!chunked && sent_body != length) {
        co_return MakeError("http: ContentLength=" + std::to_string(length) + " with Body length " +
                            std::to_string(sent_body));
      }
      co_return Result<void>{};
    }
    co_return co_await pump_rest();
  };

  // Sends the body after the head went out alone.
  auto send_body_after_head = [&]() -> asio::awaitable<Result<void>> {
    auto n = co_await read_piece();
    if (!n) co_return n.error();
    pg.first_read = true;
    pg.more_consumed = true;
    if (*n == 0) {
      if (chunked) {
        auto ec = co_await send_piece(0, false, true);
        if (ec) co_return write_err(ec);
      }
      co_return Result<void>{};
    }
    sent_body = *n;
    auto ec = co_await send_piece(*n, false, false);
    if (ec) co_return write_err(ec);
    co_return co_await pump_rest();
  };

  bool body_sent = true;
  std::optional<bhttp::status> early;  // a final answer read while waiting for 100
  auto new_parser = [&]() {
    c.parser.emplace();
    c.parser->header_limit(kHeaderLimit);
    c.parser->body_limit(boost::none);
    if (head_req) c.parser->skip(true);
  };
  new_parser();

  auto read_header = [&]() -> asio::awaitable<error_code> {
    auto [ec, n] = co_await OnStream(c, [&](auto& s) {
      return SafeReadHeader(s, c.rbuf, *c.parser);
    });
    (void)n;
    if (c.parser->got_some() || c.rbuf.size() > 0) pg.response_bytes = true;
    co_return ec;
  };

  // The final answer's head, interim ones skipped.
  auto read_final = [&]() -> asio::awaitable<error_code> {
    for (;;) {
      auto ec = co_await read_header();
      if (ec) co_return ec;
      int st = c.parser->get().result_int();
      if (st >= 100 && st < 200 && st != 101) {
        new_parser();
        continue;
      }
      co_return error_code{};
    }
  };

  if (!has_body) {
    std::array<asio::const_buffer, 1> b{asio::buffer(w)};
    auto ec = co_await write(b);
    if (ec) co_return write_err(ec);
  } else if (!expect) {
    auto s = co_await send_first(true);
    if (!s) {
      // An origin that answered and stopped reading (a refused upload): its answer wins.
      if (!write_failed) co_return s.error();
      new_parser();
      auto ec = co_await read_final();
      if (ec) co_return s.error();
      body_sent = false;
      early = c.parser->get().result();
    }
  } else {
    auto s = co_await send_first(false);
    if (!s) co_return s.error();
    bool readable = c.rbuf.size() > 0;
    if (!readable) {
      // The watchdog runs on our executor: a pooled socket may belong to another one.
      auto self_ex = co_await asio::this_coro::executor;
      Watchdog wd(self_ex, c.Socket(), kContinueWait, false);
      auto [ec] = co_await c.Socket().async_wait(tcp::socket::wait_read, kAwait);
      readable = !ec && !wd.Fired();
      if (ec && !wd.Fired()) co_return MakeError(ReasonText(ec), ec);
    }
    bool send = true;
    if (readable) {
      for (;;) {
        auto ec = co_await read_header();
        if (ec) co_return MakeError(ReasonText(ec), ec);
        int st = c.parser->get().result_int();
        if (st == 100) {
          new_parser();
          break;
        }
        if (st > 100 && st < 200 && st != 101) {
          new_parser();
          continue;
        }
        send = false;  // a final answer: the body stays unsent
        early = c.parser->get().result();
        break;
      }
    }
    if (send) {
      auto s2 = co_await send_body_after_head();
      if (!s2) {
        if (!write_failed) co_return s2.error();
        new_parser();
        auto ec = co_await read_final();
        if (ec) co_return s2.error();
        body_sent = false;
        early = c.parser->get().result();
      }
    } else {
      body_sent = false;
    }
  }

  if (!early) {
    auto ec = co_await read_final();
    if (ec) co_return MakeError(ReasonText(ec), ec);
  }

  // The answer's head.
  auto& p = *c.parser;
  auto& msg = p.get();
  const int status = msg.result_int();
  // Three digits parse as a status, but only 100-599 means one: the connection goes.
  if (status < 100 || status > 599) {
    char text[40];
    std::snprintf(text, sizeof text, "malformed HTTP status code \"%03d\"", status);
    co_return MakeError(text);
  }
  const bool bodiless = head_req || (status >= 100 && status < 200) || status == 204 || status == 304;
  Response resp;
  resp.bodiless = bodiless;
  resp.head.result(msg.result_int());
  resp.head.reason(msg.reason());
  resp.head.version(msg.version());
  bool gzip = false;
  bool proxy_close = false;
  for (auto& f : msg) {
    const auto name = f.name();
    if (name == bhttp::field::proxy_connection && IEquals(f.value(), "close")) proxy_close = true;
    if (IsFramingField(name) && !(bodiless && name == bhttp::field::content_length)) continue;
    if (asked_gzip && !bodiless && name == bhttp::field::content_encoding && IEquals(f.value(), "gzip")) {
      gzip = true;
      continue;
    }
    resp.head.insert(name, f.name_string(), f.value());
  }
  if (auto cl = p.content_length()) resp.body_length = *cl;
  const bool reusable = body_sent && msg.keep_alive() && !proxy_close && status != 101;
  auto key = r.key;

  if (bodiless || p.is_done() || (p.content_length() && *p.content_length() == 0)) {
    if (!bodiless) resp.body_length = 0;
    c.parser.reset();
    if (reusable && c.rbuf.size() == 0) {
      cp->idle_since = Clock::now();
      pool_->Park(req.sticky, key, std::move(cp));
    }
    cp.reset();
    resp.body = std::make_unique<EmptyBody>();
    co_return std::move(resp);
  }
  std::unique_ptr<BodyReader> body;
  if (p.content_length() && !p.chunked()) {
    const std::uint64_t len = *p.content_length();
    c.parser.reset();
    body = std::make_unique<ConnBody>(std::move(cp), ConnBody::Mode::kLength, len, reusable, pool_, key,
                                      req.sticky);
  } else {
    body = std::make_unique<ConnBody>(std::move(cp), ConnBody::Mode::kParser, 0, reusable && !p.need_eof(),
                                      pool_, key, req.sticky);
  }
  if (gzip) {
    resp.body_length.reset();
    body = NewGzipReader(std::move(body));
  }
  resp.body = std::move(body);
  co_return std::move(resp);
}

}  // namespace

std::unique_ptr<Transport> newTransport(int t, std::shared_ptr<ClientTlsConfig> tls) {
  return std::make_unique<TransportImpl>(t, std::move(tls));
}

}  // namespace hw
