#include "engine/io/bytestream.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/base/await.h"
#include "engine/base/hostport.h"
#include "engine/io/reactorop.h"
#include "engine/io/sendnow.h"
#include "engine/io/streamshared.h"

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace streamshared;

namespace {

// Blocks of their own size for the waits of an idle tunnel: the library's handler cache would
// hand each the larger block freed last by some other operation, for as long as it is idle.
template <class T>
struct ExactAlloc {
  using value_type = T;
  ExactAlloc() = default;
  template <class U>
  ExactAlloc(const ExactAlloc<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactAlloc<U>&) const noexcept {
    return true;
  }
};

class TcpConn final : public Conn {
 public:
  TcpConn(asio::ip::tcp::socket s, std::string remote) : sock_(std::move(s)) {
    remote_ = std::move(remote);
    // splice(2) relies on the descriptor itself being non-blocking. A socket that already
    // ran an asynchronous operation is (Asio set it), and then no system call is needed.
    // TCP_NODELAY is already on: accepted sockets inherit it from the listener, dialled
    // ones get it from the dialer.
    error_code ignored;
    if (sock_.is_open() && !sock_.native_non_blocking()) sock_.non_blocking(true, ignored);
  }
  ~TcpConn() override { Close(); }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    if (!pending.empty() && b.size() > 0) co_return IoResult{{}, TakePending(pending, b)};
    if (closed_) co_return IoResult{ClosedError(), 0};
    auto [ec, n] = co_await reactorop::AsyncReadSome(sock_, b, kAwait);
    if (ec && closed_) ec = ClosedError();
    co_return IoResult{ec, n};
  }

  IoResult TryReadSome(asio::mutable_buffer b) override {
    if (!pending.empty() && b.size() > 0) return IoResult{{}, TakePending(pending, b)};
    if (closed_) return IoResult{ClosedError(), 0};
    for (;;) {
      ssize_t n = ::recv(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) return IoResult{{}, static_cast<size_t>(n)};
      if (n == 0) return IoResult{b.size() == 0 ? error_code{} : error_code(asio::error::eof), 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{asio::error::would_block, 0};
      return IoResult{SysError(errno), 0};
    }
  }

  asio::awaitable<IoResult> WriteSome(asio::const_buffer b) override {
    if (closed_) co_return IoResult{ClosedError(), 0};
    if (b.size() > 0 && sock_.native_non_blocking()) {
      error_code ec;
      size_t put = SendNow(sock_.native_handle(), std::span(&b, 1), ec);
      if (put > 0 || ec) co_return IoResult{ec, put};
    }
    write_waited_ = true;
    auto [ec, n] = co_await sock_.async_write_some(b, kAwait);
    if (ec && closed_) ec = ClosedError();
    co_return IoResult{ec, n};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    CloseSocket(sock_);
  }

  bool IsOpen() const override { return !closed_ && sock_.is_open(); }

  int PlainFd() const override {
    return IsOpen() ? const_cast<asio::ip::tcp::socket&>(sock_).native_handle() : -1;
  }

  asio::awaitable<error_code> Wait(asio::socket_base::wait_type w) override {
    if (w == asio::socket_base::wait_read && !pending.empty()) co_return error_code{};
    if (closed_) co_return ClosedError();
    error_code ec;
    if (w == asio::socket_base::wait_read) {
      auto [rec, n] = co_await reactorop::AsyncWaitRead(sock_, false, kAwait);
      ec = rec;
    } else {
      auto [wec] = co_await sock_.async_wait(w, kAwait);
      ec = wec;
    }
    if (ec && closed_) ec = ClosedError();
    co_return ec;
  }

  void ExpectAnswer() override {
    if (!write_waited_ && pending.empty()) reactorop::ExpectAnswer(sock_);
    write_waited_ = false;
  }

  asio::awaitable<error_code> WaitMore() override {
    if (!pending.empty()) co_return error_code{};
    if (closed_) co_return ClosedError();
    auto [ec, n] = co_await reactorop::AsyncWaitRead(sock_, true, kAwait);
    if (ec && closed_) ec = ClosedError();
    co_return ec;
  }

  bool WaitThen(Then what, WaitTarget* t, int tag) override {
    ThenCall call(this, t, tag);
    if (what == Then::kYield || closed_ || (what == Then::kRead && !pending.empty())) {
      // Nothing to wait for, or nothing to wait on: the call comes with the next turn.
      call.closed = what != Then::kYield && closed_;
      asio::post(sock_.get_executor(), std::move(call));
    } else if (what == Then::kRead) {
      reactorop::AsyncWaitRead(sock_, true, std::move(call));
    } else {
      sock_.async_wait(asio::socket_base::wait_write, std::move(call));
    }
    return true;
  }

 private:
  // The handler of a WaitThen, holding its target (which owns this connection) for as long
  // as it exists.
  struct ThenCall {
    TcpConn* c;
    WaitTarget* t;
    int tag;
    bool closed = false;
    ThenCall(TcpConn* c, WaitTarget* t, int tag) : c(c), t(t), tag(tag) { t->Hold(); }
    ThenCall(ThenCall&& o) noexcept : c(o.c), t(std::exchange(o.t, nullptr)), tag(o.tag), closed(o.closed) {}
    ThenCall(const ThenCall&) = delete;
    ThenCall& operator=(const ThenCall&) = delete;
    ThenCall& operator=(ThenCall&&) = delete;
    using allocator_type = ExactAlloc<void>;
    allocator_type get_allocator() const noexcept { return {}; }
    ~ThenCall() {
      if (t) t->Drop();
    }
    void operator()(error_code e, std::size_t = 0) {
      if (e && c->closed_) e = ClosedError();
      t->WaitEnded(tag, e);
    }
    void operator()() { t->WaitEnded(tag, closed ? ClosedError() : error_code{}); }
  };


  asio::ip::tcp::socket sock_;
  bool closed_ = false;
  bool write_waited_ = false;
};

}  // namespace

ConnPtr MakeTcpConn(asio::ip::tcp::socket s, std::string remote) {
  return std::make_unique<TcpConn>(std::move(s), std::move(remote));
}

asio::awaitable<error_code> WriteFull(Conn& c, asio::const_buffer b, std::int64_t* written) {
  const auto* data = static_cast<const char*>(b.data());
  size_t off = 0;
  for (;;) {
    IoResult r = co_await c.WriteSome(asio::buffer(data + off, b.size() - off));
    size_t n = std::min(r.n, b.size() - off);
    off += n;
    if (written) *written += static_cast<std::int64_t>(n);
    if (off >= b.size()) co_return r.ec;
    if (r.ec) co_return r.ec;
    // A writer that accepts nothing and reports nothing would spin here forever.
    if (r.n == 0) co_return make_error_code(boost::system::errc::io_error);
  }
}

}  // namespace hw
