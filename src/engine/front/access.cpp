#include "engine/front/access.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <mutex>

#include "engine/server/answertext.h"
#include "engine/server/auth.h"
#include "engine/base/await.h"
#include "engine/origin/dialer.h"
#include "engine/origin/hopfields.h"
#include "engine/base/hostport.h"
#include "engine/client/localforward.h"
#include "engine/server/session.h"
#include "engine/base/stat.h"
#include "engine/server/target.h"
#include "engine/tls/tls.h"
#include "instance.h"
#include "log/log.h"
#include "text.h"

namespace hw {

namespace asio = boost::asio;
namespace {

constexpr std::string_view kNullHandler = "forward handler is null";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kLoopField = "Hopwarden";
constexpr size_t kHeaderDumpCap = 4096;
constexpr std::string_view kLoopbackRefused = "destination on the proxy host's loopback refused";

bool RefusedLoopback(const Error& e) { return e.code == LoopbackRefused(); }

std::string Format(std::string_view fmt, std::vector<LogArg> args) { return FormatMessage(fmt, args); }

// Header values go to the log as text: control bytes are written as \xNN.
void AppendEscaped(std::string& out, std::string_view v) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The Host value of a request: the URL's host for absolute-form and CONNECT requests,
// else the Host field.
std::string HostValue(const ClientRequest& req) {
  if (!req.url.host.empty()) return req.url.HostPort();
  auto it = req.head.find(bhttp::field::host);
  return it == req.head.end() ? std::string() : std::string(it->value());
}

// Any of our own id among the loop-guard values: the request went round and came back.
// Values come as lines of their own, joined by commas, or (in a CONNECT text from an
// upstream forwarder) joined by blanks; an id holds neither.
bool Looped(const Fields& h) {
  const std::string& id = InstanceId();
  auto [b, e] = h.equal_range(kLoopField);
  for (auto it = b; it != e; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto sep = v.find_first_of(", \t");
      if (v.substr(0, sep) == id) return true;
      if (sep == std::string_view::npos) break;
      v.remove_prefix(sep + 1);
    }
  }
  return false;
}

// Our id goes behind the values already present, all under the canonical name.
void MarkLoopField(Fields& h) {
  auto [b, e] = h.equal_range(kLoopField);
  bool respell = false;
  for (auto it = b; it != e; ++it) respell = respell || it->name_string() != kLoopField;
  if (respell) {
    std::vector<std::string> values;
    for (auto it = b; it != e; ++it) values.emplace_back(it->value());
    h.erase(kLoopField);
    for (auto& v : values) h.insert(kLoopField, v);
  }
  h.insert(kLoopField, InstanceId());
}

// Each hop frames its own messages.
void DropFraming(Fields& h) {
  for (bhttp::field f : kFramingFields) h.erase(f);
}

// An upgrade the client asks for (HTTP/1.1, Upgrade with Connection: upgrade) is carried
// on: its Upgrade goes to the destination.
bool UpgradeAsked(const ClientRequest& req, const HopFields& hop) {
  return req.head.version() == 11 && req.head.method() != bhttp::verb::connect && hop.Lists("upgrade") &&
         req.head.find(bhttp::field::upgrade) != req.head.end();
}

constexpr std::string_view kUpgradeBody = "upgrade request with a body is not supported";

std::string TransportFailText(const std::string& host, const RequestUrl& url, std::string_view err) {
  return Format("transport %s %s failed! %s", {host, url.String(), err});
}

std::string ReadFailText(const RequestUrl& url) {
  return Format("transport %s read response failed!", {url.HostPort()});
}

std::string TunnelFailText(const std::string& address) { return Format("can't forward hostname %s", {address}); }

std::string ClientFailText(const Conn& c) { return Format("client connect %s fail", {c.RemoteAddress()}); }

// An absolute-form request goes where its URL points: the Host field it carried is
// replaced by the URL's authority, so no origin serves another virtual host.
void removeProxyHeaders(ClientRequest& req) {
  req.head.target(req.url.path_query);
  std::string authority = req.url.HostPort();
  auto host = req.head.find(bhttp::field::host);
  if (host == req.head.end() || host->value() != authority) req.head.set(bhttp::field::host, authority);
  req.head.erase(bhttp::field::proxy_connection);
  req.head.erase(bhttp::field::proxy_authenticate);
  req.head.erase(bhttp::field::proxy_authorization);
}

void DebugReqeust(const ClientRequest& req, const std::string& host) {
  // Built on every request: one buffer per thread, reused (nothing here suspends).
  thread_local std::string dump, url;
  dump.clear();
  req.url.StringInto(url);
  const auto& h = req.head;
  for (auto it = h.begin(); it != h.end();) {
    auto name = it->name_string();
    auto f = it->name();
    bool skip = f == bhttp::field::proxy_authorization || f == bhttp::field::authorization || f == bhttp::field::host;
    if (!skip) {
      dump.push_back('[');
      AppendCanonical(dump, name);
      dump.append(":[");
    }
    bool first = true;
    // Fields of one name are adjacent.
    for (; it != h.end() && IEquals(it->name_string(), name); ++it) {
      if (skip) continue;
      if (!first) dump.push_back(' ');
      first = false;
      AppendEscaped(dump, it->value());
    }
    if (!skip) dump.append("]]");
  }
  // A client without credentials writes this line too: its header dump is capped.
  LogInfo("%s %s %s %s %s %s", LogArg::View(req.remote_address), LogArg::View(host), LogArg::View(req.url.scheme),
          LogArg::View(req.head.method_string()), LogArg::View(url), LogArg::View(dump, kHeaderDumpCap));
}

// The uniform error answer: one second's pause on this connection's own thread only,
// then a plain-text body.
asio::awaitable<void> HttpError(ResponseWriter& w, std::string_view msg, unsigned status,
                                std::string_view extra_fields = {}) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(kAwait);
  std::string fields;
  fields.reserve(96 + extra_fields.size());
  fields.append(extra_fields);
  fields.append("Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n");
  std::string body;
  body.reserve(msg.size() + 1);
  body.append(msg);
  body.push_back('\n');
  co_await w.WriteSimple(status, fields, body);
}

struct SessionCount {
  SessionCount() { StatUpdate(1, 0); }
  ~SessionCount() { StatUpdate(-1, 0); }
  SessionCount(const SessionCount&) = delete;
  SessionCount& operator=(const SessionCount&) = delete;
};

// Handlers are installed during start-up while requests already arrive: each one is
// published through an atomic pointer and kept alive until the front end goes.
template <class F>
class Published {
 public:
  void Set(F f) {
    std::lock_guard lk(mu_);
    store_.push_back(std::make_unique<F>(std::move(f)));
    ptr_.store(store_.back().get(), std::memory_order_release);
  }
  const F* Get() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::atomic<const F*> ptr_{nullptr};
  std::mutex mu_;
  std::deque<std::unique_ptr<F>> store_;
};

class HttpAccess final : public RequestHandler {
 public:
  HttpAccess(int timeout, std::string address, std::unique_ptr<Forward> def)
      : Timeout(timeout), Address(std::move(address)), defaultForward(std::move(def)) {}

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, ClientRequest& req) override;

  const int Timeout;
  const std::string Address;
  Published<AuthHandler> authHandler;
  Published<ForwardHandler> forwardHandler;
  Published<ForwardUpdateHandler> forwardUpdateHandler;
  std::unique_ptr<Forward> defaultForward;

 private:
  asio::awaitable<Result<Response>> HttpRoundTripper(ClientRequest& req);
  asio::awaitable<Result<Response>> HttpForward(const std::string& address, ClientRequest& req);
  asio::awaitable<Result<Response>> Relay(ClientRequest& req);
  asio::awaitable<void> HttpsRoundTripper(ResponseWriter& w, ClientRequest& req);
  asio::awaitable<Result<ConnPtr>> HttpsForward(const std::string& address, ClientRequest& req);
  void ForwardUpdate(const std::string& address, Forward* f);
  bool AuthHttp(const ClientRequest& req);
  asio::awaitable<void> AuthFailHandler(ResponseWriter& w, const ClientRequest& req);
  asio::awaitable<void> ForwardFailed(ResponseWriter& w, const std::string& host, const ClientRequest& req,
                                      std::string_view err);
  asio::awaitable<void> TunnelFailed(ResponseWriter& w, const std::string& address, std::string_view err);
  asio::awaitable<void> LoopbackFailed(ResponseWriter& w, const std::string& address, const ClientRequest& req);
};

asio::awaitable<void> HttpAccess::ServeHTTP(ResponseWriter& w, ClientRequest& req) {
  const std::string host = HostValue(req);
  DebugReqeust(req, host);
  // The fields of the client's connection are for us: read now, gone before the request
  // travels on.
  const HopFields hop(req.head);
  req.upgrade = UpgradeAsked(req, hop);
  DropFraming(req.head);
  if (Looped(req.head)) {
    co_await HttpError(w, "loop request", 400);
    co_return;
  }
  const bool is_connect = req.head.method() == bhttp::verb::connect;
  if (!forwardHandler.Get()) {
    if (is_connect) {
      co_await TunnelFailed(w, hw::Address(req.url), kNullHandler);
    } else {
      co_await ForwardFailed(w, host, req, kNullHandler);
    }
    co_return;
  }
  if (!AuthHttp(req)) {
    co_await AuthFailHandler(w, req);
    co_return;
  }
  // Credentials checked here were meant for us: they never travel on, also not in a
  // CONNECT to an upstream or to a local origin.
  if (authHandler.Get()) req.head.erase(bhttp::field::proxy_authorization);
  hop.Strip(req.head, HopKeep{.upgrade = req.upgrade, .te_trailers = !is_connect});
  MarkLoopField(req.head);
  if (is_connect) {
    co_await HttpsRoundTripper(w, req);
    co_return;
  }

  // The body would have to reach the destination before the switch; nothing sends it so.
  if (req.upgrade && req.body) {
    LogWarn(kUpgradeBody);
    co_await HttpError(w, kUpgradeBody, 400);
    co_return;
  }

  SessionCount counted;
  auto r = co_await Relay(req);
  // A client that went away cancelled the exchange: nobody waits for an answer.
  if (req.client_gone) co_return;
  if (!r) {
    if (RefusedLoopback(r.error())) {
      co_await LoopbackFailed(w, hw::Address(req.url), req);
    } else if (!req.body_refused) {
      co_await ForwardFailed(w, host, req, r.error().text);
    }
    co_return;
  }
  Response& resp = r.value();
  if (!resp.body) {
    // A forwarder that gave neither an error nor a readable answer.
    std::string text = ReadFailText(req.url);
    LogWarn(text);
    co_await HttpError(w, text, 500);
    co_return;
  }
  if (resp.upgraded) {
    // Switched protocols: from here on the two connections are a tunnel.
    ConnPtr client = co_await w.SwitchProtocols(resp);
    if (!client) {
      resp.upgraded->Close();
      co_return;
    }
    w.StartTunnel(std::move(client), std::move(resp.upgraded));
    co_return;
  }
  CopyResult c = co_await w.WriteResponse(resp);
  if (c.err && c.unsent) {
    co_await ForwardFailed(w, host, req, c.err->text);
    co_return;
  }
  if (c.err && c.n == 0) {
    LogWarn("io copy fail", c.err->text);
  } else {
    StatUpdate(0, c.n);
  }
}

asio::awaitable<Result<Response>> HttpAccess::Relay(ClientRequest& req) {
  if (!req.url.scheme.empty()) {
    removeProxyHeaders(req);
    co_return co_await HttpRoundTripper(req);
  }
  LogWarn("the request is not proxy request, transport to local network");
  auto it = req.head.find(bhttp::field::host);
  std::string h, p;
  if (it != req.head.end()) ParseHostPort(it->value(), h, p);  // checked by the server
  req.url.host = std::move(h);
  req.url.port = std::move(p);
  req.url.scheme = "http";
  co_return co_await defaultForward->Http(req);
}

asio::awaitable<void> HttpAccess::ForwardFailed(ResponseWriter& w, const std::string& host,
                                                const ClientRequest& req, std::string_view err) {
  std::string text = TransportFailText(host, req.url, err);
  LogWarn(text);
  co_await HttpError(w, text, 500);
}

asio::awaitable<void> HttpAccess::TunnelFailed(ResponseWriter& w, const std::string& address,
                                               std::string_view err) {
  std::string text = TunnelFailText(address);
  LogError(text, err);
  co_await HttpError(w, text, 500);
}

// A client from elsewhere asked for a service of this host's loopback: refused, and no
// verdict on the route. Whoever reaches the port can send these: a few lines a second.
asio::awaitable<void> HttpAccess::LoopbackFailed(ResponseWriter& w, const std::string& address,
                                                 const ClientRequest& req) {
  static LogRate rate(5);
  long long hidden = 0;
  if (rate.Take(&hidden)) {
    if (hidden > 0) {
      LogWarn("loopback destination %s refused for client %s (%d more not shown)", address, req.remote_address,
              hidden);
    } else {
      LogWarn("loopback destination %s refused for client %s", address, req.remote_address);
    }
  }
  co_await HttpError(w, kLoopbackRefused, 403);
}

asio::awaitable<Result<Response>> HttpAccess::HttpRoundTripper(ClientRequest& req) {
  // The body reader belongs to the connection; forwarders only read from it.
  co_return co_await HttpForward(hw::Address(req.url), req);
}

asio::awaitable<Result<Response>> HttpAccess::HttpForward(const std::string& address, ClientRequest& req) {
  const ForwardHandler* fh = forwardHandler.Get();
  if (!fh) co_return MakeError(std::string(kNullHandler));
  Forward* f = co_await (*fh)(address, req);
  if (!f) co_return MakeError(std::string(kNullHandler));
  auto r = co_await f->Http(req);
  // An exchange cancelled for a client that went away says nothing about the route.
  if (!r && !req.body_refused && !req.client_gone && !RefusedLoopback(r.error())) ForwardUpdate(address, f);
  co_return std::move(r);
}

void HttpAccess::ForwardUpdate(const std::string& address, Forward* f) {
  if (const auto* h = forwardUpdateHandler.Get()) (*h)(address, f);
}

asio::awaitable<Result<ConnPtr>> HttpAccess::HttpsForward(const std::string& address, ClientRequest& req) {
  const ForwardHandler* fh = forwardHandler.Get();
  if (!fh) co_return MakeError(std::string(kNullHandler));
  Forward* f = co_await (*fh)(address, req);
  if (!f) co_return MakeError(std::string(kNullHandler));
  auto r = co_await f->Https(address, req);
  if (!r && !req.body_refused && !RefusedLoopback(r.error())) ForwardUpdate(address, f);
  co_return std::move(r);
}

asio::awaitable<void> HttpAccess::HttpsRoundTripper(ResponseWriter& w, ClientRequest& req) {
  const std::string address = hw::Address(req.url);
  auto c = co_await HttpsForward(address, req);
  if (!c) {
    if (RefusedLoopback(c.error())) {
      co_await LoopbackFailed(w, address, req);
    } else {
      co_await TunnelFailed(w, address, c.error().text);
    }
    co_return;
  }
  ConnPtr onward = std::move(c.value());
  ConnPtr client = w.Hijack();
  if (!client) {
    // A stream the client reset while the dial ran: it left, as a connection may.
    if (!req.client_gone) LogError("httpserver does not support hijacking");
    onward->Close();
    co_return;
  }
  boost::system::error_code ec;
  if (!w.HijackAnswers()) ec = co_await WriteFull(*client, asio::buffer(kEstablished.data(), kEstablished.size()));
  if (ec) {
    LogError(ClientFailText(*client), ReasonText(ec));
    client->Close();
    onward->Close();
    co_return;
  }
  w.StartTunnel(std::move(client), std::move(onward));
}

bool HttpAccess::AuthHttp(const ClientRequest& req) {
  const AuthHandler* check = authHandler.Get();
  if (!check) return true;
  std::string key = LeaseKey(req.remote_address);
  if (AuthCache(key)) return true;
  auto it = req.head.find(bhttp::field::proxy_authorization);
  std::optional<AuthInfo> creds = AuthInfoParse(
      it == req.head.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size()));
  bool ok = (*check)(creds);
  if (ok) AuthLogin(key);
  return ok;
}

asio::awaitable<void> HttpAccess::AuthFailHandler(ResponseWriter& w, const ClientRequest& req) {
  LogWarn("Request authentication failed. RemoteAddr: ", req.remote_address);
  co_await HttpError(w, "Request authentication failed.", 407,
                     "Proxy-Authenticate: Basic realm=\"Access to internal site\"\r\n");
}

class AccessFront final : public Access {
 public:
  AccessFront(std::shared_ptr<HttpAccess> a, std::shared_ptr<HttpServer> s)
      : access_(std::move(a)), server_(std::move(s)) {}
  void AuthHandlerSet(AuthHandler h) override { access_->authHandler.Set(std::move(h)); }
  void ForwardHandlerSet(ForwardHandler h) override { access_->forwardHandler.Set(std::move(h)); }
  void ForwardUpdateHandlerSet(ForwardUpdateHandler h) override {
    access_->forwardUpdateHandler.Set(std::move(h));
  }
  Result<void> Shutdown() override {
    auto r = server_->Shutdown(std::chrono::seconds(30));
    if (!r) LogError("http access ready to shut down fail, %s", r.error().text);
    return r;
  }
  std::string LocalAddress() const override { return server_->LocalAddress(); }

 private:
  std::shared_ptr<HttpAccess> access_;
  std::shared_ptr<HttpServer> server_;
};

}  // namespace

Result<std::unique_ptr<Access>> NewHttpsAccess(IoPool& pool, const std::string& address, int timeout, bool tls,
                                               const std::string& cert_file, const std::string& key_file,
                                               bool proxy_protocol) {
  auto access = std::make_shared<HttpAccess>(timeout, address, nullptr);
  auto server = ListenHttp(pool, address, timeout, access);
  if (!server) {
    LogError("listen address fail", address);
    return server.error();
  }
  std::shared_ptr<asio::ssl::context> ctx;
  if (tls) {
    auto c = TlsConfigServer(cert_file, key_file);
    if (!c) {
      LogError("make tls config server fail, %s", c.error().text);
      return c.error();
    }
    ctx = std::move(c.value());
  }
  access->defaultForward = NewLocalForward(pool.Main().get_executor(), timeout);
  server.value()->ProxyProtocolSet(proxy_protocol);
  server.value()->Serve(std::move(ctx));
  LogInfo(tls ? "access https start success." : "access http start success.");
  return std::unique_ptr<Access>(std::make_unique<AccessFront>(std::move(access), std::move(server.value())));
}

}  // namespace hw
