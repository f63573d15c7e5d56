#pragma once
// Runs coroutines to completion on a private single-threaded context, for tests.
#include <optional>
#include <utility>

#include "core/asio.hpp"

namespace tesmir::libp2p::testing {

// Runs both coroutines concurrently and returns their results once both finished.
template <class A, class B>
std::pair<A, B> run_pair(asio::io_context& io, asio::awaitable<A> a, asio::awaitable<B> b) {
  std::optional<A> ra;
  std::optional<B> rb;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { ra.emplace(co_await std::move(a)); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { rb.emplace(co_await std::move(b)); }, asio::detached);
  io.run();
  io.restart();
  return {std::move(*ra), std::move(*rb)};
}

template <class A>
A run_one(asio::io_context& io, asio::awaitable<A> a) {
  std::optional<A> ra;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { ra.emplace(co_await std::move(a)); }, asio::detached);
  io.run();
  io.restart();
  return std::move(*ra);
}

}  // namespace tesmir::libp2p::testing
