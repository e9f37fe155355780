// The PROXY protocol header (versions 1 and 2) a TCP load balancer sends in front of
// each connection: where the client really connected from.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace hw {

struct ProxyHeader {
  // The header names no client (v2 LOCAL, a health check; v1 UNKNOWN; v2 unspecified or
  // local-socket family): the connection's own peer stays the client.
  bool keeps_peer = false;
  boost::asio::ip::tcp::endpoint source;
  boost::asio::ip::tcp::endpoint destination;
  size_t size = 0;  // bytes of the whole header, TLVs included
};

enum class ProxyParse { kNeedMore, kDone, kBad };

struct ProxyParseResult {
  ProxyParse status = ProxyParse::kBad;
  ProxyHeader header;  // kDone
  size_t more = 0;     // kNeedMore: bytes that can still be read without passing the header's end
  std::string reason;  // kBad
};

// Parses the header at the start of data. kNeedMore: data is a valid beginning of one.
ProxyParseResult ParseProxyHeader(std::string_view data);

// Reads exactly one header from s, never a byte behind it (those belong to HTTP or TLS).
// limit bounds the whole read. The error text is the reason, for the log.
boost::asio::awaitable<Result<ProxyHeader>> ReadProxyHeader(boost::asio::ip::tcp::socket& s,
                                                            std::chrono::steady_clock::duration limit);

// The accept-side step: reads the header of a new connection from peer and gives the
// client's address ("ip:port", "[v6]:port"), or nothing when the connection must be
// dropped without an answer (it is then closed and the refusal logged, rate-limited).
// timeout_seconds: the read timeout; 0 (none) still bounds the header at 30 s.
boost::asio::awaitable<std::optional<std::string>> AcceptProxyHeader(boost::asio::ip::tcp::socket& s,
                                                                     std::string peer, int timeout_seconds);

}  // namespace hw
