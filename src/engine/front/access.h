// The front end: listener, HTTP server, per-request dispatch, graceful shutdown.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/forward.h"
#include "engine/base/iopool.h"

namespace hw {

using AuthHandler = std::function<bool(const std::optional<AuthInfo>&)>;
// Selector: may wait (a reachability probe), so it is a coroutine.
using ForwardHandler =
    std::function<boost::asio::awaitable<Forward*>(const std::string& address, const ClientRequest& req)>;
using ForwardUpdateHandler = std::function<void(const std::string& address, Forward* failed)>;

class Access {
 public:
  virtual ~Access() = default;
  virtual void AuthHandlerSet(AuthHandler h) = 0;
  virtual void ForwardHandlerSet(ForwardHandler h) = 0;
  virtual void ForwardUpdateHandlerSet(ForwardUpdateHandler h) = 0;
  // Stops listening, waits at most 30 s for requests in progress (tunnels are not
  // waited for). Blocks the calling thread, which must not be a pool thread.
  virtual Result<void> Shutdown() = 0;
  // The listener's bound address, host:port (the port picked when the address gave 0).
  virtual std::string LocalAddress() const = 0;
};

// Listens on address (host:port; port 0 picks one) and serves from the moment it returns. proxy_protocol:
// each connection begins with a load balancer's PROXY protocol header.
Result<std::unique_ptr<Access>> NewHttpsAccess(IoPool& pool, const std::string& address, int timeout,
                                               bool tls, const std::string& cert_file,
                                               const std::string& key_file, bool proxy_protocol = false);

}  // namespace hw
