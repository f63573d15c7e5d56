// Governance parameter updates and verb breakers through signed transactions of the seated
// governance key on the development genesis: what each form writes, the refusals in their
// order, and the maturation of the scheduled ones by the Commons sweep of a later
// transaction at or after the activation time.
#include <gtest/gtest.h>

#include "core/actions/governance.hpp"
#include "core/anchor_entry_codec.hpp"
#include "core/json/codec.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/families/governance/sets.hpp"
#include "state/families/governance/set_reads_fixture.hpp"
#include "state/stores/governance/authority_schedules.hpp"

namespace tesmir::engine::testing {
namespace {
namespace scheduled_governance_cases {

// Drives governance actions through signed transactions of the seated key and checks both the
// returned error and the rows left in the store. Tunable changes, set additions and verb switches
// are first written as pending rows; a later transaction, sent by `tick`, sweeps those whose
// activation time has come and resolves their schedule. Slot claims and scheme registrations are
// visible as soon as their own transaction succeeds. Time is therefore explicit: cases fix `t`,
// act at it, and tick to `t + kDelay`, since 14,400 seconds is the shortest notice a scheduled
// change may give.
constexpr Timestamp kDelay = 14'400;

// The record is keyed by transaction id and action index, so the same transaction can be looked up
// before and after the sweep. A missing record fails the expectation and yields a default one,
// which lets the caller finish instead of dereferencing nothing.
records::AuthoritySchedule schedule_of(const GovWorld& w, const Transaction& t, std::uint64_t index = 0) {
  auto s = state::get_authority_schedule(*w.db, state::authority_record_key(t.tx_id.bytes, index));
  EXPECT_TRUE(s && *s);
  return s && *s ? **s : records::AuthoritySchedule{};
}

// A resolution pairs a time with an outcome, and only the outcome is encoded. The bare word `live`
// cannot be mistaken for an outcome such as `"Applied"`, whose JSON quotes are kept.
std::string outcome_of(const records::AuthoritySchedule& s) {
  if (!s.resolution) return "live";
  return json::encode(s.resolution->second);
}

class ScheduledGovernanceParams : public ::testing::Test {
 protected:
  GovWorld w;
};

TEST_F(ScheduledGovernanceParams, ATunableChangeIsScheduledAdmittedAndAppliedAtItsActivationTime) {
  const Timestamp t = w.next();
  const Transaction tx = w.tx(w.gov, {param_update("recovery_bond_velkins", 100000000000000)}, t);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, tx)), "ok");
  // No activation time was passed, so the row shows the default: the transaction's own timestamp
  // plus the full delay.
  EXPECT_EQ(w.meta("scheduled_governance:recovery_bond_velkins"),
            fmt::format(R"({{"activation_time":{},"founder_sole":false,"value":100000000000000}})", t + kDelay));
  const auto s = schedule_of(w, tx);
  EXPECT_EQ(s.admission_order, 0u);
  EXPECT_EQ(s.subject, "recovery_bond_velkins");
  EXPECT_EQ(s.activation_at, t + kDelay);
  // The first schedule took order 0 and the counter now reads 1, so it holds the order that the
  // next admission will get.
  EXPECT_EQ(w.meta(state::kGovernanceAdmissionCounterKey), "1");
  const std::string before = w.meta("recovery_bond_velkins");
  w.expect_root_recomputes();

  // One second early, at `t + 14399`, the sweep must leave the pending row, the live value and the
  // schedule alone.
  ASSERT_EQ(message_of(w.tick(t + kDelay - 1)), "ok");
  EXPECT_TRUE(w.has("scheduled_governance:recovery_bond_velkins"));
  EXPECT_EQ(w.meta("recovery_bond_velkins"), before);
  EXPECT_EQ(outcome_of(schedule_of(w, tx)), "live");

  // The boundary is inclusive: a transaction stamped exactly at the activation time matures the
  // change, moves the value to its live row and removes the pending one.
  ASSERT_EQ(message_of(w.tick(t + kDelay)), "ok");
  EXPECT_EQ(w.meta("recovery_bond_velkins"), "100000000000000");
  EXPECT_FALSE(w.has("scheduled_governance:recovery_bond_velkins"));
  const auto done = schedule_of(w, tx);
  ASSERT_TRUE(done.resolution);
  EXPECT_EQ(done.resolution->first, t + kDelay);
  EXPECT_EQ(outcome_of(done), R"("Applied")");
  w.expect_root_recomputes();
}

TEST_F(ScheduledGovernanceParams, BoundsAndActivationTimesRefuseAndLeaveNothingBehind) {
  // One timestamp serves every case. That works because a refused action changes nothing in the
  // store, so each attempt starts from the same state.
  const Timestamp t = w.next();
  struct Case {
    Action action;
    TesmirError error;
  };
  // The parameter's ceiling is the largest 64-bit value, 2^64 - 1. This is one above it, so a
  // handler that narrowed the amount before checking would see 0 and report the wrong number.
  const u128 two64 = u128{1} << 64;
  // The bounds are probed just outside their range: 0 against a minimum of 1, and 5001 against a
  // maximum of 5000. The times probe two separate errors: activation at `t` itself counts as past,
  // while `t + 14399` is in the future but one second short of the delay.
  const std::vector<Case> cases = {
      {param_update("recovery_bond_velkins", 0),
       TesmirError::GovernanceParamOutOfRange(ErrorText("recovery_bond_velkins"), 0, 1, 100000000000000)},
      {param_update("relic_max_expiry_seconds", two64),
       TesmirError::GovernanceParamOutOfRange(ErrorText("relic_max_expiry_seconds"), two64, 31536000, ~std::uint64_t{0})},
      {param_update("relic_royalty_max_bps", 5001),
       TesmirError::GovernanceParamOutOfRange(ErrorText("relic_royalty_max_bps"), 5001, 0, 5000)},
      {param_update("recovery_bond_velkins", 5, t), TesmirError::GovernanceActivationInPast()},
      {param_update("recovery_bond_velkins", 5, t + kDelay - 1), TesmirError::GovernanceActivationTooSoon()},
      {param_update("governance_quorum_percent", 5), TesmirError::GovernanceParamUnknown(ErrorText("governance_quorum_percent"))},
  };
  for (const auto& c : cases) {
    // The whole store is compared, not just the parameter's row, so a stray pending row, counter
    // or schedule would show up too.
    const auto before = genesis::testing::dump(*w.db);
    auto r = w.gov_run({c.action}, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().message();
    EXPECT_TRUE(genesis::testing::dump(*w.db) == before) << "a refused action leaves the store as it was";
  }
  // The accepted counterpart uses both limits at once, the value 5000 and activation at exactly `t
  // + 14400`, which shows that each limit is itself allowed.
  EXPECT_EQ(message_of(w.gov_run({param_update("relic_royalty_max_bps", 5000, t + kDelay)}, t)), "ok");
}

class GovernanceVerbsParamForms : public ::testing::Test {
 protected:
  GovWorld w;
  // An unexpected success is recorded as a failure and turned into a placeholder error, so the
  // caller's comparison fails as well and `error()` is never read from a successful result.
  TesmirError refused(Action a) {
    auto r = w.gov_run(std::move(a));
    EXPECT_FALSE(r);
    return r ? TesmirError::Other(ErrorText("applied")) : r.error();
  }
};

// The steps build on each other: the slot claim and the scheme registration that succeed here set
// up the already-claimed and name-taken refusals after them.
TEST_F(GovernanceVerbsParamForms, EachFormRefusesWithItsOwnError) {
  const std::string claim = "reserved_u64_07_claim:node_reward_binary_allowlist_v2";
  EXPECT_EQ(refused(param_update(claim, 2)), TesmirError::ReservedSlotClaimValue(2));
  // A claim needs the value 1 and takes hold at once, with no tick. The label after the colon
  // becomes the slot's stored owner, which the next refusal reports.
  ASSERT_EQ(message_of(w.gov_run(param_update(claim, 1))), "ok");
  EXPECT_EQ(w.meta("reserved_u64_07_claim"), R"("node_reward_binary_allowlist_v2")");
  EXPECT_EQ(refused(param_update("reserved_u64_07_claim:other", 1)),
            TesmirError::ReservedSlotAlreadyClaimed(ErrorText("reserved_u64_07"),
                                                    ErrorText("node_reward_binary_allowlist_v2")));
  // Slot names must match exactly: `007` is an unknown parameter, not another spelling of slot
  // `07`.
  EXPECT_EQ(refused(param_update("reserved_u64_007", 1)), TesmirError::GovernanceParamUnknown(ErrorText("reserved_u64_007")));
  // The write names `reserved_commit_03_w2`, but the error names the slot without its suffix,
  // since it is the slot that has to be claimed first.
  EXPECT_EQ(refused(param_update("reserved_commit_03_w2", 5)),
            TesmirError::ReservedSlotUnclaimed(ErrorText("reserved_commit_03")));
  EXPECT_EQ(refused(param_update("signal_scheme_register:Upper", 1)),
            TesmirError::SignalSchemeNameInvalid(ErrorText("Upper")));
  // Scheme ids must fit in 32 bits. 4294967296 is 2^32, the first value that does not; id 0 fits
  // but is reserved.
  EXPECT_EQ(refused(param_update("signal_scheme_register:ok", u128{4294967296})),
            TesmirError::SignalSchemeIdOutOfRange(u128{4294967296}));
  EXPECT_EQ(refused(param_update("signal_scheme_register:ok", 0)), TesmirError::SignalSchemeIdReserved(0));
  ASSERT_EQ(message_of(w.gov_run(param_update("signal_scheme_register:ok", 7))), "ok");
  EXPECT_EQ(w.meta("signal_schemes"), R"({"7":"ok"})");
  // Uniqueness is checked by name as well as by id: `ok` already belongs to 7, so asking for the
  // unused id 8 is refused and the error reports the existing id.
  EXPECT_EQ(refused(param_update("signal_scheme_register:ok", 8)), TesmirError::SignalSchemeNameTaken(ErrorText("ok"), 7));
  EXPECT_EQ(refused(param_update("contract_kind_register:lease", 0)), TesmirError::ContractKindIdReserved(0));
  EXPECT_EQ(refused(param_update("set_remove:anchor_allowlist:2/1/1/", 7)),
            TesmirError::GovernableSetAppendOnly(ErrorText("anchor_allowlist"), ErrorText("2/1/1/")))
      << "append-only is refused before the value is looked at";
  EXPECT_EQ(refused(param_update("set_add:kem_suites:2/1/1/", 1)), TesmirError::GovernableSetUnknown(ErrorText("kem_suites")));
  // Nothing here added this entry, so the refusal relies on the genesis allowlist already holding
  // it.
  EXPECT_EQ(refused(param_update("set_add:anchor_allowlist:2/1/1/", 1)),
            TesmirError::GovernableSetEntryPresent(ErrorText("anchor_allowlist"), ErrorText("2/1/1/")));
}

TEST_F(GovernanceVerbsParamForms, TheAllowlistCeilingCountsPendingAdditions) {
  std::vector<governable_sets::AnchorAllowlistEntry> entries;
  // Fills the set to 31 entries that differ only in their scheme, 1 to 31, leaving room for
  // exactly one more.
  for (std::uint16_t scheme = 1; entries.size() < 31; ++scheme) entries.push_back({1, 2, scheme, {}});
  w.put("anchor_allowlist", engine::encode_anchor_allowlist(entries));
  const Timestamp t = w.next();
  ASSERT_EQ(message_of(w.gov_run({param_update("set_add:anchor_allowlist:2/2/1/", 1)}, t)), "ok");
  const auto queue = pending_sets(*w.db);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(json::to_string(queue[0]),
            fmt::format(R"({{"activation_time":{},"entry":{{"asset":"","binding_scheme":1,"chain_id":2,"network":2}},)"
                        R"("op":"add","set":"anchor_allowlist"}})",
                        t + kDelay));
  // The stored set still has 31 entries, but the queued addition brings the count to 32. Checking
  // the stored size alone would admit this one and overflow the ceiling at maturity.
  EXPECT_EQ(refused(param_update("set_add:anchor_allowlist:2/2/2/", 1)),
            TesmirError::GovernableSetFull(ErrorText("anchor_allowlist"), 32, 1));
  ASSERT_EQ(message_of(w.tick(t + kDelay)), "ok");
  EXPECT_EQ(allowlist(*w.db).size(), 32u);
  // The queue's row is removed once its last entry matures, rather than being left as an empty
  // list.
  EXPECT_FALSE(w.has(engine::kPendingSetKey));
}

TEST_F(GovernanceVerbsParamForms, AStoredRegistryThatCannotBeReadIsNeverWrittenOver) {
  const std::string add = "set_add:anchor_allowlist:2/2/1/";
  const struct {
    std::string_view key;
    std::string_view garbage;
    std::string param;
    u128 value;
    std::string text;  // found in the refusal
  } cases[] = {
      {"signal_schemes", "[not a registry", "signal_scheme_register:ok", 7,
       "`signal_schemes` is present but does not decode"},
      {"contract_kinds", R"({"1":)", "contract_kind_register:ok", 7, "`contract_kinds` is present but does not decode"},
      // The queue is read first by the Commons sweep's tracking check, before any verb runs.
      {"governable_set_pending", R"({"op":"add"})", add, 1, "storage error: invalid type: map, expected a sequence"},
      {"anchor_allowlist", R"([{"chain_id":2,)", add, 1, "`anchor_allowlist` is present but does not decode"},
  };
  // Each case damages one row, tries a write that depends on it, and then puts the row back, so
  // that the next case meets only its own damage.
  for (const auto& c : cases) {
    const bool had = w.has(c.key);
    const std::string before = had ? w.meta(c.key) : std::string();
    w.put(c.key, c.garbage);
    auto r = w.gov_run(param_update(c.param, c.value));
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << c.key;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    // The damaged bytes must survive unchanged. Treating an unreadable registry as empty would
    // replace it with one holding just the new entry.
    EXPECT_EQ(w.meta(c.key), c.garbage);
    EXPECT_FALSE(w.has("scheduled_governance:" + c.param)) << c.key;
    // Absence is restored as absence: a row that did not exist before goes back through `nullopt`,
    // not as an empty string.
    w.put(c.key, had ? std::optional<std::string_view>(before) : std::nullopt);
  }

  // The set sweep reads the set strictly at maturity too: the queued addition waits, the
  // unreadable set untouched, and matures once the set reads again.
  const Timestamp t = w.next();
  ASSERT_EQ(message_of(w.gov_run({param_update(add, 1)}, t)), "ok");
  // Saved after the addition is queued and before the damage, so the same readable set can be put
  // back and its size used as the baseline.
  const std::string sealed = w.meta("anchor_allowlist");
  w.put("anchor_allowlist", R"([{"chain_id":2,)");
  // The sweep's failure fails the transaction that carried it, which is why the queued addition is
  // still there to be retried.
  auto due = w.tick(t + kDelay);
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error().kind(), ErrorKind::Storage);
  EXPECT_NE(due.error().message().find("`anchor_allowlist` is present but does not decode"), std::string::npos)
      << due.error().message();
  EXPECT_EQ(w.meta("anchor_allowlist"), R"([{"chain_id":2,)");
  EXPECT_EQ(pending_sets(*w.db).size(), 1u);
  w.put("anchor_allowlist", std::string_view(sealed));
  // A sweep after the activation time matures the addition just as one exactly on it does, so a
  // delayed entry is not lost.
  ASSERT_EQ(message_of(w.tick(t + kDelay + 1)), "ok");
  EXPECT_TRUE(pending_sets(*w.db).empty());
  EXPECT_EQ(allowlist(*w.db).size(),
            engine::parse_anchor_allowlist(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()))
                    ->size() +
                1);
  w.expect_root_recomputes();
}

class GovernanceVerbsBreakers : public ::testing::Test {
 protected:
  GovWorld w;
  // Schedules `action` and matures it; answers the schedule as resolved.
  records::AuthoritySchedule matured(Action action) {
    const Timestamp t = w.next();
    const Transaction tx = w.tx(w.gov, {std::move(action)}, t);
    auto r = apply_transaction(*w.engine, tx);
    // These are `EXPECT` checks because a function that returns a value cannot use `ASSERT`, which
    // returns without one.
    EXPECT_TRUE(r) << message_of(r);
    auto m = w.tick(t + kDelay);
    EXPECT_TRUE(m) << message_of(m);
    w.expect_root_recomputes();
    return schedule_of(w, tx);
  }
};

TEST_F(GovernanceVerbsBreakers, AMaturedDisableSwitchesTheVerbOffAndAnEnableOn) {
  EXPECT_EQ(outcome_of(matured(verb_disable("Transfer"))), R"("Applied")");
  EXPECT_EQ(w.meta("verb_disabled:Transfer"), "1");
  auto refused = w.run(w.keys[0], {transfer(w.keys[1].id, 1)}, w.next());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "feature not active: Transfer disabled by governance");

  ASSERT_EQ(w.meta("verb_disabled:ScheduledPromise"), "1") << "switched off at genesis";
  EXPECT_EQ(outcome_of(matured(verb_enable("ScheduledPromise"))), R"("Applied")");
  // Switching a verb on removes its breaker row; it does not store a zero. `has` therefore answers
  // whether the verb is held back.
  EXPECT_FALSE(w.has("verb_disabled:ScheduledPromise"));
}

TEST_F(GovernanceVerbsBreakers, TheVerbsTheBreakerCannotTouchAreRetainedAtMaturity) {
  // `matured` expects the scheduling transaction to succeed, so immunity is not an admission
  // error: it appears only when the sweep resolves the schedule as refused.
  EXPECT_EQ(outcome_of(matured(verb_disable("GovernanceCancel"))), R"({"Refused":"verb is immune to disable"})");
  EXPECT_EQ(outcome_of(matured(verb_disable("HaltOrder"))), R"({"Refused":"verb is immune to disable"})");
  EXPECT_FALSE(w.has("verb_disabled:HaltOrder"));
  // Holding back the claim verb by hand leaves the fund verb without a live exit, and that is the
  // reason the sweep gives for refusing to enable it.
  w.put("verb_disabled:GroupFaucetClaim", "1");
  EXPECT_EQ(outcome_of(matured(verb_enable("GroupFaucetFund"))),
            R"({"Refused":"entry requires a live implemented exit"})");
  EXPECT_TRUE(w.has("scheduled_verb_enable:GroupFaucetFund")) << "a retained change keeps its pending record";
}

TEST_F(GovernanceVerbsBreakers, ADisabledResumeCheckpointIsRecordedYetStaysUsable) {
  ASSERT_EQ(message_of(w.gov_run(verb_disable("ResumeCheckpoint"))), "ok");
  EXPECT_TRUE(w.has("scheduled_verb_disable:ResumeCheckpoint"));
  // Even a breaker written by hand is never consulted for it.
  w.put("verb_disabled:ResumeCheckpoint", "1");
  ResumeCheckpoint resume;
  auto r = w.gov_run(Action(resume));
  ASSERT_FALSE(r);
  // An error about the halt proves that the handler ran; a consulted breaker would have answered
  // that the feature is not active.
  EXPECT_EQ(r.error(), TesmirError::NoSuchOpenHalt(ErrorText(std::string(64, '0'))));
}

TEST_F(GovernanceVerbsBreakers, EnableAndDisableRefusals) {
  // Unlike the parameter fixture's helper, this one treats success as a valid answer, because one
  // of the enables below is accepted.
  auto refused = [&](Action a) {
    auto r = w.gov_run(std::move(a));
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(refused(verb_enable("RelicMutate")),
            TesmirError::GovernanceVerbNotImplemented(ErrorText("RelicMutate"),
                                                      ErrorText("reserved_ordinal_no_implementation"))
                .message());
  // A name the breaker does not recognize gets the same message whether it looks like a real verb
  // or is a plain misspelling, as in the next line.
  EXPECT_EQ(refused(verb_disable("LineageCovenant")), "governance verb not recognized: LineageCovenant");
  EXPECT_EQ(refused(verb_disable("Transfr")), "governance verb not recognized: Transfr");
  EXPECT_EQ(refused(verb_enable("FriendlyLoanRepay")), "ok") << "before loan rules v1 open";
  // Writing the opening time is the only change between the two enables of the same verb, so it
  // alone turns acceptance into a permanent refusal.
  w.put("loan_rules_v1_opened_at", "1000");
  EXPECT_EQ(refused(verb_enable("FriendlyLoanRepay")),
            "loan_rules_v1: FriendlyLoanRepay belongs to the retired cents-pegged loan family (81-85); it is never "
            "enabled");
}

// The two reserved ballots refuse for good, after their shape checks.
TEST(GovernanceVerbsReserved, TheReservedBallotsRefuseAfterTheirShapeChecks) {
  GovWorld w;
  GovernanceReconstitutionBallot ballot;
  // The declared count must equal the size of the set: 2 against three ids is incoherent. Raising
  // it to 3 passes the shape check and reaches the feature refusal.
  ballot.verifier_count = 2;
  ballot.verifier_set = {w.keys[0].id, w.keys[1].id, w.gov.id};
  auto incoherent = w.gov_run(Action(ballot));
  ASSERT_FALSE(incoherent);
  EXPECT_EQ(incoherent.error(), TesmirError::GovernanceReconstitutionBallotSetIncoherent(2, 3));
  ballot.verifier_count = 3;
  auto inactive = w.gov_run(Action(ballot));
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().message(), "feature not active: v2_verifier_set_reconstitution");

  // CheckpointAttest is switched off at genesis, so its handler is reached only past the
  // frame: an empty extension is refused only as not active, a non-empty one for itself.
  VerbRig rig(*w.db);
  records::Account sender;
  const TxId id{};
  const VerbSite site{id, 0, kGenesisTs, kGenesisTs};
  CheckpointAttest attest;
  attest.ext = Bytes{};
  // The rig calls the handler without `apply_transaction`, so the atomic scope is opened and
  // rolled back by hand. Both results are asserted only after the rollback, because a failing
  // `ASSERT` returns at once and would leave the scope open.
  ASSERT_TRUE(w.db->begin_atomic());
  auto empty = rig.run(sender, Action(attest), site);
  attest.ext = Bytes{1, 2};
  auto opaque = rig.run(sender, Action(attest), site);
  ASSERT_TRUE(w.db->rollback_atomic());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "feature not active: v2_checkpoint_attestation");
  ASSERT_FALSE(opaque);
  // The error carries the extension's length, 2 bytes here, and comes ahead of the not-active
  // refusal that the empty extension received.
  EXPECT_EQ(opaque.error(), TesmirError::CheckpointOpaqueForbidden(2));
}

}  // namespace scheduled_governance_cases
}  // namespace
}  // namespace tesmir::engine::testing
