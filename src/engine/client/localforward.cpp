#include "engine/client/localforward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>

#include "engine/base/await.h"
#include "engine/io/bytestream.h"
#include "engine/origin/dialer.h"
#include "engine/base/hostport.h"
#include "engine/client/transport.h"

namespace hw {

namespace asio = boost::asio;

namespace {

constexpr auto kSweepPeriod = std::chrono::seconds(5);
// Close waits this long for the sweeper when its executor is not running.
constexpr auto kCloseWait = std::chrono::seconds(2);

// Shared by the forwarder and its sweeper, so the sweeper may outlive a forwarder
// whose Close gave up waiting.
struct SweepState {
  explicit SweepState(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::shared_ptr<Transport> trans;
  std::atomic<bool> stop{false};
  std::promise<void> ended;
};

asio::awaitable<void> Sweeper(std::shared_ptr<SweepState> st) {
  while (!st->stop) {
    st->timer.expires_after(kSweepPeriod);
    auto [ec] = co_await st->timer.async_wait(kAwait);
    if (st->stop) break;
    if (!ec) st->trans->CloseIdleConnections();
  }
  st->ended.set_value();
}

class LocalForward : public Forward {
 public:
  LocalForward(const asio::any_io_executor& ex, int t)
      : ex_(ex), tmout_(t), trans_(newTransport(t, nullptr)), st_(std::make_shared<SweepState>(ex)) {
    st_->trans = trans_;
    ended_ = st_->ended.get_future();
    asio::co_spawn(ex_, Sweeper(st_), asio::detached);
  }

  // Never closed (the front end's own forwarder): the sweeper ends at its next tick.
  // Nothing is posted, as the executor may be gone by now.
  ~LocalForward() override { st_->stop = true; }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The timer belongs to the sweeper's executor: cancel it there.
    auto st = st_;
    st->stop = true;
    asio::post(ex_, [st] { st->timer.cancel(); });
    trans_->CloseIdleConnections();
    ended_.wait_for(kCloseWait);
  }

  asio::awaitable<Result<Response>> Http(ClientRequest& req) override { return trans_->RoundTrip(req); }

  asio::awaitable<Result<ConnPtr>> Https(const std::string& address, ClientRequest& req) override {
    std::string host, port;
    SplitAddress(address, host, port);
    req.hop = MetricRoute::kDirect;
    req.peer = host;
    if (port.empty()) port = "80";
    // The dialer says where it connected: no need to ask the socket.
    boost::asio::ip::tcp::endpoint ep;
    auto d = co_await Dial(host, port, tmout_, tmout_, &ep, req.off_loopback);
    if (!d) co_return d.error();
    co_return MakeTcpConn(std::move(d.value()), EndpointText(ep));
  }

 private:
  asio::any_io_executor ex_;
  const int tmout_;
  std::shared_ptr<Transport> trans_;
  std::shared_ptr<SweepState> st_;
  std::future<void> ended_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Forward> NewLocalForward(const asio::any_io_executor& ex, int timeout) {
  return std::make_unique<LocalForward>(ex, timeout);
}

}  // namespace hw
