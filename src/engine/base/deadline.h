// Deadlines: an operation bounded by a time, and a connection's read and write
// deadlines that close its socket and tell the owner when one passes.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace hw {

using DeadlineClock = std::chrono::steady_clock;
inline constexpr DeadlineClock::time_point kNever = DeadlineClock::time_point::max();

// now + seconds; kNever for seconds <= 0 (no bound).
DeadlineClock::time_point DeadlineAfter(int seconds);

// Bounds one operation: while the guard lives, on_expiry runs once when d has passed
// (on ex's thread), typically closing or cancelling what the operation waits on; the
// operation then ends with an error and expired() tells it why. d <= 0: no bound.
// Leaving scope (or Disarm) makes a later expiry do nothing.
class TimeBound {
 public:
  TimeBound(const boost::asio::any_io_executor& ex, DeadlineClock::duration d, std::function<void()> on_expiry);
  TimeBound(const boost::asio::any_io_executor& ex, int seconds, std::function<void()> on_expiry)
      : TimeBound(ex, std::chrono::seconds(seconds), std::move(on_expiry)) {}
  ~TimeBound() { Disarm(); }
  TimeBound(const TimeBound&) = delete;
  TimeBound& operator=(const TimeBound&) = delete;
  bool expired() const { return st_->expired; }
  void Disarm();

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool disarmed = false;
    bool expired = false;
  };
  std::shared_ptr<State> st_;
};

// Told when a connection deadline has closed its socket, and when a watch is due.
struct DeadlineOwner {
  virtual void DeadlinePassed() = 0;
  virtual void WatchDue() {}

 protected:
  ~DeadlineOwner() = default;
};

// One timer per connection for two deadlines. A deadline that passes closes the socket,
// which ends whatever read or write is pending, and tells the owner. Wakes are lazy:
// moving a time point later costs nothing; the pending wake re-arms for the new one.
// The read deadline is a fixed point. The write deadline bounds a client that stops
// taking bytes: it runs only while a write waits, and the client gets t more seconds
// whenever a write makes progress or the socket's send queue has shrunk since the last
// look (a client reading slowly drains the queue long before the kernel wakes a write).
// Held by shared_ptr (the pending wake keeps it alive); Finish before the socket goes.
class ConnDeadline : public std::enable_shared_from_this<ConnDeadline> {
 public:
  // t: the write deadline in seconds (0: none).
  ConnDeadline(const boost::asio::any_io_executor& ex, int t);
  void Bind(boost::asio::ip::tcp::socket* s, DeadlineOwner* owner) {
    sock_ = s;
    owner_ = owner;
  }
  void ReadBy(DeadlineClock::time_point tp) {
    read_by_ = tp;
    Arm();
  }
  // A write starts or has made progress.
  void WriteProgress();
  // No write waits for the peer.
  void WriteIdle() { write_by_ = kNever; }
  // The owner wants WatchDue at tp (kNever: not at all). No deadline.
  void WatchAt(DeadlineClock::time_point tp) {
    watch_at_ = tp;
    Arm();
  }
  bool fired() const { return fired_; }
  // The connection is done or taken over: no deadline from now on.
  void Finish();

 private:
  DeadlineClock::time_point Due() const;
  void Arm();
  int Unacked() const;
  void Wake(std::uint64_t gen);

  boost::asio::steady_timer timer_;
  const DeadlineClock::duration t_;
  const DeadlineClock::duration look_;
  const bool on_;
  boost::asio::ip::tcp::socket* sock_ = nullptr;
  DeadlineOwner* owner_ = nullptr;
  DeadlineClock::time_point read_by_ = kNever, write_by_ = kNever, watch_at_ = kNever, armed_ = kNever;
  DeadlineClock::time_point last_look_{};
  int unacked_ = -1;
  std::uint64_t gen_ = 0;
  bool fired_ = false;
  bool done_ = false;
};

}  // namespace hw
