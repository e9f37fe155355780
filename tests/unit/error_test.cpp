/*
 * Pins the exact wording of the texts that ReasonText and DialError build from Boost.Asio error
 * codes, comparing them character by character.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "error.h"

namespace hw {
namespace {

// The reason texts appear appended to log lines and 500 answers; keep them stable.
TEST(ErrorText, ReasonsReadAsTheLogsShowThem) {
  namespace ae = boost::asio::error;
  struct Case {
    boost::system::error_code ec;
    const char* want;
  } cases[] = {
      {ae::connection_refused, "connection refused"},
      {ae::eof, "EOF"},
      {ae::timed_out, "i/o timeout"},
      {ae::host_not_found, "no such host"},
      {ae::connection_reset, "connection reset by peer"},
      {ae::operation_aborted, "use of closed network connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ReasonText(c.ec), c.want);
  }
}

TEST(ErrorText, DialErrorsNameTheAddress) {
  namespace ae = boost::asio::error;
  // A refused connection puts the step "connect: " before the reason, while the timeout below goes
  // straight from address to reason.
  EXPECT_EQ(DialError("127.0.0.1:1", "127.0.0.1", ae::connection_refused, false).text,
            "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(DialError("10.0.0.1:80", "10.0.0.1", ae::timed_out, false).text,
            "dial tcp 10.0.0.1:80: i/o timeout");
  // With the last argument true, the failure is reported as a name lookup: the bare host follows
  // "lookup" and port 80 does not appear.
  EXPECT_EQ(DialError("nowhere.invalid:80", "nowhere.invalid", ae::host_not_found, true).text,
            "dial tcp: lookup nowhere.invalid: no such host");
}

}  // namespace
}  // namespace hw
