// The access log: one line per finished request and per closed tunnel, in the native
// access.log layout that log analysers read:
//   time.ms elapsed_ms client code/status bytes method URL user hierarchy/peer type
// Lines are gathered per thread and written with one call at the end of the event loop's
// turn (at the latest after 50 ms); the file follows the log file's rotation rules.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hw {

struct AccessEntry {
  std::chrono::system_clock::time_point start;  // the request head was complete
  std::string_view client;                      // ip:port, [v6]:port or ip
  std::string_view code;                        // TCP_MISS, TCP_TUNNEL, TCP_DENIED, ...
  unsigned status = 0;                          // 0: no answer was sent
  std::int64_t bytes = 0;                       // sent to the client
  std::string_view method;
  std::string_view url;
  std::string_view user;       // empty: "-"
  std::string_view hierarchy;  // HIER_DIRECT, FIRSTUP_PARENT, HIER_NONE
  std::string_view peer;       // empty: "-"
  std::string_view type;       // media type of the answer; empty: "-"
};

// Opens the file (empty path: the access log stays off). Gives the error text on failure.
std::optional<std::string> AccessLogInit(const std::string& path, int64_t total_bytes = 0);
bool AccessLogOn();
// Queues the line on this thread's batch; ex runs the flush at the end of this turn.
void AccessLogWrite(const boost::asio::any_io_executor& ex, const AccessEntry& e);
// Writes every thread's batch now (at shutdown).
void AccessLogFlush();
// Opens the file at its path again (after it was moved away).
void AccessLogReopen();
// The line for e finished at end, with its line feed.
std::string AccessLogLine(const AccessEntry& e, std::chrono::system_clock::time_point end);

}  // namespace hw
