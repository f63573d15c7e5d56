#pragma once
// The byte pipe a stream multiplexer runs on, and the wake-up primitive the stack's coroutines
// share. Everything in the stack runs on one executor (a strand or a single-threaded context),
// so none of this takes a lock. Includes Asio: only asynchronous code includes this header.
#include <cstddef>
#include <cstdint>
#include <span>
#include <memory>
#include <string>
#include <utility>

#include "core/asio.hpp"
#include "core/result.hpp"

namespace tesmir::libp2p {

// An error of the peer-to-peer stack (its texts are the stack's own).
inline TesmirError stack_error(std::string text) { return TesmirError::Libp2p(ErrorText(std::move(text))); }

// A reliable, ordered, full-duplex byte pipe: a TCP socket, a Noise session on one, or one
// multiplexed stream. One read and one write may be outstanding at a time.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // Reads at least one byte into `out`; 0 means the far side finished sending.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // Writes all of `data`.
  virtual asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
  // Ends the pipe at once in both directions; pending reads and writes fail.
  virtual void close() = 0;
};

// Reads exactly out.size() bytes; an early end of the pipe is an error.
asio::awaitable<Result<void>> read_exact(ByteChannel& ch, std::span<std::uint8_t> out);

// A condition to wait on: waiters re-check their predicate after every wake-up. notify() wakes
// all current waiters; with one executor a notify cannot fall between a check and a wait.
class AsyncSignal {
 public:
  explicit AsyncSignal(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// A ByteChannel over a connected TCP socket.
class TcpChannel final : public ByteChannel {
 public:
  explicit TcpChannel(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
  void close() override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Two connected in-process ByteChannels (for tests, benchmarks and fuzzing).
std::pair<std::unique_ptr<ByteChannel>, std::unique_ptr<ByteChannel>> memory_channel_pair(
    const asio::any_io_executor& ex);

}  // namespace tesmir::libp2p
