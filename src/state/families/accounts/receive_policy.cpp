// The two verbs by which an owner configures how its account receives and whether it can
// spend: SetReceivePolicy and SetSpendLock. Both change only the sender's working copy.
#include <string>
#include <string_view>

#include "core/actions/accounts.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/accounts/family.hpp"
#include "state/families/accounts/texts.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine {

namespace {

// Succeeds when `policy`, written in decimal, is a key of the "receive_policies" registry
// that genesis writes to the meta tree.
Result<void> validate_receive_policy(const state::StateDb& db, std::uint32_t policy) {
  auto raw = TESMIR_TRY(db.get_meta("receive_policies"));
  if (!raw) return fail(refuse<AccountsText::ReceivePoliciesMissing>());
  auto registry = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!registry || !registry->is_object()) return fail(refuse<AccountsText::ReceivePoliciesUnparsable>());
  if (!registry->as_object().contains(std::to_string(policy))) return fail(TesmirError::InvalidReceivePolicy(policy));
  return {};
}

Result<void> apply_set_receive_policy(const VerbCtx& c, const SetReceivePolicy& a) {
  TESMIR_TRY(c.view.read<&validate_receive_policy>(a.new_policy));
  if (a.matched_disposition && *a.matched_disposition > 1) return fail(refuse<AccountsText::MatchedDispositionRange>());
  // A refusal above leaves the working copy untouched; from here every step succeeds.
  records::Account& sender = c.sender;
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

// A lock stores the one-byte marker 1; an unlock removes the marker whatever it held, even
// one that does not decode.
Result<void> apply_set_spend_lock(const VerbCtx& c, const SetSpendLock& a) {
  if (a.locked) c.sender.lock_marker = Bytes{1};
  else c.sender.lock_marker.reset();
  return {};
}

}  // namespace

VerbRows receive_policy_bindings() {
  static const VerbBinding rows[] = {
      bind<SetReceivePolicy, apply_set_receive_policy>(),
      bind<SetSpendLock, apply_set_spend_lock>(),
  };
  return rows;
}

}  // namespace tesmir::engine
