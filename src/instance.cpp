/*
 * Builds the process's id on the first call, from a generator seeded with the clock, and returns
 * that same string from then on.
 */
#include "instance.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>

namespace hw {

const std::string& InstanceId() {
  static const std::string id = [] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::mt19937_64 gen(static_cast<std::uint64_t>(ns));
    std::uint64_t a = gen() >> 33;  // 31 bits
    std::uint64_t b = gen() >> 1;   // 63 bits
    std::uint64_t c = gen() >> 33;  // 31 bits
    // The shifted values need at most 8, 16 and 8 hex digits; two dashes and the terminator make
    // 35 bytes.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08llX-%016llX-%08llX", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
    return std::string(buf);
  }();
  return id;
}

}  // namespace hw
