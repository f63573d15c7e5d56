// Wire layouts of the verbs with tags 189 to 234 and of the records they carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/actions/child_chains.hpp"
#include "core/actions/deeds.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/refusals.hpp"
#include "core/actions/relics.hpp"
#include "core/actions/verifiers.hpp"
#include "core/json/codec.hpp"
#include "core/verb_harness.hpp"
#include "core/wire.hpp"
#include "core/wire_fixtures.hpp"

namespace tesmir {
namespace {

constexpr std::size_t kKeyLen = 1312;
constexpr std::size_t kSigLen = 2420;
constexpr std::string_view kEof = "io error: unexpected end of file";

using test::acct;
using test::b32;
using test::hex;
using test::refusal;
using test::with_tag;

std::string bad_index(std::uint64_t i, std::uint64_t n) {
  return "invalid value: integer `" + std::to_string(i) + "`, expected variant index 0 <= i < " + std::to_string(n);
}

// Writes a u32 over the four bytes at `at`.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------------------------------
// Example bytes and refusals.

// Decoding the bytes of a value and encoding again gives the same bytes.
template <class T>
void check_reencodes(const T& v, std::uint32_t tag) {
  Bytes b = with_tag(tag, v);
  auto back = wire::decode<T>(std::span(b).subspan(4));
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_TRUE(*back == v);
  EXPECT_EQ(with_tag(tag, *back), b);
}

TEST(ContractsToCovenantsLayouts, ContractsMembershipRefusals) {
  ContractOpen open{};
  open.subject = ContractSubject{0, {}, 0};  // a zero kind is a value, not an absence
  Bytes b = wire::encode(open);
  auto back = wire::decode<ContractOpen>(b);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->subject.has_value());
  EXPECT_EQ(back->subject->kind, 0u);

  // collateral_mode sits after counterparty, terms hash, exposure and close_by.
  Bytes mode = wire::encode(ContractOpen{});
  put_u32(mode, 32 + 32 + 16 + 8, 3);
  EXPECT_EQ(refusal<ContractOpen>(mode), bad_index(3, 3));

  Bytes op = wire::encode(ChildChainRecordAmend{});
  put_u32(op, 8 + 8 + 32, 2);
  EXPECT_EQ(refusal<ChildChainRecordAmend>(op), bad_index(2, 2));

  Bytes presence = wire::encode(ContractOpen{});
  presence[32 + 32 + 16 + 8 + 4 + 16 + 16] = 2;  // on_behalf_of
  EXPECT_EQ(refusal<ContractOpen>(presence), "tag for enum is not valid, found 2");

  for (std::size_t option = 0; option < 10; ++option) {
    Bytes grant = wire::encode(SpendCapabilityGrant{});
    grant[32 + option] = 7;
    EXPECT_EQ(refusal<SpendCapabilityGrant>(grant), "tag for enum is not valid, found 7") << option;
  }

  DispositionPropose bad_text{};
  bad_text.jurisdiction = "x";
  Bytes text = wire::encode(bad_text);
  text[32 + 32 + 32 + 16 + 8] = 0xff;
  EXPECT_EQ(refusal<DispositionPropose>(text), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  text.resize(32 + 32 + 32 + 16 + 8);  // the declared byte is missing
  EXPECT_EQ(refusal<DispositionPropose>(text), "io error: ");
}

// Each enumeration refuses the first index past its variants, naming the count.
TEST(ContractsToCovenantsLayouts, AccreditationEnumerationBounds) {
  struct Case {
    const char* what;
    std::string got;
    std::uint32_t count;
  };
  auto at = [](auto value, std::size_t offset, std::uint32_t index) {
    using T = decltype(value);
    Bytes b = wire::encode(value);
    put_u32(b, offset, index);
    return refusal<T>(b);
  };
  const std::vector<Case> cases = {
      {"AccreditationScope", at(VerifierAccredit{}, 64, 13), 13},
      {"AccreditationAuthority", at(VerifierAccredit{}, 68, 7), 7},
      {"AccreditationWithdrawalGround", at(VerifierAccreditationWithdraw{}, 32, 10), 10},
      {"AccreditationWithdrawalEffect", at(VerifierAccreditationWithdraw{}, 36, 7), 7},
      {"AccreditationBondDisposition", at(VerifierAccreditationWithdraw{}, 40, 6), 6},
      {"UniquenessScope", at(PersonhoodAttest{}, 96, 7), 7},
      {"PersonhoodMethod", at(PersonhoodAttest{}, 100, 11), 11},
      {"PersonhoodAssurance", at(PersonhoodAttest{}, 104, 6), 6},
      {"CheckpointAuthority", at(CheckpointAttest{}, 96, 7), 7},
      {"CheckpointClaim", at(CheckpointAttest{}, 100, 6), 6},
      {"AccreditationScope in ScopedAttest", at(ScopedAttest{}, 96, 13), 13},
      {"AttestationAssurance", at(ScopedAttest{}, 100, 6), 6},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, bad_index(c.count, c.count)) << c.what;

  // The highest index of each is accepted.
  EXPECT_EQ(at(VerifierAccredit{}, 64, 12), "<decoded>");
  EXPECT_EQ(at(PersonhoodAttest{}, 104, 5), "<decoded>");
}

TEST(ContractsToCovenantsLayouts, QuorumAuthorityCutAfterSignedCountIsAnEndOfInput) {
  CheckpointAttest quorum{};
  quorum.authority = checkpoint_authority::Quorum{b32(1), 3, 5};
  Bytes b = wire::encode(quorum);
  b.resize(96 + 4 + 32 + 4);  // tag, set_id and signed; set_size missing
  EXPECT_EQ(refusal<CheckpointAttest>(b), kEof);
}

TEST(ContractsToCovenantsLayouts, ZeroPayloadNeverAssentsOrUndertakes) {
  const Bytes zeros(8192, 0);
  auto ballot = wire::decode<GovernanceBallotCast>(zeros);
  ASSERT_TRUE(ballot);
  EXPECT_EQ(ballot->choice, BallotChoice::Against);
  auto vow = wire::decode<RelicPromiseKeeperVow>(zeros);
  ASSERT_TRUE(vow);
  EXPECT_EQ(vow->act, VowAct::Release);
}

TEST(ContractsToCovenantsLayouts, ProposalsVowsRefusals) {
  Bytes effect = wire::encode(GovernanceProposalOpen{});
  put_u32(effect, 64, 5);
  EXPECT_EQ(refusal<GovernanceProposalOpen>(effect), bad_index(5, 5));

  Bytes choice = wire::encode(GovernanceBallotCast{});
  put_u32(choice, 96, 3);
  EXPECT_EQ(refusal<GovernanceBallotCast>(choice), bad_index(3, 3));

  Bytes act = wire::encode(RelicPromiseKeeperVow{});
  put_u32(act, 96, 2);
  EXPECT_EQ(refusal<RelicPromiseKeeperVow>(act), bad_index(2, 2));

  ChildChainPromote promote{};
  promote.retention = namespace_retention::Permanent{};
  Bytes waived = wire::encode(promote);
  waived[8 + 8 + 8 + 4 + 8 + 4 + 4] = 2;
  EXPECT_EQ(refusal<ChildChainPromote>(waived), "invalid u8 while decoding bool, expected 0 or 1, found 2");

  // A hostile list count is refused at the end of the input, not up front.
  Bytes ballot = wire::encode(GovernanceReconstitutionBallot{});
  for (int i = 0; i < 8; ++i) ballot[66 + i] = 0;
  ballot[66 + 5] = 1;  // 2^40 entries
  EXPECT_EQ(refusal<GovernanceReconstitutionBallot>(ballot), kEof);
}

// registry_epoch sits between rationale_hash and ext: its first byte must not be taken for
// the presence byte of ext.
TEST(ContractsToCovenantsLayouts, RegistryEpochPrecedesExt) {
  GovernanceProposalOpen p{};
  p.registry_epoch = 0x02;
  p.ext = Bytes{0xaa};
  Bytes b = wire::encode(p);
  ASSERT_EQ(b.size(), 121u - 1 + 10);
  const std::size_t epoch_at = 64 + 4 + 8 + 8 + 32;
  EXPECT_EQ(Bytes(b.begin() + epoch_at, b.begin() + epoch_at + 5), hex("02000000 01"));
  auto back = wire::decode<GovernanceProposalOpen>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->registry_epoch, 2u);
  EXPECT_EQ(back->ext, Bytes{0xaa});
}

TEST(ContractsToCovenantsLayouts, AnchorsForecastsRefusals) {
  Bytes create = wire::encode(AnchorCreate{});
  create[32] = 2;
  EXPECT_EQ(refusal<AnchorCreate>(create), "tag for enum is not valid, found 2");

  Bytes cancel = hex("03000000 00000000 c328");  // a 3-byte subject with 2 bytes left
  EXPECT_EQ(refusal<GovernanceCancel>(cancel), "io error: ");
  Bytes bad = hex("02000000 00000000 c328");
  EXPECT_EQ(refusal<GovernanceCancel>(bad), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

// ---------------------------------------------------------------------------------------
// Portfolio records and requests.

AssetRule native_rule() { return AssetRule{AssetId{1, 0, asset_kind::Native{}}, {}, {}, {}}; }

DeedTerms native_terms() {
  return DeedTerms{b32(1), b32(2), 1'900'000'000, {native_rule(), native_rule()}, 30, b32(3)};
}

PortfolioRequest request_with(PortfolioCommand command) {
  return PortfolioRequest{1, PortfolioId{b32(0xd0), b32(0xb0)}, 7, b32(0xee), std::move(command)};
}

AnchorPortfolioExecute execute(PortfolioCommand command) { return AnchorPortfolioExecute{request_with(std::move(command))}; }

TEST(ContractsToCovenantsLayouts, PortfolioRecordRefusals) {
  // AssetKind, Smoothing, ThresholdBoundary and SignalReuse each have two variants.
  Bytes kind = wire::encode(AssetId{});
  put_u32(kind, 5, 2);
  EXPECT_EQ(refusal<AssetId>(kind), bad_index(2, 2));

  const std::size_t smoothing_at = 128 + 9 + 9 + 16 + 93 + 2;
  const std::size_t boundary_at = smoothing_at + 4 + 4 + 4;
  const std::size_t reuse_at = boundary_at + 4 + 34 + 34 + 2 + 4;
  for (std::size_t at : {smoothing_at, boundary_at, reuse_at}) {
    Bytes b = wire::encode(StrategyTerms{});
    ASSERT_EQ(b.size(), 351u);
    put_u32(b, at, 1);
    EXPECT_EQ(refusal<StrategyTerms>(b), "<decoded>") << at;
    put_u32(b, at, 2);
    EXPECT_EQ(refusal<StrategyTerms>(b), bad_index(2, 2)) << at;
  }
  Bytes wilder = wire::encode(StrategyTerms{});
  put_u32(wilder, smoothing_at, 1);
  EXPECT_EQ(wire::decode<StrategyTerms>(wilder)->smoothing, Smoothing::Wilder);

  // Strategy bounds are not shape rules: many keys and candles decode.
  FeedPolicy many{};
  many.public_keys.assign(100, Bytes(4, 1));
  EXPECT_TRUE(wire::decode<FeedPolicy>(wire::encode(many)));
  ObservationBatch long_batch{};
  long_batch.candles.assign(1000, Candle{1, 2});
  EXPECT_TRUE(wire::decode<ObservationBatch>(wire::encode(long_batch)));
}

TEST(ContractsToCovenantsLayouts, AnchorPortfolioBytes) {
  const Bytes header = [] {
    Bytes h = hex("0100");
    for (std::uint8_t fill : {0xd0, 0xb0}) h.insert(h.end(), 32, fill);
    Bytes revision = hex("0700000000000000");
    h.insert(h.end(), revision.begin(), revision.end());
    h.insert(h.end(), 32, 0xee);
    return h;
  }();
  ASSERT_EQ(header.size(), 106u);

  Bytes open = with_tag(227, execute(portfolio_command::OpenBook{}));
  Bytes expected = hex("e3000000");
  expected.insert(expected.end(), header.begin(), header.end());
  Bytes tail = hex("04000000");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(open, expected);

  Bytes exit = with_tag(228, AnchorPortfolioExit{request_with(portfolio_command::OpenBook{})});
  ASSERT_EQ(exit.size(), open.size());
  EXPECT_EQ(exit[0], 0xe4);
  EXPECT_TRUE(std::equal(exit.begin() + 1, exit.end(), open.begin() + 1));

  // Accounting is a tuple variant: its index and the command's follow each other directly.
  Bytes cancel = with_tag(227, execute(portfolio_command::Accounting{accounting_command::CancelUnsignedWithdrawal{b32(0x77)}}));
  Bytes after_header(cancel.begin() + 110, cancel.end());
  Bytes want = hex("03000000 09000000");
  want.insert(want.end(), 32, 0x77);
  EXPECT_EQ(after_header, want);

  // The pair of asset rules has no count; a fee cap is 01 and 16 bytes, its absence one 00.
  DeedTerms terms = native_terms();
  terms.assets[1].lifetime_fee_cap_units = 1;
  Bytes t = wire::encode(terms);
  const std::size_t first_rule = 32 + 32 + 8;
  EXPECT_EQ(Bytes(t.begin() + first_rule, t.begin() + first_rule + 9), hex("01000000 00 00000000"));
  const std::size_t cap0 = first_rule + 9 + 8 + 8;
  EXPECT_EQ(t[cap0], 0x00);
  const std::size_t cap1 = cap0 + 1 + 9 + 8 + 8;
  EXPECT_EQ(Bytes(t.begin() + cap1, t.begin() + cap1 + 17), hex("01 01000000000000000000000000000000"));
  EXPECT_EQ(t.size(), 158u + 16);
}

TEST(ContractsToCovenantsLayouts, AnchorPortfolioRefusals) {
  Bytes open = wire::encode(execute(portfolio_command::OpenBook{}));
  put_u32(open, 106, 5);
  EXPECT_EQ(refusal<AnchorPortfolioExecute>(open), bad_index(5, 5));

  Bytes accounting = wire::encode(execute(portfolio_command::Accounting{accounting_command::RecordWithdrawalSubmission{}}));
  put_u32(accounting, 110, 14);
  EXPECT_EQ(refusal<AnchorPortfolioExecute>(accounting), bad_index(14, 14));
  put_u32(accounting, 110, 13);
  EXPECT_EQ(refusal<AnchorPortfolioExecute>(accounting), "<decoded>");

  // An AssetKind inside the first asset rule of a CreateDeed.
  Bytes deed = wire::encode(execute(portfolio_command::CreateDeed{}));
  const std::size_t first_kind = 106 + 4 + 32 + 32 + 32 + 8 + 5;
  put_u32(deed, first_kind, 2);
  EXPECT_EQ(refusal<AnchorPortfolioExecute>(deed), bad_index(2, 2));

  Bytes cap = wire::encode(execute(portfolio_command::CreateDeed{}));
  cap[first_kind + 4 + 8 + 8] = 2;
  EXPECT_EQ(refusal<AnchorPortfolioExecute>(cap), "tag for enum is not valid, found 2");

  // The request version is the portfolio host's to judge.
  for (std::uint16_t version : {0, 2}) {
    AnchorPortfolioExecute e = execute(portfolio_command::OpenBook{});
    e.request->version = version;
    check_reencodes(e, 227);
  }
}

// The request lives in its own allocation; a copy owns a request of its own.
TEST(ContractsToCovenantsLayouts, PortfolioRequestCopiesAreDeep) {
  AnchorPortfolioExecute a = execute(portfolio_command::Fill{b32(1)});
  AnchorPortfolioExecute b = a;
  EXPECT_NE(a.request.get(), b.request.get());
  EXPECT_TRUE(a == b);
  b.request->expected_revision = 99;
  EXPECT_EQ(a.request->expected_revision, 7u);
  EXPECT_FALSE(a == b);
  a = b;
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.request.get(), b.request.get());
}

TEST(ContractsToCovenantsLayouts, NativeDeedsCovenantsBytes) {
  NativeQvDeedFund fund{NativeQvDeedFunding{acct(0x11), 0x0102, 0x0304, b32(0x22)}};
  Bytes want = hex("e5000000");
  want.insert(want.end(), 32, 0x11);
  Bytes amount = hex("0201000000000000 0000000000000000");
  want.insert(want.end(), amount.begin(), amount.end());
  Bytes maturity = hex("0403000000000000");
  want.insert(want.end(), maturity.begin(), maturity.end());
  want.insert(want.end(), 32, 0x22);
  EXPECT_EQ(with_tag(229, fund), want);
  ASSERT_EQ(want.size(), 92u);

  Bytes redeem = with_tag(230, NativeQvDeedRedeem{NativeQvDeedRedemption{b32(1), 2, b32(3)}});
  EXPECT_EQ(redeem.size(), 76u);
  EXPECT_EQ(redeem[0], 0xe6);

  EXPECT_EQ(with_tag(231, NativeReferenceStrategyRecord{}), hex("e7000000 0000000000000000"));

  // A bare 48-byte envelope header under each carrier; only the tag byte differs.
  Bytes header = hex("544d4356 0100 0100 0100 0000");
  header.resize(48, 0);
  Bytes attention = with_tag(232, AttentionCovenant{header});
  Bytes entropy = with_tag(233, EntropyCovenant{header});
  Bytes lineage = with_tag(234, LineageCovenant{header});
  EXPECT_EQ(attention.size(), 60u);
  EXPECT_EQ(attention[0], 0xe8);
  EXPECT_EQ(entropy[0], 0xe9);
  EXPECT_EQ(lineage[0], 0xea);
  EXPECT_TRUE(std::equal(attention.begin() + 1, attention.end(), entropy.begin() + 1));
  EXPECT_TRUE(std::equal(attention.begin() + 1, attention.end(), lineage.begin() + 1));

  // Envelope checks are not the codec's: an empty or magic-less payload decodes unchanged.
  check_reencodes(EntropyCovenant{}, 233);
  check_reencodes(LineageCovenant{Bytes{'n', 'o', 'p', 'e'}}, 234);
  // Nor are the deed's values: zero amount, past maturity, zero digest.
  check_reencodes(NativeQvDeedFund{NativeQvDeedFunding{acct(0), 0, -1, {}}}, 229);
}

TEST(ContractsToCovenantsLayouts, NativeDeedsCovenantsRefusals) {
  Bytes fund = wire::encode(NativeQvDeedFund{});
  fund.pop_back();
  EXPECT_EQ(refusal<NativeQvDeedFund>(fund), kEof);

  Bytes forged = hex("ffffffffffffff7f 01020304");  // declares far more than is left
  EXPECT_EQ(refusal<AttentionCovenant>(forged), kEof);
}

// Members whose names are C++ keywords keep their own names in text forms.
TEST(ContractsToCovenantsLayouts, RenamedMembersKeepTheirNamesInJson) {
  const std::string amend = json::encode(ChildChainRecordAmend{"@a", "r", {}, child_chain_amend_op::DeleteRecord{}, {}});
  EXPECT_NE(amend.find("\"namespace\":\"@a\""), std::string::npos) << amend;
  const std::string promote = json::encode(ChildChainPromote{});
  EXPECT_NE(promote.find("\"namespace\":"), std::string::npos) << promote;
  CheckpointAttest attest{};
  attest.authority = checkpoint_authority::Quorum{{}, 3, 4};
  const std::string text = json::encode(attest);
  EXPECT_NE(text.find("\"signed\":3"), std::string::npos) << text;
  auto back = json::decode<CheckpointAttest>(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == attest);
}

}  // namespace
}  // namespace tesmir
