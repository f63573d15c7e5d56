// Authority schedules: withdrawal by GovernanceCancel, the Commons sweep's proofs of
// provenance and tracking, the resolution of each due event at its own activation time, the
// admission checks on their own, and the indexed sweep against the reference sweep over the
// same random history.
#include <gtest/gtest.h>

#include <random>

#include "core/actions/governance.hpp"
#include "core/json/codec.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb_table.hpp"
#include "state/families/governance/authority_schedules.hpp"
#include "state/families/governance/commons.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/families/governance/sets.hpp"
#include "state/families/governance/set_reads_fixture.hpp"
#include "state/stores/governance/authority_schedules.hpp"

namespace tesmir::engine::testing {
namespace {
namespace authority_schedules_cases {

// Governance transactions schedule changes here, and the tests follow the journal record that
// admission writes under the transaction's id and action index: it stays live until it is
// cancelled or until a sweep resolves it. The sweep runs inside ordinary transactions, so a tick
// is enough to mature what is due, and a refused transaction also undoes what its sweep did. Some
// tests call the sweep or the admission check directly, inside a bracket on the database, to
// supply faulty callbacks or targets. The last test plays one random history into two worlds and
// compares them after each step.
constexpr Timestamp kDelay = 14'400;
constexpr std::string_view kParam = "recovery_bond_velkins";

// A cancellation names its schedule by subject and activation time together, and both have to
// match. For a change sent at t without a time of its own, that time is t + kDelay.
Action cancel(std::string subject, Timestamp at) {
  GovernanceCancel c;
  c.subject = std::move(subject);
  c.activation_time = static_cast<std::int64_t>(at);
  return Action(std::move(c));
}

// Reads the record of the transaction's first action. If there is none, the test is marked as
// failed and an empty record is returned, so that callers can go on reading fields.
records::AuthoritySchedule record_of(const GovWorld& w, const Transaction& t) {
  auto s = state::get_authority_schedule(*w.db, state::authority_record_key(t.tx_id.bytes, 0));
  EXPECT_TRUE(s && *s);
  return s && *s ? **s : records::AuthoritySchedule{};
}

// Puts a record's state into one comparable text. The outcome is JSON, so an applied change sent
// at time 100 reads "Applied"@14500 with the quotes included; the number is the time stored in the
// resolution.
std::string outcome_of(const records::AuthoritySchedule& s) {
  if (s.cancelled_by) return "cancelled";
  if (!s.resolution) return "live";
  return fmt::format("{}@{}", json::encode(s.resolution->second), s.resolution->first);
}

// Builds the expected error through the same constructor as the engine's errors, so that the
// comparison includes the prefix that storage errors carry.
TesmirError storage(std::string_view text) { return TesmirError::Storage(ErrorText(std::string(text))); }

class AuthoritySchedulesCancel : public ::testing::Test {
 protected:
  GovWorld w;
  // Schedules a change of the bond parameter; answers its transaction.
  Transaction schedule(u128 value, Timestamp t) {
    const Transaction tx = w.tx(w.gov, {param_update(std::string(kParam), value)}, t);
    EXPECT_EQ(message_of(apply_transaction(*w.engine, tx)), "ok");
    return tx;
  }
};

TEST_F(AuthoritySchedulesCancel, TheExactScheduleIsWithdrawnOnceAndOnlyBeforeItsActivation) {
  const Timestamp t = w.next();
  const Transaction tx = schedule(5, t);
  const Timestamp at = t + kDelay;
  const std::string pending = std::string("scheduled_governance:") + std::string(kParam);

  // One second off is enough to miss the schedule. The next attempt has the exact time but an
  // ordinary key, so it is refused for its authority, and the schedule is still there for the real
  // withdrawal.
  EXPECT_EQ(message_of(w.gov_run(cancel(std::string(kParam), at + 1))), "no exact authority schedule");
  EXPECT_EQ(message_of(w.run(w.keys[0], {cancel(std::string(kParam), at)}, w.next())),
            TesmirError::GovernanceAuthorityMismatch().message());
  // A "proposal:" subject is a Commons withdrawal, never this schedule's cancellation.
  EXPECT_EQ(message_of(w.gov_run(cancel("proposal:7", at))), "bad proposal cancellation subject");

  // The transaction is kept in a variable because the record stores its id as cancelled_by.
  // Cancelling removes the pending row but not the journal record, which is why a repeated
  // cancellation gets a different message from one with a wrong time.
  const Transaction withdraw = w.tx(w.gov, {cancel(std::string(kParam), at)}, w.next());
  ASSERT_EQ(message_of(apply_transaction(*w.engine, withdraw)), "ok");
  EXPECT_FALSE(w.has(pending));
  const auto r = record_of(w, tx);
  ASSERT_TRUE(r.cancelled_by);
  EXPECT_EQ(*r.cancelled_by, withdraw.tx_id.bytes);
  w.expect_root_recomputes();
  EXPECT_EQ(message_of(w.gov_run(cancel(std::string(kParam), at))), "authority schedule mismatch or already cancelled");

  // A cancelled schedule never resolves; the parameter keeps its value.
  const std::string before = w.meta(kParam);
  // The tick reaches the exact time at which the change would have matured, so an unchanged
  // parameter shows that the withdrawal held and not that the time had not come.
  ASSERT_EQ(message_of(w.tick(at)), "ok");
  EXPECT_EQ(outcome_of(record_of(w, tx)), "cancelled");
  EXPECT_EQ(w.meta(kParam), before);

  // A cancellation dated at the activation itself comes after the sweep has matured it.
  const Timestamp t2 = w.next();
  const Transaction second = schedule(6, t2);
  // Within this transaction the sweep comes first and matures the change, and the cancellation is
  // then refused. The refusal rolls back the sweep's work as well, so the record reads "live"
  // again although its activation time was reached.
  auto late = w.gov_run({cancel(std::string(kParam), t2 + kDelay)}, w.at(t2 + kDelay));
  EXPECT_EQ(message_of(late), "authority cancellation at or after activation");
  EXPECT_EQ(outcome_of(record_of(w, second)), "live") << "the refused transaction left nothing";
}

TEST_F(AuthoritySchedulesCancel, AQueuedSetOperationIsTakenOutOfTheQueue) {
  const Timestamp t = w.next();
  const std::string subject = "set_add:anchor_allowlist:2/2/1/";
  // The size is taken before scheduling and compared after the tick, so the test does not depend
  // on how many entries genesis holds.
  const std::size_t sealed = allowlist(*w.db).size();
  const Transaction tx = w.tx(w.gov, {param_update(subject, 1)}, t);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, tx)), "ok");
  // Set operations share one queue, a JSON array in a single row, where a parameter change has a
  // row of its own. Cancelling takes out the entry and leaves the empty array "[]" behind.
  ASSERT_EQ(pending_sets(*w.db).size(), 1u);
  ASSERT_EQ(message_of(w.gov_run(cancel(subject, t + kDelay))), "ok");
  EXPECT_EQ(w.meta(kPendingSetKey), "[]");
  EXPECT_EQ(outcome_of(record_of(w, tx)), "cancelled");
  ASSERT_EQ(message_of(w.tick(t + kDelay)), "ok");
  EXPECT_EQ(allowlist(*w.db).size(), sealed) << "only the genesis entries";
  w.expect_root_recomputes();
}

// ---- the sweep

Result<AuthorityCallbackOutcome> claims_applied(const SweepHandle&, Timestamp, const records::ScheduleTarget&,
                                                Timestamp, Timestamp) {
  // The default outcome says that the pending object was dealt with, while the callback has not
  // touched it. The sweep has to notice the difference by looking at the object itself.
  return AuthorityCallbackOutcome{};
}
Result<AuthorityCallbackOutcome> retains_but_removes(const SweepHandle& sweep, Timestamp,
                                                     const records::ScheduleTarget& t, Timestamp, Timestamp) {
  // The opposite mismatch: the row is removed and the outcome says it was retained. std::get
  // throws for a queue entry, so this callback fits only targets that are metadata rows, such as
  // parameter changes.
  TESMIR_TRY(sweep.remove_meta_now(std::get<records::schedule_target::Meta>(t).key));
  return AuthorityCallbackOutcome{AuthorityCallbackOutcome::Kind::Retained, "no"};
}

class AuthoritySchedulesSweep : public ::testing::Test {
 protected:
  GovWorld w;
  // One sweep pass at `now` in a bracket of its own, committed only when it succeeds.
  std::string sweep(Timestamp now, CommonsPass pass, AuthorityCallback cb = execute_authority_callback) {
    // The bracket makes a failed pass repeatable. Whatever the sweep or its callback wrote is
    // rolled back, so the next call, with another pass or callback, starts from the same pending
    // objects.
    EXPECT_TRUE(w.db->begin_atomic());
    auto r = run_commons_sweep(SweepHandle(*w.engine), now, now, pass, cb);
    EXPECT_TRUE(r ? w.db->commit_atomic() : w.db->rollback_atomic());
    return message_of(r);
  }
};

TEST_F(AuthoritySchedulesSweep, EveryPendingObjectNeedsAScheduleTheCounterHandedOut) {
  const Timestamp t = w.next();
  const Transaction tx = w.tx(w.gov, {param_update(std::string(kParam), 5)}, t);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, tx)), "ok");

  // A fixture record the counter never handed out (its order equals the counter), or one
  // repeating the order of the admitted record.
  for (std::uint64_t order : {1u, 0u}) {
    SCOPED_TRACE(order);
    records::AuthoritySchedule copy = record_of(w, tx);
    copy.admission_order = order;
    const std::string key = state::authority_record_key(Bytes32{}, 9);
    // The copy needs both a record and an entry in the index. Below, only the index entry is
    // removed and the tick succeeds again, although the copied record is still stored.
    w.edit([&](state::StateDb& db) -> Result<void> {
      TESMIR_TRY(state::put_authority_schedule(db, key, copy));
      auto index = TESMIR_TRY(state::read_authority_index(db));
      index->push_back(key);
      return state::write_authority_index(db, *index);
    });
    const std::string provenance = storage("missing or duplicate governance admission provenance").message();
    // The same refusal is expected from a plain tick, from a governance transaction and from both
    // kinds of direct pass: one bad record stops transactions that have nothing to do with it.
    EXPECT_EQ(message_of(w.tick(w.next())), provenance);
    EXPECT_EQ(message_of(w.gov_run(param_update("relic_royalty_max_bps", 10))), provenance);
    for (auto pass : {CommonsPass::Indexed, CommonsPass::Reference}) EXPECT_EQ(sweep(w.next(), pass), provenance);
    w.edit([&](state::StateDb& db) -> Result<void> {
      auto index = TESMIR_TRY(state::read_authority_index(db));
      index->pop_back();
      return state::write_authority_index(db, *index);
    });
    EXPECT_EQ(message_of(w.tick(w.next())), "ok");
  }
  // A counter that does not read as a number.
  w.put(state::kGovernanceAdmissionCounterKey, "x");
  EXPECT_TRUE(message_of(w.tick(w.next())).starts_with("storage error: "));
  // Back to the value that one admission leaves. With any other number the later refusals could
  // come from the counter instead of the untracked objects.
  w.put(state::kGovernanceAdmissionCounterKey, "1");

  // A pending object written outside the admission path.
  w.put("scheduled_verb_disable:Transfer", R"({"activation_time":1})");
  const std::string untracked =
      storage("untracked authority schedule scheduled_verb_disable:Transfer: authenticated replay/migration required")
          .message();
  EXPECT_EQ(message_of(w.tick(w.next())), untracked);
  for (auto pass : {CommonsPass::Indexed, CommonsPass::Reference}) EXPECT_EQ(sweep(w.next(), pass), untracked);
  w.put("scheduled_verb_disable:Transfer", std::nullopt);
  w.put(kPendingSetKey, R"([{"activation_time":1}])");
  EXPECT_EQ(message_of(w.tick(w.next())),
            storage("untracked authority set operation: authenticated replay/migration required").message());
  w.put(kPendingSetKey, std::nullopt);
  EXPECT_EQ(message_of(w.tick(w.next())), "ok");
  // The clock has not reached t + kDelay, and none of the refused passes in between may have
  // resolved or dropped the schedule that was properly admitted.
  EXPECT_EQ(outcome_of(record_of(w, tx)), "live");
}

TEST_F(AuthoritySchedulesSweep, EachEventResolvesAtItsOwnTimeAndAReplacedObjectIsSuperseded) {
  const Timestamp t = w.next();
  const Transaction first = w.tx(w.gov, {param_update(std::string(kParam), 5)}, t);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, first)), "ok");
  // The second change has the same subject, so it takes over the pending row and the first record
  // no longer matches what is stored there. The breaker has a row of its own and is unaffected.
  const Transaction second = w.tx(w.gov, {param_update(std::string(kParam), 6)}, t + 10);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, second)), "ok");
  const Transaction breaker = w.tx(w.gov, {verb_disable("RelicMint")}, t + 20);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, breaker)), "ok");

  // One transaction long after all three: each resolves at its own activation time.
  ASSERT_EQ(message_of(w.tick(t + 3 * kDelay)), "ok");
  EXPECT_EQ(outcome_of(record_of(w, first)), fmt::format(R"("Superseded"@{})", t + kDelay));
  EXPECT_EQ(outcome_of(record_of(w, second)), fmt::format(R"("Applied"@{})", t + 10 + kDelay));
  EXPECT_EQ(outcome_of(record_of(w, breaker)), fmt::format(R"("Applied"@{})", t + 20 + kDelay));
  EXPECT_EQ(w.meta(kParam), "6");
  w.expect_root_recomputes();
}

TEST_F(AuthoritySchedulesSweep, ACallbackMustConsumeExactlyWhatItSaysAndAFailedPassLeavesNoResolution) {
  const Timestamp t = w.next();
  const Transaction tx = w.tx(w.gov, {param_update(std::string(kParam), 5)}, t);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, tx)), "ok");
  for (auto pass : {CommonsPass::Indexed, CommonsPass::Reference}) {
    // Both passes are tried with both faulty callbacks from the same starting point. The record
    // must still be live each time, since a resolution written before the mismatch was found would
    // be rolled back with the rest.
    EXPECT_EQ(sweep(t + kDelay, pass, claims_applied),
              storage("authority callback did not consume its exact pending object").message());
    EXPECT_EQ(sweep(t + kDelay, pass, retains_but_removes),
              storage("refused authority callback changed its pending object").message());
    EXPECT_EQ(outcome_of(record_of(w, tx)), "live");
  }
  // The faulty callback is passed on purpose: one second before the activation it is not called,
  // so the pass succeeds. The real callback then applies the change, which shows that the failed
  // passes left it intact.
  EXPECT_EQ(sweep(t + kDelay - 1, CommonsPass::Indexed, claims_applied), "ok") << "nothing is due yet";
  EXPECT_EQ(sweep(t + kDelay, CommonsPass::Indexed), "ok");
  EXPECT_EQ(outcome_of(record_of(w, tx)), fmt::format(R"("Applied"@{})", t + kDelay));
}

// ---- admission on its own

TEST(AuthoritySchedulesAdmission, TheAdmissionChecksAndTheJournalThatIsNeverOverwritten) {
  GovWorld w;
  // Admission is called without a transaction around it, so the test opens the bracket itself and
  // rolls everything back at the end.
  ASSERT_TRUE(w.db->begin_atomic());
  const std::string key = "scheduled_governance:";
  auto bytes = [](std::string_view v) { return Bytes(v.begin(), v.end()); };
  auto put = [&](std::string_view k, std::string_view v) { ASSERT_TRUE(w.db->put_meta(k, bytes(v))); };
  put(key, R"({"activation_time":100})");
  // The target carries the pending bytes as well as the key. They are compared as bytes and not as
  // JSON, so the single trailing space in one of the cases below is enough for a refusal.
  const records::schedule_target::Meta meta{key, bytes(R"({"activation_time":100})")};
  auto admit = [&](std::string_view subject, Timestamp at, records::ScheduleTarget target, std::uint64_t index) {
    return message_of(admit_authority_schedule(*w.db, subject, at, std::move(target), Bytes32{}, index));
  };
  struct Case {
    std::string subject;
    Timestamp at;
    records::ScheduleTarget target;
    std::string expect;
  };
  // All cases use the same id and index 0. That works because a refused admission writes no
  // record; the first successful one below would otherwise meet an occupied journal key.
  const std::vector<Case> cases = {
      {"", 100, meta, "invalid authority schedule subject"},
      {"proposal:1", 100, meta, "invalid authority schedule subject"},
      {"x", 100, records::schedule_target::Meta{"verb_disabled:Transfer", {}}, "target is not an authority schedule namespace"},
      {"x", 100, records::schedule_target::Meta{key, bytes(R"({"activation_time":100} )")},
       "authority schedule provenance does not match pending bytes"},
      {"x", 101, meta, "authority provenance activation differs from pending object"},
      {"x", 100, records::schedule_target::ListEntry{"anchor_allowlist", json::Value(1)}, "target is not the governed-set pending queue"},
      {"x", 100, records::schedule_target::ListEntry{std::string(kPendingSetKey), json::Value(1)},
       "authority pending queue absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(admit(c.subject, c.at, c.target, 0), c.expect) << c.subject;

  put(key, R"({"activation_time":100.0})");
  EXPECT_EQ(admit("x", 100, records::schedule_target::Meta{key, bytes(R"({"activation_time":100.0})")}, 0),
            "authority provenance activation differs from pending object")
      << "a fraction is never an activation time";
  put(key, R"({"activation_time":100})");
  EXPECT_EQ(admit("proposal", 100, meta, 0), "ok") << "only the prefix with its colon is the proposal lane's";
  // An exact repeat of the call before it. The record's key is made from transaction id and action
  // index, and that key is now taken.
  EXPECT_EQ(admit("proposal", 100, meta, 0), storage("authority schedule journal overwrite").message());

  // Two identical entries leave it open which one the record stands for, so the match has to be
  // unique. Index 1 gives this attempt a free journal key and keeps the overwrite refusal out of
  // the way.
  put(kPendingSetKey, R"([{"activation_time":100},{"activation_time":100}])");
  EXPECT_EQ(admit("x", 100,
                  records::schedule_target::ListEntry{std::string(kPendingSetKey), *json::parse(R"({"activation_time":100})")},
                  1),
            "authority pending queue does not contain one exact entry");
  ASSERT_TRUE(w.db->rollback_atomic());
}

// ---- indexed and reference sweeps over one random history

TEST(AuthoritySchedulesDifferential, TheIndexedSweepAgreesWithTheReferenceSweep) {
  GovWorld indexed;
  GovWorld reference;
  // This switch is the only difference in how the two worlds are set up: the reference world does
  // the full walk, the other relies on its index.
  reference.engine->sweep_full_walks = true;
  // So few subjects make repeats likely, which brings replaced schedules and cancellations of
  // replaced schedules into the history.
  const std::vector<std::string> params = {"recovery_bond_velkins", "relic_royalty_max_bps"};
  const std::vector<std::string> verbs = {"RelicMint", "GroupFaucetFund", "HaltOrder"};
  std::vector<std::pair<std::string, Timestamp>> admitted;
  // A fixed seed makes a failing step reproducible. The draws are made once per step, before the
  // loop over the worlds, so both worlds receive the same actions and times.
  std::mt19937_64 rng(44);
  // Yields 0 to n - 1 and divides by n, so n must not be 0. The branches that draw from `admitted`
  // therefore check first that it is not empty.
  auto draw = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };

  // Both side trees are built before anything is counted.
  GovWorld* worlds[2] = {&indexed, &reference};
  Timestamp clock = indexed.clock + 10;
  for (GovWorld* w : worlds) ASSERT_EQ(message_of(w->tick(clock)), "ok");

  const std::uint64_t passes_before = authority_reference_passes(*reference.db);
  std::uint64_t indexed_reference_passes = 0;
  std::size_t corruptions = 0;
  for (int i = 0; i < 160; ++i) {
    // A step advances the clock by 10 to 4809, so a change with the usual delay of 14'400 is due
    // after three steps at the earliest. Several schedules can thus be pending at once.
    clock += 10 + draw(kDelay / 3);
    const int kind = static_cast<int>(draw(10));
    std::vector<Action> actions;
    std::optional<std::pair<std::string, Timestamp>> schedules;
    std::string corrupt_key;
    if (kind <= 2) {
      const std::string& p = params[draw(params.size())];
      // About half the parameter changes name their own activation, from kDelay up to just under
      // twice kDelay ahead. Changes can then mature in a different order from the one they were
      // admitted in.
      const std::optional<Timestamp> at = draw(2) ? std::optional<Timestamp>(clock + kDelay + draw(kDelay)) : std::nullopt;
      actions.push_back(param_update(p, 1 + draw(4000), at));
      schedules.emplace(p, at.value_or(clock + kDelay));
    } else if (kind <= 4) {
      const std::string& v = verbs[draw(verbs.size())];
      actions.push_back(draw(2) ? verb_disable(v) : verb_enable(v));
      schedules.emplace(v, clock + kDelay);
    } else if (kind == 5 && !admitted.empty()) {
      // The pick may already have been resolved, replaced or cancelled, as nothing is removed from
      // the list. Such refusals are wanted too: both worlds must give the same text.
      const auto& [subject, at] = admitted[draw(admitted.size())];
      actions.push_back(cancel(subject, at));
    } else if (kind == 6 && !admitted.empty() && draw(3) == 0) {
      corrupt_key = draw(2) ? "scheduled_verb_disable:Transfer" : std::string(state::kGovernanceAdmissionCounterKey);
    }
    // Steps without a governance action, including those that damage a row, send a harmless unlock
    // from an ordinary wallet. It still runs the sweep, so due changes mature on these steps as
    // well.
    const bool by_gov = !actions.empty();
    if (!by_gov) {
      SetSpendLock unlock;
      unlock.locked = false;
      actions.push_back(Action(unlock));
    }

    std::string seen[2];
    for (int k = 0; k < 2; ++k) {
      GovWorld& w = *worlds[k];
      std::optional<std::string> saved;
      if (!corrupt_key.empty()) {
        if (w.has(corrupt_key)) saved = w.meta(corrupt_key);
        // Either a pending object without a record, or a counter set back to 0 although schedules
        // have been admitted. Both must stop the transaction with a storage error.
        w.put(corrupt_key, corrupt_key.starts_with("scheduled") ? R"({"activation_time":1})" : "0");
      }
      // Counted after the row is damaged and just before the transaction, so the difference
      // contains only the full walks this one transaction caused.
      const std::uint64_t before = authority_reference_passes(*w.db);
      seen[k] = message_of(apply_transaction(*w.engine, w.tx(by_gov ? w.gov : w.keys.at(0), actions, clock)));
      if (k == 0) indexed_reference_passes += authority_reference_passes(*w.db) - before;
      if (!corrupt_key.empty()) {
        // Undone before the digests are compared and before the next step, so one damaged row
        // cannot affect the rest of the history. A row that did not exist before is removed again.
        if (saved) w.put(corrupt_key, std::string_view(*saved));
        else w.put(corrupt_key, std::nullopt);
      }
    }
    ASSERT_EQ(seen[0], seen[1]) << "step " << i;
    // Equal messages alone could hide a different resolution, so the digest of the enforced
    // metadata is compared at each step and a divergence is reported where it first occurs.
    ASSERT_EQ(*indexed.db->enforced_meta_digest(), *reference.db->enforced_meta_digest()) << "step " << i;
    if (!corrupt_key.empty()) {
      ++corruptions;
      EXPECT_TRUE(seen[0].starts_with("storage error: ")) << seen[0];
    }
    if (schedules && seen[0] == "ok") admitted.push_back(*schedules);
  }
  // These two counts keep the comparison meaningful. The reference world must really have walked,
  // over 100 times in 160 steps, and the indexed world may do so at most as often as there were
  // damaged steps; otherwise the same method would be compared with itself.
  EXPECT_GT(authority_reference_passes(*reference.db) - passes_before, 100u) << "the reference world walked every time";
  EXPECT_LE(indexed_reference_passes, corruptions) << "the indexed world fell back only where something was wrong";
  indexed.expect_root_recomputes();
  // Guards against a history in which nearly everything was refused. A missing index counts as
  // empty and fails the check.
  EXPECT_GT(state::read_authority_index(*indexed.db)->value_or(std::vector<std::string>{}).size(), 20u);
}

}  // namespace authority_schedules_cases
}  // namespace
}  // namespace tesmir::engine::testing
