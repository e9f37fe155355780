#include "engine/base/recycle.h"

#include <array>

namespace hw::recycle {

namespace {

// Size classes of 64, 128, 256, 512 and 1024 bytes.
constexpr std::size_t kSmallest = 64;
constexpr std::size_t kClasses = 5;
static_assert(kSmallest << (kClasses - 1) == kLargest);

// Under the sanitizers every block goes back to the heap at once, so that a use after
// free is still caught there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCache = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kCache = false;
#else
constexpr bool kCache = true;
#endif
#else
constexpr bool kCache = true;
#endif

constexpr std::size_t ClassOf(std::size_t bytes) {
  std::size_t c = 0;
  while ((kSmallest << c) < bytes) ++c;
  return c;
}

struct Free {
  Free* next;
};

struct Cache {
  std::array<Free*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};
  ~Cache();
};

// Set once this thread's cache is destroyed: blocks freed later (by other thread-local
// or static objects going away) go straight to the heap.
thread_local bool t_gone = false;
thread_local Cache t_cache;

Cache::~Cache() {
  t_gone = true;
  for (auto& h : head) {
    while (h) {
      Free* f = h;
      h = f->next;
      ::operator delete(f);
    }
  }
}

}  // namespace

void* Take(std::size_t bytes) {
  if (bytes > kLargest) return ::operator new(bytes);
  std::size_t c = ClassOf(bytes);
  if (kCache && !t_gone) {
    Cache& k = t_cache;
    if (Free* f = k.head[c]) {
      k.head[c] = f->next;
      --k.count[c];
      return f;
    }
  }
  return ::operator new(kSmallest << c);
}

void Give(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes > kLargest) {
    ::operator delete(p);
    return;
  }
  std::size_t c = ClassOf(bytes);
  if (kCache && !t_gone) {
    Cache& k = t_cache;
    if (k.count[c] < kKeepPerClass / (kSmallest << c)) {
      k.head[c] = new (p) Free{k.head[c]};
      ++k.count[c];
      return;
    }
  }
  ::operator delete(p);
}

bool Caching() noexcept { return kCache; }

std::size_t KeptBytes() noexcept {
  if (t_gone) return 0;
  std::size_t n = 0;
  for (std::size_t c = 0; c < kClasses; ++c) n += t_cache.count[c] * (kSmallest << c);
  return n;
}

}  // namespace hw::recycle
