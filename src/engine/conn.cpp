#include "engine/conn.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copies pending bytes into b; the caller checked that some are there.
size_t TakePending(std::string& pending, asio::mutable_buffer b) {
  size_t n = std::min(pending.size(), b.size());
  std::memcpy(b.data(), pending.data(), n);
  pending.erase(0, n);
  return n;
}

// An operation on a connection we closed ourselves is a failure, never an end of stream.
error_code ClosedError() { return asio::error::operation_aborted; }

void CloseSocket(asio::ip::tcp::socket& s) {
  error_code ignored;
  s.cancel(ignored);
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// A relay forwards what it gets at once; holding small writes back for the peer's ACK
// (Nagle) would add a delayed-ACK pause to every interactive exchange.
void NoDelay(asio::ip::tcp::socket& s) {
  error_code ignored;
  if (s.is_open()) s.set_option(asio::ip::tcp::no_delay(true), ignored);
}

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
    auto [ec, n] = co_await sock_.async_read_some(b, kTuple);
    if (ec && closed_) ec = ClosedError();
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> WriteSome(asio::const_buffer b) override {
    if (closed_) co_return IoResult{ClosedError(), 0};
    // A socket with room takes the bytes now; writing directly saves the round through the
    // scheduler (and its empty reactor poll) that an immediately completed operation costs.
    if (b.size() > 0 && sock_.native_non_blocking()) {
      ssize_t put = ::send(sock_.native_handle(), b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) co_return IoResult{{}, static_cast<size_t>(put)};
      if (put < 0 && errno != EAGAIN && errno != EINTR)
        co_return IoResult{error_code(errno, boost::system::system_category()), 0};
    }
    auto [ec, n] = co_await sock_.async_write_some(b, kTuple);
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
    auto [ec] = co_await sock_.async_wait(w, kTuple);
    if (ec && closed_) ec = ClosedError();
    co_return ec;
  }

 private:
  asio::ip::tcp::socket sock_;
  bool closed_ = false;
};

class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<TlsStream> s, std::string remote) : s_(std::move(s)) {
    remote_ = std::move(remote);
    if (!s_) {
      closed_ = true;
    } else {
      NoDelay(s_->next_layer());
    }
  }
  ~TlsConn() override { Close(); }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    if (!pending.empty() && b.size() > 0) co_return IoResult{{}, TakePending(pending, b)};
    if (closed_) co_return IoResult{ClosedError(), 0};
    auto [ec, n] = co_await s_->async_read_some(b, kTuple);
    if (ec && closed_) {
      ec = ClosedError();
    } else if (ec == asio::ssl::error::stream_truncated) {
      // Many peers close without close_notify; that is still the end of their stream.
      ec = asio::error::eof;
    }
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> WriteSome(asio::const_buffer b) override {
    if (closed_) co_return IoResult{ClosedError(), 0};
    auto [ec, n] = co_await s_->async_write_some(b, kTuple);
    if (ec && closed_) ec = ClosedError();
    co_return IoResult{ec, n};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (s_->next_layer().is_open()) {
      // Say goodbye with close_notify so that the peer can tell our end from a cut
      // connection. Starting the shutdown writes the alert at once when the socket can take
      // it; the close below then ends the wait for the peer's reply. The handler keeps the
      // stream alive until the cancelled operation has finished with it.
      s_->async_shutdown([keep = s_](error_code) {});
    }
    CloseSocket(s_->next_layer());
  }

  bool IsOpen() const override { return !closed_ && s_->next_layer().is_open(); }

  size_t Buffered() const override {
    if (!pending.empty()) return pending.size();
    if (closed_) return 0;
    int n = SSL_pending(s_->native_handle());
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Ciphertext may already sit inside the stream's own buffers where a socket readiness
  // wait cannot see it, so a TLS connection is always "ready"; callers then read.
  asio::awaitable<error_code> Wait(asio::socket_base::wait_type) override {
    if (closed_) co_return ClosedError();
    co_return error_code{};
  }

 private:
  std::shared_ptr<TlsStream> s_;
  bool closed_ = false;
};

}  // namespace

ConnPtr MakeTcpConn(asio::ip::tcp::socket s, std::string remote) {
  return std::make_unique<TcpConn>(std::move(s), std::move(remote));
}

ConnPtr MakeTlsConn(std::unique_ptr<TlsStream> s, std::string remote) {
  return std::make_unique<TlsConn>(std::move(s), std::move(remote));
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  // Appended piece by piece: GCC 12 misreads `"[" + std::string&&` as an overflow.
  std::string out;
  if (a.is_v6()) out += '[';
  out += a.to_string();
  if (a.is_v6()) out += ']';
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

asio::awaitable<error_code> WriteFull(Conn& c, asio::const_buffer b) {
  const auto* data = static_cast<const char*>(b.data());
  size_t off = 0;
  for (;;) {
    IoResult r = co_await c.WriteSome(asio::buffer(data + off, b.size() - off));
    off += std::min(r.n, b.size() - off);
    if (off >= b.size()) co_return r.ec;
    if (r.ec) co_return r.ec;
    // A writer that accepts nothing and reports nothing would spin here forever.
    if (r.n == 0) co_return make_error_code(boost::system::errc::io_error);
  }
}

}  // namespace hw
