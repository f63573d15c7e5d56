// Fill and close intents as signed transactions on funded deeds: every refusal in the handlers'
// order, each leaving the state as it was, and the boundaries that pass.
#include <gtest/gtest.h>

#include "state/families/deeds/deed_trading_world.hpp"

namespace tesmir::engine::testing::deedtrade {
namespace {
namespace deed_intent_cases {

using records::Direction;
using records::IntentKind;
using records::LegOutcome;
using records::ShellState;

// Attempts and fills share this entry type: `at` places an entry in the thirty-day window, `moved`
// is its turnover in basis points.
records::FillEntry entry_at(std::uint64_t slot, Timestamp at, std::uint32_t moved) {
  return records::FillEntry{slot, at, moved};
}

class M4TradingIntents : public M4TradingChain {
 protected:
  // Set by ready(), which has to run first: receipt() falls back on this slot when it is given
  // none.
  std::uint64_t slot = 0;

  // `n` deeds funded with their whole corpus, at the first slot whose valuation they will mark.
  std::vector<Bytes32> ready(std::size_t n) {
    std::vector<Bytes32> out;
    // All deeds are funded and attached before the chain moves on, so they share one latest slot
    // and one set of prices. falling() plants prices at which a buy is admitted; a test that needs
    // a sale replaces them with rising().
    for (std::size_t i = 0; i < n; ++i) out.push_back(fund());
    for (const Bytes32& d : out) attach(d);
    to_slot(latest() + 1);
    slot = latest();
    falling(slot);
    return out;
  }
  // The permanence fee of a command sent with one transaction signature.
  static u128 permanence(const records::StrategyCommandV2& c) { return deedworld::command_bytes(c).size() + 2'420; }

  // An `at` of 0 stands for the fixture's slot. A receipt for a close has to pass both its kind
  // and its own slot, because the close slot is a different one.
  Action receipt(const Bytes32& deed, std::vector<records::LegEvidence> facts, std::vector<const DevKey*> approvers,
                 IntentKind kind = IntentKind::Intent, std::uint64_t at = 0) const {
    return act(deed, ov::Receipt{at ? at : slot, kind, std::move(facts), {}}, std::move(approvers));
  }
  // The transaction id is the same for every leg built here, while the evidence byte is chosen by
  // the caller.
  static records::LegEvidence leg(LegOutcome o, u128 gross, u128 fee, std::uint8_t evidence) {
    records::LegReceipt l;
    l.outcome = o;
    l.ltc_txid = filled32(0x61);
    l.evidence = filled32(evidence);
    l.gross = gross;
    l.fee = fee;
    return l;
  }
};

// The rows follow the order of the handler's checks, so a row has to satisfy the rules before its
// own. Deed edits are undone after each row, but prices and the reserve are not: a row that
// changes them affects the rows after it.
TEST_F(M4TradingIntents, FillRefusalsInOrder) {
  const std::vector<Bytes32> d = ready(1);
  const Bytes32 deed = d[0];
  const records::DeedStateM4 original = deed_state(deed);
  const records::FundingIntent intent = base_intent();
  const Timestamp maturity = intent.mandate.maturity;
  // The slot ends at (slot + 1) * kSlotLen and can be consumed for 48 slot lengths more. This
  // second itself is still allowed as a swap deadline; the row below uses the one after it.
  const Timestamp lifetime_end = static_cast<Timestamp>(slot + 1 + 48) * kSlotLen;
  const auto sell = [&](std::uint64_t at, std::vector<records::CitedSample> cited) {
    ov::Intent op = fill(Direction::Sell, at, 99'000, 100'000);
    op.cited = std::move(cited);
    return op;
  };
  // Starts from a buy that would pass and changes one term, so the refusal can be traced to that
  // term.
  const auto with = [&](std::function<void(ov::Intent&)> change) {
    ov::Intent op = buy(slot, 10'000);
    change(op);
    return op;
  };
  // Turns a change of the terms alone into an edit of the whole deed, the shape that the table
  // takes.
  const auto terms = [](std::function<void(records::ExecutionTerms&)> change) {
    return [change](records::DeedStateM4& s) { change(s.terms); };
  };
  const auto none = [](records::DeedStateM4&) {};
  // Built only to be measured. The last row sets the reserve to the 10'000 for the record plus
  // this command's permanence fee, less one, so the probe has to have the same size as the command
  // which that row sends.
  const records::StrategyCommandV2 reserve_probe = approved(command(deed, buy(slot, 10'000)), {&watcher});
  struct Case {
    const char* name;
    std::function<void(records::DeedStateM4&)> deed_edit;
    ov::Intent op;
    const DevKey* from;
    std::vector<const DevKey*> approvers;
    std::string want;
    // Runs once the edited deed is in the store, for what lies outside the deed itself: prices and
    // the reserve.
    std::function<void()> before = {};
    std::function<void(ov::Intent&)> at_send = {};  // for terms that depend on the send's own time
  };
  // Four rows break the profile rule in different ways and two break the timelock rule, so each
  // text is written once.
  const std::string profile_text = m4_text("an Intent's HTLC terms name a plan id and a profile");
  const std::string timelock_text =
      m4_text("an HTLC timelock lies after now and no later than maturity + grace (the receiver's own branch)");
  // The sale citing 0 to 14 gets past the citation rule and stops at the next one, the latest
  // slot, which shows that those fifteen slots are the right window. The two RSI rows replace the
  // prices, so the row after them calls falling() again; without it the later buys would stop at
  // the RSI. In the turnover row four fills of 9'980 already make 39'920 basis points before the
  // new buy is added.
  const Case cases[] = {
      {"slot 13", none, sell(13, window(intent.mandate, 13)), &watcher, {},
       "native reference v2: the slot is too early for an RSI-14 window"},
      {"slot 14 citing 1 to 15", none, sell(14, window(intent.mandate, 15)), &watcher, {},
       m4_text("cited must be exactly the fifteen strategy-source slots ending at `slot` followed by every other "
               "mandatory source at `slot`")},
      {"slot 14 citing 0 to 14 passes the citation rule", none, sell(14, window(intent.mandate, 14)), &watcher, {},
       m4_text("an Intent names the latest slot whose deadline has passed (" + std::to_string(slot) + "), got 14")},
      {"a buy by the executor alone", none, buy(slot, 10'000), &executor, {},
       m4_text("a buy needs the executor and the watcher (A3)")},
      {"a sell by an attestor", none, sell(slot, window(intent.mandate, slot)), &attestor, {},
       m4_text("a sell needs the executor or the watcher (A3)")},
      {"a deed behind by more than one catch-up",
       [&](records::DeedStateM4& s) { s.next_slot = slot - 48; }, buy(slot, 10'000), &executor, {&watcher},
       m4_text("NeedsCatchup: the deed is evaluated through slot " + std::to_string(slot - 1) +
               "; the latest final slot is " + std::to_string(slot))},
      {"an observing deed",
       [&](records::DeedStateM4& s) {
         // The three shell fields change together, so the deed reads as one that began observing
         // at this very slot with nothing counted yet.
         s.shell = ShellState::Observing;
         s.state_since_slot = slot;
         s.observing_count = 0;
       },
       buy(slot, 10'000), &executor, {&watcher}, m4_text("the deed is Observing; only Operating or Re-entering may fill")},
      {"RSI 45.07", none, buy(slot, 10'000), &executor, {&watcher},
       m4_text("RSI is 45.07; a Buy is not admitted under Rsi14Simple { buy_at: 30, sell_at: 70 }"),
       [&] { rsi_window(slot, kPrice + 986, kPrice + 986 + 4'507); }},
      {"RSI 45.00", none, buy(slot, 10'000), &executor, {&watcher},
       m4_text("RSI is 45.00; a Buy is not admitted under Rsi14Simple { buy_at: 30, sell_at: 70 }"),
       [&] { rsi_window(slot, kPrice + 1'000, kPrice + 1'000 + 4'500); }},
      {"a buy one velkin above the limit", none, buy(slot, 200'001), &executor, {&watcher},
       m4_text("a buy is bounded by min(allowance, ceiling): at most 200000 DENOM units now"), [&] { falling(slot); }},
      {"a full attempt allowance",
       [&](records::DeedStateM4& s) { s.attempts_30d.assign(16, entry_at(slot - 1, ts - 1'000, 100)); },
       buy(slot, 10'000), &executor, {&watcher},
       m4_text("the buy attempt allowance (max_buy_attempts_per_30d) is reached (DR-19)")},
      {"a full fill allowance", [&](records::DeedStateM4& s) { s.fills_30d.assign(8, entry_at(slot - 1, ts - 1'000, 100)); },
       buy(slot, 10'000), &executor, {&watcher}, m4_text("max_fills_per_30d is reached")},
      {"the turnover cap", [&](records::DeedStateM4& s) { s.fills_30d.assign(4, entry_at(slot - 1, ts - 1'000, 9'980)); },
       buy(slot, 10'000), &executor, {&watcher}, m4_text("turnover_cap_bps_per_30d would be exceeded")},
      {"a holdable leg below the price bound", none, with([](ov::Intent& op) { op.amount_asset = 9'899; }), &executor,
       {&watcher}, m4_text("a buy's least holdable received (9899) is below the price bound 9900 (DR-06)")},
      {"a DENOM leg one velkin below the minimum", none, buy(slot, 3'299), &executor, {&watcher},
       m4_text("not executable: the DENOM leg (3299) is below the minimum trade (3300) (DR-06)")},
      {"a holdable leg one velkin below the minimum", terms([](auto& t) { t.min_trade_asset = 9'901; }),
       buy(slot, 10'000), &executor, {&watcher},
       m4_text("not executable: the holdable leg (9900) is below the minimum trade (9901) (DR-06)")},
      {"a zero leg with zero minimums", terms([](auto& t) {
         // Both minimums have to be zero, or the zero leg would be refused as below the minimum
         // trade before the rounding rule is reached.
         t.min_trade_denom = 0;
         t.min_trade_asset = 0;
       }),
       with([](ov::Intent& op) {
         // Elsewhere 10'000 DENOM needs at least 9'900 of the holdable, or 99%. For 1 DENOM that
         // is 0.99, which has to round down to 0 for this leg to get past the price bound.
         op.amount_denom = 1;
         op.amount_asset = 0;
       }),
       &executor, {&watcher}, m4_text("not executable: a leg rounds to nothing (DR-06)")},
      {"a profile of 65 bytes", none, with([](ov::Intent& op) { op.htlc.htlc_profile = std::string(65, 'a'); }),
       &executor, {&watcher}, profile_text},
      {"an empty profile", none, with([](ov::Intent& op) { op.htlc.htlc_profile.clear(); }), &executor, {&watcher},
       profile_text},
      {"a profile with a space", none, with([](ov::Intent& op) { op.htlc.htlc_profile = "htlc v1"; }), &executor,
       {&watcher}, profile_text},
      {"a profile with 0x7F", none, with([](ov::Intent& op) { op.htlc.htlc_profile = "htlc\x7F"; }), &executor,
       {&watcher}, profile_text},
      {"a timelock one second after the grace", none,
       with([&](ov::Intent& op) { op.htlc.usdc_timelock = maturity + 86'401; }), &executor, {&watcher}, timelock_text},
      {"a timelock equal to now", none, buy(slot, 10'000), &executor, {&watcher}, timelock_text, {},
       [&](ov::Intent& op) { op.htlc.ltc_timelock = ts + 1; }},
      {"the beneficiary as counterparty", none, with([&](ov::Intent& op) { op.counterparty = receiver->id; }),
       &executor, {&watcher}, m4_text("the counterparty is a named account other than the deed's parties")},
      {"a deadline one second after the lifetime", none,
       with([&](ov::Intent& op) { op.swap_deadline = lifetime_end + 1; }), &executor, {&watcher},
       m4_text("the swap deadline must lie after now, inside the slot's consumption lifetime (" +
               std::to_string(lifetime_end) + ") and no later than maturity (" + std::to_string(maturity) + ")")},
      {"a reserve one velkin short of the fee and the record", none, buy(slot, 10'000), &executor, {&watcher},
       m4_text("the fee reserve cannot cover this fill and its record"),
       [&] { set_reserve(deed, 10'000 + permanence(reserve_probe) - 1); }},
  };
  // Read before the loop because the last row lowers the reserve, and putting the deed back does
  // not raise it again.
  const u128 full_reserve = reserve(deed);
  for (const Case& c : cases) {
    // Each row edits a fresh copy of the original, so edits do not add up from row to row.
    records::DeedStateM4 edited = original;
    c.deed_edit(edited);
    put_deed(deed, edited);
    if (c.before) c.before();
    ov::Intent op = c.op;
    // The chain's time moves as the rows run, so a timelock equal to the send's own time, ts + 1,
    // can be filled in only here, after the table was built.
    if (c.at_send) c.at_send(op);
    EXPECT_EQ(send(*c.from, act(deed, op, c.approvers)), c.want) << c.name;
    // A refusal leaves the deed as it was sent, with the row's edit still in it, so the original
    // has to be written back.
    put_deed(deed, original);
  }
  set_reserve(deed, full_reserve);
}

// Each passing fill gets a deed of its own, since an admitted fill opens an operation and uses up
// the slot for that deed.
TEST_F(M4TradingIntents, FillsThatPass) {
  const std::vector<Bytes32> d = ready(4);
  const records::FundingIntent intent = base_intent();

  // The swap terms at their edges, together: a 64-byte profile, both timelocks at the end of
  // the grace, the grantor as counterparty, the deadline at the slot's lifetime end, and both
  // legs at their minimum trade.
  edit_deed(d[0], [](records::DeedStateM4& s) { s.terms.min_trade_asset = 3'267; });
  ov::Intent edges = buy(slot, 3'300);
  std::string profile;
  // Sixty-four characters in a row from '!' end at '`', so the profile has the full length without
  // a space or 0x7F, which the rule refuses.
  for (char c = '!'; profile.size() < 64; ++c) profile.push_back(c);
  edges.htlc.htlc_profile = profile;
  edges.htlc.ltc_timelock = edges.htlc.usdc_timelock = intent.mandate.maturity + 86'400;
  edges.counterparty = grantor->id;
  // The same second as lifetime_end in the refusals, where one second more is turned away.
  edges.swap_deadline = static_cast<Timestamp>(slot + 1 + 48) * kSlotLen;
  EXPECT_EQ(send(executor, buy_action(d[0], edges)), "applied");
  EXPECT_EQ(intent_record(d[0], slot)->htlc.htlc_profile, profile);

  // Re-entering may fill; a reserve of exactly the fee and the record pays both.
  edit_deed(d[1], [&](records::DeedStateM4& s) {
    s.shell = ShellState::ReEntering;
    s.state_since_slot = slot;
  });
  // The command that is measured is also the one that is sent, so the reserve matches its fee to
  // the last unit and ends at 0.
  const records::StrategyCommandV2 exact = approved(command(d[1], buy(slot, 100'000)), {&watcher});
  set_reserve(d[1], 10'000 + permanence(exact));
  ASSERT_EQ(send(executor, M4World::strategy(exact)), "applied");
  EXPECT_EQ(reserve(d[1]), 0u);
  // An admitted fill does not move the shell on: the deed is still re-entering afterwards.
  EXPECT_EQ(deed_state(d[1]).shell, ShellState::ReEntering);

  // The limit itself passes, and an attempt exactly thirty days old no longer counts.
  const Timestamp now = ts + 1;
  edit_deed(d[2], [&](records::DeedStateM4& s) {
    // Sixteen attempts are the full allowance. The first is then aged to exactly 2'592'000
    // seconds, thirty days, which leaves fifteen that count and room for this buy.
    s.attempts_30d.assign(16, entry_at(slot - 1, now - 1'000, 100));
    s.attempts_30d[0] = entry_at(slot - 2, now - 2'592'000, 100);
  });
  ASSERT_EQ(send(executor, buy_action(d[2], buy(slot, 200'000))), "applied");
  const records::DeedStateM4 after = deed_state(d[2]);
  // Sixteen again, not seventeen: the aged attempt was dropped when the new one was added at the
  // back.
  ASSERT_EQ(after.attempts_30d.size(), 16u);
  EXPECT_EQ(after.attempts_30d.back().slot, slot);
  // A buy of 200'000 is booked as 2'000 basis points, a fifth, so the base is 1'000'000 DENOM.
  EXPECT_EQ(after.attempts_30d.back().moved_bps, 2'000u);

  // A sell by the watcher alone, free of the thirty-day counters and the turnover cap.
  rising(slot);
  // Both lists are filled to the lengths at which the refusals above stop a buy. The quantity
  // gives the sale something to sell.
  edit_deed(d[3], [&](records::DeedStateM4& s) {
    s.reference_qty = 100'000;
    s.attempts_30d.assign(16, entry_at(slot - 1, now - 1'000, 100));
    s.fills_30d.assign(8, entry_at(slot - 1, now - 1'000, 5'000));
  });
  ASSERT_EQ(send(watcher, act(d[3], fill(Direction::Sell, slot, 99'000, 100'000))), "applied");
  records::DeedStateM4 sold = deed_state(d[3]);
  EXPECT_EQ(sold.attempts_30d.size(), 16u);
  EXPECT_EQ(sold.fills_30d.size(), 8u);
  // 100'000 sold against the same base of 1'000'000 is 1'000 basis points. The intent's record
  // keeps the figure although neither list grew.
  EXPECT_EQ(intent_record(d[3], slot)->moved_bps, 1'000u);
  // Its paid leg books the sale but adds no fill to the buy counters.
  ASSERT_EQ(send(executor, receipt(d[3], {records::leg_evidence::AuthorityReleased{filled32(0xA1)},
                                          leg(LegOutcome::Paid, 100'000, 0, 0xC1)},
                                   {&attestor})),
            "applied");
  sold = deed_state(d[3]);
  EXPECT_EQ(sold.fills_30d.size(), 8u);
  // The leg paid for 100'000, the whole quantity set above, so nothing is left.
  EXPECT_EQ(sold.reference_qty, 0u);

  // A slot is filled once, whatever became of its operation: the re-entering buy returned.
  ASSERT_EQ(send(executor, receipt(d[1], {records::leg_evidence::AuthorityReleased{filled32(0xA2)},
                                          leg(LegOutcome::Returned, 0, 0, 0xC2)},
                                   {&attestor})),
            "applied");
  // With the operation closed, the refusal that follows comes from the used slot and not from an
  // intent still open.
  EXPECT_FALSE(deed_state(d[1]).open_intent);
  EXPECT_EQ(intent_record(d[1], slot)->status, records::IntentStatus::Returned);
  // The sale needed rising prices, so the prices for a buy are put back before the slot is tried
  // again.
  falling(slot);
  EXPECT_EQ(send(executor, buy_action(d[1], buy(slot, 10'000))),
            m4_text("slot " + std::to_string(slot) + " has already been filled (one fill per sample)"));
}

// Source disruption after the slot, in the mandate's order: a halted binding, a revised entry,
// then a halt logged after the cursor. The log is read up to its first halt and no further, so
// an event behind that halt is never read: not even a damaged one.
TEST_F(M4TradingIntents, SourceDisruptionAfterTheSlot) {
  const std::vector<Bytes32> d = ready(1);
  const Bytes32 deed = d[0];
  const std::string prefix = m4_text("a source is disrupted after the slot: ");
  // Health events have their own key for each number in a source's log, so a test can plant,
  // replace or remove a single event.
  const auto health_key = [](std::size_t source, std::uint64_t n) {
    return deedworld::sig::signal_health_key(deedworld::entry_id(source), deedworld::publisher(source), n);
  };
  const auto binding_key = [](std::size_t source) {
    return deedworld::sig::signal_bind_key(deedworld::entry_id(source), deedworld::publisher(source));
  };
  // The raw bytes of source 1's binding and entry are kept so that each disruption can be undone
  // exactly. The double dereference needs both the read to succeed and the key to exist.
  const Bytes bound = **w.db->get_meta(binding_key(1));
  const Bytes entry = **w.db->get_meta(deedworld::sig::signal_entry_key(deedworld::entry_id(1)));
  // The deed has read source 0's log up to this number, so the events planted from cursor + 1 on
  // are the ones it has not seen.
  const std::uint64_t cursor = deed_state(deed).source_health[0].health_seq;
  const Timestamp after = final_at(slot);  // after the slot's deadline: the catch-up leaves these events

  // Source 0 logged a resumption, a halt and then a record that does not read; source 1 is
  // halted as well.
  edit_store([&] {
    // The first field is the halt flag: false at cursor + 1 is the resumption, true at cursor + 2
    // the halt. The lone byte at cursor + 3 does not decode as a record.
    deedworld::plant_signal(*w.db, health_key(0, cursor + 1), deedworld::sig::HealthRecord{false, static_cast<std::uint64_t>(after)});
    deedworld::plant_signal(*w.db, health_key(0, cursor + 2), deedworld::sig::HealthRecord{true, static_cast<std::uint64_t>(after)});
    ASSERT_TRUE(w.db->put_meta(health_key(0, cursor + 3), Bytes{9}));
    deedworld::plant_signal(*w.db, binding_key(1), deedworld::sig::SignalBinding{deedworld::deposit_lock(1), std::nullopt, 0, true});
  });
  // The answer names source 0, so its log was judged before source 1's halted binding, and reading
  // stopped before the damaged event.
  EXPECT_EQ(send(executor, buy_action(deed, buy(slot, 10'000))), prefix + "source 0 halted after the slot closed");
  // Without the halt the damaged record is reached, and refuses as the store fault it is.
  edit_store([&] {
    // Writing over the halt with a resumption leaves nothing to stop the reader before cursor + 3.
    deedworld::plant_signal(*w.db, health_key(0, cursor + 2), deedworld::sig::HealthRecord{false, static_cast<std::uint64_t>(after)});
  });
  // Only the fifteen characters of the prefix are compared, because the rest of the message comes
  // from the store.
  EXPECT_EQ(send(executor, buy_action(deed, buy(slot, 10'000))).substr(0, 15), "storage error: ");
  edit_store([&] {
    // With all three events gone source 0 no longer disrupts the slot, and the halted binding
    // planted for source 1 at the start is reached.
    ASSERT_TRUE(w.db->remove_meta(health_key(0, cursor + 1)));
    ASSERT_TRUE(w.db->remove_meta(health_key(0, cursor + 2)));
    ASSERT_TRUE(w.db->remove_meta(health_key(0, cursor + 3)));
  });
  EXPECT_EQ(send(executor, buy_action(deed, buy(slot, 10'000))), prefix + "source 1 is halted");
  // Source 1's entry took a later schema revision.
  edit_store([&] {
    // The binding is restored first, since a halted binding is reported before a revised entry.
    ASSERT_TRUE(w.db->put_meta(binding_key(1), bound));
    deedworld::sig::SignalEntry revised = *deedworld::sig::load_signal_entry(*w.db, deedworld::entry_id(1)).value();
    revised.schema_rev += 1;
    deedworld::plant_signal(*w.db, deedworld::sig::signal_entry_key(deedworld::entry_id(1)), revised);
  });
  EXPECT_EQ(send(executor, buy_action(deed, buy(slot, 10'000))), prefix + "source 1's entry has a new schema revision");
  edit_store([&] { ASSERT_TRUE(w.db->put_meta(deedworld::sig::signal_entry_key(deedworld::entry_id(1)), entry)); });
  // The same buy passes once everything is restored, so the refusals came from the disruptions
  // alone and none of them used up the slot.
  EXPECT_EQ(send(executor, buy_action(deed, buy(slot, 10'000))), "applied");
}

// ---- the maturity close

class M4TradingClose : public M4TradingIntents {
 protected:
  Timestamp x = 0;           // maturity less the close budget
  std::uint64_t close_slot = 0;

  void SetUp() override {
    M4TradingIntents::SetUp();
    x = base_intent().mandate.maturity - 86'400;
    // The division rounds down, so this is the largest slot whose end, (n + 1) * kSlotLen, lies at
    // least 601 seconds before x. If x - 601 were 10.4 slot lengths, the result would be slot 9,
    // which ends at 10.
    close_slot = static_cast<std::uint64_t>((x - 601) / kSlotLen - 1);
  }
  ov::CloseIntent close(u128 least_denom, u128 asset) const {
    const records::MandateV2 m = base_intent().mandate;
    ov::CloseIntent op;
    op.slot = close_slot;
    // Two citations are enough because the strategy source is itself one of the valuation pair;
    // citing it a second time is refused below.
    op.cited = {{m.sources[0].entry, m.sources[0].publisher, close_slot},
                {m.sources[1].entry, m.sources[1].publisher, close_slot}};
    op.counterparty = acct(0x77);
    op.amount_denom = least_denom;
    op.amount_asset = asset;
    op.hashlock = filled32(0x48);
    op.swap_deadline = m.maturity;
    // Within the grace after maturity, which the fill tests place at 86'400 seconds.
    op.htlc = htlc(m.maturity + 3'600);
    return op;
  }
  // A deed holding `qty` of the holdable, its verification pair at 100 and 101.
  void holding(const Bytes32& deed, u128 qty, std::uint32_t tolerance) {
    edit_deed(deed, [&](records::DeedStateM4& s) {
      s.reference_qty = qty;
      s.mandate.obs_tolerance_bps = tolerance;
    });
  }
};

// The five deeds divide the work: d[4] shows the checks that come before the slot, d[0] closes at
// the first possible second, d[1] takes the refusals, d[2] closes at the last second and d[3]
// comes one second too late. The sends are in order of chain time, so the blocks cannot be swapped
// freely.
TEST_F(M4TradingClose, OneCloseAtTheCloseSlot) {
  const std::vector<Bytes32> d = ready(5);
  const Timestamp maturity = base_intent().mandate.maturity;
  // The pair at the close slot: 100 and 101; 10^8 holdable at 100 is worth 10,000 DENOM.
  edit_store([&] {
    plant_sample(0, close_slot, 100);
    plant_sample(1, close_slot, 101);
  });
  for (const Bytes32& deed : d) holding(deed, 100'000'000, 100);
  // 9'900 is 99% of the 10'000 DENOM the position is worth, the least that the price bound admits.
  const ov::CloseIntent good = close(9'900, 100'000'000);

  // A Held deed is refused first, even past maturity; a Denom deed then by its maturity.
  edit_deed(d[4], [&](records::DeedStateM4& s) {
    // Both reasons to refuse are set at once, so the message shows which is checked first.
    // Switching back to Denom then leaves only the maturity.
    s.terms.pay_as = records::DeedPayAs::Held;
    s.mandate.maturity = ts - 1;
  });
  EXPECT_EQ(send(watcher, act(d[4], good)),
            m4_text("PAY_AS Held: the grantor elected delivery as held; any close is refused"));
  edit_deed(d[4], [&](records::DeedStateM4& s) { s.terms.pay_as = records::DeedPayAs::Denom; });
  EXPECT_EQ(send(watcher, act(d[4], good)),
            m4_text("the deed has matured: consensus admits no Intent at or after maturity"));
  edit_deed(d[4], [&](records::DeedStateM4& s) { s.mandate.maturity = maturity; });

  // One second before the close slot is final, the slot is not yet the latest.
  jump(final_at(close_slot) - 60);
  // The text stops before the latest final slot, the one part that differs between a close sent
  // too early and one sent too late.
  const std::string slot_text = "a maturity close is admitted only at slot " + std::to_string(close_slot) +
                                " — the latest whose deadline leaves the 86400 s admission and funding budget "
                                "before maturity — and no later than " +
                                std::to_string(x) + "; got slot " + std::to_string(close_slot) +
                                " at latest final slot ";
  EXPECT_EQ(send_at(final_at(close_slot) - 1, watcher, act(d[0], good)),
            m4_text(slot_text + "Some(" + std::to_string(close_slot - 1) + ") (DR-08: otherwise the deed delivers as held)"));

  struct Case {
    const char* name;
    std::function<void(records::DeedStateM4&)> edit;
    ov::CloseIntent op;
    const DevKey* from;
    std::string want;
  };
  // The strategy source is appended again, which gives three citations where the pair already
  // covers it.
  ov::CloseIntent three = good;
  three.cited.push_back(three.cited[0]);
  ov::CloseIntent short_by_one = good;
  short_by_one.amount_asset -= 1;
  ov::CloseIntent under = good;
  under.amount_denom = 9'899;
  const auto none = [](records::DeedStateM4&) {};
  // The oversized position is 2'000'010'000 at 100. By the rate of 10^8 to 10'000 DENOM it is
  // worth 200'001, one above the ceiling. The pair of 100 and 101 is accepted at a tolerance of
  // 100 basis points and refused at 99. The row for the minimum trade raises it to 9'901, one
  // above the 9'900 offered.
  const Case cases[] = {
      {"a source that is also in the pair cited twice", none, three, &watcher,
       m4_text("cited must be exactly the strategy source and the valuation pair at `slot`")},
      {"signed by an attestor", none, good, &attestor, m4_text("a maturity close needs the executor or the watcher")},
      {"a suspended corpus", [](auto& s) { s.corpus.suspended = 1; }, good, &watcher,
       m4_text("no tradable corpus: nothing to close, the deed delivers as held (DR-03, DF-06)")},
      {"an open operation", [&](auto& s) { s.open_intent = records::OpenIntent{IntentKind::Intent, 7}; }, good, &watcher,
       m4_text("the operation at slot 7 is unresolved; the close cannot start, the deed delivers as held (DR-08)")},
      {"a close budget past the signed range", [](auto& s) { s.terms.close_budget_secs = ~std::uint64_t{0}; }, good,
       &watcher, m4_text("no slot finalizes early enough to leave the close budget")},
      {"the pair 100/101 beyond 99 bps", [](auto& s) { s.mandate.obs_tolerance_bps = 99; }, good, &watcher,
       m4_text("the verification pair is not healthy at the close slot: the deed delivers as held")},
      {"nothing held", [](auto& s) { s.reference_qty = 0; }, good, &watcher,
       m4_text("nothing to close: the reference position is all in the DENOM")},
      {"one velkin short of the whole position", none, short_by_one, &watcher,
       m4_text("a maturity close gives the WHOLE spendable holdable position")},
      {"a position above the close ceiling", [](auto& s) { s.reference_qty = 2'000'010'000; }, close(0, 2'000'010'000),
       &watcher,
       m4_text("the whole position (200001 DENOM of value) exceeds the close's ceiling (200000; the common exposure "
               "ceiling unless a close allowance was elected): the deed delivers as held (DF-04)")},
      {"legs below the minimum", [](auto& s) { s.terms.min_trade_denom = 9'901; }, good, &watcher,
       m4_text("not executable: the DENOM leg (9900) is below the minimum trade (9901) (DR-06): the deed delivers as "
               "held")},
      {"below the price bound", none, under, &watcher,
       m4_text("a close's least DENOM received (9899) is below the price bound 9900 (DR-06)")},
  };
  // The first second the slot is final admits the close (the pair agrees within 100 bps).
  ASSERT_EQ(send_at(final_at(close_slot), watcher, act(d[0], good)), "applied");
  // The refusals of another deed in the close's window, in the handler's order.
  for (const Case& c : cases) {
    // The deed is read again for each row and put back afterwards. A refused close must not mark
    // it as attempted, or the following rows would be told that its one close was already
    // admitted.
    const records::DeedStateM4 original = deed_state(d[1]);
    records::DeedStateM4 edited = original;
    c.edit(edited);
    put_deed(d[1], edited);
    EXPECT_EQ(send(*c.from, act(d[1], c.op)), c.want) << c.name;
    put_deed(d[1], original);
  }

  // The valuation price is the pair's lower sample.
  auto rec = intent_record(d[0], close_slot, IntentKind::CloseIntent);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->direction, Direction::Sell);
  // The second sample is 101, so a price of 100 shows that the lower of the two was taken. The
  // bound is then 99% of 10'000.
  EXPECT_EQ(rec->price, 100);
  EXPECT_EQ(rec->valuation_price, 100);
  EXPECT_EQ(rec->price_bound, 9'900u);
  // A maturity close does not depend on the RSI, and its record holds 0 there.
  EXPECT_EQ(rec->rsi_bps, 0u);
  EXPECT_TRUE(deed_state(d[0]).close_attempted);

  // A deed closes once in its life, also after its close was returned.
  ASSERT_EQ(send(executor, receipt(d[0], {records::leg_evidence::AuthorityReleased{filled32(0xA3)},
                                          leg(LegOutcome::Returned, 0, 0, 0xC3)},
                                   {&attestor}, IntentKind::CloseIntent, close_slot)),
            "applied");
  // No operation is open any more, so the refusal that follows rests on the attempt already made
  // and not on an unresolved intent.
  EXPECT_FALSE(deed_state(d[0]).open_intent);
  EXPECT_EQ(send(watcher, act(d[0], good)), m4_text("the deed's one maturity close was already admitted"));

  // The last moment is X itself; a second later the close is refused.
  jump(x - 30);
  ASSERT_EQ(send_at(x, watcher, act(d[2], good)), "applied");
  // The latest final slot is still the close slot, so only the time is wrong here: x is the last
  // second allowed.
  EXPECT_EQ(send_at(x + 1, watcher, act(d[3], good)),
            m4_text(slot_text + "Some(" + std::to_string(close_slot) + ") (DR-08: otherwise the deed delivers as held)"));
  // The close's paid leg books the sale and adds no fill.
  ASSERT_EQ(send(executor, receipt(d[2], {records::leg_evidence::AuthorityReleased{filled32(0xA4)},
                                          leg(LegOutcome::Paid, 100'000'000, 0, 0xC4)},
                                   {&attestor}, IntentKind::CloseIntent, close_slot)),
            "applied");
  EXPECT_TRUE(deed_state(d[2]).fills_30d.empty());
  // The leg covers all 100'000'000 held, which brings the position to zero.
  EXPECT_EQ(deed_state(d[2]).reference_qty, 0u);
}

}  // namespace deed_intent_cases
}  // namespace
}  // namespace tesmir::engine::testing::deedtrade
