#pragma once
// A development chain for the claim ceremony and its neighbours: signed transactions of the
// funded development seats through the driver (whose conservation check runs after each),
// a clock moved by vertices the later transactions name as parents, and locks that carry a
// claim policy. Lock creation never sets a claim policy, so a lock created by a signed
// transaction gets one through the store's typed writer, its amount untouched.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/actions/timelocks.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/oracle.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {

class ClaimChain : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 20;
  std::optional<std::vector<TxId>> parents;
  Transaction last;
  std::uint16_t planted = 0;

  void SetUp() override { ASSERT_GE(w.keys.size(), 4u) << "four funded development seats are needed"; }

  const DevKey& funder() const { return w.keys[0]; }
  const DevKey& recipient() const { return w.keys[1]; }
  const DevKey& agent() const { return w.keys[2]; }
  const DevKey& challenger() const { return w.keys[3]; }

  static Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
  void meta(std::string_view key, std::string_view value) { ASSERT_TRUE(w.db->put_meta(key, text_bytes(value))); }
  void no_meta(std::string_view key) { ASSERT_TRUE(w.db->remove_meta(key)); }

  // The chain's clock moved to `t` by a vertex the later transactions name as their parent.
  void jump(Timestamp t) {
    Transaction tx;
    tx.tx_id = TxId{crypto::blake3(std::string_view("claim-chain jump"))};
    tx.tx_id.bytes[0] = static_cast<std::uint8_t>(++planted);
    tx.tx_id.bytes[1] = static_cast<std::uint8_t>(planted >> 8);
    tx.timestamp = t;
    tx.parents = parents ? *parents : w.tips();
    dag::Vertex v;
    v.transaction = tx;
    ASSERT_TRUE(w.db->put_vertex(v));
    parents = std::vector<TxId>{tx.tx_id};
    now = t;
  }

  Result<void> send(const DevKey& from, std::vector<Action> actions, Timestamp step = 3) {
    now += step;
    last = w.tx(from, std::move(actions), now, parents);
    return apply_transaction(*w.engine, last);
  }
  // Sent with the transaction timestamp exactly `at`.
  Result<void> send_at(const DevKey& from, std::vector<Action> actions, Timestamp at) {
    jump(at - 1);
    return send(from, std::move(actions), 1);
  }
  void ok(const DevKey& from, std::vector<Action> actions, Timestamp step = 3) {
    auto r = send(from, std::move(actions), step);
    ASSERT_TRUE(r) << r.error().message();
  }
  void ok_at(const DevKey& from, std::vector<Action> actions, Timestamp at) {
    auto r = send_at(from, std::move(actions), at);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Refused with exactly `want`; the sender's balance is what it was.
  void refused(const DevKey& from, std::vector<Action> actions, const std::string& want,
               std::optional<Timestamp> at = std::nullopt) {
    const auto before = w.balance_of(from.id);
    auto r = at ? send_at(from, std::move(actions), *at) : send(from, std::move(actions));
    ASSERT_FALSE(r) << "accepted; wanted: " << want;
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(w.balance_of(from.id), before);
  }

  records::TimeLockContract lock(const Bytes32& id) {
    auto l = state::get_timelock(*w.db, id);
    EXPECT_TRUE(l && *l) << crypto::hex_encode(id);
    return l && *l ? **l : records::TimeLockContract{};
  }
  records::ClaimState claim(const Bytes32& id) {
    auto c = state::get_claim_state(*w.db, id);
    EXPECT_TRUE(c && *c) << crypto::hex_encode(id);
    return c && *c ? **c : records::ClaimState{};
  }
  Balance balance(const AccountId& id) const { return w.balance_of(id); }
  Balance pool() const { return w.balance_of(state::node_rewards_pool_account()); }
  void expect_supply_whole() {
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
  }

  void price(std::uint64_t cents) {
    records::OracleSnapshot s;
    s.pair = "QV/USD";
    s.price_cents = cents;
    s.num_submissions = 3;
    s.updated_at = static_cast<std::uint64_t>(now);
    ASSERT_TRUE(state::put_oracle_snapshot(*w.db, s));
  }

  // A matured lock of `amount` from the funder to `to` with a claim policy: version 1 with an
  // organisation id, or without one (`ambiguous`). The clock stands past its unlock time.
  Bytes32 claim_lock(Balance amount, const DevKey& to, bool ambiguous = false,
                     std::optional<std::uint32_t> window_bps = std::nullopt) {
    TimeLockCreate c;
    c.recipient = to.public_key;
    c.amount = amount;
    c.unlock_at = now + 10;
    c.challenge_window_bps = window_bps;
    auto r = send(funder(), {Action(c)});
    EXPECT_TRUE(r) << r.error().message();
    const Bytes32 id = last.tx_id.bytes;
    records::TimeLockContract l = lock(id);
    l.claim_policy = 1;
    l.lock_version = 1;
    if (!ambiguous) l.org_identifier = "org";
    EXPECT_TRUE(state::put_timelock(*w.db, l));
    jump(now + 20);
    return id;
  }

  static TimeLockId lid(const Bytes32& id) { return TimeLockId{TxId{id}}; }
  static Bytes32 salt() {
    Bytes32 s{};
    s.fill(0x5a);
    return s;
  }
  static Bytes payload() { return text_bytes("the claimant's evidence"); }
  static Bytes32 commit_hash_of(const Bytes& p, const Bytes32& s) {
    crypto::Blake3Hasher h;
    h.update(p).update(s);
    return h.finalize();
  }
  static Action open(const Bytes32& id) { return Action(OpenClaim{lid(id)}); }
  static Action commit(const Bytes32& id, Balance bond) {
    return Action(SubmitClaimCommit{lid(id), commit_hash_of(payload(), salt()), bond});
  }
  static Action reveal(const Bytes32& id, Bytes p = payload()) {
    return Action(RevealClaim{lid(id), std::move(p), salt(), {}});
  }
  static Action challenge(const Bytes32& id, Balance bond) {
    Bytes32 evidence{};
    evidence.fill(0xee);
    return Action(ChallengeClaimReveal{lid(id), evidence, bond});
  }
  static Action finalize(const Bytes32& id) { return Action(FinalizeClaim{lid(id)}); }
  static Action resolve(const Bytes32& id) { return Action(ResolveAmbiguousClaim{lid(id)}); }
  static Action authorize(const AccountId& a) { return Action(AuthorizeClaimAgent{a}); }
  static Action revoke(const AccountId& a) { return Action(RevokeClaimAgent{a}); }

  // A lock carried to ClaimCommitted by the recipient itself (so no agent is needed) or by
  // the authorised agent; returns the commit's timestamp.
  Timestamp committed(const Bytes32& id, const DevKey& by, Balance bond) {
    ok(funder(), {open(id)});
    if (by.id != recipient().id) ok(recipient(), {authorize(by.id)});
    ok(by, {commit(id, bond)});
    return now;
  }
};

}  // namespace tesmir::engine::testing
