/*
 * Checks the exact JSON text stored for a lock's descriptive metadata, and the arithmetic of a
 * savings balance split into principal and yield. The metadata tests build envelopes by hand,
 * compare the stored string byte for byte, then parse it back and expect an equal value. Another
 * test gathers the envelope from a TimeLockCreate, which shows which of its fields are kept. The
 * savings test runs withdrawals and credits on a small local struct and compares both balances
 * after success and after refusal.
 */
#include "core/lock_metadata.hpp"

#include <gtest/gtest.h>

#include "core/savings_custody.hpp"

namespace tesmir {
namespace {

// The sum is narrowed to a byte here, while byte_list prints it as an int. The two agree only
// while first + 31 stays within 255, so `first` must be at most 224; the largest used is 100,
// giving 100 to 131.
TxId id_of(std::uint8_t first) {
  TxId id;
  for (std::size_t i = 0; i < 32; ++i) id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

std::string byte_list(std::uint8_t first) {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(first + i);
  return s + "]";
}

TEST(LockMetadata, StoredTextIsExact) {
  LockMetadataV1 empty;
  EXPECT_TRUE(empty.is_empty());
  // With no member set there is no text at all, rather than an envelope holding only the version.
  EXPECT_EQ(empty.to_stored_string(), std::nullopt);

  LockMetadataV1 small;
  small.grantor_intent = "intent";
  small.risk_level = 7;
  EXPECT_EQ(small.to_stored_string(), R"({"v":1,"grantor_intent":"intent","risk_level":7})");

  LockMetadataV1 user_only;
  // The user text is opaque. It is stored as a JSON string and not parsed, so broken JSON is
  // accepted and comes back unchanged.
  user_only.user = "not json {{{";
  EXPECT_EQ(user_only.to_stored_string(), R"({"v":1,"user":"not json {{{"})");
  user_only.user = "a\"b\\c\nd\x01";
  EXPECT_EQ(user_only.to_stored_string(), R"({"v":1,"user":"a\"b\\c\nd\u0001"})");

  LockMetadataV1 tranche;
  tranche.terms_visibility = TermsVisibility::Public;
  // An absent collateral claim is written as an explicit null inside tranche_info, whereas absent
  // members of the envelope and of `reserved` are left out.
  tranche.tranche_info = TrancheInfo{id_of(0), 2, 5, ClaimType::YieldOnly, std::nullopt};
  EXPECT_EQ(tranche.to_stored_string(),
            R"({"v":1,"terms_visibility":"Public","tranche_info":{"parent_obligation_id":)" + byte_list(0) +
                R"(,"tranche_number":2,"tranche_total":5,"claim_type":"YieldOnly","claim_on_collateral":null}})");

  LockMetadataV1 reserved;
  reserved.reserved = ReservedConditionV0{};
  reserved.reserved->condition_type = "OracleTrigger";
  reserved.reserved->min_attestors_bp = 5000;
  EXPECT_EQ(reserved.to_stored_string(),
            R"({"v":1,"reserved":{"condition_type":"OracleTrigger","min_attestors_bp":5000}})");
  // A present `reserved` with nothing set still counts as content and is stored as {}. This value
  // also goes through the round trip below, so {} must parse back as present, not absent.
  reserved.reserved = ReservedConditionV0{};
  EXPECT_FALSE(reserved.is_empty());
  EXPECT_EQ(reserved.to_stored_string(), R"({"v":1,"reserved":{}})");

  LockMetadataV1 full;
  full.beneficiary_description = "for Ada";
  full.beneficiary_package = Bytes{1, 2, 255};
  full.terms_visibility = TermsVisibility::Private;
  full.grantor_intent = "education";
  full.risk_level = 100;
  full.investment_exclusions = "tobacco,arms";
  full.grantor_axiom_consent_hash = "ab12";
  full.tranche_info = TrancheInfo{id_of(10), 1, 1, ClaimType::Whole, id_of(100)};
  // The values are given by position, so reordering the struct's members would change what each
  // one means here.
  full.reserved = ReservedConditionV0{"OracleTrigger", "QV/USD", 250, "below", 6000,
                                      std::vector<std::string>{"h1", "h2"}, "inst-9"};
  full.user = "{\"note\":1}";
  EXPECT_EQ(full.to_stored_string(),
            R"({"v":1,"beneficiary_description":"for Ada","beneficiary_package":[1,2,255],"terms_visibility":"Private",)"
            R"("grantor_intent":"education","risk_level":100,"investment_exclusions":"tobacco,arms",)"
            R"("grantor_axiom_consent_hash":"ab12","tranche_info":{"parent_obligation_id":)" +
                byte_list(10) + R"(,"tranche_number":1,"tranche_total":1,"claim_type":"Whole","claim_on_collateral":)" +
                byte_list(100) +
                R"(},"reserved":{"condition_type":"OracleTrigger","oracle_pair":"QV/USD","oracle_trigger_threshold_bp":250,)"
                R"("oracle_trigger_direction":"below","min_attestors_bp":6000,"required_hedge_ids":["h1","h2"],)"
                R"("linked_instrument_id":"inst-9"},"user":"{\"note\":1}"})");

  // The display reader gives the envelope back, and tolerates what later versions may do.
  for (const auto* m : {&small, &user_only, &tranche, &reserved, &full}) {
    // `empty` is left out of the loop because it has no stored string to dereference.
    auto back = LockMetadataV1::parse(*m->to_stored_string());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *m) << *m->to_stored_string();
  }
  // A higher version is kept as read and the unknown member is skipped, nested values included. A
  // missing version reads as 1. Wrong types, a top level that is not an object, and cut-off text
  // are still refused.
  auto later = LockMetadataV1::parse(R"({"v":3,"grantor_intent":"x","new_member":[1,{}]})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->v, 3u);
  EXPECT_EQ(later->grantor_intent, "x");
  auto no_version = LockMetadataV1::parse(R"({"risk_level":4})");
  ASSERT_TRUE(no_version);
  EXPECT_EQ(no_version->v, 1u);
  EXPECT_FALSE(LockMetadataV1::parse("[1]"));
  EXPECT_FALSE(LockMetadataV1::parse(R"({"risk_level":"high"})"));
  EXPECT_FALSE(LockMetadataV1::parse("{"));
}

TEST(LockMetadata, GatheredFromTheLockAction) {
  TimeLockCreate a;
  EXPECT_EQ(LockMetadataV1::from_time_lock(a).to_stored_string(), std::nullopt);
  a.grantor_intent = "intent";
  a.risk_level = 7;
  // The action's lock_metadata becomes the envelope's `user` member, while its memo is left out of
  // the stored text.
  a.lock_metadata = "free text";
  a.memo = "not descriptive metadata";
  EXPECT_EQ(LockMetadataV1::from_time_lock(a).to_stored_string(),
            R"({"v":1,"grantor_intent":"intent","risk_level":7,"user":"free text"})");
  // These are flat fields on the action. Setting them makes `reserved` appear; the text just
  // above, gathered before they were set, has no such member.
  a.min_attestors_bp = 5000;
  a.condition_type = "OracleTrigger";
  auto m = LockMetadataV1::from_time_lock(a);
  ASSERT_TRUE(m.reserved);
  EXPECT_EQ(m.reserved->min_attestors_bp, 5000u);
  EXPECT_EQ(m.reserved->condition_type, "OracleTrigger");
}

TEST(SavingsCustody, PrincipalFirstAndNothingChangesOnRefusal) {
  // A local type can be passed because the custody functions are templates; they reach the
  // balances by these member names. The first is the principal and the second the yield.
  struct Lock {
    u128 mint_authority_pledged_velkins;
    u128 shared_yield_velkins;
  };
  struct Case {
    const char* name;
    u128 principal, yield, amount;
    std::optional<std::string> refusal;
    u128 principal_after, yield_after;
  };
  // Principal is spent first: taking 7 from 5 and 5 uses all the principal and 2 of the yield,
  // leaving 0 and 3. The total is formed before the amount is compared with it, so U128_MAX plus 1
  // is refused even though the principal alone would cover a withdrawal of 1.
  const Case cases[] = {
      {"1 from yield alone", 0, 5, 1, std::nullopt, 0, 4},
      {"7 across both", 5, 5, 7, std::nullopt, 0, 3},
      {"exactly everything", 5, 5, 10, std::nullopt, 0, 0},
      {"principal only", 9, 5, 4, std::nullopt, 5, 5},
      {"11 of 10", 5, 5, 11, "Insufficient savings balance", 5, 5},
      {"zero", 5, 5, 0, "Savings withdrawal must be positive", 5, 5},
      {"sum overflows", U128_MAX, 1, 1, "arithmetic overflow: savings principal plus realized interest would overflow",
       U128_MAX, 1},
      {"sum overflows, any amount", U128_MAX - 3, 9, U128_MAX,
       "arithmetic overflow: savings principal plus realized interest would overflow", U128_MAX - 3, 9},
  };
  for (const auto& c : cases) {
    Lock lock{c.principal, c.yield};
    auto r = withdraw_velkins(lock, c.amount);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
    EXPECT_TRUE(lock.mint_authority_pledged_velkins == c.principal_after) << c.name;
    EXPECT_TRUE(lock.shared_yield_velkins == c.yield_after) << c.name;
  }

  Lock lock{3, 4};
  ASSERT_TRUE(credit_realized_yield(lock, 6));
  EXPECT_TRUE(lock.shared_yield_velkins == 10 && lock.mint_authority_pledged_velkins == 3);
  // A credit that would pass the top of the range is refused and leaves the yield as it was.
  lock.shared_yield_velkins = U128_MAX;
  auto over = credit_realized_yield(lock, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TesmirError::ArithmeticOverflow("savings shared-yield credit"));
  EXPECT_TRUE(lock.shared_yield_velkins == U128_MAX);
}

}  // namespace
}  // namespace tesmir
