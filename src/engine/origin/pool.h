// Idle-connection pool of the client transport: per-destination and total caps, expiry,
// and the per-client-connection parking slot.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/origin/originconn.h"
#include "engine/message.h"

namespace hw {

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  // idle_timeout zero: idle connections do not expire on their own.
  ConnPool(std::chrono::seconds idle_timeout, size_t per_key = 2, size_t total = 1000);
  ~ConnPool();

  // The newest fresh idle connection for key that lives on ex, else the newest plain one
  // (moved to ex); a TLS connection of another worker stays where it is.
  OriginConnPtr Get(const std::string& key, const boost::asio::any_io_executor& ex);
  // Keeps c idle under key; the oldest one goes when a cap is reached.
  void Put(const std::string& key, OriginConnPtr c);
  // Closes every idle connection, the parked ones included.
  void CloseIdle();

  // The connection parked in *slot for key, if it is ours and still fresh.
  OriginConnPtr TakeParked(std::unique_ptr<StickySlot>* slot, const std::string& key);
  // Parks c in *slot (the one parked before goes to the shared pool); slot null: Put.
  void Park(std::unique_ptr<StickySlot>* slot, const std::string& key, OriginConnPtr c);

 private:
  class Parked;
  struct Entry {
    std::string key;
    OriginConnPtr conn;
  };
  using List = std::list<Entry>;

  bool Fresh(const OriginConn& c, std::chrono::steady_clock::time_point now) const;
  // Both called with mu_ held; victims are destroyed by the caller after unlocking.
  void PutLocked(const std::string& key, OriginConnPtr c, std::vector<OriginConnPtr>& victims);
  void EraseLocked(List::iterator it);
  void ParkedGone(Parked* p);
  // Closes idle connections as they expire; one timer task while any are idle.
  void StartExpiryLocked(const boost::asio::any_io_executor& ex);
  static boost::asio::awaitable<void> Expire(std::weak_ptr<ConnPool> self, boost::asio::any_io_executor ex,
                                             std::chrono::steady_clock::time_point next);

  const std::chrono::seconds idle_timeout_;
  const size_t per_key_;
  const size_t total_;
  std::mutex mu_;
  List lru_;  // oldest first
  std::unordered_map<std::string, std::vector<List::iterator>> by_key_;
  std::unordered_set<Parked*> parked_;
  bool expiring_ = false;  // the expiry task runs
};

}  // namespace hw
