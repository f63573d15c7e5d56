/*
 * Gives scheduled records one byte form, reads their members with fixed fallbacks, and decides
 * whether a record that has come due still carries enough authority.
 */
#include "state/families/governance/scheduled.hpp"

#include <limits>

#include "state/db.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/families/governance/texts.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::engine {

namespace {
void sort_deep(json::Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) sort_deep(e);
  } else if (v.is_object()) {
    // Members are sorted inside before their own object is, so nesting of any depth ends up
    // ordered.
    for (auto& [k, e] : v.as_object()) sort_deep(e);
    v.as_object().sort_unique();
  }
}
}  // namespace

std::string canonical_json(const json::Value& v) {
  // Sorting works on a copy, so the caller's value keeps its member order.
  json::Value copy = v;
  sort_deep(copy);
  return json::to_string(copy);
}

std::optional<Timestamp> activation_member(const json::Value& record) {
  const json::Value* a = record.find("activation_time");
  if (!a) return std::nullopt;
  if (a->is_i64()) return a->as_i64();
  // An unsigned value above the signed maximum counts as no activation time rather than wrapping
  // to a negative one.
  if (a->is_u64() && a->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()))
    return static_cast<Timestamp>(a->as_u64());
  return std::nullopt;
}

std::uint64_t blob_value(const json::Value& blob) {
  const json::Value* v = blob.find("value");
  return v && v->is_u64() ? v->as_u64() : 0;
}

Timestamp blob_activation_time(const json::Value& blob) { return activation_member(blob).value_or(0); }

bool blob_flag(const json::Value& blob, std::string_view member) {
  const json::Value* v = blob.find(member);
  return v && v->is_bool() && v->as_bool();
}

Result<bool> g1_allows_delayed_write(const state::StateDb& db, const json::Value& record, Timestamp now) {
  if (!TESMIR_TRY(genesis_governance_sunset_active(db, now))) return true;
  auto founder = TESMIR_TRY(state::founder_authority(db));
  if (!founder)
    return fail(TesmirError::Storage(engine::refusal_message<engine::GovernanceText::G1NeedsFounderDeadline>()));
  // While G1 is in force but the founder's sunset is still ahead, unmarked records pass. From the
  // sunset second on, the mark written by annotate_g1_schedule decides, and a record without it
  // gets false.
  if (now < founder->sunset_at) return true;
  return blob_flag(record, "g1_successor_quorum");
}

}  // namespace tesmir::engine
