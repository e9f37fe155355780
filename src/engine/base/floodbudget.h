// The budget of frames that carry no progress on a multiplexed connection (settings,
// pings, resets, empty data and the like), weighed per second: a peer that spends more
// floods the connection.
#pragma once
#include <algorithm>
#include <chrono>

namespace hw {

class FloodBudget {
 public:
  // per_second: whole frames a second (a whole frame weighs 10).
  explicit FloodBudget(int per_second) : cap_(10 * per_second) {}
  // Counts weight against this second's budget; false once it is spent.
  bool Spend(int weight) {
    // Credit first: frames the peer owes us for streams we opened.
    if (credit_ >= weight) {
      credit_ -= weight;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - window_ > std::chrono::seconds(1)) {
      window_ = now;
      spent_ = 0;
    }
    spent_ += weight;
    return spent_ <= cap_;
  }
  // Frames that may follow a stream of ours after its end (a reset crossing our
  // END_STREAM, say) are paid for in advance, up to a second's budget.
  void Credit(int weight) { credit_ = std::min(credit_ + weight, cap_); }

 private:
  const int cap_;
  std::chrono::steady_clock::time_point window_ = std::chrono::steady_clock::now();
  int spent_ = 0;
  int credit_ = 0;
};

}  // namespace hw
