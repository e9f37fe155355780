#include "engine/base/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/net.h"

namespace hw {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::LogCapture;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Path();
    dir_ = test::FreshTestDir("util_test");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const char* name) { return (dir_ / name).string(); }
  static void SetTime(const std::string& path, long sec, long nsec) {
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  fs::path dir_;
};

TEST_F(TempDir, FileTimestampKeepsNanosecondsAndZeroOnError) {
  auto path = File("f.json");
  std::ofstream(path) << "[]";
  SetTime(path, 1700000000, 123456789);
  LogCapture quiet;
  EXPECT_EQ(GetFileTimestamp(path), (FileTime{1700000000, 123456789}));
  SetTime(path, 1700000000, 123456790);  // one nanosecond later is a different time stamp
  EXPECT_EQ(GetFileTimestamp(path), (FileTime{1700000000, 123456790}));
  EXPECT_EQ(quiet.New(), "");

  LogCapture log;
  auto missing = File("missing.json");
  EXPECT_EQ(GetFileTimestamp(missing), FileTime{});
  EXPECT_NE(log.New().find("[W]  stat " + missing + ": no such file or directory\n"), std::string::npos)
      << log.New();
  // Logged as a message without arguments: a '%' in the path stays as it is.
  LogCapture pct;
  auto odd = File("100%s.json");
  EXPECT_EQ(GetFileTimestamp(odd), FileTime{});
  EXPECT_NE(pct.New().find("stat " + odd + ": no such file or directory\n"), std::string::npos) << pct.New();
}

TEST_F(TempDir, ReadFileTextTable) {
  auto regular = File("list.json");
  std::ofstream(regular) << "[\"a\"]";
  auto empty = File("empty.json");
  std::ofstream(empty).flush();
  auto dir = File("dir.json");
  fs::create_directory(dir);
  auto fifo = File("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string path;
    bool ok;
    std::string text;  // content, or the error text
  } cases[] = {
      {regular, true, "[\"a\"]"},
      {empty, true, ""},
      {File("missing.json"), false, "open " + File("missing.json") + ": no such file or directory"},
      {dir, false, "read " + dir + ": is a directory"},
      {fifo, false, "read " + fifo + ": not a regular file"},  // and no hang waiting for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadFileText(c.path);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().text, c.text);
  }
}

// Runs the poller on its own thread and counts re-reads.
struct PollerRun {
  explicit PollerRun(const std::string& path) {
    StartFilePoller(ioc.get_executor(), path, [this] { ++rereads; });
    thread = std::thread([this] { ioc.run(); });
  }
  ~PollerRun() {
    ioc.stop();
    thread.join();
  }
  bool WaitFor(int n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (rereads.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  asio::io_context ioc;
  std::atomic<int> rereads{0};
  std::thread thread;
};

TEST_F(TempDir, PollerRereadsOnChangedTimeOnly) {
  auto path = File("list.json");
  std::ofstream(path) << "[]";
  SetTime(path, 1700000000, 1);
  PollerRun run(path);
  std::this_thread::sleep_for(1300ms);  // at least one poll with nothing changed
  EXPECT_EQ(run.rereads.load(), 0);
  SetTime(path, 1700000000, 2);
  EXPECT_TRUE(run.WaitFor(1, 3000ms));
  SetTime(path, 1600000000, 0);  // an earlier time is a change as well
  EXPECT_TRUE(run.WaitFor(2, 3000ms));
  // Deleting the file: one re-read; the zero time then stays, so no more.
  fs::remove(path);
  EXPECT_TRUE(run.WaitFor(3, 3000ms));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(run.rereads.load(), 3);
}

TEST_F(TempDir, PollerPicksUpAFileCreatedLater) {
  auto path = File("later.json");
  LogCapture log;
  PollerRun run(path);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(run.rereads.load(), 0);
  auto text = log.New();
  EXPECT_NE(text.find("[W]  stat " + path + ": no such file or directory"), std::string::npos);  // each poll
  std::ofstream(path) << "[]";
  EXPECT_TRUE(run.WaitFor(1, 3000ms));
}

using test::BlackHole;

TEST(IsConnect, Outcomes) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor open(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  int open_port = open.local_endpoint().port();
  // A literal IPv6 address with brackets (skipped, as false, where ::1 is not configured).
  asio::ip::tcp::acceptor open6(ioc);
  int open6_port = 0;
  {
    boost::system::error_code ec;
    open6.open(asio::ip::tcp::v6(), ec);
    if (!ec) open6.bind({asio::ip::make_address("::1"), 0}, ec);
    if (!ec) open6.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) open6_port = open6.local_endpoint().port();
  }
  test::RefusingPort closed;
  struct Case {
    std::string address;
    bool want;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(open_port), true},
      {"localhost:" + std::to_string(open_port), true},
      {closed.Address(), false},
      {"127.0.0.1", false},             // no port
      {"127.0.0.1:", false},
      {"127.0.0.1:notaport", false},
      {"127.0.0.1:99999", false},
      {"[::1]:" + std::to_string(open6_port), open6_port != 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    bool got = !c.want;
    asio::co_spawn(ioc, IsConnect(c.address, 3), [&](std::exception_ptr e, bool r) {
      ASSERT_FALSE(e);
      got = r;
    });
    ioc.restart();
    ioc.run_for(5s);
    EXPECT_EQ(got, c.want);
  }
}

TEST(IsConnect, DeadlineHoldsNoThread) {
  BlackHole hole;
  asio::io_context ioc(1);
  asio::ip::tcp::acceptor open(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto start = std::chrono::steady_clock::now();
  std::optional<bool> slow, fast;
  std::chrono::steady_clock::duration slow_at{}, fast_at{};
  asio::co_spawn(ioc, IsConnect(hole.Address(), 1), [&](std::exception_ptr, bool r) {
    slow = r;
    slow_at = std::chrono::steady_clock::now() - start;
  });
  asio::co_spawn(ioc, IsConnect("127.0.0.1:" + std::to_string(open.local_endpoint().port()), 1),
                 [&](std::exception_ptr, bool r) {
                   fast = r;
                   fast_at = std::chrono::steady_clock::now() - start;
                 });
  ioc.run_for(5s);
  ASSERT_TRUE(slow && fast);
  EXPECT_FALSE(*slow);
  EXPECT_TRUE(*fast);
  EXPECT_LT(fast_at, 500ms);  // not queued behind the hanging attempt on the one thread
  EXPECT_GE(slow_at, 900ms);
  EXPECT_LT(slow_at, 3s);
}

}  // namespace
}  // namespace hw
