#include "p2p/libp2p/yamux_channel.hpp"

#include <algorithm>
#include <deque>

namespace tesmir::libp2p {

asio::awaitable<Result<void>> read_exact(ByteChannel& ch, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await ch.read_some(out.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(stack_error("connection closed mid-message"));
    got += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> TcpChannel::read_some(std::span<std::uint8_t> out) {
  boost::system::error_code ec;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(stack_error("tcp read: " + ec.message()));
  co_return n;
}

asio::awaitable<Result<void>> TcpChannel::write_all(std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(stack_error("tcp write: " + ec.message()));
  co_return Result<void>{};
}

void TcpChannel::close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

namespace {

struct MemoryDirection {
  explicit MemoryDirection(const asio::any_io_executor& ex) : ready(ex) {}
  std::deque<std::uint8_t> bytes;
  bool finished = false;
  AsyncSignal ready;
};

struct MemoryLink {
  explicit MemoryLink(const asio::any_io_executor& ex) : dir{MemoryDirection(ex), MemoryDirection(ex)} {}
  MemoryDirection dir[2];
  bool closed = false;
};

class MemoryChannel final : public ByteChannel {
 public:
  MemoryChannel(std::shared_ptr<MemoryLink> link, int side) : link_(std::move(link)), side_(side) {}
  ~MemoryChannel() override { close(); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto link = link_;
    auto& d = link->dir[side_];
    while (d.bytes.empty()) {
      if (link->closed) co_return std::unexpected(stack_error("memory channel closed"));
      if (d.finished) co_return std::size_t{0};
      co_await d.ready.wait();
    }
    std::size_t n = std::min(out.size(), d.bytes.size());
    std::copy_n(d.bytes.begin(), n, out.begin());
    d.bytes.erase(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
    auto& d = link_->dir[1 - side_];
    if (link_->closed) co_return std::unexpected(stack_error("memory channel closed"));
    d.bytes.insert(d.bytes.end(), data.begin(), data.end());
    d.ready.notify();
    co_return Result<void>{};
  }

  void close() override {
    if (link_->closed) return;
    link_->closed = true;
    link_->dir[0].ready.notify();
    link_->dir[1].ready.notify();
  }

 private:
  std::shared_ptr<MemoryLink> link_;
  int side_;
};

}  // namespace

std::pair<std::unique_ptr<ByteChannel>, std::unique_ptr<ByteChannel>> memory_channel_pair(
    const asio::any_io_executor& ex) {
  auto link = std::make_shared<MemoryLink>(ex);
  return {std::make_unique<MemoryChannel>(link, 0), std::make_unique<MemoryChannel>(link, 1)};
}

}  // namespace tesmir::libp2p
