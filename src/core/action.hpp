#pragma once
// The closed set of verbs a transaction performs. On the wire an action is its u32 tag, the
// verb's position in ActionTypes, followed by the verb's payload; a verb is only ever added
// at the end, since a new position would renumber every later verb and change the meaning of
// every signed transaction.
//
// Action is a tagged union of the 235 payload types rather than a std::variant: the
// standard variant instantiates construction code for every pair of alternatives, which at
// 235 of them costs minutes and gigabytes per translation unit. Here every operation is one
// table of per-verb functions, indexed by the tag: the value operations' tables are in
// action.cpp, the codec's in action_codec.cpp, and the functions themselves are compiled
// once per verb in actions/verbs_*.cpp (actions/payload_ops.hpp).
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

// Every verb, in tag order, as X(PayloadType, VerbName), in six runs that the library
// compiles apart (actions/verbs_0.cpp to verbs_5.cpp). These rows are the one place that
// assigns tags and names verbs: the name is the payload type's without its "Action" suffix,
// where it has one.
#define TESMIR_ACTION_PAYLOADS_0(X) \
  /*   0 */ X(Transfer, Transfer) \
  /*   1 */ X(TimeLockCreate, TimeLockCreate) \
  /*   2 */ X(TimeLockClaim, TimeLockClaim) \
  /*   3 */ X(TimeLockSell, TimeLockSell) \
  /*   4 */ X(CancelTimeLock, CancelTimeLock) \
  /*   5 */ X(OpenClaim, OpenClaim) \
  /*   6 */ X(SubmitClaimCommit, SubmitClaimCommit) \
  /*   7 */ X(RevealClaim, RevealClaim) \
  /*   8 */ X(ChallengeClaimReveal, ChallengeClaimReveal) \
  /*   9 */ X(FinalizeClaim, FinalizeClaim) \
  /*  10 */ X(RegisterProvider, RegisterProvider) \
  /*  11 */ X(RevokeProvider, RevokeProvider) \
  /*  12 */ X(RotateProviderKey, RotateProviderKey) \
  /*  13 */ X(RegisterSchema, RegisterSchema) \
  /*  14 */ X(DeactivateSchema, DeactivateSchema) \
  /*  15 */ X(SubmitOraclePrice, SubmitOraclePrice) \
  /*  16 */ X(TimeLockClaimWithSecret, TimeLockClaimWithSecret) \
  /*  17 */ X(ReclaimExpiredLock, ReclaimExpiredLock) \
  /*  18 */ X(VerifierRegister, VerifierRegister) \
  /*  19 */ X(AgentRegister, AgentRegister) \
  /*  20 */ X(AgentCodeUpdate, AgentCodeUpdate) \
  /*  21 */ X(AgentLoanRequest, AgentLoanRequest) \
  /*  22 */ X(ExecutorWithdraw, ExecutorWithdraw) \
  /*  23 */ X(CancelExecutorWithdraw, CancelExecutorWithdraw)
#define TESMIR_ACTION_PAYLOADS_1(X) \
  /*  24 */ X(CreateInvoiceAction, CreateInvoice) \
  /*  25 */ X(FulfillInvoiceAction, FulfillInvoice) \
  /*  26 */ X(CancelInvoiceAction, CancelInvoice) \
  /*  27 */ X(CreateCreditAction, CreateCredit) \
  /*  28 */ X(DrawCreditAction, DrawCredit) \
  /*  29 */ X(RevokeCreditAction, RevokeCredit) \
  /*  30 */ X(CreateDepositAction, CreateDeposit) \
  /*  31 */ X(SettleDepositAction, SettleDeposit) \
  /*  32 */ X(CreateConditionalAction, CreateConditional) \
  /*  33 */ X(AttestConditionalAction, AttestConditional) \
  /*  34 */ X(CreateLedgerEntryAction, CreateLedgerEntry) \
  /*  35 */ X(CreateGroupAction, CreateGroup) \
  /*  36 */ X(AddGroupMemberAction, AddGroupMember) \
  /*  37 */ X(RemoveGroupMemberAction, RemoveGroupMember) \
  /*  38 */ X(DissolveGroupAction, DissolveGroup) \
  /*  39 */ X(TransferGroupOwnershipAction, TransferGroupOwnership) \
  /*  40 */ X(RejectInvoice, RejectInvoice) \
  /*  41 */ X(LoanOffer, LoanOffer) \
  /*  42 */ X(LoanAcceptance, LoanAcceptance) \
  /*  43 */ X(LoanDecline, LoanDecline) \
  /*  44 */ X(LoanOfferWithdrawn, LoanOfferWithdrawn) \
  /*  45 */ X(LoanPayerUpdate, LoanPayerUpdate)
#define TESMIR_ACTION_PAYLOADS_2(X) \
  /*  46 */ X(DefaultRecord, DefaultRecord) \
  /*  47 */ X(LoanReinstatement, LoanReinstatement) \
  /*  48 */ X(LoanWriteOff, LoanWriteOff) \
  /*  49 */ X(LoanEarlyPayoff, LoanEarlyPayoff) \
  /*  50 */ X(LoanCompletion, LoanCompletion) \
  /*  51 */ X(LenderMemo, LenderMemo) \
  /*  52 */ X(ChannelOpen, ChannelOpen) \
  /*  53 */ X(ChannelClose, ChannelClose) \
  /*  54 */ X(LoanExit, LoanExit) \
  /*  55 */ X(LoanTransfer, LoanTransfer) \
  /*  56 */ X(LoanRescissionCancel, LoanRescissionCancel) \
  /*  57 */ X(LoanRescissionWaive, LoanRescissionWaive) \
  /*  58 */ X(CreditVisibilityUpdate, CreditVisibilityUpdate) \
  /*  59 */ X(LoanFlagPost, LoanFlagPost) \
  /*  60 */ X(CreditHistoryPurge, CreditHistoryPurge) \
  /*  61 */ X(AccreditedLenderRegister, AccreditedLenderRegister) \
  /*  62 */ X(AccreditedLenderRevoke, AccreditedLenderRevoke) \
  /*  63 */ X(DrawRequest, DrawRequest) \
  /*  64 */ X(DrawApproval, DrawApproval) \
  /*  65 */ X(DrawDecline, DrawDecline) \
  /*  66 */ X(AuthorityGrantAction, AuthorityGrant) \
  /*  67 */ X(AuthorityRevokeAction, AuthorityRevoke) \
  /*  68 */ X(PartialExit, PartialExit) \
  /*  69 */ X(ObligationTransfer, ObligationTransfer) \
  /*  70 */ X(ObligationTranche, ObligationTranche) \
  /*  71 */ X(ObligationRetire, ObligationRetire) \
  /*  72 */ X(TransferFlagUpdate, TransferFlagUpdate) \
  /*  73 */ X(TermsVisibilityUpdate, TermsVisibilityUpdate) \
  /*  74 */ X(EscalateConditionalAction, EscalateConditional) \
  /*  75 */ X(DeclareAttestorFailureAction, DeclareAttestorFailure) \
  /*  76 */ X(BondSlashCascadeAction, BondSlashCascade) \
  /*  77 */ X(CreateSavingsDeposit, CreateSavingsDeposit) \
  /*  78 */ X(WithdrawSavings, WithdrawSavings) \
  /*  79 */ X(DepositDefault, DepositDefault) \
  /*  80 */ X(DepositSetAutoRenew, DepositSetAutoRenew) \
  /*  81 */ X(FriendlyLoanCreate, FriendlyLoanCreate) \
  /*  82 */ X(FriendlyLoanRepay, FriendlyLoanRepay) \
  /*  83 */ X(FriendlyLoanWriteOff, FriendlyLoanWriteOff) \
  /*  84 */ X(FriendlyLoanAccept, FriendlyLoanAccept) \
  /*  85 */ X(FriendlyLoanCancel, FriendlyLoanCancel) \
  /*  86 */ X(TimeLockExtend, TimeLockExtend) \
  /*  87 */ X(LoanChargeOff, LoanChargeOff) \
  /*  88 */ X(CreditFacilityCreate, CreditFacilityCreate) \
  /*  89 */ X(CreditFacilityDraw, CreditFacilityDraw) \
  /*  90 */ X(CreditFacilityRepay, CreditFacilityRepay) \
  /*  91 */ X(CreditFacilityTerminate, CreditFacilityTerminate) \
  /*  92 */ X(ChildChainRecord, ChildChainRecord) \
  /*  93 */ X(RelicMintAction, RelicMint) \
  /*  94 */ X(ChildChainRegister, ChildChainRegister) \
  /*  95 */ X(ChildChainDeregister, ChildChainDeregister) \
  /*  96 */ X(BoundAnchorCreate, BoundAnchorCreate) \
  /*  97 */ X(BoundAnchorReshare, BoundAnchorReshare) \
  /*  98 */ X(BoundAnchorRelease, BoundAnchorRelease) \
  /*  99 */ X(SetSpendLock, SetSpendLock) \
  /* 100 */ X(GrantCreate, GrantCreate) \
  /* 101 */ X(GrantArm, GrantArm) \
  /* 102 */ X(GrantEvaluate, GrantEvaluate) \
  /* 103 */ X(GrantClose, GrantClose) \
  /* 104 */ X(GrantCancel, GrantCancel) \
  /* 105 */ X(BindingOfferCreate, BindingOfferCreate) \
  /* 106 */ X(BindingOfferArm, BindingOfferArm) \
  /* 107 */ X(BindingOfferAccept, BindingOfferAccept) \
  /* 108 */ X(BindingOfferReject, BindingOfferReject) \
  /* 109 */ X(BindingOfferReveal, BindingOfferReveal) \
  /* 110 */ X(BindingOfferClose, BindingOfferClose) \
  /* 111 */ X(DistributeToActiveSet, DistributeToActiveSet) \
  /* 112 */ X(PuzzleClaim, PuzzleClaim) \
  /* 113 */ X(FaucetDonate, FaucetDonate)
#define TESMIR_ACTION_PAYLOADS_3(X) \
  /* 114 */ X(GroupFaucetCreate, GroupFaucetCreate) \
  /* 115 */ X(GroupFaucetFund, GroupFaucetFund) \
  /* 116 */ X(GroupFaucetClaim, GroupFaucetClaim) \
  /* 117 */ X(TriggerDormancy, TriggerDormancy) \
  /* 118 */ X(ExecuteSuccession, ExecuteSuccession) \
  /* 119 */ X(StagedVaultDeposit, StagedVaultDeposit) \
  /* 120 */ X(StagedVaultWithdraw, StagedVaultWithdraw) \
  /* 121 */ X(OfferValue, OfferValue) \
  /* 122 */ X(AcceptOffer, AcceptOffer) \
  /* 123 */ X(DeclineOffer, DeclineOffer) \
  /* 124 */ X(SetInheritanceDirective, SetInheritanceDirective) \
  /* 125 */ X(AmendInheritanceDirective, AmendInheritanceDirective) \
  /* 126 */ X(RevokeInheritanceDirective, RevokeInheritanceDirective) \
  /* 127 */ X(ChangeAccountAuthority, ChangeAccountAuthority) \
  /* 128 */ X(EnrollOperator, EnrollOperator) \
  /* 129 */ X(WithdrawOperatorEnrollment, WithdrawOperatorEnrollment) \
  /* 130 */ X(SetReceivePolicy, SetReceivePolicy) \
  /* 131 */ X(CreateOpenOffer, CreateOpenOffer) \
  /* 132 */ X(ClaimOpenOffer, ClaimOpenOffer) \
  /* 133 */ X(AwardOpenOffer, AwardOpenOffer) \
  /* 134 */ X(CreateWaterfallOffer, CreateWaterfallOffer) \
  /* 135 */ X(RelicTransferOffer, RelicTransferOffer) \
  /* 136 */ X(AcceptRelicTransfer, AcceptRelicTransfer) \
  /* 137 */ X(DeclineRelicTransfer, DeclineRelicTransfer) \
  /* 138 */ X(RelicMelt, RelicMelt) \
  /* 139 */ X(ScheduledPromise, ScheduledPromise) \
  /* 140 */ X(LoanForbearanceSet, LoanForbearanceSet) \
  /* 141 */ X(LoanServicerAssign, LoanServicerAssign) \
  /* 142 */ X(LoanServicerRevoke, LoanServicerRevoke) \
  /* 143 */ X(AuthorizeClaimAgent, AuthorizeClaimAgent) \
  /* 144 */ X(RevokeClaimAgent, RevokeClaimAgent) \
  /* 145 */ X(ResolveAmbiguousClaim, ResolveAmbiguousClaim) \
  /* 146 */ X(TypeKConfigure, TypeKConfigure) \
  /* 147 */ X(TypeKKill, TypeKKill) \
  /* 148 */ X(GovernanceParamUpdate, GovernanceParamUpdate) \
  /* 149 */ X(GovernanceVerbDisable, GovernanceVerbDisable) \
  /* 150 */ X(GovernanceVerbEnable, GovernanceVerbEnable) \
  /* 151 */ X(RelicMutateCommit, RelicMutateCommit) \
  /* 152 */ X(RelicMutate, RelicMutate) \
  /* 153 */ X(RelicRevoke, RelicRevoke) \
  /* 154 */ X(RelicFossilize, RelicFossilize) \
  /* 155 */ X(RelicApproveTransfer, RelicApproveTransfer) \
  /* 156 */ X(RelicListForSale, RelicListForSale) \
  /* 157 */ X(RelicCancelSale, RelicCancelSale) \
  /* 158 */ X(RelicBuy, RelicBuy) \
  /* 159 */ X(RelicPledge, RelicPledge) \
  /* 160 */ X(RelicPledgeRelease, RelicPledgeRelease) \
  /* 161 */ X(RelicPledgeSeize, RelicPledgeSeize) \
  /* 162 */ X(RelicDeploy, RelicDeploy) \
  /* 163 */ X(RelicRecall, RelicRecall) \
  /* 164 */ X(RelicDraw, RelicDraw) \
  /* 165 */ X(RelicTopUp, RelicTopUp) \
  /* 166 */ X(RelicAssemble, RelicAssemble) \
  /* 167 */ X(RelicDisassemble, RelicDisassemble) \
  /* 168 */ X(SetGovernanceAuthority, SetGovernanceAuthority) \
  /* 169 */ X(SignOfLifeAttest, SignOfLifeAttest) \
  /* 170 */ X(GuardianClaim, GuardianClaim) \
  /* 171 */ X(GuardianRotate, GuardianRotate) \
  /* 172 */ X(GovernanceRelicDenominationSet, GovernanceRelicDenominationSet) \
  /* 173 */ X(GovernanceRegistryWrite, GovernanceRegistryWrite) \
  /* 174 */ X(RelicSecretCommit, RelicSecretCommit) \
  /* 175 */ X(RelicSecretReveal, RelicSecretReveal) \
  /* 176 */ X(RelicAssertClaim, RelicAssertClaim) \
  /* 177 */ X(ResolveBatch, ResolveBatch) \
  /* 178 */ X(RevealAmount, RevealAmount) \
  /* 179 */ X(VerifierBondExit, VerifierBondExit) \
  /* 180 */ X(VerifierBondSlash, VerifierBondSlash) \
  /* 181 */ X(RelicReclaimStranded, RelicReclaimStranded) \
  /* 182 */ X(SetTithe, SetTithe) \
  /* 183 */ X(InheritanceLapseReclaim, InheritanceLapseReclaim) \
  /* 184 */ X(TimeLockBuy, TimeLockBuy) \
  /* 185 */ X(HaltOrder, HaltOrder) \
  /* 186 */ X(ResumeCheckpoint, ResumeCheckpoint) \
  /* 187 */ X(AgentAuthorityGrant, AgentAuthorityGrant) \
  /* 188 */ X(AgentAuthorityRevoke, AgentAuthorityRevoke)
#define TESMIR_ACTION_PAYLOADS_4(X) \
  /* 189 */ X(ContractOpen, ContractOpen) \
  /* 190 */ X(ContractSettle, ContractSettle) \
  /* 191 */ X(ContractForceClose, ContractForceClose) \
  /* 192 */ X(MembershipAdmit, MembershipAdmit) \
  /* 193 */ X(MembershipExpel, MembershipExpel) \
  /* 194 */ X(FinderCommit, FinderCommit) \
  /* 195 */ X(DispositionPropose, DispositionPropose) \
  /* 196 */ X(EstateSettle, EstateSettle) \
  /* 197 */ X(SpendCapabilityGrant, SpendCapabilityGrant) \
  /* 198 */ X(ChildChainRecordAmend, ChildChainRecordAmend) \
  /* 199 */ X(VerifierAccredit, VerifierAccredit) \
  /* 200 */ X(VerifierAccreditationWithdraw, VerifierAccreditationWithdraw) \
  /* 201 */ X(PersonhoodAttest, PersonhoodAttest) \
  /* 202 */ X(CheckpointAttest, CheckpointAttest) \
  /* 203 */ X(ScopedAttest, ScopedAttest) \
  /* 204 */ X(GovernanceProposalOpen, GovernanceProposalOpen) \
  /* 205 */ X(GovernanceBallotCast, GovernanceBallotCast) \
  /* 206 */ X(ChildChainPromote, ChildChainPromote) \
  /* 207 */ X(GovernanceReconstitutionBallot, GovernanceReconstitutionBallot) \
  /* 208 */ X(RelicPromiseKeeperVow, RelicPromiseKeeperVow) \
  /* 209 */ X(BoundAnchorTransfer, BoundAnchorTransfer) \
  /* 210 */ X(AnchorCreate, AnchorCreate) \
  /* 211 */ X(AnchorTransfer, AnchorTransfer) \
  /* 212 */ X(AnchorSpoil, AnchorSpoil) \
  /* 213 */ X(AnchorRefresh, AnchorRefresh) \
  /* 214 */ X(ForeignChainRegister, ForeignChainRegister) \
  /* 215 */ X(ForeignProofSubmit, ForeignProofSubmit) \
  /* 216 */ X(ForeignProofChallenge, ForeignProofChallenge) \
  /* 217 */ X(DegradeArm, DegradeArm) \
  /* 218 */ X(PopulationDeclare, PopulationDeclare) \
  /* 219 */ X(TrialResolve, TrialResolve) \
  /* 220 */ X(PrizeEnrol, PrizeEnrol) \
  /* 221 */ X(PrizeAward, PrizeAward) \
  /* 222 */ X(SupplyPoolDeposit, SupplyPoolDeposit) \
  /* 223 */ X(SupplyPoolPurchase, SupplyPoolPurchase) \
  /* 224 */ X(GovernanceCancel, GovernanceCancel) \
  /* 225 */ X(AnchorProveBacking, AnchorProveBacking) \
  /* 226 */ X(AnchorAttestVoid, AnchorAttestVoid)
#define TESMIR_ACTION_PAYLOADS_5(X) \
  /* 227 */ X(AnchorPortfolioExecute, AnchorPortfolioExecute) \
  /* 228 */ X(AnchorPortfolioExit, AnchorPortfolioExit) \
  /* 229 */ X(NativeQvDeedFund, NativeQvDeedFund) \
  /* 230 */ X(NativeQvDeedRedeem, NativeQvDeedRedeem) \
  /* 231 */ X(NativeReferenceStrategyRecord, NativeReferenceStrategyRecord) \
  /* 232 */ X(AttentionCovenant, AttentionCovenant) \
  /* 233 */ X(EntropyCovenant, EntropyCovenant) \
  /* 234 */ X(LineageCovenant, LineageCovenant)
#define TESMIR_ACTION_PAYLOADS(X)                                                    \
  TESMIR_ACTION_PAYLOADS_0(X) TESMIR_ACTION_PAYLOADS_1(X) TESMIR_ACTION_PAYLOADS_2(X) \
      TESMIR_ACTION_PAYLOADS_3(X) TESMIR_ACTION_PAYLOADS_4(X) TESMIR_ACTION_PAYLOADS_5(X)

#define TESMIR_DECLARE_PAYLOAD(T, Name) struct T;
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

#define TESMIR_PAYLOAD_TYPE(T, Name) , T
using ActionTypes = detail::DropFirst<TypeList<void TESMIR_ACTION_PAYLOADS(TESMIR_PAYLOAD_TYPE)>>::type;
#undef TESMIR_PAYLOAD_TYPE

inline constexpr std::size_t ACTION_COUNT = 235;
static_assert(ActionTypes::size == ACTION_COUNT);

// The verb names in tag order: the name of tag i is ACTION_VERB_NAMES[i].
#define TESMIR_VERB_NAME(T, Name) #Name,
inline constexpr std::array<std::string_view, ACTION_COUNT> ACTION_VERB_NAMES = {
    TESMIR_ACTION_PAYLOADS(TESMIR_VERB_NAME)};
#undef TESMIR_VERB_NAME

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
  // Its const face hands out the payload as const and nothing else: a value to a read.
  using tesmir_reads_through_const = Action;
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

// Each verb's field walk is compiled once, in the library (actions/verbs_*.cpp); files that
// encode or decode a particular verb link to it instead of instantiating it again.
namespace tesmir::wire {
#define TESMIR_EXTERN_PAYLOAD_CODEC(T, Name) extern template struct RecordCodec<::tesmir::T>;
TESMIR_ACTION_PAYLOADS(TESMIR_EXTERN_PAYLOAD_CODEC)
#undef TESMIR_EXTERN_PAYLOAD_CODEC
}  // namespace tesmir::wire
