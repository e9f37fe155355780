// The process-wide logger.
//
// Lines are formatted on the calling thread. A file line is written there with one write
// call, or, on a thread that collects (a worker), with the thread's other lines of the same
// loop turn; console lines are queued to a writer thread of their own. The file output rotates
// by line count, byte count and local day; a small background thread runs the midnight
// checks and the removal of old rotated files, so the logger works before (and without)
// any io_context.
#include "log.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "text.h"

namespace hw {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// ---------------------------------------------------------------- arguments and the message rule

LogArg::LogArg(const std::vector<std::string>& list) {
  size_t n = 2;
  for (const auto& e : list) n += e.size() + 1;
  text.reserve(n);
  text.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text.push_back(' ');
    text.append(list[i].begin(), list[i].end());
  }
  text.push_back(']');
}

std::string LogArg::floatText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("NaN");
}

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Nothing to escape and nothing to cut: the text goes as it is.
bool LogSafeAlready(std::string_view s, size_t cap) {
  if (s.size() > cap) return false;
  for (unsigned char c : s) {
    if (IsControl(c)) return false;
  }
  return true;
}

// Bytes a UTF-8 sequence takes by its lead byte (1 for anything else).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF5) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::string LogSafeText(std::string_view s, size_t cap) {
  if (LogSafeAlready(s, cap)) return std::string(s);
  std::string out;
  out.reserve(std::min(s.size(), cap) + 24);
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!IsControl(c)) {
      if (out.size() + 1 > cap) break;
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::string esc;
    if (c == '\n' || c == '\r' || c == '\t') {
      esc = ShortEscape(c);
    } else {
      AppendHex(esc, "\\x", c, 2);
    }
    if (out.size() + esc.size() > cap) break;
    out += esc;
  }
  if (i < s.size()) {
    // Bytes from 0x80 up are copied one for one: a sequence cut short goes back whole.
    size_t tail = 0;
    while (tail < 3 && tail < out.size() && (static_cast<unsigned char>(out[out.size() - 1 - tail]) & 0xC0) == 0x80)
      ++tail;
    if (tail < out.size()) {
      unsigned char lead = static_cast<unsigned char>(out[out.size() - 1 - tail]);
      if (lead >= 0xC0 && Utf8Length(lead) > tail + 1) {
        out.resize(out.size() - tail - 1);
        i -= tail + 1;
      }
    }
    out += " (";
    out += std::to_string(s.size() - i);
    out += " bytes more)";
  }
  return out;
}

bool LogRate::Take(long long* hidden_before) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  if (now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    shown_ = 0;
  }
  if (shown_ >= per_second_) {
    ++hidden_;
    return false;
  }
  ++shown_;
  *hidden_before = std::exchange(hidden_, 0);
  return true;
}

namespace {

std::string quotedText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (const char* e = ShortEscape(c)) {
      out += e;
    } else if (c < 0x20 || c == 0x7f) {
      AppendHex(out, "\\x", c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// What stands between a '%' and its verb.
struct VerbFlags {
  bool left = false;  // '-': pad on the right
  bool zero = false;  // '0': pad a number with zeros
  size_t width = 0;
  std::optional<size_t> prec;
};

// The flags, width and precision from fmt[j] on; j ends on the verb (or at the end).
VerbFlags ParseVerbFlags(std::string_view fmt, size_t& j) {
  VerbFlags s;
  while (j < fmt.size() && std::strchr("-+# 0", fmt[j])) {
    if (fmt[j] == '-') s.left = true;
    if (fmt[j] == '0') s.zero = true;
    ++j;
  }
  while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && s.width < 1000) s.width = s.width * 10 + (fmt[j++] - '0');
  if (j < fmt.size() && fmt[j] == '.') {
    ++j;
    size_t p = 0;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && p < 1000) p = p * 10 + (fmt[j++] - '0');
    s.prec = p;
  }
  return s;
}

// piece widened to the width asked for: blanks on the left, on the right for '-', zeros after
// a number's sign for '0' with %d.
void Pad(std::string& piece, const VerbFlags& s, char verb) {
  if (piece.size() >= s.width) return;
  size_t pad = s.width - piece.size();
  if (s.left) {
    piece.append(pad, ' ');
  } else if (s.zero && verb == 'd') {
    size_t at = (!piece.empty() && (piece[0] == '-' || piece[0] == '+')) ? 1 : 0;
    piece.insert(at, pad, '0');
  } else {
    piece.insert(0, pad, ' ');
  }
}

// printf-style expansion: verbs s, d, v, q, t take the argument's text; flags '-' and '0',
// a width and a precision are honoured. Malformed use is shown inline, never thrown.
std::string expand(std::string_view fmt, const std::vector<LogArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t ai = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    const VerbFlags flags = ParseVerbFlags(fmt, j);
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[j];
    i = j;
    if (ai >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const std::string& a = args[ai++].text;
    std::string piece;
    switch (verb) {
      case 's': case 'v': case 'd': case 't':
        piece = (flags.prec && verb != 'd') ? a.substr(0, *flags.prec) : a;
        break;
      case 'q':
        piece = quotedText(a);
        break;
      default:
        piece = std::string("%!") + verb + "(" + a + ")";
        break;
    }
    Pad(piece, flags, verb);
    out += piece;
  }
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < args.size(); ++k) {
      if (k > ai) out += ", ";
      out += args[k].text;
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string FormatMessage(std::string_view msg, const std::vector<LogArg>& args) {
  if (args.empty()) return std::string(msg);
  if (msg.find('%') != std::string_view::npos && msg.find("%%") == std::string_view::npos) {
    return expand(msg, args);
  }
  std::string fmt(msg);
  for (size_t i = 0; i < args.size(); ++i) fmt += " %v";
  return expand(fmt, args);
}

// ---------------------------------------------------------------- time

namespace {

std::tm localTm(TimePoint t, long* ms_out = nullptr) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  if (ms_out) *ms_out = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - s).count());
  std::time_t tt = static_cast<std::time_t>(s.time_since_epoch().count());
  // localtime_r serialises on the C library's time-zone lock; most lines share a second.
  thread_local bool have = false;
  thread_local std::time_t last = 0;
  thread_local std::tm last_tm{};
  if (!have || tt != last) {
    localtime_r(&tt, &last_tm);
    last = tt;
    have = true;
  }
  return last_tm;
}

void putDigits(char* p, int v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Writes the 24-character header into p and returns the local day of the month.
int header(TimePoint t, char* p) {
  long ms = 0;
  std::tm tm = localTm(t, &ms);
  putDigits(p, (tm.tm_year + 1900) % 10000, 4);
  p[4] = '/';
  putDigits(p + 5, tm.tm_mon + 1, 2);
  p[7] = '/';
  putDigits(p + 8, tm.tm_mday, 2);
  p[10] = ' ';
  putDigits(p + 11, tm.tm_hour, 2);
  p[13] = ':';
  putDigits(p + 14, tm.tm_min, 2);
  p[16] = ':';
  putDigits(p + 17, tm.tm_sec, 2);
  p[19] = '.';
  putDigits(p + 20, static_cast<int>(ms), 3);
  p[23] = ' ';
  return tm.tm_mday;
}

constexpr size_t kHeaderLen = 24;

TimePoint nextMidnight(TimePoint t) {
  std::tm tm = localTm(t);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t m = std::mktime(&tm);
  return Clock::from_time_t(m) + std::chrono::nanoseconds(100);
}

}  // namespace

std::string LogTimeHeader(TimePoint t) {
  char buf[kHeaderLen];
  header(t, buf);
  return std::string(buf, kHeaderLen);
}

TimePoint LogNextMidnightForTest(TimePoint t) { return nextMidnight(t); }

// ---------------------------------------------------------------- process-wide state

namespace {

const LogTestHooks& defaultHooks() {
  static const LogTestHooks* d = new LogTestHooks;  // never destroyed: read by the worker at exit
  return *d;
}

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

const char* tagOf(LogLevel l) {
  static const char* const kTags[8] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
  int i = static_cast<int>(l);
  return (i >= 0 && i < 8) ? kTags[i] : "[D]";
}

const char* colourOf(LogLevel l) {
  static const char* const kColours[8] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};
  int i = static_cast<int>(l);
  return (i >= 0 && i < 8) ? kColours[i] : "1;44";
}

constexpr int kLevelFilter = 7;

// One line of output: header, tag (coloured on the console), two spaces, text, newline.
std::string formatLine(LogLevel level, const char* head, bool console, std::string_view text) {
  std::string line;
  line.reserve(kHeaderLen + 16 + text.size());
  line.append(head, kHeaderLen);
  if (console) {
    line += "\x1b[";
    line += colourOf(level);
    line += 'm';
    line += tagOf(level);
    line += "\x1b[0m";
  } else {
    line += tagOf(level);
  }
  line += "  ";
  line += text;
  line += '\n';
  return line;
}

const LogTestHooks& hooks();
TimePoint now();
std::atomic<uint64_t>& lost_lines();

// Console lines go through a bounded queue to a thread of their own, so that a standard
// output nobody drains (a full pipe, a stopped terminal) costs lines, never a worker.
// Lines that find the queue full are counted, and the count is written after the lines
// that were queued before them, once the output takes them.
class ConsoleWriter {
 public:
  // At most this many lines and bytes wait; a line that would pass either is dropped.
  static constexpr size_t kCapacity = 4096;
  static constexpr size_t kCapacityBytes = 1 << 20;
  static constexpr std::chrono::microseconds kGather{1000};

  void push(int fd, std::string line) {
    std::unique_lock lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (queue_.size() >= kCapacity || queued_bytes_ + line.size() > kCapacityBytes) {
      ++dropped_;
      lost_lines().fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queued_bytes_ += line.size();
    queue_.push_back(Item{fd, std::move(line)});
    if (sleeping_) {
      sleeping_ = false;
      lk.unlock();
      wake_.notify_one();
    }
  }

  // True once everything queued so far has been handed to the output.
  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [&] { return queue_.empty() && !busy_; });
  }

  void forgetDropped() {
    std::lock_guard lk(mu_);
    dropped_ = 0;
  }

  static std::string droppedText(uint64_t n) {
    return "log output stalled: " + std::to_string(n) + (n == 1 ? " line dropped" : " lines dropped");
  }

 private:
  struct Item {
    int fd;
    std::string line;
  };

  void run() {
    std::deque<Item> batch;
    std::unique_lock lk(mu_);
    for (;;) {
      while (queue_.empty()) {
        sleeping_ = true;
        idle_.notify_all();
        wake_.wait(lk);
      }
      batch.swap(queue_);
      queued_bytes_ = 0;
      uint64_t dropped = std::exchange(dropped_, 0);
      busy_ = true;
      lk.unlock();
      if (dropped > 0) {
        // Every drop happened while the queue was full, after the lines of this batch.
        char head[kHeaderLen];
        header(now(), head);
        const int fd = batch.empty() ? hooks().console_fd : batch.back().fd;
        batch.push_back(Item{fd, formatLine(LogLevel::kWarning, head, true, droppedText(dropped))});
      }
      writeBatch(batch);
      batch.clear();
      // Lines come in streams under load: letting them gather for a moment makes one
      // write of many and spares the callers a wake-up of this thread per line.
      std::this_thread::sleep_for(kGather);
      lk.lock();
      busy_ = false;
    }
  }

  // One writev per run of lines for the same descriptor (up to the iovec limit).
  static void writeBatch(const std::deque<Item>& batch) {
    constexpr size_t kMaxIov = 256;
    iovec iov[kMaxIov];
    size_t i = 0;
    while (i < batch.size()) {
      const int fd = batch[i].fd;
      size_t n = 0;
      while (i < batch.size() && n < kMaxIov && batch[i].fd == fd) {
        iov[n].iov_base = const_cast<char*>(batch[i].line.data());
        iov[n].iov_len = batch[i].line.size();
        ++n;
        ++i;
      }
      iovec* v = iov;
      while (n > 0) {
        ssize_t w = ::writev(fd, v, static_cast<int>(n));
        if (w < 0) {
          if (errno == EINTR) continue;
          break;  // failures are ignored
        }
        size_t left = static_cast<size_t>(w);
        while (n > 0 && left >= v->iov_len) {
          left -= v->iov_len;
          ++v;
          --n;
        }
        if (n > 0) {
          v->iov_base = static_cast<char*>(v->iov_base) + left;
          v->iov_len -= left;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;
  bool started_ = false;
  bool sleeping_ = false;
  bool busy_ = false;
};

class FileOutput;

enum Mode : int { kConsole = 0, kFile = 1, kNone = 2 };

struct State {
  std::atomic<const LogTestHooks*> hooks{nullptr};
  std::atomic<int> mode{kConsole};
  std::atomic<FileOutput*> file{nullptr};
  std::atomic<bool> set_up{false};
  ConsoleWriter console;
  Worker worker;
  std::mutex keep_mu;  // guards the two lists below (objects stay alive for late readers)
  std::vector<std::unique_ptr<LogTestHooks>> old_hooks;
  std::vector<std::unique_ptr<FileOutput>> files;
};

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

// Removes files below the log file's directory that look like this log's rotated files and
// have not been modified for seven days. Failures are ignored.
void removeWalk(const fs::path& dir, const std::string& prefix, const std::string& ext, TimePoint cutoff,
                int depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < 256) removeWalk(p, prefix, ext, cutoff, depth + 1);
      continue;
    }
    std::string name = p.filename().string();
    if (name.size() < prefix.size() || name.size() < ext.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    TimePoint mtime = TimePoint(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= cutoff) continue;
    ::unlink(p.c_str());
  }
}

// The directory the log file name lives in, through links.
fs::path logDir(const std::string& name) {
  fs::path p(name);
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (!ec) p = real;
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

void removeOldFiles(const std::string& name, const std::string& base, const std::string& ext) {
  const fs::path dir = logDir(name);
  std::string prefix = fs::path(base).filename().string();
  TimePoint cutoff = now() - std::chrono::hours(7 * 24);
  removeWalk(dir, prefix, ext, cutoff, 0);
}

// "BASE.YYYY-MM-DD.NNN" + ext: a name this log's rotations give.
bool isRotatedName(std::string_view name, std::string_view prefix, std::string_view ext) {
  constexpr std::string_view kShape = ".dddd-dd-dd.ddd";
  if (name.size() != prefix.size() + kShape.size() + ext.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view mid = name.substr(prefix.size(), kShape.size());
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = mid[i] >= '0' && mid[i] <= '9';
    if (kShape[i] == 'd' ? !digit : mid[i] != kShape[i]) return false;
  }
  return true;
}

// Removes the oldest rotated files of this log, in its own directory, until they take at
// most budget bytes together (the newest one aside). The open file is never touched.
// budget 0: no bound.
void pruneRotated(const std::string& name, const std::string& base, const std::string& ext, int64_t budget) {
  if (budget <= 0) return;
  const fs::path dir = logDir(name);
  const std::string prefix = fs::path(base).filename().string();
  struct Rotated {
    struct timespec mtime;
    std::string path;
    int64_t size;
  };
  std::vector<Rotated> files;
  int64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string elem = it->path().filename().string();
    if (!isRotatedName(elem, prefix, ext)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(Rotated{st.st_mtim, it->path().string(), static_cast<int64_t>(st.st_size)});
    sum += st.st_size;
  }
  // Oldest first; a name holds its date and number, so it breaks ties in order.
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  // The newest stays: a file exceeds its size by up to one line, which must not cost it.
  for (size_t i = 0; i + 1 < files.size() && sum > budget; ++i) {
    if (::unlink(files[i].path.c_str()) == 0 || errno == ENOENT) sum -= files[i].size;
  }
}

// ---------------------------------------------------------------- file output

// A reader-writer lock that lets a waiting writer in ahead of new readers: a rotation
// under a steady stream of lines must not wait for a gap in it.
class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&l_, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~RwLock() { pthread_rwlock_destroy(&l_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock_shared() { pthread_rwlock_rdlock(&l_); }
  void lock() { pthread_rwlock_wrlock(&l_); }
  void unlock() { pthread_rwlock_unlock(&l_); }

 private:
  pthread_rwlock_t l_;
};

struct ReadLock {
  explicit ReadLock(RwLock& l) : l_(l) { l_.lock_shared(); }
  ~ReadLock() { l_.unlock(); }
  RwLock& l_;
};

struct WriteLock {
  explicit WriteLock(RwLock& l) : l_(l) { l_.lock(); }
  ~WriteLock() { l_.unlock(); }
  RwLock& l_;
};

// The file lines a collecting thread has made and not yet written. Only its own thread adds
// to it; a rotation, a close or a flush writes every thread's lines (under the exclusive
// file lock), so a lock of its own guards it.
struct Collected {
  std::mutex mu;
  std::string lines;
  std::chrono::steady_clock::time_point first{};  // when the oldest of them was made
  bool woken = false;                             // a write of them is scheduled
  std::function<void()> wake;
};
constexpr auto kCollectedMaxAge = std::chrono::milliseconds(50);
constexpr size_t kCollectedMaxBytes = 64 * 1024;

thread_local Collected* t_collected = nullptr;

struct CollectedList {
  std::mutex mu;
  std::vector<Collected*> all;
};
CollectedList& collectedList() {
  static CollectedList* l = new CollectedList;  // never destroyed, as the state
  return *l;
}

class FileOutput {
 public:
  // collects: lines of collecting threads are batched (the log file; other files batch their own).
  FileOutput(std::string name, int64_t total, bool collects = false)
      : name_(std::move(name)), total_(total), collects_(collects) {
    // Extension from the last dot of the last path element; ".log" when it has none.
    size_t slash = name_.rfind('/');
    size_t elem = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name_.rfind('.');
    if (dot != std::string::npos && dot >= elem) {
      base_ = name_.substr(0, dot);
      ext_ = name_.substr(dot);
    } else {
      base_ = name_;
      ext_ = ".log";
    }
  }

  // The first opening; the error text when it fails.
  std::optional<std::string> open() {
    WriteLock lk(lock_);
    std::string err;
    if (!openLocked(&err)) return err;
    return std::nullopt;
  }

  // The steady state takes the lock shared: writers reserve their line and bytes in the
  // counters, and one write of the whole line to the O_APPEND descriptor keeps lines whole.
  // A line that finds the file due (or closed) takes the lock exclusively, with no writer
  // in flight, and decides again on exact counts; so the rotation rules hold as if every
  // line had been written one at a time.
  void write(std::string_view line, TimePoint t, int mday, int64_t nlines = 1) {
    const int64_t size = static_cast<int64_t>(line.size());
    {
      ReadLock lk(lock_);
      if (dead_) return;
      if (fd_ >= 0) {
        const auto& h = hooks();
        // Counts as they were before this line, ours excluded: a reservation that will be
        // taken back only makes them look larger, which sends a line here, never wrongly on.
        int64_t lines = lines_.fetch_add(nlines, std::memory_order_relaxed);
        int64_t bytes = bytes_.fetch_add(size, std::memory_order_relaxed);
        if (!regular_ || (lines < h.max_lines && bytes < maxBytes() && !dayDue(t, mday))) {
          if (collects_ && t_collected) {
            collect(*t_collected, line);
          } else {
            writeReserved(line);
          }
          return;
        }
        lines_.fetch_sub(nlines, std::memory_order_relaxed);
        bytes_.fetch_sub(size, std::memory_order_relaxed);
      }
    }
    WriteLock lk(lock_);
    if (dead_) return;
    // Lines counted in are written before the file changes, and this thread's before its own.
    writeAllCollectedLocked();
    if (fd_ < 0) {
      reopenLocked();
    } else if (due(t, mday)) {
      rotateLocked(t);
    }
    if (fd_ < 0) {
      report("write to log file " + quote(name_) + ": " + errnoText(EBADF));
      lost_lines().fetch_add(static_cast<uint64_t>(nlines), std::memory_order_relaxed);
      return;
    }
    lines_.fetch_add(nlines, std::memory_order_relaxed);
    bytes_.fetch_add(size, std::memory_order_relaxed);
    writeReserved(line);
  }

  // Opens the file at its name again (it may have been moved away); the old descriptor
  // stays in use when the name cannot be opened.
  void reopen() {
    WriteLock lk(lock_);
    if (dead_) return;
    writeAllCollectedLocked();
    flushPendingLocked();
    const int old = fd_;
    std::string err;
    if (!openLocked(&err)) {
      report("reopen log file " + quote(name_) + ": " + err);
      return;
    }
    if (old >= 0 && old != fd_) ::close(old);
  }

  // Lines held back elsewhere (a batching writer) that must reach this file before it
  // is rotated or reopened.
  void setPending(std::function<std::string()> f) {
    WriteLock lk(lock_);
    pending_ = std::move(f);
  }

  // Writes the lines this thread has collected.
  void writeCollected(Collected& c) {
    ReadLock lk(lock_);
    std::lock_guard cl(c.mu);
    c.woken = false;
    if (c.lines.empty()) return;
    if (!dead_ && fd_ >= 0) writeReserved(c.lines);
    c.lines.clear();
  }

  // Writes every thread's collected lines.
  void writeAllCollected() {
    WriteLock lk(lock_);
    writeAllCollectedLocked();
  }

  // What a midnight task does when it fires.
  void midnightCheck() {
    WriteLock lk(lock_);
    if (dead_) return;
    writeAllCollectedLocked();
    TimePoint t = now();
    if (fd_ < 0) {
      reopenLocked();
      return;
    }
    if (due(t, localTm(t).tm_mday)) rotateLocked(t);
  }

  void close() {
    WriteLock lk(lock_);
    writeAllCollectedLocked();
    dead_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // A line stamped before the current opening (it raced a rotation) does not count as a day
  // change: it would only split off a file holding that one line.
  bool due(TimePoint t, int mday) const {
    if (!regular_) return false;
    const auto& h = hooks();
    return lines_.load(std::memory_order_relaxed) >= h.max_lines ||
           bytes_.load(std::memory_order_relaxed) >= maxBytes() || dayDue(t, mday);
  }
  // With a bound on all files together, one file takes at most half of it.
  int64_t maxBytes() const {
    const int64_t m = hooks().max_bytes;
    return total_ > 0 ? std::min(m, total_ / 2) : m;
  }
  bool dayDue(TimePoint t, int mday) const { return mday != open_day_ && t >= opened_at_; }

  // A line counted in, on a collecting thread (shared lock held): written with the others
  // when the thread is about to wait, or now when they are old or many.
  void collect(Collected& c, std::string_view line) {
    bool wake = false;
    {
      std::lock_guard cl(c.mu);
      const auto t = std::chrono::steady_clock::now();
      if (c.lines.empty()) c.first = t;
      c.lines += line;
      if (c.lines.size() >= kCollectedMaxBytes || t - c.first >= kCollectedMaxAge) {
        writeReserved(c.lines);
        c.lines.clear();
      } else if (!c.woken) {
        c.woken = wake = true;
      }
    }
    if (wake) c.wake();
  }

  void writeAllCollectedLocked() {
    if (!collects_) return;
    CollectedList& l = collectedList();
    std::lock_guard ll(l.mu);
    for (Collected* c : l.all) {
      std::lock_guard cl(c->mu);
      if (c->lines.empty()) continue;
      if (!dead_ && fd_ >= 0) writeReserved(c->lines);
      c->lines.clear();
    }
  }

  // Lines already counted in, written with one call; what did not reach the file is taken
  // back out.
  void writeReserved(std::string_view line) {
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) == line.size()) return;
    const size_t done = static_cast<size_t>(std::max<ssize_t>(n, 0));
    const int64_t lost = std::count(line.begin() + static_cast<ptrdiff_t>(done), line.end(), '\n');
    lines_.fetch_sub(lost, std::memory_order_relaxed);
    bytes_.fetch_sub(static_cast<int64_t>(line.size()) - std::max<ssize_t>(n, 0), std::memory_order_relaxed);
    lost_lines().fetch_add(static_cast<uint64_t>(lost), std::memory_order_relaxed);
    if (n < 0) {
      report("write to log file " + quote(name_) + ": " + errnoText(errno));
    } else {
      report("write to log file " + quote(name_) + ": short write (" + std::to_string(n) + " of " +
             std::to_string(line.size()) + " bytes)");
    }
  }

  // Create directories, open for appending, fix the mode, take the counts, arm midnight.
  bool openLocked(std::string* err) {
    const TimePoint t = now();
    fs::path parent = fs::path(name_).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) {
        *err = "create directory " + quote(parent.string()) + ": " + ec.message();
        return false;
      }
    }
    // Non-blocking open: a FIFO without a reader fails instead of hanging start-up.
    int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0660);
    if (fd < 0) {
      *err = "open: " + errnoText(errno);
      return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      *err = "stat: " + errnoText(errno);
      ::close(fd);
      return false;
    }
    // A device or pipe (say /dev/stdout) is written to but never chmod-ed, counted or renamed.
    const bool regular = S_ISREG(st.st_mode);
    if (regular) ::fchmod(fd, 0660);  // the umask must not narrow the bits
    int64_t lines = 0;
    if (regular && st.st_size > 0) {
      int rfd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
      if (rfd < 0) {
        *err = "read: " + errnoText(errno);
        ::close(fd);
        return false;
      }
      std::vector<char> buf(1 << 16);
      for (;;) {
        ssize_t n = ::read(rfd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          *err = "read: " + errnoText(errno);
          ::close(rfd);
          ::close(fd);
          return false;
        }
        if (n == 0) break;
        const char* p = buf.data();
        const char* end = p + n;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
          ++lines;
          ++p;
        }
      }
      ::close(rfd);
    }
    fd_ = fd;
    regular_ = regular;
    bytes_.store(regular ? st.st_size : 0, std::memory_order_relaxed);
    lines_.store(lines, std::memory_order_relaxed);
    open_day_ = localTm(t).tm_mday;
    opened_at_ = t;
    armMidnight(t);
    return true;
  }

  void reopenLocked() {
    std::string err;
    if (!openLocked(&err)) report("reopen log file " + quote(name_) + ": " + err);
  }

  void armMidnight(TimePoint t) {
    if (!hooks().midnight_timers) return;
    TimePoint when = nextMidnight(t);
    if (when == armed_) return;  // an armed task for this midnight does the same check
    armed_ = when;
    state().worker.at(when, [this] { midnightCheck(); });
  }

  bool sameFileUnderName() const {
    struct stat byname {}, open {};
    if (::stat(name_.c_str(), &byname) != 0) return false;
    if (fd_ >= 0 && ::fstat(fd_, &open) == 0) return byname.st_dev == open.st_dev && byname.st_ino == open.st_ino;
    return true;
  }

  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
  }

  std::string rotatedName(const std::string& date, int n) const {
    char num[16];
    std::snprintf(num, sizeof num, "%03d", n);
    return base_ + "." + date + "." + num + ext_;
  }

  int renameNoReplace(const std::string& from, const std::string& to) {
    const auto& h = hooks();
    if (h.rename) return h.rename(from, to);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
    if (exists(to)) {
      errno = EEXIST;
      return -1;
    }
    return ::rename(from.c_str(), to.c_str());
  }

  void flushPendingLocked() {
    if (!pending_ || fd_ < 0) return;
    std::string held = pending_();
    if (held.empty()) return;
    int64_t n = std::count(held.begin(), held.end(), '\n');
    lines_.fetch_add(n, std::memory_order_relaxed);
    bytes_.fetch_add(static_cast<int64_t>(held.size()), std::memory_order_relaxed);
    writeReserved(held);
  }

  void rotateLocked(TimePoint t) {
    flushPendingLocked();
    std::string problem;
    if (!sameFileUnderName()) {
      problem = "rotate log file " + quote(name_) + ": the file no longer exists under its name; started a new one";
    } else {
      std::tm tm = localTm(t);
      char date[32];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1, tm.tm_mday);
      const int max_number = hooks().max_number;
      int n = 1;
      while (n <= max_number && exists(rotatedName(date, n))) ++n;
      if (n > max_number) {
        report("rotate log file " + quote(name_) + ": no free name, " + rotatedName(date, 1) + " to " +
               rotatedName(date, max_number) + " all exist");
        return;
      }
      ::close(fd_);
      fd_ = -1;
      for (;;) {
        std::string target = rotatedName(date, n);
        if (renameNoReplace(name_, target) == 0) {
          ::chmod(target.c_str(), 0440);
          break;
        }
        int e = errno;
        if (e == EEXIST) {  // taken since the search; try the next free one
          while (++n <= max_number && exists(rotatedName(date, n))) {
          }
          if (n <= max_number) continue;
        }
        problem = "rotate log file " + quote(name_) + ": rename to " + quote(target) + ": " + errnoText(e);
        break;
      }
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    reopenLocked();
    if (!problem.empty()) report(problem);
    state().worker.post([name = name_, base = base_, ext = ext_, budget = rotatedBudget()] {
      removeOldFiles(name, base, ext);
      pruneRotated(name, base, ext, budget);
    });
  }

 public:
  // What the rotated files may take together: the bound less a full current file.
  int64_t rotatedBudget() const { return total_ > 0 ? total_ - maxBytes() : 0; }
  const std::string& name() const { return name_; }
  const std::string& base() const { return base_; }
  const std::string& ext() const { return ext_; }

 private:

  const std::string name_;
  const int64_t total_;  // the log file and its rotated files together; 0: no bound
  const bool collects_;
  std::string base_, ext_;
  RwLock lock_;  // shared: writing a line; exclusive: opening, rotating, closing
  int fd_ = -1;
  std::atomic<int64_t> lines_{0};
  std::atomic<int64_t> bytes_{0};
  int open_day_ = 0;
  TimePoint opened_at_{};
  bool regular_ = true;
  bool dead_ = false;
  TimePoint armed_{};
  std::function<std::string()> pending_;
};

}  // namespace

// ---------------------------------------------------------------- public operations

void LogInit(const std::string& file_name, int64_t total_bytes) {
  State& s = state();
  s.set_up.store(true);
  s.mode.store(kNone, std::memory_order_release);  // the initial console output is dropped
  if (file_name.empty()) {
    s.mode.store(kConsole, std::memory_order_release);
    return;
  }
  auto out = std::make_unique<FileOutput>(file_name, total_bytes, true);
  FileOutput* f = out.get();
  {
    std::lock_guard lk(s.keep_mu);
    s.files.push_back(std::move(out));
  }
  if (auto err = f->open()) {
    report("can't open log file " + quote(file_name) + ": " + *err);
    return;  // no output for the rest of the run
  }
  s.file.store(f, std::memory_order_release);
  s.mode.store(kFile, std::memory_order_release);
  // Files left by earlier runs count against the bound from the start.
  if (const int64_t budget = f->rotatedBudget(); budget > 0) {
    s.worker.post([name = f->name(), base = f->base(), ext = f->ext(), budget] {
      pruneRotated(name, base, ext, budget);
    });
  }
}

void LogWrite(LogLevel level, std::string_view msg, std::vector<LogArg> args) {
  if (static_cast<int>(level) > kLevelFilter) return;
  State& s = state();
  int mode = s.mode.load(std::memory_order_acquire);
  if (mode == kNone) return;
  TimePoint t = now();
  char head[kHeaderLen];
  int mday = header(t, head);
  for (LogArg& a : args) {
    if (!LogSafeAlready(a.text, a.cap)) a.text = LogSafeText(a.text, a.cap);
  }
  // Our own format texts hold no control bytes; a message without arguments may be an
  // error text that carries outside words.
  std::string text = FormatMessage(msg, args);
  const size_t cap = args.empty() ? kLogMessageCap : std::string::npos;
  if (!LogSafeAlready(text, cap)) text = LogSafeText(text, cap);
  std::string line = formatLine(level, head, mode == kConsole, text);
  if (mode == kConsole) {
    s.console.push(hooks().console_fd, std::move(line));
    return;
  }
  if (FileOutput* f = s.file.load(std::memory_order_acquire)) f->write(line, t, mday);
}

void LogReopen() {
  if (FileOutput* f = state().file.load(std::memory_order_acquire)) f->reopen();
}

uint64_t LogLinesLost() { return lost_lines().load(std::memory_order_relaxed); }

struct LogFile::Impl {
  FileOutput* out;  // kept alive with the logger's own files: late midnight tasks use it
};

LogFile::LogFile(const std::string& name, int64_t total) : impl_(new Impl) {
  auto out = std::make_unique<FileOutput>(name, total);
  impl_->out = out.get();
  std::lock_guard lk(state().keep_mu);
  state().files.push_back(std::move(out));
}

LogFile::~LogFile() {
  impl_->out->close();
  delete impl_;
}

std::optional<std::string> LogFile::Open() { return impl_->out->open(); }

void LogFile::Write(std::string_view lines, int64_t n) {
  if (lines.empty()) return;
  TimePoint t = now();
  impl_->out->write(lines, t, localTm(t).tm_mday, n);
}

void LogFile::Reopen() { impl_->out->reopen(); }

void LogFile::SetPending(std::function<std::string()> pending) { impl_->out->setPending(std::move(pending)); }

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
  s.console.drain(std::chrono::milliseconds(10000));
  s.console.forgetDropped();
  s.mode.store(kConsole, std::memory_order_release);
  s.set_up.store(false);
  if (FileOutput* f = s.file.exchange(nullptr)) f->close();
}

void LogMidnightCheckForTest() {
  if (FileOutput* f = state().file.load(std::memory_order_acquire)) f->midnightCheck();
}

void LogFlush() {
  if (FileOutput* f = state().file.load(std::memory_order_acquire)) f->writeAllCollected();
  state().console.drain(std::chrono::milliseconds(1000));
}

void LogCollectOnThisThread(std::function<void()> wake) {
  if (t_collected) return;
  auto* c = new Collected;
  c->wake = std::move(wake);
  CollectedList& l = collectedList();
  std::lock_guard ll(l.mu);
  l.all.push_back(c);
  t_collected = c;
}

void LogWriteCollected() {
  Collected* c = t_collected;
  if (!c) return;
  if (FileOutput* f = state().file.load(std::memory_order_acquire)) {
    f->writeCollected(*c);
  } else {
    std::lock_guard cl(c->mu);
    c->woken = false;
  }
}

void LogStopCollecting() {
  Collected* c = t_collected;
  if (!c) return;
  LogWriteCollected();
  CollectedList& l = collectedList();
  {
    std::lock_guard ll(l.mu);
    l.all.erase(std::find(l.all.begin(), l.all.end(), c));
  }
  t_collected = nullptr;
  delete c;
}

void LogDrainForTest() {
  state().console.drain(std::chrono::milliseconds(10000));
  state().worker.drain();
}

}  // namespace hw
