// RPC bodies as a peer sends them on a meshsub stream: any bytes must decode or be refused,
// whatever decodes must survive a round trip through the encoder, and a router fed the body
// from a subscribed peer must neither crash nor send a frame above its size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "p2p/libp2p/gossipsub.hpp"

namespace {

using namespace tesmir::libp2p;

struct Fixture {
  std::unique_ptr<Gossipsub> router;
  std::unique_ptr<PeerId> peer;
  Fixture() {
    std::vector<std::uint8_t> seed(32, 1), other(32, 2);
    GossipsubConfig config;
    config.random_seed = 1;
    router = std::make_unique<Gossipsub>(*IdentityKey::from_seed(seed), config);
    peer = std::make_unique<PeerId>(PeerId::from_public_key(IdentityKey::from_seed(other)->public_key()));
    router->subscribe("t", GossipClock{0});
    router->add_peer(*peer, "/meshsub/1.1.0", false);
    Rpc sub;
    sub.subscriptions = {{true, "t"}};
    (void)router->handle_rpc(*peer, rpc_encode(sub), GossipClock{0});
    router->heartbeat(GossipClock{1000});
    (void)router->take_outputs();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  static std::int64_t now = 2000;
  const std::span<const std::uint8_t> in(data, size);
  if (auto rpc = rpc_decode(in)) {
    auto again = rpc_decode(rpc_encode(*rpc));
    if (!again || !(*again == *rpc)) std::abort();
  }
  (void)f.router->handle_rpc(*f.peer, in, GossipClock{now});
  now += 100;
  if (now % 1000 == 0) f.router->heartbeat(GossipClock{now});
  for (const auto& o : f.router->take_outputs())
    if (const auto* s = std::get_if<SendRpc>(&o); s && s->body().size() > f.router->config().max_transmit_size) std::abort();
  return 0;
}
