/*
 * Pins the stored byte form of an account record: its layout, its sizes, and the exact error text
 * when bytes do not decode. Two helpers build small accounts, which the tests encode, alter at a
 * computed offset and decode again. Numbers are little-endian, an option starts with a one-byte
 * tag, a variant with a u32 tag, and a string or key with a u64 length. Fields before a given one
 * can vary in length, so its position is taken from the account being encoded rather than written
 * as a constant.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "state/records_fixture.hpp"
#include "state/records/account.hpp"

namespace tesmir::records {
namespace {

using namespace test;

Account single_sig(std::size_t key_len) {
  Account a;
  // The bytes run from 1 to 32, so a shifted or reversed id would not compare equal.
  for (std::size_t i = 0; i < 32; ++i) a.account_id.bytes[i] = static_cast<std::uint8_t>(i + 1);
  a.auth_policy = auth_policy::SingleSig{Bytes(key_len, 0xA5)};
  return a;
}

// The numbers differ from each other and so do the two bools, so that swapped fields show up in a
// round trip.
Account with_savings(std::optional<StorageCommitment> commitment) {
  Account a = single_sig(0);
  a.savings_lock = SavingsLock{7, 8, 9, true, false, std::move(commitment)};
  return a;
}

TEST(AccountRecord, LayoutOfASingleKeyAccount) {
  const Account a = single_sig(1312);
  const Bytes b = encode_account(a);
  // 197 bytes for the account with an empty key, plus the 1312 bytes of this key.
  ASSERT_EQ(b.size(), 1509u);
  EXPECT_EQ(encode_account(single_sig(0)).size(), 197u);
  // Id, balance, then the policy's u32 tag 0 and the key's u64 length.
  EXPECT_EQ(std::memcmp(b.data(), a.account_id.bytes.data(), 32), 0);
  EXPECT_EQ(b[48], 0);
  // 1312 is 0x0520, stored low byte first: 0x20, then 0x05.
  EXPECT_EQ(b[52], 0x20);
  EXPECT_EQ(b[53], 0x05);
  auto back = decode_account(b);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(*back, a);
}

TEST(AccountRecord, TrailingBytesAreIgnoredAndEveryCutIsAnUnexpectedEnd) {
  Account a = with_savings(StorageCommitment{storage_tier::InTransitToHot{{}, 5}, 1, 2, FetchStampedNonce{3, {}, 4}, 6});
  a.tithe_splits = {TitheSplit{{}, 10}};
  // The record's last field is made present, so the cuts below also fall inside its 16 bytes. The
  // nested options and the split list are filled for the same reason.
  a.xqv_amount = 0;
  Bytes b = encode_account(a);
  Bytes longer = b;
  longer.insert(longer.end(), {1, 2, 3, 4});
  ASSERT_EQ(decode_account(longer).value(), a);
  // Starts at no bytes at all and stops one short of the whole. No cut may pass as an older or
  // shorter record with defaults filled in.
  for (std::size_t n = 0; n < b.size(); ++n) {
    ASSERT_EQ(detail_of(decode_account(std::span(b.data(), n))), kEnd) << "cut at " << n;
  }
}

TEST(AccountRecord, RefusesOutOfRangeTagsAndBytes) {
  const Account plain = single_sig(0);
  const Account saved = with_savings(StorageCommitment{storage_tier::Hot{}, 0, 0, std::nullopt, 0});
  struct Case {
    const char* what;
    const Account* account;
    std::size_t offset;
    std::uint8_t byte;
    std::string_view text;
  };
  // Offset of the lock's own option tag. From there: tag 1, u64 8 and two u128 32 make 41, the
  // first bool; the second is at 42, the commitment's tag at 43 and the tier's u32 tag at 44.
  const std::size_t savings_at = field_offset<16>(saved);
  const Case cases[] = {
      {"auth policy tag 4", &plain, field_offset<2>(plain), 4,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"restriction option tag 2", &plain, field_offset<4>(plain), 2, "tag for enum is not valid, found 2"},
      {"xqv option tag 2", &plain, field_offset<34>(plain), 2, "tag for enum is not valid, found 2"},
      {"require_payment_reference 2", &plain, field_offset<19>(plain), 2,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      // proven_shard_bytes, two u128: the lock's bools start 41 bytes after its tag.
      {"invested 2", &saved, savings_at + 41, 2, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"storage tier tag 4", &saved, savings_at + 44, 4,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
  };
  for (const Case& c : cases) {
    Bytes b = encode_account(*c.account);
    // Keeps the write below inside the buffer if the layout ever shrinks.
    ASSERT_LT(c.offset, b.size()) << c.what;
    b[c.offset] = c.byte;
    EXPECT_EQ(detail_of(decode_account(b)), c.text) << c.what;
  }
}

TEST(AccountRecord, UnicodeOfTheFiatHintIsChecked) {
  Account a = single_sig(0);
  a.preferred_fiat_currency = "U";
  Bytes b = encode_account(a);
  // Skips the option tag (1 byte) and the length (8 bytes) to reach the U itself.
  b[field_offset<12>(a) + 9] = 0xFF;
  EXPECT_EQ(detail_of(decode_account(b)), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(AccountRecord, OptionalAmountsAndSavingsLockSizes) {
  Account a = single_sig(0);
  const std::size_t base = encode_account(a).size();
  a.xqv_amount = 0;
  Bytes b = encode_account(a);
  // The absent tag is already counted in the base size, so a present amount adds only its u128.
  // Zero and absent must stay distinct.
  EXPECT_EQ(b.size(), base + 16);
  EXPECT_EQ(decode_account(b).value().xqv_amount, std::optional<u128>(0));
  a.xqv_amount.reset();
  EXPECT_EQ(encode_account(a).back(), 0);

  const Account none = with_savings(std::nullopt);
  const Bytes nb = encode_account(none);
  EXPECT_EQ(nb.size(), base + 42 + 1);
  EXPECT_EQ(nb[field_offset<16>(none) + 43], 0);  // the commitment's absent tag closes the lock

  const Account full = with_savings(StorageCommitment{storage_tier::TermWithUpdateRight{}, 1, 2, FetchStampedNonce{}, 3});
  // 42 is the lock's u64, two u128 and two bools, and 1 the commitment's tag. The tier with its
  // terms takes 88; two u64 times, a u128 and the challenge's tag take 33; the challenge takes 8 +
  // 32 + 8.
  EXPECT_EQ(encode_account(full).size(), base + 42 + 1 + 88 + 33 + 48);
  EXPECT_EQ(decode_account(encode_account(full)).value(), full);
}

TEST(AccountRecord, ContentIsNotValidated) {
  Account a = single_sig(3);
  // Nine signatures asked of two keys, one of them empty, and splits adding up to 80,964 basis
  // points all decode. Such rules are not the codec's, so a decoded account may break them.
  a.auth_policy = auth_policy::MultiSig{9, 0, {Bytes{}, Bytes{1}}};
  for (std::uint16_t i = 0; i < 9; ++i) a.tithe_splits.push_back(TitheSplit{{}, static_cast<std::uint16_t>(9000 - i)});
  EXPECT_EQ(decode_account(encode_account(a)).value(), a);
}

TEST(AccountRecord, PolicyAndOptionStringWritersMatchTheRecordBytes) {
  const Account a = single_sig(5);
  Bytes policy;
  encode_auth_policy(a.auth_policy, policy);
  const Bytes b = encode_account(a);
  // The policy follows the 32-byte id and the 16-byte balance.
  EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 48 + policy.size()), policy);
  Bytes s;
  codec_write_option_string(std::nullopt, s);
  // Appends to what is already in the buffer, so the absent string's single 0 stays in front.
  codec_write_option_string(std::string("USD"), s);
  EXPECT_EQ(s, (Bytes{0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 'U', 'S', 'D'}));
}

TEST(AccountRecord, RandomRoundTrips) {
  // A fixed seed, so that a failing round comes up again on the next run.
  tesmir::test::Rng rng(130);
  for (int i = 0; i < 300; ++i) {
    const auto a = tesmir::test::random_value<Account>(rng);
    const Bytes b = encode_account(a);
    ASSERT_EQ(b.size(), wire::encoded_size(a));
    auto back = decode_account(b);
    ASSERT_TRUE(back) << back.error().detail;
    ASSERT_EQ(*back, a);
    ASSERT_EQ(encode_account(*back), b);
  }
}

}  // namespace
}  // namespace tesmir::records
