// Accounting receipts, deliveries and delivery receipts as signed transactions on funded deeds:
// the refusals in each handler's order, leaving the state as it was, and how each accepted
// fact or outcome books the deed's position.
#include <gtest/gtest.h>

#include "state/families/deeds/deed_trading_world.hpp"

namespace tesmir::engine::testing::deedtrade {
namespace {
namespace deed_receipt_cases {

using records::DeliveryAsset;
using records::IntentKind;
using records::IntentStatus;
using records::LegOutcome;
namespace le = records::leg_evidence;
namespace dr = records::delivery_route;
namespace dout = records::delivery_outcome;

// Builds the report of an outgoing leg. The transaction id is the same filler in each call, so two
// paid legs differ by their evidence byte and amounts, and the evidence byte is what later decides
// whether a leg is a replay.
records::LegEvidence paid(u128 gross, u128 fee, std::uint8_t evidence) {
  records::LegReceipt l;
  l.outcome = LegOutcome::Paid;
  l.ltc_txid = filled32(0x61);
  l.evidence = filled32(evidence);
  l.gross = gross;
  l.fee = fee;
  return l;
}
// Serves the legs on the incoming side, here received, failed and collected ones. The receivable
// is the part of the gross that is still owed: it is booked apart from the holding until a
// collected leg brings it in.
records::LegEvidence in_leg(LegOutcome o, u128 gross, u128 fee, u128 receivable, std::uint8_t evidence) {
  records::LegReceipt l;
  l.outcome = o;
  l.arbitrum_txid = filled32(0x62);
  l.evidence = filled32(evidence);
  l.gross = gross;
  l.fee = fee;
  l.receivable = receivable;
  return l;
}
// Leaves the gross at its default, because a returned leg reports no amount moved and may still
// cost a fee. It carries the same transaction id as a paid leg, so the evidence byte has to tell
// them apart.
records::LegEvidence returned(u128 fee, std::uint8_t evidence) {
  records::LegReceipt l;
  l.outcome = LegOutcome::Returned;
  l.ltc_txid = filled32(0x61);
  l.evidence = filled32(evidence);
  l.fee = fee;
  return l;
}
records::LegEvidence release(std::uint8_t h) { return le::AuthorityReleased{filled32(h)}; }
records::LegEvidence broadcast() { return le::BroadcastObserved{filled32(0xB1), filled32(0xB2)}; }
// Passing 0 yields an all-zero evidence field, which stands for an expiry that names no evidence.
// That is enough for an unreleased authority and refused for a released one.
records::LegEvidence expired(std::uint8_t evidence) {
  return le::Expired{evidence ? filled32(evidence) : Bytes32{}};
}

class M4TradingReceipts : public M4TradingChain {
 protected:
  // Set by bought() and used as the default slot of receipt(), so bought() has to run before a
  // receipt is built without an explicit slot.
  std::uint64_t slot = 0;

  Timestamp deadline = 0;  // the swap deadline of the buys

  // `n` deeds with their corpus attached and one buy of 200,000 each open at the latest slot
  // (its least holdable in: 198,000), all with one swap deadline half an hour ahead.
  std::vector<Bytes32> bought(std::size_t n) {
    // Funding and attaching finish for the whole batch before the slot moves on. The buys then
    // share one sample, and a test can address any of the deeds with the same slot number.
    std::vector<Bytes32> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(fund());
    for (const Bytes32& d : out) attach(d);
    to_slot(latest() + 1);
    slot = latest();
    falling(slot);
    // Computed once, before the loop, since sending moves the clock. A deadline taken inside the
    // loop would differ from deed to deed, and the boundary tests rely on one exact second.
    deadline = ts + 1'800;
    for (const Bytes32& d : out) {
      ov::Intent op = buy(slot, 200'000);
      op.swap_deadline = deadline;
      // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used
      // in a function that returns a vector. If a buy is refused here, the caller goes on and
      // fails at its own checks.
      EXPECT_EQ(send(executor, buy_action(d, op)), "applied");
    }
    return out;
  }
  Action receipt(const Bytes32& deed, std::vector<records::LegEvidence> facts, std::vector<const DevKey*> approvers,
                 std::uint64_t at = 0, IntentKind kind = IntentKind::Intent) const {
    // An `at` of 0 means the slot of the buys, so a receipt for slot 0 itself cannot be built with
    // this helper. The sender is not part of the action: send() supplies it, and approvers lists
    // the further signers.
    return act(deed, ov::Receipt{at ? at : slot, kind, std::move(facts), {}}, std::move(approvers));
  }
};

// Uses one deed per line of events so that bookings do not mix: a for refusals and the cap on
// facts, b for a realized loss, c for causes and receivables, r for a returned payment. Refusals
// are followed by accepted receipts on the same deed, which would fail or book other amounts if a
// refusal had left something behind.
TEST_F(M4TradingReceipts, RefusalsAndBookings) {
  const std::vector<Bytes32> d = bought(4);
  const Bytes32 a = d[0], b = d[1], c = d[2], r = d[3];
  const std::string intent_key_a = state::m4_intent_key(state::kM4Prefix, chain, a, slot, 0);
  // The same deed five slots later, where no operation was opened. Storing a's record under this
  // key gives a record whose own slot contradicts its key.
  const std::string moved_key = state::m4_intent_key(state::kM4Prefix, chain, a, slot + 5, 0);

  // Before any read: the count of facts.
  EXPECT_EQ(send(executor, receipt(a, {}, {}, 999)), m4_text("a receipt carries 1..=4 facts"));
  // Slot 999 holds no operation, yet the answer is about the count. With five facts, as with none,
  // the count is judged before the operation is looked up.
  EXPECT_EQ(send(executor, receipt(a, {release(1), release(2), release(3), release(4), release(5)}, {}, 999)),
            m4_text("a receipt carries 1..=4 facts"));
  // With one fact the count passes and the lookup runs. The kind is part of what is looked up, and
  // the refusal names the maturity close, not the buy.
  EXPECT_EQ(send(executor, receipt(a, {release(1)}, {}, 120, IntentKind::CloseIntent)),
            m4_text("no MaturityClose operation at slot 120"));
  // A record stored under another slot's key is a damaged store, not an operation.
  edit_store([&] { ASSERT_TRUE(w.db->put_meta(moved_key, **w.db->get_meta(intent_key_a))); });
  // The expected text has no m4_text wrapper: a mismatch between key and record surfaces as a
  // storage error, apart from the ordinary refusals of a receipt.
  EXPECT_EQ(send(executor, receipt(a, {release(1)}, {}, slot + 5)),
            "storage error: native reference M4 state: intent record identity mismatch");
  // Takes the planted copy out again, so the rest of the test runs on a store whose records match
  // their keys.
  edit_store([&] { ASSERT_TRUE(w.db->remove_meta(moved_key)); });
  EXPECT_EQ(send(attestor, receipt(a, {release(1)}, {})), m4_text("a receipt needs the executor or the watcher"));
  // Facts are taken in their listed order. The release stands second, so it does not help the paid
  // leg before it, and the whole receipt is refused. Deed a can still be released below, which
  // shows that the release in this receipt was not kept.
  EXPECT_EQ(send(executor, receipt(a, {paid(200'000, 0, 0x11), release(1), broadcast(),
                                       in_leg(LegOutcome::Received, 198'000, 0, 0, 0x12)},
                                   {&attestor})),
            m4_text("nothing was paid out: the funding authority was never released (DF-02)"));

  // An operation keeps at most sixteen facts: thirteen recorded, three more fit and four do not.
  records::IntentRecord rec = *intent_record(a, slot);
  // Fills the record directly with digests 0x80 to 0x8C. They are distinct placeholders, not
  // hashes of the facts beside them, and the cap depends on how many entries there are.
  for (std::uint8_t i = 0; i < 13; ++i) {
    records::EventEntry e;
    e.digest = filled32(static_cast<std::uint8_t>(0x80 + i));
    e.fact = le::BroadcastObserved{filled32(0xB3), filled32(i)};
    rec.events.push_back(e);
  }
  edit_store([&] { ASSERT_TRUE(w.db->put_meta(intent_key_a, *records::encode_intent_record(rec))); });
  // Four facts pass the limit of one receipt, but 13 + 4 = 17 exceeds the limit of the operation.
  // The two limits are separate, and this one counts what is already recorded.
  EXPECT_EQ(send(executor, receipt(a, {release(1), broadcast(), returned(0, 0x13), in_leg(LegOutcome::Failed, 0, 0, 0, 0x14)},
                                   {&attestor})),
            m4_text("an operation records at most 16 facts"));
  // 13 + 3 = 16 reaches the cap exactly and is accepted. Release 1 and evidence 0x13 come from the
  // receipts refused above and are still unused, since a refused receipt records none of its
  // facts.
  ASSERT_EQ(send(executor, receipt(a, {release(1), broadcast(), returned(0, 0x13)}, {&attestor})), "applied");
  EXPECT_EQ(intent_record(a, slot)->events.size(), 16u);
  EXPECT_EQ(intent_record(a, slot)->status, IntentStatus::Returned);
  EXPECT_EQ(deed_state(a).refunded_count, 1u);

  // The executor as sender releases the authority with no approval; once.
  ASSERT_EQ(send(executor, receipt(b, {release(0x21)}, {})), "applied");
  // Another hash does not make it a new release. The refusal comes from the state of the
  // operation, which takes one release, and not from a comparison of evidence.
  EXPECT_EQ(send(executor, receipt(b, {release(0x22)}, {})), m4_text("the funding authority was already released"));
  EXPECT_EQ(send(executor, receipt(b, {paid(200'000, 200'001, 0x23)}, {&attestor})),
            m4_text("a leg's fee cannot exceed what it moved"));
  // An outgoing leg has to match the operation to the unit: one below 200,000 is refused, so a
  // partial payment cannot be booked as a paid leg.
  EXPECT_EQ(send(executor, receipt(b, {paid(199'999, 0, 0x23)}, {&attestor})),
            m4_text("a paid outgoing leg is exactly the operation's amount out (200000), got 199999"));
  // The release above went through on the executor's signature alone, but a paid leg needs
  // attestors up to the deed's threshold, which is 1 here.
  EXPECT_EQ(send(executor, receipt(b, {paid(200'000, 0, 0x23)}, {})),
            m4_text("the attestor threshold is 1; 0 attestor(s) approved"));
  // Keeps the state from before the artificial cash edit, so that the later check against kCorpus
  // starts from the real balance.
  const records::DeedStateM4 b_state = deed_state(b);
  // Leaves exactly the gross in cash. A fee on an outgoing leg comes on top of it, so 200,000 + 1
  // = 200,001 is more than the 200,000 held.
  edit_deed(b, [](records::DeedStateM4& s) { s.reference_cash = 200'000; });
  EXPECT_EQ(send(executor, receipt(b, {paid(200'000, 1, 0x23)}, {&attestor})),
            m4_text("the receipt moves more than the deed holds on that side"));
  put_deed(b, b_state);
  // Underpaid: one below the least amount in is a realized loss only when both custodians say so.
  const std::vector<records::LegEvidence> underpaid = {paid(200'000, 0, 0x23),
                                                       in_leg(LegOutcome::Received, 197'999, 0, 0, 0x24)};
  // The executor sends and an attestor approves, which would do for an ordinary receipt. A gross
  // of 197,999 is one short of 198,000, so the watcher's approval is needed as well.
  EXPECT_EQ(send(executor, receipt(b, underpaid, {&attestor})),
            m4_text("the swap is underpaid: 197999 in for the least 198000 (the price bound is on GROSS consideration, "
                    "DR-06/DR-07); a realized loss is reported only by the executor and the watcher together"));
  // The same facts pass once the watcher joins. Evidence 0x23 was named in several refused
  // receipts before this one and still counts as new, because evidence is marked as used by an
  // accepted receipt.
  ASSERT_EQ(send(executor, receipt(b, underpaid, {&watcher, &attestor})), "applied");
  records::DeedStateM4 s = deed_state(b);
  EXPECT_EQ(intent_record(b, slot)->status, IntentStatus::RealizedLoss);
  EXPECT_TRUE(intent_record(b, slot)->loss_reported);
  EXPECT_EQ(s.loss_count, 1u);
  // A loss closes the operation without counting as a settlement: loss_count rises, settled_count
  // stays at 0, and the deed no longer has an open intent.
  EXPECT_EQ(s.settled_count, 0u);
  EXPECT_FALSE(s.open_intent);
  ASSERT_EQ(s.fills_30d.size(), 1u) << "a buy's paid leg counts as a fill";
  EXPECT_EQ(s.reference_cash, kCorpus - 200'000);
  // The short amount is booked as it arrived, 197,999, and is not topped up to the bound.
  EXPECT_EQ(s.reference_qty, 197'999u);

  // A cause names an earlier fact of this operation: one of this receipt is one.
  const records::LegEvidence c_release = release(0x31);
  records::LegReceipt c_paid = std::get<records::LegReceipt>(paid(200'000, 0, 0x32));
  // The digest is worked out in advance from deed, slot, kind and fact, because the release is not
  // stored yet when the command is built. The cause resolves since the release precedes the paid
  // leg in the same receipt.
  c_paid.cause = *deeds::event_digest(c, slot, IntentKind::Intent, c_release);
  ASSERT_EQ(send(executor, receipt(c, {c_release, c_paid}, {&attestor})), "applied");
  records::LegReceipt foreign = std::get<records::LegReceipt>(in_leg(LegOutcome::Received, 198'000, 0, 0, 0x33));
  // A real digest of a recorded fact, but recorded for deed b. This shows that a cause is looked
  // up within the operation and not across the chain.
  foreign.cause = intent_record(b, slot)->events[0].digest;
  EXPECT_EQ(send(executor, receipt(c, {foreign}, {&attestor})),
            m4_text("a fact's cause must be an earlier fact of this operation (DF-03)"));
  // A gross that only covers the fee and the deferred part adds nothing to the holding.
  ASSERT_EQ(send(executor, receipt(c, {in_leg(LegOutcome::Received, 198'000, 1'000, 197'000, 0x34)}, {&attestor})),
            "applied");
  s = deed_state(c);
  // Settled although nothing reached the holding: the bound is compared with the gross, and
  // 198,000 meets the least of 198,000 whatever part goes to the fee or is deferred.
  EXPECT_EQ(intent_record(c, slot)->status, IntentStatus::Settled);
  // 198,000 - 1,000 fee - 197,000 deferred = 0. The subtraction comes out at exactly zero, the
  // lowest an unsigned amount can go.
  EXPECT_EQ(s.reference_qty, 0u);
  EXPECT_EQ(s.reference_receivable_qty, 197'000u);
  EXPECT_EQ(s.reference_fees_qty, 1'000u);
  // A settled operation still collects its receivable, once per piece of evidence.
  const Action collect = receipt(c, {in_leg(LegOutcome::Collected, 50'000, 10, 0, 0x35)}, {&attestor});
  ASSERT_EQ(send(executor, collect), "applied");
  s = deed_state(c);
  // Of the 50,000 collected, 10 goes to fees and 49,990 to the holding. The receivable falls by
  // the full gross, 197,000 - 50,000 = 147,000, so the fee is not left owing.
  EXPECT_EQ(s.reference_qty, 49'990u);
  EXPECT_EQ(s.reference_receivable_qty, 147'000u);
  EXPECT_EQ(s.reference_fees_qty, 1'010u);
  // The operation's record and the deed's state both carry the outstanding amount and have to move
  // together.
  EXPECT_EQ(intent_record(c, slot)->receivable_outstanding, 147'000u);
  EXPECT_EQ(intent_record(c, slot)->status, IntentStatus::Settled);
  // Still 1: the collection changes amounts but does not settle the operation a second time.
  EXPECT_EQ(s.settled_count, 1u);
  // (Another fee makes it another fact, and another command: the approval is not what refuses it.)
  const Action collect_again = receipt(c, {in_leg(LegOutcome::Collected, 50'000, 20, 0, 0x35)}, {&attestor});
  // The evidence digest is made from the side of the leg and its evidence, not from amounts, so
  // changing the fee from 10 to 20 does not get evidence 0x35 past the check.
  EXPECT_EQ(send(executor, collect_again),
            m4_text("this leg's evidence was already applied: each fact applies once, chain-wide (a replay)"));

  // A return moves no consideration, only its fee, which may exceed the zero gross.
  ASSERT_EQ(send(executor, receipt(r, {release(0x41), returned(500, 0x42)}, {&attestor})), "applied");
  s = deed_state(r);
  // The principal of 200,000 never leaves the cash. The fee of 500 is the sole deduction, and it
  // appears again in the DENOM fee total below.
  EXPECT_EQ(s.reference_cash, kCorpus - 500);
  EXPECT_EQ(s.reference_fees_denom, 500u);
  EXPECT_EQ(s.refunded_count, 1u);
  // Without a paid leg there is no fill, even though the operation was released and closed.
  EXPECT_TRUE(s.fills_30d.empty());
}

// Checks both sides of the deadline to the second on two deeds, f with its authority released and
// g without. Up to the deadline a release is possible and an expiry is not; one second later it is
// the other way round.
TEST_F(M4TradingReceipts, TheSwapDeadline) {
  const std::vector<Bytes32> d = bought(2);
  const Bytes32 f = d[0], g = d[1];
  jump(deadline - 10);
  // Authority may be released up to the deadline itself; an expiry comes after it.
  ASSERT_EQ(send_at(deadline, executor, receipt(f, {release(0x51)}, {})), "applied");
  // Signed by both custodians and the attestor, so the signatures are complete and time is what
  // refuses it.
  EXPECT_EQ(send_at(deadline, executor, receipt(g, {expired(0)}, {&watcher, &attestor})),
            m4_text("the operation's funding capability has not expired: its deadline has not passed"));
  EXPECT_EQ(send_at(deadline + 1, executor, receipt(g, {release(0x52)}, {})),
            m4_text("the operation's deadline has passed: no funding authority is released"));
  // Time alone does not free a released authority, because the payment may still go through. Deed
  // f therefore stays reserved, while g below lapses with the same signers at the same second.
  EXPECT_EQ(send_at(deadline + 1, executor, receipt(f, {expired(0)}, {&watcher, &attestor})),
            m4_text("the funding authority was released: the reservation clears only when the exact funding inputs "
                    "are resolved (DF-02) — name that evidence"));
  // These two cases each drop one signer from the full set: first the watcher, then the attestor.
  // The accepted call after them has both.
  EXPECT_EQ(send_at(deadline + 1, executor, receipt(g, {expired(0)}, {&attestor})),
            m4_text("an expiry needs the executor and the watcher"));
  EXPECT_EQ(send_at(deadline + 1, executor, receipt(g, {expired(0)}, {&watcher})),
            m4_text("the attestor threshold is 1; 0 attestor(s) approved"));
  ASSERT_EQ(send_at(deadline + 1, executor, receipt(g, {expired(0)}, {&watcher, &attestor})), "applied");
  const records::DeedStateM4 s = deed_state(g);
  EXPECT_EQ(intent_record(g, slot)->status, IntentStatus::Lapsed);
  EXPECT_EQ(s.lapsed_count, 1u);
  EXPECT_FALSE(s.open_intent);
  // A lapse gives the reservation back without any booking, so the cash still equals the attached
  // corpus.
  EXPECT_EQ(s.reference_cash, kCorpus);
  // The signatures are in order and the evidence is new, so the refusal comes from the resolved
  // status. A lapsed operation cannot be reopened by a late payment report.
  EXPECT_EQ(send(executor, receipt(g, {paid(200'000, 0, 0x53)}, {&attestor})),
            m4_text("the operation was resolved with no exposure: it has no legs to report"));
  // A lapsed slot is still filled.
  EXPECT_EQ(send(executor, buy_action(g, buy(slot, 10'000))),
            m4_text("slot " + std::to_string(slot) + " has already been filled (one fill per sample)"));
}

// ---- deliveries and their receipts

class M4TradingDeliveries : public M4TradingReceipts {
 protected:
  Timestamp maturity = 0;
  records::FundingIntent intent;

  // This override replaces the base fixture's SetUp, so it has to call it first. The terms and the
  // maturity are then read once, and the helpers below build deliveries that match the deed.
  void SetUp() override {
    M4TradingReceipts::SetUp();
    intent = base_intent();
    maturity = intent.mandate.maturity;
  }
  // A delivery that is valid as it stands when given an amount above zero, a fee within it and a
  // fresh nonce. The nonce also picks the output index of the input, so deliveries with different
  // nonces name different inputs.
  records::DeliveryOperation denom(u128 amount, u128 fee, std::uint64_t nonce, Timestamp expiry) const {
    records::DeliveryOperation d;
    d.asset = DeliveryAsset::Denom;
    d.ltc_network = intent.terms.ltc_network;
    d.evm_chain_id = intent.terms.evm_chain_id;
    d.descriptor = intent.terms.receiver_keys;
    d.inputs = {{filled32(0x31), static_cast<std::uint32_t>(nonce)}};
    d.amount = amount;
    d.destination = dr::LitecoinScript{Bytes{0x76, 0xA9, 0x14}};
    d.fee_ceiling = fee;
    d.nonce = nonce;
    d.expiry = expiry;
    return d;
  }
  // Starts from the DENOM form and changes what the other asset requires: no Litecoin inputs, and
  // the receiver's line in place of a Litecoin script.
  records::DeliveryOperation holdable(u128 amount, std::uint64_t nonce, Timestamp expiry) const {
    records::DeliveryOperation d = denom(amount, 0, nonce, expiry);
    d.asset = DeliveryAsset::Holdable;
    d.inputs.clear();
    d.destination = dr::ReceiverLine{};
    return d;
  }
  Action deliver(const Bytes32& deed, const records::DeliveryOperation& op) const { return act(deed, ov::Delivery{op}); }
  Action outcome(const Bytes32& deed, std::uint32_t seq, records::DeliveryOutcome o,
                 std::vector<const DevKey*> approvers) const {
    return act(deed, ov::DeliveryReceipt{seq, std::move(o), {}}, std::move(approvers));
  }
  // Transaction id and default evidence are fixed, so vout is what callers change to get evidence
  // that has not been applied yet.
  static records::DeliveryOutcome delivered(u128 amount, u128 fee, std::uint32_t vout = 0, std::uint8_t evidence = 0x71) {
    return dout::Delivered{filled32(0x70), vout, amount, fee, filled32(evidence)};
  }
};

// Three deeds keep the limits apart: one takes the single-rule refusals and the accepted edge
// cases, one is filled to its delivery limit, and one has an open buy that ties up part of its
// cash.
TEST_F(M4TradingDeliveries, AdmissionRefusalsAndLimits) {
  const std::vector<Bytes32> d = bought(1);
  const Bytes32 open = d[0];  // its buy is open
  const Bytes32 deed = fund();
  const Bytes32 full = fund();
  attach(deed);
  attach(full);
  // The open buy's authority is released before maturity.
  ASSERT_EQ(send(executor, receipt(open, {release(0x61)}, {})), "applied");
  // Gives the deed some of the holdable, which it has not bought, so that the holdable delivery of
  // 100 further down has something to draw on.
  edit_deed(deed, [](records::DeedStateM4& s) { s.reference_qty = 1'000; });

  jump(maturity - 10);
  const Timestamp in_hour = maturity + 3'600;
  EXPECT_EQ(send_at(maturity - 1, *receiver, deliver(deed, denom(100, 0, 1, in_hour))),
            m4_text("a delivery (or dismount request) is admitted only after maturity (" + std::to_string(maturity) + ")"));
  // Accepted at the very second of maturity. It also uses up nonce 1, on which the repeated-nonce
  // case in the table depends.
  ASSERT_EQ(send_at(maturity, *receiver, deliver(deed, denom(100, 0, 1, in_hour))), "applied");

  // Applies one change to a valid delivery, so a case breaks the rule it is named for. Nonce 50
  // can serve the whole refusal table because a refused delivery does not use up its nonce.
  const auto changed = [&](std::function<void(records::DeliveryOperation&)> f, std::uint64_t nonce = 50) {
    records::DeliveryOperation op = denom(100, 0, nonce, in_hour);
    f(op);
    return op;
  };
  std::vector<records::LtcOutpoint> sixteen, seventeen;
  // Pairs share a transaction id and differ in the output index: i = 0 and 1 give 0x40 with
  // outputs 0 and 1. The seventeen inputs are therefore distinct, and the refusal is about their
  // number, not a duplicate.
  for (std::uint32_t i = 0; i < 17; ++i) seventeen.push_back({filled32(static_cast<std::uint8_t>(0x40 + i / 2)), i % 2});
  sixteen.assign(seventeen.begin(), seventeen.begin() + 16);
  Bytes32 other_descriptor = intent.terms.receiver_keys;
  // Flipping one bit gives a descriptor that is filled in but not the pinned one, which has
  // another refusal text than a missing descriptor.
  other_descriptor[0] ^= 1;
  struct Case {
    const char* name;
    const DevKey* from;
    records::DeliveryOperation op;
    std::string want;
    std::optional<Timestamp> expiry_after_send = {};  // the expiry, as seconds after the send's time
  };
  const std::string dr01 = m4_text(
      "only the deed's receiver may move its assets elsewhere: a custodian delivers to the receiver's own line only "
      "(DR-01)");
  const std::string chain_text = m4_text("the destination's chain is not the delivered asset's chain");
  const std::string amount_text = m4_text("a delivery moves a positive amount with a fee ceiling not above it");
  const std::string expiry_text = m4_text("a delivery's expiry lies after now and within 7 days");
  const Case cases[] = {
      {"the executor to a Litecoin script", &executor, denom(100, 0, 50, in_hour), dr01},
      {"the watcher to a Litecoin script", &watcher, denom(100, 0, 50, in_hour), dr01},
      {"an attestor", &attestor, changed([](auto& op) { op.destination = dr::ReceiverLine{}; }),
       m4_text("a delivery is signed only by the deed's receiver, or by a custodian to the receiver's own line")},
      {"the holdable to a Litecoin script", receiver, changed([](auto& op) {
         op.asset = DeliveryAsset::Holdable;
         op.inputs.clear();
       }),
       chain_text},
      {"the DENOM to an EVM address", receiver, changed([](auto& op) { op.destination = dr::Evm{state::deedtest::filled20(3)}; }),
       chain_text},
      {"a 43-byte script", receiver, changed([](auto& op) { op.destination = dr::LitecoinScript{Bytes(43, 0x51)}; }),
       m4_text("a Litecoin destination script is 1..=42 bytes")},
      {"an empty script", receiver, changed([](auto& op) { op.destination = dr::LitecoinScript{}; }),
       m4_text("a Litecoin destination script is 1..=42 bytes")},
      {"the zero EVM address", receiver, changed([](auto& op) {
         op.asset = DeliveryAsset::Holdable;
         op.inputs.clear();
         op.destination = dr::Evm{};
       }),
       m4_text("an EVM destination cannot be the zero address")},
      {"no input", receiver, changed([](auto& op) { op.inputs.clear(); }), m4_text("a Litecoin delivery names 1..=16 inputs")},
      {"seventeen inputs", receiver, changed([&](auto& op) { op.inputs = seventeen; }),
       m4_text("a Litecoin delivery names 1..=16 inputs")},
      {"an input twice", receiver, changed([](auto& op) { op.inputs.push_back(op.inputs[0]); }),
       m4_text("a delivery names an input twice")},
      {"a holdable delivery with an input", receiver, changed([](auto& op) {
         op.asset = DeliveryAsset::Holdable;
         op.destination = dr::ReceiverLine{};
       }),
       m4_text("a holdable delivery names no Litecoin inputs")},
      {"a zero amount", receiver, changed([](auto& op) { op.amount = 0; }), amount_text},
      {"a fee ceiling above the amount", receiver, changed([](auto& op) { op.fee_ceiling = 101; }), amount_text},
      {"no descriptor", receiver, changed([](auto& op) { op.descriptor = Bytes32{}; }),
       m4_text("a delivery names the deed's pinned receiving descriptor")},
      {"another Litecoin network", receiver, changed([](auto& op) { op.ltc_network = records::LtcNetwork::Testnet; }),
       m4_text("a delivery names another network than the deed's (DR-18)")},
      {"another EVM chain", receiver, changed([](auto& op) { op.evm_chain_id += 1; }),
       m4_text("a delivery names another network than the deed's (DR-18)")},
      {"another descriptor", receiver, changed([&](auto& op) { op.descriptor = other_descriptor; }),
       m4_text("a delivery names the deed's PINNED receiving descriptor (DR-16)")},
      {"an expiry now", receiver, denom(100, 0, 50, in_hour), expiry_text, 0},
      {"an expiry a second past seven days", receiver, denom(100, 0, 50, in_hour), expiry_text, 604'801},
      {"a nonce used before", receiver, denom(100, 0, 1, in_hour),
       m4_text("this nonce was already used by a delivery of this deed (DR-18)")},
  };
  for (const Case& c : cases) {
    records::DeliveryOperation op = c.op;
    // A send runs one second after ts, so an offset of 0 makes the expiry equal to the time of the
    // send. It is worked out inside the loop because ts moves on with the sends; 604,801 is 7 *
    // 86,400 + 1.
    if (c.expiry_after_send) op.expiry = ts + 1 + *c.expiry_after_send;
    EXPECT_EQ(send(*c.from, deliver(deed, op)), c.want) << c.name;
  }

  // What passes at the limits: the receiver anywhere, a custodian to the receiver's line,
  // sixteen inputs (one transaction's two outputs are two inputs), a fee ceiling equal to the
  // amount, a holdable delivery to the line without inputs, an expiry seven days ahead.
  struct Pass {
    const char* name;
    const DevKey* from;
    records::DeliveryOperation op;
    std::optional<Timestamp> expiry_after_send = {};
  };
  // The counterparts of refusals above, each on the accepted side of its limit. Nonces 2 to 6 are
  // fresh, since nonce 1 is taken.
  const Pass passes[] = {
      {"the executor to the receiver's line", &executor, changed([](auto& op) { op.destination = dr::ReceiverLine{}; }, 2)},
      {"sixteen inputs", receiver, changed([&](auto& op) { op.inputs = sixteen; }, 3)},
      {"a fee ceiling equal to the amount", receiver, changed([](auto& op) { op.fee_ceiling = 100; }, 4)},
      {"the holdable to the line", receiver, holdable(100, 5, in_hour)},
      {"an expiry exactly seven days ahead", receiver, changed([](auto&) {}, 6), 604'800},
  };
  for (const Pass& p : passes) {
    records::DeliveryOperation op = p.op;
    if (p.expiry_after_send) op.expiry = ts + 1 + *p.expiry_after_send;
    EXPECT_EQ(send(*p.from, deliver(deed, op)), "applied") << p.name;
  }
  // One delivery at maturity and five from the table. The refused ones are not counted.
  EXPECT_EQ(deed_state(deed).deliveries, 6u);

  // Sixteen deliveries at most, whatever became of them.
  for (std::uint64_t n = 1; n <= 16; ++n) ASSERT_EQ(send(*receiver, deliver(full, denom(1, 0, n, in_hour))), "applied");
  // Funds are not the obstacle, as the sixteen deliveries took 1 each. The number of deliveries
  // alone refuses the seventeenth.
  EXPECT_EQ(send(*receiver, deliver(full, denom(1, 0, 17, in_hour))), m4_text("a deed records at most 16 deliveries"));

  // An open buy holds its DENOM back until its outgoing leg is reported.
  const std::string room = m4_text("a delivery may move at most what the deed holds apart from unresolved escrow and "
                                   "pending deliveries: ");
  // The corpus of 1,000,000 less the 200,000 of the released buy leaves 800,000, so one more is
  // refused although the cash has not been paid out.
  EXPECT_EQ(send(*receiver, deliver(open, denom(800'001, 0, 1, in_hour))), room + "800000 (DR-08)");
  ASSERT_EQ(send(executor, receipt(open, {returned(0, 0x62)}, {&attestor})), "applied");
  // The same delivery passes after the return, which cost no fee and freed the 200,000. Nonce 1 is
  // still unused on this deed.
  ASSERT_EQ(send(*receiver, deliver(open, denom(800'001, 0, 1, in_hour))), "applied");

  // A pending delivery counts with its fee ceiling until it expires.
  EXPECT_EQ(send(*receiver, deliver(open, denom(199'000, 1'000, 2, in_hour))), room + "199999 (DR-08)");
  // 1,000,000 - 800,001 = 199,999 is free. A ceiling of 1,000 would bring the claim to 200,000,
  // while 199,000 without one fits and leaves 999.
  ASSERT_EQ(send(*receiver, deliver(open, denom(199'000, 0, 2, maturity + 600))), "applied");
  // Ten seconds past the short expiry. No outcome has been reported for that delivery, yet its
  // 199,000 is free again, because admission compares the expiry with the current time.
  jump(maturity + 610);
  ASSERT_EQ(send(*receiver, deliver(open, denom(199'000, 0, 3, in_hour))), "applied")
      << "the expired pending delivery no longer holds anything back";
}

// Follows deliveries from admission to their one outcome. The deed gets four deliveries, numbered
// in order of admission, so that each outcome rule has a pending one to act on; the other two
// deeds serve the replay and the split over several balances.
TEST_F(M4TradingDeliveries, OutcomesOnce) {
  const Bytes32 deed = fund();
  const Bytes32 spare = fund();
  const Bytes32 unsettled = fund();
  for (const Bytes32& x : {deed, spare, unsettled}) attach(x);
  edit_deed(deed, [](records::DeedStateM4& s) { s.reference_qty = 1'000; });
  jump(maturity - 10);
  const Timestamp expiry = maturity + 3'600;
  // Deliveries 1 to 4 of the deed: three of the DENOM, one of the holdable.
  for (std::uint64_t n = 1; n <= 3; ++n)
    ASSERT_EQ(send_at(maturity + static_cast<Timestamp>(n), *receiver, deliver(deed, denom(1'000, 100, n, expiry))),
              "applied");
  ASSERT_EQ(send(*receiver, deliver(deed, holdable(500, 4, expiry))), "applied");
  ASSERT_EQ(send(*receiver, deliver(spare, denom(1'000, 100, 1, expiry))), "applied");

  // Shared by four cases, which break one bound each: amount 0, amount 1,001 of 1,000, fee 101 of
  // 100, and empty evidence.
  const std::string range = m4_text("a delivery delivers 1..=its amount within its fee ceiling, naming its transaction "
                                    "and evidence");
  struct Case {
    const char* name;
    std::uint32_t seq;
    records::DeliveryOutcome outcome;
    const DevKey* from;
    std::vector<const DevKey*> approvers;
    std::string want;
  };
  const Case cases[] = {
      {"no such delivery", 9, delivered(1'000, 100), &executor, {&attestor}, m4_text("no delivery 9 on this deed")},
      {"reported by an attestor", 1, delivered(1'000, 100), &attestor, {},
       m4_text("a delivery's outcome is reported by the executor or the watcher")},
      {"no attestor", 1, delivered(1'000, 100), &executor, {},
       m4_text("the attestor threshold is 1; 0 attestor(s) approved")},
      {"an expiry at the expiry", 1, dout::Expired{}, &executor, {&attestor},
       m4_text("a delivery expires only after its expiry")},
      {"a zero amount", 1, delivered(0, 100), &executor, {&attestor}, range},
      {"more than the amount", 1, delivered(1'001, 0), &executor, {&attestor}, range},
      {"a fee above the ceiling", 1, delivered(1'000, 101), &executor, {&attestor}, range},
      {"no evidence", 1, dout::Delivered{filled32(0x70), 0, 1'000, 100, Bytes32{}}, &executor, {&attestor}, range},
  };
  // The table is then sent at the exact expiry. The expiry case needs that second to show that
  // equality is still too early; the other cases fail for reasons of their own.
  jump(expiry - 30);
  for (const Case& c : cases)
    EXPECT_EQ(send_at(expiry, *c.from, outcome(deed, c.seq, c.outcome, c.approvers)), c.want) << c.name;

  // Expired a second after the expiry, moving nothing.
  const records::DeedStateM4 before = deed_state(deed);
  ASSERT_EQ(send_at(expiry + 1, executor, outcome(deed, 1, dout::Expired{}, {&attestor})), "applied");
  records::DeedStateM4 s = deed_state(deed);
  // An expired delivery leaves the cash alone: admission had only held the amount back, without
  // deducting it.
  EXPECT_EQ(s.reference_cash, before.reference_cash);
  EXPECT_EQ(s.reference_delivered_denom, 0u);
  // Delivered after the expiry, in full with the whole fee ceiling.
  ASSERT_EQ(send(executor, outcome(deed, 2, delivered(1'000, 100), {&attestor})), "applied");
  s = deed_state(deed);
  // 1,000 delivered plus 100 in fees leaves the cash, while the delivered total counts the 1,000
  // and the fee total the 100.
  EXPECT_EQ(s.reference_cash, before.reference_cash - 1'100);
  EXPECT_EQ(s.reference_delivered_denom, 1'000u);
  EXPECT_EQ(s.reference_fees_denom, 100u);
  // The same transaction output and evidence apply once on the chain; another output is other evidence.
  EXPECT_EQ(send(executor, outcome(spare, 1, delivered(1'000, 100), {&attestor})),
            m4_text("this evidence was already applied by a receipt: each outcome applies once (a replay)"));
  // Output 1 in place of output 0 changes the evidence digest, so the same transaction can prove a
  // second delivery. The refusal above left this delivery pending.
  ASSERT_EQ(send(executor, outcome(spare, 1, delivered(1'000, 100, 1), {&attestor})), "applied");
  // The threshold binds every outcome.
  edit_deed(deed, [](records::DeedStateM4& x) { x.terms.attestor_threshold = 2; });
  // The threshold is read from the deed's stored terms when the outcome arrives, so raising it
  // affects deliveries admitted earlier.
  EXPECT_EQ(send(executor, outcome(deed, 3, dout::Expired{}, {&attestor})),
            m4_text("the attestor threshold is 2; 1 attestor(s) approved"));
  ASSERT_EQ(send(executor, outcome(deed, 3, dout::Expired{}, {&attestor, &attestor2})), "applied");
  // Output 5 makes the evidence new and both attestors approve, which leaves the recorded expiry
  // as the reason for the refusal.
  EXPECT_EQ(send(executor, outcome(deed, 3, delivered(1'000, 100, 5), {&attestor, &attestor2})),
            m4_text("this delivery's outcome is already recorded: it applies once"));
  // A holdable outcome larger than the holding is refused whole.
  edit_deed(deed, [](records::DeedStateM4& x) {
    x.terms.attestor_threshold = 1;
    // The delivery was admitted for 500, so an outcome of 11 is within its range. With the holding
    // cut to 10, the balance is what refuses it.
    x.reference_qty = 10;
  });
  EXPECT_EQ(send(executor, outcome(deed, 4, delivered(11, 0, 6), {&attestor})),
            m4_text("the delivery moves more holdable than the deed holds"));

  // The DENOM is taken from the cash, then the excess, then, before the window settles, the
  // attached corpus: 4, 5 and 1 of a delivery of 10.
  const Timestamp later = ts + 10;
  edit_deed(unsettled, [&](records::DeedStateM4& x) {
    x.reference_cash = 4;
    x.corpus.excess = 5;
    x.corpus.attached = 1;
    x.corpus.status = records::CorpusStatus::Confirming;
    x.corpus.deadline = later + 1'000'000;
  });
  // Admitted because 4 + 5 + 1 = 10 covers the amount while the corpus window is still confirming
  // and its attached part counts.
  ASSERT_EQ(send(*receiver, deliver(unsettled, denom(10, 0, 1, later + 3'600))), "applied");
  // Once the status is Funded the attached part is no longer counted as a source, which leaves 4 +
  // 5 = 9 for a delivery of 10.
  edit_deed(unsettled, [](records::DeedStateM4& x) { x.corpus.status = records::CorpusStatus::Funded; });
  EXPECT_EQ(send(executor, outcome(unsettled, 1, delivered(10, 0, 7), {&attestor})),
            m4_text("the delivery moves more DENOM than the deed holds"));
  // Of the 9 that count, the pending delivery claims 10. The free amount stops at 0; an unsigned
  // subtraction without that floor would wrap to a huge number.
  EXPECT_EQ(send(*receiver, deliver(unsettled, denom(10, 0, 2, later + 3'600))),
            m4_text("a delivery may move at most what the deed holds apart from unresolved escrow and pending "
                    "deliveries: 0 (DR-08)"));
  // Back in the confirming window, the same outcome with the same evidence is accepted, so the
  // refusal had neither marked the evidence nor taken part of the balances.
  edit_deed(unsettled, [](records::DeedStateM4& x) { x.corpus.status = records::CorpusStatus::Confirming; });
  ASSERT_EQ(send(executor, outcome(unsettled, 1, delivered(10, 0, 7), {&attestor})), "applied");
  s = deed_state(unsettled);
  EXPECT_EQ(s.reference_cash, 0u);
  EXPECT_EQ(s.corpus.excess, 0u);
  EXPECT_EQ(s.corpus.attached, 0u);
  EXPECT_EQ(s.reference_delivered_denom, 10u);
}

}  // namespace deed_receipt_cases
}  // namespace
}  // namespace tesmir::engine::testing::deedtrade
