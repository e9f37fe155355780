#include "engine/tunnel.h"

#include "engine/stat.h"
#include "log.h"

namespace hw {

boost::asio::awaitable<void> Connect(ConnPtr client, ConnPtr onward) {
  StatUpdate(+1, 0);
  client->Close();
  onward->Close();
  StatUpdate(-1, 0);
  LogInfo("connect %s <-> %s close", client->RemoteAddress(), onward->RemoteAddress());
  co_return;
}

}  // namespace hw
