#include "engine/client/h2/h2conn.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "engine/client/h2/h2shared.h"

namespace hw {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct H2Pool::Waiter {
  asio::any_io_executor ex;
  std::weak_ptr<asio::steady_timer> timer;
};

struct H2Pool::KeyState {
  std::vector<std::shared_ptr<H2Conn>> conns;
  bool dialing = false;
  bool h1 = false;  // the last dial picked HTTP/1.1
  std::vector<Waiter> waiters;
};

H2Pool::H2Pool(int t) : t_(t) {}
H2Pool::~H2Pool() = default;

H2Pool::Ticket::~Ticket() {
  if (auto p = pool_.lock()) p->DialDone(key_, h1_);
}

void H2Pool::DialDone(const std::string& key, bool h1) {
  std::vector<Waiter> ws;
  {
    std::lock_guard lk(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    it->second->dialing = false;
    if (h1) it->second->h1 = true;
    ws.swap(it->second->waiters);
    if (it->second->conns.empty() && !it->second->h1 && ws.empty()) keys_.erase(it);
  }
  for (auto& w : ws) {
    asio::post(w.ex, [t = w.timer] {
      if (auto tm = t.lock()) tm->cancel();
    });
  }
}

void H2Pool::DropWaiter(const std::string& key, const void* timer) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  auto& ws = it->second->waiters;
  std::erase_if(ws, [timer](const Waiter& w) {
    auto t = w.timer.lock();
    return !t || t.get() == timer;
  });
  if (ws.empty() && it->second->conns.empty() && !it->second->dialing && !it->second->h1) keys_.erase(it);
}

size_t H2Pool::Waiting(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second->waiters.size();
}

asio::awaitable<H2Pool::Pick> H2Pool::Acquire(const std::string& key) {
  auto ex = co_await asio::this_coro::executor;
  // A dial that outlasts its own timeouts is not waited for.
  const auto bound = std::chrono::seconds(t_ > 0 ? 3 * t_ : 60);
  const auto until = Clock::now() + bound;
  bool waited = false;
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lk(mu_);
      auto& ks = keys_[key];
      if (!ks) ks = std::make_unique<KeyState>();
      for (auto& c : ks->conns) {
        if (c->TryReserve()) co_return Pick{c, nullptr};
      }
      if (!ks->dialing) {
        if (ks->h1 && ks->conns.empty()) co_return Pick{nullptr, nullptr, true};
        if (waited) co_return Pick{};  // the dial waited for failed
        ks->dialing = true;
        co_return Pick{nullptr, std::make_unique<Ticket>(weak_from_this(), key)};
      }
      if (Clock::now() >= until) co_return Pick{};
      timer = std::make_shared<asio::steady_timer>(ex, until);
      ks->waiters.push_back({ex, timer});
    }
    // However the wait ends (the dial done, the deadline, cancelled, the frame destroyed
    // unresumed), the waiter is off the list after it.
    struct Leave {
      std::weak_ptr<H2Pool> pool;
      const std::string& key;
      const void* timer;
      ~Leave() {
        if (auto p = pool.lock()) p->DropWaiter(key, timer);
      }
    } leave{weak_from_this(), key, timer.get()};
    co_await timer->async_wait(kAwait);
    waited = true;
  }
}

std::shared_ptr<H2Conn> H2Pool::Settle(const std::string& key, std::unique_ptr<Ticket> ticket, OriginConnPtr& c) {
  SSL* ssl = c->Ssl();
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  if (ssl) SSL_get0_alpn_selected(ssl, &proto, &len);
  if (!assume_h2_ && !(len == 2 && std::memcmp(proto, "h2", 2) == 0)) {
    if (ticket) ticket->h1_ = true;
    return nullptr;
  }
  auto ex = c->Executor();
  auto conn = OwnedOn(ex, new H2Conn(weak_from_this(), key, std::move(c), t_, stream_window_, conn_window_));
  conn->ReserveFirst();
  {
    std::lock_guard lk(mu_);
    auto& ks = keys_[key];
    if (!ks) ks = std::make_unique<KeyState>();
    ks->conns.push_back(conn);
    ks->h1 = false;
    ++conns_;
  }
  conn->Start();
  return conn;  // the ticket goes now: waiters find the new connection
}

void H2Pool::Remove(const std::string& key, const H2Conn* c) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  auto& v = it->second->conns;
  for (auto i = v.begin(); i != v.end(); ++i) {
    if (i->get() == c) {
      v.erase(i);
      --conns_;
      break;
    }
  }
  if (v.empty() && !it->second->dialing && !it->second->h1 && it->second->waiters.empty()) keys_.erase(it);
}

bool H2Pool::OverIdleCap(const std::string& key, const H2Conn* c) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  size_t idle = 0;
  for (auto& o : it->second->conns) idle += o->Reserved() == 0 ? 1 : 0;
  return idle > kIdlePerKey || conns_ > kIdleTotal;
}

bool H2Pool::RetireIfIdle(const std::string& key, H2Conn* c) {
  {
    std::lock_guard lk(mu_);
    if (c->Reserved() != 0) return false;
    c->MarkUnusable();
  }
  Remove(key, c);
  return true;
}

void H2Pool::CloseIdle() {
  std::vector<std::shared_ptr<H2Conn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, ks] : keys_) {
      for (auto& c : ks->conns) {
        if (c->Reserved() == 0) all.push_back(c);
      }
    }
  }
  for (auto& c : all) asio::post(c->Executor(), [c] { c->CloseIfIdle(); });
}

void H2Pool::GoAwayAll(std::chrono::milliseconds wait) {
  std::vector<std::shared_ptr<H2Conn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, ks] : keys_) all.insert(all.end(), ks->conns.begin(), ks->conns.end());
  }
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto n = std::make_shared<Count>();
  n->left = all.size();
  for (auto& c : all) {
    asio::post(c->Executor(), [c, n] {
      c->GoAway([n] {
        std::lock_guard lk(n->mu);
        if (--n->left == 0) n->cv.notify_all();
      });
    });
  }
  std::unique_lock lk(n->mu);
  n->cv.wait_for(lk, wait, [&] { return n->left == 0; });
}

}  // namespace hw
