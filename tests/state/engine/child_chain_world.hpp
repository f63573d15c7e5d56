#pragma once
// The development genesis for the child-chain, namespace and node-reward tests: signed
// transactions from the funded development keys, meta values and bond locks set up the way a
// governance vote or an earlier lock creation would leave them, and the actions these tests
// build over and over.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/actions/child_chains.hpp"
#include "core/wire_fixtures.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "dag/vertex.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/planted_parents.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/node_rewards/heartbeat.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {

using tesmir::test::b32;

struct ChildChainWorld : ::testing::Test, PlantedParents {
  ChildChainWorld() : PlantedParents("child chain jump") {}
  World w;
  Timestamp now = kGenesisTs + 1000;

  // The funded keys, richest first (the richest can post a namespace bond of its own funds).
  std::vector<DevKey> keys;
  void SetUp() override {
    keys = w.keys;
    std::sort(keys.begin(), keys.end(),
              [&](const DevKey& a, const DevKey& b) { return w.balance_of(a.id) > w.balance_of(b.id); });
    ASSERT_GE(keys.size(), 4u);
    // The first transaction after genesis settles what is already due (matured seat locks
    // flow into the pool); the pool then starts empty, so that what a test pays into it or
    // out of it is all it holds.
    ASSERT_TRUE(send(rich(), {transfer(keys[1].id, 1)}));
    set_pool(0);
  }
  // The node-rewards pool set to `amount`, the difference taken from or given to the richest
  // account, so that supply is kept.
  void set_pool(Balance amount) {
    auto a = w.db->get_account(state::node_rewards_pool_account());
    ASSERT_TRUE(a && *a);
    records::Account p = **a;
    auto r = w.db->get_account(rich().id);
    ASSERT_TRUE(r && *r);
    records::Account from = **r;
    ASSERT_GE(from.balance + p.balance, amount);
    from.balance = from.balance + p.balance - amount;
    p.balance = amount;
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_account(from));
    ASSERT_TRUE(w.db->put_account(p));
    ASSERT_TRUE(w.db->commit_atomic());
  }
  const DevKey& rich() const { return keys[0]; }

  void jump(Timestamp t) { plant_vertex(w, t); }
  Result<void> send_at(const DevKey& from, std::vector<Action> actions, Timestamp ts) {
    if (ts > now) now = ts;
    Transaction t = w.tx(from, std::move(actions), ts, parents_for(w, ts));
    auto r = apply_transaction(*w.engine, t);
    if (r) follow_applied(t);
    return r;
  }
  Result<void> send(const DevKey& from, std::vector<Action> actions) { return send_at(from, std::move(actions), now += 7); }
  // The same, carrying the sender's public key, as the first transaction of a key the ledger
  // has not yet seen sign must.
  Result<void> send_with_key(const DevKey& from, std::vector<Action> actions) {
    const Timestamp ts = now += 7;
    Transaction t = w.tx(from, std::move(actions), ts, parents_for(w, ts));
    t.sender_public_key = from.public_key;
    w.sign(t, from);
    auto r = apply_transaction(*w.engine, t);
    if (r) follow_applied(t);
    return r;
  }
  // A key of its own, from a seed, that no genesis account holds.
  static DevKey new_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> s{};
    s.fill(seed);
    auto kp = crypto::mldsa44::keygen(s);
    EXPECT_TRUE(kp.has_value());
    DevKey k;
    k.seat = "new";
    k.public_key = Bytes(kp->public_key.begin(), kp->public_key.end());
    k.id = AccountId{crypto::blake3(k.public_key)};
    k.secret_key = kp->secret_key;
    return k;
  }

  void meta(std::string_view key, std::string_view value) {
    ASSERT_TRUE(w.db->put_meta(key, Bytes(value.begin(), value.end())));
  }
  std::optional<std::string> meta_text(std::string_view key) const {
    auto raw = w.db->get_meta(key);
    EXPECT_TRUE(raw);
    if (!raw || !*raw) return std::nullopt;
    return std::string((*raw)->begin(), (*raw)->end());
  }
  // A reserved slot claimed for `purpose` whose time has come (or will at `value`).
  void fire_slot(std::string_view slot, std::string_view purpose, std::uint64_t value) {
    meta(std::string(slot) + "_claim", "\"" + std::string(purpose) + "\"");
    meta(slot, std::to_string(value));
  }

  // A plain self-lock of `owner`, its amount taken from the owner's balance so that supply is
  // kept, as a lock creation would have done.
  records::TimeLockContract bond_lock(const DevKey& owner, Balance amount, std::uint8_t tag,
                                      Timestamp unlock_at = kGenesisTs + 10'000'000) {
    records::TimeLockContract l;
    l.id.bytes = crypto::blake3(std::string("bond lock ") + std::to_string(tag));
    l.sender = owner.id;
    l.recipient_key = owner.public_key;
    l.recipient_account_id = owner.id;
    l.amount = amount;
    l.unlock_at = unlock_at;
    l.created_at = kGenesisTs;
    l.status = records::timelock_status::Pending{};
    return l;
  }
  void store_lock(const records::TimeLockContract& l, bool take_from_sender = true) {
    ASSERT_TRUE(w.db->begin_atomic());
    if (take_from_sender) {
      auto a = w.db->get_account(l.sender);
      ASSERT_TRUE(a && *a && (*a)->balance >= l.amount);
      (*a)->balance -= l.amount;
      ASSERT_TRUE(w.db->put_account(**a));
    }
    ASSERT_TRUE(state::put_timelock(*w.db, l));
    ASSERT_TRUE(w.db->commit_atomic());
  }

  static Action record(std::string ns, std::string id, std::string payload,
                       std::optional<std::string> previous = std::nullopt) {
    ChildChainRecord r;
    r.namespace_ = std::move(ns);
    r.record_id = std::move(id);
    r.payload_hash = crypto::blake3(std::string_view(payload));
    r.payload = std::move(payload);
    r.previous_record_id = std::move(previous);
    return Action(std::move(r));
  }

  // A signed application of `owner` for `name` with bond `bond`.
  ChildChainRegister application(const DevKey& owner, std::string name, const Bytes32& bond) const {
    ChildChainRegister a;
    a.namespace_ = std::move(name);
    a.display_name = "Display";
    a.description = "Description";
    a.owner_pubkey = owner.public_key;
    a.bond_lock_id = bond;
    sign_application(a, owner);
    return a;
  }
  void sign_application(ChildChainRegister& a, const DevKey& owner) const {
    const Bytes32 digest = namespace_application_digest(*w.db, a).value();
    auto sig = crypto::mldsa44::sign(owner.secret_key, digest);
    EXPECT_TRUE(sig);
    a.applicant_signature = Bytes(sig->begin(), sig->end());
  }
  // The bond the development genesis requires (1,000,000 QV).
  static constexpr Balance kBond = Balance{1'000'000} * 1'000'000;
};

inline std::string outcome(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

}  // namespace tesmir::engine::testing
