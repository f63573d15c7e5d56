// The governed readers of the meta tree: integers, the two id-to-name registries, the
// faucet dispense requirement, the submission clock with its stored mark, the hybrid
// signature gate of admission and the text of the birth witness refusal.
#include <gtest/gtest.h>

#include "state/engine/governance_fixture.hpp"
#include "state/chain_time.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/faucet_dispense.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/families/governance/readers.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine::testing {
namespace {
namespace governed_readers_cases {

// Hands the bytes of be64_of to `w.put`, which takes text. The string is built from iterators
// because the bytes may hold zeros: be64_text(0) is eight NUL bytes, and a C-string constructor
// would stop at the first.
std::string be64_text(std::uint64_t v) {
  const auto b = be64_of(v);
  return std::string(b.begin(), b.end());
}

// The default is 99, a value that no case stores, so a fallback cannot be mistaken for a parsed
// number. JSON whitespace around the number is accepted; a leading zero, a sign, a fraction, an
// exponent, trailing text or quotes give the default. The last two rows are the edge of the range:
// 2^128 falls back, 2^128 - 1 is read.
TEST(GovernedReadersIntegers, OneUnsignedJsonIntegerOrTheDefault) {
  GovWorld w;
  const u128 max = ~u128{0};
  const struct {
    std::string stored;
    u128 expect;
  } cases[] = {
      {"0", 0},
      {"  12\n", 12},
      {"\t7\r", 7},
      {"012", 99},
      {"-1", 99},
      {"1.0", 99},
      {"1e3", 99},
      {"12x", 99},
      {R"("12")", 99},
      {"", 99},
      {"340282366920938463463374607431768211456", 99},
      {"340282366920938463463374607431768211455", max},
  };
  // `.value()` is taken straight from the result, so a malformed row has to come back as the
  // default and not as an error.
  for (const auto& c : cases) {
    w.put("max_group_members", c.stored);
    EXPECT_TRUE(w.engine->meta_u128_or("max_group_members", 99).value() == c.expect) << '"' << c.stored << '"';
  }
  // An absent row is a different case from the empty string in the table; both end in the default.
  w.put("max_group_members", std::nullopt);
  EXPECT_TRUE(w.engine->meta_u128_or("max_group_members", 99).value() == 99);
}

// Two sorts of fault are told apart. A bad id or name costs just its own entry: in the first row
// id 1 survives, while 0 and 4294967296 (2^32) are out of range. A fault of shape, such as an
// array, a cut-off object or the number 3 in place of a name, empties the whole map. A repeated
// key keeps its last value, and of three spellings of five the plain "5" wins although "05"
// follows it.
TEST(GovernedReadersRegistry, OnlyEntriesWithANonzeroU32IdAndAValidNameSurvive) {
  GovWorld w;
  const struct {
    std::string stored;
    std::map<std::uint32_t, std::string> expect;
  } cases[] = {
      {R"({"0":"zero","1":"ok","2":"Bad","x":"b","4294967296":"c","3":"","4":"a b"})", {{1, "ok"}}},
      {R"({"+5":"plus","5":"plain","05":"padded"})", {{5, "plain"}}},
      {R"({"4294967295":"top","7":"seven","7":"again"})", {{7, "again"}, {4294967295u, "top"}}},
      {R"(["1","ok"])", {}},
      {R"({"1":"ok","2":3})", {}},
      {R"({"1":"ok")", {}},
  };
  // Both loaders get the same text, so a rule changed for one registry and not for the other shows
  // up here.
  for (const auto& c : cases) {
    w.put(kSignalSchemesKey, c.stored);
    w.put(kContractKindsKey, c.stored);
    const auto schemes = w.engine->load_signal_schemes();
    const auto kinds = w.engine->load_contract_kinds();
    ASSERT_TRUE(schemes && kinds) << c.stored;
    EXPECT_EQ(*schemes, c.expect) << c.stored;
    EXPECT_EQ(*kinds, c.expect) << c.stored;
  }
  w.put(kContractKindsKey, R"({"9":"lease"})");
  EXPECT_EQ(*contract_kind_name(*w.db, 9), "lease");
  EXPECT_EQ(*contract_kind_name(*w.db, 0), std::nullopt);

  // A writer never takes an unreadable registry for an empty one.
  w.put(kContractKindsKey, "[");
  // The loaders above turn text that does not parse into an empty map. The strict reader reports
  // Storage for it, so a caller about to rewrite the row can stop.
  auto strict = load_id_name_registry_strict(*w.db, kContractKindsKey);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), ErrorKind::Storage);
}

TEST(GovernedReadersFaucet, TheTypedReadersTakeOnlyTheSlotsClaimedForTheirPurpose) {
  GovWorld w;
  w.put("reserved_bps_00_claim", R"("another_purpose_v1")");
  w.put("reserved_bps_00", "10");
  w.put("reserved_bps_01_claim", R"("faucet_dispense_zone_threshold_1_v1")");
  w.put("reserved_bps_01", "4000");
  // Before the typed readers are in force the claims have no effect: slot 00 counts with its 10
  // although it is claimed for another purpose. Nothing is stored for the third threshold, so 2500
  // is its default.
  auto inactive = w.engine->faucet_dispense_params();
  ASSERT_TRUE(inactive) << inactive.error().message();
  EXPECT_EQ(inactive->zone_thresholds_bps, (std::array<std::uint64_t, 3>{10, 4000, 2500}));

  // The switch is itself a claimed slot: the claim names the purpose and the value 100 gives the
  // instant. With it in force, slot 00 no longer matches its purpose and drops to the default
  // 7500, while slot 01 keeps its 4000.
  w.put("reserved_activation_ts_43_claim", R"("typed_governance_readers_v1")");
  w.put("reserved_activation_ts_43", "100");
  ASSERT_TRUE(*w.engine->typed_governance_readers_active());
  auto active = w.engine->faucet_dispense_params();
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->zone_thresholds_bps, (std::array<std::uint64_t, 3>{7500, 4000, 2500}));
  EXPECT_EQ(active->evals_base, 1u);
  EXPECT_EQ(active->evals_ceiling, 64u);

  // The byte 0xff cannot occur in UTF-8, so this claim is unreadable. That is an error and not a
  // mere mismatch, since falling back to the default would hide a damaged row.
  w.put("reserved_bps_01_claim", "\xff");
  auto unreadable = w.engine->faucet_dispense_params();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Storage);
}

// The clock is the later of the submitted time and the stored mark: 4000 against 5000 gives 5000,
// and 6000 gives 6000. With no mark the floor is 0, so -5 becomes 0.
TEST(GovernedReadersClock, TheStoredMarkIsEightBytesOrAStorageError) {
  GovWorld w;
  w.put(state::kChainTimeHighWaterKey, be64_text(5000));
  EXPECT_EQ(*w.engine->submission_clock(4000), 5000);
  EXPECT_EQ(*w.engine->submission_clock(6000), 6000);
  w.put(state::kChainTimeHighWaterKey, std::nullopt);
  EXPECT_EQ(*w.engine->submission_clock(-5), 0);
  // One byte short and one byte long. The activation check depends on the same clock and has to
  // fail with it; a damaged mark must not read as "not active yet".
  for (std::size_t len : {7u, 9u}) {
    w.put(state::kChainTimeHighWaterKey, std::string(len, '\x01'));
    auto clock = w.engine->submission_clock(100);
    ASSERT_FALSE(clock);
    EXPECT_EQ(clock.error().kind(), ErrorKind::Storage) << clock.error().message();
    auto typed = w.engine->typed_governance_readers_active();
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().kind(), ErrorKind::Storage);
  }
}

TEST(GovernedReadersHybrid, AnActiveHybridAuthorityTakesOneCompositeSignatureOnly) {
  GovWorld w;
  const DevKey& holder = w.keys.at(2);
  w.edit([&](state::StateDb& db) -> Result<void> {
    auto acct = TESMIR_TRY(db.get_account(holder.id));
    auth_policy::HybridSig h;
    h.public_key = holder.public_key;
    h.classical.fill(0x11);
    acct->auth_policy = h;
    return db.put_account(*acct);
  });
  // Returns both outcomes as a TesmirError, admission being an Other error, so that one EXPECT_EQ
  // form covers them. Extra signatures are copies of the first. Just precheck is run, so the calls
  // apply nothing and do not affect each other.
  auto admits = [&](std::size_t signatures) {
    Transaction t = w.tx(holder, {transfer(w.keys[0].id, 1)}, w.next());
    while (t.signatures.size() < signatures) t.signatures.push_back(t.signatures.front());
    auto r = precheck(*w.engine, t);
    return r ? TesmirError::Other(ErrorText("admitted")) : r.error();
  };
  // Before the authority is in force a hybrid policy has no plain signature path at all.
  EXPECT_EQ(admits(1), TesmirError::AuthPolicyViolation());
  // Eight zero bytes set the latch to 0, which puts the authority in force for the transactions
  // here. Two signatures still break the policy; one gets as far as the signature check and fails
  // there.
  w.put(kHybridLatchKey, be64_text(0));
  EXPECT_EQ(admits(2), TesmirError::AuthPolicyViolation());
  EXPECT_EQ(admits(1), TesmirError::InvalidSignature()) << "one signature, but not the composite one";
}

TEST(GovernedReadersWitness, TheFourDescriptionsOfACarriedWitness) {
  const std::string head =
      "birth witness required: this address has no account, and opening one costs a scheme-2 witness of at least 16 "
      "evaluations (at most 64); this vertex carried ";
  const struct {
    std::uint16_t scheme;
    bool shaped;
    std::uint64_t evaluations;
    std::string described;
  } cases[] = {
      {1, false, 0, "a scheme-1 witness"},
      {2, true, 3, "a scheme-2 witness of 3 evaluations"},
      {2, true, 65, "a scheme-2 witness of 65 evaluations"},
      {2, false, 0, "a malformed scheme-2 witness"},
  };
  // The minimum of 16 is an argument, while the 64 in the text is not. The evaluation count is
  // quoted for a well-shaped scheme-2 witness, here 3 (below the minimum) and 65 (above the
  // maximum); the other two descriptions leave it out.
  for (const auto& c : cases) {
    const TesmirError e = birth_witness_refusal(16, c.scheme, c.shaped, c.evaluations);
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_EQ(e.message(), head + c.described);
  }
}

}  // namespace governed_readers_cases
}  // namespace
}  // namespace tesmir::engine::testing
