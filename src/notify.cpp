#include "notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/stat.h"

namespace hw {
namespace {

bool Enabled() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

// A thread of its own, like the status line: a slow manager socket stalls nothing else.
void StatusLoop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string text = "STATUS=session: " + std::to_string(StatSessions()) + ", throughput: " + display_size();
    sd_notify(0, text.c_str());
  }
}

}  // namespace

void NotifyReady() {
  if (!Enabled()) return;
  sd_notify(0, "READY=1");
  std::thread(StatusLoop).detach();
}

void NotifyStopping() {
  if (!Enabled()) return;
  sd_notify(0, "STOPPING=1");
}

}  // namespace hw
