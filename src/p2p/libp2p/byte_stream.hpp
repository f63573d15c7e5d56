#pragma once
// The byte-stream interface every layer of the stack reads and writes: a TCP socket, a Noise
// channel over it, a multiplexed stream over that. Each layer is a ByteStream over the one below.
//
// Threading: a stream and everything layered on it run on one strand (or a single-threaded
// context). One read and one write may be in flight at the same time, as on a socket; two reads
// or two writes at once are the caller's bug.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/asio.hpp"
#include "p2p/libp2p/error.hpp"
#include "p2p/libp2p/multiaddr.hpp"

namespace tesmir::libp2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads between 1 and buf.size() bytes. The end of the peer's data is a Closed error.
  virtual asio::awaitable<Expected<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Writes all of `data` or fails.
  virtual asio::awaitable<Expected<void>> write_all(std::span<const std::uint8_t> data) = 0;
  // Ends our direction of the stream cleanly; reading may go on.
  virtual asio::awaitable<Expected<void>> close_write() = 0;
  // Tears the stream down at once: pending and later operations fail. Safe to call repeatedly.
  virtual void abort() noexcept = 0;

  // The far end's transport address, when the stream knows one.
  virtual std::optional<Multiaddr> remote_address() const { return std::nullopt; }
  virtual std::optional<Multiaddr> local_address() const { return std::nullopt; }
};

// Fills all of `buf`, or fails (Closed when the stream ends first).
asio::awaitable<Expected<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buf);

// A TCP connection.
class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket);
  ~TcpByteStream() override;

  asio::awaitable<Expected<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<Expected<void>> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<Expected<void>> close_write() override;
  void abort() noexcept override;
  std::optional<Multiaddr> remote_address() const override { return remote_; }
  std::optional<Multiaddr> local_address() const override { return local_; }

  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::optional<Multiaddr> remote_;
  std::optional<Multiaddr> local_;
};

// A stream over another one that passes every call through; a wrapper overrides what it changes.
class ForwardingByteStream : public ByteStream {
 public:
  explicit ForwardingByteStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Expected<std::size_t>> read_some(std::span<std::uint8_t> buf) override { return inner_->read_some(buf); }
  asio::awaitable<Expected<void>> write_all(std::span<const std::uint8_t> data) override { return inner_->write_all(data); }
  asio::awaitable<Expected<void>> close_write() override { return inner_->close_write(); }
  void abort() noexcept override { inner_->abort(); }
  std::optional<Multiaddr> remote_address() const override { return inner_->remote_address(); }
  std::optional<Multiaddr> local_address() const override { return inner_->local_address(); }

 protected:
  std::unique_ptr<ByteStream> inner_;
};

// The multiaddress of a TCP endpoint (/ip4/../tcp/.. or /ip6/../tcp/..).
Multiaddr multiaddr_of(const asio::ip::tcp::endpoint& endpoint);
// The endpoint of a multiaddress with IP and TCP components (and at most a trailing /p2p).
Expected<asio::ip::tcp::endpoint> tcp_endpoint_of(const Multiaddr& addr);

// Two connected in-memory streams, for tests and benchmarks: what one side writes the other
// reads. Writes never block (the buffer is unbounded), so only use them with peers that read.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memory_stream_pair(asio::any_io_executor ex);

// Runs `op` with a deadline: when `timeout` passes first, `stream` is aborted, which makes the
// operation fail, and the result is a Timeout error. The stream must outlive the call.
template <class T>
asio::awaitable<Expected<T>> with_deadline(ByteStream& stream, std::chrono::steady_clock::duration timeout,
                                           asio::awaitable<Expected<T>> op) {
  struct State {
    bool done = false;
    bool fired = false;
  };
  auto state = std::make_shared<State>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  ByteStream* target = &stream;
  // The handler runs on the same strand as this coroutine, so `done` is settled before it looks.
  timer.async_wait([state, target](const boost::system::error_code& ec) {
    if (ec || state->done) return;
    state->fired = true;
    target->abort();
  });
  auto result = co_await std::move(op);
  state->done = true;
  timer.cancel();
  if (state->fired) co_return fail(ErrorKind::Timeout, "deadline passed");
  co_return result;
}

}  // namespace tesmir::libp2p
