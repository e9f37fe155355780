#include "engine/base/deadline.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = DeadlineClock;

Clock::time_point DeadlineAfter(int seconds) {
  if (seconds <= 0) return kNever;
  return Clock::now() + std::chrono::seconds(seconds);
}

TimeBound::TimeBound(const asio::any_io_executor& ex, Clock::duration d, std::function<void()> on_expiry)
    : st_(std::make_shared<State>(ex)) {
  if (d.count() <= 0) return;
  st_->on_expiry = std::move(on_expiry);
  st_->timer.expires_after(d);
  st_->timer.async_wait([st = st_](error_code ec) {
    if (ec || st->disarmed) return;
    st->expired = true;
    if (st->on_expiry) st->on_expiry();
  });
}

void TimeBound::Disarm() {
  if (st_->disarmed) return;
  st_->disarmed = true;
  st_->on_expiry = nullptr;
  st_->timer.cancel();
}

ConnDeadline::ConnDeadline(const asio::any_io_executor& ex, int t)
    : timer_(ex),
      t_(std::chrono::seconds(t)),
      look_(std::max<Clock::duration>(std::chrono::milliseconds(100), t_ / 4)),
      on_(t > 0) {}

void ConnDeadline::WriteProgress() {
  if (!on_) return;
  auto now = Clock::now();
  if (write_by_ == kNever) {
    // A new wait: the first look takes the queue's size to compare with.
    last_look_ = now;
    unacked_ = -1;
  }
  write_by_ = now + t_;
  Arm();
}

void ConnDeadline::Finish() {
  done_ = true;
  sock_ = nullptr;
  owner_ = nullptr;
  read_by_ = write_by_ = watch_at_ = kNever;
  timer_.cancel();
}

Clock::time_point ConnDeadline::Due() const {
  auto due = std::min(read_by_, watch_at_);
  if (write_by_ == kNever) return due;
  // While a write waits, look at the send queue every so often.
  return std::min({due, write_by_, last_look_ + look_});
}

void ConnDeadline::Arm() {
  auto due = Due();
  if (done_ || due == kNever || due >= armed_) return;
  armed_ = due;
  std::uint64_t gen = ++gen_;
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this(), gen](error_code) { self->Wake(gen); });
}

// Bytes the peer has not acknowledged yet; -1 when unknown.
int ConnDeadline::Unacked() const {
  int n = -1;
  if (!sock_ || !sock_->is_open() || ::ioctl(sock_->native_handle(), SIOCOUTQ, &n) != 0) return -1;
  return n;
}

void ConnDeadline::Wake(std::uint64_t gen) {
  if (done_ || gen != gen_) return;
  armed_ = kNever;
  auto now = Clock::now();
  if (write_by_ != kNever) {
    int q = Unacked();
    if (q >= 0 && unacked_ >= 0 && q < unacked_) write_by_ = std::max(write_by_, now + t_);
    unacked_ = q;
    last_look_ = now;
  }
  if (std::min(read_by_, write_by_) <= now) {
    fired_ = true;
    if (sock_) {
      error_code ignored;
      sock_->close(ignored);
    }
    if (owner_) owner_->DeadlinePassed();
    return;
  }
  if (watch_at_ <= now) {
    watch_at_ = kNever;
    if (owner_) owner_->WatchDue();
    if (done_) return;
  }
  Arm();
}

}  // namespace hw
