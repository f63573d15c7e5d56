// The governance verbs of the single-authority lane: GovernanceParamUpdate in its six forms
// (slot claim, slot value, signal scheme, contract kind, governable set, tunable parameter),
// the two verb breakers, the schedule branch of GovernanceCancel, and the two reserved
// ballots that refuse for good. Every one passes the governance gate first (the seated
// authority, then the founder sunset).
//
// Claims and registrations take effect at once. Every other change is written as a pending
// record, canonical JSON, and admitted as an authority schedule in the same bracket; the
// Commons sweep of a later transaction matures it. A refusal leaves nothing behind: the
// frame's bracket rolls back the writes made before it.
#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/action.hpp"
#include "core/actions/governance.hpp"
#include "core/anchor_entry_codec.hpp"
#include "core/covenant.hpp"
#include "core/int128.hpp"
#include "core/kind_registry.hpp"
#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/governance/family.hpp"
#include "state/families/governance/texts.hpp"
#include "state/engine/verb.hpp"
#include "state/engine/verb_table.hpp"
#include "state/families/governance/authority_schedules.hpp"
#include "state/families/governance/commons.hpp"
#include "state/families/governance/readers.hpp"
#include "state/families/governance/scheduled.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/families/governance/sets.hpp"
#include "state/records/account.hpp"
#include "state/stores/governance/authority_schedules.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kNoImplementation = "reserved_ordinal_no_implementation";

// Two clocks go in: the transaction's own timestamp and the chain time. They can differ, so
// neither may stand in for the other.
Result<void> governance_gate(const VerbCtx& c) {
  return c.view.read<&check_governance_authority>(c.sender, c.tx, c.tx.timestamp, c.site.chain_now);
}

// The effective activation of a scheduled change: later than the transaction and at least
// the delay after the chain clock; the delay itself when none is given.
Result<Timestamp> activation_for(const VerbCtx& c, const std::optional<Timestamp>& requested) {
  // If the sum overflows, the earliest time becomes the largest timestamp instead of wrapping
  // round to a small one, which would have let a change through with no delay.
  Timestamp earliest = 0;
  if (__builtin_add_overflow(c.site.chain_now, GOVERNANCE_VERB_CHANGE_DELAY_SECS, &earliest))
    earliest = std::numeric_limits<Timestamp>::max();
  if (!requested) return earliest;
  // Two separate refusals. Taking a delay of 100 as an example, with the chain clock at 1000 and
  // the transaction stamped 1005, a request for 1005 is in the past, 1099 is too soon and 1100 is
  // accepted.
  if (*requested <= c.tx.timestamp) return fail(TesmirError::GovernanceActivationInPast());
  if (*requested < earliest) return fail(TesmirError::GovernanceActivationTooSoon());
  return *requested;
}

// The claimed purpose of a slot, when its claim key reads back as a valid label.
Result<std::optional<std::string>> valid_claim(const state::StateDb& db, std::string_view slot) {
  // A claim that is missing, is not a JSON string or holds an invalid label reads as unclaimed. A
  // slot in that state can be claimed afresh, and set_slot_value refuses it until then. Only a
  // failed store read is an error.
  auto raw = TESMIR_TRY(db.get_meta(reserved_slots::claim_key(slot)));
  if (!raw) return std::optional<std::string>{};
  auto s = state::decode_json_string(*raw);
  if (!s || !purpose_is_valid(*s)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*s));
}

// Writes the pending record under `key`, reads it back and admits its schedule.
Result<void> schedule_meta(const VerbCtx& c, std::string_view subject, const std::string& key, json::Value record,
                           Timestamp activation) {
  // The G1 annotation has to come before the write, because g1_allows_delayed_write judges the
  // stored record when the change matures.
  record = TESMIR_TRY(c.view.read<&annotate_g1_schedule>(std::move(record), c.sender, c.tx, c.site.chain_now));
  TESMIR_TRY(c.staging.put_meta_now(key, canonical_json(record)));
  // The schedule is admitted with the bytes read back from the store, not with the record in
  // memory. At maturation the parameter lane compares the pending row with these bytes to tell a
  // retained change from a consumed one, so the two must match exactly.
  auto stored = TESMIR_TRY(c.view.meta(key));
  if (!stored) return fail(refuse<GovernanceText::NewAuthorityScheduleVanished>());
  return c.staging.write_now<&admit_authority_schedule>(subject, activation,
                                                        records::schedule_target::Meta{key, std::move(*stored)},
                                                        c.tx.tx_id.bytes, c.site.action_index);
}

// The parameter-lane record of the slot-value and tunable forms.
Result<void> schedule_parameter(const VerbCtx& c, const GovernanceParamUpdate& a, Timestamp activation) {
  json::Object o;
  o.set("activation_time", json::Value(activation));
  // Whether the founder alone authorised the act can be judged only now, with the transaction at
  // hand. parameter_guards_pass reads the stored flag later and applies the founder's sunset to
  // it.
  const bool founder_sole = TESMIR_TRY(c.view.read<&act_is_founder_sole>(c.sender, c.tx));
  o.set("founder_sole", json::Value(founder_sole));
  // The action carries a wider number than the record. Both callers have already held it to an
  // upper bound that is itself 64 bits wide, so the cast drops nothing.
  o.set("value", json::Value(static_cast<std::uint64_t>(a.value)));
  return schedule_meta(c, a.param_name, std::string(kScheduledGovernancePrefix) + a.param_name,
                       json::Value(std::move(o)), activation);
}

TesmirError out_of_range(std::string_view name, u128 value, std::uint64_t min, std::uint64_t max) {
  return TesmirError::GovernanceParamOutOfRange(ErrorText(name), value, min, max);
}

// ---- the six forms

Result<void> claim_slot(const VerbCtx& c, const GovernanceParamUpdate& a, const reserved_slots::SlotClaim& claim) {
  // A claim sets no number, so 1 is the one value accepted. The purpose travels in the parameter
  // name and is what gets stored.
  if (a.value != 1) return fail(TesmirError::ReservedSlotClaimValue(a.value));
  if (!purpose_is_valid(claim.purpose)) return fail(TesmirError::ReservedSlotPurposeInvalid(ErrorText(claim.purpose)));
  // The first valid claim stands: a second one is refused even when it states the same purpose,
  // and the error reports the existing one.
  if (auto existing = TESMIR_TRY(c.view.read<&valid_claim>(claim.slot)))
    return fail(TesmirError::ReservedSlotAlreadyClaimed(ErrorText(claim.slot), ErrorText(*existing)));
  TESMIR_TRY(c.staging.put_meta_now(reserved_slots::claim_key(claim.slot), json::encode(claim.purpose)));
  logger::info("{}governance: reserved slot claimed slot={} purpose={}", kLogTarget, claim.slot, claim.purpose);
  return {};
}

// Setting a slot takes an earlier claim, then the two activation rules, then the range of its
// kind. Only after that is the activation time worked out and the change scheduled, so the slot
// keeps its present value until a sweep matures the record.
Result<void> set_slot_value(const VerbCtx& c, const GovernanceParamUpdate& a, ReservedSlotKind kind) {
  // The result is used without a test, so this function may be called only for a name that
  // classify has accepted. Cutting the suffix off the claim key gives back the slot name, from
  // which valid_claim builds the same key again.
  const std::string governing = *reserved_slots::governing_claim_key(a.param_name);
  const std::string slot = governing.substr(0, governing.size() - reserved_slots::CLAIM_SUFFIX.size());
  if (!TESMIR_TRY(c.view.read<&valid_claim>(slot))) return fail(TesmirError::ReservedSlotUnclaimed(ErrorText(slot)));
  if (!TESMIR_TRY(c.view.read<&g1_activation_write_allowed>(a.param_name, a.value)))
    return fail(refuse<GovernanceText::G1ActivationPrecedesDeadline>());
  // The same rule is asked again at maturation, with the activation time in place of the chain
  // time used here.
  if (!TESMIR_TRY(c.view.read<&hybrid_activation_write_allowed>(a.param_name, a.value, c.site.chain_now)))
    return fail(refuse<GovernanceText::HybridCannotBeRetimed>());
  const auto& range = reserved_slots::kind_spec(kind);
  // Both ends of the range are allowed.
  if (a.value < range.min || a.value > range.max) return fail(out_of_range(a.param_name, a.value, range.min, range.max));
  const Timestamp activation = TESMIR_TRY(activation_for(c, a.activation_time));
  TESMIR_TRY(schedule_parameter(c, a, activation));
  logger::info("{}governance: reserved slot set scheduled slot={} value={} activation={}", kLogTarget, a.param_name,
               to_decimal(a.value), activation);
  return {};
}

// The signal-scheme and contract-kind registries: append-only maps from a u32 id to a name.
struct RegistryForm {
  std::string_view key;
  std::string_view event;
  std::string_view id_field;
  std::string_view name_field;
  // The refusals are plain function pointers. The lambdas in the two tables below capture nothing
  // and convert to them, so the tables can be constexpr and register_name can serve both
  // registries with its own errors for each.
  TesmirError (*name_invalid)(std::string_view);
  TesmirError (*id_out_of_range)(u128);
  TesmirError (*id_reserved)(std::uint32_t);
  TesmirError (*id_taken)(std::uint32_t, std::string_view);
  TesmirError (*name_taken)(std::string_view, std::uint32_t);
};

constexpr RegistryForm kSignalSchemes{
    kSignalSchemesKey,
    "governance: signal scheme registered",
    "scheme_id",
    "scheme_name",
    [](std::string_view n) { return TesmirError::SignalSchemeNameInvalid(ErrorText(n)); },
    [](u128 v) { return TesmirError::SignalSchemeIdOutOfRange(v); },
    [](std::uint32_t id) { return TesmirError::SignalSchemeIdReserved(id); },
    [](std::uint32_t id, std::string_view n) { return TesmirError::SignalSchemeIdTaken(id, ErrorText(n)); },
    [](std::string_view n, std::uint32_t id) { return TesmirError::SignalSchemeNameTaken(ErrorText(n), id); },
};
constexpr RegistryForm kContractKinds{
    kContractKindsKey,
    "governance: contract kind registered",
    "kind_id",
    "kind_name",
    [](std::string_view n) { return TesmirError::ContractKindNameInvalid(ErrorText(n)); },
    [](u128 v) { return TesmirError::ContractKindIdOutOfRange(v); },
    [](std::uint32_t id) { return TesmirError::ContractKindIdReserved(id); },
    [](std::uint32_t id, std::string_view n) { return TesmirError::ContractKindIdTaken(id, ErrorText(n)); },
    [](std::string_view n, std::uint32_t id) { return TesmirError::ContractKindNameTaken(ErrorText(n), id); },
};

// Adds one entry and takes effect at once, with no schedule. The id arrives as the action's value
// and the name as part of its parameter name. Neither may already be in use, so an entry can be
// neither renamed nor given a second id.
Result<void> register_name(const VerbCtx& c, const GovernanceParamUpdate& a, const RegistryForm& form,
                           const std::string& name) {
  if (!label_is_valid(name)) return fail(form.name_invalid(name));
  // The range is tested before the cast. Without it 4294967301, which is 2^32 + 5, would shrink to
  // 5 and take or collide with that id.
  if (a.value > std::numeric_limits<std::uint32_t>::max()) return fail(form.id_out_of_range(a.value));
  const auto id = static_cast<std::uint32_t>(a.value);
  if (id == 0) return fail(form.id_reserved(id));
  const auto registry = TESMIR_TRY(c.view.read<&load_id_name_registry>(form.key));
  if (auto it = registry.find(id); it != registry.end()) return fail(form.id_taken(id, it->second));
  // The map is keyed by id, so finding a name means walking all of it.
  for (const auto& [other, n] : registry)
    if (n == name) return fail(form.name_taken(name, other));
  // The entries as stored, including any the readers pass over: a writer keeps them all.
  auto raw = TESMIR_TRY(c.view.read<&load_id_name_registry_strict>(form.key));
  // Ids are stored as decimal text, so 7 becomes the key "7".
  raw[std::to_string(id)] = name;
  TESMIR_TRY(c.staging.put_meta_now(form.key, json::encode(raw)));
  logger::info("{}{} {}={} {}={}", kLogTarget, form.event, form.id_field, id, form.name_field, name);
  return {};
}

// Queues an addition to or removal from a governed set. All refusals that depend on the action and
// the present contents come first; then the operation joins the shared pending list and is
// admitted as its own schedule. apply_set_operation later finds it there by value.
Result<void> change_set(const VerbCtx& c, const GovernanceParamUpdate& a, const governable_sets::SetOperation& op) {
  using governable_sets::SetOp;
  const governable_sets::GovernableSet* set = governable_sets::find_set(op.set_name);
  if (!set) return fail(TesmirError::GovernableSetUnknown(ErrorText(op.set_name)));
  // The policy is tested before the entry is parsed, so a removal from an append-only set gets
  // this refusal even if its entry is malformed.
  if (op.op == SetOp::Remove && set->change_policy == governable_sets::ChangePolicy::AppendOnly)
    return fail(TesmirError::GovernableSetAppendOnly(ErrorText(op.set_name), ErrorText(op.entry)));
  if (a.value != 1) return fail(TesmirError::GovernableSetOpValue(a.value));
  auto entry = governable_sets::parse_anchor_entry(op.entry);
  if (!entry) return fail(TesmirError::GovernableSetEntryInvalid(ErrorText(op.set_name), ErrorText(op.entry)));
  const auto contents = TESMIR_TRY(c.view.read<&read_anchor_allowlist_strict>(set->meta_key));
  // The parsed entry is what gets compared with the contents. These are the contents in force now:
  // an addition still waiting in the queue does not count as present.
  const bool present = std::find(contents.begin(), contents.end(), *entry) != contents.end();
  if (op.op == SetOp::Add && present)
    return fail(TesmirError::GovernableSetEntryPresent(ErrorText(op.set_name), ErrorText(op.entry)));
  if (op.op == SetOp::Remove && !present)
    return fail(TesmirError::GovernableSetEntryAbsent(ErrorText(op.set_name), ErrorText(op.entry)));
  // A missing row is an empty queue. An unreadable one is an error, because writing a fresh list
  // over it would drop the operations of others.
  json::Array queue = TESMIR_TRY(c.view.read<&read_json_array_strict>(kPendingSetKey)).value_or(json::Array{});
  if (op.op == SetOp::Add) {
    const std::size_t pending = TESMIR_TRY(c.view.read<&pending_set_additions>(queue, op.set_name, c.site.chain_now));
    // Additions already waiting take up room too. For a set of at most 10 with 8 entries and 1
    // pending, 8 + 1 + 1 = 10 passes; with 2 pending the sum is 11 and the addition is refused.
    // Counting only the contents would let several schedules overfill the set together.
    if (contents.size() + pending + 1 > set->max_entries)
      return fail(TesmirError::GovernableSetFull(ErrorText(op.set_name), set->max_entries, pending));
  }
  const Timestamp activation = TESMIR_TRY(activation_for(c, a.activation_time));
  json::Value element = pending_set_op(op.set_name, op.op, *entry, activation);
  element = TESMIR_TRY(c.view.read<&annotate_g1_schedule>(std::move(element), c.sender, c.tx, c.site.chain_now));
  // The round trip through canonical text gives the element the form it will have when read back
  // from the store. The check below and the search at maturation both compare values, so the
  // schedule must carry that form.
  element = *json::parse(canonical_json(element));
  queue.push_back(element);
  TESMIR_TRY(c.staging.write_now<&state::write_json_list>(kPendingSetKey, queue));
  auto stored = TESMIR_TRY(c.view.read<&state::read_json_list>(kPendingSetKey));
  // Reads the list back to prove that the element can be found by value before a schedule is
  // admitted for it. A schedule without its row could not mature.
  if (!stored || state::count_equal_values(*stored, element) == 0)
    return fail(refuse<GovernanceText::NewAuthoritySetRowVanished>());
  TESMIR_TRY(c.staging.write_now<&admit_authority_schedule>(
      a.param_name, activation, records::schedule_target::ListEntry{std::string(kPendingSetKey), element},
      c.tx.tx_id.bytes, c.site.action_index));
  logger::info("{}governance: governable set change scheduled set={} op={} entry={} activation={}", kLogTarget,
               op.set_name, op.op == SetOp::Add ? "add" : "remove", op.entry, activation);
  return {};
}

Result<void> set_tunable(const VerbCtx& c, const GovernanceParamUpdate& a) {
  auto bounds = governance_params::governance_param_bounds(a.param_name);
  // Being tunable and having bounds are two separate lookups. A parameter that has the first but
  // not the second is refused, as no value for it could be checked.
  if (!bounds) return fail(refuse<GovernanceText::TunableWithoutBounds>(a.param_name));
  if (a.value < bounds->min || a.value > bounds->max)
    return fail(out_of_range(a.param_name, a.value, bounds->min, bounds->max));
  const Timestamp activation = TESMIR_TRY(activation_for(c, a.activation_time));
  TESMIR_TRY(schedule_parameter(c, a, activation));
  logger::info("{}governance: param update scheduled param={} value={} activation={}", kLogTarget, a.param_name,
               to_decimal(a.value), activation);
  return {};
}

// The gate comes first, so a sender without authority learns nothing about whether the name is
// valid. The forms are then tried in a fixed order and the first parser to accept the name
// decides; a new form has to be placed where no earlier one takes its names.
Result<void> apply_param_update(const VerbCtx& c, const GovernanceParamUpdate& a) {
  TESMIR_TRY(governance_gate(c));
  if (auto claim = reserved_slots::parse_claim(a.param_name)) return claim_slot(c, a, *claim);
  if (auto kind = reserved_slots::classify(a.param_name)) return set_slot_value(c, a, *kind);
  if (auto name = signal_schemes::parse_register(a.param_name)) return register_name(c, a, kSignalSchemes, *name);
  if (auto name = contract_kinds::parse_register(a.param_name)) return register_name(c, a, kContractKinds, *name);
  if (auto op = governable_sets::parse_set_op(a.param_name)) return change_set(c, a, *op);
  if (governance_params::is_tunable(a.param_name)) return set_tunable(c, a);
  return fail(TesmirError::GovernanceParamUnknown(ErrorText(a.param_name)));
}

// ---- the verb breakers

bool governable_verb(std::string_view name) {
  // Names that belong to a covenant family are left out although they are known verbs, so neither
  // breaker accepts them.
  return is_known_verb(name) && !CovenantFamily::from_verb_name(name).has_value();
}

// The same test as is_verb_implemented in maturation.cpp. The two must stay alike, or a verb could
// be scheduled here and then be retained when its time comes.
bool implemented(std::string_view verb) {
  return std::find(STUB_HANDLER_VERBS.begin(), STUB_HANDLER_VERBS.end(), verb) == STUB_HANDLER_VERBS.end();
}

// The pending record holds the activation time and, once annotated, its G1 provenance. The
// direction of the switch lies only in the key's prefix, which is how apply_scheduled_verb_changes
// tells disable from enable.
Result<void> schedule_verb_switch(const VerbCtx& c, std::string_view prefix, const std::string& verb,
                                  const std::optional<Timestamp>& requested, std::string_view event) {
  const Timestamp activation = TESMIR_TRY(activation_for(c, requested));
  json::Object o;
  o.set("activation_time", json::Value(activation));
  TESMIR_TRY(schedule_meta(c, verb, std::string(prefix) + verb, json::Value(std::move(o)), activation));
  logger::info("{}{} verb={} activation={}", kLogTarget, event, verb, activation);
  return {};
}

// Disabling asks less than enabling: the verb has to be governable, but it may be unimplemented
// and its exits are not looked at.
Result<void> apply_verb_disable(const VerbCtx& c, const GovernanceVerbDisable& a) {
  TESMIR_TRY(governance_gate(c));
  if (!governable_verb(a.verb_name)) return fail(TesmirError::GovernanceVerbUnknown(ErrorText(a.verb_name)));
  return schedule_verb_switch(c, kScheduledVerbDisablePrefix, a.verb_name, a.activation_time,
                              "governance: verb disable scheduled");
}

// Enabling is refused at once for reasons that are known now: a stub verb, a retired loan verb or
// an exit that is itself a stub. Whether an exit is currently disabled is left to maturation,
// since that can change during the delay.
Result<void> apply_verb_enable(const VerbCtx& c, const GovernanceVerbEnable& a) {
  TESMIR_TRY(governance_gate(c));
  if (!governable_verb(a.verb_name)) return fail(TesmirError::GovernanceVerbUnknown(ErrorText(a.verb_name)));
  if (!implemented(a.verb_name))
    return fail(TesmirError::GovernanceVerbNotImplemented(ErrorText(a.verb_name), ErrorText(kNoImplementation)));
  TESMIR_TRY(c.view.read<&refuse_retired_loan_verb>(a.verb_name, c.site.chain_now));
  for (const auto& req : ENTRY_EXIT_REQUIREMENTS) {
    if (req.entry != a.verb_name) continue;
    for (std::string_view exit : req.exits)
      if (!exit.empty() && !implemented(exit))
        return fail(TesmirError::GovernanceEntryExitUnreachable(ErrorText(a.verb_name), ErrorText(exit)));
  }
  return schedule_verb_switch(c, kScheduledVerbEnablePrefix, a.verb_name, a.activation_time,
                              "governance: verb enable scheduled");
}

// ---- cancellation and the reserved ballots

Result<void> apply_cancel(const VerbCtx& c, const GovernanceCancel& a) {
  // The subject's prefix picks the branch. A proposal goes to the Commons withdrawal; any other
  // subject is taken as that of an authority schedule, and the sender and transaction go along
  // with the request.
  if (a.subject.starts_with("proposal:")) return withdraw_commons_proposal(c, a);
  return c.staging.write_now<&cancel_authority_schedule>(c.sender, c.tx, a, c.site.chain_now);
}

// Every path ends in a refusal and the state is not touched. Opaque extra data gets its own error
// with its size; a ballot without any is told that the feature is not active.
Result<void> apply_checkpoint_attest(const VerbCtx&, const CheckpointAttest& a) {
  if (a.ext && !a.ext->empty()) return fail(TesmirError::CheckpointOpaqueForbidden(a.ext->size()));
  return fail(TesmirError::FeatureNotActive(refusal_message<GovernanceText::V2CheckpointAttestation>()));
}

Result<void> apply_reconstitution_ballot(const VerbCtx&, const GovernanceReconstitutionBallot& a) {
  if (a.ext && !a.ext->empty()) return fail(TesmirError::GovernanceReconstitutionBallotOpaqueForbidden(a.ext->size()));
  // The stated count must match the list: a count of 3 with 2 verifiers is called incoherent,
  // while 3 with 3 gets as far as the refusal for an inactive feature.
  if (a.verifier_count != a.verifier_set.size())
    return fail(TesmirError::GovernanceReconstitutionBallotSetIncoherent(a.verifier_count, a.verifier_set.size()));
  return fail(TesmirError::FeatureNotActive(refusal_message<GovernanceText::V2VerifierSetReconstitution>()));
}

}  // namespace

// The two reserved ballots are bound like the working verbs, so that sending one reaches its own
// handler and the specific refusal given there.
VerbRows governance_bindings() {
  static const VerbBinding rows[] = {
      bind<GovernanceParamUpdate, apply_param_update>(),
      bind<GovernanceVerbDisable, apply_verb_disable>(),
      bind<GovernanceVerbEnable, apply_verb_enable>(),
      bind<CheckpointAttest, apply_checkpoint_attest>(),
      bind<GovernanceReconstitutionBallot, apply_reconstitution_ballot>(),
      bind<GovernanceCancel, apply_cancel>(),
  };
  return rows;
}

}  // namespace tesmir::engine
