#include "engine/base/metrics.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace hw {

namespace {

struct alignas(64) Block {
  std::atomic<std::uint64_t> v[metric::kCount] = {};
};

struct Blocks {
  std::mutex mu;  // taken when a thread first counts and by each scrape, never per count
  std::vector<Block*> all;
};

Blocks& blocks() {
  static Blocks* b = new Blocks;  // never destroyed: threads may count until the process ends
  return *b;
}

Block& mine() {
  // A thread's block outlives it: its counts stay in the sums.
  thread_local Block* b = [] {
    auto* nb = new Block;
    std::lock_guard lk(blocks().mu);
    blocks().all.push_back(nb);
    return nb;
  }();
  return *b;
}

}  // namespace

void MetricAdd(unsigned i, std::uint64_t n) {
  if (i >= metric::kCount) return;
  auto& c = mine().v[i];
  // Only this thread writes the slot: a plain load and store, no locked instruction.
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::uint64_t MetricSum(unsigned i) {
  if (i >= metric::kCount) return 0;
  auto& b = blocks();
  std::lock_guard lk(b.mu);
  std::uint64_t sum = 0;
  for (const Block* blk : b.all) sum += blk->v[i].load(std::memory_order_relaxed);
  return sum;
}

}  // namespace hw
