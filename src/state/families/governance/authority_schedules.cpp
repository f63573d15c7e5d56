/*
 * Ties a pending governance object, either a meta value or one entry of the governed set queue, to
 * a schedule record holding the exact value it expects to find there. Admission files the record
 * under its transaction and action index and leaves that key in a slot named by subject and
 * activation time; cancellation goes from the slot back to the record and the object. Before
 * events run, the indexed proof or the reference walk checks admission orders against the counter
 * and pending objects against the records. A due event then runs the callback, and its outcome is
 * written on the record.
 */
#include "state/families/governance/authority_schedules.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "core/action.hpp"
#include "core/actions/governance.hpp"
#include "core/json/codec.hpp"
#include "core/kind_registry.hpp"
#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/governance/governance_helpers.hpp"
#include "state/families/governance/maturation.hpp"
#include "state/families/governance/scheduled.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/families/governance/sets.hpp"
#include "state/families/governance/texts.hpp"
#include "state/records/account.hpp"
#include "state/stores/governance/authority_schedules.hpp"

namespace tesmir::engine {

namespace {

using records::AuthoritySchedule;
using records::ScheduleTarget;
namespace target_kind = records::schedule_target;
namespace outcome = records::authority_outcome;

// These are the same three prefixes that indexed_checks scans and reference_checks probes. A
// schedule admitted for a key elsewhere would have a pending object that neither proof looks at.
bool is_schedule_namespace(std::string_view key) {
  return key.starts_with(kScheduledGovernancePrefix) || key.starts_with(kScheduledVerbDisablePrefix) ||
         key.starts_with(kScheduledVerbEnablePrefix);
}

// An integer "activation_time" (never a fraction) equal to `at`.
bool activation_matches(const json::Value& pending, Timestamp at) {
  if (!pending.is_object()) return false;
  auto t = activation_member(pending);
  return t && *t == at;
}

}  // namespace

// ---------------------------------------------------------------- admission and cancellation

Result<void> admit_authority_schedule(state::StateDb& db, std::string_view subject, Timestamp activation_at,
                                      ScheduleTarget target, const Bytes32& scheduled_transaction,
                                      std::uint64_t scheduled_action_index) {
  // The order counter, the index, the record and the slot are written one after another below, so
  // they must stand or fall together. An index entry left without its record would make
  // reference_checks fail.
  TESMIR_TRY(db.require_atomic_bracket());
  // GovernanceCancel tells authority schedules from proposals by this prefix, so a subject
  // carrying it could not be cancelled as an authority schedule.
  if (subject.empty() || subject.starts_with("proposal:"))
    return fail(refuse<GovernanceText::InvalidAuthoritySubject>());
  json::Value pending;
  if (const auto* meta = std::get_if<target_kind::Meta>(&target)) {
    if (!is_schedule_namespace(meta->key)) return fail(refuse<GovernanceText::NotAuthorityNamespace>());
    auto stored = TESMIR_TRY(db.get_meta(meta->key));
    // The caller must have written the pending object already, and it must match byte for byte.
    // Later steps recognise the object only by this expected value.
    if (!stored || *stored != meta->expected) return fail(refuse<GovernanceText::AuthorityProvenanceMismatch>());
    auto v = json::parse(meta_text(*stored));
    if (!v) return fail(governance_detail::storage(v.error().to_string()));
    pending = std::move(*v);
  } else {
    const auto& entry = std::get<target_kind::ListEntry>(target);
    if (entry.key != kPendingSetKey) return fail(refuse<GovernanceText::NotGovernedSetQueue>());
    auto list = TESMIR_TRY(state::read_json_list(db, entry.key));
    if (!list) return fail(refuse<GovernanceText::AuthorityQueueAbsent>());
    // None means the operation was never queued. Two equal entries are refused as well, because
    // entries have no identity beyond their value and the schedule could not say which one is its
    // own.
    if (state::count_equal_values(*list, entry.expected) != 1)
      return fail(refuse<GovernanceText::AuthorityQueueNotOneEntry>());
    pending = entry.expected;
  }
  // The time inside the pending object must agree with the time the event will run at: an object
  // saying 500 is refused when the schedule says 600.
  if (!activation_matches(pending, activation_at)) return fail(refuse<GovernanceText::AuthorityActivationDiffers>());
  AuthoritySchedule s;
  s.subject = std::string(subject);
  s.activation_at = activation_at;
  s.target = std::move(target);
  s.scheduled_transaction = scheduled_transaction;
  s.scheduled_action_index = scheduled_action_index;
  // The order is drawn only after the target has passed its checks. The sweep later demands that
  // it be below the counter and used once, so it must come from this counter and nowhere else.
  s.admission_order = TESMIR_TRY(state::next_governance_admission_order(db));
  const std::string key = state::authority_record_key(scheduled_transaction, scheduled_action_index);
  // The key is made from the transaction and the action index, so one action can admit at most one
  // schedule. A record already there is a storage error and is not overwritten.
  if (TESMIR_TRY(db.get_meta(key))) return fail(governance_detail::storage("authority schedule journal overwrite"));
  TESMIR_TRY(state::append_admitted_authority_key(db, key));
  TESMIR_TRY(state::put_admitted_authority_schedule(db, key, s));
  // The slot holds the record's key as JSON, not the record itself; cancel_authority_schedule
  // decodes it as a string and loads the record from there.
  return db.put_meta(state::authority_slot_key(subject, activation_at), text_bytes(json::encode(key)));
}

// Removes the pending object only while it is still exactly what the schedule expects, then marks
// the record as cancelled. The record is kept rather than deleted, so its admission order can
// still be accounted for.
Result<void> cancel_authority_schedule(state::StateDb& db, const records::Account& sender, const Transaction& tx,
                                       const GovernanceCancel& cancel, Timestamp now) {
  auto seat = TESMIR_TRY(governance_authority(db));
  if (!seat) return fail(TesmirError::GovernanceAuthorityNotSet());
  if (tx.from.to_b58() != *seat) return fail(TesmirError::GovernanceAuthorityMismatch());
  TESMIR_TRY(check_founder_authority_sunset(db, sender, tx, tx.timestamp, now));
  // The activation time itself is already too late: for an activation at 1000, a cancel applied at
  // 999 may go on and one applied at 1000 is refused.
  if (now >= cancel.activation_time) return fail(refuse<GovernanceText::CancelAtOrAfterActivation>());
  auto slot = TESMIR_TRY(db.get_meta(state::authority_slot_key(cancel.subject, cancel.activation_time)));
  if (!slot) return fail(refuse<GovernanceText::NoExactAuthoritySchedule>());
  auto key = json::decode<std::string>(*slot);
  if (!key) return fail(governance_detail::storage(key.error().to_string()));
  auto record = TESMIR_TRY(state::get_authority_schedule(db, *key));
  // A slot that names a missing record means the store contradicts itself, so this is a storage
  // error and not a refusal of the sender's request.
  if (!record) return fail(governance_detail::storage("authority schedule index broken"));
  // Cancelling leaves the slot in place, so finding a record through it is not enough. The record
  // must also name this subject and time and still be live.
  if (record->subject != cancel.subject || record->activation_at != cancel.activation_time || !record->live())
    return fail(refuse<GovernanceText::AuthorityScheduleMismatch>());
  if (const auto* meta = std::get_if<target_kind::Meta>(&record->target)) {
    auto stored = TESMIR_TRY(db.get_meta(meta->key));
    // If the key has been rewritten since admission, the value there is no longer this schedule's,
    // and removing it would withdraw somebody else's change.
    if (!stored || *stored != meta->expected) return fail(refuse<GovernanceText::AuthorityScheduleChanged>());
    TESMIR_TRY(db.remove_meta(meta->key));
  } else {
    const auto& entry = std::get<target_kind::ListEntry>(record->target);
    auto list = TESMIR_TRY(state::read_json_list(db, entry.key));
    if (!list) return fail(refuse<GovernanceText::AuthorityScheduleQueueAbsent>());
    // The removal below works by value, so it is allowed only when exactly one entry equals the
    // expected one.
    if (state::count_equal_values(*list, entry.expected) != 1)
      return fail(refuse<GovernanceText::AuthorityScheduledEntryAmbiguous>());
    state::remove_equal_values(*list, entry.expected);
    TESMIR_TRY(state::write_json_list(db, entry.key, *list));
  }
  record->cancelled_by = tx.tx_id.bytes;
  return state::put_authority_schedule(db, *key, *record);
}

// ---------------------------------------------------------------- events

Result<bool> authority_pending_present(const state::StateDb& db, const ScheduleTarget& target) {
  // process_authority_event asks this before and after the callback. A meta key holding different
  // bytes counts as absent, just like a missing key.
  if (const auto* meta = std::get_if<target_kind::Meta>(&target)) {
    auto stored = TESMIR_TRY(db.get_meta(meta->key));
    return stored && *stored == meta->expected;
  }
  const auto& entry = std::get<target_kind::ListEntry>(target);
  auto list = TESMIR_TRY(state::read_json_list(db, entry.key));
  if (!list) return false;
  const std::size_t n = state::count_equal_values(*list, entry.expected);
  // With two equal entries the consumed-or-kept test after the callback would be ambiguous, so
  // duplicates are an error rather than a plain yes.
  if (n > 1) return fail(governance_detail::storage("duplicate authority pending object"));
  return n == 1;
}

Result<void> check_admission_provenance(std::uint64_t counter, std::set<std::uint64_t>& seen, std::uint64_t order) {
  // With a counter of 5, orders 0 to 4 pass once each; 5 fails because it was never handed out,
  // and a second 3 fails because the insert finds it present. The set is shared with the
  // proposals, so an order used on both sides is caught too.
  if (order >= counter || !seen.insert(order).second)
    return fail(governance_detail::storage("missing or duplicate governance admission provenance"));
  return {};
}

Result<void> process_authority_event(const SweepHandle& sweep, std::string_view record_key, Timestamp at,
                                     Timestamp now, Timestamp vertex_ts, AuthorityCallback callback) {
  const state::StateDb& db = sweep.view();
  auto record = TESMIR_TRY(state::get_authority_schedule(db, record_key));
  if (!record) return fail(governance_detail::storage("missing authority event"));
  // A schedule that is no longer live ends here successfully, without a callback or a write.
  if (!record->live()) return {};
  if (at != record->activation_at) return fail(governance_detail::storage("authority event boundary mismatch"));
  // This outcome stands when the pending object is gone or has been changed since admission: the
  // callback is then not run at all, and the schedule is still resolved.
  records::AuthorityOutcome result = outcome::Superseded{};
  if (TESMIR_TRY(authority_pending_present(db, record->target))) {
    auto answer = TESMIR_TRY(callback(sweep, now, record->target, record->activation_at, vertex_ts));
    // The callback's answer is checked against the store. Retained must leave the object in place,
    // and the other outcomes must have consumed it; a mismatch fails the event before any
    // resolution is written.
    const bool still = TESMIR_TRY(authority_pending_present(db, record->target));
    using Kind = AuthorityCallbackOutcome::Kind;
    if (answer.kind == Kind::Retained) {
      if (!still) return fail(governance_detail::storage("refused authority callback changed its pending object"));
      result = outcome::Refused{answer.reason};
    } else {
      if (still) return fail(governance_detail::storage("authority callback did not consume its exact pending object"));
      if (answer.kind == Kind::AppliedList) result = outcome::ProcessedSetOperation{};
      else result = outcome::Applied{};
    }
  }
  // The resolution carries the activation time, not the sweep's: an event for 1000 that runs at
  // 1300 is recorded at 1000.
  record->resolution = std::pair{record->activation_at, std::move(result)};
  return sweep.write_now<&state::put_authority_schedule>(record_key, *record);
}

// ---------------------------------------------------------------- the sweep

namespace {

using Loaded = std::vector<std::pair<std::string, AuthoritySchedule>>;

// The literal pre-event checks: every admission proven against the counter, every pending
// object tracked. Answers the records the index names.
Result<Loaded> reference_checks(const state::StateDb& db, std::uint64_t counter, std::set<std::uint64_t>& seen) {
  Loaded loaded;
  // A missing index reads as an empty one. That is accepted only if no pending object exists,
  // since any object found below would then be untracked.
  const auto index = TESMIR_TRY(state::read_authority_index(db)).value_or(std::vector<std::string>{});
  for (const std::string& key : index) {
    auto record = TESMIR_TRY(state::get_authority_schedule(db, key));
    if (!record) return fail(governance_detail::storage("authority queue index missing record"));
    // Orders are checked for every indexed record, live or not, so a finished schedule still
    // occupies its number.
    TESMIR_TRY(check_admission_provenance(counter, seen, record->admission_order));
    loaded.emplace_back(key, std::move(*record));
  }
  // The key alone is not enough: a schedule for an earlier value of the same key does not cover
  // the bytes stored now.
  auto tracked_meta = [&](const std::string& key, const Bytes& bytes) {
    return std::any_of(loaded.begin(), loaded.end(), [&](const auto& r) {
      const auto* m = std::get_if<target_kind::Meta>(&r.second.target);
      return state::schedule_tracks(r.second) && m && m->key == key && m->expected == bytes;
    });
  };
  auto check_key = [&](const std::string& key) -> Result<void> {
    auto stored = TESMIR_TRY(db.get_meta(key));
    if (stored && !tracked_meta(key, *stored))
      return fail(governance_detail::storage(
          fmt::format("untracked authority schedule {}: authenticated replay/migration required", key)));
    return {};
  };
  // Keys are built from the known names and read one by one, so a pending key with an unknown name
  // is not noticed here. tracked_subject holds the indexed scan to the same set of names; the two
  // must change together or the passes could disagree.
  for (const auto& p : governance_params::TUNABLE_PARAMS)
    TESMIR_TRY(check_key(std::string(kScheduledGovernancePrefix) + std::string(p.name)));
  for (const std::string& slot : reserved_slots::all_slot_keys())
    TESMIR_TRY(check_key(std::string(kScheduledGovernancePrefix) + slot));
  for (std::string_view verb : ACTION_VERB_NAMES) {
    TESMIR_TRY(check_key(std::string(kScheduledVerbDisablePrefix) + std::string(verb)));
    TESMIR_TRY(check_key(std::string(kScheduledVerbEnablePrefix) + std::string(verb)));
  }
  if (auto list = TESMIR_TRY(state::read_json_list(db, kPendingSetKey))) {
    for (const json::Value& e : *list) {
      const bool tracked = std::any_of(loaded.begin(), loaded.end(), [&](const auto& r) {
        const auto* l = std::get_if<target_kind::ListEntry>(&r.second.target);
        return state::schedule_tracks(r.second) && l && l->key == kPendingSetKey &&
               state::json_values_equal(l->expected, e);
      });
      if (!tracked)
        return fail(
            governance_detail::storage("untracked authority set operation: authenticated replay/migration required"));
    }
  }
  return loaded;
}

// Whether a pending key of one of the three families names a subject the tracking check
// covers (a tunable parameter, a reserved slot key, a verb).
bool tracked_subject(std::string_view prefix, std::string_view subject) {
  if (prefix == kScheduledGovernancePrefix)
    return governance_params::is_tunable(subject) || reserved_slots::classify(subject).has_value();
  return is_known_verb(subject);
}

// The indexed pre-event proof; false when it cannot vouch for the state (the reference pass
// then decides).
Result<bool> indexed_checks(const state::StateDb& db, std::uint64_t counter) {
  const auto side = TESMIR_TRY(state::schedule_index_state(db));
  // The side tree counts only if it was proven for exactly this counter. If it was proven at 7 and
  // the counter is now 8, an order has been handed out that the proof did not cover, and the
  // reference walk decides.
  if (!side.built || side.unproven || side.proven_counter != counter) return false;
  // A miss only clears this flag and the walk goes on, so a read error further along is still
  // returned as an error.
  bool clean = true;
  for (std::string_view prefix : {kScheduledGovernancePrefix, kScheduledVerbDisablePrefix, kScheduledVerbEnablePrefix}) {
    std::vector<std::pair<std::string, Bytes>> found;
    TESMIR_TRY(db.scan_prefix(state::Tree::meta, text_bytes(prefix), [&](state::ByteView k, state::ByteView v) {
      std::string key(reinterpret_cast<const char*>(k.data()), k.size());
      if (tracked_subject(prefix, std::string_view(key).substr(prefix.size())))
        found.emplace_back(std::move(key), Bytes(v.begin(), v.end()));
      return true;
    }));
    for (const auto& [key, bytes] : found)
      if (!TESMIR_TRY(state::indexed_meta_tracked(db, key, bytes))) clean = false;
  }
  // A list that does not decode leaves the decision to the reference pass; a store that
  // cannot read it is its error.
  const state::StoreFaultMark mark;
  auto list = state::read_json_list(db, kPendingSetKey);
  if (!list && mark.moved()) return fail(std::move(list.error()));
  if (!list) return false;
  if (*list)
    for (const json::Value& e : **list)
      if (!TESMIR_TRY(state::indexed_list_entry_tracked(db, kPendingSetKey, e))) clean = false;
  return clean;
}

// Counting and reading share this label; if they used different ones, authority_reference_passes
// would not report the walks counted here.
constexpr std::string_view kReferencePasses = "authority reference";

}  // namespace

std::uint64_t authority_reference_passes(const state::StateDb& db) { return db.reader_notes().passes(kReferencePasses); }

// An empty optional means the proof did not hold and the reference walk is needed. An empty vector
// inside it means the proof held and nothing is due.
Result<std::optional<std::vector<state::DueAuthorityEvent>>> indexed_authority_events(const state::StateDb& db,
                                                                                      Timestamp now,
                                                                                      std::uint64_t counter) {
  using Due = std::vector<state::DueAuthorityEvent>;
  if (!TESMIR_TRY(indexed_checks(db, counter))) return std::optional<Due>{};
  auto due = TESMIR_TRY(state::indexed_due_authority_events(db, now));
  return std::optional<Due>(std::move(due));
}

Result<std::vector<state::DueAuthorityEvent>> reference_authority_events(const SweepHandle& sweep,
                                                                         std::uint64_t counter,
                                                                         std::set<std::uint64_t>& seen,
                                                                         bool rebuild_side) {
  const state::StateDb& db = sweep.view();
  // Counted before the checks, so a walk that ends in an error is counted as well.
  db.reader_notes().count_pass(kReferencePasses);
  const Loaded loaded = TESMIR_TRY(reference_checks(db, counter, seen));
  // The rebuild comes after reference_checks has succeeded, so the side tree is filled only from
  // records that passed the proof.
  if (rebuild_side) TESMIR_TRY(sweep.write_now<&state::rebuild_schedule_index>(loaded, counter));
  std::vector<state::DueAuthorityEvent> events;
  // Events come out in index order and are not filtered by time, so the caller has to sort them
  // and pick the due ones.
  for (const auto& [key, s] : loaded)
    if (s.live()) events.push_back({s.activation_at, s.admission_order, key});
  return events;
}

}  // namespace tesmir::engine
