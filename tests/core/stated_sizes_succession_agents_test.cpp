// Stated lengths of the succession, authority, guardian, offer, promise, governance, relic,
// bond, halt and agent verbs.
#include <gtest/gtest.h>

#include "core/stated_sizes.hpp"

namespace tesmir::stated_sizes {
namespace {

// The literal tag in each row is checked against the payload's type, so the rows pin the verb
// numbers as well as the lengths. The values are built by position, so a new field in the middle
// of a struct shifts the meaning of the ones after it.
void succession_authority_rows(Table& t) {
  // Traced: 4 for the tag, 32 for the id, 1,320 for the key with its length, 1 for the absent
  // group, 16 for the two numbers, 1 for the flag and 1 for the absent metadata, 1,375 in all. The
  // grouped copy adds 32 for the group and 8 for the length of the empty metadata, giving 1,415.
  GroupFaucetCreate faucet{b32(1), key(), std::nullopt, 5, 86400, true, std::nullopt};
  GroupFaucetCreate grouped = faucet;
  grouped.membership_group = b32(2);
  grouped.metadata = Bytes{};
  GroupFaucetClaim claim{b32(1), 9, key(), std::nullopt};
  // Approval turns an existing flag byte on and adds 8 + 2,420 bytes, so 1,365 becomes 3,793.
  GroupFaucetClaim approved = claim;
  approved.owner_approval_signature = sig();
  StagedVaultDeposit vault{100, {}, std::nullopt};
  // Each schedule stage is a pair of 8-byte numbers. Two of them add 32 bytes to the 21 of the
  // empty schedule, whose 8-byte count is already included.
  StagedVaultDeposit staged{100, {{10, 50}, {20, 50}}, std::nullopt};
  SetInheritanceDirective bare{{}, std::nullopt, false};
  SetInheritanceDirective one{{{acct(3), 7}}, std::nullopt, true};
  AmendInheritanceDirective amend{b32(4), {{acct(3), 7}}, acct(5), false};

  // The eight empty braces are absent options of one byte each. With the tag and the account that
  // makes 44 bytes around the policy, so a 36-byte Group gives 80 and a SingleSig of 12 + 1,312
  // gives 1,368.
  auto authority = [](AuthPolicy p) { return ChangeAccountAuthority{acct(1), std::move(p), {}, {}, {}, {}, {}, {}, {}, {}}; };
  // With all eight options present the length rises from 80 by 2 + 1 + 1,320 + 8 + 32 + 8 + 8 + 8
  // = 1,387, in the order of the assignments below, to 1,467.
  ChangeAccountAuthority full = authority(auth_policy::Group{b32(6)});
  full.new_key_scheme = 2;
  full.require_identity_verified = true;
  full.designated_root_owner = key();
  full.authority_contraction_notice_secs = 3600;
  full.deadman_principal = acct(7);
  full.deadman_period_secs = 86400;
  full.deadman_cure_window_secs = 600;
  full.ext = Bytes{};

  SetReceivePolicy policy{2, std::nullopt, std::nullopt, std::nullopt};
  SetReceivePolicy cleared = policy;
  // The field is an optional inside an optional. Emplacing nullopt makes the outer one present
  // with nothing inside, which encodes as two flag bytes. Assigning nullopt would leave the outer
  // one absent, and the row would be 11 bytes and not 12.
  cleared.expected_reference.emplace(std::nullopt);
  SetReceivePolicy set_all{3, 1, std::optional<Bytes32>(b32(8)), std::optional<Bytes32>(b32(9))};

  t.add({
      stated("WithdrawOperatorEnrollment", 129, WithdrawOperatorEnrollment{}, 4),
      stated("GroupFaucetCreate, public, no metadata", 114, faucet, 1375),
      stated("GroupFaucetCreate, group and empty metadata", 114, grouped, 1415),
      stated("GroupFaucetClaim without approval", 116, claim, 1365),
      stated("GroupFaucetClaim with approval", 116, approved, 3793),
      stated("TriggerDormancy", 117, TriggerDormancy{acct(1), 2}, 37),
      stated("ExecuteSuccession", 118, ExecuteSuccession{acct(1), b32(2)}, 68),
      stated("AcceptOffer", 122, AcceptOffer{b32(1)}, 36),
      stated("RevokeInheritanceDirective", 126, RevokeInheritanceDirective{b32(1)}, 36),
      stated("GroupFaucetFund", 115, GroupFaucetFund{b32(1), 10}, 44),
      stated("EnrollOperator", 128, EnrollOperator{1000, {}}, 52),
      stated("StagedVaultDeposit, empty schedule", 119, vault, 21),
      stated("StagedVaultDeposit, two stages", 119, staged, 53),
      stated("SetInheritanceDirective, bare", 124, bare, 14),
      stated("SetInheritanceDirective, one bequest", 124, one, 54),
      stated("AmendInheritanceDirective, bequest and residuary", 125, amend, 118),
      stated("ChangeAccountAuthority SingleSig", 127, authority(auth_policy::SingleSig{key()}), 1368),
      stated("ChangeAccountAuthority Group", 127, authority(auth_policy::Group{b32(2)}), 80),
      stated("ChangeAccountAuthority HybridSig", 127, authority(auth_policy::HybridSig{key(), b32(3)}), 1400),
      stated("ChangeAccountAuthority MultiSig of two", 127, authority(auth_policy::MultiSig{1, 2, {key(), key()}}), 2704),
      stated("ChangeAccountAuthority Group, every option", 127, full, 1467),
      stated("SetReceivePolicy, all absent", 130, policy, 11),
      stated("SetReceivePolicy, reference cleared", 130, cleared, 12),
      stated("SetReceivePolicy, all set", 130, set_all, 78),
  });
}

void guardian_registry_rows(Table& t) {
  // The tag and the lock id take 36 bytes, and the rest is the operation: 4 for Resign, 5 for
  // SetPrimary without a key, 6 for a threshold. With a key SetPrimary is 4 + 1 + 8 + 1,312, hence
  // 1,361.
  auto rotate = [](GuardianRotationOp op) { return GuardianRotate{lock(1), std::move(op)}; };
  auto write = [](RegistryOp op) { return GovernanceRegistryWrite{std::move(op), std::nullopt, std::nullopt}; };
  // Around the attribute type there are 38 bytes: 28 for the write with its empty definition list
  // and 10 for the name "a" and the flag. Bytes adds 8 to reach 46. OneOf adds 4 + 8 + 11 + 10 for
  // its two texts to reach 71.
  auto define_one = [&](AttributeType ty) {
    return write(registry_op::Define{"rg", {AttributeDef{"a", std::move(ty), true}}});
  };
  auto upsert_one = [&](AttributeValue v) {
    return write(registry_op::Upsert{"rg", "mk", {{std::string("a"), std::move(v)}}});
  };
  // The proposal id is present here, so 32 bytes join the 28 of an empty definition.
  GovernanceRegistryWrite empty_define{registry_op::Define{"rg", {}}, b32(1), std::nullopt};

  t.add({
      stated("SignOfLifeAttest", 169, SignOfLifeAttest{lock(1)}, 36),
      stated("GuardianClaim", 170, GuardianClaim{lock(1)}, 36),
      stated("GuardianRotate Resign", 171, rotate(guardian_rotation_op::Resign{}), 40),
      stated("GuardianRotate SetPrimary, none", 171, rotate(guardian_rotation_op::SetPrimary{}), 41),
      stated("GuardianRotate SetPrimary, key", 171, rotate(guardian_rotation_op::SetPrimary{key()}), 1361),
      stated("GuardianRotate SetGuardianUntil", 171, rotate(guardian_rotation_op::SetGuardianUntil{1234}), 49),
      stated("GuardianRotate SetExecutorThreshold", 171, rotate(guardian_rotation_op::SetExecutorThreshold{2}), 42),
      stated("GovernanceRelicDenominationSet", 172, GovernanceRelicDenominationSet{"gold", true}, 17),
      stated("Remove", 173, write(registry_op::Remove{"rg", "mk"}), 30),
      stated("Upsert U64", 173, upsert_one(attribute_value::U64{5}), 59),
      stated("Upsert Bool", 173, upsert_one(attribute_value::Bool{true}), 52),
      stated("Define Bytes", 173, define_one(attribute_type::Bytes{64}), 46),
      stated("Define String", 173, define_one(attribute_type::String{Bytes{'a', 'b', 'c'}, 16}), 57),
      stated("Define OneOf", 173, define_one(attribute_type::OneOf{{"red", "no"}}), 71),
      stated("Define, empty, with proposal", 173, empty_define, 60),
  });
}

void offers_promises_rows(Table& t) {
  CreateOpenOffer open{500, std::nullopt, false, std::nullopt, std::nullopt};
  CreateOpenOffer open_full{500, 3600, true, b32(1), b32(2)};
  CreateWaterfallOffer fall{10, {}, std::nullopt};
  CreateWaterfallOffer fall3{10, {acct(1), acct(2), acct(3)}, std::nullopt};
  RelicTransferOffer relic{b32(1), acct(2), std::nullopt, std::nullopt};
  RelicTransferOffer relic_full{b32(1), acct(2), 600, b32(3)};
  // The copies below change fixed-width fields without cost and pay only for options: 12
  // distributions add 4 bytes, the recipient 32 and the tag "dev" 8 + 3. That gives 98 + 36 = 134
  // and 98 + 15 = 113, and recipient_mode does not show in the length.
  ScheduledPromise promise{b32(1), 1200, 0, std::nullopt, 86400, 1789040036, 0, std::nullopt, std::nullopt, std::nullopt, acct(9)};
  ScheduledPromise to_one = promise;
  to_one.num_distributions = 12;
  to_one.recipient = acct(4);
  ScheduledPromise to_set = promise;
  to_set.recipient_mode = 1;
  to_set.num_distributions = 12;
  to_set.set_tag = "dev";

  t.add({
      stated("CreateOpenOffer, options absent", 131, open, 16),
      stated("CreateOpenOffer, options present", 131, open_full, 88),
      stated("ClaimOpenOffer", 132, ClaimOpenOffer{b32(1)}, 36),
      stated("AcceptRelicTransfer", 136, AcceptRelicTransfer{b32(1)}, 36),
      stated("DeclineRelicTransfer", 137, DeclineRelicTransfer{b32(1)}, 36),
      stated("RelicMelt", 138, RelicMelt{b32(1)}, 36),
      stated("AuthorizeClaimAgent", 143, AuthorizeClaimAgent{acct(1)}, 36),
      stated("RevokeClaimAgent", 144, RevokeClaimAgent{acct(1)}, 36),
      stated("ResolveAmbiguousClaim", 145, ResolveAmbiguousClaim{lock(1)}, 36),
      stated("TypeKKill", 147, TypeKKill{b32(1)}, 36),
      stated("AwardOpenOffer", 133, AwardOpenOffer{b32(1), acct(2)}, 68),
      stated("TypeKConfigure", 146, TypeKConfigure{true, 86400}, 13),
      stated("CreateWaterfallOffer, empty chain", 134, fall, 21),
      stated("CreateWaterfallOffer, three recipients", 134, fall3, 117),
      stated("RelicTransferOffer, options absent", 135, relic, 70),
      stated("RelicTransferOffer, options present", 135, relic_full, 110),
      stated("ScheduledPromise, options absent", 139, promise, 98),
      stated("ScheduledPromise, recipient and 12 distributions", 139, to_one, 134),
      stated("ScheduledPromise, set tag and 12 distributions", 139, to_set, 113),
      stated("LoanForbearanceSet, empty texts", 140, LoanForbearanceSet{"", true, "", std::nullopt}, 22),
  });
}

void governance_relic_lifecycle_rows(Table& t) {
  RelicMutate mutate{b32(1), 3, SchemeTaggedHash{1, b32(2)}, 77, std::nullopt, std::nullopt};
  RelicMutate mutate_empty_media = mutate;
  // Emplacing with no arguments gives a present list with no items, which costs an 8-byte count:
  // 92 against 84 for the absent list.
  mutate_empty_media.new_media.emplace();
  RelicRevoke revoke{b32(1), b32(2), std::nullopt, std::nullopt, std::nullopt};
  RelicRevoke revoke_for = revoke;
  revoke_for.successor = acct(3);
  // The address is a text here, so it is encoded with a length: 4 + 8 + 44 = 56 bytes.
  const std::string address(44, 'A');

  t.add({
      stated("GovernanceParamUpdate, at once", 148, GovernanceParamUpdate{"fee_per_kb", 5, std::nullopt}, 39),
      stated("GovernanceParamUpdate, scheduled", 148, GovernanceParamUpdate{"fee_per_kb", 5, Timestamp{1789040036}}, 47),
      stated("GovernanceVerbDisable", 149, GovernanceVerbDisable{"Transfer", std::nullopt}, 21),
      stated("GovernanceVerbEnable", 150, GovernanceVerbEnable{"Transfer", std::nullopt}, 21),
      stated("RelicMutateCommit", 151, RelicMutateCommit{b32(1), std::nullopt}, 37),
      stated("RelicBuy", 158, RelicBuy{b32(1), std::nullopt}, 37),
      stated("RelicPledgeSeize", 161, RelicPledgeSeize{b32(1), std::nullopt}, 37),
      stated("RelicApproveTransfer", 155, RelicApproveTransfer{b32(1)}, 36),
      stated("RelicCancelSale", 157, RelicCancelSale{b32(1)}, 36),
      stated("RelicPledgeRelease", 160, RelicPledgeRelease{b32(1)}, 36),
      stated("RelicRecall", 163, RelicRecall{b32(1)}, 36),
      stated("RelicDisassemble", 167, RelicDisassemble{b32(1)}, 36),
      stated("RelicMutate, options absent", 152, mutate, 84),
      stated("RelicMutate, empty media list", 152, mutate_empty_media, 92),
      stated("RelicRevoke, options absent", 153, revoke, 71),
      stated("RelicRevoke, successor only", 153, revoke_for, 103),
      stated("RelicFossilize, options absent", 154, RelicFossilize{b32(1), b32(2), std::nullopt, std::nullopt}, 70),
      stated("RelicListForSale, options absent", 156, RelicListForSale{b32(1), 99, std::nullopt, std::nullopt}, 46),
      stated("RelicPledge", 159, RelicPledge{b32(1), b32(2), acct(3), std::nullopt}, 101),
      stated("RelicDeploy", 162, RelicDeploy{b32(1), acct(2), 1000, std::nullopt}, 85),
      stated("RelicDraw", 164, RelicDraw{b32(1), 10, std::nullopt}, 53),
      stated("RelicTopUp", 165, RelicTopUp{b32(1), 10, std::nullopt}, 53),
      stated("SetGovernanceAuthority", 168, SetGovernanceAuthority{address}, 56),
  });
}

void bonds_halt_agents_rows(Table& t) {
  const std::string account(44, 'B');
  // The inner t is the verb being built and hides the table of the same name. Each split adds 34
  // bytes, an account and a 2-byte number, so two splits give 12 + 68 = 80 and eight give 12 + 272
  // = 284.
  auto tithe = [](std::size_t n) {
    SetTithe t;
    for (std::size_t i = 0; i < n; ++i) t.splits.push_back(TitheSplit{acct(static_cast<std::uint8_t>(i)), 1250});
    return t;
  };
  AgentAuthorityGrant grant{key(), 1000, 100, 1789040036, b32(1), std::nullopt, std::nullopt, std::nullopt};
  // A depth of 0 is a present value, distinct from no depth at all. The parent adds 32 bytes, the
  // depth 1 and the empty ext 8, so 1,399 becomes 1,440.
  AgentAuthorityGrant child = grant;
  child.parent_grant_ref = b32(2);
  child.max_delegation_depth = 0;
  child.ext = Bytes{};

  t.add({
      stated("HaltOrder", 185, HaltOrder{b32(1)}, 36),
      stated("ResumeCheckpoint", 186, ResumeCheckpoint{TxId{b32(1)}}, 36),
      stated("RelicSecretCommit", 174, RelicSecretCommit{b32(1), b32(2), std::nullopt}, 69),
      stated("RelicSecretReveal", 175, RelicSecretReveal{b32(1), b32(2), std::nullopt}, 69),
      stated("RelicAssertClaim, empty claim", 176, RelicAssertClaim{b32(1), 50, {}}, 60),
      stated("ResolveBatch, empty data", 177, ResolveBatch{b32(1), {}}, 44),
      stated("RevealAmount, empty data", 178, RevealAmount{b32(1), {}}, 44),
      stated("VerifierBondExit", 179, VerifierBondExit{account}, 56),
      stated("VerifierBondSlash", 180, VerifierBondSlash{account, "lie", {}, "", std::nullopt}, 108),
      stated("RelicReclaimStranded", 181, RelicReclaimStranded{"", ""}, 20),
      stated("InheritanceLapseReclaim", 183, InheritanceLapseReclaim{"", ""}, 20),
      stated("SetTithe, cleared", 182, tithe(0), 12),
      stated("SetTithe, two splits", 182, tithe(2), 80),
      stated("SetTithe, eight splits", 182, tithe(8), 284),
      stated("TimeLockBuy", 184, TimeLockBuy{lock(1), key()}, 1356),
      stated("AgentAuthorityRevoke", 188, AgentAuthorityRevoke{key()}, 1324),
      stated("AgentAuthorityGrant, options absent", 187, grant, 1399),
      stated("AgentAuthorityGrant, parent, depth, empty ext", 187, child, 1440),
  });
}

// Each family of verbs has its own test and its own table, so the tests share no state, can run in
// any order, and a failure names the family it belongs to.
TEST(StatedSizes, SuccessionAndAuthority) {
  Table table;
  succession_authority_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, GuardiansAndRegistry) {
  Table table;
  guardian_registry_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, OffersAndPromises) {
  Table table;
  offers_promises_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, GovernanceAndRelicLifecycle) {
  Table table;
  governance_relic_lifecycle_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, BondsHaltAndAgents) {
  Table table;
  bonds_halt_agents_rows(table);
  expect_as_stated(table);
}

}  // namespace
}  // namespace tesmir::stated_sizes
