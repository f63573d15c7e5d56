#include "p2p/network_config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "p2p/libp2p/keys.hpp"

namespace tesmir::p2p {
namespace {

std::string peer_text(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  auto key = libp2p::IdentityKey::from_seed(seed);
  return libp2p::PeerId::from_public_key(key->public_key()).to_text();
}

EnvRead env_of(std::map<std::string, std::string> vars) {
  auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [held](const char* name) -> const char* {
    auto it = held->find(name);
    return it == held->end() ? nullptr : it->second.c_str();
  };
}

TEST(SeedPeers, FromTheEnvironment) {
  const std::string a = "/ip4/127.0.0.1/tcp/7001/p2p/" + peer_text(1);
  const std::string b = "/ip4/127.0.0.1/tcp/7002/p2p/" + peer_text(2);
  const auto ok = [&](std::map<std::string, std::string> env) { return seed_peers_from_env(env_of(std::move(env))); };
  EXPECT_EQ(ok({}).value(), std::vector<std::string>{});
  EXPECT_EQ(ok({{"TESMIR_SEED_PEERS", ""}}).value(), std::vector<std::string>{});
  EXPECT_EQ(ok({{"TESMIR_SEED_PEERS", "   "}}).value(), std::vector<std::string>{});
  EXPECT_EQ(ok({{"TESMIR_SEED_PEERS", " " + a + " , " + b + "," + a}}).value(), (std::vector<std::string>{a, b}));

  const struct {
    std::string value;
    std::size_t position;
  } holes[] = {{a + ",," + b, 1}, {a + "," + b + ",", 2}, {"," + a, 0}, {"a,,b", 1}};
  for (const auto& h : holes) {
    auto r = ok({{"TESMIR_SEED_PEERS", h.value}});
    ASSERT_FALSE(r) << h.value;
    auto* e = std::get_if<SeedPeerError::EmptyEntry>(&r.error().value);
    // "a,,b": the first piece fails to parse before the hole is reached.
    if (h.value == "a,,b") {
      EXPECT_TRUE(std::holds_alternative<SeedPeerError::NotAMultiaddr>(r.error().value));
      continue;
    }
    ASSERT_NE(e, nullptr) << h.value;
    EXPECT_EQ(e->position, h.position);
    EXPECT_EQ(e->raw, h.value);
    EXPECT_EQ(r.error().display(), "seed list entry " + std::to_string(h.position) + " is empty, in `" + h.value +
                                       "`. An empty segment is refused rather than skipped, because a hole where a seed "
                                       "used to be is indistinguishable from a seed that was never configured. Remove the "
                                       "stray comma, or unset the variable entirely to run with no seeds.");
  }
  auto bad_utf8 = ok({{"TESMIR_SEED_PEERS", "\xff"}});
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().display(),
            "environment variable TESMIR_SEED_PEERS is present but is not valid Unicode, so the seed list cannot be "
            "read. Refusing to start rather than proceed as if it were unset.");
}

TEST(SeedPeers, TheTwoParseRefusals) {
  const std::string id = peer_text(3);
  for (const std::string& t : std::vector<std::string>{"/ip4/10.0.0.1/tcp/7777", "/p2p/" + id + "/tcp/1", ""}) {
    auto r = parse_seed_multiaddr(t);
    ASSERT_FALSE(r) << t;
    ASSERT_TRUE(std::holds_alternative<SeedPeerError::MissingPeerId>(r.error().value)) << t;
    EXPECT_EQ(r.error().display(),
              "seed peer `" + t + "` parses as a multiaddr but carries no trailing `/p2p/<PeerId>`, so there is no "
              "identity to authenticate the far end against and nothing to key the bootstrap entry by. Expected "
              "something like `/dns4/seed.example.org/tcp/7777/p2p/12D3KooWSomePeerIdentityInBase58`.");
  }
  auto hostport = parse_seed_multiaddr("seed.example.org:7777");
  ASSERT_FALSE(hostport);
  ASSERT_TRUE(std::holds_alternative<SeedPeerError::NotAMultiaddr>(hostport.error().value));
  EXPECT_TRUE(hostport.error().display().starts_with("seed peer `seed.example.org:7777` is not a multiaddr ("));
  EXPECT_TRUE(hostport.error().display().ends_with(
      ". Expected something like `/dns4/seed.example.org/tcp/7777/p2p/12D3KooWSomePeerIdentityInBase58`. Set seeds with "
      "--bootstrap, --dns-seeds or TESMIR_SEED_PEERS."));
  auto good = parse_seed_multiaddr("/ip4/10.0.0.1/tcp/7777/p2p/" + id);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->first.to_text(), id);
}

TEST(SeedPeers, DialTargetsAndBootstrapPairs) {
  const std::string a = "/ip4/127.0.0.1/tcp/7001/p2p/" + peer_text(1);
  const std::string b = "/ip4/127.0.0.1/tcp/7002/p2p/" + peer_text(2);
  NetworkConfig cfg;
  cfg.bootstrap = {a, a};
  const std::vector<std::string> env = {b, a};
  EXPECT_EQ(dial_targets(cfg, env), (std::vector<std::string>{a, a, b}));
  auto pairs = parse_bootstrap_peers(dial_targets(cfg, env));
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ(pairs->at(0).second.to_string(), a);
  cfg.offline = true;
  EXPECT_TRUE(dial_targets(cfg, env).empty());
  // Offline or not, a malformed seed stops the start.
  cfg.dns_seeds = {"/ip4/1.2.3.4/tcp/1"};
  EXPECT_FALSE(check_configured_seeds(cfg, env));
  cfg.dns_seeds.clear();
  EXPECT_TRUE(check_configured_seeds(cfg, env));
}

}  // namespace
}  // namespace tesmir::p2p
