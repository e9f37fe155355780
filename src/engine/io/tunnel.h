// A tunnel of two pumps between the client connection and the onward connection.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "engine/io/bytestream.h"

namespace hw {

// Runs one tunnel to its end: counts the session, runs both pumps (zero-copy when both
// ends are plain TCP), counts the bytes, logs "connect %s <-> %s close".
boost::asio::awaitable<void> Connect(ConnPtr client, ConnPtr onward);

}  // namespace hw
