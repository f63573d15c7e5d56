#pragma once
// The one way our code reaches Boost.Asio. Boost 1.74's awaitable.hpp uses std::exchange
// without including <utility>, so that header must come first. Asio is heavy: include this
// only from sources and from headers that only asynchronous code includes.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tesmir {
namespace asio = boost::asio;
}  // namespace tesmir
