// Stated lengths of the transfer, time-lock, claim, registry, instrument, group and
// loan-offer verbs and the records they carry.
#include <gtest/gtest.h>

#include "core/stated_sizes.hpp"

namespace tesmir::stated_sizes {
namespace {

// ---------------------------------------------------------------------------------------
// Transfer and time-lock creation.

void transfer_timelock_rows(Table& t) {
  // With the key left empty this verb takes 107 bytes, the size in the minimal(1) row. That
  // already counts the key's 8-byte length prefix, so a 1,312-byte key adds exactly its own bytes:
  // 107 + 1312 = 1419.
  TimeLockCreate lock_with_key;
  lock_with_key.recipient = key();
  // The value's static type decides what gets measured, so every optional or variant must be
  // spelled out at the call. Free as an optional TransferFlag takes 5 bytes, one for presence and
  // four for the variant index; passing a bare Free{} would be a different type and lose that
  // wrapping.
  auto part = [](std::string what, auto value, std::size_t n) { return stated_record(std::move(what), value, n); };
  using Texts = std::optional<std::vector<std::string>>;
  using Keys = std::optional<std::vector<DilithiumPublicKey>>;
  // A present Restricted flag with nothing in it takes 33 bytes, including the counts of both
  // lists. Each text then adds 8 bytes of length plus its characters, 10 for "US", 10 for "GB" and
  // 11 for "FRA", and the unlock time adds 8, since its presence byte is already counted. The
  // total is 72.
  TransferConditions lists;
  lists.jurisdiction_blacklist = {"US"};
  lists.jurisdiction_whitelist = {"GB", "FRA"};
  lists.governance_unlock_at = 5;
  // Paired with a default record of 81 bytes in the two-record history. The currency's presence
  // byte is part of those 81, so "USD" adds 8 + 3 and this record takes 92. With 1 presence byte
  // and an 8-byte count in front, the history comes to 9 + 81 + 92 = 182.
  TransferRecord with_currency;
  with_currency.consideration_currency = "USD";
  // A present but default tranche takes 46 bytes, as timelock_term_rows states; the 32-byte
  // transaction id brings it to 78.
  TrancheInfo collateral;
  collateral.claim_on_collateral = TxId{b32(4)};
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
  // A length cannot show which variant index was written, so this pins the bytes: 01 for present,
  // then index 1 as a little-endian u32. Escheat has no fields, so nothing follows.
  EXPECT_EQ(wire::encode(std::optional<UnclaimedAction>{unclaimed_action::Escheat{}}), hex("0101000000"));
}

// ---------------------------------------------------------------------------------------
// Lock claims, certificate registry, oracle and agents.

void claims_registry_rows(Table& t) {
  // One default certificate takes 56 bytes. Added to the 84 of a claim whose list is empty, where
  // the 8-byte count is already included, it gives 140.
  RevealClaim one_cert;
  one_cert.certificates.emplace_back();
  // The pair costs 14 bytes: 8 of length and 2 characters for "ab", then 4 for the number.
  RegisterSchema threshold;
  threshold.provider_class_thresholds.emplace_back("ab", 3);
  // The first two fields have a fixed width, so their values do not change the size. Only the
  // 5-byte payload and 7-byte signature add to the empty certificate's 56; with the list's 8-byte
  // count the row is 8 + 56 + 5 + 7 = 76.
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
  // Copied after the issuer key is set, so the two invoices differ in the payer key alone. That
  // key costs 1320, its 8-byte length plus 1,312 bytes, because the absent option already paid for
  // the presence byte.
  CreateInvoiceAction invoice_payer = invoice;
  invoice_payer.payer_pubkey = key();
  // Both keys are required fields whose length prefixes are counted even when empty. Filling them
  // adds 2 * 1312 = 2624 to a 71-byte empty verb, giving 2695. The deposit and conditional below
  // grow by the same amount, from 81 and 96.
  CreateCreditAction credit;
  credit.grantor_pubkey = key();
  credit.beneficiary_pubkey = key();
  CreateDepositAction deposit;
  deposit.depositor_pubkey = key();
  deposit.obligor_pubkey = key();
  CreateConditionalAction conditional;
  conditional.sender_pubkey = key();
  conditional.recipient_pubkey = key();
  // The copy must follow both key assignments above, or the expected 2720 + 2 * 1320 would not
  // hold. The attestor list's count is already in the 2720, so each attestor adds only its length
  // prefix and key.
  CreateConditionalAction attested = conditional;
  attested.attestor_pubkeys = {key(), key()};
  AttestConditionalAction attest;
  attest.attestor_pubkey = key();
  CreateLedgerEntryAction entry;
  entry.author_pubkey = key();
  CreateGroupAction group;
  group.owner_pubkey = key();
  // Without a memo the verb is a 4-byte tag, a 32-byte id and a presence byte, 37 in all. The memo
  // adds 8 + 2 for 47.
  RejectInvoice reject_memo{b32(1), "hi"};

  // Sums written as 4 + n separate the 4-byte verb tag from the body. Fixed shapes can be checked
  // by hand: CancelInvoice is 4 + 1320 + 32 = 1356, the verbs with an amount add 8 for 1364, and
  // those with a second key add 1320 to reach 2676. The hedge rows are records and carry no verb
  // tag.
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
  // Only the signature is filled. Its length prefix is already in the 179 bytes of the unsigned
  // offer, so 179 + 2420 = 2599.
  LoanOffer smallest;
  smallest.lender_signature = sig();
  // Starts from a fresh default offer each time, so a row reflects only what its own setter
  // changed. Setters must take the offer by reference; one taking a copy would leave it untouched
  // and the row would measure the plain base.
  auto offer = [](auto set) {
    LoanOffer o;
    set(o);
    return o;
  };
  // Whole verb with its tag and an empty signature. Rows that swap a variant subtract the default
  // alternative first: 8 bytes for the interest rate, 4 for the loan type. A Variable rate with
  // LenderProvided is thus 179 - 8 + 22 = 193. An option that becomes present adds only its value,
  // as pay_as does with 4, since its presence byte is in the base.
  const std::size_t base = 179;
  auto part = [](std::string what, auto value, std::size_t n) { return stated_record(std::move(what), value, n); };
  using interest_rate::Variable;
  using loan_type::Revolving;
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

  // Adds up as 4 for the tag, 32 for the id, 8 for the number, 8 + 2420 for the signature and 1
  // for the bool: 2473.
  LoanAcceptance accept{b32(1), 2, sig(), true};
  // Matches the acceptance's 2473 because the absent reason's presence byte takes the place of the
  // bool. A reason of "sorry" then adds 8 + 5.
  LoanDecline decline{b32(1), std::nullopt, 2, sig()};
  LoanDecline decline_reason{b32(1), "sorry", 2, sig()};
  LoanOfferWithdrawn withdrawn{b32(1), std::nullopt, 2, sig()};
  // Both signatures are filled and the last option stays absent, so rows differ only by action.
  // The rest takes 4 + 32 + 1 + 2 * 2428 = 4893; Remove adds a 4-byte index and 32 bytes for 4929,
  // Add 37 for 4930, and Replace 69 for 4962.
  auto payer = [](PayerUpdateAction u) { return LoanPayerUpdate{b32(1), std::move(u), std::nullopt, sig(), sig()}; };
  // Second batch into the same table, so the offer rows added above must still be there when the
  // test compares.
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

// Encodes each value here and hands over the resulting byte count, instead of building rows
// through stated_record. It covers present options with empty or small contents, such as the
// 33-byte Restricted that the longer sum in transfer_timelock_rows starts from.
void timelock_term_rows(Table& t) {
  // The label is a borrowed pointer, so it should stay a string literal; the row owns its encoded
  // bytes.
  struct Row {
    const char* what;
    Bytes got;
    std::size_t stated;
  };
  std::optional<TransferFlag> restricted = transfer_flag::Restricted{};
  // The parentheses give a count, so this is one default record: 1 for presence, 8 for the count
  // and 81 for the record make 90.
  std::optional<std::vector<TransferRecord>> history = std::vector<TransferRecord>(1);
  // The policy struct writes no tag of its own: 1 for presence, 8 for the count, then 32 for the
  // account and 2 for the u16, 43 in all.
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
  // Monthly and Annual also take 9 bytes, so the size alone cannot tell them from Weekly. The
  // bytes are 01 for present, index 1, then 3, both as little-endian u32.
  EXPECT_EQ(wire::encode(std::optional<RecurringPolicy>(recurring_policy::Weekly{3})), hex("010100000003000000"));
  // The index here is zero, so only the leading 01 marks the option as present; an absent one is a
  // single byte.
  EXPECT_EQ(wire::encode(std::optional<PayAsDenomination>(PayAsDenomination::FixedQV)), hex("0100000000"));
}

// Both row functions share one table and must run before the comparison, which can only cover rows
// already added. Their own byte checks run as they are called.
TEST(StatedSizes, TransferAndTimeLock) {
  Table table;
  transfer_timelock_rows(table);
  timelock_term_rows(table);
  expect_as_stated(table);
}

// Each test builds its own table, so rows from one never reach another's comparison.
TEST(StatedSizes, ClaimsAndRegistry) {
  Table table;
  claims_registry_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, InstrumentsAndGroups) {
  Table table;
  instrument_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, LoanOfferAndReplies) {
  Table table;
  loan_offer_rows(table);
  expect_as_stated(table);
}

}  // namespace
}  // namespace tesmir::stated_sizes
