// Shared bits of the fuzz targets: a quiet logger and a check that stops the run.
#pragma once
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/log.h"

namespace hw::fuzz {

// Log lines go nowhere: the targets run millions of inputs.
inline void QuietLog() {
  static const bool once = [] {
    LogTestHooks h;
    h.console_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    h.midnight_timers = false;
    LogSetHooksForTest(h);
    LogInit("");
    return true;
  }();
  (void)once;
}

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define HW_FUZZ_CHECK(cond, detail) \
  do {                              \
    if (!(cond)) ::hw::fuzz::Fail(#cond, (detail)); \
  } while (0)

}  // namespace hw::fuzz
