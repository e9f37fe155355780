// The forwarder interface: what the front end asks of a forwarder. The shapes it
// passes are in engine/message.h, the byte stream in engine/io/bytestream.h.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "authinfo.h"
#include "error.h"

namespace hw {

struct ClientRequest;
struct Response;
class Conn;

class Forward {
 public:
  virtual ~Forward() = default;
  // Releases the background task and idle connections; called once at shutdown.
  virtual void Close() = 0;
  // One exchange for an absolute-URI request; any status is a response.
  virtual boost::asio::awaitable<Result<Response>> Http(ClientRequest& req) = 0;
  // A byte stream for a tunnel to address (host:port).
  virtual boost::asio::awaitable<Result<std::unique_ptr<Conn>>> Https(const std::string& address,
                                                                     ClientRequest& req) = 0;
};

}  // namespace hw
