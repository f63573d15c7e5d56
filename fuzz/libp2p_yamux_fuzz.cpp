// Hostile bytes as the far end of a yamux session: frames of every type, flag and length, for
// streams we accept, refuse and open ourselves. The session must end or go on without a crash,
// and never hold more for a stream than the window it granted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "p2p/libp2p/yamux.hpp"

namespace {

using namespace tesmir;
using namespace tesmir::libp2p;

asio::awaitable<void> drain_stream(std::unique_ptr<YamuxStream> st) {
  std::vector<std::uint8_t> buf(4096);
  for (int i = 0; i < 4; ++i) {
    auto n = co_await st->read_some(buf);
    if (!n) break;
    if (*n > buf.size()) std::abort();
    (void)co_await st->write_all(std::span(buf.data(), *n));
  }
  // Leaving the rest unread resets the stream.
}

asio::awaitable<void> accept_all(std::shared_ptr<YamuxSession> s) {
  while (true) {
    auto st = co_await s->accept_stream();
    if (!st) co_return;
    if (s->open_streams() > 8) std::abort();
    asio::co_spawn(s->executor(), drain_stream(std::move(*st)), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto [peer, ours] = memory_stream_pair(io.get_executor());
  YamuxConfig cfg;
  cfg.max_streams = 8;
  cfg.accept_backlog = 4;
  auto session = YamuxSession::create(io.get_executor(), std::move(ours), YamuxRole::Server, cfg);
  session->start();
  // A stream of our own, so frames for even ids meet a live stream too.
  auto mine = session->open_stream();
  if (mine) {
    asio::co_spawn(io, drain_stream(std::move(*mine)), asio::detached);
  }
  asio::co_spawn(io, [](std::shared_ptr<YamuxSession> s) -> asio::awaitable<void> { (void)co_await s->ping(); }(session),
                 asio::detached);
  asio::co_spawn(io, accept_all(session), asio::detached);
  std::vector<std::uint8_t> input(data, data + size);
  asio::co_spawn(io, [](ByteStream& p, std::vector<std::uint8_t>& in) -> asio::awaitable<void> {
    (void)co_await p.write_all(in);
    (void)co_await p.close_write();
  }(*peer, input), asio::detached);
  while (io.poll() > 0) {
  }
  session->close();
  io.restart();
  while (io.poll() > 0) {
  }
  return 0;
}
