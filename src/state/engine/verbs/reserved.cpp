// The last verbs of the enumeration: reserved slots whose wire shape exists but whose
// behaviour does not, and the native settlement commands whose work belongs to the
// portfolio, native-strategy and deed subsystems. The reserved slots refuse here for good;
// the native commands stay unbound (the frame answers that they are not available on this
// node yet) until their subsystems bind them, except for the one check the deed funding
// command runs before any native code: the account-creation minimum of the deed's payee.
// The three covenant carriers (232-234) are refused by the genesis-core allowlist before
// any handler and are given none.
#include "core/actions/anchors_forecasts.hpp"
#include "core/actions/native_deeds_covenants.hpp"
#include "state/engine/verb_table.hpp"
#include "state/engine/verbs/transfer.hpp"
#include "state/engine/verbs/verb_call.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kReservedReason = "reserved_ordinal_no_implementation";

// The wire tag is the ordinal the ordinal table gives the verb's name.
Result<void> reserved_slot(const VerbCall& call) {
  return fail(TesmirError::ReservedOrdinalNotImplemented(call.action.tag(), ErrorText(call.action.verb_name()),
                                                         ErrorText(kReservedReason)));
}

Result<void> native_qv_deed_fund(const VerbCall& call) {
  const NativeQvDeedFunding& f = call.action.get_if<NativeQvDeedFund>()->funding;
  if (auto m = check_account_creation_minimum(call.db, f.beneficiary, f.amount_velkins); !m)
    return fail(m.error());
  return fail(verb_not_available(call.action.verb_name()));
}

constexpr VerbBinding kBindings[] = {
    {210, &reserved_slot}, {211, &reserved_slot}, {212, &reserved_slot}, {213, &reserved_slot},
    {214, &reserved_slot}, {215, &reserved_slot}, {216, &reserved_slot}, {217, &reserved_slot},
    {218, &reserved_slot}, {219, &reserved_slot}, {220, &reserved_slot}, {221, &reserved_slot},
    {222, &reserved_slot}, {223, &reserved_slot}, {225, &reserved_slot}, {226, &reserved_slot},
    {verb_tag_v<NativeQvDeedFund>, &native_qv_deed_fund},
};

static_assert(verb_tag_v<AnchorCreate> == 210 && verb_tag_v<SupplyPoolPurchase> == 223 &&
              verb_tag_v<AnchorProveBacking> == 225 && verb_tag_v<AnchorAttestVoid> == 226);

}  // namespace

std::span<const VerbBinding> reserved_bindings() { return kBindings; }

}  // namespace tesmir::engine
