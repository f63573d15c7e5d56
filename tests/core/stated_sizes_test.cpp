// Every encoded length the layouts state, in one table: the transaction and its body, the
// action enumeration, each verb family and its nested records, the encoder's worked counts
// and the field readers' counts. Each row is encoded with the library's own encoder, measured
// with its size count, and decoded back; rows built on actions carry their 4-byte tag.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/encoder_instances.hpp"
#include "core/transaction.hpp"
#include "core/verb_harness.hpp"
#include "core/wire_fixtures.hpp"

namespace tesmir {
namespace {

// Width of the action tag. It is added by hand where a payload is encoded on its own; the helpers
// that encode a whole Action already have it in their count.
constexpr std::size_t kTag = 4;
// The key and signature sizes of ML-DSA-44. As byte strings they carry an 8-byte length too, so a
// key costs 1,320 bytes in a verb and a signature 2,428, two numbers that return in many of the
// sums below.
constexpr std::size_t kKeyLen = 1312;
constexpr std::size_t kSigLen = 2420;

using test::acct;
using test::b32;
using test::hex;
using test::lock;

// Repeated calls give equal bytes, so a value rebuilt from the same calls compares equal. The
// codec works on length and content alone, so the bytes need not form a real key.
Bytes key() { return Bytes(kKeyLen, 0x4b); }
Bytes sig() { return Bytes(kSigLen, 0x53); }
// Gives a byte string of a chosen length. Some rows use it for keys and secrets as well as
// signatures, since a length does not depend on what the bytes mean.
Bytes sig(std::size_t n) { return Bytes(n, 0x5a); }

// One row: the length the layout states, the length written, the length the size count
// gives, and whether decoding the bytes gave the value back using all of them.
struct Stated {
  std::string what;
  // Kept apart from the two computed lengths so the final loop can tell a wrong encoder from a
  // wrong size count. The helpers fill this struct by position, and three neighbouring fields have
  // the same type, so a swapped pair would still compile.
  std::size_t stated = 0;
  std::size_t written = 0;
  std::size_t measured = 0;
  // Starts as true because some helpers have nothing to decode. Such rows pass this check without
  // having tested it.
  bool round_trips = true;
};

// A verb as an action, its tag included; `tag` is checked against the payload's type.
template <class T>
Stated stated(std::string_view what, std::uint32_t tag, const T& v, std::size_t n) {
  // An EXPECT and not an ASSERT: the helper returns a value, which a fatal assertion does not
  // allow, and the row is still recorded when the tag is wrong.
  EXPECT_EQ(verb_tag_v<T>, tag) << what;
  const Action a = v;
  const Bytes b = encode_action_bytes(a);
  wire::Reader r(b);
  // Decoding goes into a separate default Action, so a reader that left it untouched would fail
  // the comparison for any payload other than that default.
  Action back;
  decode_action(r, back);
  // All three conditions are needed. ok() catches a refused read, the position check catches bytes
  // left over at the end, and the comparison catches a field that was read but changed. The
  // written and measured lengths come from two separate calls, so they can disagree.
  return Stated{std::string(what), n, b.size(), action_serialized_size(a),
                r.ok() && r.position() == b.size() && back == a};
}

template <class T>
Stated verb(std::string what, const T& v, std::size_t n) {
  // The tag comes from the type itself, so the tag check inside stated() cannot fail here. A row
  // meant to pin a verb's number has to call stated() with a literal.
  return stated(std::move(what), verb_tag_v<T>, v, n);
}

// The zero value of a tag: every number zero, every option absent, every list empty.
Stated minimal(std::uint32_t tag, std::size_t n) {
  // The payload type is not known at compile time, only the tag number, so the value comes from a
  // fixture. The last field rests on the text that action_refusal returns for the bytes; no
  // decoded value is compared here as stated() does.
  const Action a = test::zero_action(tag);
  return Stated{std::string(a.verb_name()) + ", minimal", n, encode_action_bytes(a).size(), action_serialized_size(a),
                test::action_refusal(encode_action_bytes(a)) == "<decoded>"};
}

// A value outside any verb: no tag.
template <class T>
Stated stated_record(std::string what, const T& v, std::size_t n) {
  // The static type of the argument decides the encoding. An optional brings its flag byte and a
  // variant its 4-byte index, so callers wrap a value in the exact type they want measured. That
  // type must be default constructible and comparable.
  const Bytes b = wire::encode(v);
  wire::Reader r(b);
  T back{};
  wire::decode_from(r, back);
  return Stated{std::move(what), n, b.size(), wire::encoded_size(v), r.ok() && r.position() == b.size() && back == v};
}

Stated stated_tx(std::string what, const Transaction& tx, std::size_t n) {
  // The measured length is the transaction's own wire_len(), which is thus held against the bytes
  // really written. Testing the decoded result first keeps a failed decode from being
  // dereferenced.
  const Bytes b = encode_transaction_wire(tx);
  auto back = decode_wire(b);
  return Stated{std::move(what), n, b.size(), tx.wire_len(), back && *back == tx};
}

Stated stated_body(std::string what, const Transaction& tx, std::size_t n) {
  // The body is written and measured but not read back, so the last field is a plain true. The
  // whole-transaction rows cover decoding.
  const Bytes b = tx.body_bytes();
  return Stated{std::move(what), n, b.size(), wire::encoded_size(tx.body()), true};
}

// A length computed by the caller (the size counters of stored-record readers).
Stated stated_count(std::string what, std::size_t counted, std::size_t n) {
  // There are no written bytes to compare with, so the one count fills both computed fields and
  // the check that matters is the count against the stated length.
  return Stated{std::move(what), n, counted, counted, true};
}

// Collects rows without judging them. The checks run in one loop at the end, so a single run can
// report all the mismatches and not just the first.
class Table {
 public:
  // Takes a whole list at once and appends it, so rows keep the order in which they were added and
  // the failures come out in that order.
  void add(std::vector<Stated> rows) { rows_.insert(rows_.end(), rows.begin(), rows.end()); }
  // The arguments come as got, then stated, the reverse of the order inside Stated. Both are plain
  // sizes, so a mixed-up call compiles and only the failure message would look odd.
  void add_length(std::string what, std::size_t got, std::size_t stated) {
    rows_.push_back(Stated{std::move(what), stated, got, got, true});
  }
  // A value whose length the layouts do not state: it must still decode back to itself.
  template <class T>
  void reencodes(const T& v, std::uint32_t tag) {
    std::string what(T::tesmir_name);
    what.append(" re-encodes");
    // The 0 is never judged. The next line replaces it with the length just written, which makes
    // the stated check pass by construction and leaves the tag, the size count and the round trip
    // as the real tests.
    Stated s = stated(std::string_view(what), tag, v, 0);
    s.stated = s.written;
    rows_.push_back(std::move(s));
  }
  const std::vector<Stated>& rows() const { return rows_; }

 private:
  std::vector<Stated> rows_;
};

// ---------------------------------------------------------------------------------------
// The transaction, its body and the fields reachable from them.

Transaction empty_transaction() {
  // A default transaction already has a witness of eight bytes. Replacing it with an empty one
  // removes those bytes, which is the difference between the 149 and 141 rows and gives the option
  // rows a base free of variable content.
  Transaction tx;
  tx.pow_witness = PowWitness{0, {}};
  return tx;
}

void transaction_rows(Table& t) {
  const Transaction empty = empty_transaction();
  Transaction defaults;  // the default witness: scheme 1, eight zero bytes
  // Each case gets its own copy of the empty transaction, so a row shows the cost of a single
  // change on top of 141, or of 72 for the body.
  auto with = [&](auto set) {
    Transaction tx = empty;
    set(tx);
    return tx;
  };
  // One item in each list. The body row can be traced from other rows: 72 for the empty body, 32
  // for the parent id and 59 for a zero Transfer with its tag make 163. The witness and the
  // signature show only in the 3,990 of the whole transaction.
  Transaction one;
  one.parents = {TxId{b32(1)}};
  one.actions.emplace_back(Transfer{});
  one.pow_witness = PowWitness::blake3_nonce(1);
  one.signatures.push_back(TaggedSignature::ml_dsa_44(key(), sig()));
  const Bytes params = {1, 2, 3};

  // The flag byte of an absent option is already in the base. A present client_ref therefore adds
  // 16 and not 17, and a sender key adds 8 + 1,312. For the scheme the base holds the 4 bytes of
  // SingleSig, so a 12-byte MultiSig adds 8, a 17-byte Suite adds 13, and a Suite with three bytes
  // of params, 28 in all, adds 21 + 3.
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
  // A length cannot show field order, so the bytes are pinned. The variant index 2 comes first,
  // then 7, 9 and 1 as 4-byte numbers with the low byte first, then one zero byte for the absent
  // params. The values differ so that a swap would be seen.
  EXPECT_EQ(wire::encode(AuthScheme{auth_scheme::Suite{7, 9, 1, std::nullopt}}),
            hex("02000000 07000000 09000000 01000000 00"));
  EXPECT_EQ(wire::encode(u128{1}), hex("01000000000000000000000000000000"));
  // Shifting by 64 puts the set bit in the ninth byte, which shows that the low half of the
  // 128-bit number is written first. The line above shows the same for the bytes within the low
  // half.
  EXPECT_EQ(wire::encode(u128{1} << 64), hex("00000000000000000100000000000000"));
}

// ---------------------------------------------------------------------------------------
// The action enumeration and the encoder's worked counts.

void enumeration_rows(Table& t) {
  // The stated sums for Transfer start at 58: the zero value is 59, less the flag byte of the
  // absent memo. A present memo then costs 9 for flag and length plus its text, so "ab" gives 58 +
  // 9 + 2 = 69.
  Transfer memo;
  memo.memo = "ab";
  // The memo is present but empty, so it adds its 9 bytes and no text. The other four options had
  // their flags counted in the 58 and add only their values: 8 + 4 + 8 + 32. The total is 119.
  Transfer every;
  every.memo = "";
  every.pay_as_amount_cents = 1;
  every.pay_as = PayAsDenomination::FixedQV;
  every.offer_window_secs = 2;
  every.payment_reference = b32(3);
  // Tag 129 at 4 bytes is a verb with no fields at all. The covenant rows are 4 for the tag, 8 for
  // the length and 48 for the header. Several tags here come up again in other tables, which does
  // no harm because each row is judged on its own.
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
// Transfer and time-lock creation.

void transfer_timelock_rows(Table& t) {
  // The 107-byte minimum already holds the length of the empty recipient, so the key adds exactly
  // its 1,312 bytes.
  TimeLockCreate lock_with_key;
  lock_with_key.recipient = key();
  // Takes the value by its own type and passes it on unchanged. The rows below write out
  // std::optional in full for that reason: with the inner type alone the flag byte would be lost
  // and each length would be one short.
  auto part = [](std::string what, auto value, std::size_t n) { return stated_record(std::move(what), value, n); };
  using Texts = std::optional<std::vector<std::string>>;
  using Keys = std::optional<std::vector<DilithiumPublicKey>>;
  // Traced for the Restricted row: 33 with nothing in it, 8 + 2 for "US", 8 + 2 for "GB", 8 + 3
  // for "FRA" and 8 for the unlock time, 72 in all. The names differ in length so the sum does not
  // rest on texts of one size.
  TransferConditions lists;
  lists.jurisdiction_blacklist = {"US"};
  lists.jurisdiction_whitelist = {"GB", "FRA"};
  lists.governance_unlock_at = 5;
  // A currency costs 8 for its length and 3 for the text, its flag being in the 81 of an empty
  // record. The two-record history is thus 1 + 8 for flag and count, 81 for the plain record and
  // 92 for this one, 182 in all.
  TransferRecord with_currency;
  with_currency.consideration_currency = "USD";
  TrancheInfo collateral;
  collateral.claim_on_collateral = TxId{b32(4)};
  // An optional list starts with 9 bytes, its flag and an 8-byte count, before any element. Two
  // texts "a" and "bc" then cost 9 and 10, for 28. An optional variant starts with 5, flag and
  // index, which is why Wallets with no keys is 13 and keys of 3 and 4 bytes add 11 and 12.
  t.add({
      minimal(1, 107),
      verb("TimeLockCreate, 1,312-byte key", lock_with_key, 1419),
      part("text list absent", Texts{}, 1),
      part("text list of \"a\" and \"bc\"", Texts{std::vector<std::string>{"a", "bc"}}, 9 + 9 + 10),
      part("key list of one key", Keys{std::vector<DilithiumPublicKey>{key()}}, 9 + 8 + kKeyLen),
      part("transfer history absent", std::optional<std::vector<TransferRecord>>{}, 1),
      part("transfer history, two records, one with a currency",
           std::optional<std::vector<TransferRecord>>{{TransferRecord{}, with_currency}}, 9 + 81 + 89 + 3),
      part("authorized set absent", std::optional<AuthorizedSet>{}, 1),
      part("authorized set of two keys", std::optional<AuthorizedSet>{authorized_set::Wallets{{Bytes(3, 1), Bytes(4, 2)}}},
           13 + 11 + 12),
      part("transfer flag absent", std::optional<TransferFlag>{}, 1),
      part("transfer flag Free", std::optional<TransferFlag>{transfer_flag::Free{}}, 5),
      part("transfer flag Locked", std::optional<TransferFlag>{transfer_flag::Locked{}}, 5),
      part("Restricted with lists and an unlock time", std::optional<TransferFlag>{transfer_flag::Restricted{lists}},
           33 + 10 + 10 + 11 + 8),
      part("tranche absent", std::optional<TrancheInfo>{}, 1),
      part("tranche with collateral", std::optional<TrancheInfo>{collateral}, 78),
      part("transfer record", TransferRecord{}, 81),
      part("UnclaimedAction ForwardTo", std::optional<UnclaimedAction>{unclaimed_action::ForwardTo{}}, 37),
      part("recurring absent", std::optional<RecurringPolicy>{}, 1),
      part("RecurringPolicy Monthly", std::optional<RecurringPolicy>{recurring_policy::Monthly{2}}, 9),
      part("RecurringPolicy Annual", std::optional<RecurringPolicy>{recurring_policy::Annual{2}}, 9),
      part("present empty text", std::optional<std::string>{""}, 9),
      part("pay_as absent", std::optional<PayAsDenomination>{}, 1),
  });
  // One byte for presence, then the index of Escheat as a 4-byte 1. This fixes the order of the
  // alternatives, which a length of 5 could not: reordering the variant would keep the length and
  // change the meaning of stored bytes.
  EXPECT_EQ(wire::encode(std::optional<UnclaimedAction>{unclaimed_action::Escheat{}}), hex("0101000000"));
}

// ---------------------------------------------------------------------------------------
// Lock claims, certificate registry, oracle and agents.

void claims_registry_rows(Table& t) {
  // An empty certificate takes 56 bytes. It joins a list whose count is in the 84-byte minimum, so
  // the verb comes to 140.
  RevealClaim one_cert;
  one_cert.certificates.emplace_back();
  RegisterSchema threshold;
  // One entry is a text and a 4-byte number: 8 + 2 + 4 = 14 on top of 84.
  threshold.provider_class_thresholds.emplace_back("ab", 3);
  // Payload and signature have different lengths, 5 and 7, and both length fields are in the 56 of
  // an empty certificate. In a list of one the total is 8 + 56 + 5 + 7 = 76.
  Certificate filled{1, acct(2), Bytes(5, 1), Bytes(7, 2)};
  t.add({
      minimal(2, 36), minimal(4, 36), minimal(5, 36), minimal(9, 36), minimal(11, 36), minimal(17, 36),
      minimal(23, 36), minimal(3, 52), minimal(6, 84), minimal(7, 84), minimal(8, 84), minimal(13, 84),
      minimal(10, 37), minimal(12, 12), minimal(14, 12), minimal(15, 21), minimal(16, 44), minimal(18, 52),
      minimal(19, 53), minimal(20, 29), minimal(21, 45), minimal(22, 85),
      verb("RotateProviderKey, 1,312-byte key", RotateProviderKey{key()}, 1324),
      stated_record("Certificate, empty", Certificate{}, 56),
      stated_record("certificate list of one with payload and signature", std::vector<Certificate>{filled},
                    8 + 56 + 5 + 7),
      verb("RevealClaim, one empty certificate", one_cert, 140),
      verb("RegisterSchema, one two-letter class", threshold, 84 + 14),
  });
}

// ---------------------------------------------------------------------------------------
// Payment instruments and wallet groups.

void instrument_rows(Table& t) {
  CreateInvoiceAction invoice;
  invoice.issuer_pubkey = key();
  // Copied from the invoice without a payer, so the two rows differ by one option. Its flag is
  // already paid for, and the key with its length adds 1,320.
  CreateInvoiceAction invoice_payer = invoice;
  invoice_payer.payer_pubkey = key();
  CreateCreditAction credit;
  credit.grantor_pubkey = key();
  credit.beneficiary_pubkey = key();
  CreateDepositAction deposit;
  deposit.depositor_pubkey = key();
  deposit.obligor_pubkey = key();
  // Both parties' keys are set, so 2,640 of the 2,720 bytes are keys with their lengths. The
  // attestor list is empty and costs only its count until the copy below adds two keys of 1,320
  // bytes each.
  CreateConditionalAction conditional;
  conditional.sender_pubkey = key();
  conditional.recipient_pubkey = key();
  CreateConditionalAction attested = conditional;
  attested.attestor_pubkeys = {key(), key()};
  AttestConditionalAction attest;
  attest.attestor_pubkey = key();
  CreateLedgerEntryAction entry;
  entry.author_pubkey = key();
  CreateGroupAction group;
  group.owner_pubkey = key();
  RejectInvoice reject_memo{b32(1), "hi"};

  // Three shapes repeat. A key and an id take 4 + 1,320 + 32 = 1,356 bytes, an 8-byte amount
  // raises that to 1,364, and a second key in its place gives 2,676. The minimal rows are written
  // as 4 plus the payload because the stated numbers there leave out the tag.
  t.add({
      verb("RejectInvoice, no memo", RejectInvoice{b32(1), std::nullopt}, 37),
      verb("RejectInvoice, 2-byte memo", reject_memo, 47),
      verb("CancelInvoice", CancelInvoiceAction{key(), b32(1)}, 1356),
      verb("RevokeCredit", RevokeCreditAction{key(), b32(1)}, 1356),
      verb("DissolveGroup", DissolveGroupAction{key(), b32(1)}, 1356),
      verb("FulfillInvoice", FulfillInvoiceAction{key(), b32(1), 5}, 1364),
      verb("DrawCredit", DrawCreditAction{key(), b32(1), 5}, 1364),
      verb("SettleDeposit", SettleDepositAction{key(), b32(1), 5}, 1364),
      verb("CreateInvoice, options absent", invoice, 1376),
      verb("CreateInvoice, payer key", invoice_payer, 1376 + 1320),
      verb("CreateCredit, options absent", credit, 2695),
      verb("CreateDeposit, no penalty", deposit, 2705),
      verb("AttestConditional, options absent", attest, 1358),
      verb("CreateLedgerEntry, options absent", entry, 1404),
      verb("CreateConditional, no attestors", conditional, 2720),
      verb("CreateConditional, two attestors", attested, 2720 + 2 * 1320),
      verb("CreateGroup, no members", group, 1406),
      verb("AddGroupMember", AddGroupMemberAction{key(), b32(1), key()}, 2676),
      verb("RemoveGroupMember", RemoveGroupMemberAction{key(), b32(1), key()}, 2676),
      verb("TransferGroupOwnership", TransferGroupOwnershipAction{key(), b32(1), key()}, 2676),
      minimal(24, 4 + 60), minimal(25, 4 + 48), minimal(26, 4 + 40), minimal(27, 4 + 67), minimal(30, 4 + 77),
      minimal(32, 4 + 92), minimal(33, 4 + 42), minimal(34, 4 + 88), minimal(35, 4 + 90), minimal(36, 4 + 48),
      minimal(40, 4 + 33),
      stated_record("hedge Immediate", std::optional<HedgeExecution>(hedge_execution::Immediate{}), 5),
      stated_record("hedge Twap", std::optional<HedgeExecution>(hedge_execution::Twap{}), 18),
  });
}

// ---------------------------------------------------------------------------------------
// The loan offer and its replies.

void loan_offer_rows(Table& t) {
  // Nothing but the signature is set, so 2,599 is the 179 of the zero offer plus 2,420 signature
  // bytes. The 8-byte signature length is in the 179.
  LoanOffer smallest;
  smallest.lender_signature = sig();
  // Each call starts from a new offer with an empty signature, so the rows below are sums on 179
  // and not on the 2,599 of the signed one.
  auto offer = [](auto set) {
    LoanOffer o;
    set(o);
    return o;
  };
  // Length of a zero offer with its tag. Where a row replaces a variant, the size of the default
  // alternative is taken off first: 8 for the interest rate and 4 for the loan type.
  const std::size_t base = 179;
  auto part = [](std::string what, auto value, std::size_t n) { return stated_record(std::move(what), value, n); };
  using interest_rate::Variable;
  using loan_type::Revolving;
  // A variable rate gives 179 - 8 + 22 = 193, and naming an external source "abc" adds 8 + 3. A
  // revolving loan gives 179 - 4 + 37 = 212, to which a maximum term adds 8. The parts after that
  // are measured alone, without a tag; the payment_match rows include the flag of their optional.
  t.add({
      verb("smallest LoanOffer, 2,420-byte signature", smallest, 2599),
      minimal(41, base),
      verb("pay_as present", offer([](LoanOffer& o) { o.pay_as = PayAsDenomination::FixedQV; }), base + 4),
      verb("Variable, LenderProvided",
           offer([](LoanOffer& o) { o.interest_rate = Variable{0, 0, {}, {}, rate_source::LenderProvided{}}; }),
           base - 8 + 22),
      verb("Variable, ExternalOracle \"abc\"",
           offer([](LoanOffer& o) { o.interest_rate = Variable{0, 0, {}, {}, rate_source::ExternalOracle{"abc"}}; }),
           base - 8 + 22 + 8 + 3),
      verb("Revolving, EitherParty, Always", offer([](LoanOffer& o) { o.loan_type = Revolving{}; }), base - 4 + 37),
      verb("Revolving, LenderOnly",
           offer([](LoanOffer& o) { o.loan_type = Revolving{0, 0, 0, 0, exit_rights::LenderOnly{}, {}, {}}; }),
           base - 4 + 37 + 4),
      verb("Revolving, max term", offer([](LoanOffer& o) { o.loan_type = Revolving{0, 0, 0, 0, {}, 9, {}}; }),
           base - 4 + 37 + 8),
      part("revival Always", RevivalCondition{revival_condition::Always{}}, 4),
      part("revival OracleBelow \"ab\"", RevivalCondition{revival_condition::OracleBelow{"ab", 1}}, 16 + 2),
      part("revival OracleAbove \"ab\"", RevivalCondition{revival_condition::OracleAbove{"ab", 1}}, 16 + 2),
      part("revival OracleBetween \"ab\"", RevivalCondition{revival_condition::OracleBetween{"ab", 1, 2}}, 20 + 2),
      part("revival CustomAttestation \"abc\"", RevivalCondition{revival_condition::CustomAttestation{{}, "abc", 1}},
           52 + 3),
      part("payment_match Exact", std::optional<PaymentMatch>{payment_match::Exact{}}, 5),
      part("payment_match PartialAccepted", std::optional<PaymentMatch>{payment_match::PartialAccepted{}}, 5),
      part("payment_match WithinBps", std::optional<PaymentMatch>{payment_match::WithinBps{}}, 7),
      part("payment_match InstallmentsAllowed", std::optional<PaymentMatch>{payment_match::InstallmentsAllowed{}}, 14),
      part("payment_match MinimumRequired", std::optional<PaymentMatch>{payment_match::MinimumRequired{}}, 13),
      part("trigger MissedPayment", DefaultTrigger{default_trigger::MissedPayment{}}, 12),
      part("trigger EscrowShortfall", DefaultTrigger{default_trigger::EscrowShortfall{}}, 44),
      part("trigger CollateralUndersecured", DefaultTrigger{default_trigger::CollateralUndersecured{}}, 5),
      part("trigger CustomCondition \"ab\"", DefaultTrigger{default_trigger::CustomCondition{"ab", {}}}, 44 + 2),
      part("AuthorizedPayer, no description", AuthorizedPayer{}, 33),
      part("ExclusiveDelegate \"ab\"", PaymentSourcePolicy{payment_source_policy::ExclusiveDelegate{{}, "ab"}}, 44 + 2),
      part("Open", PaymentSourcePolicy{payment_source_policy::Open{}}, 4),
      part("Restricted", PaymentSourcePolicy{payment_source_policy::Restricted{}}, 4),
      part("identity, inner options absent", std::optional<CounterpartyIdentity>{CounterpartyIdentity{}}, 9),
      part("identity with an empty verification",
           std::optional<CounterpartyIdentity>{CounterpartyIdentity{{}, {}, {}, {}, CounterpartyVerification{}}}, 59),
      part("optional flag absent", std::optional<bool>{}, 1),
      part("optional flag present", std::optional<bool>{true}, 2),
      part("maturity", MaturityMode::Perpetual, 4),
  });

  // Traced: 4 for the tag, 32 for the offer id, 8 for the number, 2,428 for the signature with its
  // length and 1 for the closing flag, 2,473 in all. A decline without a reason has the same
  // length, because its absent reason takes one byte where the acceptance has its flag.
  LoanAcceptance accept{b32(1), 2, sig(), true};
  LoanDecline decline{b32(1), std::nullopt, 2, sig()};
  LoanDecline decline_reason{b32(1), "sorry", 2, sig()};
  LoanOfferWithdrawn withdrawn{b32(1), std::nullopt, 2, sig()};
  // The fixed part is 4 + 32 + 1 for the absent option + 2 x 2,428 = 4,893 bytes. The action makes
  // the difference: Remove is an index and 32 bytes, so 4,929; Add is an index and a 33-byte
  // payer, so 4,930; Replace holds both, so 4,962.
  auto payer = [](PayerUpdateAction u) { return LoanPayerUpdate{b32(1), std::move(u), std::nullopt, sig(), sig()}; };
  t.add({
      verb("LoanAcceptance", accept, 2473),
      minimal(42, 4 + 49),
      verb("LoanDecline, no reason", decline, 2473),
      verb("LoanDecline, 5-byte reason", decline_reason, 2473 + 8 + 5),
      verb("LoanOfferWithdrawn, no reason", withdrawn, 2473),
      verb("LoanPayerUpdate Add", payer(payer_update_action::Add{}), 4930),
      verb("LoanPayerUpdate Remove", payer(payer_update_action::Remove{}), 4929),
      verb("LoanPayerUpdate Replace", payer(payer_update_action::Replace{}), 4962),
      minimal(45, 4 + 86),
  });
}

// ---------------------------------------------------------------------------------------
// Loan servicing to faucet donations and the native deeds: the minimal lengths the layouts
// list (every number zero, every option absent, every text and list empty).

void servicing_minimal_rows(Table& t) {
  // Keyed by tag number so that a row needs no type name. The lengths include the tag: 12 for tag
  // 113 means 8 bytes of fields. Tag 86 is kept out and added after the loop, and numbers that are
  // skipped, such as 93 to 95, get no row from this table.
  const std::vector<std::pair<std::uint32_t, std::size_t>> minimal_lengths = {
      {46, 80}, {47, 53}, {48, 53}, {49, 45}, {50, 64}, {51, 84}, {52, 78}, {53, 85}, {54, 44}, {55, 30},
      {56, 21}, {57, 20}, {58, 17}, {59, 55}, {60, 15}, {61, 34}, {62, 14}, {63, 23}, {64, 29}, {65, 22},
      {66, 99}, {67, 44}, {68, 21}, {69, 141}, {70, 88}, {71, 77}, {72, 72}, {73, 72}, {74, 44}, {75, 44},
      {76, 29}, {77, 12}, {78, 12}, {79, 36}, {80, 37}, {81, 76}, {82, 52}, {83, 36}, {84, 56}, {85, 37},
      {87, 66}, {88, 125}, {89, 47}, {90, 47}, {91, 53}, {92, 69}, {96, 209}, {99, 5}, {100, 149}, {101, 36},
      {102, 44}, {103, 36}, {104, 36}, {105, 139}, {106, 44}, {110, 36}, {111, 20}, {112, 45}, {113, 12},
      {229, 92}, {230, 76}, {231, 12},
  };
  // Each pair becomes a full row, so a zero value is written, measured and decoded, not just
  // counted.
  for (const auto& [tag, n] : minimal_lengths) t.add({minimal(tag, n)});
  // TimeLockExtend's index 0 is LenderOffer; the listed minimum is with OracleCondition.
  t.add({minimal(86, 98)});
  // Pins the bytes of one zero value. The tag 57 is 0x39 with its low byte first, and the 16 bytes
  // after it are zero, in line with the 20 listed for this tag.
  EXPECT_EQ(wire::encode(test::zero_action(57)), hex("39000000 00000000 00000000 00000000 00000000"));
}

// ---------------------------------------------------------------------------------------
// The encoder's worked counts for nested records.

void nested_record_rows(Table& t) {
  // The records here are measured without a verb around them, so no sum has the 4-byte tag. What
  // looks like a leading 4 in many of them is the index of the variant.
  auto part = [](std::string what, auto value, std::size_t n) { return stated_record(std::move(what), value, n); };
  using namespace registry_op;
  // Only the attribute value changes between the Upsert rows. The fixed part is 28 + 5: index, two
  // text lengths, a count, and the five letters of "ab" and "cde". The entry adds 8 + 1 for its
  // name "n", and then comes the value with its own index, 5 bytes for a Bool or 12 for a U64.
  auto upsert = [](AttributeValue v) { return RegistryOp{Upsert{"ab", "cde", {{std::string("n"), std::move(v)}}}}; };
  Bytes32 none{};
  // Nested variants each keep their index, so a RegistryWrite that holds a Remove is 4 + 20 + 5.
  // An id that is optional twice shows three states by length: 1 byte when absent, 2 when present
  // but cleared, and 34 when set. Dropping a layer would make the first two look the same.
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

void size_counter_rows(Table& t) {
  // Runs the size counter without writing bytes. The budget is the largest 64-bit number, so the
  // limit does not get in the way and count() is expected to succeed; the total is then the length
  // itself.
  auto counted = [](auto value) {
    std::uint64_t budget = ~std::uint64_t{0};
    wire::SizeBudget counter(budget);
    EXPECT_TRUE(counter.count(value));
    return static_cast<std::size_t>(counter.total());
  };
  using Triple = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;
  // The totals are wire sizes, not memory sizes. A (u64, bool) pair counts 9 bytes with no
  // padding, so three make 27 plus the 8-byte count, and a (u64, u64, u32) triple counts 20. A
  // present tagged number is 1 + 4 + 8 = 13.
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

void timelock_term_rows(Table& t) {
  // Keeps the encoded bytes and takes their size later. These rows are checked for length only and
  // are not decoded.
  struct Row {
    const char* what;
    Bytes got;
    std::size_t stated;
  };
  // The three values are declared as optionals so the flag byte is part of what gets encoded. A
  // Restricted flag with nothing in it then takes 33 bytes.
  std::optional<TransferFlag> restricted = transfer_flag::Restricted{};
  // One empty record: 1 for the flag, 8 for the count and 81 for the record, 90 in all.
  std::optional<std::vector<TransferRecord>> history = std::vector<TransferRecord>(1);
  // One account with a 2-byte share is 34 bytes, and flag and count bring it to 43.
  std::optional<SplitPolicy> split = SplitPolicy{{std::tuple<AccountId, std::uint16_t>{}}};
  std::vector<Row> rows = {
      {"pay_as", wire::encode(std::optional<PayAsDenomination>(PayAsDenomination::FixedQV)), 5},
      {"RecurringPolicy None", wire::encode(std::optional<RecurringPolicy>(recurring_policy::None{})), 5},
      {"RecurringPolicy Weekly", wire::encode(std::optional<RecurringPolicy>(recurring_policy::Weekly{3})), 9},
      {"RedirectTo", wire::encode(std::optional<ExpiryPolicy>(expiry_policy::RedirectTo{})), 37},
      {"Group", wire::encode(std::optional<AuthorizedSet>(authorized_set::Group{})), 37},
      {"Wallets, no keys", wire::encode(std::optional<AuthorizedSet>(authorized_set::Wallets{})), 13},
      {"Restricted", wire::encode(restricted), 33},
      {"TrancheInfo", wire::encode(std::optional<TrancheInfo>(TrancheInfo{})), 46},
      {"Twap", wire::encode(std::optional<PayAsExecution>(pay_as_execution::Twap{})), 27},
      {"transfer_history of one", wire::encode(history), 90},
      {"split_policy of one", wire::encode(split), 43},
  };
  for (const auto& r : rows) t.add_length(r.what, r.got.size(), r.stated);
  // Nine bytes in three parts: 01 for presence, the index 1 of Weekly, and the value 3, both
  // numbers as four bytes with the low one first.
  EXPECT_EQ(wire::encode(std::optional<RecurringPolicy>(recurring_policy::Weekly{3})), hex("010100000003000000"));
  // FixedQV has the value 0, so all that separates it from an absent option is the leading 01 and
  // the four zero bytes after it.
  EXPECT_EQ(wire::encode(std::optional<PayAsDenomination>(PayAsDenomination::FixedQV)), hex("0100000000"));
}

void servicing_to_faucet_rows(Table& t) {
  struct Row {
    const char* what;
    std::size_t got;
    std::size_t stated;
  };
  // The payload is encoded by itself here, without the Action around it, so kTag is added to reach
  // the stated form. These rows therefore check neither the verb number nor decoding.
  auto len = [](const auto& v) { return wire::encode(v).size() + kTag; };

  LoanReinstatement reinstated;
  reinstated.new_stages.resize(2);
  ChannelOpen channel_ext;
  channel_ext.ext = Bytes{};
  // Two options become present. Even the empty memo costs 8 bytes for its length, and the flag
  // bytes of both were there before.
  AuthorityGrantAction grant_expiring;
  grant_expiring.effective_until = 1;
  grant_expiring.memo = "";
  // The list count is in the minimum of 88, so the three claim types add 3 x 4 = 12 bytes and the
  // row reads 100.
  ObligationTranche tranche3;
  tranche3.claim_types = {ClaimType::Whole, ClaimType::YieldOnly, ClaimType::PrincipalOnly};

  // The default trigger is LenderOffer at 45 bytes, the largest of the three. An OracleCondition
  // with empty texts takes 20, so the verb shrinks from 98 to 73, and a BorrowerRequest at 37
  // gives 90. A minimum by index is thus not the smallest length of this verb.
  TimeLockExtend extend_oracle;
  extend_oracle.trigger = extension_trigger::OracleCondition{};
  TimeLockExtend extend_borrower;
  extend_borrower.trigger = extension_trigger::BorrowerRequest{};
  // The trigger is left at its default, so this row is the 98-byte zero value plus the signature
  // bytes.
  TimeLockExtend extend_signed;
  extend_signed.signature = sig(2420);
  LoanChargeOff charge_off;
  // Other with "abc" is 4 + 8 + 3 = 15 bytes where a reason without fields is 4, so the text form
  // costs 11 more here.
  charge_off.reason = charge_off_reason::Other{"abc"};
  charge_off.lender_signature = sig(2420);
  // A notice of 0 seconds is present and gets encoded; it is not the same as no notice. The second
  // value keeps it and changes only the reason, so the 8 bytes between 61 and 69 are the length of
  // the empty text.
  CreditFacilityTerminate terminate_notice;
  terminate_notice.notice_seconds = 0;
  CreditFacilityTerminate terminate_other;
  terminate_other.reason = termination_reason::Other{};
  terminate_other.notice_seconds = 0;
  CreditFacilityCreate facility_full;
  facility_full.peld_badge_id = "";
  facility_full.extension_right = false;
  facility_full.max_extensions = 0;
  facility_full.memo = "";
  facility_full.ext = Bytes{};
  // The four options add 32 for the wallet, 8 for the empty memo, 4 for the currency and 8 for the
  // empty token, 52 bytes in all. The values are zero or empty where possible, because it is
  // presence that is being counted.
  FriendlyLoanCreate friendly_full;
  friendly_full.borrower_wallet = AccountId{};
  friendly_full.memo = "";
  friendly_full.loan_currency = LoanCurrency::Usdc;
  friendly_full.claim_token = "";

  // Unbacked is set by hand so the 92-byte base does not rest on which backing a default value
  // has. Changing this base would shift the relic rows below, since they start as copies of it.
  RelicMintAction relic;
  relic.backing = relic_backing::Unbacked{};
  RelicMintAction relic_backed = relic;
  relic_backed.backing = relic_backing::Backed{};
  relic_backed.denomination = "abc";
  RelicMintAction relic_foreign = relic;
  relic_foreign.backing = relic_backing::ForeignAnchored{};
  RelicMintAction relic_media = relic;
  // Three empty media entries of 48 bytes each. The list count is in the 92 already, so the sum is
  // 92 + 144 = 236.
  relic_media.media.resize(3);
  // A mutation policy replaces one absent flag byte with a present option of 50 bytes, hence 92 -
  // 1 + 50. The kernel and combo rows follow the same pattern with 46 and 90.
  RelicMintAction relic_committed = relic;
  relic_committed.mutation_policy = MutationPolicy{mutation_formula::Committed{}, MutatorAuth::Holder, {}, 0};
  RelicMintAction relic_kernel = relic;
  relic_kernel.mutation_policy = MutationPolicy{mutation_formula::Kernel{KernelSpec{{1, 2}}}, MutatorAuth::Holder, 7u, 0};
  RelicMintAction relic_combo = relic;
  relic_combo.combo_terms = ComboTerms{{Bytes32{}}, 0, AccountId{}, {}};

  // The key and the signature make up 3,732 of the 3,813 bytes, which leaves 81 for the tag, the
  // lengths, the flags and the fixed fields.
  ChildChainRegister ns;
  ns.owner_pubkey = sig(1312);
  ns.applicant_signature = sig(2420);
  // Works on a copy, so the keyed registration stays as it was and the order of the rows does not
  // matter. Options holding plain numbers add their width, such as 4 for max_record_bytes, while
  // variants are written as the old flag out and the whole option in: 3813 - 1 + 37 for a Group
  // writer.
  auto ns_with = [&](auto set) {
    ChildChainRegister v = ns;
    set(v);
    return len(v);
  };
  ChildChainDeregister deregister{"abcde"};

  // Traced from the zero value: 209 + 1,312 + 2,420 = 3,941.
  BoundAnchorCreate anchor;
  anchor.creator_pubkey = sig(1312);
  anchor.pq_binding_sig = sig(2420);
  // The parameter type turns an alternative into the variant before it is measured, so the index
  // is included; Harmonic, at 4 bytes, is nothing but its index. It uses the size count and not
  // the encoder.
  auto curve_len = [&](ReleaseCurveMirror c) { return wire::encoded_size(c); };
  BoundAnchorCreate anchor_conditional;
  anchor_conditional.release_condition = release_condition::Conditional{};
  // The single key sits in a list, so it brings its own 8-byte length: 209 - 12 + 25 + 8 + 10 =
  // 240.
  BoundAnchorCreate anchor_one_key;
  anchor_one_key.release_condition = release_condition::Conditional{{sig(10)}, 0, 0, {}};
  BoundAnchorReshare reshare;
  BoundAnchorReshare reshare_one;
  reshare_one.new_verifier_set = {"abc"};
  BoundAnchorRelease release;
  release.revealed_s = sig(32);

  // Two texts of 2 and 1 bytes add 3, their lengths being in the minimum, and two 8-byte
  // parameters add 16: 149 + 3 + 16 = 168.
  GrantCreate grant_texts;
  grant_texts.grantor_legal_identity = {"ab", "c"};
  grant_texts.payout_curve.params = {1, 2};
  GrantCreate grant_class_b;
  grant_class_b.metric_spec = metric_spec::ClassB{{AccountId{}, AccountId{}}, 0};

  BindingOfferCreate offer;
  offer.offeror_pubkey = sig(1312);
  // Starts from a new offer without a key, so the rows are sums on 139. A flat FeeSplit adds 44
  // bytes and one in basis points 38, because the list count is already there and only the entry
  // is new.
  auto offer_with = [&](auto set) {
    BindingOfferCreate v;
    set(v);
    return len(v);
  };
  BindingOfferAccept accept;
  accept.counterparty_signature = sig(2420);
  BindingOfferReject reject;
  reject.counterparty_signature = sig(2420);
  BindingOfferReveal reveal;
  reveal.bidder_signature = sig(2420);
  PuzzleClaim puzzle_ext;
  puzzle_ext.ext = Bytes{};

  // Sums are spelled out where that shows their make-up: the base, less the part that goes, plus
  // the part that comes. Keep that form when a layout changes, so the changed term can be found.
  const std::vector<Row> rows = {
      {"LoanReinstatement, two stages", len(reinstated), 109},
      {"ChannelOpen, ext present and empty", len(channel_ext), 86},
      {"AuthorityGrant, expiry and empty memo", len(grant_expiring), 115},
      {"ObligationTranche, three claim types", len(tranche3), 100},
      {"TimeLockExtend, OracleCondition", len(extend_oracle), 73},
      {"TimeLockExtend, BorrowerRequest", len(extend_borrower), 90},
      {"TimeLockExtend, LenderOffer, 2,420-byte signature", len(extend_signed), 98 + 2420},
      {"LoanChargeOff, Other(abc), 2,420-byte signature", len(charge_off), 2497},
      {"CreditFacilityTerminate, notice", len(terminate_notice), 61},
      {"CreditFacilityTerminate, Other, notice", len(terminate_other), 69},
      {"CreditFacilityCreate, every option", len(facility_full), 154},
      {"FriendlyLoanCreate, every option", len(friendly_full), 128},
      {"RelicMint, Unbacked", len(relic), 92},
      {"RelicMint, Backed, 3-byte denomination", len(relic_backed), 111},
      {"RelicMint, ForeignAnchored", len(relic_foreign), 92 - 4 + 37},
      {"RelicMint, three media", len(relic_media), 92 + 3 * 48},
      {"RelicMint, Committed mutation", len(relic_committed), 92 - 1 + 50},
      {"RelicMint, Kernel of two with a count", len(relic_kernel), 92 - 1 + 46},
      {"RelicMint, combo of one", len(relic_combo), 92 - 1 + 90},
      {"ChildChainRegister, key and signature", len(ns), 3813},
      {"ChildChainRegister, max_record_bytes", ns_with([](auto& v) { v.max_record_bytes = 0; }), 3813 + 4},
      {"ChildChainRegister, reserved_message_count", ns_with([](auto& v) { v.reserved_message_count = 0; }), 3813 + 8},
      {"ChildChainRegister, edit_rights_waived", ns_with([](auto& v) { v.edit_rights_waived = true; }), 3813 + 1},
      {"retention Until", ns_with([](auto& v) { v.retention = namespace_retention::Until{}; }), 3813 - 1 + 13},
      {"retention Permanent", ns_with([](auto& v) { v.retention = namespace_retention::Permanent{}; }), 3813 - 1 + 5},
      {"retention Compact", ns_with([](auto& v) { v.retention = namespace_retention::Compact{}; }), 3813 - 1 + 11},
      {"retention PerWriterLatest", ns_with([](auto& v) { v.retention = namespace_retention::PerWriterLatest{}; }),
       3813 - 1 + 10},
      {"writer Open", ns_with([](auto& v) { v.writer_policy = namespace_writer_policy::Open{}; }), 3813 - 1 + 5},
      {"writer Group", ns_with([](auto& v) { v.writer_policy = namespace_writer_policy::Group{}; }), 3813 - 1 + 37},
      {"ChildChainDeregister, 5-byte namespace", len(deregister), 17},
      {"BoundAnchorCreate, key and signature", len(anchor), 3941},
      {"curve Harmonic", 2 + curve_len(release_curve_mirror::Harmonic{}), 2 + 4},
      {"curve Bell", curve_len(release_curve_mirror::Bell{}), 20},
      {"curve Bathtub", curve_len(release_curve_mirror::Bathtub{}), 56},
      {"curve Linear", curve_len(release_curve_mirror::Linear{}), 56},
      {"curve Geometric", curve_len(release_curve_mirror::Geometric{}), 36},
      {"curve Explicit", curve_len(release_curve_mirror::Explicit{}), 6},
      {"BoundAnchorCreate, Conditional", len(anchor_conditional), 209 - 12 + 25},
      {"BoundAnchorCreate, Conditional with a 10-byte key", len(anchor_one_key), 209 - 12 + 25 + 8 + 10},
      {"BoundAnchorReshare, empty", len(reshare), 56},
      {"BoundAnchorReshare, one 3-byte id", len(reshare_one), 56 + 8 + 3},
      {"BoundAnchorRelease, 32-byte secret", len(release), 108},
      {"GrantCreate, texts of 3 bytes, two parameters", len(grant_texts), 149 + 3 + 16},
      {"GrantCreate, ClassB of two seats", len(grant_class_b), 149 - 8 + 16 + 64},
      {"BindingOfferCreate, 1,312-byte key", len(offer), 1451},
      {"escrow_dag_asset", offer_with([](auto& v) { v.escrow_dag_asset = DagAssetRef{}; }), 139 - 1 + 37},
      {"escrow_foreign", offer_with([](auto& v) { v.escrow_foreign = ForeignEscrow{}; }), 139 - 1 + 57},
      {"anti_snipe", offer_with([](auto& v) { v.anti_snipe = AntiSnipeConfig{}; }), 139 - 1 + 10},
      {"one BidCondition", offer_with([](auto& v) { v.bid_conditions.resize(1); }), 139 + 12},
      {"flat FeeSplit", offer_with([](auto& v) { v.fee_splits = {FeeSplit{{}, fee_amount::Flat{}}}; }), 139 + 44},
      {"bps FeeSplit", offer_with([](auto& v) { v.fee_splits = {FeeSplit{{}, fee_amount::Bps{}}}; }), 139 + 38},
      {"BindingOfferAccept, 2,420-byte signature", len(accept), 2472},
      {"BindingOfferReject, 2,420-byte signature", len(reject), 2472},
      {"BindingOfferReveal, 2,420-byte signature", len(reveal), 2544},
      {"PuzzleClaim, ext present and empty", len(puzzle_ext), 53},
  };
  // got fills both computed lengths of the row, so the later measured check compares a number with
  // itself and only the stated check can fail.
  for (const auto& r : rows) t.add_length(r.what, r.got, r.stated);
}

// Built by position, so the order of the fields in each struct matters here. The stated() calls
// also check the verb number, which makes this table fail if two verbs trade tags even when their
// lengths are equal, as for the 36-byte ones.
void succession_authority_rows(Table& t) {
  // The two numbers take 16 bytes, the key with its length 1,320, and both options one byte each.
  // The copy below makes the options present, which costs 32 for the group and 8 for metadata that
  // is there but empty.
  GroupFaucetCreate faucet{b32(1), key(), std::nullopt, 5, 86400, true, std::nullopt};
  GroupFaucetCreate grouped = faucet;
  grouped.membership_group = b32(2);
  grouped.metadata = Bytes{};
  GroupFaucetClaim claim{b32(1), 9, key(), std::nullopt};
  GroupFaucetClaim approved = claim;
  approved.owner_approval_signature = sig();
  StagedVaultDeposit vault{100, {}, std::nullopt};
  // Two stages of 16 bytes raise the length from 21 to 53.
  StagedVaultDeposit staged{100, {{10, 50}, {20, 50}}, std::nullopt};
  SetInheritanceDirective bare{{}, std::nullopt, false};
  // One bequest is an account and an 8-byte number, 40 bytes, so 14 becomes 54. The flag at the
  // end changes value but not length.
  SetInheritanceDirective one{{{acct(3), 7}}, std::nullopt, true};
  // Traced: 4 + 32 for tag and id, 8 + 40 for a list of one bequest, 33 for the present residuary
  // account and 1 for the flag, 118 in all.
  AmendInheritanceDirective amend{b32(4), {{acct(3), 7}}, acct(5), false};

  // Puts 44 bytes around a policy: tag, account and eight absent options. A MultiSig policy with
  // two keys is 20 + 2 x 1,320 = 2,660, so the verb is 2,704.
  auto authority = [](AuthPolicy p) { return ChangeAccountAuthority{acct(1), std::move(p), {}, {}, {}, {}, {}, {}, {}, {}}; };
  // A different group id from the row for the plain Group, which does not affect the length. The
  // eight options set below add 1,387 bytes to 80, of which 1,320 are the root owner's key.
  ChangeAccountAuthority full = authority(auth_policy::Group{b32(6)});
  full.new_key_scheme = 2;
  full.require_identity_verified = true;
  full.designated_root_owner = key();
  full.authority_contraction_notice_secs = 3600;
  full.deadman_principal = acct(7);
  full.deadman_period_secs = 86400;
  full.deadman_cure_window_secs = 600;
  full.ext = Bytes{};

  SetReceivePolicy policy{2, std::nullopt, std::nullopt, std::nullopt};
  SetReceivePolicy cleared = policy;
  // Makes the outer option present and leaves the inner one empty, which says "clear it" in bytes:
  // 01 00. With a plain nullopt assignment the value would be the same as policy above.
  cleared.expected_reference.emplace(std::nullopt);
  SetReceivePolicy set_all{3, 1, std::optional<Bytes32>(b32(8)), std::optional<Bytes32>(b32(9))};

  t.add({
      stated("WithdrawOperatorEnrollment", 129, WithdrawOperatorEnrollment{}, 4),
      stated("GroupFaucetCreate, public, no metadata", 114, faucet, 1375),
      stated("GroupFaucetCreate, group and empty metadata", 114, grouped, 1415),
      stated("GroupFaucetClaim without approval", 116, claim, 1365),
      stated("GroupFaucetClaim with approval", 116, approved, 3793),
      stated("TriggerDormancy", 117, TriggerDormancy{acct(1), 2}, 37),
      stated("ExecuteSuccession", 118, ExecuteSuccession{acct(1), b32(2)}, 68),
      stated("AcceptOffer", 122, AcceptOffer{b32(1)}, 36),
      stated("RevokeInheritanceDirective", 126, RevokeInheritanceDirective{b32(1)}, 36),
      stated("GroupFaucetFund", 115, GroupFaucetFund{b32(1), 10}, 44),
      stated("EnrollOperator", 128, EnrollOperator{1000, {}}, 52),
      stated("StagedVaultDeposit, empty schedule", 119, vault, 21),
      stated("StagedVaultDeposit, two stages", 119, staged, 53),
      stated("SetInheritanceDirective, bare", 124, bare, 14),
      stated("SetInheritanceDirective, one bequest", 124, one, 54),
      stated("AmendInheritanceDirective, bequest and residuary", 125, amend, 118),
      stated("ChangeAccountAuthority SingleSig", 127, authority(auth_policy::SingleSig{key()}), 1368),
      stated("ChangeAccountAuthority Group", 127, authority(auth_policy::Group{b32(2)}), 80),
      stated("ChangeAccountAuthority HybridSig", 127, authority(auth_policy::HybridSig{key(), b32(3)}), 1400),
      stated("ChangeAccountAuthority MultiSig of two", 127, authority(auth_policy::MultiSig{1, 2, {key(), key()}}), 2704),
      stated("ChangeAccountAuthority Group, every option", 127, full, 1467),
      stated("SetReceivePolicy, all absent", 130, policy, 11),
      stated("SetReceivePolicy, reference cleared", 130, cleared, 12),
      stated("SetReceivePolicy, all set", 130, set_all, 78),
  });
}

void guardian_registry_rows(Table& t) {
  // Wraps an operation in 36 bytes of tag and lock id. SetGuardianUntil with a time is 4 + 1 + 8 =
  // 13, which gives 49.
  auto rotate = [](GuardianRotationOp op) { return GuardianRotate{lock(1), std::move(op)}; };
  // The two trailing options are absent and cost 2 bytes in total. A Remove with two 2-letter
  // texts is thus 4 + 20 + 4 + 2 = 30.
  auto write = [](RegistryOp op) { return GovernanceRegistryWrite{std::move(op), std::nullopt, std::nullopt}; };
  // One attribute named "a" around the given type. The String case takes 4 + 8 + 3 + 4 = 19 bytes
  // on top of the 38 around it, which makes 57.
  auto define_one = [&](AttributeType ty) {
    return write(registry_op::Define{"rg", {AttributeDef{"a", std::move(ty), true}}});
  };
  // Around the value there are 47 bytes, so a 12-byte U64 gives 59 and a 5-byte Bool gives 52.
  auto upsert_one = [&](AttributeValue v) {
    return write(registry_op::Upsert{"rg", "mk", {{std::string("a"), std::move(v)}}});
  };
  GovernanceRegistryWrite empty_define{registry_op::Define{"rg", {}}, b32(1), std::nullopt};

  t.add({
      stated("SignOfLifeAttest", 169, SignOfLifeAttest{lock(1)}, 36),
      stated("GuardianClaim", 170, GuardianClaim{lock(1)}, 36),
      stated("GuardianRotate Resign", 171, rotate(guardian_rotation_op::Resign{}), 40),
      stated("GuardianRotate SetPrimary, none", 171, rotate(guardian_rotation_op::SetPrimary{}), 41),
      stated("GuardianRotate SetPrimary, key", 171, rotate(guardian_rotation_op::SetPrimary{key()}), 1361),
      stated("GuardianRotate SetGuardianUntil", 171, rotate(guardian_rotation_op::SetGuardianUntil{1234}), 49),
      stated("GuardianRotate SetExecutorThreshold", 171, rotate(guardian_rotation_op::SetExecutorThreshold{2}), 42),
      stated("GovernanceRelicDenominationSet", 172, GovernanceRelicDenominationSet{"gold", true}, 17),
      stated("Remove", 173, write(registry_op::Remove{"rg", "mk"}), 30),
      stated("Upsert U64", 173, upsert_one(attribute_value::U64{5}), 59),
      stated("Upsert Bool", 173, upsert_one(attribute_value::Bool{true}), 52),
      stated("Define Bytes", 173, define_one(attribute_type::Bytes{64}), 46),
      stated("Define String", 173, define_one(attribute_type::String{Bytes{'a', 'b', 'c'}, 16}), 57),
      stated("Define OneOf", 173, define_one(attribute_type::OneOf{{"red", "no"}}), 71),
      stated("Define, empty, with proposal", 173, empty_define, 60),
  });
}

void offers_promises_rows(Table& t) {
  CreateOpenOffer open{500, std::nullopt, false, std::nullopt, std::nullopt};
  // The second value makes all three options present: 8 for the window and 32 for each id on top
  // of 16 gives 88. The flag in the middle is a plain bool and costs a byte either way.
  CreateOpenOffer open_full{500, 3600, true, b32(1), b32(2)};
  CreateWaterfallOffer fall{10, {}, std::nullopt};
  // Three accounts of 32 bytes on top of 21 give 117.
  CreateWaterfallOffer fall3{10, {acct(1), acct(2), acct(3)}, std::nullopt};
  RelicTransferOffer relic{b32(1), acct(2), std::nullopt, std::nullopt};
  RelicTransferOffer relic_full{b32(1), acct(2), 600, b32(3)};
  // The two copies differ in which option names the recipient: an account adds 32 bytes and the
  // tag "dev" adds 11. Both also set 12 distributions, another 4 bytes, so 98 becomes 134 and 113.
  // The codec round-trips both shapes.
  ScheduledPromise promise{b32(1), 1200, 0, std::nullopt, 86400, 1789040036, 0, std::nullopt, std::nullopt, std::nullopt, acct(9)};
  ScheduledPromise to_one = promise;
  to_one.num_distributions = 12;
  to_one.recipient = acct(4);
  ScheduledPromise to_set = promise;
  to_set.recipient_mode = 1;
  to_set.num_distributions = 12;
  to_set.set_tag = "dev";

  t.add({
      stated("CreateOpenOffer, options absent", 131, open, 16),
      stated("CreateOpenOffer, options present", 131, open_full, 88),
      stated("ClaimOpenOffer", 132, ClaimOpenOffer{b32(1)}, 36),
      stated("AcceptRelicTransfer", 136, AcceptRelicTransfer{b32(1)}, 36),
      stated("DeclineRelicTransfer", 137, DeclineRelicTransfer{b32(1)}, 36),
      stated("RelicMelt", 138, RelicMelt{b32(1)}, 36),
      stated("AuthorizeClaimAgent", 143, AuthorizeClaimAgent{acct(1)}, 36),
      stated("RevokeClaimAgent", 144, RevokeClaimAgent{acct(1)}, 36),
      stated("ResolveAmbiguousClaim", 145, ResolveAmbiguousClaim{lock(1)}, 36),
      stated("TypeKKill", 147, TypeKKill{b32(1)}, 36),
      stated("AwardOpenOffer", 133, AwardOpenOffer{b32(1), acct(2)}, 68),
      stated("TypeKConfigure", 146, TypeKConfigure{true, 86400}, 13),
      stated("CreateWaterfallOffer, empty chain", 134, fall, 21),
      stated("CreateWaterfallOffer, three recipients", 134, fall3, 117),
      stated("RelicTransferOffer, options absent", 135, relic, 70),
      stated("RelicTransferOffer, options present", 135, relic_full, 110),
      stated("ScheduledPromise, options absent", 139, promise, 98),
      stated("ScheduledPromise, recipient and 12 distributions", 139, to_one, 134),
      stated("ScheduledPromise, set tag and 12 distributions", 139, to_set, 113),
      stated("LoanForbearanceSet, empty texts", 140, LoanForbearanceSet{"", true, "", std::nullopt}, 22),
  });
}

void governance_relic_lifecycle_rows(Table& t) {
  RelicMutate mutate{b32(1), 3, SchemeTaggedHash{1, b32(2)}, 77, std::nullopt, std::nullopt};
  RelicMutate mutate_empty_media = mutate;
  // Present with no items, where mutate has no list at all. The 8-byte count makes 92 out of 84,
  // and decoding must keep the two states apart.
  mutate_empty_media.new_media.emplace();
  RelicRevoke revoke{b32(1), b32(2), std::nullopt, std::nullopt, std::nullopt};
  RelicRevoke revoke_for = revoke;
  revoke_for.successor = acct(3);
  const std::string address(44, 'A');

  // Parameter changes carry a 16-byte value: 4 + 8 + 10 for the tag and "fee_per_kb", then 16 and
  // one flag make 39. Scheduling it adds an 8-byte time for 47. Verbs are named by text here, so
  // disabling "Transfer" is 4 + 8 + 8 + 1 = 21.
  t.add({
      stated("GovernanceParamUpdate, at once", 148, GovernanceParamUpdate{"fee_per_kb", 5, std::nullopt}, 39),
      stated("GovernanceParamUpdate, scheduled", 148, GovernanceParamUpdate{"fee_per_kb", 5, Timestamp{1789040036}}, 47),
      stated("GovernanceVerbDisable", 149, GovernanceVerbDisable{"Transfer", std::nullopt}, 21),
      stated("GovernanceVerbEnable", 150, GovernanceVerbEnable{"Transfer", std::nullopt}, 21),
      stated("RelicMutateCommit", 151, RelicMutateCommit{b32(1), std::nullopt}, 37),
      stated("RelicBuy", 158, RelicBuy{b32(1), std::nullopt}, 37),
      stated("RelicPledgeSeize", 161, RelicPledgeSeize{b32(1), std::nullopt}, 37),
      stated("RelicApproveTransfer", 155, RelicApproveTransfer{b32(1)}, 36),
      stated("RelicCancelSale", 157, RelicCancelSale{b32(1)}, 36),
      stated("RelicPledgeRelease", 160, RelicPledgeRelease{b32(1)}, 36),
      stated("RelicRecall", 163, RelicRecall{b32(1)}, 36),
      stated("RelicDisassemble", 167, RelicDisassemble{b32(1)}, 36),
      stated("RelicMutate, options absent", 152, mutate, 84),
      stated("RelicMutate, empty media list", 152, mutate_empty_media, 92),
      stated("RelicRevoke, options absent", 153, revoke, 71),
      stated("RelicRevoke, successor only", 153, revoke_for, 103),
      stated("RelicFossilize, options absent", 154, RelicFossilize{b32(1), b32(2), std::nullopt, std::nullopt}, 70),
      stated("RelicListForSale, options absent", 156, RelicListForSale{b32(1), 99, std::nullopt, std::nullopt}, 46),
      stated("RelicPledge", 159, RelicPledge{b32(1), b32(2), acct(3), std::nullopt}, 101),
      stated("RelicDeploy", 162, RelicDeploy{b32(1), acct(2), 1000, std::nullopt}, 85),
      stated("RelicDraw", 164, RelicDraw{b32(1), 10, std::nullopt}, 53),
      stated("RelicTopUp", 165, RelicTopUp{b32(1), 10, std::nullopt}, 53),
      stated("SetGovernanceAuthority", 168, SetGovernanceAuthority{address}, 56),
  });
}

void bonds_halt_agents_rows(Table& t) {
  const std::string account(44, 'B');
  // Its own t is the verb, not the table. The index is narrowed to 8 bits to make the account, so
  // accounts would repeat beyond 256 splits; the calls below use 0, 2 and 8.
  auto tithe = [](std::size_t n) {
    SetTithe t;
    for (std::size_t i = 0; i < n; ++i) t.splits.push_back(TitheSplit{acct(static_cast<std::uint8_t>(i)), 1250});
    return t;
  };
  // Traced: 4 + 1,320 for tag and key, 40 for the three numbers, 32 for the id and 3 absent
  // options, 1,399 in all. The child adds 32 + 1 + 8, where the 1 is a depth of 0 that is present.
  AgentAuthorityGrant grant{key(), 1000, 100, 1789040036, b32(1), std::nullopt, std::nullopt, std::nullopt};
  AgentAuthorityGrant child = grant;
  child.parent_grant_ref = b32(2);
  child.max_delegation_depth = 0;
  child.ext = Bytes{};

  // VerifierBondSlash adds up as 4 + 52 for the account text, 11 for "lie", 32 for the zero id, 8
  // for the empty text and 1 for the absent option, 108 in all.
  t.add({
      stated("HaltOrder", 185, HaltOrder{b32(1)}, 36),
      stated("ResumeCheckpoint", 186, ResumeCheckpoint{TxId{b32(1)}}, 36),
      stated("RelicSecretCommit", 174, RelicSecretCommit{b32(1), b32(2), std::nullopt}, 69),
      stated("RelicSecretReveal", 175, RelicSecretReveal{b32(1), b32(2), std::nullopt}, 69),
      stated("RelicAssertClaim, empty claim", 176, RelicAssertClaim{b32(1), 50, {}}, 60),
      stated("ResolveBatch, empty data", 177, ResolveBatch{b32(1), {}}, 44),
      stated("RevealAmount, empty data", 178, RevealAmount{b32(1), {}}, 44),
      stated("VerifierBondExit", 179, VerifierBondExit{account}, 56),
      stated("VerifierBondSlash", 180, VerifierBondSlash{account, "lie", {}, "", std::nullopt}, 108),
      stated("RelicReclaimStranded", 181, RelicReclaimStranded{"", ""}, 20),
      stated("InheritanceLapseReclaim", 183, InheritanceLapseReclaim{"", ""}, 20),
      stated("SetTithe, cleared", 182, tithe(0), 12),
      stated("SetTithe, two splits", 182, tithe(2), 80),
      stated("SetTithe, eight splits", 182, tithe(8), 284),
      stated("TimeLockBuy", 184, TimeLockBuy{lock(1), key()}, 1356),
      stated("AgentAuthorityRevoke", 188, AgentAuthorityRevoke{key()}, 1324),
      stated("AgentAuthorityGrant, options absent", 187, grant, 1399),
      stated("AgentAuthorityGrant, parent, depth, empty ext", 187, child, 1440),
  });
}

void contracts_membership_rows(Table& t) {
  ContractOpen open{acct(1), b32(2), 1000, 1'800'000'000, CollateralMode::Partial, 10, 20, {}, {}, {}};
  // The copy adds 32 for the principal, 52 for the subject and 8 for the empty ext, so 131 becomes
  // 223.
  ContractOpen full = open;
  full.on_behalf_of = acct(3);
  full.subject = ContractSubject{7, b32(4), 99};
  full.ext = Bytes{};
  // Traced: 4 + 32 + 32 + 32 for the tag and three ids, 16 for the number, 8 + 2 for "GB" and 1
  // for the absent option make 127.
  DispositionPropose disposition{TimeLockId{TxId{b32(1)}}, acct(2), b32(3), 5, "GB", {}};
  // Ten absent options cost one byte each after the tag and the id: 4 + 32 + 10 = 46.
  SpendCapabilityGrant bare{b32(1), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  // Nine of the ten options are present, one of them with the value 0, which must survive decoding
  // as a zero and not as an absence. Three ids add 96 bytes and six numbers add 72, for 214.
  SpendCapabilityGrant every{b32(1), acct(2), acct(3), b32(4), 1, 2, 3, 4, 0, 5, {}};
  ChildChainRecordAmend del{"@a", "r1", b32(9), child_chain_amend_op::DeleteRecord{}, {}};
  // Pruning keeps the same 4-byte index width and adds the path: 8 + 3 bytes for "a.b", so 61
  // becomes 72.
  ChildChainRecordAmend prune = del;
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
  t.reencodes(full, 189);
  t.reencodes(every, 197);
  t.reencodes(prune, 198);
}

void accreditation_rows(Table& t) {
  // Five absent options, three 4-byte parts (tag, scope, authority index) and two ids make 5 + 12
  // + 64 = 81. The copies below change the authority, which adds 2 bytes for the quorum's number
  // and 32 for the membership set's id.
  VerifierAccredit founder{b32(1), acct(2), AccreditationScope::Personhood, accreditation_authority::Founder{},
                           {}, {}, {}, {}, {}};
  VerifierAccredit quorum = founder;
  quorum.authority = accreditation_authority::VerifierQuorum{6667};
  VerifierAccredit member = founder;
  member.authority = accreditation_authority::MembershipSet{b32(3)};
  member.bond_velkins = 1;
  member.attestation_limit = 2;
  member.limit_period_seconds = 3;
  member.expires_at = 4;

  VerifierAccreditationWithdraw plain{b32(1), accreditation_withdrawal_ground::Resigned{},
                                      accreditation_withdrawal_effect::Prospective{},
                                      accreditation_bond_disposition::Return{}, {}, {}, {}};
  // Each variant holds a payload here and both of the first two options are present: 51 + 32 + 32
  // + 8 + 8 + 32 = 163. The plain value above has the same indexes-only shape with nothing behind
  // them.
  VerifierAccreditationWithdraw swept{b32(1), accreditation_withdrawal_ground::SetReconstituted{b32(2)},
                                      accreditation_withdrawal_effect::TransferredTo{b32(3)},
                                      accreditation_bond_disposition::WithholdUntil{9}, 10, b32(4), {}};

  PersonhoodAttest global{b32(1), acct(2), b32(3), uniqueness_scope::Global{}, personhood_method::InPerson{},
                          PersonhoodAssurance::Standard, {}, {}, {}};
  // Registry and Inherited each add an id, and the two options add 8 and 32, so 115 becomes 219.
  PersonhoodAttest renewed{b32(1), acct(2), b32(3), uniqueness_scope::Registry{b32(4)},
                           personhood_method::Inherited{b32(5)}, PersonhoodAssurance::Reaffirmed, 6, b32(7), {}};

  CheckpointAttest observed{b32(1), b32(2), acct(3), checkpoint_authority::Founder{}, CheckpointClaim::Observed,
                            {}, {}, {}};
  CheckpointAttest by_quorum = observed;
  by_quorum.authority = checkpoint_authority::Quorum{b32(4), 5, 7};
  // This has the same 151 bytes as the quorum form, since both authorities hold an id and 8 more
  // bytes. The length cannot tell them apart; the variant index and the round trip do.
  CheckpointAttest by_set = observed;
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
  // The effect grows from the 4 bytes of Advisory to 29 + 22 for a 22-letter name: 125 - 4 + 51 =
  // 172.
  param.effect = governance_effect::ParamUpdate{std::string(22, 'p'), 5, {}};
  GovernanceProposalOpen disable = advisory;
  // An effect of 7 bytes plus 8 for the activation time replaces the 4 of Advisory, giving 136.
  disable.effect = governance_effect::VerbDisable{189, 300};

  // The key with its length takes 1,320 of the 1,412 bytes and "@x" takes 10. The closing braces
  // leave the last option absent.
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

  // The count is a field of its own, 2 bytes, beside the 8-byte count of the list. Three accounts
  // add 96 bytes to the 79 of the empty ballot.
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
  // Says 9 while three accounts are listed, and is expected to come back exactly so.
  mismatch.verifier_count = 9;
  t.reencodes(mismatch, 207);
  t.reencodes(RelicPromiseKeeperVow{b32(1), b32(2), acct(3), VowAct::Release, 0, {}}, 208);
}

void anchors_forecasts_rows(Table& t) {
  // A scheme number of 2 bytes and a 32-byte hash, 34 in all. PopulationDeclare is then 4 + 32 + 8
  // + 34 + 1 = 79.
  const SchemeTaggedHash scoring{1, b32(9)};
  // The empty braces at the end of each value are an absent option of one byte, so a verb with one
  // id is 37 bytes and one with two is 69. Writing Bytes{} in their place makes the option present
  // and empty, as the two GovernanceCancel rows show with 33 and 41.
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
  t.reencodes(GovernanceCancel{"", 0, {}}, 224);
  // Covers an ext that has content, where the rows above have it absent or empty.
  t.reencodes(PopulationDeclare{b32(1), 100, scoring, Bytes{1, 2, 3}}, 218);
}

// ---------------------------------------------------------------------------------------
// Portfolio records and requests.

AssetRule native_rule() { return AssetRule{AssetId{1, 0, asset_kind::Native{}}, {}, {}, {}}; }

DeedTerms native_terms() {
  // Two rules are listed because the larger deed further down edits the first and the second
  // separately. Both CreateDeed commands use these terms, so a change here moves the lengths of
  // both.
  return DeedTerms{b32(1), b32(2), 1'900'000'000, {native_rule(), native_rule()}, 30, b32(3)};
}

StrategyTerms native_strategy() {
  // The braces set all numbers that are not assigned below to zero, so the round-trip comparison
  // works on defined values. With two native assets and no feed keys the record is 351 bytes.
  StrategyTerms s{};
  s.base_asset = AssetId{1, 0, asset_kind::Native{}};
  s.quote_asset = AssetId{2, 1, asset_kind::Native{}};
  s.rsi_period = 14;
  s.smoothing = Smoothing::Wilder;
  return s;
}

PortfolioRequest request_with(PortfolioCommand command) {
  // The envelope shared by the portfolio rows. With the verb tag and the index of a command that
  // has no payload it comes to 114 bytes, so Fill with one id is 146.
  return PortfolioRequest{1, PortfolioId{b32(0xd0), b32(0xb0)}, 7, b32(0xee), std::move(command)};
}

AnchorPortfolioExecute execute(PortfolioCommand command) { return AnchorPortfolioExecute{request_with(std::move(command))}; }

Stated stated_accounting(std::string what, Command command, std::size_t n) {
  // An accounting command sits inside a portfolio command, so a second 4-byte index is written.
  // That makes 118 bytes before the payload, and a command with one id is 150.
  return stated(std::move(what), 227, execute(portfolio_command::Accounting{std::move(command)}), n);
}

void portfolio_record_rows(Table& t) {
  StrategyTerms tokens = native_strategy();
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
  // The first number is chosen so that its four bytes differ, which shows the byte order: 01 02 03
  // 04. The 5 takes one byte and the native kind only its index.
  EXPECT_EQ(wire::encode(AssetId{0x04030201, 5, asset_kind::Native{}}), hex("01020304 05 00000000"));
  Bytes20 contract;
  contract.fill(0xcc);
  // The 20 address bytes follow the index directly, without a length, because their number is
  // fixed. That gives 4 + 1 + 4 + 20 = 29.
  EXPECT_EQ(wire::encode(AssetId{1, 2, asset_kind::Token{contract}}),
            hex("01000000 02 01000000 cccccccccccccccccccccccccccccccccccccccc"));

  // Keys and signatures are byte strings of any length, the length part of the encoding.
  FeedPolicy odd{};
  odd.public_keys = {Bytes{1}, Bytes(3, 2)};
  EXPECT_EQ(wire::encoded_size(odd), 93u + 9 + 11);
  auto back = wire::decode<FeedPolicy>(wire::encode(odd));
  // Stops before the next line would dereference a failed decode. A fatal assertion leaves only
  // this function, so the test goes on with the tables after it, and the rows added above are
  // still judged.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, odd);
}

void anchor_portfolio_rows(Table& t) {
  portfolio_command::Observe observe{b32(4), {}};
  portfolio_command::Observe observed = observe;
  // The candle adds 16 bytes. The signature adds 1 for its key number and 8 + 2,420 for the bytes,
  // so 210 + 16 + 2,429 = 2,655.
  observed.evidence.batch.candles.push_back(Candle{1, 2});
  observed.evidence.signatures.push_back(OracleSignature{0, Bytes(kSigLen, 0x53)});

  portfolio_command::CreateDeed deed{b32(5), native_terms(), native_strategy(), {}};
  // Changes the deed in several places at once: 64 for two compartments, 25 for the destination,
  // 16 for the fee cap, 20 for the token address, 1,320 for a feed key and 144 for three funding
  // legs. On top of 663 that is 2,252. The counts and flags of these parts were in the smaller
  // deed.
  portfolio_command::CreateDeed grown = deed;
  grown.terms.assets[0].allowed_compartments = {b32(6), b32(7)};
  grown.terms.assets[0].beneficiary_destination = Bytes(25, 0x76);
  grown.terms.assets[1].lifetime_fee_cap_units = 9;
  grown.terms.assets[1].asset.kind = asset_kind::Token{};
  grown.strategy.feed.public_keys = {Bytes(kKeyLen, 1)};
  grown.funding = {Leg{b32(8), 1}, Leg{b32(9), 2}, Leg{b32(10), 3}};

  using namespace accounting_command;
  // A leg is 48 bytes, a 32-byte id and a 16-byte amount. ReserveWithdrawal shows it: 118 + 32 +
  // 32 + 48 + 8 = 238.
  const Leg leg{b32(8), 5};
  // The unqualified CreateDeed is the accounting command brought in by the using line; the
  // portfolio one is spelled with its namespace. The accounting form has no strategy, so it is 663
  // - 351 + 4 for the extra index = 316. The exit verb wraps the same request and so has the same
  // 114 bytes for OpenBook.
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
  t.reencodes(execute(grown), 227);
  t.reencodes(execute(observed), 227);
}

// One table of every length the layouts state; each row is written, measured and read back.
TEST(StatedSizes, EveryLengthTheLayoutsState) {
  // One table for all families. The functions below only append to it and do not read each other's
  // rows, so their order decides just the order of the reports. A new rows function has to be
  // called here, or its rows are never judged.
  Table table;
  transaction_rows(table);
  enumeration_rows(table);
  transfer_timelock_rows(table);
  timelock_term_rows(table);
  claims_registry_rows(table);
  instrument_rows(table);
  loan_offer_rows(table);
  servicing_minimal_rows(table);
  servicing_to_faucet_rows(table);
  succession_authority_rows(table);
  guardian_registry_rows(table);
  offers_promises_rows(table);
  governance_relic_lifecycle_rows(table);
  bonds_halt_agents_rows(table);
  contracts_membership_rows(table);
  accreditation_rows(table);
  proposals_vows_rows(table);
  anchors_forecasts_rows(table);
  portfolio_record_rows(table);
  anchor_portfolio_rows(table);
  nested_record_rows(table);
  size_counter_rows(table);
  for (const auto& r : table.rows()) {
    // A failed EXPECT does not stop the loop, so later rows are still checked, and the row's text
    // names the value in the report.
    EXPECT_EQ(r.written, r.stated) << r.what;
    // The size count is held against the bytes written, not against the stated length. A wrong
    // stated number therefore gives one failure and not two, and a failure here points at the size
    // count.
    EXPECT_EQ(r.measured, r.written) << r.what;
    EXPECT_TRUE(r.round_trips) << r.what;
  }
}

}  // namespace
}  // namespace tesmir
