// The reserved slots of the enumeration: their wire shape exists but their behaviour does
// not, and they refuse here for good. The native settlement commands beside them (227-231)
// are the native verbs' family. The three covenant carriers (232-234) are refused by the
// genesis-core allowlist before any handler and are given none.
#include "core/actions/refusals.hpp"
#include "core/result.hpp"
#include "state/engine/verb.hpp"
#include "state/families/refusals/family.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kReservedReason = "reserved_ordinal_no_implementation";

// The wire tag is the ordinal the ordinal table gives the verb's name.
Result<void> reserved_slot(const VerbCtx& c) {
  return fail(TesmirError::ReservedOrdinalNotImplemented(action_ordinal(c.action),
                                                         ErrorText(action_verb_name(c.action)),
                                                         ErrorText(kReservedReason)));
}

template <class A>
VerbBinding reserved() {
  return VerbBinding{payload_ordinal<A>(), &reserved_slot};
}

}  // namespace

VerbRows reserved_bindings() {
  static const VerbBinding rows[] = {
      reserved<AnchorCreate>(),
      reserved<AnchorTransfer>(),
      reserved<AnchorSpoil>(),
      reserved<AnchorRefresh>(),
      reserved<ForeignChainRegister>(),
      reserved<ForeignProofSubmit>(),
      reserved<ForeignProofChallenge>(),
      reserved<DegradeArm>(),
      reserved<PopulationDeclare>(),
      reserved<TrialResolve>(),
      reserved<PrizeEnrol>(),
      reserved<PrizeAward>(),
      reserved<SupplyPoolDeposit>(),
      reserved<SupplyPoolPurchase>(),
      reserved<AnchorProveBacking>(),
      reserved<AnchorAttestVoid>(),
  };
  return rows;
}

}  // namespace tesmir::engine
