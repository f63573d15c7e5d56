#pragma once
// The closed set of verbs a transaction performs. On the wire an action is its u32 tag, the
// verb's position in ActionTypes, followed by the verb's payload; a verb is only ever added
// at the end, since a new position would renumber every later verb and change the meaning of
// every signed transaction.
//
// Action is a tagged union of the 235 payload types rather than a std::variant: the
// standard variant instantiates construction code for every pair of alternatives, which at
// 235 of them costs minutes and gigabytes per translation unit. Here every operation is one
// table of per-verb functions, indexed by the tag, built once in action.cpp.
//
// This header names the payload types without their layouts, so that code which holds,
// moves, measures or encodes actions does not parse the 235 verb layouts. Constructing an
// action from a payload, or reading one, needs that verb's header under core/actions/;
// visit() needs all of them (core/actions/all.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/wire.hpp"
#include "crypto/blake3.hpp"

namespace tesmir {

// Every verb's payload type, in tag order, in six runs that the library compiles apart.
// These lists are the one place that assigns tags; X(Type) is applied to each in turn.
#define TESMIR_ACTION_PAYLOADS_0(X) \
  /* 0-4 */ X(Transfer) X(TimeLockCreate) X(TimeLockClaim) X(TimeLockSell) X(CancelTimeLock) \
  /* 5-9 */ X(OpenClaim) X(SubmitClaimCommit) X(RevealClaim) X(ChallengeClaimReveal) X(FinalizeClaim) \
  /* 10-14 */ X(RegisterProvider) X(RevokeProvider) X(RotateProviderKey) X(RegisterSchema) X(DeactivateSchema) \
  /* 15-19 */ X(SubmitOraclePrice) X(TimeLockClaimWithSecret) X(ReclaimExpiredLock) X(VerifierRegister) X(AgentRegister) \
  /* 20-23 */ X(AgentCodeUpdate) X(AgentLoanRequest) X(ExecutorWithdraw) X(CancelExecutorWithdraw)
#define TESMIR_ACTION_PAYLOADS_1(X) \
  /* 24-28 */ X(CreateInvoiceAction) X(FulfillInvoiceAction) X(CancelInvoiceAction) X(CreateCreditAction) X(DrawCreditAction) \
  /* 29-33 */ X(RevokeCreditAction) X(CreateDepositAction) X(SettleDepositAction) X(CreateConditionalAction) X(AttestConditionalAction) \
  /* 34-38 */ X(CreateLedgerEntryAction) X(CreateGroupAction) X(AddGroupMemberAction) X(RemoveGroupMemberAction) X(DissolveGroupAction) \
  /* 39-43 */ X(TransferGroupOwnershipAction) X(RejectInvoice) X(LoanOffer) X(LoanAcceptance) X(LoanDecline) \
  /* 44-45 */ X(LoanOfferWithdrawn) X(LoanPayerUpdate)
#define TESMIR_ACTION_PAYLOADS_2(X) \
  /* 46-50 */ X(DefaultRecord) X(LoanReinstatement) X(LoanWriteOff) X(LoanEarlyPayoff) X(LoanCompletion) \
  /* 51-55 */ X(LenderMemo) X(ChannelOpen) X(ChannelClose) X(LoanExit) X(LoanTransfer) \
  /* 56-60 */ X(LoanRescissionCancel) X(LoanRescissionWaive) X(CreditVisibilityUpdate) X(LoanFlagPost) X(CreditHistoryPurge) \
  /* 61-65 */ X(AccreditedLenderRegister) X(AccreditedLenderRevoke) X(DrawRequest) X(DrawApproval) X(DrawDecline) \
  /* 66-70 */ X(AuthorityGrantAction) X(AuthorityRevokeAction) X(PartialExit) X(ObligationTransfer) X(ObligationTranche) \
  /* 71-75 */ X(ObligationRetire) X(TransferFlagUpdate) X(TermsVisibilityUpdate) X(EscalateConditionalAction) X(DeclareAttestorFailureAction) \
  /* 76-80 */ X(BondSlashCascadeAction) X(CreateSavingsDeposit) X(WithdrawSavings) X(DepositDefault) X(DepositSetAutoRenew) \
  /* 81-85 */ X(FriendlyLoanCreate) X(FriendlyLoanRepay) X(FriendlyLoanWriteOff) X(FriendlyLoanAccept) X(FriendlyLoanCancel) \
  /* 86-90 */ X(TimeLockExtend) X(LoanChargeOff) X(CreditFacilityCreate) X(CreditFacilityDraw) X(CreditFacilityRepay) \
  /* 91-95 */ X(CreditFacilityTerminate) X(ChildChainRecord) X(RelicMintAction) X(ChildChainRegister) X(ChildChainDeregister) \
  /* 96-100 */ X(BoundAnchorCreate) X(BoundAnchorReshare) X(BoundAnchorRelease) X(SetSpendLock) X(GrantCreate) \
  /* 101-105 */ X(GrantArm) X(GrantEvaluate) X(GrantClose) X(GrantCancel) X(BindingOfferCreate) \
  /* 106-110 */ X(BindingOfferArm) X(BindingOfferAccept) X(BindingOfferReject) X(BindingOfferReveal) X(BindingOfferClose) \
  /* 111-113 */ X(DistributeToActiveSet) X(PuzzleClaim) X(FaucetDonate)
#define TESMIR_ACTION_PAYLOADS_3(X) \
  /* 114-118 */ X(GroupFaucetCreate) X(GroupFaucetFund) X(GroupFaucetClaim) X(TriggerDormancy) X(ExecuteSuccession) \
  /* 119-123 */ X(StagedVaultDeposit) X(StagedVaultWithdraw) X(OfferValue) X(AcceptOffer) X(DeclineOffer) \
  /* 124-128 */ X(SetInheritanceDirective) X(AmendInheritanceDirective) X(RevokeInheritanceDirective) X(ChangeAccountAuthority) X(EnrollOperator) \
  /* 129-133 */ X(WithdrawOperatorEnrollment) X(SetReceivePolicy) X(CreateOpenOffer) X(ClaimOpenOffer) X(AwardOpenOffer) \
  /* 134-138 */ X(CreateWaterfallOffer) X(RelicTransferOffer) X(AcceptRelicTransfer) X(DeclineRelicTransfer) X(RelicMelt) \
  /* 139-143 */ X(ScheduledPromise) X(LoanForbearanceSet) X(LoanServicerAssign) X(LoanServicerRevoke) X(AuthorizeClaimAgent) \
  /* 144-148 */ X(RevokeClaimAgent) X(ResolveAmbiguousClaim) X(TypeKConfigure) X(TypeKKill) X(GovernanceParamUpdate) \
  /* 149-153 */ X(GovernanceVerbDisable) X(GovernanceVerbEnable) X(RelicMutateCommit) X(RelicMutate) X(RelicRevoke) \
  /* 154-158 */ X(RelicFossilize) X(RelicApproveTransfer) X(RelicListForSale) X(RelicCancelSale) X(RelicBuy) \
  /* 159-163 */ X(RelicPledge) X(RelicPledgeRelease) X(RelicPledgeSeize) X(RelicDeploy) X(RelicRecall) \
  /* 164-168 */ X(RelicDraw) X(RelicTopUp) X(RelicAssemble) X(RelicDisassemble) X(SetGovernanceAuthority) \
  /* 169-173 */ X(SignOfLifeAttest) X(GuardianClaim) X(GuardianRotate) X(GovernanceRelicDenominationSet) X(GovernanceRegistryWrite) \
  /* 174-178 */ X(RelicSecretCommit) X(RelicSecretReveal) X(RelicAssertClaim) X(ResolveBatch) X(RevealAmount) \
  /* 179-183 */ X(VerifierBondExit) X(VerifierBondSlash) X(RelicReclaimStranded) X(SetTithe) X(InheritanceLapseReclaim) \
  /* 184-188 */ X(TimeLockBuy) X(HaltOrder) X(ResumeCheckpoint) X(AgentAuthorityGrant) X(AgentAuthorityRevoke)
#define TESMIR_ACTION_PAYLOADS_4(X) \
  /* 189-193 */ X(ContractOpen) X(ContractSettle) X(ContractForceClose) X(MembershipAdmit) X(MembershipExpel) \
  /* 194-198 */ X(FinderCommit) X(DispositionPropose) X(EstateSettle) X(SpendCapabilityGrant) X(ChildChainRecordAmend) \
  /* 199-203 */ X(VerifierAccredit) X(VerifierAccreditationWithdraw) X(PersonhoodAttest) X(CheckpointAttest) X(ScopedAttest) \
  /* 204-208 */ X(GovernanceProposalOpen) X(GovernanceBallotCast) X(ChildChainPromote) X(GovernanceReconstitutionBallot) X(RelicPromiseKeeperVow) \
  /* 209-213 */ X(BoundAnchorTransfer) X(AnchorCreate) X(AnchorTransfer) X(AnchorSpoil) X(AnchorRefresh) \
  /* 214-218 */ X(ForeignChainRegister) X(ForeignProofSubmit) X(ForeignProofChallenge) X(DegradeArm) X(PopulationDeclare) \
  /* 219-223 */ X(TrialResolve) X(PrizeEnrol) X(PrizeAward) X(SupplyPoolDeposit) X(SupplyPoolPurchase) \
  /* 224-226 */ X(GovernanceCancel) X(AnchorProveBacking) X(AnchorAttestVoid)
#define TESMIR_ACTION_PAYLOADS_5(X) \
  /* 227-231 */ X(AnchorPortfolioExecute) X(AnchorPortfolioExit) X(NativeQvDeedFund) X(NativeQvDeedRedeem) X(NativeReferenceStrategyRecord) \
  /* 232-234 */ X(AttentionCovenant) X(EntropyCovenant) X(LineageCovenant)
#define TESMIR_ACTION_PAYLOADS(X)                                                    \
  TESMIR_ACTION_PAYLOADS_0(X) TESMIR_ACTION_PAYLOADS_1(X) TESMIR_ACTION_PAYLOADS_2(X) \
      TESMIR_ACTION_PAYLOADS_3(X) TESMIR_ACTION_PAYLOADS_4(X) TESMIR_ACTION_PAYLOADS_5(X)

#define TESMIR_DECLARE_PAYLOAD(T) struct T;
TESMIR_ACTION_PAYLOADS(TESMIR_DECLARE_PAYLOAD)
#undef TESMIR_DECLARE_PAYLOAD

template <class... Ts>
struct TypeList {
  template <template <class...> class F>
  using apply = F<Ts...>;
  static constexpr std::size_t size = sizeof...(Ts);
};

namespace detail {
template <class L>
struct DropFirst;
template <class H, class... Ts>
struct DropFirst<TypeList<H, Ts...>> {
  using type = TypeList<Ts...>;
};
}  // namespace detail

#define TESMIR_PAYLOAD_TYPE(T) , T
using ActionTypes = detail::DropFirst<TypeList<void TESMIR_ACTION_PAYLOADS(TESMIR_PAYLOAD_TYPE)>>::type;
#undef TESMIR_PAYLOAD_TYPE

inline constexpr std::size_t ACTION_COUNT = 235;
static_assert(ActionTypes::size == ACTION_COUNT);

// The verb names in tag order: the name of tag i is ACTION_VERB_NAMES[i].
inline constexpr std::array<std::string_view, ACTION_COUNT> ACTION_VERB_NAMES = {
    "Transfer", "TimeLockCreate", "TimeLockClaim", "TimeLockSell", "CancelTimeLock", "OpenClaim",
    "SubmitClaimCommit", "RevealClaim", "ChallengeClaimReveal", "FinalizeClaim", "RegisterProvider",
    "RevokeProvider", "RotateProviderKey", "RegisterSchema", "DeactivateSchema", "SubmitOraclePrice",
    "TimeLockClaimWithSecret", "ReclaimExpiredLock", "VerifierRegister", "AgentRegister", "AgentCodeUpdate",
    "AgentLoanRequest", "ExecutorWithdraw", "CancelExecutorWithdraw", "CreateInvoice", "FulfillInvoice",
    "CancelInvoice", "CreateCredit", "DrawCredit", "RevokeCredit", "CreateDeposit", "SettleDeposit",
    "CreateConditional", "AttestConditional", "CreateLedgerEntry", "CreateGroup", "AddGroupMember",
    "RemoveGroupMember", "DissolveGroup", "TransferGroupOwnership", "RejectInvoice", "LoanOffer", "LoanAcceptance",
    "LoanDecline", "LoanOfferWithdrawn", "LoanPayerUpdate", "DefaultRecord", "LoanReinstatement", "LoanWriteOff",
    "LoanEarlyPayoff", "LoanCompletion", "LenderMemo", "ChannelOpen", "ChannelClose", "LoanExit", "LoanTransfer",
    "LoanRescissionCancel", "LoanRescissionWaive", "CreditVisibilityUpdate", "LoanFlagPost", "CreditHistoryPurge",
    "AccreditedLenderRegister", "AccreditedLenderRevoke", "DrawRequest", "DrawApproval", "DrawDecline",
    "AuthorityGrant", "AuthorityRevoke", "PartialExit", "ObligationTransfer", "ObligationTranche",
    "ObligationRetire", "TransferFlagUpdate", "TermsVisibilityUpdate", "EscalateConditional",
    "DeclareAttestorFailure", "BondSlashCascade", "CreateSavingsDeposit", "WithdrawSavings", "DepositDefault",
    "DepositSetAutoRenew", "FriendlyLoanCreate", "FriendlyLoanRepay", "FriendlyLoanWriteOff", "FriendlyLoanAccept",
    "FriendlyLoanCancel", "TimeLockExtend", "LoanChargeOff", "CreditFacilityCreate", "CreditFacilityDraw",
    "CreditFacilityRepay", "CreditFacilityTerminate", "ChildChainRecord", "RelicMint", "ChildChainRegister",
    "ChildChainDeregister", "BoundAnchorCreate", "BoundAnchorReshare", "BoundAnchorRelease", "SetSpendLock",
    "GrantCreate", "GrantArm", "GrantEvaluate", "GrantClose", "GrantCancel", "BindingOfferCreate", "BindingOfferArm",
    "BindingOfferAccept", "BindingOfferReject", "BindingOfferReveal", "BindingOfferClose", "DistributeToActiveSet",
    "PuzzleClaim", "FaucetDonate", "GroupFaucetCreate", "GroupFaucetFund", "GroupFaucetClaim", "TriggerDormancy",
    "ExecuteSuccession", "StagedVaultDeposit", "StagedVaultWithdraw", "OfferValue", "AcceptOffer", "DeclineOffer",
    "SetInheritanceDirective", "AmendInheritanceDirective", "RevokeInheritanceDirective", "ChangeAccountAuthority",
    "EnrollOperator", "WithdrawOperatorEnrollment", "SetReceivePolicy", "CreateOpenOffer", "ClaimOpenOffer",
    "AwardOpenOffer", "CreateWaterfallOffer", "RelicTransferOffer", "AcceptRelicTransfer", "DeclineRelicTransfer",
    "RelicMelt", "ScheduledPromise", "LoanForbearanceSet", "LoanServicerAssign", "LoanServicerRevoke",
    "AuthorizeClaimAgent", "RevokeClaimAgent", "ResolveAmbiguousClaim", "TypeKConfigure", "TypeKKill",
    "GovernanceParamUpdate", "GovernanceVerbDisable", "GovernanceVerbEnable", "RelicMutateCommit", "RelicMutate",
    "RelicRevoke", "RelicFossilize", "RelicApproveTransfer", "RelicListForSale", "RelicCancelSale", "RelicBuy",
    "RelicPledge", "RelicPledgeRelease", "RelicPledgeSeize", "RelicDeploy", "RelicRecall", "RelicDraw", "RelicTopUp",
    "RelicAssemble", "RelicDisassemble", "SetGovernanceAuthority", "SignOfLifeAttest", "GuardianClaim",
    "GuardianRotate", "GovernanceRelicDenominationSet", "GovernanceRegistryWrite", "RelicSecretCommit",
    "RelicSecretReveal", "RelicAssertClaim", "ResolveBatch", "RevealAmount", "VerifierBondExit", "VerifierBondSlash",
    "RelicReclaimStranded", "SetTithe", "InheritanceLapseReclaim", "TimeLockBuy", "HaltOrder", "ResumeCheckpoint",
    "AgentAuthorityGrant", "AgentAuthorityRevoke", "ContractOpen", "ContractSettle", "ContractForceClose",
    "MembershipAdmit", "MembershipExpel", "FinderCommit", "DispositionPropose", "EstateSettle",
    "SpendCapabilityGrant", "ChildChainRecordAmend", "VerifierAccredit", "VerifierAccreditationWithdraw",
    "PersonhoodAttest", "CheckpointAttest", "ScopedAttest", "GovernanceProposalOpen", "GovernanceBallotCast",
    "ChildChainPromote", "GovernanceReconstitutionBallot", "RelicPromiseKeeperVow", "BoundAnchorTransfer",
    "AnchorCreate", "AnchorTransfer", "AnchorSpoil", "AnchorRefresh", "ForeignChainRegister", "ForeignProofSubmit",
    "ForeignProofChallenge", "DegradeArm", "PopulationDeclare", "TrialResolve", "PrizeEnrol", "PrizeAward",
    "SupplyPoolDeposit", "SupplyPoolPurchase", "GovernanceCancel", "AnchorProveBacking", "AnchorAttestVoid",
    "AnchorPortfolioExecute", "AnchorPortfolioExit", "NativeQvDeedFund", "NativeQvDeedRedeem",
    "NativeReferenceStrategyRecord", "AttentionCovenant", "EntropyCovenant", "LineageCovenant"
};

// The same names in the order that defines the schema digest, which is not the tag order.
// Nothing reads a tag from it.
inline constexpr std::array<std::string_view, ACTION_COUNT> KNOWN_VERB_NAMES = {
"Transfer", "TimeLockCreate", "TimeLockClaim", "TimeLockSell", "CancelTimeLock", "TimeLockExtend",
    "TimeLockClaimWithSecret", "ReclaimExpiredLock", "OpenClaim", "SubmitClaimCommit", "RevealClaim",
    "ChallengeClaimReveal", "FinalizeClaim", "RegisterProvider", "RevokeProvider", "RotateProviderKey",
    "RegisterSchema", "DeactivateSchema", "CreateInvoice", "FulfillInvoice", "CancelInvoice", "RejectInvoice",
    "CreateCredit", "DrawCredit", "RevokeCredit", "CreateDeposit", "SettleDeposit", "DepositDefault",
    "DepositSetAutoRenew", "CreateConditional", "AttestConditional", "CreateLedgerEntry", "AuthorityGrant",
    "AuthorityRevoke", "GrantCreate", "GrantArm", "GrantEvaluate", "GrantClose", "GrantCancel", "BindingOfferCreate",
    "BindingOfferArm", "BindingOfferAccept", "BindingOfferReject", "BindingOfferReveal", "BindingOfferClose",
    "DistributeToActiveSet", "PuzzleClaim", "FaucetDonate", "GroupFaucetCreate", "GroupFaucetFund",
    "GroupFaucetClaim", "TriggerDormancy", "ExecuteSuccession", "StagedVaultDeposit", "StagedVaultWithdraw",
    "OfferValue", "AcceptOffer", "DeclineOffer", "SetInheritanceDirective", "AmendInheritanceDirective",
    "RevokeInheritanceDirective", "ChangeAccountAuthority", "CreateOpenOffer", "ClaimOpenOffer", "AwardOpenOffer",
    "CreateWaterfallOffer", "EnrollOperator", "WithdrawOperatorEnrollment", "SetReceivePolicy", "RelicMint",
    "RelicTransferOffer", "AcceptRelicTransfer", "DeclineRelicTransfer", "RelicMelt", "ScheduledPromise",
    "CreateGroup", "AddGroupMember", "RemoveGroupMember", "DissolveGroup", "TransferGroupOwnership",
    "SubmitOraclePrice", "LoanOffer", "LoanAcceptance", "LoanDecline", "LoanOfferWithdrawn", "LoanPayerUpdate",
    "DefaultRecord", "LoanReinstatement", "LoanWriteOff", "LoanEarlyPayoff", "LoanCompletion", "LenderMemo",
    "LoanTransfer", "LoanRescissionCancel", "LoanRescissionWaive", "LoanChargeOff", "LoanExit", "LoanFlagPost",
    "FriendlyLoanCreate", "FriendlyLoanRepay", "FriendlyLoanWriteOff", "FriendlyLoanAccept", "FriendlyLoanCancel",
    "CreditFacilityCreate", "CreditFacilityDraw", "CreditFacilityRepay", "CreditFacilityTerminate",
    "BoundAnchorCreate", "BoundAnchorReshare", "BoundAnchorRelease", "VerifierRegister", "AgentRegister",
    "AgentCodeUpdate", "AgentLoanRequest", "ExecutorWithdraw", "CancelExecutorWithdraw", "CreateSavingsDeposit",
    "WithdrawSavings", "ObligationTransfer", "ObligationTranche", "ObligationRetire", "TransferFlagUpdate",
    "TermsVisibilityUpdate", "EscalateConditional", "DeclareAttestorFailure", "BondSlashCascade",
    "CreditVisibilityUpdate", "CreditHistoryPurge", "AccreditedLenderRegister", "AccreditedLenderRevoke",
    "DrawRequest", "DrawApproval", "DrawDecline", "PartialExit", "ChildChainRecord", "ChildChainRegister",
    "ChildChainDeregister", "ChannelOpen", "ChannelClose", "SetSpendLock", "LoanForbearanceSet",
    "LoanServicerAssign", "LoanServicerRevoke", "AuthorizeClaimAgent", "RevokeClaimAgent", "ResolveAmbiguousClaim",
    "TypeKConfigure", "TypeKKill", "GovernanceParamUpdate", "GovernanceVerbDisable", "GovernanceVerbEnable",
    "GovernanceCancel", "RelicMutateCommit", "RelicMutate", "RelicRevoke", "RelicFossilize", "RelicApproveTransfer",
    "RelicListForSale", "RelicCancelSale", "RelicBuy", "RelicPledge", "RelicPledgeRelease", "RelicPledgeSeize",
    "RelicDeploy", "RelicRecall", "RelicDraw", "RelicTopUp", "RelicAssemble", "RelicDisassemble",
    "SetGovernanceAuthority", "SignOfLifeAttest", "GuardianClaim", "GuardianRotate",
    "GovernanceRelicDenominationSet", "GovernanceRegistryWrite", "RelicSecretCommit", "RelicSecretReveal",
    "RelicAssertClaim", "ResolveBatch", "RevealAmount", "VerifierBondExit", "VerifierBondSlash",
    "RelicReclaimStranded", "SetTithe", "InheritanceLapseReclaim", "TimeLockBuy", "HaltOrder", "ResumeCheckpoint",
    "AgentAuthorityGrant", "AgentAuthorityRevoke", "ContractOpen", "ContractSettle", "ContractForceClose",
    "MembershipAdmit", "MembershipExpel", "FinderCommit", "DispositionPropose", "EstateSettle",
    "SpendCapabilityGrant", "ChildChainRecordAmend", "VerifierAccredit", "VerifierAccreditationWithdraw",
    "PersonhoodAttest", "CheckpointAttest", "ScopedAttest", "GovernanceProposalOpen", "GovernanceBallotCast",
    "ChildChainPromote", "GovernanceReconstitutionBallot", "RelicPromiseKeeperVow", "BoundAnchorTransfer",
    "AnchorCreate", "AnchorTransfer", "AnchorSpoil", "AnchorRefresh", "ForeignChainRegister", "ForeignProofSubmit",
    "ForeignProofChallenge", "DegradeArm", "PopulationDeclare", "TrialResolve", "PrizeEnrol", "PrizeAward",
    "SupplyPoolDeposit", "SupplyPoolPurchase", "AnchorProveBacking", "AnchorAttestVoid", "AnchorPortfolioExecute",
    "AnchorPortfolioExit", "NativeQvDeedFund", "NativeQvDeedRedeem", "NativeReferenceStrategyRecord",
    "AttentionCovenant", "EntropyCovenant", "LineageCovenant"
};

namespace detail {
template <class... Ts>
struct VerbSet {
  template <class T>
  static constexpr bool contains = (std::is_same_v<T, Ts> || ...);
  template <class T>
  static constexpr std::uint32_t tag_of() {
    constexpr std::array<bool, sizeof...(Ts)> match = {std::is_same_v<T, Ts>...};
    for (std::uint32_t i = 0; i < match.size(); ++i)
      if (match[i]) return i;
    return static_cast<std::uint32_t>(match.size());
  }
  // Calls f with the payload held in the slot p, typed by the tag.
  template <class R, class P, class F>
  static R visit(std::uint32_t tag, P* p, F& f);
};
using Verbs = ActionTypes::apply<VerbSet>;

// An action keeps its payload in a slot of this many bytes when the payload fits, and
// otherwise in one allocation of its own whose address the slot holds. The slot decides
// the action's size in memory and so the cost of an action whose wire form is its tag
// alone; it is as large as Transfer, the most common verb, so that transfers are copied and
// moved without allocating. Every larger payload costs memory in step with its own size.
inline constexpr std::size_t kActionSlotBytes = 176;
inline constexpr std::size_t kActionSlotAlign = 16;

// True when T is held in the slot; a payload that does not fit, or whose move could throw,
// is held in its allocation.
template <class T>
inline constexpr bool kHeldInSlot = sizeof(T) <= kActionSlotBytes && alignof(T) <= kActionSlotAlign &&
                                    std::is_nothrow_move_constructible_v<T>;

// The payload of type T in a slot, wherever it lives.
template <class T>
T* payload_in(void* slot) noexcept {
  if constexpr (kHeldInSlot<T>) {
    return std::launder(static_cast<T*>(slot));
  } else {
    return static_cast<T*>(*std::launder(static_cast<void**>(slot)));
  }
}
template <class T>
const T* payload_in(const void* slot) noexcept {
  return payload_in<T>(const_cast<void*>(slot));
}

template <class... Ts>
template <class R, class P, class F>
R VerbSet<Ts...>::visit(std::uint32_t tag, P* p, F& f) {
  using Fn = R (*)(P*, F&);
  static constexpr Fn table[] = {+[](P* q, F& g) -> R { return g(*payload_in<Ts>(q)); }...};
  return table[tag](p, f);
}
}  // namespace detail

// True for the payload types of the verbs.
template <class T>
concept VerbPayload = detail::Verbs::contains<T>;

// The tag of the verb whose payload type is T.
template <VerbPayload T>
inline constexpr std::uint32_t verb_tag_v = detail::Verbs::tag_of<T>();

class Action;
namespace detail {
// The bytes an action occupies: the action itself and, for a payload held apart, that
// payload's allocation (not counting what the payload's own members allocate).
std::size_t action_footprint(const Action& a) noexcept;
}  // namespace detail

// Copies are deep and share nothing; moves never allocate or throw. A moved-from action is
// valid (it may be read, assigned or destroyed) but its payload is unspecified.
class Action {
 public:
  // A zero Transfer, as tag 0 followed by zero bytes decodes.
  Action();
  // The zero value of the verb with this tag (below ACTION_COUNT): every number zero, every
  // option absent, every list and text empty, every enumeration at its first variant.
  struct ZeroOf {
    std::uint32_t tag;
  };
  explicit Action(ZeroOf zero);
  Action(const Action& other);
  Action(Action&& other) noexcept;
  Action& operator=(const Action& other);
  Action& operator=(Action&& other) noexcept;
  ~Action();

  // An action is its payload: any verb's payload converts to the action of that verb.
  template <class T>
    requires VerbPayload<std::remove_cvref_t<T>>
  Action(T&& payload)  // NOLINT(google-explicit-constructor)
      : tag_(verb_tag_v<std::remove_cvref_t<T>>) {
    using P = std::remove_cvref_t<T>;
    if constexpr (detail::kHeldInSlot<P>) {
      ::new (static_cast<void*>(slot_)) P(std::forward<T>(payload));
    } else {
      ::new (static_cast<void*>(slot_)) void*(new P(std::forward<T>(payload)));
    }
  }

  std::uint32_t tag() const noexcept { return tag_; }
  std::string_view verb_name() const noexcept { return ACTION_VERB_NAMES[tag_]; }

  template <VerbPayload T>
  bool holds() const noexcept {
    return tag_ == verb_tag_v<T>;
  }
  template <VerbPayload T>
  T* get_if() noexcept {
    return holds<T>() ? detail::payload_in<T>(static_cast<void*>(slot_)) : nullptr;
  }
  template <VerbPayload T>
  const T* get_if() const noexcept {
    return holds<T>() ? detail::payload_in<T>(static_cast<const void*>(slot_)) : nullptr;
  }

  // A deep copy that shares nothing with this action (the copy constructor under a name).
  Action clone() const { return Action(*this); }

  // Calls f with the payload, typed; f must accept every payload type and return one type.
  // Needs every verb's layout (core/actions/all.hpp).
  template <class F>
  decltype(auto) visit(F&& f) {
    using R = std::invoke_result_t<F&, Transfer&>;
    return detail::Verbs::visit<R>(tag_, static_cast<void*>(slot_), f);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    using R = std::invoke_result_t<F&, const Transfer&>;
    return detail::Verbs::visit<R>(tag_, static_cast<const void*>(slot_), f);
  }

  // Replaces the payload with the zero value of the verb with this tag (below ACTION_COUNT).
  void reset_to(std::uint32_t tag);

  friend bool operator==(const Action& a, const Action& b);
  friend void encode_action(wire::Writer& w, const Action& a);
  friend void decode_action(wire::Reader& r, Action& a);
  friend void decode_action_payload(wire::Reader& r, Action& a);
  friend std::size_t action_serialized_size(const Action& a);
  friend std::size_t detail::action_footprint(const Action& a) noexcept;

 private:
  std::uint32_t tag_;
  // The payload itself, or the address of its allocation (detail::kHeldInSlot).
  alignas(detail::kActionSlotAlign) std::byte slot_[detail::kActionSlotBytes];
};

// Writes the tag, then the payload. Cannot fail.
void encode_action(wire::Writer& w, const Action& a);
// Reads one action from the reader's position; a failure stays in the reader. Bytes after
// the payload are left for the caller.
void decode_action(wire::Reader& r, Action& a);
// Reads the payload of the verb `a` already holds (the tag has been read), in place.
void decode_action_payload(wire::Reader& r, Action& a);
// The exact length of encode_action's output, tag included, computed without writing.
std::size_t action_serialized_size(const Action& a);
// The same measure under the name the structural gate and the network's quarantine use.
inline std::size_t action_encoded_len(const Action& a) { return action_serialized_size(a); }
// The action alone: its tag in the first four bytes, little-endian, then its payload,
// written into a buffer measured first.
wire::Bytes encode_action_bytes(const Action& a);

// The verb name of the action that the ordinal followed by 8,192 zero bytes decodes to, or
// nothing when the ordinal names no verb. Asks the decoder itself, never a second table.
std::optional<std::string_view> action_variant_at_ordinal(std::uint32_t ordinal);

// BLAKE3 of KNOWN_VERB_NAMES, one zero byte between adjacent names.
crypto::Hash32 compute_schema_digest();

}  // namespace tesmir

template <>
struct tesmir::wire::Codec<tesmir::Action> {
  static void encode(Writer& w, const Action& a) { encode_action(w, a); }
  static void decode(Reader& r, Action& a) { decode_action(r, a); }
  static std::size_t size(const Action& a) { return action_serialized_size(a); }
};

// A transaction's action list. Decoding reserves no more actions than the unread input
// could hold at four bytes (a tag) each, so a hostile count costs memory only in step with
// the bytes actually sent, and a list that decodes is never reallocated.
template <>
struct tesmir::wire::Codec<std::vector<tesmir::Action>> {
  static void encode(Writer& w, const std::vector<Action>& v);
  static void decode(Reader& r, std::vector<Action>& v);
  static std::size_t size(const std::vector<Action>& v);
};

// Each verb's field walk is compiled once, in the library (actions/codec_*.cpp); files that
// encode or decode a particular verb link to it instead of instantiating it again.
namespace tesmir::wire {
#define TESMIR_EXTERN_PAYLOAD_CODEC(T) extern template struct RecordCodec<::tesmir::T>;
TESMIR_ACTION_PAYLOADS(TESMIR_EXTERN_PAYLOAD_CODEC)
#undef TESMIR_EXTERN_PAYLOAD_CODEC
}  // namespace tesmir::wire
