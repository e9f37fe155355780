// Resolve and connect with staggered IPv6/IPv4 attempts and one overall timeout.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "error.h"

namespace hw {

// host without brackets or with them; timeout_seconds 0: no bound. keepalive_seconds > 0
// sets TCP keep-alive with that period. Errors read "dial tcp 127.0.0.1:1: connect:
// connection refused", "dial tcp H:P: i/o timeout", "dial tcp: lookup H: no such host".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(std::string host, std::string port,
                                                                  int timeout_seconds,
                                                                  int keepalive_seconds);

}  // namespace hw
