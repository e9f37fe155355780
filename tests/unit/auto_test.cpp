#include "auto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

using test::Count;
using test::ReadAll;

std::vector<std::pair<std::string, bool>> Sorted(std::vector<LocalAccessInfo> v) {
  std::vector<std::pair<std::string, bool>> out;
  for (auto& r : v) out.emplace_back(r.Hostname, r.Access);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AutoCacheSerialize, WrittenFormByteExact) {
  EXPECT_EQ(AutoCacheSerialize({}), "[\n]");
  EXPECT_EQ(AutoCacheSerialize({{"a.test:80", true}}),
            "[\n\t{\n\t\t\"hostname\": \"a.test:80\",\n\t\t\"access\": true\n\t}\n]");
  std::vector<LocalAccessInfo> recs = {
      {"a.test:443", false},
      {"<b>&\"q\"\\:1", true},
      {std::string("c\n\t\r\x01\x1f\b\f:2"), false},
      {"d\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf0\x9f\x98\x80:3", true},  // U+2028 U+2029 é 😀
      {"e\xff\xc3\x28\xed\xa0\x80\xc0\xaf:4", false},  // invalid UTF-8 bytes
  };
  const char* want =
      "[\n"
      "\t{\n\t\t\"hostname\": \"a.test:443\",\n\t\t\"access\": false\n\t},\n"
      "\t{\n\t\t\"hostname\": \"\\u003cb\\u003e\\u0026\\\"q\\\"\\\\:1\",\n\t\t\"access\": true\n\t},\n"
      "\t{\n\t\t\"hostname\": \"c\\n\\t\\r\\u0001\\u001f\\b\\f:2\",\n\t\t\"access\": false\n\t},\n"
      "\t{\n\t\t\"hostname\": \"d\\u2028\\u2029\xc3\xa9\xf0\x9f\x98\x80:3\",\n\t\t\"access\": true\n\t},\n"
      "\t{\n\t\t\"hostname\": \"e\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd:4\",\n\t\t\"access\": false\n\t}\n"
      "]";
  EXPECT_EQ(AutoCacheSerialize(recs), want);
  // What is written reads back as the same records (the invalid bytes aside).
  std::string err;
  recs.pop_back();
  EXPECT_EQ(Sorted(AutoCacheParse(AutoCacheSerialize(recs), &err)), Sorted(recs));
  EXPECT_EQ(err, "");
}

TEST(AutoCacheParse, ReaderTable) {
  struct Case {
    std::string content;
    std::vector<std::pair<std::string, bool>> want;
    std::string error;  // a piece of the error text; empty: none
  } cases[] = {
      {"null", {}, ""},
      {"[]", {}, ""},
      {" [ ] \n", {}, ""},
      {R"([{"hostname":"a:80","access":true},{"access":false,"hostname":"b:443"}])", {{"a:80", true}, {"b:443", false}}, ""},
      {R"([{"hostname":"a:80","access":true,"extra":[1,2]}])", {{"a:80", true}}, ""},  // other members ignored
      {R"([{"hostname":"a:80"},{"access":true},{}])", {{"", false}, {"", true}, {"a:80", false}}, ""},
      {R"([{"hostname":"a:80","access":"yes"},{"hostname":"b:80","access":true}])", {{"b:80", true}},
       "autocache.json: element 1: \"access\" is a string, not a boolean (record skipped)"},
      {R"([{"hostname":7,"access":true},{"hostname":"b:80","access":1},{"hostname":"c:80","access":false}])",
       {{"c:80", false}}, "element 1: \"hostname\" is a number, not a string (2 records skipped)"},
      {R"([{"hostname":"a:80","access":true}, "x", null])", {{"a:80", true}}, "element 2 is a string, not a record"},
      {R"({"hostname":"a:80","access":true})", {}, "expected an array of records, got an object"},
      {"[{\"hostname\":\"a:80\",\"access\":true},", {}, "autocache.json: incomplete JSON at line 1, column "},
      {"[{\"hostname\":\"a:80\",\"access\":tru}]", {}, "syntax error"},
      {"", {}, "incomplete JSON"},
      {"[] []", {}, "extra data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string err = "unset";
    auto got = AutoCacheParse(c.content, &err);
    EXPECT_EQ(Sorted(got), c.want);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

// Each test runs in a fresh working directory, since the cache file is "autocache.json".
class AutoDir : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Path();
    old_ = fs::current_path();
    dir_ = test::FreshTestDir("auto_test");
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void Write(const std::string& content) { std::ofstream("autocache.json", std::ios::binary) << content; }
  // Runs AutoCheck to its end on the test's io_context.
  bool Check(const std::string& address) {
    std::optional<bool> got;
    asio::co_spawn(ioc_, AutoCheck(address), [&](std::exception_ptr e, bool r) {
      if (!e) got = r;
    });
    ioc_.restart();
    while (!got && ioc_.run_one_for(5s)) {
    }
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  }
  fs::path old_, dir_;
  asio::io_context ioc_;  // the poller AutoInit starts here only runs while Check does
};

TEST_F(AutoDir, ReaderMergesAndLogsUpdates) {
  LogCapture start;
  AutoInit(ioc_.get_executor());  // no file yet: a warning, empty cache
  EXPECT_NE(start.New().find("[W]  open autocache.json: no such file or directory\n"), std::string::npos)
      << start.New();
  EXPECT_EQ(start.New().find("sync"), std::string::npos);
  EXPECT_TRUE(AutoSnapshotForTest().empty());

  struct Step {
    std::string content;
    std::vector<std::pair<std::string, bool>> cache;  // after the merge
    std::vector<std::string> lines;                   // in this order
    std::string absent;
  } steps[] = {
      // Duplicates of a new address: the later wins, logged against the earlier.
      {R"([{"hostname":"a:80","access":true},{"hostname":"a:80","access":false}])",
       {{"a:80", false}},
       {"[I]  update a:80 from true to false\n", "[I]  sync 2 from cache file success\n"}, ""},
      {"null", {{"a:80", false}}, {"[I]  sync 0 from cache file success\n"}, "update"},
      {"[]", {{"a:80", false}}, {"[I]  sync 0 from cache file success\n"}, "update"},
      // A merge: a:80 missing from the file stays; a new record comes in silently.
      {R"([{"hostname":"b:443","access":true}])", {{"a:80", false}, {"b:443", true}},
       {"[I]  sync 1 from cache file success\n"}, "update"},
      {R"([{"hostname":"b:443","access":false},{"hostname":"a:80","access":"no"}])",
       {{"a:80", false}, {"b:443", false}},
       {"[E]  autocache.json: element 2", "[I]  update b:443 from true to false\n", "[I]  sync 1 from cache file success\n"},
       ""},
      {"[{\"hostname\":", {{"a:80", false}, {"b:443", false}},
       {"[E]  autocache.json: incomplete JSON", "[I]  sync 0 from cache file success\n"}, "update"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.content);
    Write(s.content);
    LogCapture log;
    AutoSyncFromFileForTest();
    auto text = log.New();
    EXPECT_EQ(Sorted(AutoSnapshotForTest()), s.cache);
    size_t at = 0;
    for (const auto& line : s.lines) {
      auto pos = text.find(line, at);
      EXPECT_NE(pos, std::string::npos) << line << " in " << text;
      if (pos != std::string::npos) at = pos + line.size();
    }
    EXPECT_EQ(Count(text, "\n"), s.lines.size()) << text;
    if (!s.absent.empty()) {
      EXPECT_EQ(text.find(s.absent), std::string::npos);
    }
  }
}

TEST_F(AutoDir, ProbeStoresAndWritesFile) {
  ::umask(022);
  AutoInit(ioc_.get_executor());
  asio::ip::tcp::acceptor open(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  test::RefusingPort closed;
  std::string yes = "127.0.0.1:" + std::to_string(open.local_endpoint().port());
  std::string no = closed.Address();

  EXPECT_TRUE(Check(yes));
  EXPECT_EQ(ReadAll("autocache.json"), AutoCacheSerialize({{yes, true}}));
  struct stat st {};
  ASSERT_EQ(::stat("autocache.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  EXPECT_FALSE(Check(no));
  std::string err;
  EXPECT_EQ(Sorted(AutoCacheParse(ReadAll("autocache.json"), &err)),
            Sorted({{yes, true}, {no, false}}));

  // A known address is not probed again: the listener may go away.
  open.close();
  EXPECT_TRUE(Check(yes));

  // An existing file keeps its own permission bits; no temporary file is left behind.
  ASSERT_EQ(::chmod("autocache.json", 0600), 0);
  AutoCheckUpdate(yes, false);
  ASSERT_EQ(::stat("autocache.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(".")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(AutoDir, UpdateWritesOnlyOnChange) {
  AutoInit(ioc_.get_executor());
  AutoCheckUpdate("x.test:443", false);  // unknown: stored without a probe
  EXPECT_EQ(ReadAll("autocache.json"), AutoCacheSerialize({{"x.test:443", false}}));
  ASSERT_EQ(::unlink("autocache.json"), 0);
  AutoCheckUpdate("x.test:443", false);  // same value: nothing written
  EXPECT_FALSE(fs::exists("autocache.json"));
  AutoCheckUpdate("x.test:443", true);
  EXPECT_EQ(ReadAll("autocache.json"), AutoCacheSerialize({{"x.test:443", true}}));
  EXPECT_TRUE(Check("x.test:443"));  // the stored verdict, no probe
}

// A cache file that is a symbolic link is written through it: the link stays.
TEST_F(AutoDir, SymlinkedFileIsWrittenThroughTheLink) {
  fs::create_directory("kept");
  std::ofstream("kept/cache.json") << "[]";
  fs::create_symlink("kept/cache.json", "autocache.json");
  AutoInit(ioc_.get_executor());
  AutoCheckUpdate("s.test:443", true);
  EXPECT_TRUE(fs::is_symlink("autocache.json"));
  EXPECT_EQ(ReadAll("kept/cache.json"), AutoCacheSerialize({{"s.test:443", true}}));
  EXPECT_EQ(std::distance(fs::directory_iterator("kept"), fs::directory_iterator()), 1);

  // A link to a file not there yet: the file is created where the link points.
  fs::remove("autocache.json");
  fs::create_symlink("kept/new.json", "autocache.json");
  AutoCheckUpdate("s.test:443", false);
  EXPECT_TRUE(fs::is_symlink("autocache.json"));
  EXPECT_EQ(ReadAll("kept/new.json"), AutoCacheSerialize({{"s.test:443", false}}));
}

TEST_F(AutoDir, UnwritableFileLogsOneErrorPerWriteAndKeepsMemory) {
  AutoInit(ioc_.get_executor());
  fs::create_directory("autocache.json");  // rename over a directory fails, even for root
  LogCapture log;
  AutoCheckUpdate("a.test:80", true);
  AutoCheckUpdate("a.test:80", false);
  AutoCheckUpdate("a.test:80", false);  // unchanged: no write, no error
  auto text = log.New();
  EXPECT_EQ(Count(text, "[E]  "), 2u) << text;
  EXPECT_EQ(Count(text, "\n"), 2u) << text;
  EXPECT_NE(text.find("autocache.json: is a directory"), std::string::npos) << text;
  EXPECT_EQ(Sorted(AutoSnapshotForTest()), (std::vector<std::pair<std::string, bool>>{{"a.test:80", false}}));
  EXPECT_TRUE(fs::is_directory("autocache.json"));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(".")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // the temporary file is removed again
}

// A request cancelled while its probe runs leaves no verdict behind.
TEST_F(AutoDir, CancelledProbeStoresNothing) {
  AutoInit(ioc_.get_executor());
  test::BlackHole hole;
  std::string address = hole.Address();

  asio::cancellation_signal sig;
  std::optional<bool> got;
  asio::co_spawn(ioc_, AutoCheck(address),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, bool r) {
                   if (!e) got = r;
                 }));
  asio::steady_timer t(ioc_, 200ms);
  t.async_wait([&](boost::system::error_code) { sig.emit(asio::cancellation_type::terminal); });
  auto start = std::chrono::steady_clock::now();
  ioc_.restart();
  while (!got && ioc_.run_one_for(5s)) {
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // ended by the cancellation, not the 3 s
  EXPECT_TRUE(AutoSnapshotForTest().empty());
  EXPECT_FALSE(fs::exists("autocache.json"));
}

// Verdict changes from several threads while the file is merged back (for the thread
// sanitizer as well): the file ends up holding exactly the cache.
TEST_F(AutoDir, ConcurrentUpdatesAndMerges) {
  AutoInit(ioc_.get_executor());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 150; ++i) {
        std::string address = "h";
        address += std::to_string(t);
        address += ".test:";
        address += std::to_string(i % 30);
        AutoCheckUpdate(address, i % 2);
      }
    });
  }
  for (int k = 0; k < 30; ++k) AutoSyncFromFileForTest();
  for (auto& th : threads) th.join();
  std::string err;
  EXPECT_EQ(Sorted(AutoCacheParse(ReadAll("autocache.json"), &err)), Sorted(AutoSnapshotForTest()));
  EXPECT_EQ(AutoSnapshotForTest().size(), 90u);
}

}  // namespace
}  // namespace hw
