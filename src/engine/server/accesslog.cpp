#include "engine/server/accesslog.h"

#include <boost/asio/post.hpp>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace hw {

namespace {

using SysClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

constexpr auto kMaxDelay = std::chrono::milliseconds(50);
constexpr size_t kMaxBatch = 64 * 1024;

// One thread's lines not yet written.
struct Batch {
  std::mutex mu;  // the owner's and, at a rotation or shutdown, one other thread's
  std::string text;
  std::int64_t lines = 0;
  Steady::time_point first{};
  bool posted = false;
};

struct Books {
  std::atomic<LogFile*> file{nullptr};
  std::mutex mu;  // guards the list
  std::vector<Batch*> all;
};

Books& books() {
  static Books* b = new Books;  // never destroyed: worker threads may write until the process ends
  return *b;
}

Batch& mine() {
  thread_local Batch* b = [] {
    auto* nb = new Batch;
    std::lock_guard lk(books().mu);
    books().all.push_back(nb);
    return nb;
  }();
  return *b;
}

void Flush(Batch& b, LogFile& f) {
  std::string text;
  std::int64_t n = 0;
  {
    std::lock_guard lk(b.mu);
    text.swap(b.text);
    n = std::exchange(b.lines, 0);
  }
  if (n > 0) f.Write(text, n);
}

// Every thread's lines, taken out of their batches (before a rotation or reopening).
std::string TakeAll() {
  std::string out;
  auto& bk = books();
  std::lock_guard lk(bk.mu);
  for (Batch* b : bk.all) {
    std::lock_guard blk(b->mu);
    out += b->text;
    b->text.clear();
    b->lines = 0;
  }
  return out;
}

// A field never holds a blank or a control byte: those are percent-encoded.
void AppendField(std::string& out, std::string_view v) {
  if (v.empty()) {
    out.push_back('-');
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : v) {
    if (c <= 0x20 || c == 0x7f || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The address without its port or brackets.
std::string_view ClientIp(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    return close == std::string_view::npos ? a : a.substr(1, close - 1);
  }
  auto colon = a.find(':');
  if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) return a.substr(0, colon);
  return a;
}

}  // namespace

std::string AccessLogLine(const AccessEntry& e, SysClock::time_point end) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(end.time_since_epoch()).count();
  long long elapsed = duration_cast<milliseconds>(end - e.start).count();
  if (elapsed < 0) elapsed = 0;
  char head[64];
  std::snprintf(head, sizeof head, "%lld.%03d %6lld ", static_cast<long long>(ms / 1000),
                static_cast<int>(ms % 1000), elapsed);
  std::string out = head;
  out.reserve(out.size() + e.url.size() + 96);
  AppendField(out, ClientIp(e.client));
  out.push_back(' ');
  AppendField(out, e.code);
  char status[16];
  std::snprintf(status, sizeof status, "/%03u ", e.status);
  out += status;
  out += std::to_string(e.bytes < 0 ? 0 : e.bytes);
  out.push_back(' ');
  AppendField(out, e.method);
  out.push_back(' ');
  AppendField(out, e.url);
  out.push_back(' ');
  AppendField(out, e.user);
  out.push_back(' ');
  AppendField(out, e.hierarchy);
  out.push_back('/');
  AppendField(out, e.peer);
  out.push_back(' ');
  AppendField(out, e.type);
  out.push_back('\n');
  return out;
}

std::optional<std::string> AccessLogInit(const std::string& path, int64_t total_bytes) {
  if (path.empty()) return std::nullopt;
  auto f = std::make_unique<LogFile>(path, total_bytes);
  if (auto err = f->Open()) return err;
  f->SetPending(TakeAll);
  books().file.store(f.release(), std::memory_order_release);  // lives for the process
  return std::nullopt;
}

bool AccessLogOn() { return books().file.load(std::memory_order_acquire) != nullptr; }

void AccessLogWrite(const boost::asio::any_io_executor& ex, const AccessEntry& e) {
  LogFile* f = books().file.load(std::memory_order_acquire);
  if (!f) return;
  std::string line = AccessLogLine(e, SysClock::now());
  Batch& b = mine();
  bool now = false;
  bool post = false;
  {
    std::lock_guard lk(b.mu);
    const auto t = Steady::now();
    if (b.lines == 0) b.first = t;
    b.text += line;
    ++b.lines;
    if (b.text.size() >= kMaxBatch || t - b.first >= kMaxDelay || !ex) {
      now = true;
    } else if (!b.posted) {
      b.posted = true;
      post = true;
    }
  }
  if (now) {
    Flush(b, *f);
    return;
  }
  if (post) {
    // Runs after the handlers already queued: when this turn's work is done.
    boost::asio::post(ex, [&b, f] {
      {
        std::lock_guard lk(b.mu);
        b.posted = false;
      }
      Flush(b, *f);
    });
  }
}

void AccessLogFlush() {
  LogFile* f = books().file.load(std::memory_order_acquire);
  if (!f) return;
  std::string all = TakeAll();
  if (!all.empty()) f->Write(all, static_cast<std::int64_t>(std::count(all.begin(), all.end(), '\n')));
}

void AccessLogReopen() {
  if (LogFile* f = books().file.load(std::memory_order_acquire)) f->Reopen();
}

}  // namespace hw
