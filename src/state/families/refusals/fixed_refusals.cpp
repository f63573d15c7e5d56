// Verbs that hold their wire position and refuse every instance: the entropy puzzle claim,
// the faucet donation whose bucket no longer exists, the binding-offer rejection, and the
// unclaimed-property and spend-capability verbs. They read nothing and write nothing; the one
// field checked is the disposition's jurisdiction, whose length bound comes first.
#include "core/actions/refusals.hpp"
#include "core/result.hpp"
#include "state/engine/verb.hpp"
#include "state/families/refusals/family.hpp"
#include "state/families/refusals/texts.hpp"

namespace tesmir::engine {

namespace {

constexpr std::size_t kMaxJurisdictionBytes = 64;

Result<void> check_puzzle_claim(const PuzzleClaim&) {
  return fail(TesmirError::FeatureNotActive("Entropy puzzle claim not yet activated (Module 4)"));
}
Result<void> check_faucet_donate(const FaucetDonate&) { return fail(refuse<RefusalsText::FaucetDonateRefused>()); }
Result<void> check_binding_offer_reject(const BindingOfferReject&) {
  return fail(refuse<RefusalsText::BindingOfferRejectNotImplemented>());
}
Result<void> check_finder_commit(const FinderCommit&) {
  return fail(TesmirError::FeatureNotActive("v2_unclaimed_property_finder"));
}
Result<void> check_disposition_propose(const DispositionPropose& a) {
  if (a.jurisdiction.size() > kMaxJurisdictionBytes)
    return fail(TesmirError::JurisdictionTooLong(kMaxJurisdictionBytes, a.jurisdiction.size()));
  return fail(TesmirError::FeatureNotActive("v2_unclaimed_property_disposition"));
}
Result<void> check_estate_settle(const EstateSettle&) {
  return fail(TesmirError::FeatureNotActive("v2_unclaimed_property_settlement"));
}
Result<void> check_spend_capability(const SpendCapabilityGrant&) {
  return fail(TesmirError::FeatureNotActive("v2_spend_capability"));
}

template <class A>
Result<void> never(const VerbCtx&, const A&) {
  return {};
}

}  // namespace

VerbRows fixed_refusals_bindings() {
  static const VerbBinding rows[] = {
      bind<PuzzleClaim, check_puzzle_claim, never<PuzzleClaim>>(),
      bind<FaucetDonate, check_faucet_donate, never<FaucetDonate>>(),
      bind<BindingOfferReject, check_binding_offer_reject, never<BindingOfferReject>>(),
      bind<FinderCommit, check_finder_commit, never<FinderCommit>>(),
      bind<DispositionPropose, check_disposition_propose, never<DispositionPropose>>(),
      bind<EstateSettle, check_estate_settle, never<EstateSettle>>(),
      bind<SpendCapabilityGrant, check_spend_capability, never<SpendCapabilityGrant>>(),
  };
  return rows;
}

}  // namespace tesmir::engine
