#pragma once
// The one way our code reaches Boost.Asio. Boost 1.74's awaitable.hpp uses std::exchange
// without including <utility>, so that header must come first. Asio is heavy: include this
// only from sources and from headers that only asynchronous code includes.
#include <utility>

// Boost 1.74 looks for clang's pre-standard coroutines only; clang's standard ones (with
// <coroutine>) serve Asio just as well, so the fuzz tree can build the asynchronous code too.
#if defined(__clang__) && !defined(BOOST_ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif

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
