#pragma once
// The one way node code reaches Boost.Asio. Boost 1.74's awaitable.hpp uses std::exchange
// without including <utility>, so that header must come first; keep this include out of
// headers that other folders see.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tesmir::node {
namespace asio = boost::asio;
}  // namespace tesmir::node
