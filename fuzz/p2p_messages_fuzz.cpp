// Peer messages as they arrive from the gossip layer: any bytes must decode or be refused,
// and whatever decodes must encode back to the bytes it was read from (less what followed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <algorithm>

#include "p2p/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto m = tesmir::p2p::decode_message(in)) {
    const auto again = tesmir::p2p::encode_message(*m);
    if (again.size() > size || !std::equal(again.begin(), again.end(), data)) std::abort();
    if (const auto* px = std::get_if<tesmir::p2p::PeerExchange>(&*m)) (void)tesmir::p2p::decode_peer_gossip(px->payload);
  }
  if (auto g = tesmir::p2p::decode_peer_gossip(in)) {
    const auto again = tesmir::p2p::encode_peer_gossip(g->peers);
    // The version byte is kept as read; the encoder always writes 1.
    if (again.size() > size || !std::equal(again.begin() + 1, again.end(), data + 1)) std::abort();
  }
  return 0;
}
