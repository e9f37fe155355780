#include "engine/server/accesslog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/base/metrics.h"

namespace hw {
namespace {

using std::chrono::milliseconds;
using SysTime = std::chrono::system_clock::time_point;

SysTime At(long long ms) { return SysTime(milliseconds(ms)); }

TEST(AccessLogLine, Fields) {
  struct Case {
    const char* name;
    AccessEntry e;
    long long end_ms;
    std::string want;
  };
  AccessEntry plain{At(1700000000000), "10.0.0.7:51234", "TCP_MISS", 200, 1325, "GET",
                    "http://example.test/a?b=1", "", "HIER_DIRECT", "example.test", "text/html"};
  AccessEntry v6 = plain;
  v6.client = "[::1]:4000";
  AccessEntry blanks = plain;
  blanks.user = "al ice";
  blanks.url = "http://x.test/a%20b";
  blanks.type = "";
  blanks.peer = "";
  AccessEntry aborted = plain;
  aborted.code = "TCP_MISS_ABORTED";
  aborted.status = 0;
  aborted.bytes = -3;
  AccessEntry slow = plain;
  const Case cases[] = {
      {"plain", plain, 1700000000042,
       "1700000000.042     42 10.0.0.7 TCP_MISS/200 1325 GET http://example.test/a?b=1 - HIER_DIRECT/example.test "
       "text/html\n"},
      {"ipv6 client", v6, 1700000000000,
       "1700000000.000      0 ::1 TCP_MISS/200 1325 GET http://example.test/a?b=1 - HIER_DIRECT/example.test "
       "text/html\n"},
      {"blanks and percent signs are encoded, empty fields are dashes", blanks, 1700000000001,
       "1700000000.001      1 10.0.0.7 TCP_MISS/200 1325 GET http://x.test/a%2520b al%20ice HIER_DIRECT/- -\n"},
      {"no answer", aborted, 1700000000005,
       "1700000000.005      5 10.0.0.7 TCP_MISS_ABORTED/000 0 GET http://example.test/a?b=1 - "
       "HIER_DIRECT/example.test text/html\n"},
      {"elapsed wider than the column", slow, 1700001234567,
       "1700001234.567 1234567 10.0.0.7 TCP_MISS/200 1325 GET http://example.test/a?b=1 - HIER_DIRECT/example.test "
       "text/html\n"},
      {"a clock that went back", plain, 1699999999000,
       "1699999999.000      0 10.0.0.7 TCP_MISS/200 1325 GET http://example.test/a?b=1 - HIER_DIRECT/example.test "
       "text/html\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AccessLogLine(c.e, At(c.end_ms)), c.want) << c.name;
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Lines wait for the end of the loop's turn and then go out together; the shutdown
// flush takes what is left.
TEST(AccessLog, BatchedPerTurnAndFlushed) {
  char dir[] = "/tmp/hw-accesslog-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/access.log";
  ASSERT_FALSE(AccessLogInit(path).has_value());
  ASSERT_TRUE(AccessLogOn());
  boost::asio::io_context ioc;
  AccessEntry e{std::chrono::system_clock::now(), "127.0.0.1:1", "TCP_MISS", 200, 5, "GET", "http://a.test/",
                "", "HIER_DIRECT", "a.test", ""};
  AccessLogWrite(ioc.get_executor(), e);
  AccessLogWrite(ioc.get_executor(), e);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ioc.poll(), 1u);  // one flush for both lines
  std::string text = ReadFile(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  AccessLogWrite(ioc.get_executor(), e);
  AccessLogFlush();
  text = ReadFile(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(ReadFile(path), text);  // nothing written twice

  // Moved away, then reopened at its name: later lines go to the new file.
  const std::string moved = std::string(dir) + "/moved.log";
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  AccessLogReopen();
  AccessLogWrite(ioc.get_executor(), e);
  ioc.restart();
  EXPECT_EQ(ioc.poll(), 1u);
  const std::string fresh = ReadFile(path);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  EXPECT_EQ(ReadFile(moved), text);
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(Metrics, SumsEveryThreadsCounts) {
  const std::uint64_t before = MetricSum(metric::kH2Streams);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 1000; ++i) MetricAdd(metric::kH2Streams);
    });
  }
  for (auto& t : ts) t.join();
  // Threads that ended keep their counts in the sums.
  EXPECT_EQ(MetricSum(metric::kH2Streams) - before, 8000u);
}

TEST(Metrics, RequestsByRouteAndClass) {
  struct Case {
    MetricRoute route;
    unsigned status;
    int slot;  // -1: not counted
  };
  const Case cases[] = {
      {MetricRoute::kDirect, 200, 1},  {MetricRoute::kDirect, 101, 0},   {MetricRoute::kUpstream, 404, 5 + 3},
      {MetricRoute::kH2, 503, 10 + 4}, {MetricRoute::kOwn, 407, 15 + 3}, {MetricRoute::kDirect, 0, -1},
      {MetricRoute::kDirect, 600, -1},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> before;
    for (unsigned i = 0; i < metric::kTunnelsOpened; ++i) before.push_back(MetricSum(metric::kRequests + i));
    MetricRequest(c.route, c.status);
    for (unsigned i = 0; i < metric::kTunnelsOpened; ++i) {
      EXPECT_EQ(MetricSum(metric::kRequests + i) - before[i], static_cast<int>(i) == c.slot ? 1u : 0u)
          << c.status << " slot " << i;
    }
  }
}

}  // namespace
}  // namespace hw
