/*
 * Builds covenant envelopes byte by byte and checks what the parser, the carrier budget and the
 * transaction gate make of them. `envelope` turns an `EnvelopeSpec` into a 48-byte header plus
 * body. The first tests pass those bytes straight to `parse_envelope` and `check_carrier_budget`;
 * the later ones wrap them into actions with `carrier` and `tx_with` and go through
 * `refuse_reserved` or `check_transaction`. The order of checks is part of what is pinned: the
 * budget is judged before an envelope is read, and the first rule to fail names the error. The
 * last test compares a computed body length with the encoded bytes.
 */
#include "core/covenant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transaction.hpp"

namespace tesmir {
namespace {

// Lays out an envelope field by field, independently of the parser.
struct EnvelopeSpec {
  // With the defaults left alone the result is a valid envelope for family 1 with an empty body,
  // so a test sets just the fields it wants to break.
  std::uint16_t family = 1;
  std::uint16_t envelope_version = 1;
  std::uint16_t semantic_version = 1;
  std::uint16_t operation = 1;
  // Written into the header as given and not derived from `body_present`. Setting the two apart
  // gives a header that promises more or fewer bytes than follow it.
  std::uint32_t body_length = 0;
  std::size_t body_present = 0;  // body bytes actually appended
  std::array<std::uint8_t, 4> magic = {'T', 'M', 'C', 'V'};
};

// Header layout by offset: magic at 0, family at 4, envelope version at 6, semantic version at 8,
// operation at 10, a 32-byte digest at 12, body length at 44, and the body from 48. The order of
// the appends below is the format, so moving one shifts the fields after it.
Bytes envelope(const EnvelopeSpec& s) {
  Bytes out(s.magic.begin(), s.magic.end());
  // Appends the low `n` bytes of `v`, lowest first. A body length of 65,489 (0xffd1) written with
  // n = 4 becomes d1 ff 00 00.
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(s.family, 2);
  le(s.envelope_version, 2);
  le(s.semantic_version, 2);
  le(s.operation, 2);
  // The digest is the ramp 0xd0 to 0xef. Its bytes all differ, so a digest read from a shifted
  // offset shows up in the checks on its first and last byte.
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(0xd0 + i));
  le(s.body_length, 4);
  // Body bytes step by 7 and wrap at 256; the parser tests look at the body's place and size, not
  // at its values.
  for (std::size_t i = 0; i < s.body_present; ++i) out.push_back(static_cast<std::uint8_t>(i * 7));
  return out;
}

// Declares exactly the body it appends. That makes the header agree with the payload, but does not
// keep it under the ceiling: a body of 65,489 gives 65,537 bytes, which the tests below use as an
// oversized payload.
Bytes well_formed(std::uint16_t family, std::size_t body = 0) {
  return envelope({.family = family, .body_length = static_cast<std::uint32_t>(body), .body_present = body});
}

TEST(CovenantFamily, TableAndNames) {
  // Listed in id order, because the loop expects the entry at index i to have id i + 1. The id and
  // the verb name must each lead back to the same family.
  const CovenantFamily all[] = {CovenantFamily::Attention, CovenantFamily::Entropy, CovenantFamily::Lineage};
  for (std::uint16_t i = 0; i < 3; ++i) {
    CovenantFamily f = all[i];
    EXPECT_EQ(f.id(), i + 1);
    EXPECT_EQ(CovenantFamily::from_id(f.id()), f);
    EXPECT_EQ(CovenantFamily::from_verb_name(f.verb_name()), f);
  }
  EXPECT_EQ(CovenantFamily(CovenantFamily::Entropy).verb_name(), "EntropyCovenant");
  // Lookup by name is an exact match: a missing suffix, another letter case, a trailing space, the
  // empty string and names of other verbs all yield no family.
  for (std::string_view name : {"Attention", "attentioncovenant", "ATTENTIONCOVENANT", "AttentionCovenant ", "",
                                "NativeReferenceStrategyRecord", "Transfer"})
    EXPECT_EQ(CovenantFamily::from_verb_name(name), std::nullopt) << name;
  // Ids run from 1 to 3, so 0 and 4 are the nearest values outside the range on either side.
  EXPECT_EQ(CovenantFamily::from_id(0), std::nullopt);
  EXPECT_EQ(CovenantFamily::from_id(4), std::nullopt);
}

TEST(CovenantEnvelope, WellFormedParsesWithBodyView) {
  for (std::uint16_t id = 1; id <= 3; ++id) {
    Bytes p = well_formed(id);
    // 4 + 4 * 2 + 32 + 4 = 48, the header alone. Stopping here on a mismatch keeps a wrong layout
    // in the helper from being blamed on the parser.
    ASSERT_EQ(p.size(), 48u);
    auto env = parse_envelope(*CovenantFamily::from_id(id), p);
    ASSERT_TRUE(env) << id;
    EXPECT_EQ(env->header.family, id);
    EXPECT_EQ(env->header.semantic_version, 1);
    EXPECT_EQ(env->header.operation, 1);
    EXPECT_EQ(env->header.schema_digest[0], 0xd0);
    EXPECT_EQ(env->header.schema_digest[31], 0xd0 + 31);
    EXPECT_TRUE(env->body.empty());
  }
  // The largest envelope: the body is a view into the payload, not a copy.
  Bytes big = well_formed(2, 65'488);
  // 48 + 65,488 = 65,536, so the ceiling itself is still accepted.
  ASSERT_EQ(big.size(), 65'536u);
  auto env = parse_envelope(CovenantFamily::Entropy, big);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->header.body_length, 65'488u);
  // Pointer equality shows that the body aliases the payload, so the payload has to outlive the
  // parsed envelope.
  EXPECT_EQ(env->body.data(), big.data() + 48);
  EXPECT_EQ(env->body.size(), 65'488u);
}

// Several payloads break more than one rule, and the expected code shows which is judged first.
// Length comes before magic (47 zero bytes are truncated), magic before family, envelope version
// before the declared ceiling, the ceiling before the bytes present, trailing bytes before
// semantic version, and semantic version before operation. Reordering the checks in the parser
// would change the codes here.
TEST(CovenantEnvelope, FirstFailingRuleDecides) {
  // Family 3 is wrong too, since the loop parses as Attention. The observed value is the first
  // four bytes read as a little-endian number: 54 4d 43 57 becomes 0x57434d54.
  Bytes bad_magic_wrong_family = envelope({.family = 3, .magic = {'T', 'M', 'C', 'W'}});
  Bytes short3 = {'T', 'M', 'C'};
  Bytes over_actual = well_formed(1, 65'489);  // 65,537 bytes, header consistent with itself
  // The header declares no body, so these bytes would also count as trailing; the limit on the
  // actual size has to win.
  Bytes over_actual_lying = envelope({.body_length = 0, .body_present = 65'489});
  // `observed` depends on the rule: the payload size for truncation and the actual ceiling, the
  // declared body length without the 48 for the declared ceiling and a length mismatch, the
  // leftover count for trailing bytes (5 present - 2 declared = 3), and otherwise the offending
  // field.
  struct Case {
    const char* name;
    Bytes payload;
    CovenantRefusal code;
    std::string_view what;
    std::uint64_t observed;
  };
  // Both texts go with the same code, `OverCeiling`, so the text is what tells an oversized
  // payload from an oversized claim.
  const std::string_view kOverActual = "actual payload length exceeds the 65,536-byte envelope ceiling";
  const std::string_view kOverDeclared = "declared 48 + body_length exceeds the 65,536-byte envelope ceiling";
  const Case cases[] = {
      {"empty", {}, CovenantRefusal::Truncated, "payload is shorter than the 48-byte header", 0},
      {"3 bytes", short3, CovenantRefusal::Truncated, "payload is shorter than the 48-byte header", 3},
      {"47 bytes", Bytes(47, 0), CovenantRefusal::Truncated, "payload is shorter than the 48-byte header", 47},
      {"65,537 bytes", over_actual, CovenantRefusal::OverCeiling, kOverActual, 65'537},
      {"65,537 bytes, header says 0", over_actual_lying, CovenantRefusal::OverCeiling, kOverActual, 65'537},
      {"declares 65,489 in 65,536", envelope({.body_length = 65'489, .body_present = 65'488}),
       CovenantRefusal::OverCeiling, kOverDeclared, 65'489},
      {"declares u32 max over a short body", envelope({.body_length = 0xffffffff, .body_present = 3}),
       CovenantRefusal::OverCeiling, kOverDeclared, 0xffffffff},
      {"bad magic and wrong family", bad_magic_wrong_family, CovenantRefusal::BadMagic,
       "payload does not begin with TMCV", 0x57434d54},
      {"header family 0", envelope({.family = 0}), CovenantRefusal::WrongFamily,
       "header family is not the outer action's family", 0},
      {"header family 4", envelope({.family = 4}), CovenantRefusal::WrongFamily,
       "header family is not the outer action's family", 4},
      {"another family's header", envelope({.family = 2}), CovenantRefusal::WrongFamily,
       "header family is not the outer action's family", 2},
      {"envelope version 2 with a bad length", envelope({.envelope_version = 2, .body_length = 0xffffffff}),
       CovenantRefusal::BadEnvelopeVersion, "envelope_version is not 1", 2},
      {"envelope version 0", envelope({.envelope_version = 0}), CovenantRefusal::BadEnvelopeVersion,
       "envelope_version is not 1", 0},
      {"body runs past the end", envelope({.body_length = 10, .body_present = 5}), CovenantRefusal::LengthMismatch,
       "declared body_length runs past the bytes present", 10},
      {"trailing bytes", envelope({.body_length = 2, .body_present = 5}), CovenantRefusal::TrailingBytes,
       "bytes remain after the declared body", 3},
      {"zero version, zero operation and a trailing byte",
       envelope({.semantic_version = 0, .operation = 0, .body_length = 0, .body_present = 1}),
       CovenantRefusal::TrailingBytes, "bytes remain after the declared body", 1},
      {"zero version and zero operation", envelope({.semantic_version = 0, .operation = 0}),
       CovenantRefusal::ZeroSemanticVersion, "semantic_version 0 is invalid", 0},
      {"zero operation", envelope({.operation = 0, .body_length = 4, .body_present = 4}),
       CovenantRefusal::ZeroOperation, "operation 0 is invalid", 0},
  };
  for (const auto& c : cases) {
    // The outer family is Attention for the whole table, so a header with family 0, 2 or 4 is a
    // mismatch while the default 1 is not.
    auto r = parse_envelope(CovenantFamily::Attention, c.payload);
    ASSERT_FALSE(r) << c.name;
    // Compares code, text and observed value at once, so a change of wording fails as well.
    EXPECT_EQ(r.error(), (CovenantEnvelopeError{c.code, c.what, c.observed})) << c.name;
  }
}

// The default budget allows one carrier and 65,536 payload bytes. The refusal names the family of
// the carrier at which the limit was crossed, not that of the first one.
TEST(CovenantBudget, CountBeforeBytes) {
  Bytes small = well_formed(1), small2 = well_formed(2), huge(65'537, 0);
  // Two small carriers: the second one is refused at once, with its own family.
  const CovenantCarrier two[] = {{CovenantFamily::Attention, small}, {CovenantFamily::Entropy, small2}};
  // Both envelopes are valid alone. The observed 2 is the count reached when the second carrier is
  // met.
  auto r = check_carrier_budget(two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().family, CovenantFamily::Entropy);
  EXPECT_EQ(r.error().error,
            (CovenantEnvelopeError{CovenantRefusal::CarrierCountExceeded,
                                   "more covenant carriers in one transaction than the budget allows", 2}));
  // One oversized carrier is refused by the budget, before any envelope is read.
  const CovenantCarrier one[] = {{CovenantFamily::Lineage, huge}};
  // 65,537 zero bytes would also fail as an envelope, with another code; `AggregateOverBudget`
  // shows that the budget looked at the size alone.
  r = check_carrier_budget(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().family, CovenantFamily::Lineage);
  EXPECT_EQ(r.error().error,
            (CovenantEnvelopeError{CovenantRefusal::AggregateOverBudget,
                                   "covenant payload bytes in one transaction exceed the 65,536-byte budget", 65'537}));
  // Two malformed carriers: the count decides, not either envelope.
  const CovenantCarrier malformed[] = {{CovenantFamily::Lineage, {}}, {CovenantFamily::Lineage, {}}};
  EXPECT_EQ(check_carrier_budget(malformed).error().error.code, CovenantRefusal::CarrierCountExceeded);
  // The limit is inclusive. The bytes are zeros without a valid magic, yet the check passes, so
  // passing the budget says nothing about the envelope itself.
  Bytes at_limit(65'536, 0);
  const CovenantCarrier exact[] = {{CovenantFamily::Entropy, at_limit}};
  EXPECT_TRUE(check_carrier_budget(exact));
}

TEST(CovenantBudget, AggregateOverSeveralCarriers) {
  Bytes a(40, 0), b(40, 0), c(21, 0);
  const CovenantCarrier carriers[] = {{CovenantFamily::Lineage, a}, {CovenantFamily::Attention, b},
                                      {CovenantFamily::Entropy, c}};
  // The running sum is 40, then 80, then 101, so the third carrier crosses the limit of 100. Three
  // carriers are allowed here so that the count rule stays out of the way.
  auto r = check_carrier_budget(carriers, {.max_carriers = 3, .max_payload_bytes = 100});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().family, CovenantFamily::Entropy);  // the last carrier seen
  EXPECT_EQ(r.error().error, covenant_fault(CovenantFault::AggregateOverBudget, 101));
  // The same 101 bytes pass when the limit is 101, which puts the boundary at "greater than".
  EXPECT_TRUE(check_carrier_budget(std::span(carriers, 3), {.max_carriers = 3, .max_payload_bytes = 101}));
  // The reverse setup: 101 bytes are well below 1,000, so only the third carrier against a maximum
  // of two can cause the refusal.
  auto count = check_carrier_budget(carriers, {.max_carriers = 2, .max_payload_bytes = 1000});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().error, covenant_fault(CovenantFault::CarrierCountExceeded, 3));
  // No carriers at all is within the budget.
  EXPECT_TRUE(check_carrier_budget({}));
}


// ---------------------------------------------------------------------------------------
// The transaction-level gate and the refusal every carrier ends in

Action carrier(CovenantFamily f, Bytes payload) {
  // Wraps the bytes unchanged and unchecked in the action type of the given family, so malformed
  // payloads can reach the gate. The payload is moved, not copied again.
  switch (f.value()) {
    case CovenantFamily::Attention: return AttentionCovenant{std::move(payload)};
    case CovenantFamily::Entropy: return EntropyCovenant{std::move(payload)};
    case CovenantFamily::Lineage: return LineageCovenant{std::move(payload)};
  }
  // Reached only for a value outside the three families; the result is then a default action and
  // carries no payload.
  return {};
}

Transaction tx_with(std::vector<Action> actions) {
  // One all-zero parent id and otherwise default fields, so the action list is the only thing the
  // gate tests vary.
  Transaction tx;
  tx.parents = {TxId{}};
  tx.actions = std::move(actions);
  return tx;
}

// Pins the three ordinals as numbers and then ties them to the tag of a real action. If the action
// list shifted, the tag and the ordinal would have to move together, and the literals would still
// expose the change.
TEST(CovenantGate, OrdinalsComeFromTheEncoder) {
  EXPECT_EQ(CovenantFamily(CovenantFamily::Attention).ordinal(), 232u);
  EXPECT_EQ(CovenantFamily(CovenantFamily::Entropy).ordinal(), 233u);
  EXPECT_EQ(CovenantFamily(CovenantFamily::Lineage).ordinal(), 234u);
  // The loop variable is the plain enumerator, which is why it is wrapped in `CovenantFamily`
  // before its ordinal or name is asked for.
  for (auto f : {CovenantFamily::Attention, CovenantFamily::Entropy, CovenantFamily::Lineage}) {
    Action a = carrier(f, Bytes{1, 2, 3});
    EXPECT_EQ(a.tag(), CovenantFamily(f).ordinal());
    EXPECT_EQ(a.verb_name(), CovenantFamily(f).verb_name());
    auto c = CovenantFamily::of_action(a);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->family, CovenantFamily(f));
    // Copied into `Bytes` so that the comparison is by content.
    EXPECT_EQ(Bytes(c->payload.begin(), c->payload.end()), (Bytes{1, 2, 3}));
  }
  // An action that is no covenant gives an empty result, not an error.
  EXPECT_FALSE(CovenantFamily::of_action(Transfer{}));
}

// `refuse_reserved` yields an error for valid input too. A sound envelope ends in the "not
// implemented" text with family and semantic version, such as 3/7 for lineage with semantic
// version 7. A broken one ends in the envelope refusal, whose ordinal and family come from the
// outer action: a header with family 4 in an Attention carrier reads "family 1 ... (observed 4)".
TEST(CovenantGate, RefusalTextsAreExact) {
  struct Case {
    const char* name;
    CovenantFamily family;
    Bytes payload;
    std::string message;
  };
  // The texts are compared in full, including the dash and the decimal form of observed values.
  // For a magic ending in X the bytes 54 4d 43 58 read as 0x58434d54, printed as 1480805716.
  const Case cases[] = {
      {"well-formed attention", CovenantFamily::Attention, well_formed(1),
       "ordinal 232 (AttentionCovenant) is a reserved slot with no implementation "
       "(covenant_version_not_implemented:1/1) \u2014 the handler runs no code and writes nothing. This is NOT the "
       "seeded-disable breaker: if you are seeing this, the verb is ENABLED and there is still nothing behind it. Only "
       "a binary change adds one"},
      {"well-formed entropy", CovenantFamily::Entropy, well_formed(2, 5),
       "ordinal 233 (EntropyCovenant) is a reserved slot with no implementation "
       "(covenant_version_not_implemented:2/1) \u2014 the handler runs no code and writes nothing. This is NOT the "
       "seeded-disable breaker: if you are seeing this, the verb is ENABLED and there is still nothing behind it. Only "
       "a binary change adds one"},
      {"lineage, semantic version 7", CovenantFamily::Lineage, envelope({.family = 3, .semantic_version = 7}),
       "ordinal 234 (LineageCovenant) is a reserved slot with no implementation "
       "(covenant_version_not_implemented:3/7) \u2014 the handler runs no code and writes nothing. This is NOT the "
       "seeded-disable breaker: if you are seeing this, the verb is ENABLED and there is still nothing behind it. Only "
       "a binary change adds one"},
      {"3-byte attention payload", CovenantFamily::Attention, Bytes{1, 2, 3},
       "covenant_envelope_refused:truncated (code 10) ordinal 232 family 1: payload is shorter than the 48-byte header "
       "(observed 3)"},
      {"empty payload", CovenantFamily::Entropy, Bytes{},
       "covenant_envelope_refused:truncated (code 10) ordinal 233 family 2: payload is shorter than the 48-byte header "
       "(observed 0)"},
      {"header family 0 in an attention carrier", CovenantFamily::Attention, envelope({.family = 0}),
       "covenant_envelope_refused:wrong_family (code 2) ordinal 232 family 1: header family is not the outer action's "
       "family (observed 0)"},
      {"header family 4 in an attention carrier", CovenantFamily::Attention, envelope({.family = 4}),
       "covenant_envelope_refused:wrong_family (code 2) ordinal 232 family 1: header family is not the outer action's "
       "family (observed 4)"},
      {"bad magic", CovenantFamily::Lineage, envelope({.family = 3, .magic = {'T', 'M', 'C', 'X'}}),
       "covenant_envelope_refused:bad_magic (code 1) ordinal 234 family 3: payload does not begin with TMCV (observed "
       "1480805716)"},
      {"envelope version 2", CovenantFamily::Attention, envelope({.envelope_version = 2}),
       "covenant_envelope_refused:bad_envelope_version (code 3) ordinal 232 family 1: envelope_version is not 1 "
       "(observed 2)"},
      {"semantic version 0", CovenantFamily::Attention, envelope({.semantic_version = 0}),
       "covenant_envelope_refused:zero_semantic_version (code 4) ordinal 232 family 1: semantic_version 0 is invalid "
       "(observed 0)"},
      {"operation 0", CovenantFamily::Attention, envelope({.operation = 0}),
       "covenant_envelope_refused:zero_operation (code 5) ordinal 232 family 1: operation 0 is invalid (observed 0)"},
      {"declared length past the bytes", CovenantFamily::Attention, envelope({.body_length = 9, .body_present = 4}),
       "covenant_envelope_refused:length_mismatch (code 7) ordinal 232 family 1: declared body_length runs past the "
       "bytes present (observed 9)"},
      {"trailing bytes", CovenantFamily::Attention, envelope({.body_length = 1, .body_present = 4}),
       "covenant_envelope_refused:trailing_bytes (code 8) ordinal 232 family 1: bytes remain after the declared body "
       "(observed 3)"},
      {"declared length over the ceiling", CovenantFamily::Attention, envelope({.body_length = 4'294'967'295u}),
       "covenant_envelope_refused:over_ceiling (code 9) ordinal 232 family 1: declared 48 + body_length exceeds the "
       "65,536-byte envelope ceiling (observed 4294967295)"},
      {"payload over the ceiling", CovenantFamily::Attention, well_formed(1, 65'489),
       "covenant_envelope_refused:over_ceiling (code 9) ordinal 232 family 1: actual payload length exceeds the "
       "65,536-byte envelope ceiling (observed 65537)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refuse_reserved(c.family, c.payload).message(), c.message) << c.name;
}

TEST(CovenantGate, TransactionBudgetAndEnvelopes) {
  using F = CovenantFamily;
  // Two carriers: refused on the second, with its family, before any envelope is read.
  auto two = check_transaction(tx_with({Transfer{}, carrier(F::Attention, Bytes{1}), carrier(F::Entropy, Bytes{})}));
  // Both payloads are too short to be envelopes, so a carrier count error shows that the budget
  // ran first. The transfer is not counted: the observed value is 2, not 3.
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "covenant_envelope_refused:carrier_count_exceeded (code 11) ordinal 233 family 2: more covenant carriers in "
            "one transaction than the budget allows (observed 2)");
  // One oversized carrier: the aggregate rule at the budget step, not the envelope ceiling.
  auto big = check_transaction(tx_with({carrier(F::Lineage, Bytes(65'537, 0))}));
  // The same size gives code 9 when the payload goes straight to `refuse_reserved`; through the
  // transaction gate the budget answers first, with code 12.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "covenant_envelope_refused:aggregate_over_budget (code 12) ordinal 234 family 3: covenant payload bytes in "
            "one transaction exceed the 65,536-byte budget (observed 65537)");
  // A malformed envelope after a well-formed budget.
  auto bad = check_transaction(tx_with({Transfer{}, carrier(F::Attention, Bytes{1, 2, 3})}));
  ASSERT_FALSE(bad);
  // The rule's text and its observed value are joined into a single detail string when the
  // envelope error becomes a `TesmirError`.
  EXPECT_EQ(bad.error(), TesmirError::CovenantEnvelopeRefused(232, 1, CovenantRefusal::Truncated,
                                                              "payload is shorter than the 48-byte header (observed 3)"));
  // A well-formed carrier passes the gate; dispatch refuses it all the same.
  EXPECT_TRUE(check_transaction(tx_with({carrier(F::Entropy, well_formed(2, 100))})));
  EXPECT_TRUE(check_transaction(tx_with({Transfer{}})));
  // The two steps of the gate can be called alone on a plain action list, and both accept a list
  // without covenants.
  EXPECT_TRUE(check_transaction_budget(std::vector<Action>{}));
  EXPECT_TRUE(validate_envelopes(std::vector<Action>{Transfer{}}));
}

// Uses the length function to find the exact boundary and the encoder to confirm it. The limit is
// 262,144 bytes inclusive, and the length function must agree with the encoder, or a body could be
// judged by a size it does not have.
TEST(CovenantGate, BodyCeilingIsMeasuredNotBuilt) {
  // A transfer memo sized so that the signed body is exactly the ceiling.
  Transfer t;
  // An empty memo that is present, not an absent one. The base size then already holds the
  // presence byte and the length prefix, so each added character costs exactly one byte.
  t.memo = std::string();
  Transaction tx = tx_with({t});
  const std::uint64_t base = transaction_body_len(tx);
  ASSERT_EQ(base, tx.body_bytes().size());
  t.memo = std::string(MAX_TRANSACTION_BODY_BYTES - base, 'm');
  // The transaction holds its own copy of the transfer, so a change to `t` has no effect until the
  // action list is assigned again.
  tx.actions = {t};
  ASSERT_EQ(tx.body_bytes().size(), MAX_TRANSACTION_BODY_BYTES);
  EXPECT_EQ(transaction_body_len(tx), MAX_TRANSACTION_BODY_BYTES);
  // Signatures and the other unsigned fields do not count.
  tx.signatures.push_back(TaggedSignature{1, Bytes(5000, 1), Bytes(5000, 2)});
  // Together with the signature this adds over 13,000 bytes to a transaction whose body is already
  // at the limit; the check passes only because they lie outside the body.
  tx.sender_public_key = Bytes(3000, 3);
  EXPECT_TRUE(check_transaction(tx));

  // One more character takes the body from 262,144 to 262,145, the smallest size that is refused.
  t.memo->push_back('m');
  tx.actions = {t};
  auto over = check_transaction(tx);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TesmirError::TransactionBodyTooLarge(262'144, 262'145));
  EXPECT_EQ(over.error().message(),
            "transaction body too large: 262145 bytes, maximum 262144. Every node stores and gossips this forever.");

  // The measure follows the encoder for every field the body holds.
  tx.parents.resize(8);
  // Fills fields that were empty or absent so far, so that their lengths are exercised too. This
  // body is over the limit, which does not matter because it is measured here and not checked.
  tx.expires_at = 5;
  tx.external_witness = ExternalWitness{7, Bytes(11, 0)};
  tx.auth_scheme = auth_scheme::Suite{1, 2, 3, Bytes(4, 0)};
  EXPECT_EQ(transaction_body_len(tx), tx.body_bytes().size());
  // Starts at 10 to show that `action_encoded_len` adds to the total it is given and does not
  // reset it.
  std::uint64_t total = 10;
  action_encoded_len(tx.actions[0], total);
  EXPECT_EQ(total, 10 + wire::encode(tx.actions[0]).size());
}

}  // namespace
}  // namespace tesmir
