// Worker threads, one io_context each: everything a connection starts runs on its
// thread, so no socket is touched by two threads at once.
#pragma once
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace hw {

class IoPool {
 public:
  // n = 0: one per CPU the process may use.
  explicit IoPool(size_t n = 0);
  ~IoPool();
  size_t size() const { return workers_.size(); }
  boost::asio::io_context& At(size_t i) { return workers_[i]->ioc; }
  // Worker 0 also runs the process-wide background tasks.
  boost::asio::io_context& Main() { return workers_[0]->ioc; }
  // The worker with the fewest open connections; counts one more for it.
  size_t Acquire();
  void Release(size_t i);
  void Start();  // starts the threads
  void Stop();   // stops and joins

 private:
  struct Worker {
    boost::asio::io_context ioc{1};
    std::atomic<int> load{0};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  bool started_ = false;
};

}  // namespace hw
