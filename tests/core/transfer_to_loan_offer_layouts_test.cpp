// Example bytes and refusals of the transfer, time-lock, claim, registry, instrument, group
// and loan-offer verbs (tags 0 to 45); the checks every verb passes are in verb_codec_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/actions/groups.hpp"
#include "core/actions/instruments.hpp"
#include "core/actions/loans.hpp"
#include "core/actions/refusals.hpp"
#include "core/actions/shared.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/transfer.hpp"
#include "core/actions/verifiers.hpp"
#include "core/verb_harness.hpp"
#include "core/wire_fixtures.hpp"

namespace tesmir {
namespace {

using test::hex;
using test::refusal;

// Encoding a verb by itself leaves out its four-byte tag, which is why 4 is added for the time
// lock. Its 1415 bytes are an 8-byte length, the 1312-byte key, a 16-byte amount, an 8-byte unlock
// time and 71 zero bytes. The length 1312 is 0x0520, written 20 05, and the signed time -1 becomes
// eight ff bytes.
TEST(TransferToLoanOfferLayouts, TransferAndTimeLockBytes) {
  Transfer t;
  t.to.bytes.fill(0x11);
  t.amount = 5;
  Bytes b = wire::encode(t);
  ASSERT_EQ(b.size(), 55u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 32), Bytes(32, 0x11));
  EXPECT_EQ(b[32], 5);
  EXPECT_EQ(Bytes(b.begin() + 48, b.end()), Bytes(7, 0));

  TimeLockCreate lock;
  lock.recipient = Bytes(1312, 0xab);
  lock.unlock_at = -1;
  Bytes lb = wire::encode(lock);
  ASSERT_EQ(lb.size() + 4, 1419u);
  EXPECT_EQ(Bytes(lb.begin(), lb.begin() + 8), hex("2005000000000000"));
  EXPECT_EQ(Bytes(lb.begin() + 1320 + 16, lb.begin() + 1320 + 24), Bytes(8, 0xff));
  EXPECT_EQ(Bytes(lb.begin() + 1320 + 24, lb.end()), Bytes(71, 0));
}

// Present options of the time-lock terms, with their stated lengths inside the option.

TEST(TransferToLoanOfferLayouts, EnumerationBounds) {
  // The bound is the number of variants, and the index tried is the first one past the last.
  // Adding a variant makes that index valid, so its row must be raised in step.
  struct Row {
    std::string got;
    std::size_t bound;
    std::uint32_t index;
  };
  // Four index bytes with no payload are enough, since the index is refused before any payload
  // would be read.
  auto idx = [](std::uint32_t i) { return wire::encode(i); };
  std::vector<Row> rows = {
      {refusal<PayAsDenomination>(idx(1)), 1, 1},  {refusal<ExpiryPolicy>(idx(2)), 2, 2},
      {refusal<RecurringPolicy>(idx(4)), 4, 4},    {refusal<UnclaimedAction>(idx(3)), 3, 3},
      {refusal<AuthorizedSet>(idx(2)), 2, 2},      {refusal<TransferFlag>(idx(3)), 3, 3},
      {refusal<TermsVisibility>(idx(2)), 2, 2},    {refusal<ClaimType>(idx(3)), 3, 3},
      {refusal<RetirementStatus>(idx(3)), 3, 3},   {refusal<PayAsExecution>(idx(2)), 2, 2},
      {refusal<Compounding>(idx(4)), 4, 4},        {refusal<ConditionalFallback>(idx(3)), 3, 3},
      {refusal<LedgerEntryType>(idx(10)), 10, 10}, {refusal<HedgeExecution>(idx(2)), 2, 2},
      {refusal<InterestRate>(idx(2)), 2, 2},       {refusal<LoanType>(idx(2)), 2, 2},
      {refusal<CallValuationBasis>(idx(2)), 2, 2}, {refusal<EntityType>(idx(2)), 2, 2},
      {refusal<MaturityMode>(idx(2)), 2, 2},       {refusal<RateSource>(idx(3)), 3, 3},
      {refusal<PaymentSourcePolicy>(idx(3)), 3, 3}, {refusal<ExitRights>(idx(4)), 4, 4},
      {refusal<DefaultTrigger>(idx(4)), 4, 4},     {refusal<RevivalCondition>(idx(5)), 5, 5},
      {refusal<PaymentMatch>(idx(5)), 5, 5},       {refusal<PayerUpdateAction>(idx(3)), 3, 3},
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.got, "invalid value: integer `" + std::to_string(r.index) + "`, expected variant index 0 <= i < " +
                         std::to_string(r.bound));
}

TEST(TransferToLoanOfferLayouts, OptionalBoolHasThreeEncodings) {
  Bytes base = wire::encode(TimeLockCreate{});
  // notify_recipient follows the key length (8), amount (16), unlock_at (8), memo (1) and
  // cancellation_window_secs (1).
  const std::size_t at = 8 + 16 + 8 + 1 + 1;
  // Matches the forms below by position: absent is one zero byte, while a present value is tag 1
  // followed by the bool's own byte.
  std::vector<std::optional<bool>> want = {std::nullopt, false, true};
  std::vector<Bytes> forms = {hex("00"), hex("0100"), hex("0101")};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    Bytes b(base.begin(), base.begin() + at);
    b.insert(b.end(), forms[i].begin(), forms[i].end());
    // Skips the single absent byte of the base at offset 34, so the longer forms replace it and
    // the later fields follow unchanged.
    b.insert(b.end(), base.begin() + at + 1, base.end());
    auto d = wire::decode<TimeLockCreate>(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->notify_recipient, want[i]);
    EXPECT_EQ(wire::encode(*d), b);
  }
  // The input ends right after the wrong bool byte, yet the refusal names the bool and not the end
  // of input, because the value is checked as soon as it is read.
  Bytes bad(base.begin(), base.begin() + at);
  bad.push_back(1);
  bad.push_back(2);
  EXPECT_EQ(refusal<TimeLockCreate>(bad), "invalid u8 while decoding bool, expected 0 or 1, found 2");
  // auto_renew is a plain bool: only 00 and 01.
  Bytes renew = wire::encode(TimeLockCreate{});
  // The five options after it take one byte each when absent, so the flag is the sixth byte from
  // the end. In the 103-byte default encoding that is offset 97.
  const std::size_t auto_renew_at = renew.size() - 6;  // term, notice, estate, challenge, ext follow
  renew[auto_renew_at] = 2;
  EXPECT_EQ(refusal<TimeLockCreate>(renew), "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

// An absent ext is a single zero byte. An empty one is tag 1 and an eight-byte zero length, which
// explains the difference of 8. Treating both alike would lose the distinction on a round trip.
TEST(TransferToLoanOfferLayouts, ExtAbsentAndEmptyStayDistinct) {
  SubmitOraclePrice absent, empty;
  empty.ext = Bytes{};
  Bytes a = wire::encode(absent), e = wire::encode(empty);
  EXPECT_EQ(a.size() + 8, e.size());
  EXPECT_NE(a, e);
  EXPECT_EQ(*wire::decode<SubmitOraclePrice>(e), empty);
  EXPECT_EQ(*wire::decode<SubmitOraclePrice>(a), absent);
}

TEST(TransferToLoanOfferLayouts, UnclaimedForwardToCarriesAnAccount) {
  Bytes b = hex("02000000");
  // Growing the buffer fills the 32 account bytes after the four-byte index 2 with 0x42. Removing
  // one later leaves 31, too few for an account.
  b.resize(4 + 32, 0x42);
  auto d = wire::decode<UnclaimedAction>(b);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->index(), 2u);
  Bytes32 want;
  want.fill(0x42);
  EXPECT_EQ(std::get<2>(*d).value.bytes, want);
  b.pop_back();
  EXPECT_EQ(refusal<UnclaimedAction>(b), "io error: unexpected end of file");
}

TEST(TransferToLoanOfferLayouts, RegistryLayouts) {
  DeactivateSchema d{1};
  // The verb tag is encoded separately and placed in front: 14 is 0E as a four-byte little-endian
  // number, followed by the eight-byte value 1.
  Bytes b = wire::encode(std::uint32_t{14});
  Bytes p = wire::encode(d);
  b.insert(b.end(), p.begin(), p.end());
  EXPECT_EQ(b, hex("0E0000000100000000000000"));

  RegisterSchema s;
  s.provider_class_thresholds.emplace_back("ab", 3);
  // One threshold adds an eight-byte string length, the two characters and a four-byte number. The
  // list's count is present in both sizes and cancels out.
  EXPECT_EQ(wire::encoded_size(s) - wire::encoded_size(RegisterSchema{}), 14u);

  RevealClaim r;
  r.certificates.emplace_back();
  EXPECT_EQ(wire::encoded_size(Certificate{}), 56u);
  EXPECT_EQ(4 + wire::encoded_size(r), 140u);

  RotateProviderKey k{Bytes(1312, 1)};
  // 4 bytes of tag, 8 of length and 1312 of key make 1324.
  EXPECT_EQ(4 + wire::encoded_size(k), 1324u);

  AgentLoanRequest req;
  req.lock_id = "abc";
  Bytes rb = wire::encode(req);
  EXPECT_EQ(Bytes(rb.begin(), rb.begin() + 11), hex("0300000000000000616263"));
}

TEST(TransferToLoanOfferLayouts, InstrumentRefusals) {
  CreateGroupAction g;
  Bytes b = wire::encode(g);
  // The encoding of a default CreateGroupAction ends in a bool, so setting the last byte to 2
  // tests its value, and removing that byte tests the end of input.
  b.back() = 2;
  EXPECT_EQ(refusal<CreateGroupAction>(b), "invalid u8 while decoding bool, expected 0 or 1, found 2");
  b.pop_back();
  EXPECT_EQ(refusal<CreateGroupAction>(b), "io error: unexpected end of file");

  LoanAcceptance acc;
  acc.borrower_signature = Bytes(2420, 9);
  Bytes ab = wire::encode(acc);
  ab.pop_back();
  EXPECT_EQ(refusal<LoanAcceptance>(ab), "io error: unexpected end of file");

  // Tag 1 marks the option as present and the four zero bytes are variant index 0, which has no
  // payload. Twap starts with the same five bytes of tag and index, leaving 13 for its fields.
  EXPECT_EQ(wire::encode(std::optional<HedgeExecution>(hedge_execution::Immediate{})), hex("0100000000"));
  EXPECT_EQ(wire::encoded_size(std::optional<HedgeExecution>(hedge_execution::Twap{})), 18u);
}

}  // namespace
}  // namespace tesmir
