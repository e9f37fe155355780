#include "engine/client/transport.h"
#include "engine/client/transportshared.h"
#include "engine/base/metrics.h"
#include "engine/io/httpread.h"

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <string>

#include "engine/base/deadline.h"
#include "engine/origin/dialer.h"
#include "engine/base/hostport.h"
#include "text.h"

namespace hw::transportshared {

namespace beast = boost::beast;

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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
      const bool fresh_ok = Idempotent(req.head.method());
      c = pool_->TakeParked(req.sticky, r.key);
      if (c && !c->LooksAlive(fresh_ok)) c.reset();
      for (int i = 0; !c && i < 3; ++i) {
        c = pool_->Get(r.key, ex);
        if (!c) break;
        if (!c->LooksAlive(fresh_ok)) c.reset();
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

}  // namespace hw::transportshared

namespace hw {

std::unique_ptr<Transport> newTransport(int t, std::shared_ptr<ClientTlsConfig> tls) {
  return std::make_unique<transportshared::TransportImpl>(t, std::move(tls));
}

}  // namespace hw
