// The first step of every plain-socket write: a socket with room takes the bytes now, which
// saves the round through the scheduler (and its empty reactor poll) that an immediately
// completed asynchronous write costs. Only what it did not take waits.
#pragma once
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <span>

namespace hw {

// One non-blocking send of bufs (the first 16 of them) on fd: the bytes it took, 0 when the
// socket is full; a failure other than a full socket goes to ec.
inline size_t SendNow(int fd, std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) {
  std::array<iovec, 16> iov;
  size_t n = std::min(bufs.size(), iov.size());
  for (size_t k = 0; k < n; ++k) iov[k] = iovec{const_cast<void*>(bufs[k].data()), bufs[k].size()};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t put = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

// Drops the first n bytes of bufs: the index of the first buffer with bytes left (bufs.size()
// when none are), that buffer advanced past what went.
inline size_t DropSent(std::span<boost::asio::const_buffer> bufs, size_t n) {
  size_t i = 0;
  for (; i < bufs.size(); ++i) {
    size_t k = std::min(n, bufs[i].size());
    bufs[i] += k;
    n -= k;
    if (bufs[i].size() > 0) break;
  }
  return i;
}

}  // namespace hw
