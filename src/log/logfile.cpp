// The log's file output: one write per line or per collected batch, rotation by line
// count, byte count and local day, reopening. The batches' lists are in logbatch.cpp.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "log/logshared.h"

namespace hw {

using namespace logshared;

namespace fs = std::filesystem;

namespace {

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

}  // namespace

namespace logshared {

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
    c.at_once = c.count == 1;
    c.count = 0;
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
      if (c.at_once && c.lines.empty()) {
        if (t - c.last_at_once >= kCollectedBusyGap) {
          c.last_at_once = t;
          writeReserved(line);
          return;
        }
        c.at_once = false;
      }
      if (c.lines.empty()) c.first = t;
      c.lines += line;
      ++c.count;
      if (c.lines.size() >= kCollectedMaxBytes || t - c.first >= kCollectedMaxAge) {
        writeReserved(c.lines);
        c.lines.clear();
        c.count = 0;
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
      c->count = 0;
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

}  // namespace logshared

namespace {

// Every file output made, under the state's keep_mu.
std::vector<std::unique_ptr<FileOutput>>& keptFiles() {
  static auto* v = new std::vector<std::unique_ptr<FileOutput>>;  // never destroyed, as the state
  return *v;
}

}  // namespace

namespace logshared {

void fileWrite(FileOutput* f, std::string_view line, TimePoint t, int mday) { f->write(line, t, mday); }

void fileWriteCollected(FileOutput* f, Collected& c) { f->writeCollected(c); }

void fileWriteAllCollected(FileOutput* f) { f->writeAllCollected(); }

void fileClose(FileOutput* f) { f->close(); }

}  // namespace logshared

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
    keptFiles().push_back(std::move(out));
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

void LogReopen() {
  if (FileOutput* f = state().file.load(std::memory_order_acquire)) f->reopen();
}

struct LogFile::Impl {
  FileOutput* out;  // kept alive with the logger's own files: late midnight tasks use it
};

LogFile::LogFile(const std::string& name, int64_t total) : impl_(new Impl) {
  auto out = std::make_unique<FileOutput>(name, total);
  impl_->out = out.get();
  std::lock_guard lk(state().keep_mu);
  keptFiles().push_back(std::move(out));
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

void LogMidnightCheckForTest() {
  if (FileOutput* f = state().file.load(std::memory_order_acquire)) f->midnightCheck();
}

}  // namespace hw
