// Stated lengths of the transaction and its body, the action enumeration, the encoder's
// worked counts for nested records and the field readers' size counters.
#include <gtest/gtest.h>

#include "core/stated_sizes.hpp"

namespace tesmir::stated_sizes {
namespace {

// ---------------------------------------------------------------------------------------
// The transaction, its body and the fields reachable from them.

Transaction empty_transaction() {
  // A default Transaction is not the smallest one, because its witness already carries eight
  // bytes. Rows that state a base plus an increment start from this value instead, so a changed
  // default witness does not shift them all.
  Transaction tx;
  // Scheme 0 with no bytes leaves only the fixed part of the witness in the count. That gives the
  // base of 141, against 149 for the default witness: 141 + 8.
  tx.pow_witness = PowWitness{0, {}};
  return tx;
}

// Adds rows for whole transactions, for their bodies and for a few records found inside them, then
// checks three encodings byte by byte. Sizes are written as a base plus what the row changes, so a
// failing row points at the field responsible. The bases are 141 for the empty transaction and 72
// for its body.
void transaction_rows(Table& t) {
  const Transaction empty = empty_transaction();
  Transaction defaults;  // the default witness: scheme 1, eight zero bytes
  // Builds a variant of the empty transaction with one thing changed. The setter runs at once,
  // before the lambda returns, so a setter that captures params by reference stays valid.
  auto with = [&](auto set) {
    // Each variant needs its own copy: changing the shared base would carry one row's field into
    // the next and break the sums.
    Transaction tx = empty;
    set(tx);
    return tx;
  };
  // Starts from the default witness, which is replaced below before anything is measured.
  Transaction one;
  // The parent adds 32 bytes and the Transfer 59, so the body grows from 72 to 72 + 32 + 59 = 163.
  // Witness and signature do not appear in that sum; they count only towards the whole
  // transaction, where they make up the remaining 3990 - 141 - 91 = 3758 bytes.
  one.parents = {TxId{b32(1)}};
  one.actions.emplace_back(Transfer{});
  one.pow_witness = PowWitness::blake3_nonce(1);
  one.signatures.push_back(TaggedSignature::ml_dsa_44(key(), sig()));
  // Three bytes of params cost eleven more than none, an eight-byte length and the content. The
  // Suite record thus goes from 17 to 25 + 3 = 28.
  const Bytes params = {1, 2, 3};

  // An absent option already costs one presence byte, which is part of the base. Setting
  // expires_at therefore adds 8, not 9. The external witness row shows the same from the other
  // side: present and empty it takes 13, so the body is 72 - 1 + 13 = 84. A scheme likewise
  // replaces the four-byte SingleSig in the base, so MultiSig at 12 adds 8 and Suite at 17 adds
  // 13.
  t.add({
      stated_tx("empty transaction", empty, 141),
      stated_body("empty transaction's body", empty, 72),
      stated_tx("empty transaction, default witness", defaults, 149),
      stated_tx("one parent, one Transfer, one ML-DSA-44 signature", one, 3990),
      stated_body("its body", one, 163),
      stated_tx("client_ref present", with([](Transaction& x) { x.client_ref = Bytes16{}; }), 141 + 16),
      stated_tx("expires_at present", with([](Transaction& x) { x.expires_at = 1; }), 141 + 8),
      stated_tx("beacon_epoch present", with([](Transaction& x) { x.beacon_epoch = 1; }), 141 + 8),
      stated_tx("sender_public_key present", with([](Transaction& x) { x.sender_public_key = key(); }),
                141 + 8 + kKeyLen),
      stated_tx("external_witness of 5 bytes",
                with([](Transaction& x) { x.external_witness = ExternalWitness::create(1, Bytes(5, 9)); }),
                141 + 4 + 8 + 5),
      stated_body("body, external witness present and empty",
                  with([](Transaction& x) { x.external_witness = ExternalWitness::create(1, {}); }), 72 - 1 + 13),
      stated_body("body, MultiSig", with([](Transaction& x) { x.auth_scheme = auth_scheme::MultiSig{2, 3}; }), 72 + 8),
      stated_body("body, Suite without params", with([](Transaction& x) { x.auth_scheme = auth_scheme::Suite{}; }),
                  72 + 13),
      stated_body("body, Suite with 3 bytes of params",
                  with([&](Transaction& x) { x.auth_scheme = auth_scheme::Suite{7, 1, 1, params}; }), 72 + 21 + 3),
      stated_body("body, one parent", with([](Transaction& x) { x.parents.resize(1); }), 72 + 32),
      stated_record("AuthScheme SingleSig", AuthScheme{auth_scheme::SingleSig{}}, 4),
      stated_record("AuthScheme MultiSig", AuthScheme{auth_scheme::MultiSig{}}, 12),
      stated_record("AuthScheme Suite, no params", AuthScheme{auth_scheme::Suite{}}, 17),
      stated_record("AuthScheme Suite, 3-byte params", AuthScheme{auth_scheme::Suite{1, 1, 1, params}}, 25 + 3),
      stated_record("external witness present and empty", std::optional<ExternalWitness>(ExternalWitness{}), 13),
      stated_record("u128 1", u128{1}, 16),
  });
  // A size cannot reveal swapped fields or byte order, so this compares the bytes themselves. The
  // three fields hold different values, 7, 9 and 1, so exchanging two of them would show. The
  // leading 2 is the tag of Suite and the last 00 marks absent params: 4 + 3 * 4 + 1 = 17 bytes.
  EXPECT_EQ(wire::encode(AuthScheme{auth_scheme::Suite{7, 9, 1, std::nullopt}}),
            hex("02000000 07000000 09000000 01000000 00"));
  // Least significant byte first, over the full 16 bytes.
  EXPECT_EQ(wire::encode(u128{1}), hex("01000000000000000000000000000000"));
  // Bit 64 falls in the ninth byte. This catches an encoder that writes the two 64-bit halves in
  // the wrong order, or that drops the upper one.
  EXPECT_EQ(wire::encode(u128{1} << 64), hex("00000000000000000100000000000000"));
}

// ---------------------------------------------------------------------------------------
// The action enumeration and the encoder's worked counts.

void enumeration_rows(Table& t) {
  // With no memo a Transfer is 59 bytes, one of them the presence byte. A memo of two bytes turns
  // that one into 1 + 8 + 2, hence 58 + 9 + 2 = 69.
  Transfer memo;
  memo.memo = "ab";
  Transfer every;
  // An empty text is still a present one: it costs nine bytes, presence and a zero length, where
  // an absent memo costs one.
  every.memo = "";
  // These four options add just their payloads, 8 + 4 + 8 + 32 = 52, since their presence bytes
  // are already within the 58. The total is 58 + 9 + 52 = 119.
  every.pay_as_amount_cents = 1;
  every.pay_as = PayAsDenomination::FixedQV;
  every.offer_window_secs = 2;
  every.payment_reference = b32(3);
  // Totals include the four-byte tag that selects the action, so a stated size of 4 leaves no room
  // for fields. A covenant with a 48-byte header is tag, length and content: 4 + 8 + 48 = 60.
  t.add({
      minimal(129, 4),
      minimal(14, 12),
      minimal(77, 12),
      minimal(78, 12),
      minimal(227, 4 + 659),
      minimal(228, 4 + 659),
      minimal(0, 59),
      verb("Transfer, 2-byte memo", memo, 58 + 9 + 2),
      verb("Transfer, every option present", every, 58 + 9 + 8 + 4 + 8 + 32),
      minimal(2, 36),
      minimal(4, 36),
      minimal(3, 52),
      verb("AttentionCovenant, bare 48-byte header", AttentionCovenant{Bytes(48, 1)}, 60),
      verb("EntropyCovenant, bare 48-byte header", EntropyCovenant{Bytes(48, 1)}, 60),
      verb("LineageCovenant, bare 48-byte header", LineageCovenant{Bytes(48, 1)}, 60),
  });
}

// ---------------------------------------------------------------------------------------
// The encoder's worked counts for nested records.

void nested_record_rows(Table& t) {
  // The value's type is deduced from the argument, so rows wrap an alternative in its enclosing
  // type, as in RegistryOp{Remove{...}}. Passing the bare alternative would measure a different
  // type, without the choice around it.
  auto part = [](std::string what, auto value, std::size_t n) { return stated_record(std::move(what), value, n); };
  using namespace registry_op;
  // An Upsert with a single attribute named "n", so rows differ in the attribute value alone. The
  // fixed part is tag, two texts and list count, 4 + 8 + 2 + 8 + 3 + 8 = 33. The name adds 8 + 1
  // and the value its own tag and content; for a Bool that is 4 + 1, giving 47.
  auto upsert = [](AttributeValue v) { return RegistryOp{Upsert{"ab", "cde", {{std::string("n"), std::move(v)}}}}; };
  // A full array of 32 zero bytes, not an absent value: its row counts 4 + 32 = 36 for the
  // attribute value.
  Bytes32 none{};
  // Nested choices keep their own tags: RegistryWrite puts 4 bytes before the 25 of the Remove
  // inside it. A choice takes the size of the alternative held, with no padding to the largest, so
  // FeeSplit is 44 with Flat and 38 with Bps. Nested options each have a presence byte, which
  // keeps three states apart: absent is 1, present but cleared 1 + 1 = 2, set 1 + 1 + 32 = 34.
  // Lists begin with an eight-byte count, even when empty.
  t.add({
      part("Remove, texts of 2 and 3", RegistryOp{Remove{"ab", "cde"}}, 20 + 5),
      part("Upsert, no attributes", RegistryOp{Upsert{"ab", "cde", {}}}, 28 + 5),
      part("Upsert Bool", upsert(attribute_value::Bool{}), 28 + 5 + 8 + 1 + 5),
      part("Upsert U64", upsert(attribute_value::U64{}), 28 + 5 + 8 + 1 + 12),
      part("Upsert I64", upsert(attribute_value::I64{}), 28 + 5 + 8 + 1 + 12),
      part("Upsert U128", upsert(attribute_value::U128{}), 28 + 5 + 8 + 1 + 20),
      part("Upsert Bytes32", upsert(attribute_value::Bytes32{none}), 28 + 5 + 8 + 1 + 36),
      part("Upsert AccountId", upsert(attribute_value::AccountId{}), 28 + 5 + 8 + 1 + 36),
      part("Upsert Bytes of 3", upsert(attribute_value::Bytes{Bytes(3, 1)}), 28 + 5 + 8 + 1 + 12 + 3),
      part("Upsert String of 3", upsert(attribute_value::String{"xyz"}), 28 + 5 + 8 + 1 + 12 + 3),
      part("Upsert OneOf of 3", upsert(attribute_value::OneOf{"xyz"}), 28 + 5 + 8 + 1 + 12 + 3),
      part("effect Advisory", GovernanceEffect{governance_effect::Advisory{}}, 4),
      part("effect ParamUpdate \"abc\"", GovernanceEffect{governance_effect::ParamUpdate{"abc", 1, {}}}, 29 + 3),
      part("effect ParamUpdate, activation", GovernanceEffect{governance_effect::ParamUpdate{"abc", 1, 5}}, 29 + 3 + 8),
      part("effect VerbDisable", GovernanceEffect{governance_effect::VerbDisable{}}, 7),
      part("effect VerbEnable, activation", GovernanceEffect{governance_effect::VerbEnable{1, 2}}, 7 + 8),
      part("effect RegistryWrite Remove", GovernanceEffect{governance_effect::RegistryWrite{Remove{"ab", "cde"}}},
           4 + 20 + 5),
      part("retention Until", NamespaceRetention{namespace_retention::Until{}}, 12),
      part("retention Permanent", NamespaceRetention{namespace_retention::Permanent{}}, 4),
      part("retention Compact, two limits and a 3-byte ext",
           NamespaceRetention{namespace_retention::Compact{1, std::nullopt, 2, 0, Bytes(3, 0)}}, 9 + 16 + 9 + 3),
      part("retention PerWriterLatest, both options",
           NamespaceRetention{namespace_retention::PerWriterLatest{1, 2, 0, std::nullopt}}, 8 + 8 + 1 + 1),
      part("optional retention absent", std::optional<NamespaceRetention>{}, 1),
      part("optional retention Permanent", std::optional<NamespaceRetention>{namespace_retention::Permanent{}}, 5),
      part("release Time", ReleaseCondition{release_condition::Time{}}, 12),
      part("release ToRelicHolder", ReleaseCondition{release_condition::ToRelicHolder{}}, 36),
      part("release Conditional, keys of 3 and 4, type \"ab\"",
           ReleaseCondition{release_condition::Conditional{{Bytes(3, 1), Bytes(4, 1)}, 1, 2, "ab"}},
           24 + 11 + 12 + 9 + 2),
      part("rotation SetPrimary, none", GuardianRotationOp{guardian_rotation_op::SetPrimary{}}, 5),
      part("rotation SetAlternate, 3-byte key", GuardianRotationOp{guardian_rotation_op::SetAlternate{Bytes(3, 1)}},
           13 + 3),
      part("rotation SetGuardianUntil, none", GuardianRotationOp{guardian_rotation_op::SetGuardianUntil{}}, 5),
      part("rotation SetGuardianUntil", GuardianRotationOp{guardian_rotation_op::SetGuardianUntil{1}}, 13),
      part("rotation SetExecutorThreshold", GuardianRotationOp{guardian_rotation_op::SetExecutorThreshold{1}}, 6),
      part("rotation Resign", GuardianRotationOp{guardian_rotation_op::Resign{}}, 4),
      part("policy SingleSig, 3-byte key", AuthPolicy{auth_policy::SingleSig{Bytes(3, 1)}}, 12 + 3),
      part("policy MultiSig of keys of 3 and 4", AuthPolicy{auth_policy::MultiSig{1, 2, {Bytes(3, 1), Bytes(4, 1)}}},
           20 + 11 + 12),
      part("policy Group", AuthPolicy{auth_policy::Group{}}, 36),
      part("policy HybridSig, 3-byte key", AuthPolicy{auth_policy::HybridSig{Bytes(3, 1), {}}}, 44 + 3),
      part("charge-off reason, field-less", ChargeOffReason{charge_off_reason::BorrowerDeceased{}}, 4),
      part("charge-off reason Other \"abc\"", ChargeOffReason{charge_off_reason::Other{"abc"}}, 12 + 3),
      part("termination reason Other \"abc\"", TerminationReason{termination_reason::Other{"abc"}}, 12 + 3),
      part("trigger LenderOffer", ExtensionTrigger{extension_trigger::LenderOffer{}}, 45),
      part("trigger BorrowerRequest", ExtensionTrigger{extension_trigger::BorrowerRequest{}}, 37),
      part("trigger OracleCondition \"a\" \"bc\"", ExtensionTrigger{extension_trigger::OracleCondition{"a", "bc"}},
           20 + 3),
      part("election of a 3-byte address", DisbursementElection{disbursement_election::Usdc{"xyz"}}, 12 + 3),
      part("payment stage", LoanPaymentStage{}, 28),
      part("empty media list", std::vector<MediaRef>{}, 8),
      part("media list of two", std::vector<MediaRef>(2), 8 + 2 * 48),
      part("DagAssetRef present", std::optional<DagAssetRef>{DagAssetRef{}}, 37),
      part("AntiSnipeConfig present", std::optional<AntiSnipeConfig>{AntiSnipeConfig{}}, 10),
      part("FeeSplit Flat", FeeSplit{{}, fee_amount::Flat{}}, 44),
      part("FeeSplit Bps", FeeSplit{{}, fee_amount::Bps{}}, 38),
      part("doubly optional id, absent", std::optional<std::optional<Bytes32>>{}, 1),
      part("doubly optional id, cleared", std::optional<std::optional<Bytes32>>{std::optional<Bytes32>{}}, 2),
      part("doubly optional id, set", std::optional<std::optional<Bytes32>>{std::optional<Bytes32>{b32(1)}}, 34),
      part("list of account and u64 pairs", std::vector<std::tuple<AccountId, std::uint64_t>>(2), 8 + 2 * 40),
      part("empty list", std::vector<std::string>{}, 8),
      part("optional text absent", std::optional<std::string>{}, 1),
  });
}

// ---------------------------------------------------------------------------------------
// The field readers' size counters of stored records.

using test::High;
using test::TaggedU64;

// Covers the counter that the field readers use, not the encoder. The expected widths follow the
// same rules as the encoded records above: eight bytes for a list count, one for presence, four
// for a tag.
void size_counter_rows(Table& t) {
  // Each call makes a new budget and counter, so totals do not add up from row to row.
  auto counted = [](auto value) {
    // All bits set is the largest 64-bit value, so the limit plays no part in these small counts.
    std::uint64_t budget = ~std::uint64_t{0};
    wire::SizeBudget counter(budget);
    // A failed expectation does not stop the test; the total is still returned and gets its row in
    // the table.
    EXPECT_TRUE(counter.count(value));
    return static_cast<std::size_t>(counter.total());
  };
  using Triple = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;
  // Counts are encoded widths, not sizes in memory. A (u64, bool) pair is 9 bytes without padding,
  // so three take 8 + 3 * 9 = 35, and two triples take 8 + 2 * 20 = 48. A present tagged u64 is 1
  // + 4 + 8 = 13.
  t.add({
      stated_count("array of 32", counted(Bytes32{}), 32),
      stated_count("u32", counted(std::uint32_t{}), 4),
      stated_count("enumeration tag", counted(MaturityMode::Perpetual), 4),
      stated_count("u16", counted(std::uint16_t{}), 2),
      stated_count("(u64, bool) list of three", counted(std::vector<std::pair<std::uint64_t, bool>>(3)), 8 + 27),
      stated_count("(u64, u64, u32) list of two", counted(std::vector<Triple>(2)), 8 + 40),
      stated_count("optional tagged u64 absent", counted(std::optional<TaggedU64>{}), 1),
      stated_count("optional tagged u64 present", counted(std::optional<TaggedU64>{High{}}), 13),
      stated_count("list of two arrays of 32", counted(std::vector<Bytes32>(2)), 8 + 64),
      stated_count("optional array of 32 absent", counted(std::optional<Bytes32>{}), 1),
      stated_count("optional array of 32 present", counted(std::optional<Bytes32>{Bytes32{}}), 33),
      stated_count("byte list of 5", counted(Bytes(5, 0)), 8 + 5),
      stated_count("u8", counted(std::uint8_t{}), 1),
      stated_count("u64", counted(std::uint64_t{}), 8),
      stated_count("optional u64 present", counted(std::optional<std::uint64_t>{1}), 9),
      stated_count("optional u128 present", counted(std::optional<u128>{1}), 17),
      stated_count("array of 20", counted(Bytes20{}), 20),
      stated_count("u128", counted(u128{}), 16),
  });
}

// The byte comparisons at the end of transaction_rows run while the table is being filled, so they
// report before the sizes are checked.
TEST(StatedSizes, TransactionAndItsBody) {
  Table table;
  transaction_rows(table);
  // Must follow the filling call, since a table handed over earlier would hold no rows to check.
  expect_as_stated(table);
}

// Each test fills a table of its own, so the tests can run alone or in any order.
TEST(StatedSizes, ActionEnumeration) {
  Table table;
  enumeration_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, NestedRecords) {
  Table table;
  nested_record_rows(table);
  expect_as_stated(table);
}

// A value the counter refuses is reported while the rows are built, ahead of the comparison of
// totals.
TEST(StatedSizes, FieldReaderCounts) {
  Table table;
  size_counter_rows(table);
  expect_as_stated(table);
}

}  // namespace
}  // namespace tesmir::stated_sizes
