// Hostile bytes as Noise handshake messages at each step of the XX exchange, as the identity
// payload inside them, and as a transport message. Every step must refuse or accept without
// crashing, and a refused message leaves no usable session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/libp2p/noise.hpp"

namespace {

using namespace tesmir;
using namespace tesmir::libp2p;

crypto::X25519KeyPair fixed_pair(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return *crypto::X25519KeyPair::from_secret(secret);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const auto init_s = fixed_pair(1), init_e = fixed_pair(2), resp_s = fixed_pair(3), resp_e = fixed_pair(4);
  const std::uint8_t mode = data[0] % 5;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  auto init = *XXHandshake::create(true, init_s, {}, &init_e);
  auto resp = *XXHandshake::create(false, resp_s, {}, &resp_e);
  switch (mode) {
    case 0: {  // the first message, at the responder
      if (auto p = resp.read_message(in); p) {
        if (in.size() < 32 || p->size() != in.size() - 32) std::abort();
        if (!resp.write_message({})) return 0;  // a small-order key is refused here
      }
      break;
    }
    case 1: {  // the second message, at the initiator
      auto m1 = *init.write_message({});
      (void)m1;
      if (auto p = init.read_message(in); p) {
        if (!init.remote_static()) std::abort();
        (void)verify_handshake_payload(*p, *init.remote_static());
      }
      break;
    }
    case 2: {  // the third message, at the responder, after a genuine start
      auto m1 = *init.write_message({});
      if (!resp.read_message(m1)) std::abort();
      auto m2 = *resp.write_message({});
      if (!init.read_message(m2)) std::abort();
      if (auto p = resp.read_message(in); p) {
        // Forging the third message means forging the AEAD tag.
        if (!resp.finished()) std::abort();
      } else if (resp.split()) {
        std::abort();
      }
      break;
    }
    case 3: {  // the identity payload alone
      auto any_key = fixed_pair(9);
      auto r = verify_handshake_payload(in, any_key.public_key);
      if (r && r->identity_key.type != KeyType::Ed25519) std::abort();
      break;
    }
    case 4: {  // a transport message
      std::array<std::uint8_t, 32> key{};
      CipherState cs(key);
      std::vector<std::uint8_t> out;
      if (cs.decrypt_with_ad({}, in, out)) {
        if (out.size() + kNoiseTagSize != in.size()) std::abort();
      } else if (!out.empty() || cs.nonce() != 0) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
