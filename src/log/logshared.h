// What the logger's parts share: the process-wide state, the line header and the background
// worker. Private to log*.cpp.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"

namespace hw::logshared {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// ---- line format (logformat.cpp)

// Nothing to escape and nothing to cut: the text goes as it is.
bool LogSafeAlready(std::string_view s, size_t cap);
std::tm localTm(TimePoint t, long* ms_out = nullptr);
// Writes the 24-character header into p and returns the local day of the month.
int header(TimePoint t, char* p);
constexpr size_t kHeaderLen = 24;
TimePoint nextMidnight(TimePoint t);
// One line of output: header, tag (coloured on the console), two spaces, text, newline.
std::string formatLine(LogLevel level, const char* head, bool console, std::string_view text);
// The same into line (its old content replaced), which keeps its capacity.
void formatLineInto(std::string& line, LogLevel level, const char* head, bool console, std::string_view text);
// FormatMessage appended to out.
void formatMessageInto(std::string& out, std::string_view msg, std::span<const LogArg> args);

// ---- process-wide state (log.cpp)

// Runs midnight checks at their time and other jobs as soon as possible, one at a time.
class Worker {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lk(mu_);
    start();
    now_.push_back(std::move(job));
    cv_.notify_all();
  }
  void at(TimePoint when, std::function<void()> job) {
    std::lock_guard lk(mu_);
    start();
    timed_.emplace(when, std::move(job));
    cv_.notify_all();
  }
  void drain() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return now_.empty() && !busy_; });
  }

 private:
  void start() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      std::function<void()> job;
      if (!now_.empty()) {
        job = std::move(now_.front());
        now_.pop_front();
      } else if (!timed_.empty()) {
        auto first = timed_.begin();
        if (Clock::now() < first->first) {
          cv_.wait_until(lk, first->first);
          continue;
        }
        job = std::move(first->second);
        timed_.erase(first);
      } else {
        cv_.wait(lk);
        continue;
      }
      busy_ = true;
      lk.unlock();
      job();
      lk.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> now_;
  std::multimap<TimePoint, std::function<void()>> timed_;
  bool started_ = false;
  bool busy_ = false;
};

class FileOutput;

enum Mode : int { kConsole = 0, kFile = 1, kNone = 2 };

struct State {
  std::atomic<const LogTestHooks*> hooks{nullptr};
  std::atomic<int> mode{kConsole};
  std::atomic<FileOutput*> file{nullptr};
  std::atomic<bool> set_up{false};
  Worker worker;
  // guards old_hooks and keptFiles() (objects stay alive for late readers)
  std::mutex keep_mu;
  std::vector<std::unique_ptr<LogTestHooks>> old_hooks;
};

State& state();
const LogTestHooks& hooks();
TimePoint now();
void writeAll(int fd, const char* p, size_t n);
// The logger's own trouble: one line on stderr, never into the log.
void report(const std::string& text);
std::string errnoText(int e);
// Lines that never reached their output (a stalled console, a failed write).
std::atomic<uint64_t>& lost_lines();
std::string quote(const std::string& s);

// ---- console queue (logconsole.cpp)

void consolePush(int fd, std::string line);
// True once everything queued so far has been handed to the output.
bool consoleDrain(std::chrono::milliseconds limit);
void consoleForgetDropped();

// ---- per-thread batches of file lines (logbatch.cpp)

// The file lines a collecting thread has made and not yet written. Only its own thread adds
// to it; a rotation, a close or a flush writes every thread's lines (under the exclusive
// file lock), so a lock of its own guards it.
struct Collected {
  std::mutex mu;
  std::string lines;
  std::chrono::steady_clock::time_point first{};  // when the oldest of them was made
  bool woken = false;                             // a write of them is scheduled
  size_t count = 0;                               // lines in them
  // The last scheduled write carried one line: the thread is not busy, and a scheduled
  // write would cost it a poll of its own before it sleeps, so the next line goes at once.
  bool at_once = false;
  std::chrono::steady_clock::time_point last_at_once{};
  std::function<void()> wake;
};
constexpr auto kCollectedMaxAge = std::chrono::milliseconds(50);
// Lines written at once closer together than this mean the thread is busy again: collect.
constexpr auto kCollectedBusyGap = std::chrono::microseconds(200);
constexpr size_t kCollectedMaxBytes = 64 * 1024;

// constinit: its reads need no check for a dynamic initialisation in another file.
extern thread_local constinit Collected* t_collected;

struct CollectedList {
  std::mutex mu;
  std::vector<Collected*> all;
};
CollectedList& collectedList();

// ---- file output (logfile.cpp)

void fileWrite(FileOutput* f, std::string_view line, TimePoint t, int mday);
void fileWriteCollected(FileOutput* f, Collected& c);
void fileWriteAllCollected(FileOutput* f);
void fileClose(FileOutput* f);

// ---- removal of rotated files (logremove.cpp)

void removeOldFiles(const std::string& name, const std::string& base, const std::string& ext);
void pruneRotated(const std::string& name, const std::string& base, const std::string& ext, int64_t budget);

}  // namespace hw::logshared
