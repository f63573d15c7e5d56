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

// Every verb's payload type; the layouts are in core/actions/.
struct Transfer; struct TimeLockCreate; struct TimeLockClaim; struct TimeLockSell; struct CancelTimeLock;
struct OpenClaim; struct SubmitClaimCommit; struct RevealClaim; struct ChallengeClaimReveal; struct FinalizeClaim;
struct RegisterProvider; struct RevokeProvider; struct RotateProviderKey; struct RegisterSchema;
struct DeactivateSchema; struct SubmitOraclePrice; struct TimeLockClaimWithSecret; struct ReclaimExpiredLock;
struct VerifierRegister; struct AgentRegister; struct AgentCodeUpdate; struct AgentLoanRequest;
struct ExecutorWithdraw; struct CancelExecutorWithdraw; struct CreateInvoiceAction; struct FulfillInvoiceAction;
struct CancelInvoiceAction; struct CreateCreditAction; struct DrawCreditAction; struct RevokeCreditAction;
struct CreateDepositAction; struct SettleDepositAction; struct CreateConditionalAction;
struct AttestConditionalAction; struct CreateLedgerEntryAction; struct CreateGroupAction;
struct AddGroupMemberAction; struct RemoveGroupMemberAction; struct DissolveGroupAction;
struct TransferGroupOwnershipAction; struct RejectInvoice; struct LoanOffer; struct LoanAcceptance;
struct LoanDecline; struct LoanOfferWithdrawn; struct LoanPayerUpdate; struct DefaultRecord;
struct LoanReinstatement; struct LoanWriteOff; struct LoanEarlyPayoff; struct LoanCompletion; struct LenderMemo;
struct ChannelOpen; struct ChannelClose; struct LoanExit; struct LoanTransfer; struct LoanRescissionCancel;
struct LoanRescissionWaive; struct CreditVisibilityUpdate; struct LoanFlagPost; struct CreditHistoryPurge;
struct AccreditedLenderRegister; struct AccreditedLenderRevoke; struct DrawRequest; struct DrawApproval;
struct DrawDecline; struct AuthorityGrantAction; struct AuthorityRevokeAction; struct PartialExit;
struct ObligationTransfer; struct ObligationTranche; struct ObligationRetire; struct TransferFlagUpdate;
struct TermsVisibilityUpdate; struct EscalateConditionalAction; struct DeclareAttestorFailureAction;
struct BondSlashCascadeAction; struct CreateSavingsDeposit; struct WithdrawSavings; struct DepositDefault;
struct DepositSetAutoRenew; struct FriendlyLoanCreate; struct FriendlyLoanRepay; struct FriendlyLoanWriteOff;
struct FriendlyLoanAccept; struct FriendlyLoanCancel; struct TimeLockExtend; struct LoanChargeOff;
struct CreditFacilityCreate; struct CreditFacilityDraw; struct CreditFacilityRepay; struct CreditFacilityTerminate;
struct ChildChainRecord; struct RelicMintAction; struct ChildChainRegister; struct ChildChainDeregister;
struct BoundAnchorCreate; struct BoundAnchorReshare; struct BoundAnchorRelease; struct SetSpendLock;
struct GrantCreate; struct GrantArm; struct GrantEvaluate; struct GrantClose; struct GrantCancel;
struct BindingOfferCreate; struct BindingOfferArm; struct BindingOfferAccept; struct BindingOfferReject;
struct BindingOfferReveal; struct BindingOfferClose; struct DistributeToActiveSet; struct PuzzleClaim;
struct FaucetDonate; struct GroupFaucetCreate; struct GroupFaucetFund; struct GroupFaucetClaim;
struct TriggerDormancy; struct ExecuteSuccession; struct StagedVaultDeposit; struct StagedVaultWithdraw;
struct OfferValue; struct AcceptOffer; struct DeclineOffer; struct SetInheritanceDirective;
struct AmendInheritanceDirective; struct RevokeInheritanceDirective; struct ChangeAccountAuthority;
struct EnrollOperator; struct WithdrawOperatorEnrollment; struct SetReceivePolicy; struct CreateOpenOffer;
struct ClaimOpenOffer; struct AwardOpenOffer; struct CreateWaterfallOffer; struct RelicTransferOffer;
struct AcceptRelicTransfer; struct DeclineRelicTransfer; struct RelicMelt; struct ScheduledPromise;
struct LoanForbearanceSet; struct LoanServicerAssign; struct LoanServicerRevoke; struct AuthorizeClaimAgent;
struct RevokeClaimAgent; struct ResolveAmbiguousClaim; struct TypeKConfigure; struct TypeKKill;
struct GovernanceParamUpdate; struct GovernanceVerbDisable; struct GovernanceVerbEnable; struct RelicMutateCommit;
struct RelicMutate; struct RelicRevoke; struct RelicFossilize; struct RelicApproveTransfer;
struct RelicListForSale; struct RelicCancelSale; struct RelicBuy; struct RelicPledge; struct RelicPledgeRelease;
struct RelicPledgeSeize; struct RelicDeploy; struct RelicRecall; struct RelicDraw; struct RelicTopUp;
struct RelicAssemble; struct RelicDisassemble; struct SetGovernanceAuthority; struct SignOfLifeAttest;
struct GuardianClaim; struct GuardianRotate; struct GovernanceRelicDenominationSet; struct GovernanceRegistryWrite;
struct RelicSecretCommit; struct RelicSecretReveal; struct RelicAssertClaim; struct ResolveBatch;
struct RevealAmount; struct VerifierBondExit; struct VerifierBondSlash; struct RelicReclaimStranded;
struct SetTithe; struct InheritanceLapseReclaim; struct TimeLockBuy; struct HaltOrder; struct ResumeCheckpoint;
struct AgentAuthorityGrant; struct AgentAuthorityRevoke; struct ContractOpen; struct ContractSettle;
struct ContractForceClose; struct MembershipAdmit; struct MembershipExpel; struct FinderCommit;
struct DispositionPropose; struct EstateSettle; struct SpendCapabilityGrant; struct ChildChainRecordAmend;
struct VerifierAccredit; struct VerifierAccreditationWithdraw; struct PersonhoodAttest; struct CheckpointAttest;
struct ScopedAttest; struct GovernanceProposalOpen; struct GovernanceBallotCast; struct ChildChainPromote;
struct GovernanceReconstitutionBallot; struct RelicPromiseKeeperVow; struct BoundAnchorTransfer;
struct AnchorCreate; struct AnchorTransfer; struct AnchorSpoil; struct AnchorRefresh; struct ForeignChainRegister;
struct ForeignProofSubmit; struct ForeignProofChallenge; struct DegradeArm; struct PopulationDeclare;
struct TrialResolve; struct PrizeEnrol; struct PrizeAward; struct SupplyPoolDeposit; struct SupplyPoolPurchase;
struct GovernanceCancel; struct AnchorProveBacking; struct AnchorAttestVoid; struct AnchorPortfolioExecute;
struct AnchorPortfolioExit; struct NativeQvDeedFund; struct NativeQvDeedRedeem;
struct NativeReferenceStrategyRecord; struct AttentionCovenant; struct EntropyCovenant; struct LineageCovenant;

template <class... Ts>
struct TypeList {
  template <template <class...> class F>
  using apply = F<Ts...>;
  static constexpr std::size_t size = sizeof...(Ts);
};

// Every verb's payload, in tag order. This list is the one place that assigns tags.
using ActionTypes = TypeList<
    Transfer, TimeLockCreate, TimeLockClaim, TimeLockSell, CancelTimeLock,  // 0-4
    OpenClaim, SubmitClaimCommit, RevealClaim, ChallengeClaimReveal, FinalizeClaim,  // 5-9
    RegisterProvider, RevokeProvider, RotateProviderKey, RegisterSchema, DeactivateSchema,  // 10-14
    SubmitOraclePrice, TimeLockClaimWithSecret, ReclaimExpiredLock, VerifierRegister, AgentRegister,  // 15-19
    AgentCodeUpdate, AgentLoanRequest, ExecutorWithdraw, CancelExecutorWithdraw, CreateInvoiceAction,  // 20-24
    FulfillInvoiceAction, CancelInvoiceAction, CreateCreditAction, DrawCreditAction, RevokeCreditAction,  // 25-29
    CreateDepositAction, SettleDepositAction, CreateConditionalAction, AttestConditionalAction, CreateLedgerEntryAction,  // 30-34
    CreateGroupAction, AddGroupMemberAction, RemoveGroupMemberAction, DissolveGroupAction, TransferGroupOwnershipAction,  // 35-39
    RejectInvoice, LoanOffer, LoanAcceptance, LoanDecline, LoanOfferWithdrawn,  // 40-44
    LoanPayerUpdate, DefaultRecord, LoanReinstatement, LoanWriteOff, LoanEarlyPayoff,  // 45-49
    LoanCompletion, LenderMemo, ChannelOpen, ChannelClose, LoanExit,  // 50-54
    LoanTransfer, LoanRescissionCancel, LoanRescissionWaive, CreditVisibilityUpdate, LoanFlagPost,  // 55-59
    CreditHistoryPurge, AccreditedLenderRegister, AccreditedLenderRevoke, DrawRequest, DrawApproval,  // 60-64
    DrawDecline, AuthorityGrantAction, AuthorityRevokeAction, PartialExit, ObligationTransfer,  // 65-69
    ObligationTranche, ObligationRetire, TransferFlagUpdate, TermsVisibilityUpdate, EscalateConditionalAction,  // 70-74
    DeclareAttestorFailureAction, BondSlashCascadeAction, CreateSavingsDeposit, WithdrawSavings, DepositDefault,  // 75-79
    DepositSetAutoRenew, FriendlyLoanCreate, FriendlyLoanRepay, FriendlyLoanWriteOff, FriendlyLoanAccept,  // 80-84
    FriendlyLoanCancel, TimeLockExtend, LoanChargeOff, CreditFacilityCreate, CreditFacilityDraw,  // 85-89
    CreditFacilityRepay, CreditFacilityTerminate, ChildChainRecord, RelicMintAction, ChildChainRegister,  // 90-94
    ChildChainDeregister, BoundAnchorCreate, BoundAnchorReshare, BoundAnchorRelease, SetSpendLock,  // 95-99
    GrantCreate, GrantArm, GrantEvaluate, GrantClose, GrantCancel,  // 100-104
    BindingOfferCreate, BindingOfferArm, BindingOfferAccept, BindingOfferReject, BindingOfferReveal,  // 105-109
    BindingOfferClose, DistributeToActiveSet, PuzzleClaim, FaucetDonate, GroupFaucetCreate,  // 110-114
    GroupFaucetFund, GroupFaucetClaim, TriggerDormancy, ExecuteSuccession, StagedVaultDeposit,  // 115-119
    StagedVaultWithdraw, OfferValue, AcceptOffer, DeclineOffer, SetInheritanceDirective,  // 120-124
    AmendInheritanceDirective, RevokeInheritanceDirective, ChangeAccountAuthority, EnrollOperator, WithdrawOperatorEnrollment,  // 125-129
    SetReceivePolicy, CreateOpenOffer, ClaimOpenOffer, AwardOpenOffer, CreateWaterfallOffer,  // 130-134
    RelicTransferOffer, AcceptRelicTransfer, DeclineRelicTransfer, RelicMelt, ScheduledPromise,  // 135-139
    LoanForbearanceSet, LoanServicerAssign, LoanServicerRevoke, AuthorizeClaimAgent, RevokeClaimAgent,  // 140-144
    ResolveAmbiguousClaim, TypeKConfigure, TypeKKill, GovernanceParamUpdate, GovernanceVerbDisable,  // 145-149
    GovernanceVerbEnable, RelicMutateCommit, RelicMutate, RelicRevoke, RelicFossilize,  // 150-154
    RelicApproveTransfer, RelicListForSale, RelicCancelSale, RelicBuy, RelicPledge,  // 155-159
    RelicPledgeRelease, RelicPledgeSeize, RelicDeploy, RelicRecall, RelicDraw,  // 160-164
    RelicTopUp, RelicAssemble, RelicDisassemble, SetGovernanceAuthority, SignOfLifeAttest,  // 165-169
    GuardianClaim, GuardianRotate, GovernanceRelicDenominationSet, GovernanceRegistryWrite, RelicSecretCommit,  // 170-174
    RelicSecretReveal, RelicAssertClaim, ResolveBatch, RevealAmount, VerifierBondExit,  // 175-179
    VerifierBondSlash, RelicReclaimStranded, SetTithe, InheritanceLapseReclaim, TimeLockBuy,  // 180-184
    HaltOrder, ResumeCheckpoint, AgentAuthorityGrant, AgentAuthorityRevoke, ContractOpen,  // 185-189
    ContractSettle, ContractForceClose, MembershipAdmit, MembershipExpel, FinderCommit,  // 190-194
    DispositionPropose, EstateSettle, SpendCapabilityGrant, ChildChainRecordAmend, VerifierAccredit,  // 195-199
    VerifierAccreditationWithdraw, PersonhoodAttest, CheckpointAttest, ScopedAttest, GovernanceProposalOpen,  // 200-204
    GovernanceBallotCast, ChildChainPromote, GovernanceReconstitutionBallot, RelicPromiseKeeperVow, BoundAnchorTransfer,  // 205-209
    AnchorCreate, AnchorTransfer, AnchorSpoil, AnchorRefresh, ForeignChainRegister,  // 210-214
    ForeignProofSubmit, ForeignProofChallenge, DegradeArm, PopulationDeclare, TrialResolve,  // 215-219
    PrizeEnrol, PrizeAward, SupplyPoolDeposit, SupplyPoolPurchase, GovernanceCancel,  // 220-224
    AnchorProveBacking, AnchorAttestVoid, AnchorPortfolioExecute, AnchorPortfolioExit, NativeQvDeedFund,  // 225-229
    NativeQvDeedRedeem, NativeReferenceStrategyRecord, AttentionCovenant, EntropyCovenant, LineageCovenant  // 230-234
    >;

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
  // Calls f with the payload at p, typed by the tag.
  template <class R, class P, class F>
  static R visit(std::uint32_t tag, P* p, F& f) {
    using Fn = R (*)(P*, F&);
    static constexpr Fn table[] = {+[](P* q, F& g) -> R {
      using T = std::conditional_t<std::is_const_v<P>, const Ts, Ts>;
      return g(*static_cast<T*>(q));
    }...};
    return table[tag](p, f);
  }
};
using Verbs = ActionTypes::apply<VerbSet>;

// Room for the largest payload, held in place so that an action of a verb with only
// fixed-width fields is copied and moved without allocating. action.cpp checks that every
// payload fits; a verb that outgrows it needs a larger figure here (or a Box member).
inline constexpr std::size_t kActionPayloadBytes = 2016;
inline constexpr std::size_t kActionPayloadAlign = 16;
}  // namespace detail

// True for the payload types of the verbs.
template <class T>
concept VerbPayload = detail::Verbs::contains<T>;

// The tag of the verb whose payload type is T.
template <VerbPayload T>
inline constexpr std::uint32_t verb_tag_v = detail::Verbs::tag_of<T>();

class Action {
 public:
  // A zero Transfer, as tag 0 followed by zero bytes decodes.
  Action();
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
    static_assert(sizeof(P) <= detail::kActionPayloadBytes && alignof(P) <= detail::kActionPayloadAlign);
    ::new (static_cast<void*>(storage_)) P(std::forward<T>(payload));
  }

  std::uint32_t tag() const noexcept { return tag_; }
  std::string_view verb_name() const noexcept { return ACTION_VERB_NAMES[tag_]; }

  template <VerbPayload T>
  bool holds() const noexcept {
    return tag_ == verb_tag_v<T>;
  }
  template <VerbPayload T>
  T* get_if() noexcept {
    return holds<T>() ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr;
  }
  template <VerbPayload T>
  const T* get_if() const noexcept {
    return holds<T>() ? std::launder(reinterpret_cast<const T*>(storage_)) : nullptr;
  }

  // A deep copy that shares nothing with this action (the copy constructor under a name).
  Action clone() const { return Action(*this); }

  // Calls f with the payload, typed; f must accept every payload type and return one type.
  // Needs every verb's layout (core/actions/all.hpp).
  template <class F>
  decltype(auto) visit(F&& f) {
    using R = std::invoke_result_t<F&, Transfer&>;
    return detail::Verbs::visit<R>(tag_, static_cast<void*>(storage_), f);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    using R = std::invoke_result_t<F&, const Transfer&>;
    return detail::Verbs::visit<R>(tag_, static_cast<const void*>(storage_), f);
  }

  // Replaces the payload with the zero value of the verb with this tag (below ACTION_COUNT).
  void reset_to(std::uint32_t tag);

  friend bool operator==(const Action& a, const Action& b);
  friend void encode_action(wire::Writer& w, const Action& a);
  friend void decode_action(wire::Reader& r, Action& a);
  friend std::size_t action_serialized_size(const Action& a);

 private:
  std::uint32_t tag_;
  alignas(detail::kActionPayloadAlign) std::byte storage_[detail::kActionPayloadBytes];
};

// Writes the tag, then the payload. Cannot fail.
void encode_action(wire::Writer& w, const Action& a);
// Reads one action from the reader's position; a failure stays in the reader. Bytes after
// the payload are left for the caller.
void decode_action(wire::Reader& r, Action& a);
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

// A transaction's action list. Decoding reserves at most 1 MiB of actions ahead of the
// input (an action is large in memory: a hostile count must be paid for in bytes first).
template <>
struct tesmir::wire::Codec<std::vector<tesmir::Action>> {
  static void encode(Writer& w, const std::vector<Action>& v);
  static void decode(Reader& r, std::vector<Action>& v);
  static std::size_t size(const std::vector<Action>& v);
};
