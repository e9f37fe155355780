#include "engine/localforward.h"

#include "engine/transport.h"

namespace hw {
namespace {
class StubLocal : public Forward {
 public:
  void Close() override {}
  boost::asio::awaitable<Result<Response>> Http(ClientRequest&) override { co_return MakeError("not ready"); }
  boost::asio::awaitable<Result<ConnPtr>> Https(const std::string&, ClientRequest&) override {
    co_return MakeError("not ready");
  }
};
}  // namespace
std::unique_ptr<Forward> NewLocalForward(const boost::asio::any_io_executor&, int) {
  return std::make_unique<StubLocal>();
}
}  // namespace hw
