// Sign of life and guardians on the development genesis: locks created with a guardian, a
// one-day interval and a one-day grace period, attested by their grantor and claimed by their
// guardian at the edges the record's own times give.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/actions/timelocks.hpp"
#include "dag/vertex.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/families/timelocks/verbs.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace sign_of_life_cases {

namespace st = records::timelock_status;

class GuardedLocks : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 20;
  std::optional<std::vector<TxId>> parents;
  std::uint8_t jumps = 0;

  void SetUp() override { ASSERT_GE(w.keys.size(), 4u); }
  const DevKey& grantor() { return w.keys[0]; }
  const DevKey& guardian() { return w.keys[2]; }

  // A vertex at `t`, and a transaction of `from` stamped `t + late` on it.
  Result<void> at(Timestamp t, const DevKey& from, std::vector<Action> actions, Timestamp late = 0) {
    Transaction v;
    v.tx_id = TxId{crypto::blake3(std::string_view("guardian jump"))};
    v.tx_id.bytes[0] = ++jumps;
    v.timestamp = t;
    v.parents = parents ? *parents : w.tips();
    dag::Vertex vertex;
    vertex.transaction = v;
    EXPECT_TRUE(w.db->put_vertex(vertex));
    parents = std::vector<TxId>{v.tx_id};
    now = t + late;
    const Transaction tx = w.tx(from, std::move(actions), now, parents);
    auto r = apply_transaction(*w.engine, tx);
    if (r) parents = std::vector<TxId>{tx.tx_id};
    return r;
  }
  void ok_at(Timestamp t, const DevKey& from, std::vector<Action> actions) {
    auto r = at(t, from, std::move(actions));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string refused_at(Timestamp t, const DevKey& from, std::vector<Action> actions, Timestamp late = 0) {
    auto r = at(t, from, std::move(actions), late);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  }

  // `n` guarded locks of the grantor to keys[1], created in one transaction.
  std::vector<Bytes32> create(std::size_t n, std::optional<std::uint64_t> guardian_until = std::nullopt) {
    std::vector<Action> actions;
    for (std::size_t i = 0; i < n; ++i) {
      TimeLockCreate c;
      c.recipient = w.keys[1].public_key;
      c.amount = 20'000;
      c.unlock_at = now + 10 * 86'400;
      c.claim_window_secs = 20 * 86'400;
      c.guardian_pubkey = guardian().public_key;
      c.sign_of_life_interval_days = 1;
      c.sign_of_life_grace_days = 1;
      c.guardian_until = guardian_until;
      actions.push_back(Action(c));
    }
    now += 3;
    const Transaction tx = w.tx(grantor(), std::move(actions), now, parents);
    auto r = apply_transaction(*w.engine, tx);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    parents = std::vector<TxId>{tx.tx_id};
    std::vector<Bytes32> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(time_lock_id(tx.tx_id, static_cast<std::uint32_t>(i)));
    return ids;
  }
  records::SignOfLifeRecord record(const Bytes32& id) {
    const std::string key = crypto::hex_encode(id);
    auto r = state::get_sign_of_life(*w.db, Bytes(key.begin(), key.end()));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : records::SignOfLifeRecord{};
  }
  static Timestamp grace_end(const records::SignOfLifeRecord& r) { return static_cast<Timestamp>(r.next_due + 86'400); }
  static Action attest(const Bytes32& id) { return Action(SignOfLifeAttest{TimeLockId{TxId{id}}}); }
  static Action claim(const Bytes32& id) { return Action(GuardianClaim{TimeLockId{TxId{id}}}); }
};

using SignOfLifeChain = GuardedLocks;

TEST_F(SignOfLifeChain, AttestsUntilTheGraceEndAndOnlyWhenFresh) {
  const auto ids = create(3);
  const Timestamp end = grace_end(record(ids[0]));
  // The chain's clock moved on past the band since the parent the attestation names.
  ok_at(end - 600, w.keys[3], {transfer(w.keys[1].id, 1)});
  const std::vector<TxId> old = *parents;
  ok_at(end - 200, w.keys[3], {transfer(w.keys[1].id, 1)});
  auto stale = apply_transaction(*w.engine, w.tx(grantor(), {attest(ids[0])}, end - 590, old));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            fmt::format("sign-of-life attestation for lock {} is stale: it is being stamped at chain time {}, but the "
                        "newest parent it signed over is dated {}, 400 seconds behind the sealed admission band of 300s. "
                        "An attestation asserts the grantor is present NOW, so it must name parents that were current "
                        "when it was signed. Re-sign against the current frontier.",
                        crypto::hex_encode(ids[0]), end - 200, end - 600));
  EXPECT_EQ(refused_at(end - 1, grantor(), {attest(ids[0]), attest(ids[0])}),
            TesmirError::TimeLockAlreadyClaimed().message());
  EXPECT_EQ(refused_at(end - 1, w.keys[1], {attest(ids[0])}), TesmirError::SignOfLifeNotGrantor().message());
  ok_at(end - 1, grantor(), {attest(ids[0])});
  const records::SignOfLifeRecord r = record(ids[0]);
  EXPECT_EQ(r.last_attestation, static_cast<std::uint64_t>(end - 1));
  EXPECT_EQ(r.next_due, static_cast<std::uint64_t>(end - 1 + 86'400));
  EXPECT_EQ(r.responsible, "Grantor");
  EXPECT_EQ(refused_at(end, grantor(), {attest(ids[1])}),
            TesmirError::SignOfLifeAlreadyTransitioned(ErrorText(crypto::hex_encode(ids[1]))).message());
}

using GuardianChain = GuardedLocks;

TEST_F(GuardianChain, ClaimsFromTheGraceEndWhileItsAuthorityLasts) {
  const auto ids = create(2);
  const Timestamp end = grace_end(record(ids[0]));
  const std::string key = crypto::hex_encode(ids[0]);
  // Locks whose guardians' authority ends 50 s after their grace.
  const Timestamp created = now + 3;
  const auto limited = create(2, static_cast<std::uint64_t>(created + 2 * 86'400 + 50));
  const Timestamp limited_end = grace_end(record(limited[0]));
  ASSERT_EQ(limited_end, created + 2 * 86'400);
  EXPECT_EQ(refused_at(end - 1, guardian(), {claim(ids[0])}),
            TesmirError::GuardianClaimNotTransitioned(ErrorText(key), static_cast<std::uint64_t>(end),
                                                      static_cast<std::uint64_t>(end - 1))
                .message());
  EXPECT_EQ(refused_at(end, w.keys[3], {claim(ids[0])}), TesmirError::GuardianClaimNotGuardian(ErrorText(key)).message());
  const Balance g0 = w.balance_of(guardian().id);
  EXPECT_EQ(refused_at(end, guardian(), {claim(ids[0]), attest(ids[0])}), TesmirError::TimeLockAlreadyClaimed().message());
  ok_at(end, guardian(), {claim(ids[0])});
  EXPECT_EQ(w.balance_of(guardian().id), g0 + 20'000);
  auto l = state::get_timelock(*w.db, ids[0]);
  ASSERT_TRUE(l && *l);
  EXPECT_TRUE(std::holds_alternative<st::Claimed>((*l)->status));
  EXPECT_EQ(record(ids[0]).status, records::SignOfLifeStatus::Transitioned);
  EXPECT_EQ(record(ids[0]).responsible, "Guardian");

  ok_at(limited_end + 50, guardian(), {claim(limited[0])});
  EXPECT_EQ(refused_at(limited_end + 51, guardian(), {claim(limited[1])}),
            TesmirError::GuardianAuthorityExpired(ErrorText(crypto::hex_encode(limited[1])),
                                                  static_cast<std::uint64_t>(limited_end + 50))
                .message());
}

TEST_F(GuardianChain, ResignLeavesTheFuseWhereItWas) {
  const auto ids = create(1);
  const records::SignOfLifeRecord before = record(ids[0]);
  const Action resign(GuardianRotate{TimeLockId{TxId{ids[0]}}, guardian_rotation_op::Resign{}});
  EXPECT_EQ(refused_at(now + 10, w.keys[3], {resign}),
            TesmirError::GuardianResignNotGuardian(ErrorText(crypto::hex_encode(ids[0]))).message());
  ok_at(now + 10, guardian(), {resign});
  const records::SignOfLifeRecord after = record(ids[0]);
  EXPECT_FALSE(after.guardian_pubkey);
  EXPECT_EQ(after.next_due, before.next_due);
  EXPECT_EQ(after.last_attestation, before.last_attestation);
}

// Every grantor operation changes what it names and counts as a sign of life; anyone else
// sending it is refused with nothing changed.
TEST_F(GuardianChain, GrantorRotationsChangeTheGuardianshipAndRefreshTheFuse) {
  namespace op = guardian_rotation_op;
  const DilithiumPublicKey other = w.keys[3].public_key;
  struct Case {
    const char* name;
    GuardianRotationOp op;
    std::function<void(const records::SignOfLifeRecord&, const records::TimeLockContract&)> check;
  };
  const std::vector<Case> cases = {
      {"new primary", op::SetPrimary{other},
       [&](const records::SignOfLifeRecord& r, const records::TimeLockContract&) { EXPECT_EQ(r.guardian_pubkey, other); }},
      {"no primary", op::SetPrimary{std::nullopt},
       [](const records::SignOfLifeRecord& r, const records::TimeLockContract&) { EXPECT_FALSE(r.guardian_pubkey); }},
      {"new alternate", op::SetAlternate{other},
       [&](const records::SignOfLifeRecord& r, const records::TimeLockContract&) {
         EXPECT_EQ(r.alt_guardian_pubkey, other);
         EXPECT_EQ(r.guardian_pubkey, guardian().public_key);
       }},
      {"authority until a past time, stored as given", op::SetGuardianUntil{std::uint64_t{5}},
       [](const records::SignOfLifeRecord& r, const records::TimeLockContract&) {
         EXPECT_EQ(r.guardian_until, std::optional<std::uint64_t>(5));
       }},
      {"executor threshold", op::SetExecutorThreshold{std::uint8_t{7}},
       [](const records::SignOfLifeRecord&, const records::TimeLockContract& l) {
         EXPECT_EQ(l.executor_threshold, std::optional<std::uint8_t>(7));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ids = create(1);
    const records::SignOfLifeRecord before = record(ids[0]);
    const Action rotate(GuardianRotate{TimeLockId{TxId{ids[0]}}, c.op});
    for (const DevKey* stranger : std::initializer_list<const DevKey*>{&guardian(), &w.keys[3]})
      EXPECT_EQ(refused_at(now + 3'600, *stranger, {rotate}),
                TesmirError::GuardianRotateNotGrantor(ErrorText(crypto::hex_encode(ids[0]))).message());
    EXPECT_EQ(record(ids[0]), before);
    ok_at(now + 3'600, grantor(), {rotate});
    const records::SignOfLifeRecord after = record(ids[0]);
    EXPECT_EQ(after.last_attestation, static_cast<std::uint64_t>(now));
    EXPECT_EQ(after.next_due, static_cast<std::uint64_t>(now) + 86'400);
    auto lock = state::get_timelock(*w.db, ids[0]);
    ASSERT_TRUE(lock && *lock);
    c.check(after, **lock);
  }
}

}  // namespace sign_of_life_cases
}  // namespace
}  // namespace tesmir::engine::testing
