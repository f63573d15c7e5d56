#include "p2p/libp2p/ping.hpp"

#include <array>

#include "crypto/random.hpp"

namespace tesmir::libp2p {

asio::awaitable<Expected<std::chrono::nanoseconds>> ping_round(ByteStream& stream) {
  auto payload = crypto::random_array<kPingSize>();
  if (!payload) co_return fail(ErrorKind::Io, "ping: no random bytes");
  auto start = std::chrono::steady_clock::now();
  auto w = co_await stream.write_all(*payload);
  if (!w) co_return std::unexpected(w.error());
  std::array<std::uint8_t, kPingSize> echo{};
  auto r = co_await read_exact(stream, echo);
  if (!r) co_return std::unexpected(r.error());
  if (echo != *payload) co_return fail(ErrorKind::Protocol, "ping: echo differs from what was sent");
  co_return std::chrono::steady_clock::now() - start;
}

asio::awaitable<Expected<void>> ping_serve(ByteStream& stream) {
  std::array<std::uint8_t, kPingSize> buf{};
  while (true) {
    auto r = co_await read_exact(stream, buf);
    if (!r) {
      if (r.error().kind == ErrorKind::Closed) co_return Expected<void>{};
      co_return r;
    }
    auto w = co_await stream.write_all(buf);
    if (!w) co_return w;
  }
}

}  // namespace tesmir::libp2p
