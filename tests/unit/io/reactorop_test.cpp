// The reactor operations with our own first-try rules: each must still see every byte and
// every end of stream, and stop when cancelled or closed.
#include "engine/io/reactorop.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>

#include "support/net.h"

namespace hw {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct Outcome {
  error_code ec;
  size_t n = 0;
};

struct Fixture : ::testing::Test {
  asio::io_context ioc;
  tcp::socket peer{ioc}, s{ioc};
  char buf[64] = {};
  std::optional<Outcome> got;

  void SetUp() override {
    auto [a, b] = test::TcpPair(ioc);
    peer = std::move(a);
    s = std::move(b);
  }
  auto Done() {
    return [this](error_code ec, size_t n) { got = Outcome{ec, n}; };
  }
  void Send(const std::string& text) { ASSERT_EQ(::send(peer.native_handle(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size())); }
  // Runs the loop a little with no outcome expected yet.
  void Idle() {
    for (int i = 0; i < 5; ++i) {
      ioc.restart();
      ioc.poll();
    }
  }
  Outcome Wait() {
    EXPECT_TRUE(test::RunUntil(ioc, [&] { return got.has_value(); }, std::chrono::seconds(5)));
    Outcome o = got.value_or(Outcome{asio::error::timed_out, 0});
    got.reset();
    return o;
  }
};

using ReactorOpTest = Fixture;

TEST_F(ReactorOpTest, ReadGetsBytesThatArriveLaterAndThenTheEnd) {
  reactorop::AsyncReadSome(s, asio::buffer(buf), Done());
  Idle();
  EXPECT_FALSE(got.has_value());
  Send("abc");
  Outcome o = Wait();
  EXPECT_FALSE(o.ec);
  EXPECT_EQ(std::string(buf, o.n), "abc");
  peer.shutdown(tcp::socket::shutdown_send);
  reactorop::AsyncReadSome(s, asio::buffer(buf), Done());
  EXPECT_EQ(Wait().ec, asio::error::eof);
  // An ended stream stays ended for a later read.
  reactorop::AsyncReadSome(s, asio::buffer(buf), Done());
  EXPECT_EQ(Wait().ec, asio::error::eof);
}

TEST_F(ReactorOpTest, BytesAndEndThatArriveTogetherAreBothSeen) {
  Send("xy");
  peer.shutdown(tcp::socket::shutdown_send);
  reactorop::AsyncReadSome(s, asio::buffer(buf), Done());
  Outcome o = Wait();
  EXPECT_EQ(std::string(buf, o.n), "xy");
  reactorop::AsyncReadSome(s, asio::buffer(buf), Done());
  EXPECT_EQ(Wait().ec, asio::error::eof);
}

// A request sent whole: its answer, and the peer's end right behind it, must both arrive
// although the first read does not try before an event.
TEST_F(ReactorOpTest, AnswerAfterARequestSentWholeIsRead) {
  ASSERT_EQ(::send(s.native_handle(), "GET", 3, 0), 3);
  reactorop::ExpectAnswer(s);
  reactorop::AsyncReadSome(s, asio::buffer(buf), Done());
  Idle();
  EXPECT_FALSE(got.has_value());
  Send("200");
  peer.shutdown(tcp::socket::shutdown_send);
  Outcome o = Wait();
  EXPECT_EQ(std::string(buf, o.n), "200");
  reactorop::AsyncReadSome(s, asio::buffer(buf), Done());
  EXPECT_EQ(Wait().ec, asio::error::eof);
}

TEST_F(ReactorOpTest, PeerThatClosedBeforeTheRequestIsNoticed) {
  peer.close();
  Idle();
  (void)::send(s.native_handle(), "GET", 3, MSG_NOSIGNAL);
  reactorop::ExpectAnswer(s);
  reactorop::AsyncReadSome(s, asio::buffer(buf), Done());
  Outcome o = Wait();
  EXPECT_TRUE(o.ec);
}

TEST_F(ReactorOpTest, WaitReadCompletesWhenBytesAreThereOrCome) {
  struct Case {
    bool found_empty;
    bool bytes_first;
  };
  for (Case c : {Case{false, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "found_empty " << c.found_empty << " bytes_first " << c.bytes_first);
    SetUp();  // a fresh pair: an event left from the case before may wake a wait early, as it may the library's
    if (c.bytes_first) Send("q");
    reactorop::AsyncWaitRead(s, c.found_empty, Done());
    if (!c.bytes_first) {
      Idle();
      EXPECT_FALSE(got.has_value());
      Send("q");
    }
    EXPECT_FALSE(Wait().ec);
    // The wait took nothing: the byte is still there.
    EXPECT_EQ(::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT), 1);
  }
}

TEST_F(ReactorOpTest, CancelAndCloseEndAPendingOperation) {
  asio::cancellation_signal stop;
  reactorop::AsyncReadSome(s, asio::buffer(buf), asio::bind_cancellation_slot(stop.slot(), Done()));
  Idle();
  stop.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(Wait().ec, asio::error::operation_aborted);

  reactorop::AsyncWaitRead(s, true, asio::bind_cancellation_slot(stop.slot(), Done()));
  Idle();
  stop.emit(asio::cancellation_type::terminal);
  EXPECT_EQ(Wait().ec, asio::error::operation_aborted);

  reactorop::AsyncReadSome(s, asio::buffer(buf), Done());
  Idle();
  s.close();
  EXPECT_EQ(Wait().ec, asio::error::operation_aborted);
}

}  // namespace
}  // namespace hw
