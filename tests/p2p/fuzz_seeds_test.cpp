// The peer-message target's seed corpus: one message of each kind as a peer sends it, the
// vertex payloads real transactions in their wire form, and a peer list on its own.
#include <gtest/gtest.h>

#include "core/actions/transfer.hpp"
#include "core/transaction_record.hpp"
#include "p2p/messages.hpp"
#include "support/fuzz_seeds.hpp"

namespace tesmir::p2p {
namespace {

Bytes transfer_wire(std::uint8_t to, Balance amount) {
  Transaction tx;
  tx.timestamp = 1'800'000'000;
  tx.from.bytes.fill(0x11);
  tx.parents = {TxId{}};
  Transfer t;
  t.to.bytes.fill(to);
  t.amount = amount;
  tx.actions.push_back(Action(t));
  tx.tx_id = tx.compute_tx_id();
  return encode_transaction_wire(tx);
}

TEST(FuzzSeeds, ThePeerMessageCorpusHasEveryKindAsSent) {
  const Bytes one = transfer_wire(0x22, 5);
  const Bytes two = transfer_wire(0x33, 7);
  ASSERT_TRUE(decode_wire(one));
  TxId a, b;
  a.bytes.fill(0xa1);
  b.bytes.fill(0xb2);
  const std::vector<PeerRecord> peers = {{"/ip4/127.0.0.1/tcp/4001", 1'800'000'000}, {"/ip6/::1/tcp/4002", 7}};
  const std::vector<std::pair<std::string, P2pMessage>> messages = {
      {"new_vertex", NewVertex{one}},
      {"request_vertex", RequestVertex{a}},
      {"sync_tips", SyncTips{{a, b}}},
      {"request_tips", RequestTips{}},
      {"peer_exchange", PeerExchange{encode_peer_gossip(peers)}},
      {"backfill_request", BackfillRequest{{a}}},
      {"backfill_batch", BackfillBatch{{one, two}, 3}},
  };
  std::vector<test::FuzzSeed> seeds;
  for (const auto& [name, m] : messages) {
    seeds.push_back({name, encode_message(m)});
    auto back = decode_message(seeds.back().bytes);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, m) << name;
  }
  seeds.push_back({"peer_gossip", encode_peer_gossip(peers)});
  auto listed = decode_peer_gossip(seeds.back().bytes);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->peers, peers);
  test::hold_fuzz_seeds("p2p_messages_fuzz", seeds);
}

}  // namespace
}  // namespace tesmir::p2p
