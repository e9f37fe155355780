// Small blocks kept per thread for reuse, by size class, and an allocator over them for
// the header fields of messages: a request and its answer then take their fields' blocks
// from those the previous exchange on the thread gave back, not from the heap.
//
// The allocator holds no state: a block freed on another thread, or after the connection
// that took it is gone, is simply kept by that thread (or freed when its cache is full),
// so fields may move between messages and outlive any connection.
#pragma once
#include <cstddef>
#include <new>
#include <type_traits>

namespace hw {

namespace recycle {
// Blocks up to kLargest bytes come from the cache; larger ones from the heap.
inline constexpr std::size_t kLargest = 1024;
// Bytes each thread keeps at most per size class.
inline constexpr std::size_t kKeepPerClass = 16 * 1024;

void* Take(std::size_t bytes);
void Give(void* p, std::size_t bytes) noexcept;
// The blocks this thread keeps, in bytes (for tests).
std::size_t KeptBytes() noexcept;
// False in sanitizer builds, where every block goes straight back to the heap.
bool Caching() noexcept;
}  // namespace recycle

template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned types are not cached");
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(recycle::Take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { recycle::Give(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace hw
