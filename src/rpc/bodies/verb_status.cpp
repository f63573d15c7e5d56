// The verb status and lending parameter reads. The verb status asks the very readers the
// apply path asks (the allowlist, the breaker and its exempt names, the retired loan family,
// the reserved slot), so that what it reports is what the next transaction meets.
#include <fmt/format.h>

#include "core/action.hpp"
#include "core/json/json.hpp"
#include "core/reserved_slots.hpp"
#include "rpc/bodies/governance_relics.hpp"
#include "rpc/search_query.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/gates.hpp"
#include "state/stores/loans/loan_rules_opened.hpp"

namespace tesmir::rpc {

namespace {

constexpr std::string_view kLoanRulesSlot = reserved::loan_rules.slot;
constexpr std::string_view kLoanRulesPurpose = reserved::loan_rules.purpose;

// An absent value becomes an explicit null, so the pending times of a verb are present in its
// entry even when nothing is scheduled.
json::Value optional_int(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// The slot's state decides which optional member carries a value: claimed_for only when the slot
// is claimed for something else, activation_ts only when it holds a value. In the other states
// both stay null and `open` stays false. Members are pushed in alphabetical order by hand, so a
// new one belongs at its sorted place.
json::Value loan_rules_object(const state::ReservedSlotRead& slot, Timestamp clock,
                              std::optional<std::uint64_t> opened_at) {
  using State = state::ReservedSlotRead::State;
  std::string_view state = "unclaimed";
  json::Value activation_ts(nullptr);
  json::Value claimed_for(nullptr);
  bool open = false;
  switch (slot.state) {
    case State::Unclaimed:
      break;
    case State::ClaimedFor:
      state = "claimed_elsewhere";
      claimed_for = json::Value(slot.claimed_for);
      break;
    case State::Dormant:
      state = "dormant";
      break;
    case State::Value:
      state = "set";
      activation_ts = json::Value(slot.value);
      // The sign is tested before the cast because a clock of -1 would turn into the largest
      // unsigned value and pass any activation time. The bound is inclusive: with an activation of
      // 1000, a clock of 999 gives false and 1000 gives true.
      open = clock >= 0 && static_cast<std::uint64_t>(clock) >= slot.value;
      break;
  }
  json::Object o;
  o.push_back("activation_ts", std::move(activation_ts));
  o.push_back("claimed_for", std::move(claimed_for));
  // Passed in from its own read and not derived from the slot, so it is reported whatever state
  // the switch found.
  o.push_back("first_opened_at", opened_at ? json::Value(*opened_at) : json::Value(nullptr));
  o.push_back("open", json::Value(open));
  o.push_back("purpose", json::Value(kLoanRulesPurpose));
  o.push_back("slot", json::Value(kLoanRulesSlot));
  o.push_back("state", json::Value(state));
  return json::Value(std::move(o));
}

}  // namespace

// All or nothing: one unknown ordinal or one failed store read ends the call with an error, and no
// partial list is returned. Entries follow the order of the request, and an ordinal named twice is
// answered twice.
ReadResult<json::Value> get_verb_status(const state::StateDb& db, const std::vector<std::uint32_t>& ordinals) {
  if (ordinals.empty() || ordinals.size() > kVerbStatusMaxOrdinals)
    return std::unexpected(
        read_invalid_params(fmt::format("name 1..={} ordinals, not {}", kVerbStatusMaxOrdinals, ordinals.size())));
  // Read once before the loop, so the retirement of each verb and the opening of the loan rules
  // are judged against the same clock, the one reported as committed_clock.
  auto clock = db.chain_time_high_water();
  if (!clock) return std::unexpected(read_internal(clock.error()));
  auto slot = db.read_reserved_slot(kLoanRulesSlot, kLoanRulesPurpose);
  if (!slot) return std::unexpected(read_internal(slot.error()));

  json::Array verbs;
  verbs.reserve(ordinals.size());
  for (const std::uint32_t ordinal : ordinals) {
    // The name is resolved first because the breaker, the retirement and the schedule keys are
    // looked up by name; only the allowlist is asked by ordinal.
    const auto name = action_variant_at_ordinal(ordinal);
    if (!name) return std::unexpected(read_invalid_params(fmt::format("no verb at ordinal {}", ordinal)));
    const bool allowlisted = engine::admitted_at_genesis_core(ordinal);
    // For an exempt name the breaker is not read at all. "immune" differs from "disabled", so it
    // does not keep the verb from being live.
    std::string_view breaker = "immune";
    if (!engine::is_breaker_exempt_name(*name)) {
      auto disabled = engine::is_verb_disabled(db, *name);
      if (!disabled) return std::unexpected(read_internal(disabled.error()));
      breaker = *disabled ? "disabled" : "enabled";
    }
    // Membership of the retired family depends on the name alone, while enforcement is also asked
    // of the store and the clock. The two are reported apart, and only enforcement counts towards
    // `live`.
    const bool retired = engine::is_retired_family_verb(*name);
    auto enforced = engine::friendly_loan_verb_retired(db, *name, *clock);
    if (!enforced) return std::unexpected(read_internal(enforced.error()));
    auto enable_at = read_meta_json(db, "scheduled_verb_enable:", *name);
    if (!enable_at) return std::unexpected(read_internal(enable_at.error()));
    auto disable_at = read_meta_json(db, "scheduled_verb_disable:", *name);
    if (!disable_at) return std::unexpected(read_internal(disable_at.error()));

    json::Object v;
    v.push_back("allowlisted", json::Value(allowlisted));
    v.push_back("breaker", json::Value(breaker));
    // An allowlisted verb with retirement not enforced and breaker "immune" or "enabled" is live;
    // changing any one of the three to its blocking value makes it false. The pending times play
    // no part here.
    v.push_back("live", json::Value(allowlisted && !*enforced && breaker != "disabled"));
    v.push_back("ordinal", json::Value(ordinal));
    v.push_back("pending_disable_at", optional_int(*disable_at));
    v.push_back("pending_enable_at", optional_int(*enable_at));
    v.push_back("retired", json::Value(retired));
    v.push_back("retirement_enforced", json::Value(*enforced));
    v.push_back("verb", json::Value(*name));
    verbs.emplace_back(std::move(v));
  }

  auto opened_at = state::read_loan_rules_opened_at(db);
  if (!opened_at) return std::unexpected(read_internal(opened_at.error()));
  json::Object out;
  out.push_back("committed_clock", json::Value(static_cast<std::int64_t>(*clock)));
  out.push_back("loan_rules_v1", loan_rules_object(*slot, *clock, *opened_at));
  out.push_back("verbs", json::Value(std::move(verbs)));
  return json::Value(std::move(out));
}

ReadResult<json::Value> get_governance_params(const state::StateDb& db) {
  static constexpr std::string_view kCurrent = "current";
  auto stored = db.get(state::Tree::governance_params,
                       std::span(reinterpret_cast<const std::uint8_t*>(kCurrent.data()), kCurrent.size()));
  // A store failure is reported; only an absent or unparsable document reads as the default.
  if (!stored) return std::unexpected(read_internal(stored.error()));
  // The outer result says whether the read worked, the inner optional whether a document exists. A
  // document that parses is returned whole as stored: the defaults below are not merged into it,
  // so a member it lacks stays absent.
  if (*stored) {
    const Bytes& bytes = **stored;
    if (auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
      return std::move(*doc);
  }
  json::Object d;
  d.push_back("approved_currencies", json::Value(json::Array{json::Value("USD"), json::Value("EUR"),
                                                             json::Value("BTC"), json::Value("ETH")}));
  d.push_back("deprecated_currencies", json::Value(json::Array{}));
  d.push_back("min_loan_size_velkins", json::Value(nullptr));
  return json::Value(std::move(d));
}

}  // namespace tesmir::rpc
