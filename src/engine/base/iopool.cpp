#include "engine/base/iopool.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "log/log.h"

namespace hw {

namespace {

// The CPUs this process may run on (taskset, a service's CPU affinity, a container's cpuset),
// not every CPU of the machine: more workers than that only take turns on the same cores
// (on one core a second worker doubles the tail latency under load).
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

// HOPWARDEN_WORKERS=N (1..256) overrides the default; the benchmarks use it to
// compare worker counts on the same CPU set.
size_t WorkersFromEnv() {
  const char* v = std::getenv("HOPWARDEN_WORKERS");
  if (!v || !*v || std::strlen(v) > 3) return 0;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 256) return 0;
  return n;
}

}  // namespace

IoPool::IoPool(size_t n) {
  if (n == 0) n = WorkersFromEnv();
  if (n == 0) n = std::max(1u, UsableCpus());
  for (size_t i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    // The library makes a context's reactor (epoll, eventfd and timerfd descriptors) on
    // the first socket there: made now, a worker's first connection can't fail for want of
    // descriptors with an exception out of the accept loop.
    boost::asio::ip::tcp::socket first(workers_.back()->ioc);
  }
}

IoPool::~IoPool() {
  Stop();
  // Handlers left on other workers may still refer to objects on Main: Main goes last.
  while (!workers_.empty()) workers_.pop_back();
}

size_t IoPool::Acquire() {
  size_t best = 0;
  // Main also accepts every connection: with enough workers it takes a new one only when
  // the others are clearly busier. A lone client still stays on Main (no thread wake-up).
  int main_weight = workers_.size() >= 4 ? 4 : 1;
  int best_load = workers_[0]->load.load(std::memory_order_relaxed) * main_weight;
  for (size_t i = 1; i < workers_.size(); ++i) {
    int l = workers_[i]->load.load(std::memory_order_relaxed);
    if (l < best_load) {
      best = i;
      best_load = l;
    }
  }
  workers_[best]->load.fetch_add(1, std::memory_order_relaxed);
  return best;
}

void IoPool::Release(size_t i) { workers_[i]->load.fetch_sub(1, std::memory_order_relaxed); }

void IoPool::Start() {
  if (started_) return;
  started_ = true;
  for (auto& w : workers_) {
    guards_.push_back(boost::asio::make_work_guard(w->ioc));
    w->thread = std::thread([&ioc = w->ioc] {
      // A saturated worker writes a loop turn's log lines with one call, not one call each.
      LogCollectOnThisThread([&ioc] { boost::asio::post(ioc, [] { LogWriteCollected(); }); });
      ioc.run();
      LogStopCollecting();
    });
  }
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& w : workers_) w->ioc.stop();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace hw
