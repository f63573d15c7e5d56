#include "p2p/libp2p/byte_stream.hpp"

#include <boost/asio/redirect_error.hpp>

namespace tesmir::libp2p {

namespace {

Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return Error{ErrorKind::Closed, "connection closed: " + ec.message()};
  }
  return Error{ErrorKind::Io, ec.message()};
}

}  // namespace

asio::awaitable<Expected<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    buf = buf.subspan(*n);
  }
  co_return Expected<void>{};
}

Multiaddr multiaddr_of(const asio::ip::tcp::endpoint& endpoint) {
  return Multiaddr::tcp(endpoint.address().to_string(), endpoint.port());
}

Expected<asio::ip::tcp::endpoint> tcp_endpoint_of(const Multiaddr& addr) {
  auto target = addr.tcp_target();
  if (!target) return fail(ErrorKind::Unsupported, "address `" + addr.to_string() + "` has no IP and TCP components");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target->ip, ec);
  if (ec) return fail(ErrorKind::Malformed, "bad IP address `" + target->ip + "`");
  return asio::ip::tcp::endpoint(ip, target->port);
}

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = multiaddr_of(remote);
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = multiaddr_of(local);
}

TcpByteStream::~TcpByteStream() { abort(); }

asio::awaitable<Expected<std::size_t>> TcpByteStream::read_some(std::span<std::uint8_t> buf) {
  boost::system::error_code ec;
  auto n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

asio::awaitable<Expected<void>> TcpByteStream::write_all(std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  co_return Expected<void>{};
}

asio::awaitable<Expected<void>> TcpByteStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return Expected<void>{};
}

void TcpByteStream::abort() noexcept {
  boost::system::error_code ec;
  socket_.close(ec);
}

// ---- in-memory pair ----

namespace {

struct Pipe {
  explicit Pipe(asio::any_io_executor ex) : signal(ex) { signal.expires_at(asio::steady_timer::time_point::max()); }
  std::deque<std::uint8_t> data;
  bool closed = false;   // the writer ended cleanly
  bool aborted = false;  // either side tore the pair down
  asio::steady_timer signal;  // a waiting reader sleeps on this; writers cancel it
};

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryStream() override { abort(); }

  asio::awaitable<Expected<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto pipe = in_;
    while (pipe->data.empty()) {
      if (pipe->aborted) co_return fail(ErrorKind::Io, "stream aborted");
      if (pipe->closed) co_return fail(ErrorKind::Closed, "stream closed");
      boost::system::error_code ec;
      pipe->signal.expires_at(asio::steady_timer::time_point::max());
      co_await pipe->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    const std::size_t n = std::min(buf.size(), pipe->data.size());
    std::copy_n(pipe->data.begin(), n, buf.begin());
    pipe->data.erase(pipe->data.begin(), pipe->data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

  asio::awaitable<Expected<void>> write_all(std::span<const std::uint8_t> data) override {
    if (out_->aborted || out_->closed) co_return fail(ErrorKind::Closed, "stream closed");
    out_->data.insert(out_->data.end(), data.begin(), data.end());
    out_->signal.cancel();
    co_return Expected<void>{};
  }

  asio::awaitable<Expected<void>> close_write() override {
    out_->closed = true;
    out_->signal.cancel();
    co_return Expected<void>{};
  }

  void abort() noexcept override {
    for (auto* p : {in_.get(), out_.get()}) {
      p->aborted = true;
      p->signal.cancel();
    }
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memory_stream_pair(asio::any_io_executor ex) {
  auto a_to_b = std::make_shared<Pipe>(ex);
  auto b_to_a = std::make_shared<Pipe>(ex);
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b), std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace tesmir::libp2p
