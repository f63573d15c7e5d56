/*
 * Checks the error table and the values built from it: that kinds match table positions, that
 * message templates and field lists agree, and that texts come out exactly as written.
 * `placeholders` reads the field names out of a template and is used both on raw templates and on
 * finished messages, where a leftover field name means that something was not filled in. Later
 * tests cover the debug layout, building errors by kind and by name, carrying them in a `Result`,
 * the nested refusal enums and the conversion from JSON errors.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

#include <set>
#include <string>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {
namespace {

// Plain ASCII ranges, so the answer does not depend on the locale and a negative `char` is simply
// not part of a name.
bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Placeholders of a message template: identifiers in braces (with an optional '#').
std::vector<std::string> placeholders(std::string_view t) {
  // Names are returned in order of appearance, and a repeated placeholder is returned again; the
  // callers that need unique names put them into a set.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '{') continue;
    // The scan for the next brace goes on from i + 1 and not from j, so an opening brace that
    // leads to no placeholder does not hide one further along.
    std::size_t j = i + 1;
    while (j < t.size() && ident_char(t[j])) ++j;
    // The '#' stays part of the returned name, so "{code#}" gives "code#" and the caller can tell
    // the numeric form from the plain one.
    if (j < t.size() && t[j] == '#') ++j;
    // An empty "{}" fails the first condition. "{locked:false}" stops at the colon, which is no
    // closing brace, and gives nothing.
    if (j > i + 1 && j < t.size() && t[j] == '}') out.emplace_back(t.substr(i + 1, j - i - 1));
  }
  return out;
}

TEST(ErrorTable, KindsAreThePositionsOfUniquelyNamedEntries) {
  auto all = error_variants();
  // Both the table and the constant are pinned, so adding an entry means changing these two
  // numbers along with any position below that moves.
  ASSERT_EQ(all.size(), 529u);
  ASSERT_EQ(kErrorKindCount, 529u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The insert reports false for a name already seen, which makes this the check for duplicates.
    EXPECT_TRUE(names.insert(all[i].name).second) << all[i].name;
    // Compares addresses, not contents: `error_spec` has to return the very entry at position i,
    // so a kind's number is its index in the table.
    EXPECT_EQ(&error_spec(static_cast<ErrorKind>(i)), &all[i]);
  }
  // Anchors spread over the list: a line lost or duplicated shifts every kind after it.
  EXPECT_EQ(static_cast<int>(ErrorKind::InsufficientBalance), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::RollingTermsInvalid), 41);
  EXPECT_EQ(static_cast<int>(ErrorKind::Other), 166);
  EXPECT_EQ(static_cast<int>(ErrorKind::ArithmeticOverflow), 298);
  EXPECT_EQ(static_cast<int>(ErrorKind::Overflow), 316);
  EXPECT_EQ(static_cast<int>(ErrorKind::VertexInsideHaltInterval), 387);
  EXPECT_EQ(static_cast<int>(ErrorKind::ReservedVerbExtensionForbidden), 495);
  // The last position, 529 - 1. An entry added after it leaves the other anchors alone, while one
  // inserted earlier moves this one.
  EXPECT_EQ(static_cast<int>(ErrorKind::CovenantEnvelopeRefused), 528);
  EXPECT_EQ(error_spec(ErrorKind::GovernanceRegistrySunset).name, "GovernanceRegistrySunset");
}

// Every placeholder names a field of its own line, and every field is shown somewhere,
// except the two a network mismatch carries only for operators.
TEST(ErrorTable, PlaceholdersAndFieldsAgree) {
  for (const auto& v : error_variants()) {
    std::set<std::string> fields;
    // Field names must be unique within an entry, since both lookup by name and the templates rely
    // on them.
    for (const auto& f : v.fields) EXPECT_TRUE(fields.insert(std::string(f.name)).second) << v.name;
    // An unnamed entry has exactly one field, stored with an empty name, and its template refers
    // to it as "0". The expected set is replaced to match.
    if (v.unnamed) {
      EXPECT_EQ(v.fields.size(), 1u) << v.name;
      EXPECT_EQ(v.fields[0].name, "") << v.name;
      fields = {"0"};
    }
    std::set<std::string> used;
    for (auto p : placeholders(v.message)) {
      // Reading the last character is valid because a returned placeholder has at least one.
      bool numeric = p.back() == '#';
      if (numeric) p.pop_back();
      if (!fields.count(p)) continue;  // literal braces (e.g. "{locked:false}")
      used.insert(p);
      // The numeric form is reserved for covenant refusal codes, which appear in one message both
      // as text and as a number, as in "truncated (code 10)".
      if (numeric) {
        bool is_code = false;
        for (const auto& f : v.fields)
          if (f.name == p) is_code = f.type == FieldType::Covenant;
        EXPECT_TRUE(is_code) << v.name;
      }
    }
    // Its message shows the reason alone; chain and address are still kept as fields and appear in
    // the debug form.
    if (v.name == "AnchorNetworkMismatch") {
      EXPECT_EQ(used, (std::set<std::string>{"reason"}));
      continue;
    }
    // Set equality works both ways: a field left out of the message fails, and a repeated
    // placeholder does no harm.
    EXPECT_EQ(used, fields) << v.name;
  }
}

// Bytes 0x00 to 0x1f. As each byte differs, a wrong order or a cut in the hex output becomes
// visible.
std::array<std::uint8_t, 32> bytes_ramp() {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Keeps a built error next to its full expected text, so a case can be added without touching the
// loop that checks it.
struct TextCase {
  TesmirError error;
  std::string message;
};

TEST(ErrorText, RendersFieldsInTheirPlainForms) {
  const u128 kMaxU128 = U128_MAX;
  // The lowest i128, -2^127. Its positive counterpart does not fit the type, so the code negates
  // 2^127 - 1 and then subtracts one, with no overflow on the way.
  const i128 kMinI128 = -static_cast<i128>(U128_MAX >> 1) - 1;
  const AccountId zero_account{};
  AccountId b_account;
  // A repeated nonzero byte, as a counterpart to the all-zero id, whose text form is just a row of
  // 1s.
  b_account.bytes.fill(0x42);
  const TxId ramp_tx = TxId::from_bytes(bytes_ramp());

  // The cases cover the ends of the integer types and the rules for each kind of field. An
  // optional number prints as None or Some(200). A single text goes in raw, while texts in a list
  // are quoted and escaped: the class name x"y stays as it is, but a\b in the list gets a doubled
  // backslash. Account ids given as objects print in base58, and transaction ids as 64 hex digits.
  const std::vector<TextCase> cases = {
      {TesmirError::InsufficientBalance(5, 0), "insufficient balance: need 5 Velkins, have 0"},
      {TesmirError::ConservationViolation(10, 7, -3),
       "conservation violation: total QV changed from 10 to 7 (delta: -3). QV can move between "
       "holdings but cannot be created or destroyed without explicit burn/mint."},
      {TesmirError::VertexInsideHaltInterval(150, 100, std::nullopt),
       "vertex timestamp 150 falls inside recorded halt interval (halt at 100, resume None) — "
       "admission was frozen for that window and this vertex is invalid on every node"},
      {TesmirError::VertexInsideHaltInterval(150, 100, 200),
       "vertex timestamp 150 falls inside recorded halt interval (halt at 100, resume Some(200)) — "
       "admission was frozen for that window and this vertex is invalid on every node"},
      {TesmirError::VertexInsideHaltInterval(0, -1, -7),
       "vertex timestamp 0 falls inside recorded halt interval (halt at -1, resume Some(-7)) — "
       "admission was frozen for that window and this vertex is invalid on every node"},
      {TesmirError::EntropyCommitExpired({}),
       "vertex rejected: author has unrevealed entropy commits past reveal window (commit IDs: "
       "[]). Author must reveal or wait for penalty resolution before submitting further "
       "vertices."},
      {TesmirError::EntropyCommitExpired({"ab", "cd"}),
       "vertex rejected: author has unrevealed entropy commits past reveal window (commit IDs: "
       "[\"ab\", \"cd\"]). Author must reveal or wait for penalty resolution before submitting "
       "further vertices."},
      {TesmirError::RelicDenominationNotSealed("x\"y", {"a\\b"}),
       "relic class 'x\"y' is not in the sealed relic-denomination registry [\"a\\\\b\"]; "
       "governance may add it via GovernanceRelicDenominationSet"},
      {TesmirError::TollDayCoverageInsufficient(12, 10),
       "toll day-coverage insufficient: vertex in chain-day 12 but days up to 10 covered (need "
       "contiguous coverage through 12)"},
      {TesmirError::TollDayCoverageInsufficient(-1, -2147483647 - 1),
       "toll day-coverage insufficient: vertex in chain-day -1 but days up to -2147483648 "
       "covered (need contiguous coverage through -1)"},
      {TesmirError::ReservedSlotUnclaimed("reserved_u64_05"),
       "reserved slot 'reserved_u64_05' is unclaimed — claim it first with "
       "GovernanceParamUpdate{ param_name: \"reserved_u64_05_claim:<purpose>\" }"},
      {TesmirError::AnchorNetworkMismatch("bitcoin", "tb1qxyz", "address is for another network"),
       "address is for another network"},
      {TesmirError::Other("x"), "x"},
      {TesmirError::Other(""), ""},
      {TesmirError::RollingTermsInvalid(RollingTermsRejection::ZeroTerm),
       "rolling lock terms refused: term_seconds is zero — a zero-length roll would never advance "
       "past its boundary"},
      {TesmirError::CovenantEnvelopeRefused(233, 2, CovenantRefusal::Truncated, ""),
       "covenant_envelope_refused:truncated (code 10) ordinal 233 family 2: "},
      {TesmirError::CovenantEnvelopeRefused(232, 1, CovenantRefusal::OverCeiling, "d (observed 3)"),
       "covenant_envelope_refused:over_ceiling (code 9) ordinal 232 family 1: d (observed 3)"},
      {TesmirError::LockAmountTooSmall(kMaxU128),
       "lock amount below minimum (340282366920938463463374607431768211455 Velkins required)"},
      {TesmirError::ConservationViolation(0, kMaxU128, kMinI128),
       "conservation violation: total QV changed from 0 to "
       "340282366920938463463374607431768211455 (delta: "
       "-170141183460469231731687303715884105728). QV can move between holdings but cannot be "
       "created or destroyed without explicit burn/mint."},
      {TesmirError::UnlockMustBeSoleAction(),
       "unlock (SetSpendLock{locked:false}) must be the sole action in the transaction"},
      {TesmirError::RelicDenominationCharset("Bad Name"),
       "relic denomination invalid charset: \"Bad Name\" (allowed: [a-z0-9/-], max 64 bytes)"},
      {TesmirError::GovernanceEntryExitUnreachable("V", "E"),
       "GovernanceVerbEnable rejected: enabling V would open an entrance whose exit E cannot run "
       "— E has a stub handler, so value entering via V could never leave. Implementing E is a "
       "binary change, not a governance action"},
      {TesmirError::VerifierBondTooLow(5000000, 5, 12),
       "verifier bond below minimum: supplied 12 velkins, minimum is 5000000 velkins (5 QV). "
       "NOTE: the wire field is named `bond_amount_qv` but is DENOMINATED IN VELKINS — the "
       "handler does no QV-to-velkins conversion. Supply 5000000, not 5."},
      {TesmirError::InvalidMultisigThreshold(0, 3),
       "multisig threshold must be ≥ 1 and ≤ number of keys (3); got 0"},
      {TesmirError::InvalidDormancyTier(255), "dormancy window tier 255 is invalid (must be 0, 1, or 2)"},
      {TesmirError::UnsupportedSignatureScheme(65535),
       "unsupported signature scheme: key_scheme 65535 is not registered in sig_schemes"},
      {TesmirError::SchemaNotFound(UINT64_MAX), "schema not found: 18446744073709551615"},
      {TesmirError::TimeLockNotMatured(INT64_MIN),
       "time-lock not yet matured (unlocks at -9223372036854775808)"},
      {TesmirError::PersistedFieldTooLong("memo", 256, 300),
       "memo too long: 300 bytes, maximum 256. A String on a signed action is paid for once by "
       "the sender and forever by every node."},
      {TesmirError::InvalidSignature(), "invalid signature"},
      {TesmirError::Overflow(), "arithmetic overflow"},
      {TesmirError::ArithmeticOverflow("a + b"), "arithmetic overflow: a + b would overflow"},
      {TesmirError::SerializationError(), "serialization error"},
      {TesmirError::Serialization("bad tag"), "serialization error: bad tag"},
      // Ids passed as text take the forms every error text uses.
      {TesmirError::UnknownAccount(zero_account), "unknown account: 11111111111111111111111111111111"},
      {TesmirError::UnknownAccount(b_account),
       "unknown account: 5TeWSsjg2gbxCyWVniXeCmwM7UtHTCK7svzJr5xYJzHf"},
      {TesmirError::UnknownParent(ramp_tx),
       "unknown parent vertex: 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {TesmirError::AuthGroupNotFound(bytes_ramp()),
       "account auth policy names group "
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f which does not exist: no "
       "signature can ever satisfy it"},
      {TesmirError::Other(ErrorText::tx_debug(ramp_tx)), "TxId(0001020304050607…)"},
  };
  // The debug form serves as the label because it names the kind and its fields even when the
  // message itself is wrong.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
}

TEST(ErrorText, ExtensionRefusalNamesTheVerbAndSize) {
  // The message is long, so only its two ends are compared. The search for an opening brace covers
  // the middle, where an unfilled placeholder would otherwise go unnoticed.
  auto m = TesmirError::ReservedVerbExtensionForbidden("GrantOpen", 7).message();
  EXPECT_TRUE(m.starts_with("GrantOpen.ext must be empty: 7 bytes supplied. Nothing reads")) << m;
  EXPECT_TRUE(m.ends_with("what a commit has not decided on purpose.")) << m;
  EXPECT_EQ(m.find('{'), std::string::npos);
}

// No message ends in a newline or keeps an unfilled placeholder.
TEST(ErrorText, EveryKindRendersWithDefaultFields) {
  // Walks the table by position, which is valid because kinds are indices into it. A new entry is
  // therefore covered without a change here, as long as its field types accept the sample values
  // below.
  for (std::size_t i = 0; i < kErrorKindCount; ++i) {
    auto kind = static_cast<ErrorKind>(i);
    const auto& spec = error_spec(kind);
    std::vector<FieldValue> values;
    for (const auto& f : spec.fields) {
      // The values must be added in the order of the entry's fields, since `make` takes them by
      // position. Types that need a value of their own kind are listed; the others get the number
      // 7.
      switch (f.type) {
        case FieldType::Text: case FieldType::StaticText: values.emplace_back("t"); break;
        case FieldType::TextList: values.emplace_back(std::vector<std::string>{"l"}); break;
        case FieldType::OptI64: values.emplace_back(std::optional<std::int64_t>(4)); break;
        case FieldType::Rolling: values.emplace_back(RollingTermsRejection::TermOutOfBounds); break;
        case FieldType::Covenant: values.emplace_back(CovenantRefusal::BadMagic); break;
        default: values.emplace_back(7); break;
      }
    }
    auto e = TesmirError::make(kind, values);
    auto m = e.message();
    // `Other` is exempt because its message is nothing but the text supplied by the caller, which
    // may be empty.
    EXPECT_FALSE(m.empty() && spec.name != "Other") << spec.name;
    EXPECT_FALSE(!m.empty() && m.back() == '\n') << spec.name;
    // Literal braces are allowed in a finished message, so the test does not demand that no
    // placeholder is found, just that none carries the name of a field of this entry.
    for (auto p : placeholders(m)) {
      for (const auto& f : spec.fields) EXPECT_NE(p, f.name) << spec.name;
      // An unnamed field has an empty name, which the loop above could not match; its placeholder
      // "0" needs this separate check.
      if (spec.unnamed) {
        EXPECT_NE(p, "0") << spec.name;
      }
    }
  }
}

TEST(ErrorDebug, OneLineLayout) {
  const std::vector<std::pair<TesmirError, std::string>> cases = {
      {TesmirError::InvalidSignature(), "InvalidSignature"},
      {TesmirError::UnknownAccount("abc"), "UnknownAccount(\"abc\")"},
      {TesmirError::SchemaNotFound(7), "SchemaNotFound(7)"},
      {TesmirError::RollingTermsInvalid(RollingTermsRejection::ZeroTerm), "RollingTermsInvalid(ZeroTerm)"},
      {TesmirError::Other("a\"b\\c\n\t\x01"), "Other(\"a\\\"b\\\\c\\n\\t\\u{1}\")"},
      {TesmirError::InvalidNonce(3, 5), "InvalidNonce { expected: 3, got: 5 }"},
      {TesmirError::CovenantEnvelopeRefused(233, 2, CovenantRefusal::Truncated, ""),
       "CovenantEnvelopeRefused { ordinal: 233, family: 2, code: Truncated, detail: \"\" }"},
      {TesmirError::VertexInsideHaltInterval(150, 100, std::nullopt),
       "VertexInsideHaltInterval { timestamp: 150, halt_ts: 100, resume_ts: None }"},
      {TesmirError::VertexInsideHaltInterval(150, 100, 200),
       "VertexInsideHaltInterval { timestamp: 150, halt_ts: 100, resume_ts: Some(200) }"},
      {TesmirError::AnchorNetworkMismatch("bitcoin", "tb1q", "r"),
       "AnchorNetworkMismatch { chain: \"bitcoin\", address: \"tb1q\", reason: \"r\" }"},
      {TesmirError::EntropyCommitExpired({"ab", "cd"}),
       "EntropyCommitExpired { expired_commit_ids: [\"ab\", \"cd\"] }"},
      {TesmirError::ConservationViolation(10, 7, -3),
       "ConservationViolation { before: 10, after: 7, delta: -3 }"},
      {TesmirError::PersistedFieldTooLong("memo", 1, 2),
       "PersistedFieldTooLong { field: \"memo\", max: 1, got: 2 }"},
  };
  // Checked separately from the messages because it also shows fields a message leaves out, such
  // as chain and address on a network mismatch.
  for (const auto& [e, want] : cases) EXPECT_EQ(e.debug(), want);
}

TEST(ErrorValue, GenericConstructionMatchesTypedAndExposesFields) {
  // The generic form takes values by position and knows no names. Given the same kind and values,
  // it must equal the error from the typed function.
  EXPECT_EQ(TesmirError::make(ErrorKind::InvalidNonce, {3, 5}), TesmirError::InvalidNonce(3, 5));
  EXPECT_EQ(TesmirError::make(ErrorKind::VertexInsideHaltInterval, {150, 100, std::nullopt}),
            TesmirError::VertexInsideHaltInterval(150, 100, std::nullopt));
  EXPECT_EQ(TesmirError::make(ErrorKind::VertexInsideHaltInterval, {150, 100, 200}),
            TesmirError::VertexInsideHaltInterval(150, 100, 200));
  EXPECT_EQ(TesmirError::make(ErrorKind::ZeroAmount), TesmirError::ZeroAmount());
  // Equality includes the field values: the same kind with another nonce is a different error.
  EXPECT_NE(TesmirError::InvalidNonce(3, 5), TesmirError::InvalidNonce(3, 6));
  // Neither error has fields, so the kind alone has to tell them apart.
  EXPECT_NE(TesmirError::SerializationError(), TesmirError::DatabaseError());

  auto e = TesmirError::InsufficientBalance(U128_MAX, 1);
  EXPECT_EQ(e.kind(), ErrorKind::InsufficientBalance);
  EXPECT_TRUE(e.is(ErrorKind::InsufficientBalance));
  EXPECT_EQ(e.name(), "InsufficientBalance");
  // A fatal check, as the lines below go through the returned pointer.
  ASSERT_NE(e.field("need"), nullptr);
  EXPECT_EQ(e.field("need")->as_uint(), U128_MAX);
  // A small value from an unsigned field can also be read as signed, so a reader need not know how
  // the field was declared.
  EXPECT_EQ(e.field("have")->as_int(), i128{1});
  // An unknown name gives a null pointer and not an error, so callers have to test the result
  // before using it.
  EXPECT_EQ(e.field("nope"), nullptr);

  auto u = TesmirError::UnknownParent("ab");
  // The lone unnamed field is found under "0", the same name its template uses.
  ASSERT_NE(u.field("0"), nullptr);
  EXPECT_EQ(*u.field("0")->as_text(), "ab");
  // The field pointer is used while the temporary error still exists; it lives until the end of
  // this full expression. Keeping the pointer beyond it would require storing the error first.
  EXPECT_EQ(TesmirError::CovenantEnvelopeRefused(1, 2, CovenantRefusal::WrongFamily, "")
                .field("code")
                ->as_covenant(),
            CovenantRefusal::WrongFamily);
}

// A minimal function with both outcomes, so that the test shows `fail` with an error and a plain
// return value converting to the same result type. The cast to unsigned suits the positive inputs
// used here.
Result<int> refuse_odd(int v) {
  if (v % 2) return fail(TesmirError::InvalidNonce(0, static_cast<std::uint64_t>(v)));
  return v / 2;
}

TEST(ErrorValue, ResultCarriesTheError) {
  // 4 / 2 = 2 on success. For 3 the error must arrive with both kind and fields intact, which the
  // finished message "expected 0, got 3" shows.
  EXPECT_EQ(refuse_odd(4).value(), 2);
  auto r = refuse_odd(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidNonce);
  EXPECT_EQ(r.error().message(), "invalid nonce: expected 0, got 3");
}

TEST(NestedEnums, TextAndDiagnosticForms) {
  std::set<std::string_view> msgs;
  // The values 0 to 5 must all have a name, and their messages must differ, so that two reasons
  // for a refusal cannot read the same.
  for (int i = 0; i < 6; ++i) {
    auto r = static_cast<RollingTermsRejection>(i);
    EXPECT_FALSE(rolling_terms_name(r).empty());
    EXPECT_TRUE(msgs.insert(rolling_terms_message(r)).second);
  }
  // One name and one message are pinned to exact wording, since the loop above would accept any
  // distinct texts.
  EXPECT_EQ(rolling_terms_name(RollingTermsRejection::RollingFieldsWithoutAutoRenew),
            "RollingFieldsWithoutAutoRenew");
  EXPECT_EQ(rolling_terms_message(RollingTermsRejection::TermOutOfBounds),
            "term_seconds is outside the sealed bounds");

  std::set<std::string_view> names;
  // Codes start at 1 and run to 12 without a gap. A missing entry would give an empty text, and
  // the fatal check would stop the test at that code.
  for (int code = 1; code <= 12; ++code) {
    auto c = static_cast<CovenantRefusal>(code);
    auto text = covenant_refusal_text(c);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_TRUE(names.insert(text).second);
    // Lower case letters and underscores only, so the text can stand as a single word after the
    // colon in "covenant_envelope_refused:".
    for (char ch : text) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << text;
  }
  EXPECT_EQ(static_cast<int>(CovenantRefusal::OverCeiling), 9);
  EXPECT_EQ(covenant_refusal_text(CovenantRefusal::OverCeiling), "over_ceiling");
  // The same enum has two spellings: this one appears in the debug form, the underscore form in
  // messages.
  EXPECT_EQ(covenant_refusal_name(CovenantRefusal::AggregateOverBudget), "AggregateOverBudget");
  // 0 is no valid code and gives an empty text, so the cast from a number has a defined outcome
  // just below the range.
  EXPECT_EQ(covenant_refusal_text(static_cast<CovenantRefusal>(0)), "");
}

TEST(ErrorFromJson, PositionOnlyWhenKnown) {
  EXPECT_EQ(TesmirError::from_json(json::Error{"expected value", 2, 7}),
            TesmirError::Serialization("expected value at line 2 column 7"));
  EXPECT_EQ(TesmirError::from_json(json::Error{"number out of range", 0, 0}).message(),
            "serialization error: number out of range");
}

}  // namespace
}  // namespace tesmir
