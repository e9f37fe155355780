#include "domain.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "support/files.h"
#include "support/logcapture.h"

namespace hw {
namespace {

namespace fs = std::filesystem;

using test::LogCapture;

using test::Count;

// A domain list file in a directory of its own, and an io_context that is never run,
// so DomainInit's poller stays parked and the tests drive the re-reads themselves.
class DomainFile : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Path();
    dir_ = test::FreshTestDir("domain_test");
    path_ = (dir_ / "domain.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& content) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  void Init(const std::string& content) {
    Write(content);
    DomainInit(ioc_.get_executor(), path_);
  }

  fs::path dir_;
  std::string path_;
  boost::asio::io_context ioc_;
};

TEST(DomainMatch, PatternTable) {
  struct Case {
    const char* host;
    const char* pattern;
    bool want;
  } cases[] = {
      // no star: equality, case-sensitive
      {"example.test", "example.test", true},
      {"example.test", "Example.test", false},
      {"www.example.test", "example.test", false},
      {"", "", true},
      {"a", "", false},
      // one leading star: suffix
      {"cdn.example.test", "*.example.test", true},
      {"example.test", "*.example.test", false},
      {"example.test", "*example.test", true},
      {"myexample.test", "*example.test", true},
      {"xample.test", "*example.test", false},
      {"anything", "*", true},
      {"", "*", true},
      // two or more stars: the text between the first two is searched anywhere
      {"myvideo.example", "*video*", true},
      {"myvide.example", "*video*", false},
      {"aaybb", "x*y*z", true},
      {"abc", "x*y*z", false},
      {"whatever", "**", true},
      {"", "a**b", true},
      {"foo.bar", "*o.b*r*", true},
      // one star that is not first: prefix and suffix without overlap
      {"ads.example", "ads.*", true},
      {"ads.", "ads.*", true},
      {"ads", "ads.*", false},
      {"my.ads.example", "ads.*", false},
      {"ab", "a*b", true},
      {"a.b", "a*b", true},
      {"aba.c", "a*b", false},
      {"b", "a*b", false},
      {"aXb", "a*b", true},
      {"aba", "ab*ba", false},  // "ab" and "ba" would overlap
      {"abba", "ab*ba", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " ~ " + c.pattern);
    EXPECT_EQ(domainMatch(c.host, c.pattern), c.want);
  }
}

TEST(DomainGet, HostIsTextBeforeFirstColon) {
  EXPECT_EQ(domainGet("cdn.example.test:443"), "cdn.example.test");
  EXPECT_EQ(domainGet("[2001:db8::1]:443"), "[2001");
  EXPECT_EQ(domainGet(":80"), "");
  EXPECT_EQ(domainGet("nohost"), "nohost");
}

TEST_F(DomainFile, RouteLinesCacheAndFirstMatchWins) {
  Init(R"(["*.example.test", "*cdn*", "Example.test", "", "[2001"])");
  LogCapture log;
  struct Case {
    const char* address;
    bool want;
    const char* line;
  } cases[] = {
      {"cdn.example.test:443", true, "route address cdn.example.test:443 match to domain *.example.test\n"},
      {"mycdn.other:80", true, "route address mycdn.other:80 match to domain *cdn*\n"},
      {"example.test:443", false, "route address example.test:443 no match\n"},
      {"[2001:db8::1]:443", true, "route address [2001:db8::1]:443 match to domain [2001\n"},
      {":80", false, "route address :80 match to domain \n"},  // empty pattern matches, answers false
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    LogCapture one;
    EXPECT_EQ(DomainCheck(c.address), c.want);
    EXPECT_NE(one.New().find(c.line), std::string::npos) << one.New();
  }
  // Known addresses are answered from the route cache, silently; another port is a new entry.
  LogCapture again;
  EXPECT_TRUE(DomainCheck("cdn.example.test:443"));
  EXPECT_FALSE(DomainCheck("example.test:443"));
  EXPECT_EQ(again.New(), "");
  EXPECT_TRUE(DomainCheck("cdn.example.test:80"));
  EXPECT_EQ(Count(again.New(), "route address"), 1u);

  // A good re-read clears the route cache: the next check logs again, against the new list.
  Write(R"(["example.test"])");
  LogCapture reread;
  ASSERT_TRUE(domainFromFile(path_));
  EXPECT_NE(reread.New().find("[I]  sync 1 from domain file success\n"), std::string::npos);
  EXPECT_FALSE(DomainCheck("cdn.example.test:443"));
  EXPECT_TRUE(DomainCheck("example.test:443"));
  EXPECT_EQ(Count(reread.New(), "route address"), 2u);
}

TEST_F(DomainFile, JsonAcceptanceTable) {
  struct Case {
    std::string content;
    bool accepted;
    int count;            // patterns in force after an accepted read
    std::string warning;  // a piece of the warning for a rejected one
  } cases[] = {
      {"null", true, 0, ""},
      {"[]", true, 0, ""},
      {" [ \"a\" , \"b\" ]\n", true, 2, ""},
      {R"(["a", "a", "b*"])", true, 3, ""},  // duplicates kept
      {R"(["a", 2])", false, 0, "domain.json: expected an array of strings, element 2 is a number"},
      {R"(["a", ["b"]])", false, 0, "element 2 is an array"},
      {R"(["a", null])", false, 0, "element 2 is null"},
      {R"([true])", false, 0, "element 1 is a boolean"},
      {R"({"a": "b"})", false, 0, "expected an array of strings, got an object"},
      {"42", false, 0, "got a number"},
      {"\"a\"", false, 0, "got a string"},
      {R"(["a"] ["b"])", false, 0, "extra data at line 1, column 7"},
      {R"(["a"] x)", false, 0, "extra data"},
      {"", false, 0, "incomplete JSON at line 1, column 1"},
      {"[\"a\",\n]", false, 0, "syntax error at line 2, column 1"},
      {"[\"a\" // c\n]", false, 0, "syntax error"},
      {"[\"\xff\"]", false, 0, "syntax error"},
      {"[\"a\"", false, 0, "incomplete JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Init(R"(["keep.test"])");  // a known list in force before each case
    ASSERT_TRUE(DomainCheck("keep.test:80"));
    Write(c.content);
    LogCapture log;
    EXPECT_EQ(domainFromFile(path_), c.accepted);
    auto text = log.New();
    if (c.accepted) {
      EXPECT_NE(text.find("[I]  sync " + std::to_string(c.count) + " from domain file success\n"), std::string::npos)
          << text;
      EXPECT_FALSE(DomainCheck("keep.test:80"));
    } else {
      EXPECT_NE(text.find("[W]  "), std::string::npos) << text;
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
      EXPECT_EQ(text.find("sync"), std::string::npos);
      EXPECT_EQ(Count(text, "\n"), 1u) << text;
      // The old list and route cache stay in force.
      LogCapture quiet;
      EXPECT_TRUE(DomainCheck("keep.test:80"));
      EXPECT_EQ(quiet.New(), "");
      EXPECT_TRUE(DomainCheck("keep.test:443"));
    }
  }
}

TEST_F(DomainFile, MissingFileAtStartGivesHundredEmptyPatterns) {
  LogCapture log;
  DomainInit(ioc_.get_executor(), path_);
  auto text = log.New();
  EXPECT_NE(text.find("[W]  open " + path_ + ": no such file or directory\n"), std::string::npos) << text;
  LogCapture route;
  EXPECT_FALSE(DomainCheck("example.test:80"));
  EXPECT_NE(route.New().find("route address example.test:80 no match\n"), std::string::npos);
  EXPECT_FALSE(DomainCheck(":80"));  // matches an empty pattern, still direct

  // A directory in place of the file: a read error, nothing changes.
  fs::create_directory(path_);
  LogCapture dir;
  EXPECT_FALSE(domainFromFile(path_));
  EXPECT_NE(dir.New().find("[W]  read " + path_ + ": is a directory\n"), std::string::npos) << dir.New();
}

// Checks from several threads while the list is re-read (run it under the thread
// sanitizer too): afterwards the cache answers from the last list only.
TEST_F(DomainFile, ConcurrentChecksAndRereads) {
  Init(R"(["*.a.test"])");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        DomainCheck((i % 2 ? "x.a.test:" : "x.b.test:") + std::to_string(t * 100 + i % 50));
      }
    });
  }
  for (int k = 0; k < 20; ++k) {
    Write(k % 2 ? R"(["*.a.test"])" : R"(["*.b.test"])");
    EXPECT_TRUE(domainFromFile(path_));
  }
  for (auto& th : threads) th.join();
  for (int port = 0; port < 50; ++port) {
    EXPECT_TRUE(DomainCheck("x.a.test:" + std::to_string(port)));
    EXPECT_FALSE(DomainCheck("x.b.test:" + std::to_string(port)));
  }
}

}  // namespace
}  // namespace hw
