#include <gtest/gtest.h>

#include <cstdint>

#include "engine/base/stat.h"

namespace hw {
namespace {

// Unit boundaries are strict: a value exactly at a boundary shows in the smaller unit.
TEST(DisplaySize, UnitBoundaries) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  struct Case {
    std::int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1024, "1024 B"},
      {1025, "1.00 KB"},
      {1536, "1.50 KB"},
      {kMiB, "1024.00 KB"},
      {kMiB + 1, "1.00 MB"},
      {kMiB * 3 / 2, "1.50 MB"},
      {kGiB, "1024.00 MB"},
      {kGiB + 1, "1.00 GB"},
      {kGiB * 5 / 4, "1.25 GB"},
      {kGiB * 1024 * 1024, "1048576.00 GB"},  // GB has no upper bound
      {INT64_MAX, "8589934592.00 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(display_size(c.bytes), c.want);
  }
}

// Two decimals are rounded to the nearest, not truncated.
TEST(DisplaySize, RoundsToNearest) {
  EXPECT_EQ(display_size(1024 + 1019), "2.00 KB");  // 1.9951 KB
  EXPECT_EQ(display_size(1024 + 1014), "1.99 KB");  // 1.9902 KB
}

// Deltas add to both counters; display_size() reads the byte counter.
TEST(StatCounters, UpdatesAddDeltas) {
  const std::int64_t s0 = StatSessions(), b0 = StatBytes();
  StatUpdate(+1, 0);
  EXPECT_EQ(StatSessions(), s0 + 1);
  StatUpdate(-1, 1536);
  EXPECT_EQ(StatSessions(), s0);
  EXPECT_EQ(StatBytes(), b0 + 1536);
  EXPECT_EQ(display_size(), display_size(StatBytes()));
}

}  // namespace
}  // namespace hw
