// The HTTP/2 framing path towards a destination: a session whose peer sends whatever
// frames the input holds (after the server preface it should send) in answer to one
// request, a GET, a HEAD or a POST with a body. Whatever arrives, the exchange ends (an
// answer read to its end, or an error), and nothing is left running.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "engine/base/await.h"
#include "engine/origin/originconn.h"
#include "engine/client/h2/h2conn.h"
#include "fuzz.h"

using namespace hw;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class Bytes : public BodyReader {
 public:
  explicit Bytes(std::string b) : b_(std::move(b)) {}
  asio::awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    size_t n = std::min(buf.size(), b_.size() - at_);
    std::memcpy(buf.data(), b_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string b_;
  size_t at_ = 0;
};

asio::awaitable<void> Run(H2Pool& pool, tcp::socket& client, ClientRequest& req, bool& finished) {
  auto dial = [&]() -> asio::awaitable<Result<OriginConnPtr>> {
    co_return std::make_unique<OriginConn>(std::move(client));
  };
  auto out = co_await pool.Exchange("ds|fuzz.test:443", req, dial);
  if (out.done && *out.done) {
    auto& resp = out.done->value();
    char buf[4096];
    for (;;) {
      auto n = co_await resp.body->Read(asio::buffer(buf));
      if (!n || *n == 0) break;
    }
  }
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  FuzzedDataProvider in(data, size);
  const int shape = in.ConsumeIntegralInRange<int>(0, 2);
  const size_t body_len = in.ConsumeIntegralInRange<size_t>(0, 100000);
  std::string frames = in.ConsumeRemainingBytesAsString();

  // One listening socket for the whole run: a port bound per input would run the host out
  // of ports within a minute.
  static asio::io_context listen_io;
  static tcp::acceptor acc(listen_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::io_context io;
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept(io);
  // Closes end in resets, so that no connection of the run is left waiting out its time
  // (tens of thousands of them would run the host out of ports).
  boost::system::error_code ec;
  client.set_option(asio::socket_base::linger(true, 0), ec);
  server.set_option(asio::socket_base::linger(true, 0), ec);
  // The destination's side: everything at once, then the end of its stream.
  server.non_blocking(true, ec);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(server, asio::buffer(frames), kAwait);
    server.shutdown(tcp::socket::shutdown_send, ec);
    // Reads what the session sends, so that its writes never stall.
    char sink[16384];
    for (;;) {
      auto [rec, n] = co_await server.async_read_some(asio::buffer(sink), kAwait);
      if (rec) break;
    }
  }, asio::detached);

  auto pool = std::make_shared<H2Pool>(5);
  pool->AssumeH2();
  Bytes body(std::string(body_len, 'b'));
  ClientRequest req;
  req.head.method(shape == 0 ? bhttp::verb::get : shape == 1 ? bhttp::verb::head : bhttp::verb::post);
  req.head.version(11);
  req.url.scheme = "https";
  req.url.host = "fuzz.test";
  req.url.path_query = "/f";
  if (shape == 2) {
    req.body = &body;
    req.body_length = body_len;
  }
  bool finished = false;
  asio::co_spawn(io, Run(*pool, client, req, finished), asio::detached);
  // The session fails at the end of the peer's stream at the latest.
  io.run_for(std::chrono::seconds(20));
  HW_FUZZ_CHECK(finished, "the exchange never ended");
  pool->CloseIdle();
  server.close(ec);
  io.run_for(std::chrono::seconds(5));
  HW_FUZZ_CHECK(io.stopped(), "work left running after the exchange");
  return 0;
}
