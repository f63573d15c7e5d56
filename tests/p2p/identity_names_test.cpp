#include <gtest/gtest.h>

#include "p2p/node_name.hpp"
#include "p2p/protocol_identity.hpp"

namespace tesmir::p2p {
namespace {

Bytes32 root_0011() {
  Bytes32 r{};
  const std::uint8_t head[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  for (std::size_t i = 0; i < 8; ++i) r[i] = head[i];
  for (std::size_t i = 8; i < 32; ++i) r[i] = static_cast<std::uint8_t>(i * 7);
  return r;
}

TEST(ProtocolIdentity, NamesFromTheChainTag) {
  Bytes32 kinds{};
  kinds.fill(0xAB);
  const auto id = protocol_identity_from(root_0011(), kinds, "00000000deadbeef");
  EXPECT_EQ(id.chain_tag, "0011223344556677");
  EXPECT_EQ(id.topic, "tesmir-vertices-0011223344556677");
  EXPECT_EQ(id.kad_protocol, "/tesmir/kad/1.0.0/0011223344556677");
  EXPECT_EQ(id.meshsub_v11(), "/tesmir/meshsub/0011223344556677/1.1.0");
  EXPECT_EQ(id.meshsub_v10(), "/tesmir/meshsub/0011223344556677/1.0.0");
  EXPECT_EQ(id.protocol_version, "/tesmir/1.0.0/0011223344556677/abababababababab/00000000deadbeef");
  EXPECT_EQ(id.protocol_version.size(), 64u);
  EXPECT_EQ(id.topic.size(), 32u);
  EXPECT_EQ(id.kad_protocol.size(), 34u);
  // Bytes past the eighth change nothing.
  Bytes32 other = root_0011();
  other[31] ^= 0xff;
  EXPECT_EQ(protocol_identity_from(other, kinds, "x").topic, id.topic);
}

TEST(ProtocolIdentity, WithoutARootThereIsNoNetwork) {
  auto r = derive_protocol_identity(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoGenesisRootText);
  auto ok = derive_protocol_identity(root_0011());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kinds_tag.size(), 16u);
  EXPECT_EQ(ok->consensus_tag.size(), 16u);
}

TEST(ProtocolIdentity, ProtocolTag) {
  const std::string full = "/tesmir/1.0.0/0011223344556677/ABCDEFabcdef0123/0123456789abcdef/extra";
  EXPECT_EQ(protocol_tag(full, 0), "0011223344556677");
  EXPECT_EQ(protocol_tag(full, 1), "abcdefabcdef0123");
  EXPECT_EQ(protocol_tag(full, 2), "0123456789abcdef");
  EXPECT_EQ(protocol_tag("/tesmir/1.0.0/0011223344556677", 0), "0011223344556677");
  EXPECT_EQ(protocol_tag("/tesmir/1.0.0/0011223344556677", 1), std::nullopt);
  EXPECT_EQ(protocol_tag("/tesmir/1.0.0/001122334455667", 0), std::nullopt);
  EXPECT_EQ(protocol_tag("/tesmir/1.0.0/00112233445566778", 0), std::nullopt);
  EXPECT_EQ(protocol_tag("/tesmir/1.0.0/00112233445566zz", 0), std::nullopt);
  EXPECT_EQ(protocol_tag("/tesmir/1.0.0//0011223344556677", 1), "0011223344556677");
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(protocol_tag("/tesmir/1.0.0", n), std::nullopt);
    EXPECT_EQ(protocol_tag("/tesmir/2.0.0/0011223344556677/0011223344556677/0011223344556677", n), std::nullopt);
  }
}

TEST(ProtocolIdentity, GossipMessageId) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(gossip_message_id(abc), "5378393838603134665");
  EXPECT_EQ(gossip_message_id({}), "13646096770106105413");
}

TEST(NodeName, Sanitiser) {
  const std::string sixty(60, 'q');
  const std::string forty_seven(47, 'w');
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  Hill   Top  ", "Hill Top"},
      {"Gr\xc3\xbcne Wiese", "Grne Wiese"},
      {"a\tb", "ab"},
      {"Ridge's Relay-2.1", "Ridge's Relay-2.1"},
      {sixty, std::string(48, 'q')},
      {forty_seven + " x", forty_seven},
      {"a ! b", "a b"},
      {"!!!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_node_name(c.in), c.out) << c.in;
}

TEST(NodeName, AgentVersionBothWays) {
  EXPECT_EQ(agent_version("Hill Top"), "tesmir/9.5.0 (Hill Top)");
  EXPECT_EQ(agent_version("!!"), std::nullopt);
  EXPECT_EQ(parse_agent_version("tesmir/9.5.0 (Hill Top)"), "Hill Top");
  EXPECT_EQ(parse_agent_version("tesmir/whatever (Evil\nName!)"), "EvilName");
  EXPECT_EQ(parse_agent_version("other/9.5.0 (x)"), std::nullopt);
  EXPECT_EQ(parse_agent_version("tesmir/9.5.0"), std::nullopt);
  EXPECT_EQ(parse_agent_version("tesmir/9.5.0 (x"), std::nullopt);
  EXPECT_EQ(parse_agent_version("tesmir/9.5.0 ("), std::nullopt);
  EXPECT_EQ(parse_agent_version("tesmir/9.5.0 ()"), std::nullopt);
}

}  // namespace
}  // namespace tesmir::p2p
