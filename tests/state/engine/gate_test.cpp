// The verb gates: exempt names, the genesis-core allowlist, the extension rule, the verb
// breaker and its pending schedules, the retired friendly-loan family, the lock-transition
// exemption and acting-key admission, each against a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/actions/all.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {
namespace {

using testing::DispatchDb;
using testing::text;
// The one "now" most gate calls below share, 1789041036; tests step a second or a few back from it
// to probe an activation boundary.
constexpr Timestamp kGateNow = 1789040036 + 1000;

TEST(GateFlags, ExemptNamesAreExactlyTheGovernanceAndRecoveryLanes) {
  std::set<std::uint32_t> exempt;
  // The whole ordinal range is walked and compared as a set, so a flag set on an extra verb fails
  // the test just as a missing one does.
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o)
    if (verb_table()[o].has(kBreakerExempt)) exempt.insert(o);
  EXPECT_EQ(exempt, (std::set<std::uint32_t>{148, 149, 150, 172, 173, 185, 186, 204, 205, 207, 224, 228, 230, 231}));
  EXPECT_TRUE(is_breaker_exempt_name("GovernanceVerbEnable"));
  // The bare word counts as well: the name rule is a prefix match that needs nothing after the
  // prefix.
  EXPECT_TRUE(is_breaker_exempt_name("Governance"));
  EXPECT_FALSE(is_breaker_exempt_name("SetGovernanceAuthority"));  // contains it, does not begin with it
  EXPECT_FALSE(is_breaker_exempt_name("haltOrder"));
}

TEST(GateFlags, AllowlistHoldsTwoHundredTwentyFourOrdinalsAndTheStrategyRecord) {
  EXPECT_EQ(GENESIS_CORE_ALLOWLIST.size(), 224u);
  std::set<std::uint32_t> refused;
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o)
    if (!admitted_at_genesis_core(o)) refused.insert(o);
  EXPECT_EQ(refused, (std::set<std::uint32_t>{105, 106, 107, 108, 109, 110, 113, 232, 233, 234}));
  // The refused set reaches 234, so at least 235 ordinals are walked and at least 225 admitted,
  // one more than the 224 allowlist entries. Something is therefore admitted from outside the
  // list, and the test's name ties that to this ordinal.
  EXPECT_TRUE(admitted_at_genesis_core(231));
  // An ordinal that names no verb must be refused, not admitted by default.
  EXPECT_FALSE(admitted_at_genesis_core(kUnknownOrdinal));
}

TEST(GateFlags, RetiredFamilyAndLockVerbsAreFlaggedByOrdinal) {
  std::set<std::uint32_t> retired, locked;
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
    if (verb_table()[o].has(kRetiredFamily)) retired.insert(o);
    if (verb_table()[o].has(kLockGated)) locked.insert(o);
  }
  // The same range, 81-85, is spelled out in the refusal text checked further down; the two have
  // to change together.
  EXPECT_EQ(retired, (std::set<std::uint32_t>{81, 82, 83, 84, 85}));
  EXPECT_EQ(locked, (std::set<std::uint32_t>{2, 4, 16, 17, 23, 98, 170}));
}

TEST(ExtRule, AbsentAndEmptyPassOneByteIsRefusedWithItsText) {
  AnchorCreate a;
  EXPECT_TRUE(check_ext_rule(Action(a)).has_value());
  // An optional extension can carry nothing in two ways, unset or set to zero bytes, and both have
  // to pass.
  a.ext = Bytes{};
  EXPECT_TRUE(check_ext_rule(Action(a)).has_value());
  a.ext = Bytes{0x7f};
  auto r = check_ext_rule(Action(a));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ReservedVerbExtensionForbidden);
  EXPECT_TRUE(text(r.error()).starts_with("AnchorCreate.ext must be empty: 1 bytes supplied. Nothing reads this socket"))
      << text(r.error());
  // The count in the message is also carried as a structured field, so a caller need not parse the
  // text.
  EXPECT_EQ(*r.error().field("got")->as_uint(), 1u);
}

TEST(ExtRule, EveryListedVerbIsCheckedAndOthersAreNot) {
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
    // Builds the zero value of whichever action has this ordinal, which lets the loop reach each
    // verb without naming it.
    Action a{Action::ZeroOf{o}};
    // The binary search is only right while EXT_CHECKED_ORDINALS stays in ascending order; an
    // entry out of place could be reported as not listed.
    const bool listed = std::ranges::binary_search(EXT_CHECKED_ORDINALS, o);
    EXPECT_EQ(verb_table()[o].has(kExtChecked), listed) << o;
    // A zero action's ext is absent; the reader answers only for the listed verbs.
    EXPECT_EQ(checked_ext_length(a), std::nullopt) << o;
  }
  // GovernanceCancel is listed; a verb with an ext of its own (VerifierAccreditationWithdraw) is not.
  GovernanceCancel g;
  // Both actions get the same three bytes, so the differing answers, 3 and nullopt, come from the
  // verb alone. Nullopt therefore covers both "no extension" and "not a verb this rule reads".
  g.ext = Bytes(3, 1);
  EXPECT_EQ(checked_ext_length(Action(g)), 3u);
  VerifierAccreditationWithdraw w;
  w.ext = Bytes(3, 1);
  EXPECT_EQ(checked_ext_length(Action(w)), std::nullopt);
}

using Breaker = DispatchDb;

TEST_F(Breaker, OnlyTheByteOneDisablesAndEveryOtherValueFailsClosed) {
  // Nothing has been written yet, so this is the absent-key case, the one state that reads as
  // enabled.
  auto off = is_verb_disabled(*db, "Transfer");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(*off);
  meta("verb_disabled:Transfer", "1");
  EXPECT_EQ(is_verb_disabled(*db, "Transfer"), true);
  EXPECT_EQ(text(verb_disabled_by_governance("Transfer")), "feature not active: Transfer disabled by governance");
  // Near misses: the character 0, a zero byte, a doubled 1 and a present but empty value. The last
  // shows that an empty record is not an absent one: it is refused with "holds 0 byte(s)".
  for (const Bytes& bad : {Bytes{'0'}, Bytes{0}, Bytes{'1', '1'}, Bytes{}}) {
    meta_bytes("verb_disabled:Transfer", bad);
    auto r = is_verb_disabled(*db, "Transfer");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text(r.error()),
              fmt::format("storage error: verb breaker `verb_disabled:Transfer` holds {} byte(s) that this chain never "
                          "writes; the only encodings are the byte 1 (disabled) and the key being absent (enabled). "
                          "Refusing to read an unrecognised breaker as enabled",
                          bad.size()));
  }
}

TEST_F(Breaker, PendingSchedulesMustDecodeButDoNotChangeTheAnswer) {
  // A well-formed pending disable leaves the verb enabled. The query takes no time argument, so it
  // cannot judge whether a schedule is due.
  meta("scheduled_verb_disable:Transfer", R"({"activation_time":1789100000})");
  EXPECT_EQ(is_verb_disabled(*db, "Transfer"), false);
  // 1.5 is valid JSON but not a usable time, so it is treated as naming none. The disable schedule
  // written above is still valid, which pins the error on the enable record.
  meta("scheduled_verb_enable:Transfer", R"({"activation_time":1.5})");
  auto r = is_verb_disabled(*db, "Transfer");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()),
            "storage error: scheduled verb ENABLE for Transfer decodes but names no `activation_time`; a record that "
            "does not say when is not a schedule");
  // Text that does not parse at all must also give an error, not fall back to "enabled".
  meta("scheduled_verb_enable:Transfer", "{");
  ASSERT_FALSE(is_verb_disabled(*db, "Transfer").has_value());
}

using RetiredFamily = DispatchDb;

TEST_F(RetiredFamily, RetiresOnceLoanRulesOpenAndNamesTheVerb) {
  EXPECT_EQ(friendly_loan_verb_retired(*db, "FriendlyLoanRepay", kGateNow), false);
  slot("reserved_activation_ts_50", "loan_rules_v1", kGateNow);
  // The opening second is inclusive: one second before it the verb is still live, at it the verb
  // is retired.
  EXPECT_EQ(friendly_loan_verb_retired(*db, "FriendlyLoanRepay", kGateNow - 1), false);
  EXPECT_EQ(friendly_loan_verb_retired(*db, "FriendlyLoanRepay", kGateNow), true);
  // Opening the loan rules retires the old family only; a loan verb outside it is untouched at the
  // same second.
  EXPECT_EQ(friendly_loan_verb_retired(*db, "LoanOffer", kGateNow), false);
  auto r = refuse_retired_loan_verb(*db, "FriendlyLoanCancel", kGateNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()),
            "loan_rules_v1: FriendlyLoanCancel belongs to the retired cents-pegged loan family (81-85); it is never "
            "enabled");
  // The latch answers first, also when the slot would not.
  drop_meta("reserved_activation_ts_50_claim");
  // With the claim dropped, the latch has to answer alone, ten seconds earlier than the slot did.
  // True at minus 10 and false at minus 11 show that its recorded time is compared, not just its
  // presence.
  meta("loan_rules_v1_opened_at", std::to_string(kGateNow - 10));
  EXPECT_EQ(friendly_loan_verb_retired(*db, "FriendlyLoanCreate", kGateNow - 10), true);
  EXPECT_EQ(friendly_loan_verb_retired(*db, "FriendlyLoanCreate", kGateNow - 11), false);
}

// Asks the lock-transition gate about one fixed lock. A test chooses whether that lock is stored
// and whether it has admitted terms; a true answer means the transition escapes the verb breaker.
struct LockGate : DispatchDb {
  const TimeLockId lock = tesmir::test::lock(9);
  void store_lock() {
    records::TimeLockContract c;
    c.id = lock.id;
    c.sender = testing::acct(1);
    c.recipient_account_id = testing::acct(2);
    c.amount = 5;
    ASSERT_TRUE(db->begin_atomic().has_value());
    ASSERT_TRUE(state::put_timelock(*db, c).has_value());
    ASSERT_TRUE(db->commit_atomic().has_value());
  }
  // Builds a terms record by hand: version in bytes 0-1 and mask in bytes 3-4, both low byte
  // first, the rest zero. terms(0x10) gives 01 00 01 10 00 and eight zero bytes. len must be at
  // least 5, since v[4] is written unconditionally.
  void terms(std::uint16_t mask, std::uint16_t version = 1, std::size_t len = 13) {
    Bytes v(len, 0);
    v[0] = version & 0xff;
    v[1] = version >> 8;
    v[2] = 1;
    v[3] = mask & 0xff;
    v[4] = mask >> 8;
    meta_bytes("lock_terms:v1:" + crypto::hex_encode(lock.id.bytes), v);
  }
  Result<bool> gate(const Action& a, Timestamp now = kGateNow) { return gate_lock_transition_model(*db, a, now); }
};

TEST_F(LockGate, InactiveModelExemptsNothing) {
  // The lock is stored first so that the false below comes from the inactive model and not from a
  // missing lock.
  store_lock();
  EXPECT_EQ(gate(TimeLockClaim{lock}), false);
  EXPECT_EQ(gate(BoundAnchorRelease{}), false);
}

TEST_F(LockGate, SlotActivatesAtItsOwnSecond) {
  store_lock();
  slot("reserved_activation_ts_40", "lock_transition_model_v1", kGateNow);
  EXPECT_EQ(gate(TimeLockClaim{lock}, kGateNow - 1), false);
  EXPECT_EQ(gate(TimeLockClaim{lock}, kGateNow), true);
}

TEST_F(LockGate, TermsMaskDecidesAndAMissingRecordMeansTheFirstFourTransitions) {
  meta_bytes("lock_model_activated_at", Bytes{0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(gate(TimeLockClaim{lock}), false);  // no such lock: its handler reports it
  // This release is exempt although no lock is stored yet, so its answer does not depend on a lock
  // record.
  EXPECT_EQ(gate(BoundAnchorRelease{}), true);
  store_lock();
  EXPECT_EQ(gate(TimeLockClaim{lock}), true);
  // Refused without a terms record because the default covers transitions 0 to 3 only; the mask
  // 0x10 below shows the guardian claim to be bit 4.
  EXPECT_EQ(gate(GuardianClaim{lock}), false);
  EXPECT_EQ(gate(Transfer{}), false);
  // Only bit 4 is set: the guardian claim is gained and the plain claim lost, so a stored mask
  // replaces the default instead of adding to it.
  terms(0x10);
  EXPECT_EQ(gate(TimeLockClaim{lock}), false);
  EXPECT_EQ(gate(GuardianClaim{lock}), true);
  // Version 2 at the right length here, then version 1 at 12 bytes below: each record breaks one
  // rule, and each must give an error, not fall back to the default mask.
  terms(0x01, 2);
  auto r = gate(TimeLockClaim{lock});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()),
            "storage error: lock_terms:v1:" + crypto::hex_encode(lock.id.bytes) + ": unreadable admitted terms (13 bytes)");
  terms(0x01, 1, 12);
  EXPECT_FALSE(gate(TimeLockClaim{lock}).has_value());
}

using ActingKey = DispatchDb;

TEST_F(ActingKey, EachAuthorityKindAdmitsItsOwnKeys) {
  const Bytes k1(1312, 1), k2(1312, 2), k3(1312, 3);
  EXPECT_TRUE(auth_policy_admits_key(*db, k1, auth_policy::SingleSig{k1}).has_value());
  // Same length as k1 and different only in content, so the refusal rests on the key bytes.
  auto no = auth_policy_admits_key(*db, k2, auth_policy::SingleSig{k1});
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error().kind(), ErrorKind::AuthPolicyViolation);
  // Thresholds are not consulted.
  EXPECT_TRUE(auth_policy_admits_key(*db, k2, auth_policy::MultiSig{3, 3, {k1, k2, k3}}).has_value());
  EXPECT_TRUE(auth_policy_admits_key(*db, k1, auth_policy::HybridSig{k1, Bytes32{}}).has_value());
  auto missing = auth_policy_admits_key(*db, k1, auth_policy::Group{testing::b32(7)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(text(missing.error()), "account auth policy names group " + crypto::hex_encode(testing::b32(7)) +
                                       " which does not exist: no signature can ever satisfy it");
  // Once the group exists the same policy is decided by its member list: k3 is admitted, while k1
  // is refused for not being a member.
  records::GroupRecord g;
  g.group_id = testing::b32(7);
  g.members = {k3};
  ASSERT_TRUE(state::put_group(*db, g).has_value());
  EXPECT_TRUE(auth_policy_admits_key(*db, k3, auth_policy::Group{testing::b32(7)}).has_value());
  EXPECT_FALSE(auth_policy_admits_key(*db, k1, auth_policy::Group{testing::b32(7)}).has_value());
}

TEST(ActingKeyParty, OwnKeysNameNoOtherParty) {
  const Bytes own(1312, 4), other(1312, 5);
  // A party is identified by the hash of its key, so a key counts as one's own when it hashes to
  // this account.
  const AccountId me{crypto::blake3(std::span<const std::uint8_t>(own))};
  const std::optional<Bytes> absent, mine = own, theirs = other;
  const std::optional<Bytes>* self_lock[] = {&absent, &mine};
  // One foreign key is enough, even beside the caller's own; an absent key, as in the array above,
  // names nobody.
  const std::optional<Bytes>* guarded[] = {&mine, &theirs};
  EXPECT_FALSE(any_key_names_another_party(self_lock, me));
  EXPECT_TRUE(any_key_names_another_party(guarded, me));
}

}  // namespace
}  // namespace tesmir::engine

namespace tesmir::engine {
namespace {

using SubmissionGates = testing::DispatchDb;

// Submission asks the same first gates without a transaction's memo: every call reads.
TEST_F(SubmissionGates, ExemptionLockModelAndBreakerWithoutAMemo) {
  Transfer t;
  EXPECT_TRUE(check_breaker_gates(*db, t, kGateNow).has_value());
  meta("verb_disabled:Transfer", "1");
  EXPECT_EQ(text(check_breaker_gates(*db, t, kGateNow).error()), "feature not active: Transfer disabled by governance");
  meta("verb_disabled:GovernanceVerbEnable", "1");
  // Exempt although its own breaker is set; otherwise disabling this verb would block the very
  // action that lifts breakers.
  EXPECT_TRUE(check_breaker_gates(*db, GovernanceVerbEnable{}, kGateNow).has_value());
  meta("verb_disabled:BoundAnchorRelease", "1");
  EXPECT_FALSE(check_breaker_gates(*db, BoundAnchorRelease{}, kGateNow).has_value());
  meta_bytes("lock_model_activated_at", Bytes{0, 0, 0, 0, 0, 0, 0, 1});
  // The breaker written above is still in place; only the opened lock model turns the refusal into
  // a pass.
  EXPECT_TRUE(check_breaker_gates(*db, BoundAnchorRelease{}, kGateNow).has_value());
  // The retired family is not one of these gates: it is left to the apply path.
  slot("reserved_activation_ts_50", "loan_rules_v1", kGateNow);
  // Its slot is open at this very second, yet the call passes, so success here does not mean the
  // verb will apply.
  EXPECT_TRUE(check_breaker_gates(*db, FriendlyLoanRepay{}, kGateNow).has_value());
}

}  // namespace
}  // namespace tesmir::engine
