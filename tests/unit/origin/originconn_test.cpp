#include "engine/origin/originconn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/net.h"

namespace hw {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on 127.0.0.1: ours (for the OriginConn) and the peer's.
struct Pair {
  asio::io_context ioc;
  tcp::socket ours{ioc};
  tcp::socket peer{ioc};
  Pair() {
    std::tie(ours, peer) = test::TcpPair(ioc);
    // A small send buffer, so that big writes go out in parts.
    ours.set_option(asio::socket_base::send_buffer_size(4096));
  }
  boost::system::error_code Write(OriginConn& c, const std::vector<asio::const_buffer>& bufs) {
    std::optional<boost::system::error_code> out;
    asio::co_spawn(ioc, c.Write(bufs), [&](std::exception_ptr, boost::system::error_code ec) { out = ec; });
    EXPECT_TRUE(test::RunUntil(ioc, [&] { return out.has_value(); }, 10s)) << "timed out";
    return out.value_or(asio::error::timed_out);
  }
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Every byte arrives once and in order, whatever the shape of the buffers and however
// much the socket takes at first.
TEST(OriginConnTest, WriteSendsEveryBufferInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one small", {100}},
      {"empty ones between", {0, 10, 0, 0, 20}},
      {"one big", {3 << 20}},
      {"big pieces", {1 << 20, 5, 1 << 20, 0, 700000}},
      {"only empty", {0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<std::string> pieces;
    std::string want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      pieces.push_back(Pattern(c.sizes[i], static_cast<int>(i)));
      want += pieces.back();
    }
    std::vector<asio::const_buffer> bufs;
    for (auto& s : pieces) bufs.push_back(asio::buffer(s));
    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(20ms);  // the socket fills up first
      char b[65536];
      boost::system::error_code ec;
      while (got.size() < want.size()) {
        size_t n = p.peer.read_some(asio::buffer(b), ec);
        if (ec) break;
        got.append(b, n);
      }
    });
    OriginConn conn(std::move(p.ours));
    auto ec = p.Write(conn, bufs);
    reader.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// A peer that went away gives the write an error, never a signal or a hang.
TEST(OriginConnTest, WriteToClosedPeerFails) {
  Pair p;
  p.peer.set_option(asio::socket_base::linger(true, 0));
  p.peer.close();
  OriginConn conn(std::move(p.ours));
  std::string big = Pattern(1 << 20, 0);
  boost::system::error_code ec;
  for (int i = 0; i < 5 && !ec; ++i) ec = p.Write(conn, {asio::buffer(big)});
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe) << ec.message();
}

}  // namespace
}  // namespace hw
