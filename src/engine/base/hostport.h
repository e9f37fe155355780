// Hosts, ports and endpoints as text: every parse and print of an authority lives here.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace hw {

// Decimal port of one to five digits whose value is in [min_port, 65535].
bool ValidPort(std::string_view p, unsigned min_port);

// "[v6]" -> "v6"; anything else unchanged.
std::string StripBrackets(std::string_view host);
// host ":" port, an IPv6 host in brackets (a bracketed one kept as it is).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Strict host:port or [v6]:port; host without brackets. False when there is no port or
// a bare IPv6 address is given.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);
// Lenient: the port after the last colon outside brackets (empty when there is none),
// host without brackets. Used on addresses this program built or was configured with.
void SplitAddress(std::string_view address, std::string& host, std::string& port);
// An IPv4 or IPv6 address (no brackets), not a name.
bool IsIpLiteral(std::string_view host);
// The host of host:port without brackets; the whole text when it has no port.
std::string HostOf(std::string_view address);

// A request authority as the front end accepts it: host, host:port, [v6] or [v6]:port,
// host names of letters, digits, '-', '.', '_' (at most 255), ports 1 to 65535. Host
// keeps IPv6 brackets; port is empty when there is none.
bool ParseHostPort(std::string_view text, std::string& host, std::string& port);

// An endpoint's text ("ip:port", "[v6]:port") on this host's loopback; false for
// anything that is not an address.
bool IsLoopbackClient(std::string_view endpoint);

// "ip:port" or "[v6]:port". unmap_v4 prints a v4-mapped IPv6 address as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep, bool unmap_v4 = true);

}  // namespace hw
