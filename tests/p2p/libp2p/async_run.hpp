#pragma once
// Runs coroutines to completion on a private single-threaded context, for tests.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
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

// Runs the context until `task` completes; the other tasks on it (sessions, heartbeats) stay.
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  io.restart();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  while (!out && io.run_one() > 0) {
  }
  if (!out) throw std::runtime_error("context ran out of work");
  return std::move(*out);
}

// Runs the context until `done` holds; the cap only ends a test that would otherwise hang.
template <class F>
bool run_while_not(asio::io_context& io, F done, std::chrono::seconds cap = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tesmir::libp2p::testing
