// Friendly loans through signed transactions between development seats: the escrow taken
// at creation (rounded up, never from a refused creation), the acceptance window to its
// last second, the write-off by verb, and the sweep that writes off what is past its date,
// returns offers nobody accepted, and passes over a loan whose lender can never spend
// without holding back the loans after it.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/blake3.hpp"
#include "state/db_trees.hpp"
#include "state/engine/services.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/families/loans/loan_service_world.hpp"
#include "state/stores/loans/loan_records.hpp"
#include "state/stores/raw_values.hpp"

namespace tesmir::engine::testing {
namespace friendly_loan_cases {

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";  // 32 characters
// 1 cent at 7 cents per QV under 15,000 bps: 214,285.71... velkins, so 214,286 required.
constexpr std::uint64_t kRequired = 214'286;

VerbResult no_sweep(const SweepArgs&) { return {}; }

class FriendlyLoanChain : public LoanServiceWorld {
 protected:
  FriendlyLoanCreate create(std::uint64_t escrow) const {
    FriendlyLoanCreate c;
    c.borrower_email_hash.fill(0xE1);
    c.borrower_wallet = borrower().id;
    c.principal_anchor_cents = 1;
    c.locked_qv_anchor_rate_cents = 7;
    c.term_days = 5;
    c.escrow_velkins = escrow;
    c.repayment_base_address = "0xrepay";
    c.claim_token = std::string(kToken);
    return c;
  }
  FriendlyLoanAccept accept(const Bytes32& id) const {
    FriendlyLoanAccept a;
    a.loan_id = id;
    a.claim_token = std::string(kToken);
    a.disbursement_election = disbursement_election::Usdc{"0x" + std::string(40, 'a')};
    return a;
  }
  // Creates and accepts one loan; its id.
  Bytes32 running_loan() {
    ok(lender(), {Action(create(kRequired))});
    const Bytes32 id = last.tx_id.bytes;
    ok(borrower(), {Action(accept(id))});
    return id;
  }
  void hold_sweep() { ASSERT_TRUE(w.engine->override_sweep("sweep_friendly_loans_v2", &no_sweep)); }
};

TEST_F(FriendlyLoanChain, CreationRefusalsTakeNothingAndTheRequirementRoundsUp) {
  const Balance before = balance(lender());
  FriendlyLoanCreate anonymous = create(kRequired);
  anonymous.borrower_wallet.reset();
  FriendlyLoanCreate short_token = create(kRequired);
  short_token.claim_token = std::string(31, 'c');
  FriendlyLoanCreate too_long = create(kRequired);
  too_long.term_days = 31;
  const struct {
    FriendlyLoanCreate action;
    std::string text;
  } cases[] = {
      {create(kRequired - 1),
       "escrow 214285 velkins < required 214286 velkins (principal=1 cents, rate=7 cents/QV, overcollateral=15000bps)"},
      {anonymous,
       "friendly loan requires borrower_wallet: its claim token is public in the signed action, so only a designated "
       "borrower may accept"},
      {short_token, "claim_token required: must be caller-supplied, >= 32 hex chars"},
      {too_long, "friendly loan term 31 days outside 1-30 range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused(lender(), {Action(c.action)}), c.text);
    EXPECT_EQ(balance(lender()), before) << c.text;
  }
  ok(lender(), {Action(create(kRequired)), Action(create(kRequired + 5))});
  EXPECT_EQ(balance(lender()), before - kRequired - (kRequired + 5));
  const records::FriendlyLoanRecord first = friendly(last.tx_id.bytes);
  EXPECT_EQ(first.status, "PendingAcceptance");
  EXPECT_EQ(first.escrow_velkins, kRequired);
  EXPECT_EQ(first.lender, lender().id.to_b58());
  EXPECT_EQ(first.claim_token, crypto::hex_encode(crypto::blake3(kToken)));
  EXPECT_EQ(first.base_address_expires_at, static_cast<std::uint64_t>(now) + 3 * 86'400);
  // The second action's loan is keyed by BLAKE3(tx id ‖ 1 as u32 little-endian).
  Bytes id1(last.tx_id.bytes.begin(), last.tx_id.bytes.end());
  for (std::uint8_t b : {1, 0, 0, 0}) id1.push_back(b);
  EXPECT_EQ(friendly(crypto::blake3(id1)).escrow_velkins, kRequired + 5);
  expect_supply_whole();
}

// The escrow is a payment to another party (a float-fronted write-off pays it to the float
// wallet): an account under Protected Send cannot move it around its delay once the funding
// policy is active.
TEST_F(FriendlyLoanChain, AProtectedLenderCannotEscrowAroundItsDelay) {
  auto stored = w.db->get_account(lender().id);
  ASSERT_TRUE(stored && *stored);
  records::Account a = **stored;
  a.type_k_enabled = true;
  a.type_k_delay_secs = 3'600;
  ASSERT_TRUE(w.db->put_account(a));
  put_meta("reserved_activation_ts_41_claim", "\"debit_funding_policy_v1\"");
  put_meta("reserved_activation_ts_41", std::to_string(now));
  const Balance before = balance(lender());
  EXPECT_EQ(refused(lender(), {Action(create(kRequired))}),
            "Protected Send is on for this account: friendly-loan escrow would move value to another party at once, "
            "around the account's 3600-second protected delay. Refused. Turn Protected Send off (a delayed change) or "
            "use a route that honours the delay.");
  EXPECT_EQ(balance(lender()), before);
}

TEST_F(FriendlyLoanChain, AcceptanceUpToTheWindowsLastSecond) {
  hold_sweep();
  ok(lender(), {Action(create(kRequired)), Action(create(kRequired))});
  const Bytes32 first = last.tx_id.bytes;
  Bytes seed(first.begin(), first.end());
  for (std::uint8_t b : {1, 0, 0, 0}) seed.push_back(b);
  const Bytes32 second = crypto::blake3(seed);
  const auto ends = static_cast<Timestamp>(friendly(first).base_address_expires_at);

  FriendlyLoanAccept wrong = accept(first);
  wrong.claim_token = std::string(32, 'z');
  EXPECT_EQ(refused(borrower(), {Action(wrong)}), "Invalid claim token");
  EXPECT_EQ(refused(third(), {Action(accept(first))}), "Only the designated borrower can accept this loan");
  ASSERT_TRUE(send_at(borrower(), {Action(accept(first))}, ends));
  records::FriendlyLoanRecord r = friendly(first);
  EXPECT_EQ(r.status, "Active");
  EXPECT_EQ(r.due_at, static_cast<std::uint64_t>(ends) + 5 * 86'400);
  EXPECT_EQ(r.write_off_at, r.due_at + 3 * 86'400);
  auto late = send_at(borrower(), {Action(accept(second))}, ends + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Loan offer has expired");

  // With the sweep in place the offer has expired before any action sees it.
  w.engine->clear_sweep_overrides();
  auto swept = send_at(borrower(), {Action(accept(second))}, ends + 2);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message(), "friendly loan " + hex(second) + " is not PendingAcceptance (is Expired)");
}

TEST_F(FriendlyLoanChain, WriteOffByVerbPaysTheLenderOnceAndASecondChangesNothing) {
  hold_sweep();
  const Bytes32 id = running_loan();
  const Timestamp at = static_cast<Timestamp>(friendly(id).write_off_at);
  FriendlyLoanWriteOff off{id};
  EXPECT_EQ(refused(borrower(), {Action(off)}), "operation not permitted under current auth policy");
  auto early = send_at(lender(), {Action(off)}, at - 1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "friendly loan " + hex(id) + " grace period not expired");
  const Balance before = balance(lender());
  ASSERT_TRUE(send_at(lender(), {Action(off)}, at));
  const auto written = friendly(id);
  EXPECT_EQ(written.status, "WrittenOff");
  EXPECT_EQ(written.write_off_tx_id, hex(last.tx_id.bytes));
  EXPECT_EQ(balance(lender()), before + kRequired);
  const auto stored = w.db->get(state::Tree::friendly_loans, id);
  ok(lender(), {Action(off)});
  EXPECT_EQ(w.db->get(state::Tree::friendly_loans, id), stored);
  EXPECT_EQ(balance(lender()), before + kRequired);
  expect_supply_whole();
}

// A float-fronted loan pays its escrow to the float wallet; a wallet setting that is absent
// or not text is no configured wallet, and the loan stays Active.
TEST_F(FriendlyLoanChain, AFloatFrontedWriteOffNeedsAConfiguredFloatWallet) {
  hold_sweep();
  const Bytes32 id = running_loan();
  put_meta("friendly_loan_float_address", "0xrepay");
  const Timestamp at = static_cast<Timestamp>(friendly(id).write_off_at);
  const struct {
    std::optional<std::string> wallet;
    std::string text;
  } cases[] = {
      {std::nullopt, "friendly_loan_float_qv_wallet not configured for float-fronted loan"},
      {std::string("\xff\xfe\xfd"), "friendly_loan_float_qv_wallet not configured for float-fronted loan"},
      {std::string("0OIl"), "invalid float wallet address"},
  };
  Timestamp t = at;
  for (const auto& c : cases) {
    if (c.wallet) put_meta("friendly_loan_float_qv_wallet", *c.wallet);
    else ASSERT_TRUE(w.db->remove_meta("friendly_loan_float_qv_wallet"));
    auto r = send_at(lender(), {Action(FriendlyLoanWriteOff{id})}, t++);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(friendly(id).status, "Active");
  }
}

// A float address that is not strict UTF-8 (a surrogate, an overlong form, a code point past
// U+10FFFF, a stray byte) identifies no payee, and every reader of it refuses.
TEST_F(FriendlyLoanChain, AFloatAddressThatIsNotTextIsRefused) {
  hold_sweep();
  const Bytes32 id = running_loan();
  for (std::string bad : {"\xED\xA0\x80", "\xE0\x80\xAF", "\xF4\x90\x80\x80", "0x\xff"}) {
    put_meta("friendly_loan_float_address", bad);
    EXPECT_EQ(refused(lender(), {Action(LoanForbearanceSet{hex(id), true, "storm", std::nullopt})}),
              "serialization error: friendly_loan_float_address is present but is not UTF-8, so the float payee "
              "cannot be identified: invalid utf-8 sequence");
  }
  EXPECT_FALSE(friendly(id).suspended);
}

TEST_F(FriendlyLoanChain, RepayAndCancelReturnTheEscrowToTheLender) {
  const Bytes32 id = running_loan();
  LoanServicerAssign assign{hex(id), third().id.to_b58()};
  ok(lender(), {Action(assign)});
  FriendlyLoanRepay repay{id, 1, "0xhash"};
  EXPECT_EQ(refused(borrower(), {Action(repay)}), "operation not permitted under current auth policy");
  const Balance before = balance(lender());
  ok(third(), {Action(repay)});
  EXPECT_EQ(friendly(id).status, "Repaid");
  EXPECT_EQ(balance(lender()), before + kRequired);

  ok(lender(), {Action(create(kRequired))});
  const Bytes32 offer = last.tx_id.bytes;
  EXPECT_EQ(refused(third(), {Action(FriendlyLoanCancel{offer, std::nullopt})}), "Only the lender can cancel a friend loan");
  ok(lender(), {Action(FriendlyLoanCancel{offer, std::string("changed my mind")})});
  EXPECT_EQ(friendly(offer).status, "Cancelled");
  EXPECT_EQ(friendly(offer).memo, "Cancelled: changed my mind");
  EXPECT_EQ(balance(lender()), before + kRequired);
  expect_supply_whole();
}

class FriendlyLoanSweepChain : public FriendlyLoanChain {};

TEST_F(FriendlyLoanSweepChain, WritesOffAtTheDateAndNotASecondEarlier) {
  const Bytes32 id = running_loan();
  const Timestamp at = static_cast<Timestamp>(friendly(id).write_off_at);
  ASSERT_TRUE(send_at(third(), {idle()}, at - 1));
  EXPECT_EQ(friendly(id).status, "Active");
  const Balance before = balance(lender());
  ASSERT_TRUE(send_at(third(), {idle()}, at));
  EXPECT_EQ(friendly(id).status, "WrittenOff");
  EXPECT_FALSE(friendly(id).write_off_tx_id);
  EXPECT_EQ(balance(lender()), before + kRequired);
  expect_supply_whole();
}

TEST_F(FriendlyLoanSweepChain, ReturnsAnExpiredOfferAndHonoursForbearance) {
  ok(lender(), {Action(create(kRequired))});
  const Bytes32 offer = last.tx_id.bytes;
  const Timestamp ends = static_cast<Timestamp>(friendly(offer).base_address_expires_at);
  const Bytes32 held = running_loan();
  ok(lender(), {Action(LoanForbearanceSet{hex(held), true, "hurricane relief", std::nullopt})});
  const Balance before = balance(lender());
  ASSERT_TRUE(send_at(third(), {idle()}, ends));
  EXPECT_EQ(friendly(offer).status, "Expired");
  EXPECT_EQ(balance(lender()), before + kRequired);
  // Forbearance ends at most a year on; until then the loan stays Active past its date.
  const auto r = friendly(held);
  ASSERT_TRUE(r.suspension_until);
  ASSERT_TRUE(send_at(third(), {idle()}, static_cast<Timestamp>(r.write_off_at) + 10));
  EXPECT_EQ(friendly(held).status, "Active");
  ASSERT_TRUE(send_at(third(), {idle()}, static_cast<Timestamp>(*r.suspension_until)));
  EXPECT_EQ(friendly(held).status, "WrittenOff");
  expect_supply_whole();
}

// A lender that can never spend is passed over with its escrow held; the loan after it in
// key order is still written off, and so are both once nothing changes.
TEST_F(FriendlyLoanSweepChain, AnUnspendableLenderHoldsBackNoOtherLoan) {
  const AccountId zero_key = plant_unspendable(0x07);
  records::FriendlyLoanRecord r;
  r.status = "Active";
  r.escrow_velkins = 5'000;
  r.write_off_at = static_cast<std::uint64_t>(now) + 50;
  r.repayment_base_address = "0xrepay";
  r.loan_id.fill(0x01);
  r.lender = zero_key.to_b58();
  plant_friendly(r);
  r.loan_id.fill(0x02);
  r.lender = lender().id.to_b58();
  plant_friendly(r);
  const Balance before = balance(lender());
  ASSERT_TRUE(send_at(third(), {idle()}, now + 100));
  Bytes32 first{}, second{};
  first.fill(0x01);
  second.fill(0x02);
  EXPECT_EQ(friendly(first).status, "Active");
  EXPECT_EQ(friendly(second).status, "WrittenOff");
  EXPECT_EQ(balance(lender()), before + 5'000);
  ASSERT_TRUE(send_at(third(), {idle()}, now + 100));
  EXPECT_EQ(friendly(first).status, "Active");
  EXPECT_EQ(w.balance_of(zero_key), 0u);

  // Without escrow the write-off credits nobody, so the same lender holds nothing back.
  r.loan_id.fill(0x03);
  r.lender = zero_key.to_b58();
  r.escrow_velkins = 0;
  plant_friendly(r);
  Bytes32 empty{};
  empty.fill(0x03);
  ASSERT_TRUE(send_at(third(), {idle()}, now + 100));
  EXPECT_EQ(friendly(empty).status, "WrittenOff");
  EXPECT_EQ(friendly(first).status, "Active");
}

// A bracket that writes friendly loans, charge-off records or authority grants is counted by
// the difference of what the loans hold in escrow, like the accounts it moves, and never by
// walking every tree; a loan row that does not decode leaves the answer to the walk.
TEST(FriendlyLoanSupply, ABracketWritingFriendlyLoansIsCountedByDifference) {
  World w;
  const SupplyTotals before = walk_supply_totals(*w.db).value();
  const AccountId lender = w.keys[0].id;
  records::FriendlyLoanRecord offer;
  offer.loan_id.fill(0xF7);
  offer.lender = lender.to_b58();
  offer.escrow_velkins = 50'000;
  offer.status = "PendingAcceptance";
  auto move = [&](state::StateDb& db, i128 by) {
    auto a = db.get_account(lender).value().value();
    a.balance = static_cast<u128>(static_cast<i128>(a.balance) + by);
    ASSERT_TRUE(db.put_account(a));
  };
  auto escrow = [&](state::StateDb& db) {
    move(db, -50'000);
    ASSERT_TRUE(state::put_friendly_loan(db, offer));
  };
  auto settle = [&](std::string status, bool returned) {
    return [&, status, returned](state::StateDb& db) {
      escrow(db);
      records::FriendlyLoanRecord r = offer;
      r.status = status;
      ASSERT_TRUE(state::put_friendly_loan(db, r));
      if (returned) move(db, 50'000);
    };
  };
  struct Case {
    const char* name;
    std::function<void(state::StateDb&)> write;
    bool followed;
  };
  const Case cases[] = {
      {"escrowed at the offer", escrow, true},
      {"accepted, the escrow still held", settle("Active", false), true},
      {"written off to the lender", settle("WrittenOff", true), true},
      {"charged off with its record",
       [&](state::StateDb& db) {
         settle("ChargedOff", true)(db);
         records::ChargeOffRecord c;
         c.loan_id = offer.loan_id;
         c.charged_off_amount_qv_velkins = 9;
         ASSERT_TRUE(state::put_charge_off(db, c));
       },
       true},
      {"an authority grant",
       [&](state::StateDb& db) { ASSERT_TRUE(state::put_authority_grant(db, offer.loan_id, Bytes{'{', '}'})); }, true},
      {"a loan row that does not decode",
       [&](state::StateDb& db) { ASSERT_TRUE(db.journaled_put(state::Tree::friendly_loans, offer.loan_id, Bytes{0xFF})); },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(w.db->begin_atomic());
    k.write(*w.db);
    auto kept = supply_after_bracket(*w.db, before);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->has_value(), k.followed);
    if (k.followed && kept->has_value()) {
      EXPECT_EQ(**kept, walk_supply_totals(*w.db).value());
      EXPECT_EQ((*kept)->qv, before.qv);
    }
    ASSERT_TRUE(w.db->rollback_atomic());
  }
}

}  // namespace
}  // namespace friendly_loan_cases
}  // namespace tesmir::engine::testing
