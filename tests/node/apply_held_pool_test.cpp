// The held pool on its own: bounds, fairness between peers, age, duplicates and release order.
#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "node/held_pool.hpp"

namespace tesmir::node {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Distinct unsigned transactions: the pool only encodes and orders them.
Transaction vertex(std::uint32_t n, Timestamp ts = 1'789'040'100, Nonce nonce = 0, std::size_t padding = 0) {
  Transaction t;
  t.timestamp = ts;
  t.nonce = nonce;
  t.tx_id.bytes[0] = static_cast<std::uint8_t>(n);
  t.tx_id.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  t.tx_id.bytes[2] = static_cast<std::uint8_t>(n >> 16);
  if (padding) t.signatures = {TaggedSignature{1, Bytes{}, Bytes(padding, 1)}};
  return t;
}

TxId parent(std::uint8_t b) {
  TxId p;
  p.bytes.fill(b);
  return p;
}

struct FakeTime {
  SteadyClock::time_point t = SteadyClock::time_point(std::chrono::hours(1000));
  HeldPool::Now now() {
    return [this] { return t; };
  }
};

TEST(HeldPool, TheEntryPastTheCountEvictsTheHeaviestPeersOldest) {
  FakeTime time;
  HeldPool pool(HeldLimits{}, time.now());
  // peer-b holds the most; peer-a's entries are older than all of peer-b's.
  std::uint32_t n = 0;
  for (int i = 0; i < 3'000; ++i) pool.park(vertex(n++), "peer-a", parent(1));
  std::vector<Transaction> b_first;
  for (int i = 0; i < 5'192; ++i) {
    Transaction v = vertex(n++);
    if (i == 0) b_first.push_back(v);
    ASSERT_EQ(pool.park(std::move(v), "peer-b", parent(2)).kind, ParkOutcome::Kind::Parked);
  }
  ASSERT_EQ(pool.len(), 8'192u);
  const Bytes32 b_oldest = crypto::blake3(encode_transaction_wire(b_first[0]));
  auto out = pool.park(vertex(n++), "peer-c", parent(3));
  EXPECT_EQ(out.kind, ParkOutcome::Kind::Parked);
  EXPECT_EQ(out.evicted, 1u);
  EXPECT_EQ(out.expired, 0u);
  EXPECT_EQ(pool.len(), 8'192u);
  EXPECT_FALSE(pool.holds(b_oldest));
  EXPECT_EQ(pool.peer_count("peer-a"), 3'000u);
  EXPECT_EQ(pool.peer_count("peer-b"), 5'191u);
  EXPECT_EQ(pool.peer_count("peer-c"), 1u);
}

TEST(HeldPool, APeerTieGivesUpTheOlderOfTheirOldest) {
  FakeTime time;
  HeldPool pool(HeldLimits{4, HELD_MAX_BYTES, HELD_TTL_SECS}, time.now());
  pool.park(vertex(1), "x", parent(1));
  pool.park(vertex(2), "y", parent(1));
  pool.park(vertex(3), "y", parent(1));
  pool.park(vertex(4), "x", parent(1));
  pool.park(vertex(5), "z", parent(1));  // x and y tie at 2: x's oldest (1) is older than y's (2)
  EXPECT_FALSE(pool.holds(crypto::blake3(encode_transaction_wire(vertex(1)))));
  EXPECT_TRUE(pool.holds(crypto::blake3(encode_transaction_wire(vertex(2)))));
  EXPECT_EQ(pool.peer_count("x"), 1u);
  EXPECT_EQ(pool.peer_count("z"), 1u);
}

TEST(HeldPool, AgeBytesAndDuplicates) {
  FakeTime time;
  HeldPool pool(HeldLimits{}, time.now());
  pool.park(vertex(1), "a", parent(1));
  time.t += std::chrono::seconds(1);
  pool.park(vertex(2), "b", parent(1));
  time.t += std::chrono::seconds(1'199);
  // vertex 1 is now 1,200 s old and goes with the next park; vertex 2 (1,199 s) stays.
  auto out = pool.park(vertex(3), "c", parent(1));
  EXPECT_EQ(out.expired, 1u);
  EXPECT_EQ(pool.len(), 2u);
  EXPECT_EQ(pool.peer_count("a"), 0u);

  // The same bytes from another peer are a duplicate; the entry stays under its first peer.
  EXPECT_EQ(pool.park(vertex(2), "d", parent(1)).kind, ParkOutcome::Kind::Duplicate);
  EXPECT_EQ(pool.peer_count("b"), 1u);
  EXPECT_EQ(pool.peer_count("d"), 0u);

  // Byte bound: an encoding of exactly the bound is parked after evicting the rest; one
  // byte more is refused outright.
  const std::uint64_t small = encode_transaction_wire(vertex(9)).size();
  HeldPool tight(HeldLimits{HELD_MAX, 4 * small, HELD_TTL_SECS}, time.now());
  tight.park(vertex(9), "a", parent(1));
  tight.park(vertex(10), "a", parent(1));
  Transaction exact = vertex(11);
  exact.signatures = {TaggedSignature{1, Bytes{}, Bytes{}}};
  const std::uint64_t base = encode_transaction_wire(exact).size();
  exact.signatures[0].signature.resize(4 * small - base);
  ASSERT_EQ(encode_transaction_wire(exact).size(), 4 * small);
  Transaction over = exact;
  over.signatures[0].signature.push_back(0);
  EXPECT_EQ(tight.park(over, "b", parent(1)).kind, ParkOutcome::Kind::NotParkable);
  EXPECT_EQ(tight.len(), 2u);
  auto fit = tight.park(exact, "b", parent(1));
  EXPECT_EQ(fit.kind, ParkOutcome::Kind::Parked);
  EXPECT_EQ(fit.evicted, 2u);
  EXPECT_EQ(tight.held_bytes(), 4 * small);

  EXPECT_EQ(HeldPool(HeldLimits{0, HELD_MAX_BYTES, HELD_TTL_SECS}).park(vertex(1), "a", parent(1)).kind,
            ParkOutcome::Kind::NotParkable);
}

TEST(HeldPool, ChildrenComeBackInTimestampNonceIdOrderAndStalePairsAreSkipped) {
  FakeTime time;
  HeldPool pool(HeldLimits{}, time.now());
  pool.park(vertex(7, 300, 0), "a", parent(1));
  pool.park(vertex(6, 100, 5), "b", parent(1));
  pool.park(vertex(5, 100, 2), "a", parent(1));
  pool.park(vertex(4, 100, 2), "a", parent(1));
  pool.park(vertex(3, 50, 9), "c", parent(2));
  auto kids = pool.take_children(parent(1));
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids[0].transaction.tx_id.bytes[0], 4);
  EXPECT_EQ(kids[1].transaction.tx_id.bytes[0], 5);
  EXPECT_EQ(kids[2].transaction.tx_id.bytes[0], 6);
  EXPECT_EQ(kids[3].transaction.tx_id.bytes[0], 7);
  EXPECT_EQ(kids[0].peer, "a");
  EXPECT_TRUE(pool.take_children(parent(1)).empty());
  EXPECT_EQ(pool.len(), 1u);

  // A removed entry whose peer still holds others leaves a stale pair, dropped when met.
  HeldPool p2(HeldLimits{}, time.now());
  p2.park(vertex(1), "a", parent(1));
  p2.park(vertex(2), "a", parent(2));
  ASSERT_EQ(p2.queued(), 2u);
  p2.take_children(parent(1));
  EXPECT_EQ(p2.queued(), 2u);
  auto oldest = p2.peek_oldest_for_peer("a");
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->first, crypto::blake3(encode_transaction_wire(vertex(2))));
  EXPECT_EQ(p2.queued(), 1u);
  // Parked again under a new generation, the old pair of the same key is stale too.
  auto again = p2.take_children(parent(2));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(p2.queued(), 0u);
}

TEST(HeldPool, CompactionKeepsStalePairsBounded) {
  FakeTime time;
  HeldPool pool(HeldLimits{}, time.now());
  pool.park(vertex(0), "a", parent(9));  // keeps peer a's queue alive
  for (std::uint32_t i = 1; i <= 3'000; ++i) {
    pool.park(vertex(i), "a", parent(1));
    pool.take_children(parent(1));
    ASSERT_LE(pool.queued(), 2 * (pool.len() + 1) + 1'024);  // the bound after the park, before the take
  }
  EXPECT_EQ(pool.len(), 1u);
}

}  // namespace
}  // namespace tesmir::node
