// A tunnel of two pumps between the client connection and the onward connection.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "engine/io/bytestream.h"

namespace hw {

// Runs one tunnel to its end: counts the session, runs both pumps (zero-copy when both
// ends are plain TCP), counts the bytes, logs "connect %s <-> %s close".
boost::asio::awaitable<void> Connect(ConnPtr client, ConnPtr onward);

// The same tunnel between two plain TCP connections, run by readiness callbacks instead of
// coroutines: while idle it holds the two connections, one small object and a wait on each,
// and no coroutine frame. Takes both ends and returns true once started (done runs after
// the close line, or when the scheduler is torn down under it); leaves them and returns
// false unless both are plain. Call it on the thread that runs both sockets.
bool StartPlainTunnel(ConnPtr& client, ConnPtr& onward, std::function<void()> done);

}  // namespace hw
