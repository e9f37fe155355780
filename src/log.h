// The process-wide logger: message rule, line format, console or file output.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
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

// One argument in its natural form (%v); %s and %d use the same text.
struct LogArg {
  std::string text;
  LogArg(std::string_view s) : text(s) {}
  LogArg(const char* s) : text(s ? s : "") {}
  LogArg(const std::string& s) : text(s) {}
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
std::string FormatMessage(std::string_view msg, const std::vector<LogArg>& args);

// "YYYY/MM/DD hh:mm:ss.mmm " in local time, milliseconds truncated (24 characters).
std::string LogTimeHeader(std::chrono::system_clock::time_point t);

// Chooses the one output: the file when name is non-empty, else the console. Called once.
// A file that cannot be opened is reported on stderr and leaves the logger without output.
void LogInit(const std::string& file_name);

void LogWrite(LogLevel level, std::string_view msg, std::vector<LogArg> args);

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

template <class... A>
void LogError(std::string_view msg, const A&... a) { LogWrite(LogLevel::kError, msg, {LogArg(a)...}); }
template <class... A>
void LogWarn(std::string_view msg, const A&... a) { LogWrite(LogLevel::kWarning, msg, {LogArg(a)...}); }
template <class... A>
void LogInfo(std::string_view msg, const A&... a) { LogWrite(LogLevel::kInfo, msg, {LogArg(a)...}); }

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
