// Unit-test helpers for loopback sockets and driving an io_context.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hw::test {

// The port of a host:port text, as a listener reports its bound address.
inline int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to 127.0.0.1 at a port the kernel picks, given back in port.
inline int BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int ListenLoopback(int backlog, int& port) {
  int fd = BindLoopback(port);
  ::listen(fd, backlog);
  return fd;
}

// A port on 127.0.0.1 that refuses connections: bound but not listening, so that no other
// test can take it while this one counts on the refusal.
class RefusingPort {
 public:
  RefusingPort() { fd_ = BindLoopback(port_); }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  int fd_ = -1;
  int port_ = 0;
};

// A listener on 127.0.0.1 that completes no handshake once its accept queue is full:
// connects to it neither succeed nor fail. The kernel may still complete one into the
// zero backlog, so a test that sees a connect succeed says so rather than fails.
class BlackHole : public RefusingPort {
 public:
  BlackHole() {
    ::listen(fd_, 0);
    sockaddr_in a = LoopbackAddress(port_);
    // Fill the accept queue so that further SYNs are dropped.
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~BlackHole() {
    for (int c : fillers_) ::close(c);
  }

 private:
  std::vector<int> fillers_;
};

// Two connected loopback sockets: first the connecting side, then the accepted one.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> TcpPair(boost::asio::io_context& ioc) {
  using boost::asio::ip::tcp;
  tcp::acceptor acc(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ioc), b(ioc);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

// Drives ioc until done() or the time limit; tests never wait longer than that.
template <class Pred>
bool RunUntil(boost::asio::io_context& ioc, Pred done,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ioc.restart();
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs one coroutine on ioc to its end (bounded) and gives its value; T{} on a timeout,
// which fails the test.
template <class T>
T Await(boost::asio::io_context& ioc, boost::asio::awaitable<T> a,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  EXPECT_TRUE(RunUntil(ioc, [&] { return out.has_value(); }, limit)) << "timed out";
  return out ? std::move(*out) : T{};
}

}  // namespace hw::test
