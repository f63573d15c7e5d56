// Every verb's codec, one test per tag: the verb's place in the tag order, the number of
// top-level fields of its layout, its zero value (the tag followed by zero bytes), every
// prefix of that zero payload, and random values written, measured, read back, copied and
// cut short. The checks go through Action, so they exercise exactly the codec that
// transactions use, instantiated once in the library rather than in every test file.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/actions/all.hpp"
#include "core/verb_harness.hpp"

namespace tesmir {
namespace {

// Stated lengths count the verb's 4-byte tag; the payload lengths below do not.
constexpr std::size_t kVerbTag = 4;
// A field count or zero-payload length that no layout states; the check is skipped.
constexpr std::size_t kUnstated = ~std::size_t{0};

struct VerbLayout {
  std::string_view type;
  // Top-level fields of the payload's layout.
  std::size_t fields;
  // Length of the payload when every number is zero, every option absent, every list empty
  // and every enumeration at index 0.
  std::size_t zero_payload;
};

// One row per tag, in tag order.
constexpr std::array<VerbLayout, ACTION_COUNT> kLayouts = {{
    {"Transfer", kUnstated, kUnstated},  // 0
    {"TimeLockCreate", kUnstated, kUnstated},  // 1
    {"TimeLockClaim", kUnstated, kUnstated},  // 2
    {"TimeLockSell", kUnstated, kUnstated},  // 3
    {"CancelTimeLock", kUnstated, kUnstated},  // 4
    {"OpenClaim", kUnstated, kUnstated},  // 5
    {"SubmitClaimCommit", kUnstated, kUnstated},  // 6
    {"RevealClaim", kUnstated, kUnstated},  // 7
    {"ChallengeClaimReveal", kUnstated, kUnstated},  // 8
    {"FinalizeClaim", kUnstated, kUnstated},  // 9
    {"RegisterProvider", kUnstated, kUnstated},  // 10
    {"RevokeProvider", kUnstated, kUnstated},  // 11
    {"RotateProviderKey", kUnstated, kUnstated},  // 12
    {"RegisterSchema", kUnstated, kUnstated},  // 13
    {"DeactivateSchema", kUnstated, kUnstated},  // 14
    {"SubmitOraclePrice", kUnstated, kUnstated},  // 15
    {"TimeLockClaimWithSecret", kUnstated, kUnstated},  // 16
    {"ReclaimExpiredLock", kUnstated, kUnstated},  // 17
    {"VerifierRegister", kUnstated, kUnstated},  // 18
    {"AgentRegister", kUnstated, kUnstated},  // 19
    {"AgentCodeUpdate", kUnstated, kUnstated},  // 20
    {"AgentLoanRequest", kUnstated, kUnstated},  // 21
    {"ExecutorWithdraw", kUnstated, kUnstated},  // 22
    {"CancelExecutorWithdraw", kUnstated, kUnstated},  // 23
    {"CreateInvoiceAction", kUnstated, kUnstated},  // 24
    {"FulfillInvoiceAction", kUnstated, kUnstated},  // 25
    {"CancelInvoiceAction", kUnstated, kUnstated},  // 26
    {"CreateCreditAction", kUnstated, kUnstated},  // 27
    {"DrawCreditAction", kUnstated, kUnstated},  // 28
    {"RevokeCreditAction", kUnstated, kUnstated},  // 29
    {"CreateDepositAction", kUnstated, kUnstated},  // 30
    {"SettleDepositAction", kUnstated, kUnstated},  // 31
    {"CreateConditionalAction", kUnstated, kUnstated},  // 32
    {"AttestConditionalAction", kUnstated, kUnstated},  // 33
    {"CreateLedgerEntryAction", kUnstated, kUnstated},  // 34
    {"CreateGroupAction", kUnstated, kUnstated},  // 35
    {"AddGroupMemberAction", kUnstated, kUnstated},  // 36
    {"RemoveGroupMemberAction", kUnstated, kUnstated},  // 37
    {"DissolveGroupAction", kUnstated, kUnstated},  // 38
    {"TransferGroupOwnershipAction", kUnstated, kUnstated},  // 39
    {"RejectInvoice", kUnstated, kUnstated},  // 40
    {"LoanOffer", kUnstated, kUnstated},  // 41
    {"LoanAcceptance", kUnstated, kUnstated},  // 42
    {"LoanDecline", kUnstated, kUnstated},  // 43
    {"LoanOfferWithdrawn", kUnstated, kUnstated},  // 44
    {"LoanPayerUpdate", kUnstated, kUnstated},  // 45
    {"DefaultRecord", kUnstated, 80 - kVerbTag},  // 46
    {"LoanReinstatement", kUnstated, 53 - kVerbTag},  // 47
    {"LoanWriteOff", kUnstated, 53 - kVerbTag},  // 48
    {"LoanEarlyPayoff", kUnstated, 45 - kVerbTag},  // 49
    {"LoanCompletion", kUnstated, 64 - kVerbTag},  // 50
    {"LenderMemo", kUnstated, 84 - kVerbTag},  // 51
    {"ChannelOpen", kUnstated, 78 - kVerbTag},  // 52
    {"ChannelClose", kUnstated, 85 - kVerbTag},  // 53
    {"LoanExit", kUnstated, 44 - kVerbTag},  // 54
    {"LoanTransfer", kUnstated, 30 - kVerbTag},  // 55
    {"LoanRescissionCancel", kUnstated, 21 - kVerbTag},  // 56
    {"LoanRescissionWaive", kUnstated, 20 - kVerbTag},  // 57
    {"CreditVisibilityUpdate", kUnstated, 17 - kVerbTag},  // 58
    {"LoanFlagPost", kUnstated, 55 - kVerbTag},  // 59
    {"CreditHistoryPurge", kUnstated, 15 - kVerbTag},  // 60
    {"AccreditedLenderRegister", kUnstated, 34 - kVerbTag},  // 61
    {"AccreditedLenderRevoke", kUnstated, 14 - kVerbTag},  // 62
    {"DrawRequest", kUnstated, 23 - kVerbTag},  // 63
    {"DrawApproval", kUnstated, 29 - kVerbTag},  // 64
    {"DrawDecline", kUnstated, 22 - kVerbTag},  // 65
    {"AuthorityGrantAction", kUnstated, 99 - kVerbTag},  // 66
    {"AuthorityRevokeAction", kUnstated, 44 - kVerbTag},  // 67
    {"PartialExit", kUnstated, 21 - kVerbTag},  // 68
    {"ObligationTransfer", kUnstated, 141 - kVerbTag},  // 69
    {"ObligationTranche", kUnstated, 88 - kVerbTag},  // 70
    {"ObligationRetire", kUnstated, 77 - kVerbTag},  // 71
    {"TransferFlagUpdate", kUnstated, 72 - kVerbTag},  // 72
    {"TermsVisibilityUpdate", kUnstated, 72 - kVerbTag},  // 73
    {"EscalateConditionalAction", kUnstated, 44 - kVerbTag},  // 74
    {"DeclareAttestorFailureAction", kUnstated, 44 - kVerbTag},  // 75
    {"BondSlashCascadeAction", kUnstated, 29 - kVerbTag},  // 76
    {"CreateSavingsDeposit", kUnstated, 12 - kVerbTag},  // 77
    {"WithdrawSavings", kUnstated, 12 - kVerbTag},  // 78
    {"DepositDefault", kUnstated, 36 - kVerbTag},  // 79
    {"DepositSetAutoRenew", kUnstated, 37 - kVerbTag},  // 80
    {"FriendlyLoanCreate", kUnstated, 76 - kVerbTag},  // 81
    {"FriendlyLoanRepay", kUnstated, 52 - kVerbTag},  // 82
    {"FriendlyLoanWriteOff", kUnstated, 36 - kVerbTag},  // 83
    {"FriendlyLoanAccept", kUnstated, 56 - kVerbTag},  // 84
    {"FriendlyLoanCancel", kUnstated, 37 - kVerbTag},  // 85
    {"TimeLockExtend", kUnstated, 98 - kVerbTag},  // 86
    {"LoanChargeOff", kUnstated, 66 - kVerbTag},  // 87
    {"CreditFacilityCreate", kUnstated, 125 - kVerbTag},  // 88
    {"CreditFacilityDraw", kUnstated, 47 - kVerbTag},  // 89
    {"CreditFacilityRepay", kUnstated, 47 - kVerbTag},  // 90
    {"CreditFacilityTerminate", kUnstated, 53 - kVerbTag},  // 91
    {"ChildChainRecord", kUnstated, 69 - kVerbTag},  // 92
    // Index 0 of some enumerations carries a payload, so a few zero lengths exceed the stated
    // minimum: RelicMint's Backed amount (+16 over Unbacked's 92) and TimeLockExtend's
    // LenderOffer trigger (98 where the stated 73 uses an OracleCondition).
    {"RelicMintAction", kUnstated, 92 + 16 - kVerbTag},  // 93
    {"ChildChainRegister", kUnstated, 3813 - 1312 - 2420 - kVerbTag},  // 94
    {"ChildChainDeregister", kUnstated, 12 - kVerbTag},  // 95
    {"BoundAnchorCreate", kUnstated, 209 - kVerbTag},  // 96
    {"BoundAnchorReshare", kUnstated, 56 - kVerbTag},  // 97
    {"BoundAnchorRelease", kUnstated, 76 - kVerbTag},  // 98
    {"SetSpendLock", kUnstated, 5 - kVerbTag},  // 99
    {"GrantCreate", kUnstated, 149 - kVerbTag},  // 100
    {"GrantArm", kUnstated, 36 - kVerbTag},  // 101
    {"GrantEvaluate", kUnstated, 44 - kVerbTag},  // 102
    {"GrantClose", kUnstated, 36 - kVerbTag},  // 103
    {"GrantCancel", kUnstated, 36 - kVerbTag},  // 104
    {"BindingOfferCreate", kUnstated, 139 - kVerbTag},  // 105
    {"BindingOfferArm", kUnstated, 44 - kVerbTag},  // 106
    {"BindingOfferAccept", kUnstated, 52 - kVerbTag},  // 107
    {"BindingOfferReject", kUnstated, 52 - kVerbTag},  // 108
    {"BindingOfferReveal", kUnstated, 124 - kVerbTag},  // 109
    {"BindingOfferClose", kUnstated, 36 - kVerbTag},  // 110
    {"DistributeToActiveSet", kUnstated, 20 - kVerbTag},  // 111
    {"PuzzleClaim", kUnstated, 45 - kVerbTag},  // 112
    {"FaucetDonate", kUnstated, 12 - kVerbTag},  // 113
    {"GroupFaucetCreate", 7, 59},  // 114
    {"GroupFaucetFund", 2, 40},  // 115
    {"GroupFaucetClaim", 4, 49},  // 116
    {"TriggerDormancy", 2, 33},  // 117
    {"ExecuteSuccession", 2, 64},  // 118
    {"StagedVaultDeposit", 3, 17},  // 119
    {"StagedVaultWithdraw", 3, 37},  // 120
    {"OfferValue", 4, 49},  // 121
    {"AcceptOffer", 1, 32},  // 122
    {"DeclineOffer", 2, 33},  // 123
    {"SetInheritanceDirective", 3, 10},  // 124
    {"AmendInheritanceDirective", 4, 42},  // 125
    {"RevokeInheritanceDirective", 1, 32},  // 126
    {"ChangeAccountAuthority", 10, 52},  // 127
    {"EnrollOperator", 2, 48},  // 128
    {"WithdrawOperatorEnrollment", 0, 0},  // 129
    {"SetReceivePolicy", 4, 7},  // 130
    {"CreateOpenOffer", 5, 12},  // 131
    {"ClaimOpenOffer", 1, 32},  // 132
    {"AwardOpenOffer", 2, 64},  // 133
    {"CreateWaterfallOffer", 3, 17},  // 134
    {"RelicTransferOffer", 4, 66},  // 135
    {"AcceptRelicTransfer", 1, 32},  // 136
    {"DeclineRelicTransfer", 1, 32},  // 137
    {"RelicMelt", 1, 32},  // 138
    {"ScheduledPromise", 11, 94},  // 139
    {"LoanForbearanceSet", 4, 18},  // 140
    {"LoanServicerAssign", 2, 16},  // 141
    {"LoanServicerRevoke", 1, 8},  // 142
    {"AuthorizeClaimAgent", 1, 32},  // 143
    {"RevokeClaimAgent", 1, 32},  // 144
    {"ResolveAmbiguousClaim", 1, 32},  // 145
    {"TypeKConfigure", 2, 9},  // 146
    {"TypeKKill", 1, 32},  // 147
    {"GovernanceParamUpdate", 3, 25},  // 148
    {"GovernanceVerbDisable", 2, 9},  // 149
    {"GovernanceVerbEnable", 2, 9},  // 150
    {"RelicMutateCommit", 2, 33},  // 151
    {"RelicMutate", 6, 80},  // 152
    {"RelicRevoke", 5, 67},  // 153
    {"RelicFossilize", 4, 66},  // 154
    {"RelicApproveTransfer", 1, 32},  // 155
    {"RelicListForSale", 4, 42},  // 156
    {"RelicCancelSale", 1, 32},  // 157
    {"RelicBuy", 2, 33},  // 158
    {"RelicPledge", 4, 97},  // 159
    {"RelicPledgeRelease", 1, 32},  // 160
    {"RelicPledgeSeize", 2, 33},  // 161
    {"RelicDeploy", 4, 81},  // 162
    {"RelicRecall", 1, 32},  // 163
    {"RelicDraw", 3, 49},  // 164
    {"RelicTopUp", 3, 49},  // 165
    {"RelicAssemble", 3, 113},  // 166
    {"RelicDisassemble", 1, 32},  // 167
    {"SetGovernanceAuthority", 1, 8},  // 168
    {"SignOfLifeAttest", 1, 32},  // 169
    {"GuardianClaim", 1, 32},  // 170
    {"GuardianRotate", 2, 37},  // 171
    {"GovernanceRelicDenominationSet", 2, 9},  // 172
    {"GovernanceRegistryWrite", 3, 22},  // 173
    {"RelicSecretCommit", 3, 65},  // 174
    {"RelicSecretReveal", 3, 65},  // 175
    {"RelicAssertClaim", 3, 56},  // 176
    {"ResolveBatch", 2, 40},  // 177
    {"RevealAmount", 2, 40},  // 178
    {"VerifierBondExit", 1, 8},  // 179
    {"VerifierBondSlash", 5, 57},  // 180
    {"RelicReclaimStranded", 2, 16},  // 181
    {"SetTithe", 1, 8},  // 182
    {"InheritanceLapseReclaim", 2, 16},  // 183
    {"TimeLockBuy", 2, 40},  // 184
    {"HaltOrder", 1, 32},  // 185
    {"ResumeCheckpoint", 1, 32},  // 186
    {"AgentAuthorityGrant", 8, 83},  // 187
    {"AgentAuthorityRevoke", 1, 8},  // 188
    {"ContractOpen", 10, 127},  // 189
    {"ContractSettle", 3, 80},  // 190
    {"ContractForceClose", 1, 32},  // 191
    {"MembershipAdmit", 2, 64},  // 192
    {"MembershipExpel", 2, 64},  // 193
    {"FinderCommit", 4, 81},  // 194
    {"DispositionPropose", 6, 121},  // 195
    {"EstateSettle", 1, 32},  // 196
    {"SpendCapabilityGrant", 11, 42},  // 197
    // Index 0 of the operation is PruneField, which carries an empty path.
    {"ChildChainRecordAmend", 5, 61},  // 198
    {"VerifierAccredit", 9, 77},  // 199
    {"VerifierAccreditationWithdraw", 7, 47},  // 200
    {"PersonhoodAttest", 9, 111},  // 201
    {"CheckpointAttest", 8, 107},  // 202
    {"ScopedAttest", 8, 107},  // 203
    {"GovernanceProposalOpen", 8, 121},  // 204
    {"GovernanceBallotCast", 5, 101},  // 205
    // Index 0 of the retention is Until, 8 bytes longer than the stated Permanent.
    {"ChildChainPromote", 11, 102},  // 206
    {"GovernanceReconstitutionBallot", 5, 75},  // 207
    {"RelicPromiseKeeperVow", 6, 103},  // 208
    {"BoundAnchorTransfer", 3, 65},  // 209
    {"AnchorCreate", 2, 33},  // 210
    {"AnchorTransfer", 3, 65},  // 211
    {"AnchorSpoil", 2, 33},  // 212
    {"AnchorRefresh", 2, 33},  // 213
    {"ForeignChainRegister", 2, 33},  // 214
    {"ForeignProofSubmit", 3, 65},  // 215
    {"ForeignProofChallenge", 3, 65},  // 216
    {"DegradeArm", 2, 33},  // 217
    {"PopulationDeclare", 4, 75},  // 218
    {"TrialResolve", 4, 97},  // 219
    {"PrizeEnrol", 3, 65},  // 220
    {"PrizeAward", 3, 65},  // 221
    {"SupplyPoolDeposit", 3, 41},  // 222
    {"SupplyPoolPurchase", 3, 41},  // 223
    {"GovernanceCancel", 3, 17},  // 224
    {"AnchorProveBacking", 4, 73},  // 225
    {"AnchorAttestVoid", 2, 33},  // 226
    // The longest zero payload of all verbs: a CreateDeed with native assets.
    {"AnchorPortfolioExecute", 1, 659},  // 227
    {"AnchorPortfolioExit", 1, 659},  // 228
    {"NativeQvDeedFund", 1, 88},  // 229
    {"NativeQvDeedRedeem", 1, 72},  // 230
    {"NativeReferenceStrategyRecord", 1, 8},  // 231
    {"AttentionCovenant", 1, 8},  // 232
    {"EntropyCovenant", 1, 8},  // 233
    {"LineageCovenant", 1, 8},  // 234
}};

// What the payload types themselves say, in tag order: their names and field counts. Only
// the layouts are read here; no codec is instantiated.
template <class... Ts>
struct PayloadFacts {
  static constexpr std::array<std::string_view, sizeof...(Ts)> names = {Ts::tesmir_name...};
  static constexpr std::array<std::size_t, sizeof...(Ts)> fields = {wire::field_count<Ts>()...};
};
using Facts = ActionTypes::apply<PayloadFacts>;

class VerbCodec : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  std::uint32_t tag() const { return GetParam(); }
  const VerbLayout& layout() const { return kLayouts[GetParam()]; }
};

// The table names each verb at its own tag, its layout has the stated number of fields, and
// the dispatcher's ordinal probe (8,192 zero bytes) decodes to the verb's zero value using
// exactly its minimal length. No field may be skipped: every proper prefix of that payload
// ends inside the verb, a trailing field after an optional one included.
TEST_P(VerbCodec, ZeroValue) {
  EXPECT_EQ(Facts::names[tag()], layout().type);
  if (layout().fields != kUnstated) {
    EXPECT_EQ(Facts::fields[tag()], layout().fields);
  }
  const std::size_t len = layout().zero_payload == kUnstated ? test::expect_decodes_from_zeros(tag())
                                                             : test::expect_decodes_from_zeros(tag(), layout().zero_payload);
  test::expect_zero_prefixes_refused(tag(), len);
}

// Random values: the measured size is the written size, decoding (plain and budgeted) gives
// the value back and leaves the bytes after it alone, a clone is equal, and a cut anywhere
// short of the end is refused as truncated, since every field is always on the wire.
TEST_P(VerbCodec, RandomValues) {
  test::Rng round_trips(0x7e5c0000u + tag());
  test::expect_random_round_trips(tag(), round_trips, 200);
  test::Rng cuts(0xd1000000u + tag());
  test::expect_truncations_refused(tag(), cuts, 20, 32);
}

INSTANTIATE_TEST_SUITE_P(EveryTag, VerbCodec, ::testing::Range<std::uint32_t>(0, ACTION_COUNT),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return std::to_string(info.param) + "_" + std::string(kLayouts[info.param].type);
                         });

}  // namespace
}  // namespace tesmir
