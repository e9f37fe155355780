#include "engine/server/auth.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "support/logcapture.h"

namespace hw {
namespace {

using test::LogCapture;

std::string B64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += a[n >> 18 & 63], out += a[n >> 12 & 63], out += a[n >> 6 & 63], out += a[n & 63];
  }
  if (s.size() - i == 1) {
    unsigned n = (unsigned char)s[i] << 16;
    out += a[n >> 18 & 63], out += a[n >> 12 & 63], out += "==";
  } else if (s.size() - i == 2) {
    unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += a[n >> 18 & 63], out += a[n >> 12 & 63], out += a[n >> 6 & 63], out += '=';
  }
  return out;
}

TEST(AuthInfoParse, Table) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, token;
  } cases[] = {
      {"Basic " + B64("alice:s3cret"), true, "alice", "s3cret"},
      {"Basic " + B64("alice:"), true, "alice", ""},
      {"Basic " + B64(":"), true, "", ""},
      {"Basic " + B64(":pw"), true, "", "pw"},
      {"XXXXXX" + B64("alice:s3cret"), true, "alice", "s3cret"},  // scheme word not examined
      {"basic " + B64("u:p"), true, "u", "p"},
      {"Basic " + B64("alice"), false, "", ""},           // no colon
      {"Basic " + B64("a:b:c"), false, "", ""},           // password with a colon
      {"Basic  " + B64("alice:s3cret"), false, "", ""},   // second blank reaches the decoder
      {"Basic " + B64("alice:s3cret") + " ", false, "", ""},
      {"Basic YWxpY2U6czNjcmU", false, "", ""},            // missing padding
      {"Basic YWxp=2U6", false, "", ""},                   // padding in the middle
      {"Basic YWxpY2U6c3=j", false, "", ""},               // data after padding
      {"Basic YWxp*2U6", false, "", ""},                   // outside the alphabet
      {"Basic YWxpY2U6\nczNjcmV0", false, "", ""},
      {"Basic -_-_", false, "", ""},                       // URL alphabet is not standard
      {"Basic", false, "", ""},                            // shorter than six
      {"", false, "", ""},
      {"Basic ", false, "", ""},                           // empty after the six: no colon
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = AuthInfoParse(c.header);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->User, c.user);
      EXPECT_EQ(got->Token, c.token);
    }
  }
}

TEST(AuthInfoParse, BinaryBytesSurvive) {
  std::string raw("u\0\xff:p\x01", 6);
  auto got = AuthInfoParse("Basic " + B64(raw));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->User, std::string("u\0\xff", 3));
  EXPECT_EQ(got->Token, "p\x01");
}

TEST(LeaseKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:54321", "127.0.0.1"},
      {"10.1.2.3:1", "10.1.2.3"},
      {"[::1]:8080", "::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LeaseKey(c.in), c.want);
  }
  EXPECT_EQ(LeaseKey("127.0.0.1:1"), LeaseKey("127.0.0.1:2"));
}

TEST(Leases, LoginCacheAndSweepWithInjectedTime) {
  LogCapture log;
  AuthResetForTest();
  EXPECT_FALSE(AuthCache("10.0.0.1"));
  auto before = std::chrono::steady_clock::now();
  AuthLogin("10.0.0.1");
  AuthLogin("2001:db8::1");
  EXPECT_TRUE(AuthCache("10.0.0.1"));
  EXPECT_TRUE(AuthCache("2001:db8::1"));
  EXPECT_FALSE(AuthCache("10.0.0.2"));

  // An age of exactly an hour is not "strictly older".
  AuthSweep(before + std::chrono::seconds(3600));
  EXPECT_EQ(AuthLeaseCountForTest(), 2u);
  EXPECT_EQ(log.New().find("lease timeout"), std::string::npos);

  // A newer login replaces the entry, so only the old one ages out.
  auto later = std::chrono::steady_clock::now();
  AuthSweep(later + std::chrono::seconds(3601));
  EXPECT_EQ(AuthLeaseCountForTest(), 0u);
  auto text = log.New();
  EXPECT_NE(text.find("[I]  auth ctrl address 10.0.0.1 lease timeout\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[I]  auth ctrl address 2001:db8::1 lease timeout\n"), std::string::npos) << text;
  EXPECT_FALSE(AuthCache("10.0.0.1"));
}

TEST(Leases, YoungerLeaseKeptOlderRemoved) {
  LogCapture log;
  AuthResetForTest();
  AuthLogin("10.0.0.7");
  auto t0 = std::chrono::steady_clock::now();
  AuthSweep(t0 + std::chrono::seconds(1800));
  EXPECT_TRUE(AuthCache("10.0.0.7"));
  AuthSweep(t0 + std::chrono::seconds(3601));
  EXPECT_FALSE(AuthCache("10.0.0.7"));
  EXPECT_NE(log.New().find("auth ctrl address 10.0.0.7 lease timeout"), std::string::npos);
}

TEST(Leases, SweeperRunsAtOnce) {
  AuthResetForTest();
  boost::asio::io_context ioc;
  AuthSweeperStart(ioc.get_executor());
  EXPECT_GE(ioc.run_for(std::chrono::milliseconds(50)), 1u);  // first sweep ran, then waits 60 s
}

// Logins, lookups and sweeps from several threads (for the thread sanitizer as well).
TEST(Leases, ConcurrentUse) {
  AuthResetForTest();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "10.9." + std::to_string(t) + "." + std::to_string(i % 64);
        AuthLogin(key);
        EXPECT_TRUE(AuthCache(key));
        if (i % 500 == 0) AuthSweep(std::chrono::steady_clock::now());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(AuthLeaseCountForTest(), 4u * 64u);
  AuthSweep(std::chrono::steady_clock::now() + std::chrono::hours(2));
  EXPECT_EQ(AuthLeaseCountForTest(), 0u);
}

TEST(CredentialCheck, SameResultAsExactComparison) {
  const AuthInfo configured{"alice", "s3cret"};
  auto check = MakeCredentialCheck(configured);
  struct Case {
    std::string user, token;
  } cases[] = {
      {"alice", "s3cret"}, {"Alice", "s3cret"}, {"alice", "S3cret"},  {"alice", "s3cre"},
      {"alice", "s3crett"}, {"alic", "s3cret"}, {"alicea", "s3cret"}, {"", ""},
      {"alice", ""},        {"", "s3cret"},     {"s3cret", "alice"},  {"alices3cret", ""},
      {"alice:s3cret", ""}, {std::string("alice\0", 6), "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.token);
    bool exact = c.user == configured.User && c.token == configured.Token;
    EXPECT_EQ(check(AuthInfo{c.user, c.token}), exact);
  }
  EXPECT_FALSE(check(std::nullopt));

  auto empty = MakeCredentialCheck(AuthInfo{"", ""});
  EXPECT_TRUE(empty(AuthInfoParse("Basic " + B64(":"))));
  EXPECT_FALSE(empty(AuthInfo{"", "x"}));
}

TEST(CredentialCheck, LogLines) {
  auto check = MakeCredentialCheck(AuthInfo{"alice", "pw-secret-123"});
  struct Case {
    std::optional<AuthInfo> got;
    std::string want;
  } cases[] = {
      {AuthInfo{"alice", "pw-secret-123"}, "[I]  auth request alice\n"},
      {AuthInfo{"bob", "pw-secret-123x"}, "[I]  auth request bob\n"},
      {std::nullopt, "[I]  auth request <nil>\n"},
      {AuthInfo{"ev\nil\x1b", "x"}, "[I]  auth request ev\\x0ail\\x1b\n"},  // no forged lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    LogCapture log;
    bool ok = check(c.got);
    auto text = log.New();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    if (!c.got) {
      EXPECT_EQ(text.find("auth fail"), std::string::npos);
    } else {
      EXPECT_NE(text.find(ok ? "[I]  auth success\n" : "[I]  auth fail\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("pw-secret-123"), std::string::npos);  // the password is never logged
    // One line per event: a user name can't add lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.got ? 2 : 1);
  }
}

}  // namespace
}  // namespace hw
