// Layouts of the loan-servicing, authority and obligation, savings and credit-facility,
// relic mint, child-chain, bound anchor, spend-lock and grant, and binding-offer verbs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/actions/accounts.hpp"
#include "core/actions/bound_anchors.hpp"
#include "core/actions/child_chains.hpp"
#include "core/actions/instruments.hpp"
#include "core/actions/loans.hpp"
#include "core/actions/refusals.hpp"
#include "core/actions/relics.hpp"
#include "core/actions/shared.hpp"
#include "core/actions/timelocks.hpp"
#include "core/verb_harness.hpp"
#include "core/wire_fixtures.hpp"

namespace tesmir {
namespace {

// Stated lengths count the verb's 4-byte tag; payload records do not carry it.
constexpr std::size_t kLoanTag = 4;

using test::hex;
using test::refusal;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes with_tag(std::uint32_t tag, const Bytes& payload) { return cat(wire::encode(tag), payload); }

// Overwrites the little-endian u32 at `at` (an enumeration index or the low half of a
// count), or the single byte there; an original other than `was` (or 0/1 for a byte) means
// the offset is wrong, not the codec.
Bytes put_loan_u32(Bytes b, std::size_t at, std::uint32_t v, std::uint32_t was = 0) {
  // EXPECT_LE records a failure without leaving the function, so the early return on the next line
  // is what keeps the copy inside the buffer.
  EXPECT_LE(at + 4, b.size());
  if (at + 4 > b.size()) return b;
  // The old value has to match before it is replaced. Zero fits a first variant. A list holding
  // one element, or a variant whose index is 1, needs `was` set to 1, as the stage count and
  // NamespaceRetention rows do. A mismatch is reported, but the patch still goes in.
  EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 4), wire::encode(was)) << "offset " << at;
  std::memcpy(b.data() + at, &v, 4);
  return b;
}
Bytes put_u8(Bytes b, std::size_t at, std::uint8_t v) {
  EXPECT_LT(at, b.size());
  if (at >= b.size()) return b;
  // Bools and option tags are both 0 or 1 in a valid encoding, so a larger byte here shows that
  // the offset has landed in some other field.
  EXPECT_LE(b[at], 1) << "offset " << at;
  b[at] = v;
  return b;
}

// `n` is the number of variants and therefore the first index refused. The rows below pass the
// same number twice: out_of_range(5, 5) belongs to an enumeration whose last valid index is 4.
std::string out_of_range(std::uint32_t i, std::uint32_t n) {
  return "invalid value: integer `" + std::to_string(i) + "`, expected variant index 0 <= i < " + std::to_string(n);
}
// Covers bool bytes alone. A bad option tag is refused with a different text, as the "ext tag 2"
// row shows, so the two must not be swapped when a row is added.
std::string bad_bool(int b) { return "invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b); }
// The same text is expected whether a fixed-width number is cut short, a list counts more elements
// than the input holds, or a byte string within its ceiling runs out.
constexpr const char* kLoanEof = "io error: unexpected end of file";

// Lengths of particular values, tag included, as the layouts state them.

TEST(LoanServicingToFaucetLayouts, ExampleBytes) {
  // 57 is 0x39, written low byte first. The 16 zero bytes after it begin with the eight-byte
  // length of an empty loan_id, so an empty string still takes up space on the wire.
  EXPECT_EQ(with_tag(57, wire::encode(LoanRescissionWaive{})), cat(hex("39000000"), Bytes(16, 0)));
  // The distinct bytes 01 to 08 make the order visible: the low byte 08 comes first, straight
  // after the tag 4d (77).
  EXPECT_EQ(with_tag(77, wire::encode(CreateSavingsDeposit{0x0102030405060708})), hex("4d0000000807060504030201"));
  EXPECT_EQ(refusal<CreateSavingsDeposit>({}), kLoanEof);
  EXPECT_EQ(refusal<FaucetDonate>(Bytes(7, 0)), kLoanEof);

  ChannelClose close;
  close.net_settlement_velkins = -1;
  Bytes cb = wire::encode(close);
  // The settlement is a signed 64-bit number in two's complement, so -1 is eight 0xff bytes.
  // Finding them at 32 to 39 pins both the offset and the sign handling.
  EXPECT_EQ(Bytes(cb.begin() + 32, cb.begin() + 40), Bytes(8, 0xff));

  // A wrapped record starts right after the tag.
  AuthorityGrantAction grant;
  grant.grantee_wallet.bytes.fill(0x77);
  Bytes gb = wire::encode(grant);
  EXPECT_EQ(Bytes(gb.begin(), gb.begin() + 32), Bytes(32, 0x77));

  // The tranche count and the claim types are independent.
  ObligationTranche tranche;
  // A count of 3 beside two claim types must survive the round trip. The codec does not compare
  // the two, so code that relies on them agreeing has to check that itself.
  tranche.tranche_count = 3;
  tranche.claim_types = {ClaimType::Whole, ClaimType::PrincipalOnly};
  auto td = wire::decode<ObligationTranche>(wire::encode(tranche));
  ASSERT_TRUE(td);
  EXPECT_EQ(*td, tranche);
}

// Absent and present-but-empty (or zero) are different statements and different bytes.
TEST(LoanServicingToFaucetLayouts, AbsentAndPresentEmptyStayDistinct) {
  // Each pair is checked for its stated lengths, decoded, compared as values, and encoded again.
  // The inequality shows that decoding does not fold a present empty value into an absent one, and
  // the second encoding shows that no byte is lost.
  auto distinct = [](const auto& absent, const auto& present, std::size_t absent_len, std::size_t present_len) {
    using T = std::remove_cvref_t<decltype(absent)>;
    Bytes a = wire::encode(absent), p = wire::encode(present);
    EXPECT_EQ(a.size() + kLoanTag, absent_len) << T::tesmir_name;
    EXPECT_EQ(p.size() + kLoanTag, present_len) << T::tesmir_name;
    auto da = wire::decode<T>(a);
    auto dp = wire::decode<T>(p);
    // A failed ASSERT returns from this lambda only, so the pairs checked after it still run. It
    // also guards the dereferences below.
    ASSERT_TRUE(da && dp);
    EXPECT_NE(*da, *dp) << T::tesmir_name;
    EXPECT_EQ(wire::encode(*da), a);
    EXPECT_EQ(wire::encode(*dp), p);
  };
  ChannelOpen open_present;
  // An absent ext is a single zero tag byte. Present but empty, it is a tag of one followed by an
  // eight-byte length of zero, which is why the stated lengths differ by 8 (78 and 86).
  open_present.ext = Bytes{};
  distinct(ChannelOpen{}, open_present, 78, 86);
  PuzzleClaim puzzle_present;
  puzzle_present.ext = Bytes{};
  distinct(PuzzleClaim{}, puzzle_present, 45, 53);
  ChildChainRegister ns_present;
  // This option holds a four-byte number, not a byte string, so a present zero adds 4 bytes: 81
  // becomes 85.
  ns_present.max_record_bytes = 0;
  distinct(ChildChainRegister{}, ns_present, 81, 85);
}

// Refusals the layouts can meet inside these verbs: enumeration indexes past the end,
// bool bytes other than 0 and 1, bad option tags, counts past the input.
TEST(LoanServicingToFaucetLayouts, RefusalsInsideVerbs) {
  struct Row {
    const char* what;
    std::string got;
    std::string want;
  };
  LoanReinstatement one_stage;
  // One default stage is enough to give the patches a target. Its list count sits at 40 and the
  // stage at 48; two eight-byte numbers then put pay_as at 64 and payment_type at 68.
  one_stage.new_stages.resize(1);
  const Bytes stage_bytes = wire::encode(one_stage);  // stage at 48: due_at, amount, pay_as, payment_type
  ObligationTranche two_claims;
  two_claims.claim_types = {ClaimType::Whole, ClaimType::Whole};
  ChildChainRegister ns_permanent;
  // The three namespace values set one option each because an absent option still costs its tag
  // byte. Retention has its tag at 74 and its index at 75. With retention absent, the writer
  // policy has its tag at 75 and its index at 76. With both absent, the edit-rights tag is at 76
  // and its bool at 77. Setting two options in one value would move the later offsets.
  ns_permanent.retention = namespace_retention::Permanent{};
  ChildChainRegister ns_open;
  ns_open.writer_policy = namespace_writer_policy::Open{};
  ChildChainRegister ns_waived;
  ns_waived.edit_rights_waived = false;
  FriendlyLoanCreate friendly_usdc;
  friendly_usdc.loan_currency = LoanCurrency::Usdc;
  CreditFacilityCreate facility_ext;
  // The option must be present for a bool byte to exist. False is enough, since the patch at 118
  // replaces that byte and leaves the option tag before it alone.
  facility_ext.extension_right = false;
  RelicMintAction relic;
  // The backing comes before the other patched fields, so choosing Unbacked fixes where they
  // start. Offsets 57, 66 and 222 hold for this choice; the RelicBacking row patches the default
  // value at 32 instead.
  relic.backing = relic_backing::Unbacked{};
  RelicMintAction relic_media = relic;
  // Three entries let the patch reach the last one, so the decoder must have read the first two
  // correctly before it meets the bad retention index at 222.
  relic_media.media.resize(3);
  BoundAnchorCreate anchor_linear;
  // The default curve is an index alone, four bytes at 177, and has no slope to corrupt. Linear
  // carries one, and its index is found at 229.
  anchor_linear.release_curve.curve = release_curve_mirror::Linear{};
  BindingOfferCreate offer_dag;
  offer_dag.escrow_dag_asset = DagAssetRef{};
  BindingOfferCreate offer_bid;
  // With one condition its index is at 109, right after the eight-byte list count. With the
  // default empty list, BidPrivacy starts at that same offset, so the two rows share 109 but patch
  // different fields.
  offer_bid.bid_conditions.resize(1);
  BindingOfferCreate offer_fee;
  offer_fee.fee_splits.resize(1);
  // A string of length 1 whose only byte is 0xff, which can never appear in UTF-8. The eight zero
  // bytes complete the payload, so the refusal cannot be blamed on short input.
  Bytes bad_utf8 = cat(hex("0100000000000000ff"), Bytes(8, 0));

  // Every decode runs while this table is being built, so a wrong offset is reported by the patch
  // helpers before the loop compares any text. Each enumeration row uses the lowest invalid index,
  // which also pins the number of variants: adding one to an enumeration makes its row fail until
  // the index and the offset are looked at again.
  const std::vector<Row> rows = {
      {"stage pay_as 1", refusal<LoanReinstatement>(put_loan_u32(stage_bytes, 64, 1)), out_of_range(1, 1)},
      {"stage payment_type 5", refusal<LoanReinstatement>(put_loan_u32(stage_bytes, 68, 5)), out_of_range(5, 5)},
      {"stage count past the input", refusal<LoanReinstatement>(put_loan_u32(stage_bytes, 40, 3, 1)), kLoanEof},
      {"visibility 2", refusal<CreditVisibilityUpdate>(put_loan_u32(wire::encode(CreditVisibilityUpdate{}), 8, 2)),
       out_of_range(2, 2)},
      {"acknowledged_irreversible 2", refusal<CreditHistoryPurge>(put_u8(wire::encode(CreditHistoryPurge{}), 9, 2)),
       bad_bool(2)},
      {"ext tag 2", refusal<ChannelOpen>(put_u8(wire::encode(ChannelOpen{}), 73, 2)),
       "tag for enum is not valid, found 2"},
      {"loan_id not UTF-8", refusal<LoanRescissionWaive>(bad_utf8),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"authority_type 2", refusal<AuthorityGrantAction>(put_loan_u32(wire::encode(AuthorityGrantAction{}), 32, 2)),
       out_of_range(2, 2)},
      {"can_subgrant 2", refusal<AuthorityGrantAction>(put_u8(wire::encode(AuthorityGrantAction{}), 60, 2)),
       bad_bool(2)},
      {"claim type 3", refusal<ObligationTranche>(put_loan_u32(wire::encode(two_claims), 56, 3)), out_of_range(3, 3)},
      {"new_visibility 2", refusal<TermsVisibilityUpdate>(put_loan_u32(wire::encode(TermsVisibilityUpdate{}), 64, 2)),
       out_of_range(2, 2)},
      {"trigger 3", refusal<TimeLockExtend>(put_loan_u32(wire::encode(TimeLockExtend{}), 40, 3)), out_of_range(3, 3)},
      {"charge-off reason 6", refusal<LoanChargeOff>(put_loan_u32(wire::encode(LoanChargeOff{}), 40, 6)),
       out_of_range(6, 6)},
      {"termination reason 6",
       refusal<CreditFacilityTerminate>(put_loan_u32(wire::encode(CreditFacilityTerminate{}), 40, 6)), out_of_range(6, 6)},
      {"facility_currency 2", refusal<CreditFacilityCreate>(put_loan_u32(wire::encode(CreditFacilityCreate{}), 97, 2)),
       out_of_range(2, 2)},
      {"extension_right present 2", refusal<CreditFacilityCreate>(put_u8(wire::encode(facility_ext), 118, 2)),
       bad_bool(2)},
      {"disbursement_election 2", refusal<FriendlyLoanAccept>(put_loan_u32(wire::encode(FriendlyLoanAccept{}), 40, 2)),
       out_of_range(2, 2)},
      {"loan_currency present 2", refusal<FriendlyLoanCreate>(put_loan_u32(wire::encode(friendly_usdc), 71, 2)),
       out_of_range(2, 2)},
      {"RelicTransferPolicy 3", refusal<RelicMintAction>(put_loan_u32(wire::encode(relic), 66, 3)), out_of_range(3, 3)},
      {"MediaRetention 2 in the third media", refusal<RelicMintAction>(put_loan_u32(wire::encode(relic_media), 222, 2)),
       out_of_range(2, 2)},
      {"RelicBacking 3", refusal<RelicMintAction>(put_loan_u32(wire::encode(RelicMintAction{}), 32, 3)),
       out_of_range(3, 3)},
      {"sealed 2", refusal<RelicMintAction>(put_u8(wire::encode(relic), 57, 2)), bad_bool(2)},
      {"NamespaceRetention 4", refusal<ChildChainRegister>(put_loan_u32(wire::encode(ns_permanent), 75, 4, 1)),
       out_of_range(4, 4)},
      {"NamespaceWriterPolicy 2", refusal<ChildChainRegister>(put_loan_u32(wire::encode(ns_open), 76, 2)),
       out_of_range(2, 2)},
      {"edit_rights_waived present 2", refusal<ChildChainRegister>(put_u8(wire::encode(ns_waived), 77, 2)),
       bad_bool(2)},
      {"ReleaseCondition 3", refusal<BoundAnchorCreate>(put_loan_u32(wire::encode(BoundAnchorCreate{}), 8, 3)),
       out_of_range(3, 3)},
      {"managed 2", refusal<BoundAnchorCreate>(put_u8(wire::encode(BoundAnchorCreate{}), 20, 2)), bad_bool(2)},
      {"AnchorKind 3", refusal<BoundAnchorCreate>(put_loan_u32(wire::encode(BoundAnchorCreate{}), 21, 3)),
       out_of_range(3, 3)},
      {"ReleaseCurrency 3", refusal<BoundAnchorCreate>(put_loan_u32(wire::encode(BoundAnchorCreate{}), 77, 3)),
       out_of_range(3, 3)},
      {"IncomeDelivery 2", refusal<BoundAnchorCreate>(put_loan_u32(wire::encode(BoundAnchorCreate{}), 155, 2)),
       out_of_range(2, 2)},
      {"ReleaseCurveMirror 6", refusal<BoundAnchorCreate>(put_loan_u32(wire::encode(BoundAnchorCreate{}), 177, 6)),
       out_of_range(6, 6)},
      {"SlopeMirror 2", refusal<BoundAnchorCreate>(put_loan_u32(wire::encode(anchor_linear), 229, 2)), out_of_range(2, 2)},
      {"locked 2", refusal<SetSpendLock>(hex("02")), bad_bool(2)},
      {"MetricSpec 2", refusal<GrantCreate>(put_loan_u32(wire::encode(GrantCreate{}), 96, 2)), out_of_range(2, 2)},
      {"ClassAMetric 4", refusal<GrantCreate>(put_loan_u32(wire::encode(GrantCreate{}), 100, 4)), out_of_range(4, 4)},
      {"CurveType 3", refusal<GrantCreate>(put_loan_u32(wire::encode(GrantCreate{}), 104, 3)), out_of_range(3, 3)},
      {"RenewsUntil 2", refusal<GrantCreate>(put_loan_u32(wire::encode(GrantCreate{}), 140, 2)), out_of_range(2, 2)},
      {"unearned_rollover 2", refusal<GrantCreate>(put_u8(wire::encode(GrantCreate{}), 144, 2)), bad_bool(2)},
      {"AssetType 1", refusal<BindingOfferCreate>(put_loan_u32(wire::encode(offer_dag), 82, 1)), out_of_range(1, 1)},
      {"SelectionRule 4", refusal<BindingOfferCreate>(put_loan_u32(wire::encode(BindingOfferCreate{}), 92, 4)),
       out_of_range(4, 4)},
      {"BidCondition 1", refusal<BindingOfferCreate>(put_loan_u32(wire::encode(offer_bid), 109, 1)), out_of_range(1, 1)},
      {"BidPrivacy 2", refusal<BindingOfferCreate>(put_loan_u32(wire::encode(BindingOfferCreate{}), 109, 2)),
       out_of_range(2, 2)},
      {"FeeAmount 2", refusal<BindingOfferCreate>(put_loan_u32(wire::encode(offer_fee), 159, 2)), out_of_range(2, 2)},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// The one shape rule the codec enforces on values: each foreign-binding byte string has a
// ceiling, checked on the declared length before anything is reserved or read.
TEST(LoanServicingToFaucetLayouts, ForeignBindingCeilings) {
  // `declared` is the length written on the wire and `held` is how many bytes really follow, so a
  // row can claim more than it supplies.
  auto binding_of = [](std::uint64_t declared, std::size_t held) {
    // chain_id, network, binding_scheme, then the binding's length and bytes, then no ext.
    Bytes b = cat(Bytes(7, 0), wire::encode(declared));
    b.resize(b.size() + held, 0x42);
    // The closing zero is the absent-ext tag. It is added only when the binding is complete;
    // otherwise the input stops inside the binding.
    if (held == declared) b.push_back(0);
    return b;
  };
  auto ext_of = [](std::uint64_t declared, std::size_t held) {
    // Fifteen zeros are the seven bytes of chain, network and scheme plus an eight-byte binding
    // length of zero. The 01 then marks ext as present.
    Bytes b = cat(Bytes(15, 0), cat(hex("01"), wire::encode(declared)));
    b.resize(b.size() + held, 0x42);
    return b;
  };
  const std::string too_big_binding = "foreign binding field declares 16385 bytes, ceiling is 16384";
  const std::string too_big_ext = "foreign binding field declares 1025 bytes, ceiling is 1024";
  const std::string huge = "foreign binding field declares 18446744073709551615 bytes, ceiling is 16384";

  // The ceiling itself is allowed: 16384 and 1024 decode, and one byte more is refused.
  auto full = wire::decode<ForeignBinding>(binding_of(16384, 16384));
  ASSERT_TRUE(full) << full.error().detail;
  EXPECT_EQ(full->binding.bytes.size(), 16384u);
  auto ext = wire::decode<ForeignBinding>(ext_of(1024, 1024));
  ASSERT_TRUE(ext) << ext.error().detail;
  EXPECT_EQ(ext->ext->bytes.size(), 1024u);

  struct Row {
    const char* what;
    std::string got;
    std::string want;
  };
  // The short rows prove the order of the checks. 16385 declared with 3 bytes held gives the
  // ceiling text, not end of file, while 16384 with 10 held passes the ceiling and then runs out.
  // Reading before checking would turn the first result into the second.
  const std::vector<Row> rows = {
      {"binding 16,385 held in full", refusal<ForeignBinding>(binding_of(16385, 16385)), too_big_binding},
      {"binding 16,385, input shorter", refusal<ForeignBinding>(binding_of(16385, 3)), too_big_binding},
      {"binding 16,385, bounded reader", refusal<ForeignBinding>(binding_of(16385, 3), wire::ReadMode::Bounded),
       too_big_binding},
      {"binding declaring 2^64 - 1", refusal<ForeignBinding>(binding_of(~std::uint64_t{0}, 0)), huge},
      {"binding within the ceiling, input shorter", refusal<ForeignBinding>(binding_of(16384, 10)), kLoanEof},
      {"ext 1,025", refusal<ForeignBinding>(ext_of(1025, 1025)), too_big_ext},
      {"ext 1,025, input shorter", refusal<ForeignBinding>(ext_of(1025, 0)), too_big_ext},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;

  // Inside the verb the refusal ends the whole decode: the binding length sits after the
  // curve (at 177 + 4) and the chain, network and scheme numbers.
  Bytes verb = wire::encode(BoundAnchorCreate{});
  std::uint64_t declared = 16385;
  // The length lies at 177 + 4 + 7 = 188. Only the number is changed and no binding bytes are
  // added, so the expected text again depends on the ceiling being checked before the read.
  std::memcpy(verb.data() + 177 + 4 + 7, &declared, 8);
  EXPECT_EQ(refusal<BoundAnchorCreate>(verb), too_big_binding);

  // Unstated chain, network and scheme are carried; refusing them is the applying side's.
  EXPECT_TRUE(wire::decode<ForeignBinding>(binding_of(0, 0)));
}

}  // namespace
}  // namespace tesmir
