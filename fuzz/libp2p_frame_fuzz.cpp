// Hostile bytes as varint-framed protobuf and address messages: frames are split off with a
// bound, and each body is read as a public key, a peer id and a multiaddress, in binary; the
// same bytes as text go to the multiaddress and peer-id parsers. Whatever decodes must encode
// back and decode again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "p2p/libp2p/multiaddr.hpp"
#include "p2p/libp2p/peer_id.hpp"
#include "p2p/libp2p/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesmir::libp2p;
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    auto frame = frame_decode(in, 4096);
    if (!frame || !*frame) break;
    const auto body = (*frame)->body;
    if (body.size() > 4096 || (*frame)->consumed > in.size()) std::abort();
    if (auto key = PublicKey::from_protobuf(body)) {
      auto again = PublicKey::from_protobuf(key->to_protobuf());
      if (!again || !(*again == *key)) std::abort();
      auto id = PeerId::from_public_key(*key);
      if (!id.matches(*key)) std::abort();
    }
    if (auto id = PeerId::from_bytes(body)) {
      auto back = PeerId::from_text(id->to_text());
      if (!back || !(*back == *id)) std::abort();
    }
    if (auto ma = Multiaddr::from_bytes(body)) {
      if (ma->to_bytes().size() != body.size()) std::abort();
      auto text = Multiaddr::parse(ma->to_string());
      if (!text || !(*text == *ma)) std::abort();
    }
    in = in.subspan((*frame)->consumed);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ma = Multiaddr::parse(text)) {
    auto back = Multiaddr::from_bytes(ma->to_bytes());
    if (!back || !(*back == *ma)) std::abort();
    if (Multiaddr::parse(ma->to_string()) != ma) std::abort();
  }
  if (auto id = PeerId::from_text(text)) {
    if (PeerId::from_bytes(id->bytes()) != id) std::abort();
  }
  return 0;
}
