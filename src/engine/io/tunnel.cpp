#include "engine/io/tunnel.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "engine/base/await.h"
#include "engine/base/metrics.h"
#include "engine/base/stat.h"
#include "engine/io/sendnow.h"
#include "error.h"
#include "log/log.h"

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Large enough that a TLS or h2 destination gets whole records and frames from one read.
constexpr size_t kCopyBufferSize = 64 * 1024;
constexpr size_t kBufferCacheCap = 8;     // per thread
constexpr size_t kPipePoolCap = 128;      // process-wide
constexpr int kPipeSize = 256 * 1024;
constexpr size_t kYieldEvery = 1024 * 1024;  // bytes a splice pump moves between yields

error_code SysError(int e) { return error_code(e, boost::system::system_category()); }

// An operation on a connection that the other pump closed.
error_code ClosedError() { return asio::error::operation_aborted; }

// ---- copy buffers: held only while bytes are in flight, recycled per thread ----

// Per-thread cache of copy buffers. A buffer handed back after the thread's cache was torn
// down (late in the process's exit) is simply freed; the flag is trivially destructible and so
// stays valid for the whole life of the thread.
thread_local bool t_cache_gone = false;

struct BufferCache {
  char* slots[kBufferCacheCap] = {};
  size_t count = 0;
  ~BufferCache() {
    t_cache_gone = true;
    for (size_t i = 0; i < count; ++i) delete[] slots[i];
    count = 0;
  }
};

thread_local BufferCache t_cache;

class CopyBuffer {
 public:
  CopyBuffer() {
    if (!t_cache_gone && t_cache.count > 0) {
      p_ = t_cache.slots[--t_cache.count];
    } else {
      p_ = new char[kCopyBufferSize];
    }
  }
  ~CopyBuffer() {
    if (!t_cache_gone && t_cache.count < kBufferCacheCap) {
      t_cache.slots[t_cache.count++] = p_;
    } else {
      delete[] p_;
    }
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  char* data() { return p_; }

 private:
  char* p_;
};

// ---- pipes for splice(2): taken while bytes are in flight, pooled once empty ----

struct Pipe {
  int r = -1;
  int w = -1;
  size_t cap = 0;
};

class PipePool {
 public:
  bool Get(Pipe& out, error_code& ec) {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        out = free_.back();
        free_.pop_back();
        return true;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      ec = SysError(errno);
      return false;
    }
    out.r = fds[0];
    out.w = fds[1];
    // A larger pipe moves more per wake-up; the default still works when the limit says no.
    (void)::fcntl(out.w, F_SETPIPE_SZ, kPipeSize);
    int sz = ::fcntl(out.w, F_GETPIPE_SZ);
    out.cap = sz > 0 ? static_cast<size_t>(sz) : 65536;
    return true;
  }
  // Only empty pipes come back here; a pipe with bytes left in it is closed instead.
  void Put(Pipe p) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kPipePoolCap) {
        free_.push_back(p);
        return;
      }
    }
    CloseFds(p);
  }
  static void CloseFds(Pipe& p) {
    if (p.r >= 0) ::close(p.r);
    if (p.w >= 0) ::close(p.w);
    p.r = p.w = -1;
  }

 private:
  std::mutex mu_;
  std::vector<Pipe> free_;
};

// Never destroyed: tunnels are not waited for at shutdown, so pumps on worker threads may
// still hand pipes back while the process exits.
PipePool& Pipes() {
  static PipePool* pool = new PipePool;
  return *pool;
}

// A pipe borrowed from the pool for as long as bytes sit in it.
class PipeLease {
 public:
  ~PipeLease() { Release(); }
  bool held() const { return p_.r >= 0; }
  bool Acquire(error_code& ec) { return Pipes().Get(p_, ec); }
  void Release() {
    if (!held()) return;
    if (in_pipe == 0) {
      Pipes().Put(p_);
      p_ = Pipe{};
    } else {
      PipePool::CloseFds(p_);
    }
    in_pipe = 0;
  }
  const Pipe& pipe() const { return p_; }
  size_t in_pipe = 0;

 private:
  Pipe p_;
};

struct CopyOutcome {
  std::int64_t written = 0;
  error_code ec;  // none at the source's end of stream
};

// Copy through a user-space buffer that exists only while bytes flow: it is taken once the
// source has bytes and kept while they keep coming; the wait for the source holds none (for
// TLS, none of the library's either). The first read is tried without a wait: most often the
// client's first bytes are already there. Every later wait follows a read that found nothing.
asio::awaitable<void> bufferedCopy(Conn& dst, Conn& src, CopyOutcome& out) {
  for (bool first = true;; first = false) {
    if (!first && src.Buffered() == 0) {
      error_code ec = co_await src.WaitMore();
      if (ec) {
        out.ec = ec;
        co_return;
      }
    }
    CopyBuffer buf;
    size_t since_yield = 0;
    for (;;) {
      // Reads and TLS writes that need no wait do not suspend: let the thread's other
      // connections run now and then.
      if (since_yield >= kYieldEvery) {
        since_yield = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      IoResult r = src.TryReadSome(asio::buffer(buf.data(), kCopyBufferSize));
      if (r.ec == asio::error::would_block) break;  // drained: wait again
      if (r.n == 0) {
        if (!r.ec) r.ec = make_error_code(boost::system::errc::io_error);  // never loop on nothing
        if (r.ec != asio::error::eof) out.ec = r.ec;
        co_return;
      }
      error_code ec = co_await WriteFull(dst, asio::buffer(buf.data(), r.n), &out.written);
      if (ec) {
        out.ec = ec;
        co_return;
      }
      since_yield += r.n;
      if (r.ec) {
        if (r.ec != asio::error::eof) out.ec = r.ec;
        co_return;
      }
    }
    dst.Trim();  // what was written is out: the destination's record buffer can go too
  }
}

// Moves what the pipe holds on to dst, waiting for room as needed; false: the copy ends
// here, with out.ec saying why.
asio::awaitable<bool> emptyPipe(Conn& dst, PipeLease& lease, CopyOutcome& out) {
  while (lease.in_pipe > 0) {
    int dfd = dst.PlainFd();
    if (dfd < 0) {
      out.ec = ClosedError();
      co_return false;
    }
    ssize_t put = ::splice(lease.pipe().r, nullptr, dfd, nullptr, lease.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (put > 0) {
      lease.in_pipe -= static_cast<size_t>(put);
      out.written += put;
      continue;
    }
    if (put == 0) {
      out.ec = make_error_code(boost::system::errc::io_error);
      co_return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      out.ec = SysError(errno);
      co_return false;
    }
    error_code wec = co_await dst.Wait(asio::socket_base::wait_write);
    if (wec) {
      out.ec = wec;
      co_return false;
    }
  }
  co_return true;
}

// Zero-copy copy between two plain TCP sockets: socket -> pipe -> socket. As above, the
// first splice is tried at once and every wait follows one that found nothing.
asio::awaitable<void> spliceCopy(Conn& dst, Conn& src, CopyOutcome& out) {
  PipeLease lease;
  for (bool first = true;; first = false) {
    // Nothing in flight: hold no pipe while waiting for the source.
    lease.Release();
    if (!first) {
      error_code wec = co_await src.WaitMore();
      if (wec) {
        out.ec = wec;
        co_return;
      }
    }
    error_code ec;
    if (!lease.Acquire(ec)) {
      out.ec = ec;
      co_return;
    }
    // Keep moving without waiting while the source has more, but let the other connections
    // of this thread run now and then: splice never suspends by itself.
    size_t since_yield = 0;
    for (;;) {
      if (since_yield >= kYieldEvery) {
        since_yield = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      // The other pump may have closed the source meanwhile.
      int sfd = src.PlainFd();
      if (sfd < 0) {
        out.ec = ClosedError();
        co_return;
      }
      ssize_t got =
          ::splice(sfd, nullptr, lease.pipe().w, nullptr, lease.pipe().cap, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (got == 0) co_return;  // end of stream (the pipe was empty, so it had room)
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;  // drained: the pipe is empty here
        out.ec = SysError(errno);
        co_return;
      }
      lease.in_pipe = static_cast<size_t>(got);
      since_yield += lease.in_pipe;
      bool more = co_await emptyPipe(dst, lease, out);
      if (!more) co_return;
    }
  }
}

// The upload pump runs as a task of its own and the tunnel waits for its end here: lighter
// than a parallel group, which an idle tunnel would hold for its whole life.
struct PumpJoin {
  explicit PumpJoin(const asio::any_io_executor& ex) : cv(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer cv;
  bool done = false;
  std::int64_t moved = 0;
};

// One pump: copies src to dst, counts, then closes both ends so the other pump ends too.
// The spawned one tells j at its end (no frame of its own around it for that).
asio::awaitable<void> iocopy(Conn& dst, Conn& src, std::int64_t& moved, std::shared_ptr<PumpJoin> j = nullptr) {
  CopyOutcome out;
  try {
    if (dst.PlainFd() >= 0 && src.PlainFd() >= 0) {
      if (!src.pending.empty()) {
        std::string head = std::move(src.pending);
        src.pending.clear();
        out.ec = co_await WriteFull(dst, asio::buffer(head.data(), head.size()), &out.written);
      }
      if (!out.ec) co_await spliceCopy(dst, src, out);
    } else {
      co_await bufferedCopy(dst, src, out);
    }
  } catch (const std::exception&) {
    if (!out.ec) out.ec = make_error_code(boost::system::errc::not_enough_memory);
  }
  if (out.written == 0 && out.ec) {
    LogWarn("io copy fail", ReasonText(out.ec));
  } else {
    StatUpdate(0, out.written);
  }
  moved = out.written;
  dst.Close();
  src.Close();
  if (j) {
    j->done = true;
    j->cv.cancel();
  }
}

// What Connect does between two plain TCP connections, as a state machine driven by
// readiness callbacks (Conn::WaitThen): the same steps, errors, counts and lines as iocopy,
// spliceCopy and emptyPipe, but an idle direction holds only its wait, not a stack of frames.
class SpliceTunnel final : public WaitTarget {
 public:
  SpliceTunnel(ConnPtr client, ConnPtr onward, std::function<void()> done)
      : client_(std::move(client)), onward_(std::move(onward)), done_(std::move(done)) {
    dirs_[kUp].src = client_.get();
    dirs_[kUp].dst = onward_.get();
    dirs_[kDown].src = onward_.get();
    dirs_[kDown].dst = client_.get();
  }

  void Start() {
    Hold();  // for the first steps, which may end both directions before any wait
    StatUpdate(+1, 0);
    MetricAdd(metric::kTunnelsOpened);
    for (int tag : {kUp, kDown}) {
      Dir& d = dirs_[tag];
      d.head = std::move(d.src->pending);
      d.src->pending.clear();
      d.step = d.head.empty() ? Step::kFirst : Step::kHead;
      Run(tag);
    }
    Drop();
  }

  void WaitEnded(int tag, error_code ec) override {
    if (dirs_[tag].step == Step::kEnded) return;
    if (ec) {
      End(tag, ec);
    } else {
      Run(tag);
    }
  }

 private:
  enum { kUp = 0, kDown = 1 };
  enum class Step : unsigned char { kHead, kFirst, kSource, kMove, kDrain, kEof, kEnded };
  struct Dir {
    Conn* src = nullptr;
    Conn* dst = nullptr;
    std::string head;  // bytes the source received before the tunnel, written first
    size_t head_off = 0;
    PipeLease lease;
    std::int64_t written = 0;
    size_t since_yield = 0;
    Step step = Step::kFirst;
  };

  ~SpliceTunnel() override {
    client_.reset();
    onward_.reset();
    if (done_) done_();
  }

  // Goes on until the direction has to wait (a wait is then pending) or ends.
  void Run(int tag) {
    Dir& d = dirs_[tag];
    error_code ec;
    try {
      ec = Steps(tag, d);
    } catch (const std::exception&) {
      ec = make_error_code(boost::system::errc::not_enough_memory);
    }
    if (ec || d.step == Step::kEof) End(tag, ec);
  }

  // One direction's steps; returns at the source's end (d.step == kEof), with an error, or
  // with a wait started.
  error_code Steps(int tag, Dir& d) {
    for (;;) {
      switch (d.step) {
        case Step::kHead:
          while (d.head_off < d.head.size()) {
            int dfd = d.dst->PlainFd();
            if (dfd < 0) return ClosedError();
            asio::const_buffer b(d.head.data() + d.head_off, d.head.size() - d.head_off);
            error_code ec;
            size_t put = SendNow(dfd, std::span(&b, 1), ec);
            d.head_off += put;
            d.written += static_cast<std::int64_t>(put);
            if (ec) return ec;
            if (put == 0) return Wait(tag, d.dst, Conn::Then::kWrite);
          }
          std::string().swap(d.head);
          d.step = Step::kFirst;
          break;
        case Step::kSource:  // a wait for the source ended well
        case Step::kFirst: {
          error_code ec;
          if (!d.lease.Acquire(ec)) return ec;
          d.since_yield = 0;
          d.step = Step::kMove;
          break;
        }
        case Step::kMove: {
          if (d.since_yield >= kYieldEvery) {
            d.since_yield = 0;
            return Wait(tag, d.src, Conn::Then::kYield);
          }
          int sfd = d.src->PlainFd();
          if (sfd < 0) return ClosedError();
          ssize_t got = ::splice(sfd, nullptr, d.lease.pipe().w, nullptr, d.lease.pipe().cap,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (got == 0) {
            d.step = Step::kEof;  // the pipe was empty, so it had room
            return {};
          }
          if (got < 0) {
            if (errno == EINTR) break;
            if (errno != EAGAIN) return SysError(errno);
            // Drained: hold no pipe while waiting for the source.
            d.lease.Release();
            d.step = Step::kSource;
            return Wait(tag, d.src, Conn::Then::kRead);
          }
          d.lease.in_pipe = static_cast<size_t>(got);
          d.since_yield += d.lease.in_pipe;
          d.step = Step::kDrain;
          break;
        }
        case Step::kDrain:
          while (d.lease.in_pipe > 0) {
            int dfd = d.dst->PlainFd();
            if (dfd < 0) return ClosedError();
            ssize_t put = ::splice(d.lease.pipe().r, nullptr, dfd, nullptr, d.lease.in_pipe,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (put > 0) {
              d.lease.in_pipe -= static_cast<size_t>(put);
              d.written += put;
              continue;
            }
            if (put == 0) return make_error_code(boost::system::errc::io_error);
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return SysError(errno);
            return Wait(tag, d.dst, Conn::Then::kWrite);
          }
          d.step = Step::kMove;
          break;
        case Step::kEof:
        case Step::kEnded:
          return {};
      }
    }
  }

  error_code Wait(int tag, Conn* c, Conn::Then what) {
    if (!c->WaitThen(what, this, tag)) return make_error_code(boost::system::errc::operation_not_supported);
    return {};
  }

  // As iocopy's end: count or warn, close both ends; the second direction to end closes the
  // tunnel as Connect does.
  void End(int tag, error_code ec) {
    Dir& d = dirs_[tag];
    d.step = Step::kEnded;
    d.lease.Release();
    if (d.written == 0 && ec) {
      LogWarn("io copy fail", ReasonText(ec));
    } else {
      StatUpdate(0, d.written);
    }
    d.dst->Close();
    d.src->Close();
    if (dirs_[1 - tag].step != Step::kEnded) return;
    const std::int64_t down = dirs_[kDown].written, up = dirs_[kUp].written;
    StatUpdate(-1, 0);
    MetricAdd(metric::kTunnelsClosed);
    MetricBytes(down, up);
    if (client_->on_end) client_->on_end->Closed(down, up);
    LogInfo("connect %s <-> %s close", client_->RemoteAddress(), onward_->RemoteAddress());
  }

  ConnPtr client_, onward_;
  std::function<void()> done_;
  Dir dirs_[2];
};

}  // namespace

asio::awaitable<void> Connect(ConnPtr client, ConnPtr onward) {
  if (!client || !onward) {
    if (client) client->Close();
    if (onward) onward->Close();
    co_return;
  }
  StatUpdate(+1, 0);
  MetricAdd(metric::kTunnelsOpened);
  std::int64_t down = 0, up = 0;
  try {
    auto ex = co_await asio::this_coro::executor;
    auto join = std::make_shared<PumpJoin>(ex);
    // Both ends outlive the task: this frame owns them and waits for it.
    asio::co_spawn(ex, iocopy(*onward, *client, join->moved, join), asio::detached);
    co_await iocopy(*client, *onward, down);
    while (!join->done) co_await join->cv.async_wait(kAwait);
    up = join->moved;
  } catch (const std::exception&) {
    // The pumps do not throw; this only guards the join itself (allocation).
    client->Close();
    onward->Close();
  }
  StatUpdate(-1, 0);
  MetricAdd(metric::kTunnelsClosed);
  MetricBytes(down, up);
  if (client->on_end) client->on_end->Closed(down, up);
  LogInfo("connect %s <-> %s close", client->RemoteAddress(), onward->RemoteAddress());
}

bool StartPlainTunnel(ConnPtr& client, ConnPtr& onward, std::function<void()> done) {
  if (!client || !onward || client->PlainFd() < 0 || onward->PlainFd() < 0) return false;
  auto* t = new SpliceTunnel(std::move(client), std::move(onward), std::move(done));
  t->Start();
  return true;
}

}  // namespace hw
