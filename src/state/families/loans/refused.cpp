// The loan and credit verbs that exist on the wire but are not open: payment channels, loan
// transfer, credit visibility, loan flags, credit history purge, the accredited-lender
// registry, milestone draws and credit facilities. Each refuses with its fixed text and
// reads and writes nothing; the frame's gates (and its refusal of a non-empty `ext`) come
// first.
#include "core/actions/loans.hpp"
#include "core/result.hpp"
#include "state/engine/verb.hpp"
#include "state/families/loans/family.hpp"
#include "state/families/loans/texts.hpp"

namespace tesmir::engine {

namespace {

template <class A, const char* Text>
Result<void> refuse_always(const VerbCtx&, const A&) {
  return fail(TesmirError::FeatureNotActive(ErrorText(Text)));
}

template <class A, LoansText R>
Result<void> refuse_other(const VerbCtx&, const A&) {
  return fail(refuse<R>());
}

constexpr char kChannels[] = "payment_channels";
constexpr char kLoanFlag[] = "Loan flag post requires governance activation (loan_flag_post_enabled).";
constexpr char kPurge[] = "Credit history purge requires governance activation (credit_history_purge_enabled).";
constexpr char kAccredited[] = "Accredited lender registry requires governance activation.";
constexpr char kDraws[] = "Milestone draw loans require governance activation.";
constexpr char kFacility[] = "QVGC CreditFacility not yet active (unbounded credit - post-cut enforcement)";

Result<void> apply_credit_history_purge(const VerbCtx&, const CreditHistoryPurge& a) {
  if (!a.acknowledged_irreversible) return fail(refuse<LoansText::CreditHistoryPurgeUnacknowledged>());
  return fail(TesmirError::FeatureNotActive(ErrorText(kPurge)));
}

}  // namespace

VerbRows loan_refused_bindings() {
  static const VerbBinding rows[] = {
      bind<ChannelOpen, refuse_always<ChannelOpen, kChannels>>(),
      bind<ChannelClose, refuse_always<ChannelClose, kChannels>>(),
      bind<LoanTransfer, refuse_other<LoanTransfer, LoansText::LoanTransferInactive>>(),
      bind<CreditVisibilityUpdate, refuse_other<CreditVisibilityUpdate, LoansText::CreditVisibilityInactive>>(),
      bind<LoanFlagPost, refuse_always<LoanFlagPost, kLoanFlag>>(),
      bind<CreditHistoryPurge, apply_credit_history_purge>(),
      bind<AccreditedLenderRegister, refuse_always<AccreditedLenderRegister, kAccredited>>(),
      bind<AccreditedLenderRevoke, refuse_always<AccreditedLenderRevoke, kAccredited>>(),
      bind<DrawRequest, refuse_always<DrawRequest, kDraws>>(),
      bind<DrawApproval, refuse_always<DrawApproval, kDraws>>(),
      bind<DrawDecline, refuse_always<DrawDecline, kDraws>>(),
      bind<CreditFacilityCreate, refuse_always<CreditFacilityCreate, kFacility>>(),
      bind<CreditFacilityDraw, refuse_always<CreditFacilityDraw, kFacility>>(),
      bind<CreditFacilityRepay, refuse_always<CreditFacilityRepay, kFacility>>(),
      bind<CreditFacilityTerminate, refuse_always<CreditFacilityTerminate, kFacility>>(),
  };
  return rows;
}

}  // namespace tesmir::engine
