// The process-wide logger.
//
// Lines are formatted on the calling thread. A file line is written there with one write
// call, or, on a thread that collects (a worker), with the thread's other lines of the same
// loop turn; console lines are queued to a writer thread of their own. The file output rotates
// by line count, byte count and local day; a small background thread runs the midnight
// checks and the removal of old rotated files, so the logger works before (and without)
// any io_context.
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "log/logshared.h"

namespace hw {

using namespace logshared;

// ---------------------------------------------------------------- process-wide state

namespace {

const LogTestHooks& defaultHooks() {
  static const LogTestHooks* d = new LogTestHooks;  // never destroyed: read by the worker at exit
  return *d;
}

constexpr int kLevelFilter = 7;

}  // namespace

namespace logshared {

State& state() {
  static State* s = new State;  // never destroyed: detached worker and late log calls use it
  return *s;
}

const LogTestHooks& hooks() {
  const LogTestHooks* h = state().hooks.load(std::memory_order_acquire);
  return h ? *h : defaultHooks();
}

TimePoint now() {
  const auto& h = hooks();
  return h.clock ? h.clock() : Clock::now();
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The logger's own trouble: one line on stderr, never into the log.
void report(const std::string& text) {
  std::string line = "logger: " + text + "\n";
  writeAll(hooks().report_fd, line.data(), line.size());
}

std::string errnoText(int e) { return std::system_category().message(e); }

// Lines that never reached their output (a stalled console, a failed write).
std::atomic<uint64_t>& lost_lines() {
  static std::atomic<uint64_t> n{0};
  return n;
}

std::string quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace logshared

// ---------------------------------------------------------------- public operations

void LogWrite(LogLevel level, std::string_view msg, std::span<LogArg> args) {
  if (static_cast<int>(level) > kLevelFilter) return;
  State& s = state();
  int mode = s.mode.load(std::memory_order_acquire);
  if (mode == kNone) return;
  TimePoint t = now();
  char head[kHeaderLen];
  int mday = header(t, head);
  for (LogArg& a : args) {
    if (!LogSafeAlready(a.Text(), a.cap)) {
      a.text = LogSafeText(a.Text(), a.cap);
      a.is_view = false;
    }
  }
  // Our own format texts hold no control bytes; a message without arguments may be an
  // error text that carries outside words.
  // A line a request: the thread's own buffers keep their room from line to line (nothing
  // below logs).
  thread_local std::string text, line;
  text.clear();
  formatMessageInto(text, msg, args);
  const size_t cap = args.empty() ? kLogMessageCap : std::string::npos;
  if (!LogSafeAlready(text, cap)) text = LogSafeText(text, cap);
  formatLineInto(line, level, head, mode == kConsole, text);
  if (mode == kConsole) {
    consolePush(hooks().console_fd, std::string(line));
    return;
  }
  if (FileOutput* f = s.file.load(std::memory_order_acquire)) fileWrite(f, line, t, mday);
}

uint64_t LogLinesLost() { return lost_lines().load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- test seams

void LogSetHooksForTest(const LogTestHooks& h) {
  State& s = state();
  auto copy = std::make_unique<LogTestHooks>(h);
  std::lock_guard lk(s.keep_mu);
  s.hooks.store(copy.get(), std::memory_order_release);
  s.old_hooks.push_back(std::move(copy));
}

void LogResetForTest() {
  State& s = state();
  consoleDrain(std::chrono::milliseconds(10000));
  consoleForgetDropped();
  s.mode.store(kConsole, std::memory_order_release);
  s.set_up.store(false);
  if (FileOutput* f = s.file.exchange(nullptr)) fileClose(f);
}

void LogFlush() {
  if (FileOutput* f = state().file.load(std::memory_order_acquire)) fileWriteAllCollected(f);
  consoleDrain(std::chrono::milliseconds(1000));
}

void LogDrainForTest() {
  consoleDrain(std::chrono::milliseconds(10000));
  state().worker.drain();
}

}  // namespace hw
