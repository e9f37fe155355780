// HTTP/2 on the TLS listener: a connection whose ALPN picked "h2" carries each request
// and each CONNECT tunnel as a stream.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "engine/io/bytestream.h"

namespace hw::http_server {

class ServerImpl;

// Serves the connection c (handshake done) to its end. It takes over the books the
// HTTP/1.1 session kept for it: the server's live count and the worker's load.
boost::asio::awaitable<void> ServeH2(std::shared_ptr<ServerImpl> srv, size_t worker, ConnPtr c, std::string remote);

}  // namespace hw::http_server
