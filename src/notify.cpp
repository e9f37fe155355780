#include "notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/base/stat.h"

namespace hw {
namespace {

bool Enabled() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

// sd_notify blocks while the manager's queue is full. Start-up and shutdown wait for it at
// most a second, then go on; the send finishes (or not) on its own thread.
void SendBounded(const char* text) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([text, done] {
    sd_notify(0, text);
    done->set_value();
  }).detach();
  fut.wait_for(std::chrono::seconds(1));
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
  SendBounded("READY=1");
  std::thread(StatusLoop).detach();
}

void NotifyStopping() {
  if (!Enabled()) return;
  SendBounded("STOPPING=1");
}

}  // namespace hw
