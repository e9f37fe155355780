// The process-wide logger: message rule, line format, console or file output.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

namespace hw {

// Numbers 0 (most severe) to 7; the system logs kError, kWarning and kInfo.
enum class LogLevel : int {
  kEmergency = 0,
  kAlert = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

// Outside text (from a client, an origin, an upstream) reaches the log only escaped and
// capped: one event stays one line, and one value cannot fill the disk.
inline constexpr size_t kLogValueCap = 1024;    // per argument
inline constexpr size_t kLogMessageCap = 4096;  // a message logged without arguments

// s with CR, LF, tab and other control bytes as backslash escapes, cut after cap bytes
// of output (never inside a UTF-8 sequence or an escape) with " (N bytes more)" behind.
std::string LogSafeText(std::string_view s, size_t cap);

// One argument in its natural form (%v); %s and %d use the same text.
struct LogArg {
  std::string text;
  size_t cap = kLogValueCap;
  // A value allowed more room than kLogValueCap (a request's header dump).
  static LogArg Long(std::string_view s, size_t cap) {
    LogArg a(s);
    a.cap = cap;
    return a;
  }
  // Text that outlives the call, not copied (a buffer the caller reuses from line to line).
  static LogArg View(std::string_view s, size_t cap = kLogValueCap) {
    LogArg a(std::string_view{});
    a.viewed = s;
    a.is_view = true;
    a.cap = cap;
    return a;
  }
  std::string_view Text() const { return is_view ? viewed : std::string_view(text); }
  std::string_view viewed;
  bool is_view = false;
  LogArg(std::string_view s) : text(s) {}
  LogArg(const char* s) : text(s ? s : "") {}
  LogArg(const std::string& s) : text(s) {}
  LogArg(std::string&& s) : text(std::move(s)) {}
  LogArg(bool b) : text(b ? "true" : "false") {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogArg(T v) : text(std::to_string(v)) {}
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  LogArg(T v) : text(floatText(static_cast<double>(v))) {}
  LogArg(const Error& e) : text(e.text) {}
  LogArg(const boost::system::error_code& ec) : text(ReasonText(ec)) {}
  LogArg(const std::vector<std::string>& list);

 private:
  static std::string floatText(double v);
};

// Applies the message rule: no arguments -> unchanged; "%" without "%%" -> printf-style;
// otherwise " %v" appended per argument.
std::string FormatMessage(std::string_view msg, std::span<const LogArg> args);
inline std::string FormatMessage(std::string_view msg, const std::vector<LogArg>& args) {
  return FormatMessage(msg, std::span<const LogArg>(args));
}

// "YYYY/MM/DD hh:mm:ss.mmm " in local time, milliseconds truncated (24 characters).
std::string LogTimeHeader(std::chrono::system_clock::time_point t);

// Chooses the one output: the file when name is non-empty, else the console. Called once.
// A file that cannot be opened is reported on stderr and leaves the logger without output.
// total_bytes > 0 bounds the log file and its rotated files together: each file rotates at
// half of it at most, and after a rotation the oldest rotated files go until they fit.
void LogInit(const std::string& file_name, int64_t total_bytes = 0);

// Lets through at most per_second events a second; Take says whether this one is shown
// and, when it is, how many were left out since the last one shown.
class LogRate {
 public:
  explicit LogRate(int per_second) : per_second_(per_second) {}
  bool Take(long long* hidden_before);

 private:
  const int per_second_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_{};
  int shown_ = 0;
  long long hidden_ = 0;
};

void LogWrite(LogLevel level, std::string_view msg, std::span<LogArg> args);

// Opens the log file at its name again (after it was moved away, as log rotation tools
// do); a console log is left alone. A failure is reported on stderr and the open file stays.
void LogReopen();

// Lines dropped so far: not taken by a stalled console, or failed to reach the file.
uint64_t LogLinesLost();

// A file of lines kept by the log file's rules: permission bits, rotation by day, line
// count and size, numbered rotated names, removal of old rotated files.
class LogFile {
 public:
  // total bounds the file and its rotated files together (0: no bound), as for the log.
  explicit LogFile(const std::string& name, int64_t total = 0);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  std::optional<std::string> Open();  // the error text when it fails
  // n whole lines with one write, after a rotation when one is due.
  void Write(std::string_view lines, int64_t n);
  void Reopen();
  // Called before each rotation and reopening: lines held back elsewhere, written first.
  void SetPending(std::function<std::string()> pending);

 private:
  struct Impl;
  Impl* impl_;
};

// Waits (at most a second, for a stalled console) until queued console lines are written,
// and writes the file lines threads have collected. Call before ending the process.
void LogFlush();

// From now on the file lines this thread logs are collected and written together: the first
// line of a batch calls wake, which must have this thread call LogWriteCollected before it
// next waits (a post to its own io_context does). A batch 50 ms old or of 64 KiB is written
// at once; every batch is written before a rotation and by LogFlush. A worker's lines stay
// in order.
void LogCollectOnThisThread(std::function<void()> wake);
void LogWriteCollected();
// Writes what is collected; lines are written one by one again.
void LogStopCollecting();

// The arguments are made in place once each, on the stack (a line a request allocates no
// list), and a temporary string moves in.
template <class... A>
void LogWriteArgs(LogLevel level, std::string_view msg, A&&... a) {
  std::array<LogArg, sizeof...(A)> args{LogArg(std::forward<A>(a))...};
  LogWrite(level, msg, std::span<LogArg>(args));
}
template <class... A>
void LogError(std::string_view msg, A&&... a) { LogWriteArgs(LogLevel::kError, msg, std::forward<A>(a)...); }
template <class... A>
void LogWarn(std::string_view msg, A&&... a) { LogWriteArgs(LogLevel::kWarning, msg, std::forward<A>(a)...); }
template <class... A>
void LogInfo(std::string_view msg, A&&... a) { LogWriteArgs(LogLevel::kInfo, msg, std::forward<A>(a)...); }

// ---- Test seams (unit tests only; production never sets them) ----

struct LogTestHooks {
  int64_t max_lines = 10000000;
  int64_t max_bytes = 268435456;
  int max_number = 999;
  // Wall clock for line times, open days, rotation names and the age of old files.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Replaces the rename of a rotation; returns 0 or -1 with errno set.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // false: midnight tasks are not armed; LogMidnightCheckForTest runs the check instead.
  bool midnight_timers = true;
  int console_fd = 1;  // where the console output writes
  int report_fd = 2;   // where the logger's own trouble goes
};

// Installs hooks (defaults restore production behaviour).
void LogSetHooksForTest(const LogTestHooks& hooks);
// Back to process start: one console output, not set up. Closes a file output.
void LogResetForTest();
// Does what a fired midnight task does, now, with the hooked clock.
void LogMidnightCheckForTest();
// Waits until queued background work (removal of old files) has finished.
void LogDrainForTest();
// The instant a midnight task armed at t fires: 100 ns after the next local midnight.
std::chrono::system_clock::time_point LogNextMidnightForTest(std::chrono::system_clock::time_point t);

}  // namespace hw
