#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "p2p/time_quarantine.hpp"

namespace tesmir::p2p {
namespace {

constexpr std::int64_t kNow = 1'789'040'036;

Transaction tx_at(std::int64_t ts, std::uint8_t id, std::size_t padding = 0) {
  Transaction t;
  t.timestamp = ts;
  t.tx_id.bytes[0] = id;
  t.tx_id.bytes[1] = static_cast<std::uint8_t>(ts);
  if (padding) t.signatures = {TaggedSignature{1, Bytes{}, Bytes(padding, 0xAB)}};
  return t;
}

bool admitted(const QuarantineOutcome& o) { return std::holds_alternative<Admit>(o); }

std::vector<std::int64_t> timestamps(const std::vector<Transaction>& txs) {
  std::vector<std::int64_t> out;
  for (const auto& t : txs) out.push_back(t.timestamp);
  return out;
}

TEST(TimeQuarantine, HoldsPastTheSkewAndReleasesOnceTheClockCatchesUp) {
  FixedClock clock(kNow);
  Quarantine q(300, clock);
  EXPECT_TRUE(admitted(q.hold(tx_at(kNow + 300, 1))));
  EXPECT_TRUE(admitted(q.hold(tx_at(-1, 2))));
  EXPECT_TRUE(admitted(q.hold(tx_at(0, 3))));

  auto held = q.hold(tx_at(kNow + 301, 4));
  ASSERT_TRUE(std::holds_alternative<Held>(held));
  const Held& h = std::get<Held>(held);
  EXPECT_EQ(h.claimed_time, kNow + 301);
  EXPECT_EQ(h.local_time, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(h.skew_threshold_secs, 300u);
  EXPECT_EQ(q.len(), 1u);

  EXPECT_TRUE(q.release_due().empty());
  clock.set(kNow + 1);
  auto out = q.release_due();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, kNow + 301);
  EXPECT_EQ(q.len(), 0u);
  EXPECT_EQ(q.held_bytes(), 0u);
}

TEST(TimeQuarantine, ReleasesInTimestampThenIdOrderAndCountsADuplicateOnce) {
  FixedClock clock(kNow);
  Quarantine q(300, clock);
  for (std::int64_t d : {900, 400, 700, 400}) (void)q.hold(tx_at(kNow + d, static_cast<std::uint8_t>(d / 100)));
  (void)q.hold(tx_at(kNow + 400, 0));  // same time, smaller id
  EXPECT_EQ(q.len(), 4u);             // the second 400 was the same key
  const std::uint64_t one = tx_at(kNow + 400, 0).wire_len();
  EXPECT_EQ(q.held_bytes(), 4 * one);
  clock.set(kNow + 600);
  auto out = q.release_due();
  ASSERT_EQ(timestamps(out), (std::vector<std::int64_t>{kNow + 400, kNow + 400, kNow + 700, kNow + 900}));
  EXPECT_EQ(out[0].tx_id.bytes[0], 0);
  EXPECT_EQ(out[1].tx_id.bytes[0], 4);
}

TEST(TimeQuarantine, FullByCountEvictsTheLatestClaimEvenForALaterNewcomer) {
  FixedClock clock(kNow);
  Quarantine q(300, clock);
  for (int i = 0; i < 1'024; ++i) (void)q.hold(tx_at(kNow + 1'000 + i, static_cast<std::uint8_t>(i)));
  ASSERT_EQ(q.len(), 1'024u);
  (void)q.hold(tx_at(kNow + 5'000, 0xEE));
  EXPECT_EQ(q.len(), 1'024u);
  clock.set(kNow + 10'000);
  auto out = q.release_due();
  ASSERT_EQ(out.size(), 1'024u);
  EXPECT_EQ(out.back().timestamp, kNow + 5'000);  // the newcomer stayed
  EXPECT_EQ(out[out.size() - 2].timestamp, kNow + 1'000 + 1'022);  // the latest old one went
}

TEST(TimeQuarantine, ByteCapEvictsLatestFirstAndRefusesAnOversizeNewcomerAlone) {
  FixedClock clock(kNow);
  Quarantine q(300, clock);
  const std::size_t big = 3'000'000;
  for (int i = 0; i < 3; ++i) (void)q.hold(tx_at(kNow + 1'000 + i, static_cast<std::uint8_t>(i), big));
  EXPECT_EQ(q.len(), 2u);  // the third does not fit beside two: the latest of them went
  (void)q.hold(tx_at(kNow + 999, 9, big));
  ASSERT_EQ(q.len(), 2u);

  // One that could never fit changes nothing and is still reported as held.
  const std::uint64_t bytes = q.held_bytes();
  auto o = q.hold(tx_at(kNow + 2'000, 7, QUARANTINE_MAX_BYTES + 1));
  EXPECT_TRUE(std::holds_alternative<Held>(o));
  EXPECT_EQ(q.len(), 2u);
  EXPECT_EQ(q.held_bytes(), bytes);
  clock.set(kNow + 5'000);
  EXPECT_EQ(timestamps(q.release_due()), (std::vector<std::int64_t>{kNow + 999, kNow + 1'000}));
}

TEST(TimeQuarantine, AClockBeforeTheEpochCountsAsZero) {
  FixedClock clock(-50);
  Quarantine q(300, clock);
  EXPECT_TRUE(admitted(q.hold(tx_at(300, 1))));
  EXPECT_FALSE(admitted(q.hold(tx_at(301, 2))));
}

}  // namespace
}  // namespace tesmir::p2p
