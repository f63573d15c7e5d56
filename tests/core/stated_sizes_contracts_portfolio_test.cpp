// Stated lengths of the contract, membership, accreditation, proposal, vow, anchor, forecast
// and portfolio verbs and the portfolio records.
#include <gtest/gtest.h>

#include "core/stated_sizes.hpp"

namespace tesmir::stated_sizes {
namespace {

// Checks encoded lengths by building hand-made verbs and portfolio records, writing them beside
// the byte counts their layouts state, and handing the filled Table to expect_as_stated. The row
// functions use t.add where a length is stated and t.reencodes where only the size count and the
// round trip matter, since that call copies the written length into the stated one. Rows must be
// added before expect_as_stated runs, because it fails on an empty table. The literals are sums: a
// verb starts with its 4-byte tag, an absent option costs one byte, and text or a byte string
// costs 8 bytes of length plus its content.
void contracts_membership_rows(Table& t) {
  ContractOpen open{acct(1), b32(2), 1000, 1'800'000'000, CollateralMode::Partial, 10, 20, {}, {}, {}};
  ContractOpen full = open;
  full.on_behalf_of = acct(3);
  // These three options account for the step from 131 to 223 bytes: 32 for the principal, 52 for
  // the subject (its 32-byte id and 20 for the two numbers) and 8 for the empty ext. The presence
  // bytes are already in the 131.
  full.subject = ContractSubject{7, b32(4), 99};
  // An ext that is present but empty is a different value from an absent one. It still writes its
  // 8-byte length of zero, so the two must not collapse into each other on decoding.
  full.ext = Bytes{};
  DispositionPropose disposition{TimeLockId{TxId{b32(1)}}, acct(2), b32(3), 5, "GB", {}};
  // With every option absent only the tag, the id and ten presence bytes remain: 4 + 32 + 10 = 46.
  SpendCapabilityGrant bare{b32(1), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  // The ninth option holds 0 on purpose to the count: a present zero is written in full and stays
  // distinct from an absent option. The nine payloads add 168 bytes, 96 for the three 32-byte
  // values and 72 for the six numbers, giving 46 + 168 = 214.
  SpendCapabilityGrant every{b32(1), acct(2), acct(3), b32(4), 1, 2, 3, 4, 0, 5, {}};
  // DeleteRecord carries no payload, so the operation is just its 4-byte index: 4 + (8 + 2) + (8 +
  // 2) + 32 + 4 + 1 = 61.
  ChildChainRecordAmend del{"@a", "r1", b32(9), child_chain_amend_op::DeleteRecord{}, {}};
  ChildChainRecordAmend prune = del;
  // PruneField adds its path to the 61 bytes above, 8 of length and 3 of text, which makes 72.
  prune.operation = child_chain_amend_op::PruneField{"a.b"};

  t.add({
      stated("ContractOpen, options absent", 189, open, 131),
      stated("ContractOpen, principal, subject and empty ext", 189, full, 223),
      stated("ContractSettle", 190, ContractSettle{TxId{b32(1)}, acct(2), 3}, 84),
      stated("ContractForceClose", 191, ContractForceClose{TxId{b32(1)}}, 36),
      stated("MembershipAdmit", 192, MembershipAdmit{b32(1), acct(2)}, 68),
      stated("MembershipExpel", 193, MembershipExpel{b32(1), acct(2)}, 68),
      stated("FinderCommit without ext", 194, FinderCommit{TimeLockId{TxId{b32(1)}}, b32(2), 3, {}}, 85),
      stated("DispositionPropose, 2-byte jurisdiction", 195, disposition, 127),
      stated("EstateSettle", 196, EstateSettle{TimeLockId{TxId{b32(1)}}}, 36),
      stated("SpendCapabilityGrant, every option absent", 197, bare, 46),
      stated("SpendCapabilityGrant, nine options present", 197, every, 214),
      stated("ChildChainRecordAmend DeleteRecord", 198, del, 61),
      stated("ChildChainRecordAmend PruneField on a 3-byte path", 198, prune, 72),
  });
  // The fullest variants go through the codec a second time without a literal length, so these
  // rows can fail only on the size count, the round trip or the tag.
  t.reencodes(full, 189);
  t.reencodes(every, 197);
  t.reencodes(prune, 198);
}

void accreditation_rows(Table& t) {
  // The payload-free authority costs only its 4-byte index, so the total is 4 + 32 + 32 + 4 for
  // the scope + 4 + five absent options = 81. The quorum and member copies below differ from this
  // base only in the fields they set.
  VerifierAccredit founder{b32(1), acct(2), AccreditationScope::Personhood, accreditation_authority::Founder{},
                           {}, {}, {}, {}, {}};
  VerifierAccredit quorum = founder;
  // The threshold adds two bytes to the founder row, 81 to 83.
  quorum.authority = accreditation_authority::VerifierQuorum{6667};
  VerifierAccredit member = founder;
  member.authority = accreditation_authority::MembershipSet{b32(3)};
  // The four options set here add 36 bytes together. With the 32-byte set id in the authority that
  // gives 81 + 32 + 36 = 149.
  member.bond_velkins = 1;
  member.attestation_limit = 2;
  member.limit_period_seconds = 3;
  member.expires_at = 4;

  // Ground, effect and disposition are three separate variants, each a bare 4-byte index here: 4 +
  // 32 + 12 + three absent options = 51.
  VerifierAccreditationWithdraw plain{b32(1), accreditation_withdrawal_ground::Resigned{},
                                      accreditation_withdrawal_effect::Prospective{},
                                      accreditation_bond_disposition::Return{}, {}, {}, {}};
  // Each variant now picks an alternative with a payload, adding 32, 32 and 8 bytes, and two
  // options add 8 and 32. The sum is 51 + 112 = 163; ext stays absent.
  VerifierAccreditationWithdraw swept{b32(1), accreditation_withdrawal_ground::SetReconstituted{b32(2)},
                                      accreditation_withdrawal_effect::TransferredTo{b32(3)},
                                      accreditation_bond_disposition::WithholdUntil{9}, 10, b32(4), {}};

  PersonhoodAttest global{b32(1), acct(2), b32(3), uniqueness_scope::Global{}, personhood_method::InPerson{},
                          PersonhoodAssurance::Standard, {}, {}, {}};
  // Compared with the global row, the registry id, the inherited id and the last b32 add 32 bytes
  // each and the number 6 adds 8: 115 + 104 = 219.
  PersonhoodAttest renewed{b32(1), acct(2), b32(3), uniqueness_scope::Registry{b32(4)},
                           personhood_method::Inherited{b32(5)}, PersonhoodAssurance::Reaffirmed, 6, b32(7), {}};

  CheckpointAttest observed{b32(1), b32(2), acct(3), checkpoint_authority::Founder{}, CheckpointClaim::Observed,
                            {}, {}, {}};
  CheckpointAttest by_quorum = observed;
  by_quorum.authority = checkpoint_authority::Quorum{b32(4), 5, 7};
  CheckpointAttest by_set = observed;
  // Both payloads come to 40 bytes, so this row and the quorum row state the same 151. Length
  // alone cannot tell the two authorities apart; the comparison after decoding does.
  by_set.authority = checkpoint_authority::ValidatorSet{b32(4), 12};

  ScopedAttest scoped{b32(1), acct(2), b32(3), AccreditationScope::EntityControl, AttestationAssurance::High,
                      {}, {}, {}};

  t.add({
      stated("VerifierAccredit Founder", 199, founder, 81),
      stated("VerifierAccredit VerifierQuorum", 199, quorum, 83),
      stated("VerifierAccredit MembershipSet, four options", 199, member, 149),
      stated("VerifierAccreditationWithdraw, payload-free", 200, plain, 51),
      stated("VerifierAccreditationWithdraw, every payload", 200, swept, 163),
      stated("PersonhoodAttest Global InPerson", 201, global, 115),
      stated("PersonhoodAttest Registry Inherited with options", 201, renewed, 219),
      stated("CheckpointAttest Founder Observed", 202, observed, 111),
      stated("CheckpointAttest Quorum", 202, by_quorum, 151),
      stated("CheckpointAttest ValidatorSet", 202, by_set, 151),
      stated("ScopedAttest", 203, scoped, 111),
  });
  t.reencodes(member, 199);
  t.reencodes(swept, 200);
  t.reencodes(renewed, 201);
  t.reencodes(by_quorum, 202);

  // Personhood has its own verb; refusing it here is the applying side's rule.
  ScopedAttest personhood = scoped;
  personhood.scope = AccreditationScope::Personhood;
  t.reencodes(personhood, 203);
}

void proposals_vows_rows(Table& t) {
  GovernanceProposalOpen advisory{b32(1), acct(2), governance_effect::Advisory{}, 100, 200, b32(3), 4, {}};
  GovernanceProposalOpen param = advisory;
  // The effect grows by the name (8 + 22), 16 bytes for the number and one for the absent option,
  // 47 in all: 125 + 47 = 172.
  param.effect = governance_effect::ParamUpdate{std::string(22, 'p'), 5, {}};
  GovernanceProposalOpen disable = advisory;
  // The activation is an option, so its presence byte counts inside the effect. The payload takes
  // 11 bytes, 125 to 136.
  disable.effect = governance_effect::VerbDisable{189, 300};

  // The key dominates this length: 8 + 1312 = 1320 of the 1412 bytes. Changing kKeyLen without the
  // literal in the row below breaks the match.
  ChildChainPromote promote{"@x",
                            Bytes(kKeyLen, 0x4b),
                            1,
                            4096,
                            64,
                            namespace_retention::Permanent{},
                            namespace_writer_policy::Open{},
                            true,
                            1000,
                            acct(5),
                            {}};

  // The count is a field of its own beside the list, which also writes an 8-byte length. Three
  // 32-byte accounts therefore separate this row from the empty one: 79 + 96 = 175.
  GovernanceReconstitutionBallot three{b32(1), acct(2), 3, {acct(3), acct(4), acct(5)}, {}};
  GovernanceReconstitutionBallot none{b32(1), acct(2), 0, {}, {}};

  t.add({
      stated("GovernanceProposalOpen Advisory", 204, advisory, 125),
      stated("GovernanceProposalOpen ParamUpdate, 22-byte name", 204, param, 172),
      stated("GovernanceProposalOpen VerbDisable with activation", 204, disable, 136),
      stated("GovernanceBallotCast", 205, GovernanceBallotCast{b32(1), acct(2), b32(3), BallotChoice::For, {}}, 105),
      stated("ChildChainPromote, 2-byte namespace, 1312-byte key", 206, promote, 1412),
      stated("GovernanceReconstitutionBallot, three verifiers", 207, three, 175),
      stated("GovernanceReconstitutionBallot, none", 207, none, 79),
      stated("RelicPromiseKeeperVow", 208, RelicPromiseKeeperVow{b32(1), b32(2), acct(3), VowAct::Undertake, 1, {}},
             107),
  });
  t.reencodes(param, 204);
  t.reencodes(disable, 204);
  t.reencodes(promote, 206);

  // The codec does not compare the count with the list, nor judge the wording version.
  GovernanceReconstitutionBallot mismatch = three;
  // The count has a fixed width, so 9 over three listed accounts still encodes to 175 bytes and
  // must come back as 9, not be corrected to 3.
  mismatch.verifier_count = 9;
  t.reencodes(mismatch, 207);
  t.reencodes(RelicPromiseKeeperVow{b32(1), b32(2), acct(3), VowAct::Release, 0, {}}, 208);
}

void anchors_forecasts_rows(Table& t) {
  const SchemeTaggedHash scoring{1, b32(9)};
  // Rows are grouped by shape rather than by tag. One 32-byte id gives 4 + 32 + 1 = 37, a second
  // gives 69 and a third gives 101, the last byte being the absent ext.
  t.add({
      stated("AnchorCreate", 210, AnchorCreate{b32(1), {}}, 37),
      stated("AnchorSpoil", 212, AnchorSpoil{b32(1), {}}, 37),
      stated("AnchorRefresh", 213, AnchorRefresh{b32(1), {}}, 37),
      stated("ForeignChainRegister", 214, ForeignChainRegister{b32(1), {}}, 37),
      stated("DegradeArm", 217, DegradeArm{b32(1), {}}, 37),
      stated("AnchorAttestVoid", 226, AnchorAttestVoid{b32(1), {}}, 37),
      stated("BoundAnchorTransfer", 209, BoundAnchorTransfer{b32(1), acct(2), {}}, 69),
      stated("AnchorTransfer", 211, AnchorTransfer{b32(1), acct(2), {}}, 69),
      stated("ForeignProofSubmit", 215, ForeignProofSubmit{b32(1), b32(2), {}}, 69),
      stated("ForeignProofChallenge", 216, ForeignProofChallenge{b32(1), b32(2), {}}, 69),
      stated("PrizeEnrol", 220, PrizeEnrol{b32(1), b32(2), {}}, 69),
      stated("PrizeAward", 221, PrizeAward{b32(1), acct(2), {}}, 69),
      stated("PopulationDeclare", 218, PopulationDeclare{b32(1), 100, scoring, {}}, 79),
      stated("TrialResolve", 219, TrialResolve{b32(1), b32(2), b32(3), {}}, 101),
      stated("SupplyPoolDeposit", 222, SupplyPoolDeposit{b32(1), 5, {}}, 45),
      stated("SupplyPoolPurchase", 223, SupplyPoolPurchase{b32(1), 5, {}}, 45),
      stated("AnchorProveBacking", 225, AnchorProveBacking{b32(1), 800000, b32(2), {}}, 77),
      stated("GovernanceCancel \"ContractOpen\"", 224, GovernanceCancel{"ContractOpen", 1, {}}, 33),
      stated("GovernanceCancel with empty ext", 224, GovernanceCancel{"ContractOpen", 1, Bytes{}}, 41),
  });
  // Empty text writes only its 8-byte length, so this covers a name with no characters and a zero
  // number together.
  t.reencodes(GovernanceCancel{"", 0, {}}, 224);
  t.reencodes(PopulationDeclare{b32(1), 100, scoring, Bytes{1, 2, 3}}, 218);
}

// ---------------------------------------------------------------------------------------
// Portfolio records and requests.

AssetRule native_rule() { return AssetRule{AssetId{1, 0, asset_kind::Native{}}, {}, {}, {}}; }

// The two asset rules are needed by the grown deed, which edits assets[0] and assets[1] of its
// copy.
DeedTerms native_terms() {
  return DeedTerms{b32(1), b32(2), 1'900'000'000, {native_rule(), native_rule()}, 30, b32(3)};
}

// Fields not set here keep the values that brace initialisation gives them. The result is returned
// by value, so a caller can edit its copy without touching other rows.
StrategyTerms native_strategy() {
  StrategyTerms s{};
  s.base_asset = AssetId{1, 0, asset_kind::Native{}};
  s.quote_asset = AssetId{2, 1, asset_kind::Native{}};
  s.rsi_period = 14;
  s.smoothing = Smoothing::Wilder;
  return s;
}

// The envelope is the same for each command, so length differences between rows come from the
// command alone. OpenBook, which has no payload here, gives the base of 114 bytes, tag and command
// index included.
PortfolioRequest request_with(PortfolioCommand command) {
  return PortfolioRequest{1, PortfolioId{b32(0xd0), b32(0xb0)}, 7, b32(0xee), std::move(command)};
}

AnchorPortfolioExecute execute(PortfolioCommand command) { return AnchorPortfolioExecute{request_with(std::move(command))}; }

// An accounting command is a variant nested inside the portfolio command, so it pays for a second
// 4-byte index. The base becomes 114 + 4 = 118, and ReserveTrade with one id is 118 + 32 = 150.
Stated stated_accounting(std::string what, Command command, std::size_t n) {
  return stated(std::move(what), 227, execute(portfolio_command::Accounting{std::move(command)}), n);
}

void portfolio_record_rows(Table& t) {
  StrategyTerms tokens = native_strategy();
  // An empty Token still writes its 20-byte contract. Together with the key pushed below, 8 + 1312
  // = 1320, this gives the 351 + 20 + 1320 of the row.
  tokens.base_asset.kind = asset_kind::Token{};
  tokens.feed.public_keys.push_back(Bytes(kKeyLen, 0x4b));
  t.add({
      stated_record("AssetId Native", AssetId{1, 0, asset_kind::Native{}}, 9),
      stated_record("AssetId Token", AssetId{1, 0, asset_kind::Token{}}, 29),
      stated_record("StrategyTerms, native assets, no keys", native_strategy(), 351),
      stated_record("StrategyTerms, one token and one ML-DSA-44 key", tokens, 351 + 20 + 1320),
      stated_record("FeedPolicy, no keys", FeedPolicy{}, 93),
      stated_record("SizeRule", SizeRule{100, 1, 2}, 34),
      stated_record("Candle", Candle{1, 2}, 16),
      stated_record("ObservationBatch, no candles", ObservationBatch{}, 56),
      stated_record("SignedObservationBatch, empty", SignedObservationBatch{}, 64),
  });
  // A round trip would pass even if encoder and decoder shared the same wrong layout, so these
  // literal bytes pin it: the first number little-endian in four bytes, one byte for the second,
  // then a four-byte kind index.
  EXPECT_EQ(wire::encode(AssetId{0x04030201, 5, asset_kind::Native{}}), hex("01020304 05 00000000"));
  Bytes20 contract;
  contract.fill(0xcc);
  EXPECT_EQ(wire::encode(AssetId{1, 2, asset_kind::Token{contract}}),
            hex("01000000 02 01000000 cccccccccccccccccccccccccccccccccccccccc"));

  // Keys and signatures are byte strings of any length, the length part of the encoding.
  FeedPolicy odd{};
  // Each key adds its 8-byte length and its content: 8 + 1 = 9 and 8 + 3 = 11 on top of the 93 of
  // a policy without keys.
  odd.public_keys = {Bytes{1}, Bytes(3, 2)};
  EXPECT_EQ(wire::encoded_size(odd), 93u + 9 + 11);
  auto back = wire::decode<FeedPolicy>(wire::encode(odd));
  // A failure here leaves only this function, which is why it must return void. The rows were
  // added earlier, so the calling test still checks them.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, odd);
}

void anchor_portfolio_rows(Table& t) {
  portfolio_command::Observe observe{b32(4), {}};
  portfolio_command::Observe observed = observe;
  observed.evidence.batch.candles.push_back(Candle{1, 2});
  // The signature costs 8 + 2420 bytes plus one for its index and the candle costs 16, so 210 + 16
  // + 2429 = 2655.
  observed.evidence.signatures.push_back(OracleSignature{0, Bytes(kSigLen, 0x53)});

  portfolio_command::CreateDeed deed{b32(5), native_terms(), native_strategy(), {}};
  portfolio_command::CreateDeed grown = deed;
  // The row's sum follows these edits in order: two compartments (2 * 32), the destination's 25
  // bytes, 16 for the fee cap, 20 for the token contract, one key (8 + kKeyLen) and three 48-byte
  // legs. List and destination lengths and the cap's presence byte are already in the 663.
  grown.terms.assets[0].allowed_compartments = {b32(6), b32(7)};
  grown.terms.assets[0].beneficiary_destination = Bytes(25, 0x76);
  grown.terms.assets[1].lifetime_fee_cap_units = 9;
  grown.terms.assets[1].asset.kind = asset_kind::Token{};
  grown.strategy.feed.public_keys = {Bytes(kKeyLen, 1)};
  grown.funding = {Leg{b32(8), 1}, Leg{b32(9), 2}, Leg{b32(10), 3}};

  using namespace accounting_command;
  // Unqualified command names from here on come from accounting_command. Its CreateDeed is a
  // different type from portfolio_command::CreateDeed above and takes no strategy, hence 316 bytes
  // against 663.
  const Leg leg{b32(8), 5};
  t.add({
      stated("OpenBook", 227, execute(portfolio_command::OpenBook{}), 114),
      stated("OpenBook on the exit path", 228, AnchorPortfolioExit{request_with(portfolio_command::OpenBook{})}, 114),
      stated("Fill", 227, execute(portfolio_command::Fill{b32(4)}), 146),
      stated("Observe, no candles or signatures", 227, execute(observe), 210),
      stated("Observe, one candle and one signature", 227, execute(observed), 2655),
      stated("CreateDeed, native and empty", 227, execute(deed), 663),
      stated("CreateDeed, grown", 227, execute(grown), 663 + 2 * 32 + 25 + 16 + 20 + (8 + kKeyLen) + 3 * 48),
      stated_accounting("Command::CreateDeed", CreateDeed{b32(5), native_terms(), {}}, 316),
      stated_accounting("OpenQuote", OpenQuote{b32(1), 2, b32(3), leg, leg, 4, 5}, 310),
      stated_accounting("ReserveTrade", ReserveTrade{b32(1)}, 150),
      stated_accounting("SettleTrade", SettleTrade{b32(1)}, 150),
      stated_accounting("CancelQuote", CancelQuote{b32(1)}, 150),
      stated_accounting("ExpireQuote", ExpireQuote{b32(1)}, 150),
      stated_accounting("CancelUnsignedWithdrawal", CancelUnsignedWithdrawal{b32(1)}, 150),
      stated_accounting("ReserveWithdrawal", ReserveWithdrawal{b32(1), b32(2), leg, 3}, 238),
      stated_accounting("ReserveAccountWithdrawal, 22-byte destination",
                        ReserveAccountWithdrawal{b32(1), leg, Bytes(22, 0x51), 3}, 214 + 22),
      stated_accounting("AmendUnsignedWithdrawal, 34-byte destination",
                        AmendUnsignedWithdrawal{b32(1), 2, 3, Bytes(34, 0x51), 4}, 190 + 34),
      stated_accounting("CancelUnsignedWithdrawalGeneration", CancelUnsignedWithdrawalGeneration{b32(1), 2}, 158),
      stated_accounting("MarkWithdrawalSigning", MarkWithdrawalSigning{b32(1), b32(2)}, 182),
      stated_accounting("MarkWithdrawalSigningGeneration", MarkWithdrawalSigningGeneration{b32(1), 2, b32(3)}, 190),
      stated_accounting("RecordWithdrawalSubmission", RecordWithdrawalSubmission{b32(1), b32(2), 3}, 186),
  });
  // The grown deed and the signed observation repeat the round trip with nested lists filled,
  // where a length miscounted at one level would shift what is read after it.
  t.reencodes(execute(grown), 227);
  t.reencodes(execute(observed), 227);
}

// Each test owns its table, so a wrong row is reported under its own group, named by the row's
// text.
TEST(StatedSizes, ContractsAndMembership) {
  Table table;
  contracts_membership_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, Accreditation) {
  Table table;
  accreditation_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, ProposalsAndVows) {
  Table table;
  proposals_vows_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, AnchorsAndForecasts) {
  Table table;
  anchors_forecasts_rows(table);
  expect_as_stated(table);
}

// Besides the table rows, the row function makes direct checks of exact bytes and odd key lengths,
// and those report before expect_as_stated runs.
TEST(StatedSizes, PortfolioRecords) {
  Table table;
  portfolio_record_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, AnchorPortfolio) {
  Table table;
  anchor_portfolio_rows(table);
  expect_as_stated(table);
}

}  // namespace
}  // namespace tesmir::stated_sizes
