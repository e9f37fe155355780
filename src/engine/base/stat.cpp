#include "engine/base/stat.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace hw {

namespace {
std::atomic<std::int64_t> g_sessions{0};
std::atomic<std::int64_t> g_bytes{0};
std::string g_version;

// Runs on a thread of its own: a standard output that nobody drains (a stopped pager, a
// full pipe) then blocks only this loop, not the tasks sharing an io_context with it
// (signals, file pollers, the lease sweeper).
void StatusLoop() {
  static constexpr char kBlank[] =
      "\r                                                             ";  // CR + 61 blanks
  static_assert(sizeof(kBlank) - 1 == 62);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    [[maybe_unused]] auto a = ::write(1, kBlank, sizeof(kBlank) - 1);
    std::string size = display_size();
    char line[256];
    int n = std::snprintf(line, sizeof line, "\r [version: %s session: %lld, throughput: %s]",
                          g_version.c_str(), static_cast<long long>(StatSessions()), size.c_str());
    if (n > 0) {
      [[maybe_unused]] auto b = ::write(1, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
    }
  }
}
}  // namespace

void StatUpdate(std::int64_t session_delta, std::int64_t byte_delta) {
  // Every worker updates these lines: a change of nothing need not take them.
  if (session_delta != 0) g_sessions.fetch_add(session_delta, std::memory_order_relaxed);
  if (byte_delta != 0) g_bytes.fetch_add(byte_delta, std::memory_order_relaxed);
}

void SetVersion(const std::string& version) { g_version = version; }
std::int64_t StatSessions() { return g_sessions.load(std::memory_order_relaxed); }
std::int64_t StatBytes() { return g_bytes.load(std::memory_order_relaxed); }

std::string display_size(std::int64_t bytes) {
  double b = static_cast<double>(bytes);
  char buf[64];
  if (b > 1073741824.0) {
    std::snprintf(buf, sizeof buf, "%.2f GB", b / 1073741824.0);
  } else if (b > 1048576.0) {
    std::snprintf(buf, sizeof buf, "%.2f MB", b / 1048576.0);
  } else if (b > 1024.0) {
    std::snprintf(buf, sizeof buf, "%.2f KB", b / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.f B", b);
  }
  return buf;
}

std::string display_size() { return display_size(StatBytes()); }

void StartStatusTask() { std::thread(StatusLoop).detach(); }

}  // namespace hw
