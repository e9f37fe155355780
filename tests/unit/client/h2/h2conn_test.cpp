// HTTP/1.1 <-> HTTP/2 field translation of the h2 transport path.
#include "engine/client/h2/h2conn.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include <optional>
#include <string>
#include <vector>

namespace hw {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class NullBody : public BodyReader {
 public:
  boost::asio::awaitable<Result<size_t>> Read(boost::asio::mutable_buffer) override { co_return size_t{0}; }
};

std::string Show(const std::vector<H2Field>& v) {
  std::string s;
  for (auto& f : v) s += f.name + ": " + f.value + "\n";
  return s;
}

struct RequestCase {
  const char* name;
  bhttp::verb method;
  std::string host_port;  // the URL's host[:port]
  std::string path;
  Fields fields;
  bool body;
  std::optional<std::uint64_t> length;
  bool asked_gzip;
  std::vector<H2Field> want;
};

TEST(H2RequestFields, Table) {
  NullBody nb;
  const std::vector<RequestCase> cases = {
      {"pseudo-headers first, Host becomes :authority, names lower case", bhttp::verb::get, "a.test:8443",
       "/p?q=1", {{"Host", "h.test"}, {"User-Agent", "ua"}, {"X-Mixed-Case", "V"}}, false, std::nullopt, false,
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h.test"}, {":path", "/p?q=1"},
        {"user-agent", "ua"}, {"x-mixed-case", "V"}}},
      {"no Host: the URL's host and port; empty path is /", bhttp::verb::get, "a.test:8443", "", {}, false,
       std::nullopt, true,
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test:8443"}, {":path", "/"},
        {"accept-encoding", "gzip"}}},
      {"connection-specific fields dropped, TE: trailers kept", bhttp::verb::get, "a.test", "/",
       {{"Upgrade", "websocket"}, {"TE", "gzip"}, {"Expect", "100-continue"}, {"HTTP2-Settings", "x"},
        {"Cookie", "a=1"}, {"Cookie", "b=2"}},
       false, std::nullopt, false,
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}, {"cookie", "a=1"},
        {"cookie", "b=2"}}},
      {"te trailers", bhttp::verb::get, "a.test", "/", {{"TE", "trailers"}}, false, std::nullopt, false,
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}, {"te", "trailers"}}},
      {"a body of known length announces it", bhttp::verb::post, "a.test", "/up", {{"Content-Type", "t/x"}}, true,
       12, false,
       {{":method", "POST"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/up"},
        {"content-type", "t/x"}, {"content-length", "12"}}},
      {"a chunked body announces nothing", bhttp::verb::put, "a.test", "/up", {}, true, std::nullopt, false,
       {{":method", "PUT"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/up"}}},
      {"POST without a body says length 0", bhttp::verb::post, "a.test", "/", {}, false, std::nullopt, false,
       {{":method", "POST"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"},
        {"content-length", "0"}}},
      {"HEAD", bhttp::verb::head, "a.test", "/h", {}, false, std::nullopt, false,
       {{":method", "HEAD"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/h"}}},
  };
  for (auto& c : cases) {
    ClientRequest r;
    r.head.method(c.method);
    r.head.version(11);
    r.url.scheme = "https";
    auto colon = c.host_port.find(':');
    r.url.host = c.host_port.substr(0, colon);
    if (colon != std::string::npos) r.url.port = c.host_port.substr(colon + 1);
    r.url.path_query = c.path;
    for (auto& [k, v] : c.fields) r.head.insert(k, v);
    if (c.body) r.body = &nb;
    r.body_length = c.length;
    // Every request says it takes trailers: they are relayed.
    auto want = c.want;
    if (want.back().name != "te") want.push_back({"te", "trailers"});
    EXPECT_EQ(Show(H2RequestFields(r, c.asked_gzip)), Show(want)) << c.name;
  }
}

TEST(H2ProxyRequestFields, SchemeOfTheUrlAndTheForwardersCredentials) {
  struct Case {
    const char* name;
    std::string scheme;
    Fields fields;
    std::string auth;
    std::vector<H2Field> want;
  } cases[] = {
      {"http URL, credentials added", "http", {{"HOPWARDEN", "id"}}, "Basic dTpw",
       {{":method", "GET"}, {":scheme", "http"}, {":authority", "a.test:81"}, {":path", "/x"}, {"hopwarden", "id"},
        {"te", "trailers"}, {"proxy-authorization", "Basic dTpw"}}},
      {"a client's own field gives way to the forwarder's", "http", {{"Proxy-Authorization", "Basic b3RoZXI="}},
       "Basic dTpw",
       {{":method", "GET"}, {":scheme", "http"}, {":authority", "a.test:81"}, {":path", "/x"}, {"te", "trailers"},
        {"proxy-authorization", "Basic dTpw"}}},
      {"no credentials: the client's field as it came", "http", {{"Proxy-Authorization", "Basic b3RoZXI="}}, "",
       {{":method", "GET"}, {":scheme", "http"}, {":authority", "a.test:81"}, {":path", "/x"},
        {"proxy-authorization", "Basic b3RoZXI="}, {"te", "trailers"}}},
  };
  for (auto& c : cases) {
    ClientRequest r;
    r.head.method(bhttp::verb::get);
    r.head.version(11);
    r.url.scheme = c.scheme;
    r.url.host = "a.test";
    r.url.port = "81";
    r.url.path_query = "/x";
    for (auto& [k, v] : c.fields) r.head.insert(k, v);
    EXPECT_EQ(Show(H2ProxyRequestFields(r, false, c.auth)), Show(c.want)) << c.name;
  }
}

struct ResponseCase {
  const char* name;
  std::vector<H2Field> in;
  bool head_req;
  bool asked_gzip;
  std::string err;  // non-empty: the error wanted
  int status;
  Fields want;  // the head's fields in order
  std::optional<std::uint64_t> length;
  bool bodiless;
  bool gzip;
};

TEST(H2ResponseHead, Table) {
  const std::vector<ResponseCase> cases = {
      {"status, fields in order, length from content-length",
       {{":status", "200"}, {"content-type", "text/html"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
        {"content-length", "5"}},
       false, false, "", 200, {{"content-type", "text/html"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}}, 5,
       false, false},
      {"no content-length: length unknown", {{":status", "404"}, {"server", "s"}}, false, false, "", 404,
       {{"server", "s"}}, std::nullopt, false, false},
      {"gzip taken off when the transport asked",
       {{":status", "200"}, {"content-encoding", "gzip"}, {"content-length", "30"}, {"vary", "x"}}, false, true, "",
       200, {{"vary", "x"}}, std::nullopt, false, true},
      {"gzip kept when the client asked itself",
       {{":status", "200"}, {"content-encoding", "gzip"}, {"content-length", "30"}}, false, false, "", 200,
       {{"content-encoding", "gzip"}}, 30, false, false},
      {"HEAD keeps its content-length", {{":status", "200"}, {"content-length", "77"}}, true, false, "", 200,
       {{"content-length", "77"}}, 77, true, false},
      {"HEAD: gzip coding stays", {{":status", "200"}, {"content-encoding", "gzip"}}, true, true, "", 200,
       {{"content-encoding", "gzip"}}, std::nullopt, true, false},
      {"204 and 304 are bodiless", {{":status", "304"}, {"etag", "\"e\""}}, false, false, "", 304,
       {{"etag", "\"e\""}}, std::nullopt, true, false},
      {"per-hop fields dropped",
       {{":status", "200"}, {"connection", "close"}, {"keep-alive", "5"}, {"transfer-encoding", "chunked"},
        {"upgrade", "h2c"}, {"x-a", "1"}},
       false, false, "", 200, {{"x-a", "1"}}, std::nullopt, false, false},
      {"missing :status", {{"content-type", "t"}}, false, false, "http2: response without :status", 0, {}, std::nullopt, false, false},
      {"malformed :status", {{":status", "2x0"}}, false, false, "http2: invalid :status \"2x0\"", 0, {}, std::nullopt, false, false},
      {"status out of range", {{":status", "600"}}, false, false, "malformed HTTP status code \"600\"", 0, {},
       std::nullopt, false, false},
      {"status below range", {{":status", "099"}}, false, false, "malformed HTTP status code \"099\"", 0, {},
       std::nullopt, false, false},
      {"malformed content-length", {{":status", "200"}, {"content-length", "1e3"}}, false, false,
       "http2: invalid content-length \"1e3\"", 0, {}, std::nullopt, false, false},
  };
  for (auto& c : cases) {
    Response resp;
    auto r = H2ResponseHead(c.in, c.head_req, c.asked_gzip, resp);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(resp.head.result_int(), static_cast<unsigned>(c.status)) << c.name;
    EXPECT_EQ(resp.head.version(), 11u) << c.name;
    Fields got;
    for (auto& f : resp.head) got.emplace_back(std::string(f.name_string()), std::string(f.value()));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(resp.body_length, c.length) << c.name;
    EXPECT_EQ(resp.bodiless, c.bodiless) << c.name;
    EXPECT_EQ(*r, c.gzip) << c.name;
  }
}

// Requests that wait for another one's dial to the same destination and stop waiting
// on their own (their deadline, or the client gone) leave no entry behind while that
// dial still runs: with no timeout a dial can run for ever, and each request would
// leave one.
TEST(H2PoolWaiters, LeaveWhenTheirWaitEnds) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool cancel;  // else the wait runs to its deadline (three times the timeout)
  };
  for (const Case& c : {Case{"cancelled", true}, Case{"deadline", false}}) {
    asio::io_context ioc;
    auto pool = std::make_shared<H2Pool>(1);
    const std::string key = "x.test:443";
    asio::steady_timer hang(ioc, asio::steady_timer::time_point::max());
    int dials = 0;
    auto dial = [&]() -> asio::awaitable<Result<OriginConnPtr>> {
      if (++dials == 1) co_await hang.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return MakeError("dial tcp: refused");
    };
    auto exchange = [&]() -> asio::awaitable<void> {
      ClientRequest req;
      auto out = co_await pool->Exchange(key, req, dial);
      EXPECT_TRUE(out.done && !*out.done) << c.name;
    };
    auto run_until = [&](auto done, std::chrono::seconds bound) {
      const auto until = std::chrono::steady_clock::now() + bound;
      while (!done() && std::chrono::steady_clock::now() < until) ioc.run_one_for(100ms);
      return done();
    };

    bool first_done = false;
    asio::co_spawn(ioc, exchange(), [&](std::exception_ptr) { first_done = true; });
    ASSERT_TRUE(run_until([&] { return dials == 1; }, 5s)) << c.name;

    constexpr int kWaiters = 3;
    asio::cancellation_signal cancel[kWaiters];
    int waiters_done = 0;
    for (auto& sig : cancel) {
      asio::co_spawn(ioc, exchange(),
                     asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) { ++waiters_done; }));
    }
    ASSERT_TRUE(run_until([&] { return pool->Waiting(key) == kWaiters; }, 5s)) << c.name;
    if (c.cancel) {
      for (auto& sig : cancel) sig.emit(asio::cancellation_type::terminal);
    }
    ASSERT_TRUE(run_until([&] { return waiters_done == kWaiters; }, 10s)) << c.name;
    EXPECT_EQ(dials, c.cancel ? 1 : 1 + kWaiters) << c.name;  // past the deadline each dials itself
    EXPECT_EQ(pool->Waiting(key), 0u) << c.name;

    hang.cancel();
    ASSERT_TRUE(run_until([&] { return first_done; }, 5s)) << c.name;
    EXPECT_EQ(pool->Waiting(key), 0u) << c.name;
  }
}

}  // namespace
}  // namespace hw
