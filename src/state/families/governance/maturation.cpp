/*
 * Carries out one due governance change, chosen by the kind and key of its target: a parameter
 * value, a verb switch or one entry of a governed set. Each lane checks the change again at the
 * moment it takes effect, because authority, bounds and related verbs can differ from what they
 * were when it was scheduled. A change that passes is written and its pending record removed in
 * the same call. One that fails a rule comes back as Retained with its pending record in place,
 * while a store fault or undecodable data is returned as an error.
 */
#include "state/families/governance/maturation.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/int128.hpp"
#include "core/json/codec.hpp"
#include "core/kind_registry.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/governance/bounds.hpp"
#include "state/families/governance/governance_helpers.hpp"
#include "state/families/governance/scheduled.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/families/governance/sets.hpp"
#include "state/families/governance/texts.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/governance/authority_schedules.hpp"

namespace tesmir::engine {

namespace {

using Outcome = AuthorityCallbackOutcome;
using Kind = AuthorityCallbackOutcome::Kind;

constexpr std::string_view kParameterRetained =
    "parameter did not satisfy its activation guards; retained for audit, a new schedule requires fresh authority";

Outcome retained(std::string_view reason) { return Outcome{Kind::Retained, std::string(reason)}; }

// A verb counts as implemented when it is missing from the stub list, so an unknown name would
// count too. The verb lane asks is_known_verb first for that reason.
bool is_verb_implemented(std::string_view verb) {
  return std::find(STUB_HANDLER_VERBS.begin(), STUB_HANDLER_VERBS.end(), verb) == STUB_HANDLER_VERBS.end();
}

// The prefix shields every verb whose name begins with Governance, on top of the listed ones, so
// the verbs that switch others on again cannot themselves be switched off.
bool disable_immune(std::string_view verb) {
  return verb.starts_with("Governance") ||
         std::find(VERB_DISABLE_IMMUNE.begin(), VERB_DISABLE_IMMUNE.end(), verb) != VERB_DISABLE_IMMUNE.end();
}

// ---- the parameter lane

// Whether the change may take effect now; a refusal is logged here and leaves everything as
// it was.
Result<bool> parameter_guards_pass(const SweepHandle& sweep, std::string_view name, const json::Value& blob,
                                   u128 value, Timestamp now, Timestamp activation_at, Timestamp vertex_ts) {
  const state::StateDb& db = sweep.view();
  // The three checks run in turn, and a later one is asked only while the earlier ones agree. A
  // store error leaves through TESMIR_TRY and is not mistaken for a refusal.
  bool authorised = TESMIR_TRY(g1_allows_delayed_write(db, blob, now));
  if (authorised) authorised = TESMIR_TRY(g1_activation_write_allowed(db, name, value));
  if (authorised) authorised = TESMIR_TRY(hybrid_activation_write_allowed(db, name, value, activation_at));
  if (!authorised) {
    logger::warn("{}G1 refused a delayed governance write; retained for public reauthorization param={}", kLogTarget,
                 name);
    return false;
  }
  // The flag was stored when the change was scheduled, since the signatures behind it are not at
  // hand here. The sunset is compared with vertex_ts and not with the activation time: a change
  // due at 490 that is matured by a transaction stamped 505 is refused if the sunset is 500.
  if (blob_flag(blob, "founder_sole")) {
    auto sunset = TESMIR_TRY(state::founder_authority_sunset_at(db));
    if (sunset && vertex_ts >= *sunset) {
      logger::warn("{}governance: scheduled param REFUSED at maturation (FOUNDER AUTHORITY SUNSET — the founder's key "
                   "alone authorised this schedule and the admitting vertex is at or past the sealed sunset); blob "
                   "retained, parameter unchanged. A fresh proposal carrying non-founder authority supersedes it "
                   "param={} value={} vertex_ts={} sunset_at={}",
                   kLogTarget, name, to_decimal(value), vertex_ts, *sunset);
      return false;
    }
  }
  // The value tested here is the one read back from the pending record, so the bounds hold at the
  // write whatever was checked when the change was scheduled.
  if (!within_governance_bounds(name, value)) {
    logger::warn("{}governance: scheduled param REFUSED at maturation (outside the bounds ordinal 148 enforces); blob "
                 "retained, parameter unchanged param={} value={}",
                 kLogTarget, name, to_decimal(value));
    return false;
  }
  if (!TESMIR_TRY(m4_param_guard(db, name, value))) {
    logger::warn("{}governance: scheduled param REFUSED at maturation (M4: deed-shell fees only fall and the deed "
                 "horizon only rises); blob retained, parameter unchanged param={} value={}",
                 kLogTarget, name, to_decimal(value));
    return false;
  }
  // This guard stands last because it is handed the sweep and may write through it; a refusal by
  // an earlier guard does not reach it. As in halt_in_effect, the mark splits a store fault, which
  // is an error, from an unreadable record, which only refuses the change.
  const state::StoreFaultMark mark;
  if (auto latched = latch_deed_shell_activation(sweep, name, activation_at); !latched) {
    if (mark.moved()) return fail(std::move(latched.error()));
    logger::warn("{}governance: scheduled param REFUSED at maturation (the deed-shell activation record is "
                 "unreadable); blob retained, parameter unchanged param={} value={}",
                 kLogTarget, name, to_decimal(value));
    return false;
  }
  return true;
}

// Only the two slot names have a latch; for any other parameter this does nothing and succeeds.
Result<void> latch_for(const SweepHandle& sweep, std::string_view name, Timestamp at) {
  if (name == kG1Slot) return latch_genesis_governance_sunset(sweep, at);
  if (name == kHybridSlot) return latch_hybrid_account_authority(sweep, at);
  return {};
}

// Works from the pending record now in the store, not from the copy in the target. The target's
// bytes serve only at the end, to tell whether the record was consumed.
Result<Outcome> apply_scheduled_governance(const SweepHandle& sweep, Timestamp now,
                                           const records::schedule_target::Meta& target, Timestamp activation_at,
                                           Timestamp vertex_ts) {
  const state::StateDb& db = sweep.view();
  const std::string name = target.key.substr(kScheduledGovernancePrefix.size());
  const std::string key = std::string(kScheduledGovernancePrefix) + name;
  if (auto raw = TESMIR_TRY(db.get_meta(key))) {
    auto blob = json::parse(meta_text(*raw));
    if (!blob)
      return fail(governance_detail::storage(
          fmt::format("scheduled governance change for {} is present but does not decode ({}); "
                      "refusing to treat an unreadable schedule as no schedule — that leaves the "
                      "change pending for ever",
                      name, blob.error().to_string())));
    // The event must have reached the time written in the record: for a record due at 500, an
    // event at 499 writes nothing and one at 500 goes on to the guards.
    if (activation_at >= blob_activation_time(*blob)) {
      const u128 value = blob_value(*blob);
      if (TESMIR_TRY(parameter_guards_pass(sweep, name, *blob, value, now, activation_at, vertex_ts))) {
        TESMIR_TRY(open_loan_rules_v1(sweep, name, activation_at));
        // The latch is tried on both sides of the parameter write. This call runs while the slot
        // still holds its previous value, the second one after the new value is stored.
        TESMIR_TRY(latch_for(sweep, name, activation_at));
        TESMIR_TRY(sweep.put_meta_now(name, text_bytes(to_decimal(value))));
        TESMIR_TRY(latch_for(sweep, name, activation_at));
        TESMIR_TRY(apply_m4_side_effects(sweep, name, value));
        // Removing the pending record is what marks the change as done: the comparison below no
        // longer finds the admitted bytes and reports it as applied. Left in place, it would be
        // reported as retained.
        TESMIR_TRY(sweep.remove_meta_now(key));
        logger::info("{}governance: scheduled param activated param={} value={}", kLogTarget, name,
                     to_decimal(value));
        backfill_vow_terms_v1(sweep, name);
      }
    }
  }
  // The outcome is read from the store. If the pending row still holds exactly the admitted bytes,
  // the change was refused or not yet due and is kept for audit.
  auto now_stored = TESMIR_TRY(db.get_meta(target.key));
  if (now_stored && *now_stored == target.expected) return retained(kParameterRetained);
  return Outcome{Kind::AppliedMeta, {}};
}

// ---- the verb lane

Result<Outcome> apply_scheduled_verb_changes(const SweepHandle& sweep, Timestamp now,
                                             const records::schedule_target::Meta& target, Timestamp activation_at) {
  // Unlike the parameter lane, this one parses the copy carried by the target. The record supplies
  // only the provenance for the G1 check; the verb and the direction both come from the key.
  const state::StateDb& db = sweep.view();
  auto blob = json::parse(meta_text(target.expected));
  if (!blob) return fail(governance_detail::storage(fmt::format("G1 verb schedule: {}", blob.error().to_string())));
  if (!TESMIR_TRY(g1_allows_delayed_write(db, *blob, now)))
    return retained("G1: genesis quorum or unknown pre-activation provenance; retained for public reauthorization");
  const std::string_view key = target.key;
  bool disable = false;
  std::string verb;
  if (key.starts_with(kScheduledVerbDisablePrefix)) {
    disable = true;
    verb = key.substr(kScheduledVerbDisablePrefix.size());
  } else if (key.starts_with(kScheduledVerbEnablePrefix)) {
    verb = key.substr(kScheduledVerbEnablePrefix.size());
  } else {
    // A key in neither verb namespace is an error and not a retained change, since no lane knows
    // how to apply it.
    return fail(refuse<GovernanceText::UnsupportedAuthorityNamespace>());
  }
  if (!is_known_verb(verb)) return retained("verb no longer known");
  // The breaker works by presence: disabling writes this row and enabling removes it.
  const std::string breaker = "verb_disabled:" + verb;
  if (disable) {
    // apply_verb_disable does not test immunity itself, so a schedule for an immune verb is held
    // back at this point.
    if (disable_immune(verb)) return retained("verb is immune to disable");
    TESMIR_TRY(sweep.put_meta_now(breaker, text_bytes("1")));
    TESMIR_TRY(sweep.remove_meta_now(key));
    return Outcome{Kind::AppliedMeta, {}};
  }
  if (!is_verb_implemented(verb)) return retained("verb is not implemented");
  if (TESMIR_TRY(friendly_loan_verb_retired(db, verb, activation_at)))
    return retained("verb belongs to the retired loan family (81-85) and loan_rules_v1 is open");
  // A verb that lets users in may be enabled only while each of its listed ways out is implemented
  // and not disabled. Scheduling tests only the first half; the breaker is read here because an
  // exit can be switched off during the delay. Empty names in the table are skipped.
  for (const auto& req : ENTRY_EXIT_REQUIREMENTS) {
    if (req.entry != verb) continue;
    for (std::string_view exit : req.exits) {
      if (exit.empty()) continue;
      if (!is_verb_implemented(exit)) return retained("entry requires a live implemented exit");
      if (TESMIR_TRY(is_verb_disabled(db, exit))) return retained("entry requires a live implemented exit");
    }
  }
  TESMIR_TRY(sweep.remove_meta_now(breaker));
  TESMIR_TRY(sweep.remove_meta_now(key));
  return Outcome{Kind::AppliedMeta, {}};
}

// ---- the set lane

Result<json::Array> parse_queue(const Bytes& raw) {
  auto v = json::parse(meta_text(raw));
  if (!v)
    return fail(governance_detail::storage(
        fmt::format("{} at line {} column {}", v.error().message, v.error().line, v.error().column)));
  if (!v->is_array()) {
    // The same reader refusal a typed read of a list gives.
    auto typed = json::decode<json::Array>(raw);
    const json::Error e = typed ? json::Error{} : typed.error();
    return fail(governance_detail::storage(fmt::format("{} at line {} column {}", e.message, e.line, e.column)));
  }
  return std::move(v->as_array());
}

// Matures one operation by isolating it. The queue is cut down to the target, the ordinary set
// sweep runs over it, and the other entries are put back. With A, B and C queued and B due, the
// store holds only B during the sweep and A and C afterwards, in their old order.
Result<Outcome> apply_set_operation(const SweepHandle& sweep, Timestamp now,
                                    const records::schedule_target::ListEntry& target, Timestamp activation_at) {
  const state::StateDb& db = sweep.view();
  if (!TESMIR_TRY(g1_allows_delayed_write(db, target.expected, now)))
    return retained("G1: unproven set schedule retained for public reauthorization");
  auto raw = TESMIR_TRY(db.get_meta(target.key));
  if (!raw) return fail(governance_detail::storage("authority set queue absent"));
  json::Array queue = TESMIR_TRY(parse_queue(*raw));
  json::Array rest;
  for (auto& e : queue)
    if (!state::json_values_equal(e, target.expected)) rest.push_back(std::move(e));
  TESMIR_TRY(sweep.write_now<&state::write_json_list>(target.key, json::Array{target.expected}));
  // The sweep takes activation_at as its time of maturity and now for the G1 rule. It would also
  // act on other due entries, which is why they were taken out of the queue first.
  TESMIR_TRY(sweep_governable_set_ops(sweep, activation_at, now));
  auto after = TESMIR_TRY(db.get_meta(target.key));
  if (after) {
    json::Array left = TESMIR_TRY(parse_queue(*after));
    // An entry left over means the sweep did not consume the operation. This is an error because
    // the shortened queue is already written, and only failing the transaction keeps the other
    // entries from being lost.
    if (!left.empty()) return fail(governance_detail::storage("single governed-set operation did not mature"));
  }
  // An empty queue is stored as a missing row and not as an empty list; change_set reads a missing
  // row as an empty queue.
  if (rest.empty()) TESMIR_TRY(sweep.remove_meta_now(target.key));
  else TESMIR_TRY(sweep.write_now<&state::write_json_list>(target.key, rest));
  return Outcome{Kind::AppliedList, {}};
}

}  // namespace

// A list target goes to the set lane and a key with the parameter prefix to the parameter lane.
// Every other key falls to the verb lane, which returns an error if it recognises neither of its
// prefixes. Only the parameter lane needs vertex_ts.
Result<AuthorityCallbackOutcome> execute_authority_callback(const SweepHandle& sweep, Timestamp now,
                                                            const records::ScheduleTarget& target,
                                                            Timestamp activation_at, Timestamp vertex_ts) {
  if (const auto* list = std::get_if<records::schedule_target::ListEntry>(&target))
    return apply_set_operation(sweep, now, *list, activation_at);
  const auto& meta = std::get<records::schedule_target::Meta>(target);
  if (meta.key.size() >= kScheduledGovernancePrefix.size() && meta.key.starts_with(kScheduledGovernancePrefix))
    return apply_scheduled_governance(sweep, now, meta, activation_at, vertex_ts);
  return apply_scheduled_verb_changes(sweep, now, meta, activation_at);
}

}  // namespace tesmir::engine
