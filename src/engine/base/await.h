// The completion token of every coroutine in the engine: errors come back as values
// (a tuple led by the error code) instead of exceptions.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hw {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace hw
