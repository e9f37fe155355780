// Resolve and connect with staggered IPv6/IPv4 attempts and one overall timeout.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace hw {

// host without brackets or with them; timeout_seconds 0: no bound. keepalive_seconds > 0
// sets TCP keep-alive with that period. Errors read "dial tcp 127.0.0.1:1: connect:
// connection refused", "dial tcp H:P: i/o timeout", "dial tcp: lookup H: no such host".
// peer, when given, receives the address connected to (no getpeername needed).
// refuse_loopback: addresses that reach this host's loopback (127.0.0.0/8, ::1, the
// unspecified ones, their v4-mapped forms) are not tried; when nothing else is left the
// error carries LoopbackRefused().
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(std::string host, std::string port,
                                                                  int timeout_seconds,
                                                                  int keepalive_seconds,
                                                                  boost::asio::ip::tcp::endpoint* peer = nullptr,
                                                                  bool refuse_loopback = false);

// The code of a dial refused for its loopback destination.
const boost::system::error_code& LoopbackRefused();
// An address that reaches this host's own loopback services.
bool ReachesLoopback(const boost::asio::ip::address& a);

// Test seam (unit tests only; production never sets it): answers the name lookup for
// the names it knows, nullopt for the others, before any dial starts.
using DialLookupHook =
    std::function<std::optional<std::vector<boost::asio::ip::address>>(const std::string& host)>;
void SetDialLookupForTest(DialLookupHook hook);

}  // namespace hw
