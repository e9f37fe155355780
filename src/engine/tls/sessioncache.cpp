// Client contexts: the upstream's session tickets, kept and each offered once.
#include "engine/tls/tls.h"
#include "engine/tls/tlsshared.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

namespace hw {

namespace {

class TicketCache {
 public:
  ~TicketCache() {
    for (SSL_SESSION* s : kept_) SSL_SESSION_free(s);
  }
  void Put(SSL_SESSION* s) {
    SSL_SESSION* out = nullptr;
    {
      std::lock_guard lk(mu_);
      if (kept_.size() >= kClientTicketCap) {
        out = kept_.front();
        kept_.pop_front();
      }
      kept_.push_back(s);
    }
    if (out) SSL_SESSION_free(out);
  }
  // The newest ticket still good, or null.
  SSL_SESSION* Take() {
    std::vector<SSL_SESSION*> stale;
    SSL_SESSION* found = nullptr;
    {
      std::lock_guard lk(mu_);
      const time_t now = time(nullptr);
      while (!kept_.empty() && !found) {
        SSL_SESSION* s = kept_.back();
        kept_.pop_back();
        if (SSL_SESSION_is_resumable(s) && SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) > now) {
          found = s;
        } else {
          stale.push_back(s);
        }
      }
    }
    for (SSL_SESSION* s : stale) SSL_SESSION_free(s);
    return found;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return kept_.size();
  }

 private:
  std::mutex mu_;
  std::deque<SSL_SESSION*> kept_;  // oldest first
};

void FreeTicketCache(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TicketCache*>(ptr);
}

int TicketCacheIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTicketCache);
  return idx;
}

TicketCache* CacheOf(SSL_CTX* ctx) {
  return static_cast<TicketCache*>(SSL_CTX_get_ex_data(ctx, TicketCacheIndex()));
}

// A ticket arrived (after the handshake, with the first records read): keep it.
int KeepTicket(SSL* ssl, SSL_SESSION* s) {
  TicketCache* cache = CacheOf(SSL_get_SSL_CTX(ssl));
  if (!cache || !SSL_SESSION_is_resumable(s)) return 0;
  cache->Put(s);
  return 1;  // the cache owns s now
}

}  // namespace

namespace tlsshared {

void EnableResumption(SSL_CTX* c) {
  SSL_CTX_set_ex_data(c, TicketCacheIndex(), new TicketCache);
  // Tickets go to our cache only; the library's own store is for servers.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c, KeepTicket);
}

}  // namespace tlsshared

bool OfferSession(SSL_CTX* ctx, SSL* ssl) {
  TicketCache* cache = CacheOf(ctx);
  SSL_SESSION* s = cache ? cache->Take() : nullptr;
  if (!s) return false;
  bool ok = SSL_set_session(ssl, s) == 1;
  SSL_SESSION_free(s);
  return ok;
}

size_t KeptSessions(SSL_CTX* ctx) {
  TicketCache* cache = CacheOf(ctx);
  return cache ? cache->Size() : 0;
}

}  // namespace hw
