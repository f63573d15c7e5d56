#pragma once
// The one way our code reaches Boost.Asio. Boost 1.74's awaitable.hpp uses std::exchange
// without including <utility>, so that header must come first. Asio is heavy: include this
// only from sources and from headers that only asynchronous code includes.
#include <utility>

// Boost 1.74 looks for clang's pre-standard coroutines only; the build tells it that clang's
// standard ones serve (cmake/toolchain.cmake), for every source alike.

// g++ 12 takes Asio's coroutine-frame allocator (the frame's own operator new and delete) for
// a mismatched pair in larger coroutines; the warning is about Asio's code, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
