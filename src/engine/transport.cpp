#include "engine/transport.h"

namespace hw {
namespace {
class StubTransport : public Transport {
 public:
  boost::asio::awaitable<Result<Response>> RoundTrip(ClientRequest&) override {
    co_return MakeError("transport not ready");
  }
  void CloseIdleConnections() override {}
  void SetProxy(ProxyFunc) override {}
};
}  // namespace
std::unique_ptr<Transport> newTransport(int, std::shared_ptr<ClientTlsConfig>) {
  return std::make_unique<StubTransport>();
}
}  // namespace hw
