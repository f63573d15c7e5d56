#include "state/engine/verbs/receive_policy.hpp"

#include <string>
#include <string_view>

#include "core/actions/spend_lock_grant.hpp"
#include "core/actions/succession_authority.hpp"
#include "core/json/value.hpp"
#include "state/engine/verb_table.hpp"
#include "state/engine/verbs/verb_call.hpp"

namespace tesmir::engine {

Result<void> validate_receive_policy(const state::StateDb& db, std::uint32_t policy) {
  auto raw = db.get_meta("receive_policies");
  if (!raw) return fail(raw.error());
  if (!*raw) return fail(TesmirError::Other(ErrorText("receive_policies registry not found in genesis params")));
  auto registry = json::parse(std::string_view(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size()));
  if (!registry || !registry->is_object())
    return fail(TesmirError::Other(ErrorText("Failed to parse receive_policies registry")));
  if (!registry->as_object().contains(std::to_string(policy))) return fail(TesmirError::InvalidReceivePolicy(policy));
  return {};
}

Result<void> apply_set_receive_policy(const state::StateDb& db, const SetReceivePolicy& a, records::Account& sender) {
  if (auto ok = validate_receive_policy(db, a.new_policy); !ok) return fail(ok.error());
  if (a.matched_disposition && *a.matched_disposition > 1)
    return fail(TesmirError::Other(ErrorText("matched_disposition must be 0 (credit) or 1 (park)")));
  // A refusal above leaves the working copy untouched; from here every step succeeds.
  sender.receive_policy = a.new_policy;
  if (a.matched_disposition) sender.matched_disposition = *a.matched_disposition;
  if (a.expected_reference) {
    // The only way a consumed single-use reference is armed again.
    sender.expected_reference = *a.expected_reference;
    sender.reference_exhausted = false;
  }
  if (a.match_sender_group) sender.match_sender_group = *a.match_sender_group;
  return {};
}

void apply_set_spend_lock(const SetSpendLock& a, records::Account& sender) {
  if (a.locked) sender.lock_marker = Bytes{1};
  else sender.lock_marker.reset();
}

namespace {

Result<void> set_receive_policy_handler(const VerbCall& call) {
  return apply_set_receive_policy(call.db, *call.action.get_if<SetReceivePolicy>(), call.sender);
}

Result<void> set_spend_lock_handler(const VerbCall& call) {
  apply_set_spend_lock(*call.action.get_if<SetSpendLock>(), call.sender);
  return {};
}

constexpr VerbBinding kBindings[] = {
    {verb_tag_v<SetReceivePolicy>, &set_receive_policy_handler},
    {verb_tag_v<SetSpendLock>, &set_spend_lock_handler},
};

}  // namespace

std::span<const VerbBinding> receive_policy_bindings() { return kBindings; }

}  // namespace tesmir::engine
