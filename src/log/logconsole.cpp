// The console output's queue and its writer thread.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "log/logshared.h"

namespace hw {

using namespace logshared;

namespace {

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

ConsoleWriter& console() {
  static ConsoleWriter* c = new ConsoleWriter;  // never destroyed, as the state
  return *c;
}

}  // namespace

void logshared::consolePush(int fd, std::string line) { console().push(fd, std::move(line)); }

bool logshared::consoleDrain(std::chrono::milliseconds limit) { return console().drain(limit); }

void logshared::consoleForgetDropped() { console().forgetDropped(); }

}  // namespace hw
