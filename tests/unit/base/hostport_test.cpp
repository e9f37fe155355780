#include "engine/base/hostport.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace hw {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(HostPort, ValidPortHonoursTheLowerBound) {
  struct Case {
    const char* p;
    bool from0, from1;
  } cases[] = {
      {"0", true, false},     {"1", true, true},       {"80", true, true},   {"65535", true, true},
      {"65536", false, false}, {"00080", true, true},   {"000080", false, false}, {"", false, false},
      {"+1", false, false},   {"8 0", false, false},   {"-1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_EQ(ValidPort(c.p, 0), c.from0);
    EXPECT_EQ(ValidPort(c.p, 1), c.from1);
  }
}

TEST(HostPort, SplitsAndJoins) {
  // address, strict ok, strict host, strict port, lenient host, lenient port, HostOf
  struct Case {
    const char* in;
    bool ok;
    const char *host, *port, *lhost, *lport, *host_of;
  } cases[] = {
      {"example.com:80", true, "example.com", "80", "example.com", "80", "example.com"},
      {"[::1]:8443", true, "::1", "8443", "::1", "8443", "::1"},
      {"[::1]", false, "", "", "::1", "", "::1"},
      {"[::1]:", true, "::1", "", "::1", "", "::1"},
      {"::1:80", false, "", "", "::1", "80", "::1:80"},
      {"example.com", false, "", "", "example.com", "", "example.com"},
      {"example.com:", true, "example.com", "", "example.com", "", "example.com"},
      {":80", true, "", "80", "", "80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string h = "?", p = "?";
    EXPECT_EQ(SplitHostPort(c.in, h, p), c.ok);
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
    SplitAddress(c.in, h, p);
    EXPECT_EQ(h, c.lhost);
    EXPECT_EQ(p, c.lport);
    EXPECT_EQ(HostOf(c.in), c.host_of);
  }
  EXPECT_EQ(StripBrackets("[::1]"), "::1");
  EXPECT_EQ(StripBrackets("[::1"), "[::1");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("[::1]", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

// The front end's reading of a request authority.
TEST(HostPort, ParseHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char *host, *port;
  } cases[] = {
      {"example.com", true, "example.com", ""},
      {"example.com:8080", true, "example.com", "8080"},
      {"a_b-c.d", true, "a_b-c.d", ""},
      {"[::1]", true, "[::1]", ""},
      {"[::1]:443", true, "[::1]", "443"},
      {"[::ffff:1.2.3.4]:80", true, "[::ffff:1.2.3.4]", "80"},
      {"example.com:0", false, "", ""},
      {"example.com:65536", false, "", ""},
      {"example.com:", false, "", ""},
      {"::1", false, "", ""},
      {"[::1", false, "", ""},
      {"[]", false, "", ""},
      {"[fe80::1%eth0]", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[example.com]", false, "", ""},
      {"", false, "", ""},
      {":80", false, "", ""},
      {"exa mple.com", false, "", ""},
      {"user@example.com", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string h, p;
    EXPECT_EQ(ParseHostPort(c.in, h, p), c.ok);
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
  std::string h, p;
  EXPECT_TRUE(ParseHostPort(std::string(255, 'a'), h, p));
  EXPECT_FALSE(ParseHostPort(std::string(256, 'a'), h, p));
  EXPECT_TRUE(IsIpLiteral("::1"));
  EXPECT_TRUE(IsIpLiteral("10.0.0.1"));
  EXPECT_FALSE(IsIpLiteral("[::1]"));
  EXPECT_FALSE(IsIpLiteral("example.com"));
}

TEST(HostPort, EndpointText) {
  auto ep = [](const char* a, unsigned short p) { return tcp::endpoint(asio::ip::make_address(a), p); };
  EXPECT_EQ(EndpointText(ep("127.0.0.1", 80)), "127.0.0.1:80");
  EXPECT_EQ(EndpointText(ep("::1", 8080)), "[::1]:8080");
  EXPECT_EQ(EndpointText(ep("::ffff:10.0.0.1", 443)), "10.0.0.1:443");
  EXPECT_EQ(EndpointText(ep("::ffff:10.0.0.1", 443), false), "[::ffff:10.0.0.1]:443");
}

}  // namespace
}  // namespace hw
