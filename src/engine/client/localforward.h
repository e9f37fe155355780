// The direct forwarder.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "engine/forward.h"

namespace hw {

// ex runs the 5-second idle-connection sweeper.
std::unique_ptr<Forward> NewLocalForward(const boost::asio::any_io_executor& ex, int timeout);

}  // namespace hw
