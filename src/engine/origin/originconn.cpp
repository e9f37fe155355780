#include "engine/origin/originconn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "engine/base/await.h"
#include "engine/base/hostport.h"
#include "engine/io/httpread.h"
#include "engine/io/reactorop.h"
#include "engine/io/sendnow.h"

namespace hw {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr size_t kMaxWriteBuffers = 8;

}  // namespace

OriginConn::OriginConn(asio::ip::tcp::socket s) : tcp_(std::move(s)) { rbuf_.reserve(kReadAhead); }
OriginConn::OriginConn(std::unique_ptr<TlsStream> s) : tls_(std::move(s)) { rbuf_.reserve(kReadAhead); }
OriginConn::OriginConn(std::unique_ptr<TlsInTls> s) : tls_in_tls_(std::move(s)) { rbuf_.reserve(kReadAhead); }

bool OriginConn::Rehome(const asio::any_io_executor& ex) {
  auto& s = Socket();
  if (s.get_executor() == ex) return true;
  if (!Movable()) return false;
  error_code ec;
  auto proto = s.local_endpoint(ec).protocol();
  if (ec) return false;
  int fd = s.release(ec);
  if (ec) return false;
  asio::ip::tcp::socket moved(ex);
  moved.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  s = std::move(moved);
  return true;
}

bool OriginConn::LooksAlive(bool fresh_ok) {
  if (rbuf_.size() > 0) return false;
  auto& s = Socket();
  if (!s.is_open()) return false;
  // The peek costs a call per request; a stale connection only costs such a request a resend.
  if (fresh_ok && !bodiless_ && Clock::now() - idle_since_ < std::chrono::seconds(1)) return true;
  // Behind an answer without a body, bytes can come late, however short the idle time. Over
  // TLS too: the session's tickets came before the answer that parked the connection, so
  // what waits now is a close or bytes nobody asked for.
  char b;
  ssize_t r = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r >= 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

asio::awaitable<error_code> OriginConn::Write(std::span<const asio::const_buffer> bufs, bool whole_request) {
  std::array<asio::const_buffer, kMaxWriteBuffers> rest;
  size_t k = 0;
  bool fits = true;
  for (const auto& b : bufs) {
    if (b.size() == 0) continue;
    if (k == rest.size()) {
      fits = false;
      break;
    }
    rest[k++] = b;
  }
  if (!fits) {
    auto [ec, n] = co_await WithStream(
        [&](auto& s) { return asio::async_write(s, bufs, kAwait); });
    (void)n;
    co_return ec;
  }
  if (tcp_ && k > 0) {
    error_code ec;
    size_t first = DropSent(std::span(rest.data(), k), SendNow(tcp_->native_handle(), std::span(rest.data(), k), ec));
    if (ec) co_return ec;
    if (first == k) {
      // Sent at once, so no event of this socket was taken in since the request began.
      if (whole_request) reactorop::ExpectAnswer(*tcp_);
      co_return error_code{};
    }
    std::move(rest.begin() + first, rest.begin() + k, rest.begin());
    k -= first;
  }
  if (k == 0) co_return error_code{};
  auto [ec, n] = co_await WithStream([&](auto& s) {
    return asio::async_write(s, std::span<const asio::const_buffer>(rest.data(), k),
                             kAwait);
  });
  (void)n;
  co_return ec;
}

asio::awaitable<OriginConn::IoResult> OriginConn::ReadSome(asio::mutable_buffer buf) {
  if (rbuf_.size() > 0) {
    size_t n = asio::buffer_copy(buf, rbuf_.data());
    rbuf_.consume(n);
    co_return IoResult{error_code{}, n};
  }
  co_return co_await WithStream([&](auto& s) {
    return reactorop::AsyncReadSome(s, buf, kAwait);
  });
}

asio::awaitable<OriginConn::IoResult> OriginConn::ReadHeader() {
  co_return co_await WithStream([&](auto& s) { return SafeReadHeader(s, rbuf_, reader_.Parser()); });
}

asio::awaitable<OriginConn::IoResult> OriginConn::ReadParsed() {
  co_return co_await WithStream([&](auto& s) { return reader_.ReadBody(s, rbuf_); });
}

ConnPtr OriginConn::IntoTunnel() {
  if (tls_in_tls_) return nullptr;
  error_code ec;
  auto ep = Socket().remote_endpoint(ec);
  std::string remote = ec ? std::string() : EndpointText(ep);
  std::string ahead(static_cast<const char*>(rbuf_.data().data()), rbuf_.size());
  rbuf_.consume(rbuf_.size());
  ConnPtr c;
  if (tls_) {
    c = MakeTlsConn(std::move(tls_), std::move(remote));
  } else if (tcp_) {
    c = MakeTcpConn(std::move(*tcp_), std::move(remote));
    tcp_.reset();
  }
  if (c) c->pending = std::move(ahead);
  return c;
}

}  // namespace hw
