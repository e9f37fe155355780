#include "engine/client/proxyforward.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>

#include "engine/base/await.h"
#include "engine/base/metrics.h"
#include "engine/client/h2/h2conn.h"
#include "engine/origin/originconn.h"
#include "engine/tls/tls.h"
#include "engine/io/bytestream.h"
#include "engine/io/tlsstream.h"
#include "engine/base/deadline.h"
#include "engine/origin/dialer.h"
#include "engine/base/hostport.h"
#include "engine/client/transport.h"
#include "log/log.h"
#include "text.h"

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The upstream's reply head to a CONNECT; anything longer is not a proxy answer.
constexpr size_t kMaxReplyHead = 64 * 1024;
// How much of a refused reply goes into the error text.
constexpr size_t kReplyShown = 1024;
// Towards an upstream that speaks HTTP/2: what one stream may have in flight (a long fat
// link between two instances needs more than the default 64 KiB), and the connection's
// window, shared by all its streams.
constexpr int32_t kUpstreamStreamWindow = 32 * 1024 * 1024;
constexpr int32_t kUpstreamConnWindow = 64 * 1024 * 1024;
// How long shutdown waits for the GOAWAY frames to go out.
constexpr auto kGoAwayWait = std::chrono::milliseconds(500);

// The h2 connections to the upstream, one set per worker: a tunnel's stream is read and
// written on the worker its client connection runs on.
std::string WorkerKey(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return "w|" + std::to_string(reinterpret_cast<std::uintptr_t>(&ctx));
}

// Fields of one HTTP/1.1 hop that an h2 stream must not carry.
bool HopOnlyField(std::string_view lname) {
  return lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
         lname == "transfer-encoding" || lname == "upgrade" || lname == "te" || lname == "host" ||
         lname == "content-length" || lname == "http2-settings";
}

std::string BasicCredentials(const AuthInfo& a) {
  std::string plain = a.User + ":" + a.Token;
  std::string out = "Basic " + Base64Encode(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

bool RegNameChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
}

// host, host:port, [v6] or [v6]:port with nothing that could break the request line.
bool ValidAuthority(std::string_view a) {
  if (a.empty()) return false;
  std::string_view host = a, port;
  bool bracketed = a[0] == '[';
  if (bracketed) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (!ValidPort(port, 0)) return false;
    }
    error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    return !ec;
  }
  size_t colon = a.find(':');
  if (colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (!ValidPort(port, 0)) return false;
  }
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (!RegNameChar(c)) return false;
  }
  return true;
}

bool SafeFieldText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool IsLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  asio::ip::address a = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v6()) {
    asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
  }
  return a.to_v4().is_loopback();
}

std::string ProtocolText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

std::string ReasonOrTimeout(const error_code& ec, bool expired) {
  if (expired) return "i/o timeout";
  return ReasonText(ec);
}

}  // namespace

int ConnectReplyStatus(std::string_view head) {
  if (head.substr(0, 5) != "HTTP/") return -1;
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos || sp + 4 > head.size()) return -1;
  std::string_view code = head.substr(sp + 1, 3);
  for (char c : code) {
    if (c < '0' || c > '9') return -1;
  }
  if (sp + 4 < head.size()) {
    char after = head[sp + 4];
    if (after != ' ' && after != '\r' && after != '\n') return -1;
  }
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

namespace {

// End of the head (index behind its blank line) or npos.
size_t HeadEnd(std::string_view buf) {
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

size_t ConnectReplyAppend(std::string& reply, std::string_view piece) {
  // Scan only what is new, plus the tail a blank line may straddle.
  size_t from = reply.size() >= 3 ? reply.size() - 3 : 0;
  reply.append(piece);
  size_t e = HeadEnd(std::string_view(reply).substr(from));
  return e == std::string_view::npos ? e : from + e;
}

namespace {

Error Refused(std::string_view reply) {
  return MakeError("read from remote proxy fail, rsponse[" + std::string(reply.substr(0, kReplyShown)) + "]");
}

class HttpProxyForward final : public Forward {
 public:
  HttpProxyForward(std::string address, int timeout, std::optional<AuthInfo> auth,
                   std::shared_ptr<ClientTlsConfig> config, bool optimistic, bool http2)
      : auth_(std::move(auth)),
        config_(std::move(config)),
        address_(std::move(address)),
        timeout_(timeout),
        optimistic_(optimistic) {
    choice_.tls = config_ != nullptr;
    choice_.address = address_;
    choice_.auth = auth_;
    trans_ = newTransport(timeout_, config_);
    trans_->SetProxy([this](const RequestUrl& u) { return ProxyChoiceForUrl(u, choice_); });
    if (config_ && http2) {
      h2_ = std::make_shared<H2Pool>(timeout_);
      h2_->SetWindows(kUpstreamStreamWindow, kUpstreamConnWindow);
      h2_->ViaProxy(auth_ ? BasicCredentials(*auth_) : std::string());
    }
  }

  void Close() override {
    if (h2_) {
      // Tunnels on them go on until the process ends; nothing new starts there.
      h2_->GoAwayAll(kGoAwayWait);
      h2_->CloseIdle();
    }
    trans_->CloseIdleConnections();
  }

  asio::awaitable<Result<Response>> Http(ClientRequest& req) override {
    if (H2Worth() && req.url.scheme == "http" && !req.upgrade && ProxyChoiceForUrl(req.url, choice_)) {
      req.hop = MetricRoute::kUpstream;
      req.peer = address_.substr(0, address_.rfind(':'));
      auto ex = co_await asio::this_coro::executor;
      auto out = co_await h2_->Exchange(WorkerKey(ex), req, [this] { return dialH2(false); });
      if (out.done) {
        Result<Response> r = std::move(*out.done);
        if (!r.ok() && !req.body_refused && !req.client_gone) {
          LogWarn("http roundtrip %s %s fail! %s", req.url.HostPort(), req.remote_address, r.error().text);
        }
        co_return r;
      }
      // HTTP/1.1 it is, from now on; the connection that told carries this request.
      h1_.store(true, std::memory_order_relaxed);
      if (out.http1) trans_->Adopt(req, std::move(out.http1));
    }
    Result<Response> r = co_await trans_->RoundTrip(req);
    // A refused loopback destination is the front end's to report.
    if (!r.ok() && !req.body_refused && !req.client_gone && r.error().code != LoopbackRefused()) {
      LogWarn("http roundtrip %s %s fail! %s", req.url.HostPort(), req.remote_address, r.error().text);
    }
    co_return r;
  }

  asio::awaitable<Result<ConnPtr>> Https(const std::string& address, ClientRequest& req) override {
    req.hop = MetricRoute::kUpstream;
    req.peer = address_.substr(0, address_.rfind(':'));
    ConnPtr conn;
    if (H2Worth()) {
      req.head.erase(bhttp::field::proxy_authenticate);
      httpsProxyAuthAdd(req, auth_);
      auto fields = BuildConnectFields(req);
      if (!fields.ok()) co_return fields.error();
      auto ex = co_await asio::this_coro::executor;
      auto out = co_await h2_->Tunnel(WorkerKey(ex), std::move(fields.value()), [this] { return dialH2(true); },
                                      optimistic_, address);
      if (out.done) co_return std::move(*out.done);
      h1_.store(true, std::memory_order_relaxed);
      // The connection that picked HTTP/1.1 carries this tunnel as before.
      if (out.http1) conn = out.http1->IntoTunnel();
    }
    auto text = httpsProxyRequest(req);
    if (!text.ok()) {
      if (conn) conn->Close();
      co_return text.error();
    }
    if (!conn) {
      auto dialed = co_await connectProxy();
      if (!dialed.ok()) co_return dialed.error();
      conn = std::move(dialed.value());
    }
    auto ex = co_await asio::this_coro::executor;

    Conn* c = conn.get();
    TimeBound d(ex, timeout_, [c] { c->Close(); });
    error_code wec = co_await WriteFull(*conn, asio::buffer(text.value()));
    if (wec || d.expired()) {
      bool expired = d.expired();
      conn->Close();
      co_return MakeError("write to proxy failed! " + ReasonOrTimeout(wec, expired));
    }
    conn->ExpectAnswer();

    std::string reply;
    char buf[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      if (reply.size() >= kMaxReplyHead) {
        conn->Close();
        co_return Refused(reply);
      }
      size_t want = std::min(sizeof buf, kMaxReplyHead - reply.size());
      IoResult r = co_await conn->ReadSome(asio::buffer(buf, want));
      if (r.n > 0) end = ConnectReplyAppend(reply, std::string_view(buf, r.n));
      if (end != std::string::npos) break;
      if (r.ec || d.expired()) {
        bool expired = d.expired();
        conn->Close();
        // A head cut short still shows what the upstream said.
        if (!reply.empty() && !expired) co_return Refused(reply);
        co_return MakeError("read from remote proxy failed! " + ReasonOrTimeout(r.ec, expired));
      }
    }
    if (ConnectReplyStatus(reply) != 200) {
      conn->Close();
      co_return Refused(reply);
    }
    conn->pending = reply.substr(end);
    co_return conn;
  }

  // The CONNECT text for the upstream, made from the client's CONNECT request.
  Result<std::string> httpsProxyRequest(ClientRequest& req) {
    req.head.erase(bhttp::field::proxy_authenticate);
    httpsProxyAuthAdd(req, auth_);
    return BuildConnectText(req);
  }

  static void httpsProxyAuthAdd(ClientRequest& req, const std::optional<AuthInfo>& auth) {
    if (!auth) return;
    req.head.set(bhttp::field::proxy_authorization, BasicCredentials(*auth));
  }

 private:
  // HTTP/2 is tried while the upstream has not picked HTTP/1.1 (it speaks TLS).
  bool H2Worth() const { return h2_ && !h1_.load(std::memory_order_relaxed); }

  // A TLS connection to the upstream offering h2 and http/1.1. tunnel: the errors read as
  // a tunnel's (else as the transport's for a plain request).
  asio::awaitable<Result<OriginConnPtr>> dialH2(bool tunnel) {
    std::string host, port;
    if (!SplitHostPort(address_, host, port)) {
      co_return MakeError(tunnel ? "connect to proxy " + address_ + " failed, err=missing port in address"
                                 : "missing port in address");
    }
    asio::ip::tcp::endpoint ep;
    auto sock = co_await Dial(host, port, timeout_, timeout_, &ep);
    if (!sock.ok()) {
      if (!tunnel) co_return sock.error();
      co_return MakeError("connect to proxy " + address_ + " failed, err=" + sock.error().text);
    }
    auto s = std::make_unique<TlsStream>(std::move(sock.value()), *config_->ctx);
    SSL* ssl = s->native_handle();
    if (!config_->server_name.empty()) SSL_set_tlsext_host_name(ssl, config_->server_name.c_str());
    OfferSession(config_->ctx->native_handle(), ssl);
    OfferH2(ssl);
    error_code hec;
    bool expired = false;
    {
      auto& lowest = s->next_layer();
      TimeBound d(lowest.get_executor(), timeout_, [&lowest] {
        error_code ig;
        lowest.close(ig);
      });
      auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::client, kAwait);
      hec = ec;
      expired = d.expired();
    }
    if (hec || expired) {
      MetricTlsFailed(TlsSide::kClient, expired ? TlsFailure::kTimeout : TlsFailure::kHandshake);
      if (tunnel) co_return MakeError("write to proxy failed! " + ReasonOrTimeout(hec, expired));
      if (expired) co_return MakeError("tls: handshake timeout", asio::error::timed_out);
      std::string why = ReasonText(hec);
      if (why.rfind("tls: ", 0) != 0) why = "tls: " + why;
      co_return MakeError(why, hec);
    }
    MetricTlsHandshake(TlsSide::kClient, SSL_session_reused(ssl) == 1);
    co_return std::make_unique<OriginConn>(std::move(s));
  }

  // A connection to the upstream proxy, TLS handshaken when it speaks TLS.
  asio::awaitable<Result<ConnPtr>> connectProxy() {
    std::string host, port;
    if (!SplitHostPort(address_, host, port)) {
      co_return MakeError("connect to proxy " + address_ + " failed, err=missing port in address");
    }
    // The dialer says where it connected: no need to ask the socket.
    asio::ip::tcp::endpoint ep;
    auto sock = co_await Dial(host, port, timeout_, timeout_, &ep);
    if (!sock.ok()) co_return MakeError("connect to proxy " + address_ + " failed, err=" + sock.error().text);
    std::string remote = EndpointText(ep);
    if (!config_) co_return MakeTcpConn(std::move(sock.value()), remote);

    // The handshake runs on the socket itself: no engine buffers, before or after.
    ConnPtr conn = MakeTlsClientConn(std::move(sock.value()), config_->ctx->native_handle(), config_->server_name,
                                     remote);
    if (!conn) co_return MakeError("write to proxy failed! " + ReasonText(make_error_code(boost::system::errc::not_enough_memory)));
    error_code hec;
    bool expired = false;
    {
      auto ex = co_await asio::this_coro::executor;
      Conn* c = conn.get();
      TimeBound d(ex, timeout_, [c] { c->Close(); });
      hec = co_await TlsClientHandshake(*conn);
      expired = d.expired();
    }
    if (hec || expired) {
      conn->Close();
      co_return MakeError("write to proxy failed! " + ReasonOrTimeout(hec, expired));
    }
    co_return conn;
  }

  std::optional<AuthInfo> auth_;
  std::shared_ptr<ClientTlsConfig> config_;
  std::string address_;
  int timeout_;
  ProxyChoice choice_;
  std::unique_ptr<Transport> trans_;
  const bool optimistic_;
  std::shared_ptr<H2Pool> h2_;     // TLS upstreams only
  std::atomic<bool> h1_{false};    // the upstream picked HTTP/1.1: tunnels and requests as over TCP
};

}  // namespace

Result<std::string> BuildConnectText(const ClientRequest& req) {
  std::string authority = req.url.HostPort();
  if (!ValidAuthority(authority)) return MakeError("invalid CONNECT authority \"" + authority + "\"");
  // The request's host is the authority it named; a Host field beside it is ignored,
  // as the front end does for the log line and error texts.
  const std::string& host_value = authority;

  // Names in order of first appearance, each with all its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  for (const auto& f : req.head) {
    std::string name = CanonicalFieldName(f.name_string());
    if (name == "Host") continue;
    if (name.empty() || !SafeFieldText(name) || name.find(':') != std::string::npos ||
        name.find(' ') != std::string::npos) {
      return MakeError("invalid header field name \"" + std::string(f.name_string()) + "\"");
    }
    std::string value(f.value());
    if (!SafeFieldText(value)) return MakeError("invalid value in header field " + name);
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& p) { return p.first == name; });
    if (it == fields.end()) {
      fields.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
    } else {
      it->second.push_back(std::move(value));
    }
  }

  std::string out = "CONNECT " + authority + " " + ProtocolText(req.head.version()) + "\r\n";
  out += "Host: " + host_value + "\r\n";
  for (const auto& [name, values] : fields) out += name + ": " + headerCoder(values) + "\r\n";
  out += "\r\n";
  return out;
}

Result<std::vector<H2Field>> BuildConnectFields(const ClientRequest& req) {
  std::string authority = req.url.HostPort();
  if (!ValidAuthority(authority)) return MakeError("invalid CONNECT authority \"" + authority + "\"");
  std::vector<H2Field> out{{":method", "CONNECT"}, {":authority", authority}};
  const size_t first = out.size();
  for (const auto& f : req.head) {
    std::string name = Lower(f.name_string());
    if (name.empty() || !SafeFieldText(name) || name.find(':') != std::string::npos ||
        name.find(' ') != std::string::npos) {
      return MakeError("invalid header field name \"" + std::string(f.name_string()) + "\"");
    }
    if (HopOnlyField(name)) continue;
    std::string value(f.value());
    if (!SafeFieldText(value)) return MakeError("invalid value in header field " + CanonicalFieldName(name));
    // One field per name, its values joined as on an HTTP/1.1 hop.
    auto it = std::find_if(out.begin() + first, out.end(), [&](const H2Field& h) { return h.name == name; });
    if (it == out.end()) {
      out.push_back({std::move(name), std::move(value)});
    } else {
      it->value += ' ';
      it->value += value;
    }
  }
  return out;
}

std::optional<ProxyChoice> ProxyChoiceForUrl(const RequestUrl& u, const ProxyChoice& upstream) {
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  if (u.host == "localhost" || IsLoopbackHost(u.host)) return std::nullopt;
  return upstream;
}

Result<std::unique_ptr<Forward>> NewHttpProxyForward(const std::string& address, int timeout,
                                                     const std::optional<AuthInfo>& auth, bool tls,
                                                     const std::string& cert_file, const std::string& key_file,
                                                     bool optimistic_connect, bool http2) {
  std::shared_ptr<ClientTlsConfig> config;
  if (tls) {
    auto c = TlsConfigClient(address, cert_file, key_file);
    if (!c.ok()) {
      LogError("make tls config client fail, %s", c.error().text);
      return c.error();
    }
    config = std::move(c.value());
  }
  std::string scheme = config ? "https" : "http";
  LogInfo("proxy %s init success", scheme + "://" + address);
  return std::unique_ptr<Forward>(std::make_unique<HttpProxyForward>(address, timeout, auth, std::move(config), optimistic_connect,
                                                                         http2));
}

std::string headerCoder(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += values[i];
  }
  return out;
}

}  // namespace hw
