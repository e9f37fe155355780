// What the plain and the TLS byte streams share: pending bytes, the error for a stream we
// closed ourselves, closing a socket without throwing.
#pragma once
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstring>
#include <string>

namespace hw::streamshared {

// Copies pending bytes into b; the caller checked that some are there.
inline size_t TakePending(std::string& pending, boost::asio::mutable_buffer b) {
  size_t n = std::min(pending.size(), b.size());
  std::memcpy(b.data(), pending.data(), n);
  pending.erase(0, n);
  return n;
}

// An operation on a connection we closed ourselves is a failure, never an end of stream.
inline boost::system::error_code ClosedError() { return boost::asio::error::operation_aborted; }

inline boost::system::error_code SysError(int e) {
  return boost::system::error_code(e, boost::system::system_category());
}

inline void CloseSocket(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.cancel(ignored);
  s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace hw::streamshared
