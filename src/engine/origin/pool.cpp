#include "engine/origin/pool.h"
#include "engine/base/await.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hw {

using Clock = std::chrono::steady_clock;

// Lives in a client connection's slot. Its own lock (taken after the pool's, never
// before) lets the owner park and take without touching the pool's lock; the pool
// reaches in only to close idle connections.
class ConnPool::Parked : public StickySlot {
 public:
  Parked(std::shared_ptr<ConnPool> pool) : pool_(std::move(pool)) {}
  ~Parked() override { pool_->ParkedGone(this); }
  std::shared_ptr<ConnPool> pool_;
  std::mutex mu;
  std::string key;
  OriginConnPtr conn;
};

ConnPool::ConnPool(std::chrono::seconds idle_timeout, size_t per_key, size_t total)
    : idle_timeout_(idle_timeout), per_key_(per_key), total_(total) {}

ConnPool::~ConnPool() = default;

bool ConnPool::Fresh(const OriginConn& c, Clock::time_point now) const {
  if (idle_timeout_.count() <= 0) return true;
  return now - c.IdleSince() < idle_timeout_;
}

void ConnPool::EraseLocked(List::iterator it) {
  auto m = by_key_.find(it->key);
  if (m != by_key_.end()) {
    auto& v = m->second;
    v.erase(std::remove(v.begin(), v.end(), it), v.end());
    if (v.empty()) by_key_.erase(m);
  }
  lru_.erase(it);
}

OriginConnPtr ConnPool::Get(const std::string& key, const boost::asio::any_io_executor& ex) {
  std::vector<OriginConnPtr> victims;
  OriginConnPtr out;
  {
    std::lock_guard lk(mu_);
    auto m = by_key_.find(key);
    if (m == by_key_.end()) return nullptr;
    auto now = Clock::now();
    // Expired ones go first; then the newest on our executor, else the newest plain one.
    std::vector<List::iterator> list = m->second;
    std::optional<List::iterator> pick;
    for (auto it : list) {
      if (!Fresh(*it->conn, now)) {
        victims.push_back(std::move(it->conn));
        EraseLocked(it);
      }
    }
    m = by_key_.find(key);
    if (m != by_key_.end()) {
      auto& v = m->second;
      for (auto r = v.rbegin(); r != v.rend(); ++r) {
        if ((*r)->conn->Executor() == ex) {
          pick = *r;
          break;
        }
      }
      for (auto r = v.rbegin(); !pick && r != v.rend(); ++r) {
        if ((*r)->conn->Movable()) pick = *r;
      }
      if (pick) {
        out = std::move((*pick)->conn);
        EraseLocked(*pick);
      }
    }
  }
  victims.clear();
  if (out && !out->Rehome(ex)) out.reset();
  return out;
}

void ConnPool::PutLocked(const std::string& key, OriginConnPtr c, std::vector<OriginConnPtr>& victims) {
  auto& v = by_key_[key];
  if (v.size() >= per_key_) {
    auto oldest = v.front();
    victims.push_back(std::move(oldest->conn));
    EraseLocked(oldest);
  }
  if (lru_.size() >= total_ && !lru_.empty()) {
    victims.push_back(std::move(lru_.front().conn));
    EraseLocked(lru_.begin());
  }
  auto ex = c->Executor();
  lru_.push_back(Entry{key, std::move(c)});
  by_key_[key].push_back(std::prev(lru_.end()));
  StartExpiryLocked(ex);
}

void ConnPool::StartExpiryLocked(const boost::asio::any_io_executor& ex) {
  if (expiring_ || idle_timeout_.count() <= 0) return;
  expiring_ = true;
  boost::asio::co_spawn(ex, Expire(weak_from_this(), ex, Clock::now() + idle_timeout_), boost::asio::detached);
}

boost::asio::awaitable<void> ConnPool::Expire(std::weak_ptr<ConnPool> weak, boost::asio::any_io_executor ex,
                                             Clock::time_point next) {
  // Starts with a wait: co_spawn may run this at once, inside the caller's lock.
  boost::asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kAwait);
    (void)ec;
    auto self = weak.lock();
    if (!self) co_return;
    std::vector<OriginConnPtr> victims;
    std::lock_guard lk(self->mu_);
    auto now = Clock::now();
    // The list is in order of parking, so the expired ones are at its front.
    while (!self->lru_.empty() && !self->Fresh(*self->lru_.front().conn, now)) {
      victims.push_back(std::move(self->lru_.front().conn));
      self->EraseLocked(self->lru_.begin());
    }
    if (self->lru_.empty()) {
      self->expiring_ = false;
      co_return;
    }
    next = self->lru_.front().conn->IdleSince() + self->idle_timeout_;
  }
}

void ConnPool::Put(const std::string& key, OriginConnPtr c) {
  if (!c) return;
  if (per_key_ == 0 || total_ == 0) return;
  std::vector<OriginConnPtr> victims;
  std::lock_guard lk(mu_);
  PutLocked(key, std::move(c), victims);
}

void ConnPool::CloseIdle() {
  List all;
  std::vector<OriginConnPtr> parked;
  {
    std::lock_guard lk(mu_);
    all.swap(lru_);
    by_key_.clear();
    for (auto* p : parked_) {
      std::lock_guard plk(p->mu);
      if (p->conn) parked.push_back(std::move(p->conn));
    }
  }
}

OriginConnPtr ConnPool::TakeParked(std::unique_ptr<StickySlot>* slot, const std::string& key) {
  if (!slot || !*slot) return nullptr;
  auto* p = dynamic_cast<Parked*>(slot->get());
  if (!p || p->pool_.get() != this) return nullptr;
  OriginConnPtr out;
  {
    std::lock_guard lk(p->mu);
    if (!p->conn || p->key != key) return nullptr;
    out = std::move(p->conn);
  }
  if (!Fresh(*out, Clock::now())) return nullptr;
  return out;
}

void ConnPool::Park(std::unique_ptr<StickySlot>* slot, const std::string& key, OriginConnPtr c) {
  if (!slot) return Put(key, std::move(c));
  auto* p = slot->get() ? dynamic_cast<Parked*>(slot->get()) : nullptr;
  if (!p || p->pool_.get() != this) {
    auto fresh = std::make_unique<Parked>(shared_from_this());
    p = fresh.get();
    {
      std::lock_guard lk(mu_);
      parked_.insert(p);
    }
    *slot = std::move(fresh);  // a slot of another pool hands its connection back there
  }
  OriginConnPtr old;
  std::string old_key;
  {
    std::lock_guard lk(p->mu);
    old = std::move(p->conn);
    if (old) old_key = std::move(p->key);
    p->key = key;
    p->conn = std::move(c);
  }
  if (old && Fresh(*old, Clock::now())) Put(old_key, std::move(old));
}

void ConnPool::ParkedGone(Parked* p) {
  std::vector<OriginConnPtr> victims;
  std::lock_guard lk(mu_);
  parked_.erase(p);
  std::lock_guard plk(p->mu);
  if (p->conn && Fresh(*p->conn, Clock::now())) {
    PutLocked(p->key, std::move(p->conn), victims);
  } else if (p->conn) {
    victims.push_back(std::move(p->conn));
  }
}

}  // namespace hw
