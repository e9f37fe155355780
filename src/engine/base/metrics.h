// Counters for the metrics endpoint. Each thread adds to a block of its own (relaxed
// atomics that only it writes), and a scrape sums the blocks: the request path takes no
// lock and shares no cache line.
#pragma once
#include <cstdint>

namespace hw {

// How an answer reached the client: relayed directly, through the upstream proxy, as an
// HTTP/2 stream to the destination, or made by the proxy itself (refusals, failures).
enum class MetricRoute : unsigned { kDirect, kUpstream, kH2, kOwn };
inline constexpr unsigned kMetricRoutes = 4;

enum class DialFailure : unsigned { kLookup, kTimeout, kRefused, kOther };
inline constexpr unsigned kDialFailures = 4;

enum class TlsSide : unsigned { kServer, kClient };
enum class TlsFailure : unsigned { kTimeout, kHandshake };

// Indexes of the counters; the families and their labels are laid out by the scrape.
namespace metric {
inline constexpr unsigned kRequests = 0;                                // route x class 1xx..5xx
inline constexpr unsigned kTunnelsOpened = kRequests + kMetricRoutes * 5;
inline constexpr unsigned kTunnelsClosed = kTunnelsOpened + 1;
inline constexpr unsigned kBytesToClient = kTunnelsClosed + 1;
inline constexpr unsigned kBytesFromClient = kBytesToClient + 1;
inline constexpr unsigned kDialFailed = kBytesFromClient + 1;           // x DialFailure
inline constexpr unsigned kTlsHandshakes = kDialFailed + kDialFailures;  // side x (full, resumed)
inline constexpr unsigned kTlsFailed = kTlsHandshakes + 4;              // side x TlsFailure
inline constexpr unsigned kH2Streams = kTlsFailed + 4;
inline constexpr unsigned kAccessLinesLost = kH2Streams + 1;
inline constexpr unsigned kCount = kAccessLinesLost + 1;
}  // namespace metric

// Adds n to counter i of the calling thread's block.
void MetricAdd(unsigned i, std::uint64_t n = 1);
// Counter i summed over every thread.
std::uint64_t MetricSum(unsigned i);

// A finished request with the status sent (1xx to 5xx; others are not counted).
inline void MetricRequest(MetricRoute r, unsigned status) {
  if (status < 100 || status > 599) return;
  MetricAdd(metric::kRequests + static_cast<unsigned>(r) * 5 + (status / 100 - 1));
}
inline void MetricBytes(std::int64_t to_client, std::int64_t from_client) {
  if (to_client > 0) MetricAdd(metric::kBytesToClient, static_cast<std::uint64_t>(to_client));
  if (from_client > 0) MetricAdd(metric::kBytesFromClient, static_cast<std::uint64_t>(from_client));
}
inline void MetricDialFailed(DialFailure k) { MetricAdd(metric::kDialFailed + static_cast<unsigned>(k)); }
inline void MetricTlsHandshake(TlsSide s, bool resumed) {
  MetricAdd(metric::kTlsHandshakes + static_cast<unsigned>(s) * 2 + (resumed ? 1 : 0));
}
inline void MetricTlsFailed(TlsSide s, TlsFailure k) {
  MetricAdd(metric::kTlsFailed + static_cast<unsigned>(s) * 2 + static_cast<unsigned>(k));
}

}  // namespace hw
