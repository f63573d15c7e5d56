// The one-way latches and gates of governance on the development genesis: the genesis
// governance sunset and the hybrid authority with their latch readers, the founder's sealed
// pair and its sunset over a multi-key governance account, and the bounds the apply gate and
// the maturation guards hold a value to.
#include <gtest/gtest.h>

#include "core/actions/groups.hpp"
#include "core/json/codec.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/families/governance/bounds.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/state_values.hpp"
#include "state/stores/governance/authority_schedules.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::engine::testing {
namespace {
namespace activation_latches_cases {

// The tests put governance rows into a state either directly, with put and edit, or through signed
// governance transactions, and compare the exact refusal text or stored bytes that follow. A
// parameter change sent without a time of its own is only scheduled by its transaction; it takes
// effect when a later tick carries the world to that transaction's timestamp plus kDelay. Directly
// written rows bypass that path, which is how the tests reach malformed latches and sunsets placed
// close to the clock. Tests that need state build their own GovWorld, so no rows carry over from
// one test to another.
constexpr Timestamp kDelay = 14'400;

// Gives the eight raw bytes in which a latch is stored, as a string. The value 5 contains zero
// bytes, so the string is built from the iterator range; reading it as a C string would cut it
// short. The slots themselves hold decimal text, so a slot and its latch are compared in different
// forms.
std::string be64_text(std::uint64_t v) {
  const auto b = be64_of(v);
  return std::string(b.begin(), b.end());
}

// Builds the parameter name that claims a slot for a purpose when it is set to 1 through
// governance. Later tests write the claim straight into the state instead, as a row named after
// the slot plus "_claim" that holds the purpose as a JSON string.
std::string claim(std::string_view slot, std::string_view purpose) {
  return std::string(slot) + "_claim:" + std::string(purpose);
}

// Reads the sealed deadline that the cases are placed around. A missing or unreadable deadline
// marks the test as failed and yields 0, so that the caller does not dereference an empty result.
Timestamp founder_sunset(const GovWorld& w) {
  auto s = state::founder_authority_sunset_at(*w.db);
  EXPECT_TRUE(s && *s);
  return s && *s ? **s : 0;
}

// Flattens a result into one string, so that errors, times and yes-or-no answers can be compared
// in the same way. An optional timestamp becomes its decimal text or "none"; another type is read
// by its truth value, which here means bool.
template <class T>
std::string answer_of(const Result<T>& r) {
  if (!r) return r.error().message();
  // The choice has to be made at compile time: `**r` is valid for an optional timestamp but would
  // not compile for a bool.
  if constexpr (std::is_same_v<T, std::optional<Timestamp>>) return *r ? std::to_string(**r) : "none";
  else return *r ? "true" : "false";
}

// ---- the latch readers

TEST(ActivationLatchesReaders, AStoredLatchIsReadStrictlyAndBindsTheSlot) {
  GovWorld w;
  const Timestamp f = founder_sunset(w);
  struct Case {
    std::string_view key;
    std::string value;
    std::string expect;
  };
  // The G1 cases sit on both sides of the deadline f: f itself is refused and f - 1 is read back.
  // A value with the top bit set counts as not preceding the deadline for G1 and as negative for
  // the hybrid latch. A text one byte short or one byte long is refused before its value matters.
  const std::vector<Case> cases = {
      {kG1LatchKey, be64_text(f), "storage error: G1 latch must precede the founder deadline"},
      {kG1LatchKey, be64_text(std::uint64_t{1} << 63), "storage error: G1 latch must precede the founder deadline"},
      {kG1LatchKey, be64_text(f).substr(1), "storage error: G1 latch is not eight bytes"},
      {kG1LatchKey, be64_text(f - 1), std::to_string(f - 1)},
      {kHybridLatchKey, be64_text(5) + "x", "storage error: hybrid authority latch is not eight bytes"},
      {kHybridLatchKey, be64_text(std::uint64_t{1} << 63), "storage error: negative hybrid authority activation"},
      {kHybridLatchKey, be64_text(5), "5"},
  };
  for (const auto& c : cases) {
    // The row is written past governance and taken out again at the end of the pass, because both
    // latches are read from the same state and a leftover would reach the next case or the checks
    // after the loop.
    w.put(c.key, c.value);
    const auto got = c.key == kG1LatchKey ? answer_of(genesis_governance_sunset_latched_at(*w.db))
                                          : answer_of(hybrid_authority_latched_at(*w.db));
    EXPECT_EQ(got, c.expect) << c.key << " " << c.expect;
    w.put(c.key, std::nullopt);
  }

  // A G1 latch puts the sunset in force at once; an unreadable one is never "not in force".
  w.put(kG1LatchKey, be64_text(f - 1));
  // The time asked about is 0, long before the latched f - 1, and the answer is still true: the
  // presence of a readable latch decides, not a comparison with the current time.
  EXPECT_EQ(answer_of(genesis_governance_sunset_active(*w.db, 0)), "true");
  w.put(kG1LatchKey, be64_text(f));
  EXPECT_EQ(answer_of(genesis_governance_sunset_active(*w.db, 0)), "storage error: G1 latch must precede the founder deadline");
  w.put(kG1LatchKey, std::nullopt);

  // A hybrid latch admits only the latched value, and only for its own slot.
  w.put(kHybridLatchKey, be64_text(2'000'000'000));
  EXPECT_EQ(answer_of(hybrid_activation_write_allowed(*w.db, kHybridSlot, 2'000'000'000, 0)), "true");
  EXPECT_EQ(answer_of(hybrid_activation_write_allowed(*w.db, kHybridSlot, 2'000'000'001, 0)), "false");
  EXPECT_EQ(answer_of(hybrid_activation_write_allowed(*w.db, "reserved_activation_ts_47", 1, 0)), "true");
}

// ---- the latches through governance

class ActivationLatchesGovernance : public ::testing::Test {
 protected:
  GovWorld w;
  // Sends one action as a governance transaction of its own and answers "ok" or the refusal text.
  // Tests that need to know the activation time take the timestamp themselves and call gov_run
  // directly.
  std::string run(Action a) { return message_of(w.gov_run(std::move(a))); }
};

TEST_F(ActivationLatchesGovernance, TheSunsetMustPrecedeTheFounderDeadlineAndLatchesAtItsTime) {
  const Timestamp f = founder_sunset(w);
  // The value f - 1 would satisfy the deadline, so this refusal comes from the missing claim
  // alone. Once the claim is made, the next attempt is judged as a sunset and f itself is refused,
  // since the rule is strictly earlier.
  EXPECT_EQ(run(param_update(std::string(kG1Slot), f - 1)),
            TesmirError::ReservedSlotUnclaimed(ErrorText(std::string(kG1Slot))).message());
  ASSERT_EQ(run(param_update(claim(kG1Slot, kG1Purpose), 1)), "ok");
  EXPECT_EQ(run(param_update(std::string(kG1Slot), f)), "G1 activation must precede the sealed founder deadline");

  // The value written and the moment the change matures are made the same instant g = t + kDelay.
  // The tick at g - 1 must therefore leave no latch, and the tick at g must produce both the slot
  // and the latch.
  const Timestamp t = w.next();
  const Timestamp g = t + kDelay;
  ASSERT_EQ(message_of(w.gov_run({param_update(std::string(kG1Slot), static_cast<u128>(g))}, t)), "ok");
  ASSERT_EQ(message_of(w.tick(g - 1)), "ok");
  EXPECT_FALSE(w.has(kG1LatchKey));
  ASSERT_EQ(message_of(w.tick(g)), "ok");
  EXPECT_EQ(w.meta(kG1Slot), std::to_string(g));
  EXPECT_EQ(w.meta(kG1LatchKey), be64_text(static_cast<std::uint64_t>(g)));
  w.expect_root_recomputes();

  // Under the sunset every schedule records whether keys other than the sealed ones signed.
  ASSERT_EQ(run(param_update("relic_royalty_max_bps", 10)), "ok");
  // The royalty change has been admitted but not matured, so its pending row still exists and can
  // be searched for the flag.
  EXPECT_NE(w.meta("scheduled_governance:relic_royalty_max_bps").find(R"("g1_successor_quorum":true)"),
            std::string::npos)
      << w.meta("scheduled_governance:relic_royalty_max_bps");
}

TEST_F(ActivationLatchesGovernance, ASlotClaimedForAnotherPurposeIsNotTheSunset) {
  const Timestamp f = founder_sunset(w);
  ASSERT_EQ(run(param_update(claim(kG1Slot, "other_v1"), 1)), "ok");
  // The value f + 10 lies past the founder's deadline and is accepted all the same: the deadline
  // rule follows the purpose a slot was claimed for, not the name of the slot.
  EXPECT_EQ(run(param_update(std::string(kG1Slot), f + 10)), "ok");
}

TEST_F(ActivationLatchesGovernance, AHybridAuthorityInForceCannotBeRetimed) {
  ASSERT_EQ(run(param_update(claim(kHybridSlot, kHybridPurpose), 1)), "ok");
  const Timestamp t = w.next();
  const Timestamp v = t + kDelay;
  ASSERT_EQ(message_of(w.gov_run({param_update(std::string(kHybridSlot), static_cast<u128>(v))}, t)), "ok");
  // Sending v + 5 replaces the pending change of the same slot, which is why v is sent once more
  // below; otherwise v + 5 would be what matures.
  EXPECT_EQ(run(param_update(std::string(kHybridSlot), v + 5)), "ok") << "not yet in force: it may move";
  const Transaction again = w.tx(w.gov, {param_update(std::string(kHybridSlot), static_cast<u128>(v))}, w.next());
  ASSERT_EQ(message_of(apply_transaction(*w.engine, again)), "ok");

  // The change sent last matures kDelay after its own transaction, which is later than v, so a
  // tick at v would come too early. The latch then holds the slot's value v and not the time at
  // which the sweep wrote it.
  ASSERT_EQ(message_of(w.tick(v + kDelay)), "ok");
  EXPECT_EQ(w.meta(kHybridSlot), std::to_string(v));
  EXPECT_EQ(w.meta(kHybridLatchKey), be64_text(static_cast<std::uint64_t>(v)));
  EXPECT_EQ(run(param_update(std::string(kHybridSlot), v + 100)), "an active hybrid authority verifier cannot be retimed");
  EXPECT_EQ(run(param_update(std::string(kHybridSlot), v)), "ok") << "the latched value itself";
  w.expect_root_recomputes();
}

// ---- the founder's sealed pair and sunset

TEST(FounderSunsetPair, APartialOrZeroPairRefusesEveryGovernanceAct) {
  GovWorld w;
  // Both halves of the pair are kept, so that each case can put back the row it damaged and leave
  // a complete pair for the next one.
  const std::string key = w.meta("founder_authority_pubkey");
  const std::string sunset = w.meta("founder_authority_sunset_at");
  struct Case {
    std::string_view row;
    std::optional<std::string> value;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"founder_authority_pubkey", std::nullopt,
       "storage error: sealed authority metadata `founder_authority_pubkey`: missing from partial founder pair"},
      {"founder_authority_sunset_at", std::nullopt,
       "storage error: sealed authority metadata `founder_authority_sunset_at`: missing from partial founder pair"},
      {"founder_authority_pubkey", std::string(2 * 1312, '0'),
       "storage error: sealed authority metadata `founder_authority_pubkey`: expected a nonzero 1312-byte ML-DSA-44 "
       "key, got 1312 bytes"},
  };
  for (const auto& c : cases) {
    // The dump is compared only after the damaged row is restored. Equality then shows that the
    // refused transaction wrote nothing anywhere in the state, not just that the royalty parameter
    // stayed as it was.
    const auto before = genesis::testing::dump(*w.db);
    if (c.value) w.put(c.row, *c.value);
    else w.put(c.row, std::nullopt);
    EXPECT_EQ(message_of(w.gov_run(param_update("relic_royalty_max_bps", 10))), c.expect);
    w.put(c.row, c.row == "founder_authority_pubkey" ? key : sunset);
    EXPECT_TRUE(genesis::testing::dump(*w.db) == before);
  }
}

// The transaction signed by every key of `by`, as a MultiSig sender.
Transaction multi_signed(const GovWorld& w, const AccountId& from, std::vector<Action> actions, Timestamp ts,
                         std::initializer_list<const DevKey*> by) {
  Transaction t;
  t.parents = w.tips();
  t.timestamp = ts;
  t.nonce = w.nonce_of(from);
  t.from = from;
  t.actions = std::move(actions);
  // Two of three, in line with the policy the test gives the account: three keys with thresholds
  // of 2.
  t.auth_scheme = auth_scheme::MultiSig{2, 3};
  t.pow_witness = PowWitness::blake3_nonce(0);
  // The id and the signed message are computed after the fields above are set, so a field changed
  // below this point would no longer match them. The message also takes in the engine's genesis
  // parameter root, so a signature belongs to this world's genesis. The signers all sign the same
  // bytes.
  t.tx_id = t.compute_tx_id();
  const Bytes msg = t.sighash(w.engine->genesis_params_root_or_zero());
  for (const DevKey* k : by) {
    auto sig = crypto::mldsa44::sign(k->secret_key, msg);
    EXPECT_TRUE(sig);
    t.signatures.push_back(TaggedSignature{1, k->public_key, Bytes(sig->begin(), sig->end())});
  }
  return t;
}

TEST(FounderSunsetMultiSig, PastTheSunsetTheFounderKeyNoLongerCountsTowardsTheThreshold) {
  GovWorld w;
  const DevKey founder = seat_key("founder_key");
  const DevKey& member = w.keys.at(1);
  // Confirms that the fixture's founder key is the one sealed at genesis. Without this the refusal
  // below could not be put down to the founder's term.
  ASSERT_EQ(crypto::hex_encode(founder.public_key), w.meta("founder_authority_pubkey"));
  // The governance account itself is turned into a multi-key account, while its id stays the same.
  // With a threshold of 2, founder and member suffice only while the founder counts, and member
  // and the governance key suffice without the founder.
  w.edit([&](state::StateDb& db) -> Result<void> {
    auto acct = TESMIR_TRY(db.get_account(w.gov.id));
    acct->auth_policy = auth_policy::MultiSig{2, 2, {founder.public_key, member.public_key, w.gov.public_key}};
    return db.put_account(*acct);
  });
  const Timestamp s = w.clock + 1000;
  w.put("founder_authority_sunset_at", std::to_string(s));
  auto apply = [&](Timestamp ts, std::initializer_list<const DevKey*> by) {
    return message_of(apply_transaction(
        *w.engine, multi_signed(w, w.gov.id, {param_update("relic_royalty_max_bps", 10)}, ts, by)));
  };
  // The same two signers pass at s - 1 and are refused at s, so the sunset instant already lies
  // outside the founder's term. The last call shows that the account is still usable afterwards
  // with two other keys.
  EXPECT_EQ(apply(s - 1, {&founder, &member}), "ok") << "before the sunset";
  EXPECT_EQ(apply(s, {&founder, &member}), TesmirError::FounderAuthoritySunset(s, s).message());
  EXPECT_EQ(apply(s + 10, {&member, &w.gov}), "ok") << "two keys other than the founder's";
  w.expect_root_recomputes();
}


// Past the founder's term under G1, the group the seated account delegates to is edited only
// with member signatures other than the sealed keys'; every other group keeps its own rule.
TEST(WalletGroupsSeatGuard, TheSeatsGroupNeedsSignersBeyondTheSealedKeys) {
  GovWorld w;
  const DevKey founder = seat_key("founder_key");
  const DevKey& member = w.keys.at(1);
  const DevKey& sender = w.keys.at(2);
  const Timestamp s = w.clock + 1000;
  // The two rows are written directly and must agree with each other: a latch is readable only if
  // it precedes the founder's deadline, and s - 1 is the latest value that does.
  w.put("founder_authority_sunset_at", std::to_string(s));
  w.put(kG1LatchKey, be64_text(static_cast<std::uint64_t>(s - 1)));
  Bytes32 seat_group{}, other_group{};
  seat_group.fill(0x5E);
  other_group.fill(0x0E);
  w.edit([&](state::StateDb& db) -> Result<void> {
    for (const auto& [id, members] : {std::pair{seat_group, std::vector<Bytes>{founder.public_key, member.public_key}},
                                      std::pair{other_group, std::vector<Bytes>{founder.public_key}}}) {
      records::GroupRecord g;
      g.group_id = id;
      g.members = members;
      g.member_count = members.size();
      // With thresholds of 1 the founder's single signature satisfies either group's own rule. A
      // refusal for the seat's group therefore comes from the extra guard and not from too few
      // signatures.
      g.spend_threshold = g.admin_threshold = 1;
      g.dissolvable = true;
      TESMIR_TRY(state::put_group(db, g));
    }
    auto acct = TESMIR_TRY(db.get_account(w.gov.id));
    // This delegation is what makes seat_group the guarded one. The other group has the founder as
    // its sole member and differs in that no governance seat points to it.
    acct->auth_policy = auth_policy::Group{seat_group};
    return db.put_account(*acct);
  });
  std::uint8_t added = 0x20;
  // An AddGroupMember from `sender`, also signed by each of `by`.
  auto add = [&](const Bytes32& group, Timestamp ts, std::initializer_list<const DevKey*> by) {
    AddGroupMemberAction a;
    a.group_id = group;
    // The counter moves before each use, so the first new member is 1312 bytes of 0x21 and the
    // next call uses 0x22. No call can then be refused for adding a member that is already there.
    a.new_member = Bytes(1312, ++added);
    // The world's helper builds the transaction for an ordinary sender; the group members'
    // signatures are appended afterwards over the same message. The sender is not a member of
    // either group.
    Transaction t = w.tx(sender, {Action(a)}, ts);
    const Bytes msg = t.sighash(w.engine->genesis_params_root_or_zero());
    for (const DevKey* k : by) {
      auto sig = crypto::mldsa44::sign(k->secret_key, msg);
      EXPECT_TRUE(sig);
      t.signatures.push_back(TaggedSignature{1, k->public_key, Bytes(sig->begin(), sig->end())});
    }
    return message_of(apply_transaction(*w.engine, t));
  };
  EXPECT_EQ(add(seat_group, s - 10, {&founder}), "ok") << "before the founder's term ends";
  EXPECT_EQ(add(seat_group, s + 10, {&founder}), TesmirError::FounderAuthoritySunset(s + 10, s).message());
  EXPECT_EQ(add(other_group, s + 20, {&founder}), "ok") << "a group the seat does not delegate to";
  EXPECT_EQ(add(seat_group, s + 30, {&founder, &member}), "ok") << "a member beyond the sealed keys signs";
}

// ---- bounds

TEST(GovernanceGateBounds, TheBoundsOfTheTableAndOfTheSlotKinds) {
  // The upper bound of the royalty is inclusive: 5000 passes and 5001 does not. For the bond both
  // 0 and 2^64 fall outside. No world is needed, because the bounds depend on the name and the
  // value alone.
  const struct {
    std::string_view name;
    u128 value;
    bool in;
  } cases[] = {
      {"relic_royalty_max_bps", 5000, true},
      {"relic_royalty_max_bps", 5001, false},
      {"reserved_activation_ts_07", 1789040035, false},
      {"reserved_activation_ts_07", 4102444800, true},
      {"recovery_bond_velkins", 0, false},
      {"recovery_bond_velkins", u128{1} << 64, false},
      {"governance_quorum_percent", 5, false},
  };
  // The cast serves only the failure text and drops the high half, so the case of 2^64 would be
  // printed as 0.
  for (const auto& c : cases)
    EXPECT_EQ(within_governance_bounds(c.name, c.value), c.in) << c.name << " " << static_cast<std::uint64_t>(c.value);
}

// A signal fee only falls. The apply-time gate holds a change to the slot kind's bounds alone,
// so a raise that reaches the node is scheduled, and the maturity guard retains it; a fall
// applies and takes the floor down with it.
TEST(GovernanceGateBounds, ARaisedSignalFeeIsScheduledThenRetainedAndAFallLowersTheFloor) {
  GovWorld w;
  w.put("reserved_u64_07_claim", R"("signal_fee_receipts_base_v1")");
  // The second field is the receipts base, read back below as floor->receipts_base. With 500
  // there, the guard admits 1 and 500 and refuses 0 and 501.
  state::SignalFeeFloor floor{2, 500, 6, 10'000};
  w.edit([&](state::StateDb& db) { return db.put_meta(state::kSignalFeeFloorKey, state::encode_signal_fee_floor(floor)); });
  auto guard = [&](u128 v) { return answer_of(m4_param_guard(*w.db, "reserved_u64_07", v)); };
  for (u128 v : {u128{1}, u128{500}}) EXPECT_EQ(guard(v), "true");
  for (u128 v : {u128{0}, u128{501}, u128{1001}, u128{1} << 64}) EXPECT_EQ(guard(v), "false");

  // Looks up the journal record by transaction id and action index 0, as these transactions carry
  // a single action. The resolution is a pair of time and outcome, and only the outcome is shown.
  auto resolution_of = [&](const Transaction& tx) {
    auto s = state::get_authority_schedule(*w.db, state::authority_record_key(tx.tx_id.bytes, 0));
    EXPECT_TRUE(s && *s);
    return s && *s && (*s)->resolution ? json::encode((*s)->resolution->second) : std::string("live");
  };
  // The slot may or may not hold a value at this point, so both its presence and its content are
  // remembered. The refused raise must change neither.
  const bool had = w.has("reserved_u64_07");
  const std::string before = had ? w.meta("reserved_u64_07") : std::string();
  const Timestamp t = w.next();
  // The value 800 lies above the floor of 500 and is still accepted here. Its refusal appears in
  // the journal after the tick at t + kDelay, not as an error of either transaction.
  const Transaction raise = w.tx(w.gov, {param_update("reserved_u64_07", 800)}, t);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, raise)), "ok") << "the apply-time gate checks the kind's bounds";
  ASSERT_EQ(message_of(w.tick(t + kDelay)), "ok");
  EXPECT_EQ(resolution_of(raise),
            R"({"Refused":"parameter did not satisfy its activation guards; retained for audit, a new schedule )"
            R"(requires fresh authority"})");
  EXPECT_EQ(w.has("reserved_u64_07"), had);
  if (had) {
    EXPECT_EQ(w.meta("reserved_u64_07"), before);
  }
  EXPECT_EQ(state::read_signal_fee_schedule(*w.db)->floor->receipts_base, 500u);

  const Timestamp t2 = w.next();
  const Transaction fall = w.tx(w.gov, {param_update("reserved_u64_07", 400)}, t2);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, fall)), "ok");
  ASSERT_EQ(message_of(w.tick(t2 + kDelay)), "ok");
  EXPECT_EQ(resolution_of(fall), R"("Applied")");
  // Both places have to move together: the slot now reads 400 and the floor follows it down, so
  // from here on 500 would count as a raise.
  EXPECT_EQ(*state::read_signal_fee_slot(*w.db, "reserved_u64_07", "signal_fee_receipts_base_v1", 1000), 400u);
  EXPECT_EQ(state::read_signal_fee_schedule(*w.db)->floor->receipts_base, 400u);
  w.expect_root_recomputes();
}

TEST(GovernanceGateBounds, TheDeedHorizonStaysInItsRangeAndOnlyRises) {
  GovWorld w;
  auto guard = [&](u128 v) { return answer_of(m4_param_guard(*w.db, "reserved_u64_05", v)); };
  // Taking the claim away first shows that the range belongs to the claimed purpose: 86'399 passes
  // now and is refused as soon as the claim is written.
  w.put("reserved_u64_05_claim", std::nullopt);
  EXPECT_EQ(guard(86'399), "true") << "unclaimed, the slot is an ordinary u64";
  w.put("reserved_u64_05_claim", R"("deed_max_horizon_secs_v1")");
  for (u128 v : {u128{86'399}, u128{3'155'760'001}}) EXPECT_EQ(guard(v), "false");
  for (u128 v : {u128{86'400}, u128{3'155'760'000}}) EXPECT_EQ(guard(v), "true");
  // The floor narrows the claimed range from below. A value equal to the floor passes and one less
  // is refused, although 31'535'999 is well inside the range tested above.
  w.edit([&](state::StateDb& db) {
    return db.put_meta(state::kM4HorizonFloorKey, state::encode_tagged_u64(31'536'000));
  });
  EXPECT_EQ(guard(31'535'999), "false");
  EXPECT_EQ(guard(31'536'000), "true");

  // Through governance the refusal comes at maturity: the change is retained, the slot kept.
  const bool had_value = w.has("reserved_u64_05");
  const std::string value = had_value ? w.meta("reserved_u64_05") : std::string();
  const Timestamp t = w.next();
  const Transaction tx = w.tx(w.gov, {param_update("reserved_u64_05", 31'535'999)}, t);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, tx)), "ok");
  ASSERT_EQ(message_of(w.tick(t + kDelay)), "ok");
  auto s = state::get_authority_schedule(*w.db, state::authority_record_key(tx.tx_id.bytes, 0));
  ASSERT_TRUE(s && *s && (*s)->resolution);
  EXPECT_EQ(json::encode((*s)->resolution->second),
            R"({"Refused":"parameter did not satisfy its activation guards; retained for audit, a new schedule )"
            R"(requires fresh authority"})");
  EXPECT_EQ(w.has("reserved_u64_05"), had_value);
  if (had_value) {
    EXPECT_EQ(w.meta("reserved_u64_05"), value);
  }
  // A refused change keeps its pending row, unlike an applied or cancelled one. Its journal record
  // is what marks it as settled.
  EXPECT_TRUE(w.has("scheduled_governance:reserved_u64_05"));
}

}  // namespace activation_latches_cases
}  // namespace
}  // namespace tesmir::engine::testing
