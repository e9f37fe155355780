// The per-thread batches of file lines: the list of collecting threads and each thread's
// entry points.
#include <algorithm>
#include <mutex>
#include <utility>

#include "log/logshared.h"

namespace hw {

using namespace logshared;

thread_local constinit Collected* logshared::t_collected = nullptr;

CollectedList& logshared::collectedList() {
  static CollectedList* l = new CollectedList;  // never destroyed, as the state
  return *l;
}

void LogCollectOnThisThread(std::function<void()> wake) {
  if (t_collected) return;
  auto* c = new Collected;
  c->wake = std::move(wake);
  CollectedList& l = collectedList();
  std::lock_guard ll(l.mu);
  l.all.push_back(c);
  t_collected = c;
}

void LogWriteCollected() {
  Collected* c = t_collected;
  if (!c) return;
  if (FileOutput* f = state().file.load(std::memory_order_acquire)) {
    fileWriteCollected(f, *c);
  } else {
    std::lock_guard cl(c->mu);
    c->woken = false;
  }
}

void LogStopCollecting() {
  Collected* c = t_collected;
  if (!c) return;
  LogWriteCollected();
  CollectedList& l = collectedList();
  {
    std::lock_guard ll(l.mu);
    l.all.erase(std::find(l.all.begin(), l.all.end(), c));
  }
  t_collected = nullptr;
  delete c;
}

}  // namespace hw
