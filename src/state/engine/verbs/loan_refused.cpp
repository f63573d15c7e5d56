// The loan and credit verbs that exist on the wire but are not open: payment channels, loan
// transfer, credit visibility, loan flags, credit history purge, the accredited-lender
// registry, milestone draws and credit facilities. Each refuses with its fixed text and
// reads and writes nothing; the frame's gates (and its refusal of a non-empty `ext`) come
// first.
#include "core/actions/loan_servicing.hpp"
#include "core/actions/savings_credit.hpp"
#include "core/result.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

namespace {

template <class A, const char* Text, bool Inactive>
Result<void> refuse_always(const VerbCtx&, const A&) {
  if constexpr (Inactive) return fail(TesmirError::FeatureNotActive(ErrorText(Text)));
  else return fail(TesmirError::Other(ErrorText(Text)));
}

constexpr char kChannels[] = "payment_channels";
constexpr char kLoanTransfer[] =
    "Loan transfer requires governance activation. Secondary loan market pending governance activation.";
constexpr char kCreditVisibility[] = "Credit visibility requires governance activation.";
constexpr char kLoanFlag[] = "Loan flag post requires governance activation (loan_flag_post_enabled).";
constexpr char kPurgeAck[] = "Must acknowledge irreversibility before purging credit history.";
constexpr char kPurge[] = "Credit history purge requires governance activation (credit_history_purge_enabled).";
constexpr char kAccredited[] = "Accredited lender registry requires governance activation.";
constexpr char kDraws[] = "Milestone draw loans require governance activation.";
constexpr char kFacility[] = "QVGC CreditFacility not yet active (unbounded credit - post-cut enforcement)";

Result<void> apply_credit_history_purge(const VerbCtx&, const CreditHistoryPurge& a) {
  if (!a.acknowledged_irreversible) return fail(TesmirError::Other(ErrorText(kPurgeAck)));
  return fail(TesmirError::FeatureNotActive(ErrorText(kPurge)));
}

}  // namespace

VerbRows loan_refused_bindings() {
  static const VerbBinding rows[] = {
      bind<ChannelOpen, nullptr, refuse_always<ChannelOpen, kChannels, true>>(),
      bind<ChannelClose, nullptr, refuse_always<ChannelClose, kChannels, true>>(),
      bind<LoanTransfer, nullptr, refuse_always<LoanTransfer, kLoanTransfer, false>>(),
      bind<CreditVisibilityUpdate, nullptr, refuse_always<CreditVisibilityUpdate, kCreditVisibility, false>>(),
      bind<LoanFlagPost, nullptr, refuse_always<LoanFlagPost, kLoanFlag, true>>(),
      bind<CreditHistoryPurge, nullptr, apply_credit_history_purge>(),
      bind<AccreditedLenderRegister, nullptr, refuse_always<AccreditedLenderRegister, kAccredited, true>>(),
      bind<AccreditedLenderRevoke, nullptr, refuse_always<AccreditedLenderRevoke, kAccredited, true>>(),
      bind<DrawRequest, nullptr, refuse_always<DrawRequest, kDraws, true>>(),
      bind<DrawApproval, nullptr, refuse_always<DrawApproval, kDraws, true>>(),
      bind<DrawDecline, nullptr, refuse_always<DrawDecline, kDraws, true>>(),
      bind<CreditFacilityCreate, nullptr, refuse_always<CreditFacilityCreate, kFacility, true>>(),
      bind<CreditFacilityDraw, nullptr, refuse_always<CreditFacilityDraw, kFacility, true>>(),
      bind<CreditFacilityRepay, nullptr, refuse_always<CreditFacilityRepay, kFacility, true>>(),
      bind<CreditFacilityTerminate, nullptr, refuse_always<CreditFacilityTerminate, kFacility, true>>(),
  };
  return rows;
}

}  // namespace tesmir::engine
