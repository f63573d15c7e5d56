// The deed engine's second phase on the development genesis: one deed from its corpus to its
// delivery, checked at each step against values computed here; the identities of facts and
// evidence against vectors computed outside the engine; and the admission charges.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "state/families/deeds/deed_trading_world.hpp"
#include "state/pool_accounts.hpp"

namespace tesmir::engine::testing::deedtrade {
namespace {
namespace deed_trading_cases {

using records::CorpusStage;
using records::CorpusStatus;
using records::IntentKind;
using records::LegOutcome;

// Turns digests into text, so they can be compared with the literal vectors and a failed check
// prints something readable.
std::string hex(const Bytes32& b) { return crypto::hex_encode(b); }

// Fills both transaction ids whatever the outcome, so one helper serves both directions. The
// evidence is passed in full because the test below uses one value on the two sides.
records::LegReceipt leg(LegOutcome o, u128 gross, u128 fee, const Bytes32& evidence, u128 receivable = 0) {
  records::LegReceipt l;
  l.outcome = o;
  l.ltc_txid = filled32(0x61);
  l.arbitrum_txid = filled32(0x62);
  l.evidence = evidence;
  l.gross = gross;
  l.fee = fee;
  l.receivable = receivable;
  return l;
}

// ---- identities, against vectors hashed by b3sum over preimages written out by hand

TEST(M4TradingDigests, EventAndEvidenceDigestsAreTheirPreimagesHashes) {
  // Fixed expected values protect data already stored: a change in field order, width or hashing
  // would alter the identities by which recorded facts and used evidence are found again.
  const Bytes32 deed = filled32(0x11);
  const records::LegEvidence released = records::leg_evidence::AuthorityReleased{filled32(0x22)};
  EXPECT_EQ(hex(*deeds::event_digest(deed, 7, IntentKind::Intent, released)),
            "9707ddd63d5895d83a1a9c4bd6a6485113dfbaf6d3faea4e6123d751bf0ca143");
  // The numeric fields have different values, so two of them swapped in the encoding would change
  // the hash and not go unnoticed.
  records::LegReceipt received;
  received.outcome = LegOutcome::Received;
  received.ltc_txid = filled32(0x61);
  received.ltc_vout = 5;
  received.arbitrum_txid = filled32(0x62);
  received.evidence = filled32(0x63);
  received.gross = 1'000;
  received.fee = 7;
  received.receivable = 3;
  received.external_fees = 2;
  received.cause = filled32(0x64);
  const records::LegEvidence with_cause = received;
  // Pins the encoded length on its own. If this fails together with the hash below, the layout has
  // changed; if the hash fails alone, the length at least is intact.
  EXPECT_EQ(wire::encoded_size(with_cause), 205u);
  EXPECT_EQ(hex(*deeds::event_digest(deed, 120, IntentKind::CloseIntent, with_cause)),
            "aca8210ba633b42359e745056c565059f02901265a28623137205d76dcee9b68");
  EXPECT_EQ(hex(deeds::leg_evidence_digest(1, filled32(0x33))),
            "9b91b780e2723350a945519b905664b8d547f02ffa1758b13d69543d7940e13f");
  // The four bytes of the output index all differ, so a reversed byte order would produce another
  // digest.
  EXPECT_EQ(hex(deeds::delivery_evidence_digest(filled32(0x44), 0x01020304, filled32(0x55))),
            "bc1ddd981e326a5b6b5fe411e1545d24d53e9cc23ebfc7fb21b3ce4bab2e3b07");

  // Every input of a fact's identity is covered.
  const Bytes32 base = *deeds::event_digest(deed, 120, IntentKind::CloseIntent, with_cause);
  // Changes one field on a fresh copy and hashes it with the same deed, slot and kind, so a
  // differing result can come from that field alone.
  const auto varied = [&](auto change) {
    records::LegReceipt r = received;
    change(r);
    return *deeds::event_digest(deed, 120, IntentKind::CloseIntent, records::LegEvidence(r));
  };
  EXPECT_NE(varied([](auto& r) { r.external_fees = 3; }), base);
  EXPECT_NE(varied([](auto& r) { r.ltc_vout = 6; }), base);
  // Removing the cause has to change the digest as well, so a fact with a cause and one without
  // cannot share an identity.
  EXPECT_NE(varied([](auto& r) { r.cause.reset(); }), base);
  // The next three checks leave the fact alone and vary what surrounds it: slot, kind, deed. The
  // same fact reported for another operation therefore has another identity.
  EXPECT_NE(*deeds::event_digest(deed, 121, IntentKind::CloseIntent, with_cause), base);
  EXPECT_NE(*deeds::event_digest(deed, 120, IntentKind::Intent, with_cause), base);
  EXPECT_NE(*deeds::event_digest(filled32(0x12), 120, IntentKind::CloseIntent, with_cause), base);
  // The side is part of the digest, which lets one piece of evidence serve a paid and a received
  // leg once each.
  EXPECT_NE(deeds::leg_evidence_digest(0, filled32(0x33)), deeds::leg_evidence_digest(1, filled32(0x33)));
  EXPECT_NE(deeds::delivery_evidence_digest(filled32(0x44), 0x01020305, filled32(0x55)),
            deeds::delivery_evidence_digest(filled32(0x44), 0x01020304, filled32(0x55)));
}

TEST(M4TradingCharges, PublisherCreditsRecordFeeAndCounters) {
  // Two sources of one publisher earn one credit of both shares; the pool takes the decaying
  // half and the dust.
  const deeds::FeeQuote q{0, 5'001, 2'500, 1, 5'000, 10'001};
  std::vector<records::MandateSource> sources = {{filled32(1), acct(0x21), 1}, {filled32(2), acct(0x21), 1}};
  deeds::PublisherCredits c = deeds::aggregate_publisher_credits(sources, q);
  // Credits are merged by account: 2 * 2,500 = 5,000 in one entry. The pool gets the other 5,000
  // and the 1 that does not divide, and 5,000 + 5,001 = 10,001 accounts for the whole quote.
  ASSERT_EQ(c.credits.size(), 1u);
  EXPECT_EQ(c.credits[0].account, acct(0x21));
  EXPECT_EQ(c.credits[0].amount, 5'000u);
  EXPECT_EQ(c.pool, 5'001u);
  sources[1].publisher = acct(0x22);
  c = deeds::aggregate_publisher_credits(sources, q);
  // With two publishers the merge no longer applies, and the credits follow the order of the
  // sources.
  ASSERT_EQ(c.credits.size(), 2u);
  EXPECT_EQ(c.credits[1].account, acct(0x22));
  deeds::FeeQuote nothing = q;
  // A share of 0 gives no entries at all, not entries with an amount of 0.
  nothing.per_source = 0;
  EXPECT_TRUE(deeds::aggregate_publisher_credits(sources, nothing).credits.empty());
}

class M4TradingChargesOnStore : public M4TradingChain {};

TEST_F(M4TradingChargesOnStore, RecordFeeFloorAndTheSignalCounters) {
  EXPECT_EQ(*deeds::intent_record_fee(*w.db, 0, {}), 1'000u) << "a 0-byte command still pays the floor";
  const TaggedSignature sig{1, Bytes(1'312, 1), Bytes(2'420, 1)};
  // 100 bytes of command and 2,420 of signature make 2,520, above the floor. The 1,312-byte member
  // beside the signature is not charged.
  EXPECT_EQ(*deeds::intent_record_fee(*w.db, 100, std::span(&sig, 1)), 2'520u);

  const state::SignalFeeSlots schedule = *state::signal_fee_schedule(*w.db);
  std::vector<state::MetaWrite> writes;
  // The function appends to a list of pending writes and does not store them itself, which is why
  // the test stores the floor by hand before the next call.
  ASSERT_TRUE(deeds::record_signal_fee_counters(*w.db, writes, 0, 0, schedule));
  // A zero total counts no paid receipt; no floor is stored yet, so it is written.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].key, "signal_fee_floor");
  EXPECT_EQ(writes[0].value, state::encode_signal_fee_floor(schedule));
  edit_store([&] {
    ASSERT_TRUE(w.db->put_meta("signal_fee_floor", state::encode_signal_fee_floor(schedule)));
    ASSERT_TRUE(w.db->put_meta("signal_paid_receipts", Bytes{4, 0, 0, 0, 0, 0, 0, 0}));
  });
  // Emptied so that the count below covers the second call alone, since the function appends to
  // what is there.
  writes.clear();
  ASSERT_TRUE(deeds::record_signal_fee_counters(*w.db, writes, 2, 10'000, schedule));
  // The step rises, a paid receipt is counted, an equal floor is not rewritten.
  ASSERT_EQ(writes.size(), 2u);
  // Counters are stored as eight bytes, lowest first. The step of 2 is written where the earlier
  // step of 0 wrote nothing, and the paid receipts go from 4 to 5.
  EXPECT_EQ(writes[0], (state::MetaWrite{"signal_effective_k", Bytes{2, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(writes[1], (state::MetaWrite{"signal_paid_receipts", Bytes{5, 0, 0, 0, 0, 0, 0, 0}}));
  // Eight 0xFF bytes are the largest 64-bit value. One more paid receipt would wrap to 0, so the
  // call returns an error instead.
  edit_store([&] { ASSERT_TRUE(w.db->put_meta("signal_paid_receipts", Bytes(8, 0xFF))); });
  writes.clear();
  EXPECT_EQ(deeds::record_signal_fee_counters(*w.db, writes, 0, 1, schedule).error().message(),
            m4_text("paid receipts overflow"));
}

// ---- one deed, end to end

class M4TradingEndToEnd : public M4TradingChain {};

// Takes one deed through its whole life and checks the balances after each step, so later figures
// build on earlier ones. The second deed is there for replays: an approval or a piece of evidence
// used once is offered again.
TEST_F(M4TradingEndToEnd, CorpusFillSettlementAndDelivery) {
  const Bytes32 deed = fund();
  const Bytes32 other = fund();
  const records::FundingIntent intent = base_intent();

  // A sighting by the watcher alone opens the window's confirmation.
  const records::CorpusOutput paid_in = output(kCorpus);
  ASSERT_EQ(send(watcher, act(deed, ov::Corpus{corpus_receipt(CorpusStage::Seen, {paid_in}), {}})), "applied");
  EXPECT_EQ(deed_state(deed).corpus.status, CorpusStatus::Confirming);
  // An approved sighting is applied once: relayed again, it is a replay.
  const Action approved_seen = act(other, ov::Corpus{corpus_receipt(CorpusStage::Seen, {output(5)}), {}}, {&watcher});
  // The grantor relays what the watcher approved, so the sender need not be the party whose
  // approval counts. Sending the identical action again is what reveals the used approval.
  ASSERT_EQ(send(*grantor, approved_seen), "applied");
  EXPECT_EQ(send(*grantor, approved_seen), m4_text("an approval of this command was already used (replayed approval)"));

  // The qualified attachment that reaches the reference corpus funds the deed at once.
  ASSERT_EQ(send(executor, qualified(deed, {paid_in})), "applied");
  records::DeedStateM4 s = deed_state(deed);
  EXPECT_EQ(s.corpus.status, CorpusStatus::Funded);
  EXPECT_EQ(s.corpus.attached, kCorpus);
  EXPECT_EQ(s.corpus.investable, kCorpus);
  EXPECT_EQ(s.corpus.excess, 0u);
  EXPECT_EQ(s.reference_cash, kCorpus);
  // The sighting and the attachment each count as a receipt, although the sighting added nothing
  // to the attached amount.
  EXPECT_EQ(s.corpus.receipts, 2u);
  attach(other);

  // A buy at the latest final slot, citing its fifteen strategy slots and the other source.
  to_slot(latest() + 1);
  const std::uint64_t slot = latest();
  falling(slot);
  // The command is built in full before it is sent, because its exact size enters the expected
  // charge.
  const records::StrategyCommandV2 buy_command = approved(command(deed, buy(slot, 200'000)), {&watcher});
  const Action buy_act = M4World::strategy(buy_command);
  const u128 permanence = deedworld::command_bytes(buy_command).size() + 2'420;  // the command and one signature
  // Balances are read just before the send, so the differences below belong to this buy and not to
  // earlier charges.
  const u128 reserve_before = reserve(deed);
  const Balance pool_before = balance(state::node_rewards_pool_account());
  const Balance pub0 = balance(deedworld::publisher(0));
  const Balance pub1 = balance(deedworld::publisher(1));
  ASSERT_EQ(send(executor, buy_act), "applied");
  // The foreign fee of 10,000: the publishers' half split over two sources, the other half
  // undecayed to the pool with the record's bytes.
  EXPECT_EQ(balance(deedworld::publisher(0)), pub0 + 2'500);
  EXPECT_EQ(balance(deedworld::publisher(1)), pub1 + 2'500);
  EXPECT_EQ(balance(state::node_rewards_pool_account()), pool_before + 5'000 + permanence);
  // What the reserve loses is what the others gain: 2,500 + 2,500 to publishers, 5,000 +
  // permanence to the pool.
  EXPECT_EQ(reserve(deed), reserve_before - 10'000 - permanence);
  s = deed_state(deed);
  ASSERT_TRUE(s.open_intent);
  EXPECT_EQ(s.open_intent->slot, slot);
  // Set when the buy is admitted, not when it is paid. This is what keeps a second buy off the
  // same slot even if the first one comes to nothing.
  EXPECT_EQ(s.last_fill_slot, slot);
  EXPECT_EQ(s.attempts_30d.size(), 1u);
  auto rec = intent_record(deed, slot);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, records::IntentStatus::Unresolved);
  EXPECT_EQ(rec->price, kPrice);
  // The least gross that must come in for the 200,000 going out. The receipt below brings 198,500
  // and so settles without a loss report.
  EXPECT_EQ(rec->price_bound, 198'000u);
  // In basis points of the corpus: 200,000 of 1,000,000 is one fifth, or 2,000.
  EXPECT_EQ(rec->moved_bps, 2'000u);
  EXPECT_EQ(rec->rsi_bps, 0u);
  EXPECT_EQ(rec->fee.fee_gross_velkins, 10'000u);
  EXPECT_EQ(rec->fee.fee_publishers_velkins, 5'000u);
  EXPECT_EQ(rec->fee.fee_pool_velkins, 5'000u);
  EXPECT_EQ(rec->fee.fee_permanence_velkins, permanence);
  // The sender comes first, then the approver. The comparison is by order, so swapping them would
  // fail.
  EXPECT_EQ(rec->signers, (std::vector<AccountId>{executor.id, watcher.id}));
  EXPECT_EQ(**w.db->get_meta("signal_paid_receipts"), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

  // One receipt settles it: released, broadcast, paid out and received (one evidence on
  // both sides is two pieces of evidence).
  const Bytes32 evidence = filled32(0xE5);
  // The order matters: a paid leg is refused until the authority has been released, and facts are
  // applied one after another as listed.
  const std::vector<records::LegEvidence> facts = {
      records::leg_evidence::AuthorityReleased{filled32(0xA1)},
      records::leg_evidence::BroadcastObserved{filled32(0xB1), filled32(0xB2)},
      leg(LegOutcome::Paid, 200'000, 100, evidence),
      leg(LegOutcome::Received, 198'500, 50, evidence),
  };
  const records::StrategyCommandV2 receipt =
      approved(command(deed, ov::Receipt{slot, IntentKind::Intent, facts, {}}), {&attestor});
  // A receipt pays for its stored bytes and one signature. No signal fee is added, so the reserve
  // falls by this amount alone.
  const u128 charge = deedworld::command_bytes(receipt).size() + 2'420;
  const u128 reserve_at_receipt = reserve(deed);
  ASSERT_EQ(send(executor, M4World::strategy(receipt)), "applied");
  s = deed_state(deed);
  EXPECT_EQ(s.settled_count, 1u);
  EXPECT_FALSE(s.open_intent);
  // The outgoing fee comes on top of the gross, 200,000 + 100, while the incoming fee is taken out
  // of it, 198,500 - 50 = 198,450.
  EXPECT_EQ(s.reference_cash, kCorpus - 200'100);
  EXPECT_EQ(s.reference_qty, 198'450u);
  EXPECT_EQ(s.reference_fees_denom, 100u);
  EXPECT_EQ(s.reference_fees_qty, 50u);
  ASSERT_EQ(s.fills_30d.size(), 1u);
  EXPECT_EQ(s.fills_30d[0].moved_bps, 2'000u);
  EXPECT_EQ(reserve(deed), reserve_at_receipt - charge);
  rec = intent_record(deed, slot);
  EXPECT_EQ(rec->status, records::IntentStatus::Settled);
  ASSERT_EQ(rec->events.size(), 4u);
  // Recomputes the digests from the submitted facts, which shows that the record kept them
  // unchanged and in the order they were sent.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(rec->events[i].digest, *deeds::event_digest(deed, slot, IntentKind::Intent, facts[i])) << i;
  EXPECT_TRUE(rec->events[0].attestors.empty()) << "attestors are counted at the first leg";
  EXPECT_EQ(rec->events[2].attestors, std::vector<AccountId>{attestor.id});
  // An event keeps the balances as they stood after it was applied, so the last one agrees with
  // the deed's final state.
  EXPECT_EQ(rec->events[3].reference_cash_after, kCorpus - 200'100);
  EXPECT_EQ(rec->events[3].reference_qty_after, 198'450u);
  // Side 0 is the outgoing one. The mark's value is the digest of the fact that used the evidence,
  // so a used piece can be traced back to its fact.
  const std::string mark = state::m4_evidence_key(state::kM4Prefix, chain, deeds::leg_evidence_digest(0, evidence));
  EXPECT_EQ(**w.db->get_meta(mark), records::encode_evidence_mark(rec->events[2].digest));

  // The same paid-out evidence in another deed's receipt is a replay.
  falling(slot);
  // One fill per sample is counted for each deed, so the second deed may buy at a slot the first
  // has already filled.
  ASSERT_EQ(send(executor, buy_action(other, buy(slot, 10'000))), "applied");
  // The release hash is new and the amount matches the buy exactly, so the repeated evidence is
  // the one thing wrong with this receipt.
  const Action replay = act(other,
                            ov::Receipt{slot, IntentKind::Intent,
                                        {records::leg_evidence::AuthorityReleased{filled32(0xA2)},
                                         leg(LegOutcome::Paid, 10'000, 0, evidence)},
                                        {}},
                            {&attestor});
  EXPECT_EQ(send(executor, replay),
            m4_text("this leg's evidence was already applied: each fact applies once, chain-wide (a replay)"));

  // After maturity the receiver has its DENOM delivered, and the outcome is recorded once.
  jump(intent.mandate.maturity - 10);
  records::DeliveryOperation d;
  d.asset = records::DeliveryAsset::Denom;
  d.ltc_network = intent.terms.ltc_network;
  d.evm_chain_id = intent.terms.evm_chain_id;
  // Network, chain and descriptor are copied from the deed's own terms, as a delivery that names
  // others is refused.
  d.descriptor = intent.terms.receiver_keys;
  d.inputs = {{filled32(0x31), 0}};
  d.amount = 500'000;
  d.destination = records::delivery_route::LitecoinScript{Bytes{0x76, 0xA9, 0x14}};
  d.fee_ceiling = 1'000;
  d.nonce = 1;
  d.expiry = intent.mandate.maturity + 3'600;
  ASSERT_EQ(send_at(intent.mandate.maturity, *receiver, act(deed, ov::Delivery{d})), "applied");
  EXPECT_EQ(deed_state(deed).deliveries, 1u);
  // Less than admitted on both counts: 499,000 of 500,000 and a fee of 900 within the ceiling of
  // 1,000.
  const Action delivered = act(
      deed, ov::DeliveryReceipt{1, records::delivery_outcome::Delivered{filled32(0x32), 0, 499'000, 900, filled32(0x33)}, {}},
      {&attestor});
  ASSERT_EQ(send(executor, delivered), "applied");
  s = deed_state(deed);
  // What was delivered and the actual fee leave the cash, 499,000 + 900 = 499,900. The unused
  // 1,100 of the amount and ceiling stays in the deed.
  EXPECT_EQ(s.reference_cash, kCorpus - 200'100 - 499'900);
  EXPECT_EQ(s.reference_delivered_denom, 499'000u);
  // The total runs on from the buy: 100 for the paid leg and 900 for the delivery.
  EXPECT_EQ(s.reference_fees_denom, 1'000u);
  auto stored = deeds::load_delivery_record(*w.db, chain, deed, 1);
  // Two layers are checked: the load has to succeed, and a record has to exist under that number.
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE((*stored)->outcome);
  EXPECT_EQ((*stored)->outcome->signers, std::vector<AccountId>{executor.id});
  EXPECT_EQ((*stored)->outcome->attestors, std::vector<AccountId>{attestor.id});
  EXPECT_TRUE((*stored)->by_receiver);
  const Action expired =
      act(deed, ov::DeliveryReceipt{1, records::delivery_outcome::Expired{}, {}}, {&attestor});
  // Refused because an outcome exists, although the delivery's expiry has not been reached either.
  // The recorded outcome is judged first.
  EXPECT_EQ(send(executor, expired), m4_text("this delivery's outcome is already recorded: it applies once"));
}

}  // namespace deed_trading_cases
}  // namespace
}  // namespace tesmir::engine::testing::deedtrade
