// The pooled HTTP client transport shared by both forwarders.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/forward.h"
#include "engine/message.h"
#include "engine/base/requesturl.h"
#include "engine/tls/tls.h"

namespace hw {

class OriginConn;

// Where a plain request goes when it goes through a proxy.
struct ProxyChoice {
  bool tls = false;                 // scheme https: TLS towards the proxy
  std::string address;              // host:port of the proxy
  std::optional<AuthInfo> auth;     // sent as Basic Proxy-Authorization
};
using ProxyFunc = std::function<std::optional<ProxyChoice>(const RequestUrl&)>;

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange; no redirects followed; any status is a response.
  virtual boost::asio::awaitable<Result<Response>> RoundTrip(ClientRequest& req) = 0;
  // Closes every idle pooled connection; connections in use stay.
  virtual void CloseIdleConnections() = 0;
  // Proxy choice per request; none set: always direct.
  virtual void SetProxy(ProxyFunc f) = 0;
  // A connection to req's first hop dialed elsewhere and unused: pooled for req's exchange.
  virtual void Adopt(const ClientRequest& req, std::unique_ptr<OriginConn> c) = 0;
};

// t: dial timeout, keep-alive period and TLS handshake timeout in seconds (0: none);
// idle connections expire after 2*t; 1000 idle in all, 2 per destination.
// tls: the settings used towards a proxy of scheme https (null: none).
std::unique_ptr<Transport> newTransport(int t, std::shared_ptr<ClientTlsConfig> tls);

}  // namespace hw
