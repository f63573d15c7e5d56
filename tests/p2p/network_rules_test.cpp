#include "p2p/network_rules.hpp"

#include <gtest/gtest.h>

namespace tesmir::p2p {
namespace {

TEST(NetworkRules, KindLabels) {
  TxId id;
  for (std::size_t i = 0; i < 32; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(message_kind_label(NewVertex{Bytes(5, 1)}), "NewVertex(len=5)");
  EXPECT_EQ(message_kind_label(SyncTips{{id, id}}), "SyncTips(n=2)");
  EXPECT_EQ(message_kind_label(BackfillRequest{{id}}), "BackfillRequest(tips=1)");
  EXPECT_EQ(message_kind_label(BackfillBatch{{Bytes{}, Bytes{}, Bytes{}}, 10}), "BackfillBatch(n=3, rem=10)");
  EXPECT_EQ(message_kind_label(RequestTips{}), "RequestTips");
  // Exactly 48 characters, and complete.
  EXPECT_EQ(message_kind_label(RequestVertex{id}), "RequestVertex { tx_id: TxId(0001020304050607\u2026) }");
  EXPECT_EQ(message_kind_label(PeerExchange{Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 200, 201, 202, 203, 204, 205, 206}}),
            "PeerExchange { payload: [1, 0, 0, 0, 0, 0, 0, 0,");
}

TEST(NetworkRules, RedialBackoffAndRetryableErrors) {
  const std::uint64_t expected[] = {15, 30, 60, 120, 240, 480, 600, 600, 600};
  for (std::uint32_t a = 0; a < 9; ++a) EXPECT_EQ(redial_backoff_seconds(a), expected[a]) << a;
  EXPECT_EQ(redial_backoff_seconds(4'000'000'000u), 600u);
  EXPECT_TRUE(publish_error_is_retryable("InsufficientPeers"));
  EXPECT_TRUE(publish_error_is_retryable("NoPeers (topic)"));
  EXPECT_FALSE(publish_error_is_retryable("Duplicate"));
  EXPECT_FALSE(publish_error_is_retryable("MessageTooLarge"));
  EXPECT_EQ(publish_retry_delay_ms(0), 200u);
  EXPECT_EQ(publish_retry_delay_ms(3), 800u);
}

TEST(NetworkRules, IdentityTags) {
  const LocalTags local{"0011223344556677", "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"};
  using A = IdentityVerdict::Action;
  const struct {
    std::string pv;
    A action;
    std::size_t tag;
    std::string peer_tag;
  } cases[] = {
      {"/tesmir/1.0.0/0011223344556677/aaaaaaaaaaaaaaaa/bbbbbbbbbbbbbbbb", A::Admit, 0, ""},
      {"/tesmir/1.0.0/0011223344556677/AAAAAAAAAAAAAAAA/bbbbbbbbbbbbbbbb", A::Admit, 0, ""},
      {"/tesmir/1.0.0/ffff223344556677/aaaaaaaaaaaaaaaa/bbbbbbbbbbbbbbbb", A::Ban, 0, "ffff223344556677"},
      {"/ipfs/0.1.0", A::Ban, 0, "none"},
      {"/tesmir/1.0.0/0011223344556677/cccccccccccccccc/bbbbbbbbbbbbbbbb", A::Disconnect, 1, "cccccccccccccccc"},
      {"/tesmir/1.0.0/0011223344556677/aaaaaaaaaaaaaaaa", A::Disconnect, 2, "none"},
  };
  for (const auto& c : cases) {
    const auto v = judge_identity(c.pv, local);
    EXPECT_EQ(v.action, c.action) << c.pv;
    if (c.action != A::Admit) {
      EXPECT_EQ(v.failed_tag, c.tag) << c.pv;
      EXPECT_EQ(v.peer_tag, c.peer_tag) << c.pv;
    }
  }
}

}  // namespace
}  // namespace tesmir::p2p
