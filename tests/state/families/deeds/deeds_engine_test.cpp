// The deed engine's entry, dispatcher, plan and catch-up: how a strategy record reaches the
// engine, what the envelope refuses, what a plan moves and writes, and how a deed is judged
// slot by slot.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/actions/transfer.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/families/deeds/deeds_world.hpp"
#include "state/families/deeds/deed_math.hpp"
#include "state/pool_accounts.hpp"
#include "state/stores/deeds/state_values.hpp"

namespace tesmir::engine::testing::deedworld {
namespace {
namespace deeds_engine_cases {

// The version-1 host reads what reaches it as an observation command: a short one ends early,
// a version-2 body fails at the mandate's profile.
const std::string kHostReadsShort = "storage error: strategy decoding: io error: unexpected end of file";
// A Post and a PostPlain are both expected to end in this exact text. The integer comes from the
// payload's own bytes, so changing the fixture's values can change it.
const std::string kHostReadsV2 =
    "storage error: strategy decoding: invalid value: integer `286331153`, expected variant index 0 <= i < 1";

// The publisher is taken from the mandate together with the entry, so a citation built here can be
// wrong only in its slot or its place in the pair. The index must be below the number of sources.
records::CitedSample cited(const records::MandateV2& m, std::uint8_t index, std::uint64_t slot) {
  return records::CitedSample{m.sources[index].entry, m.sources[index].publisher, slot};
}

struct M4EngineEntry : M4World {};

// The test has three stages that differ in what opens the engine: the shell's time has come, the
// time is still ahead with and without the latch, and finally neither is there but the deed is
// funded.
TEST_F(M4EngineEntry, RoutingAndEnvelope) {
  const Bytes32 deed = filled32(0xD1);
  records::StrategyCommandV2 valuation = command(deed, ov::Valuation{});
  // This command is well formed but names a deed nobody funded, so it passes the whole envelope
  // and is stopped only at the lookup. The broken payloads below are made from it by one change
  // each.
  const Bytes good = command_bytes(valuation);
  Bytes v3 = good;
  // The first byte is the version marker. The rest would still decode, so the refusal can come
  // only from the marker.
  v3[0] = 3;
  Bytes trailing = good;
  trailing.push_back(0);
  records::PlainIntent plain{chain, grantor.account_id, intent.mandate.beneficiary, kNow + 100, 5};
  struct Case {
    const char* name;
    Bytes payload;
    std::string want;
  };
  // The cases run roughly from the outside in: length, version, decoding, the rule on the deed id,
  // refused operations and finally the lookup of the deed. The version-1 payload leaves this path
  // and gets the host's own error.
  const Case open[] = {
      {"one byte", {2}, "strategy command is 1 byte(s), too short to carry a version marker"},
      {"version 3 over a good body", v3, "unsupported strategy command version 3: REFUSED WITHOUT DECODING"},
      {"one trailing byte", trailing,
       "native reference v2: strategy command version 2 accepted but the body did not decode: Slice had bytes "
       "remaining after deserialization"},
      {"PostPlain with a deed id", command_bytes(command(deed, ov::PostPlain{plain})),
       "native reference v2: the deed id is zero exactly on a Post, and on nothing else"},
      {"Valuation without one", command_bytes(command(Bytes32{}, ov::Valuation{})),
       "native reference v2: the deed id is zero exactly on a Post, and on nothing else"},
      {"Bind", command_bytes(command(deed, ov::Bind{})),
       "native reference v2: LaterBindRefused: under M4 a deed binds its mandate at funding (post the intent with "
       "231 Post, then fund it with 229 naming the post)"},
      {"Fill", command_bytes(command(deed, ov::Fill{})),
       "native reference v2: FillIsTwoPhase: under M4 a fill is an Intent, then an accounting Receipt (claim, "
       "refund, sweep or expiry)"},
      {"version 1", {1, 0, 7}, kHostReadsShort},
      {"a deed nobody funded", good, "native reference M4: no M4 deed with this id (a deed exists only at funding)"},
      {"an operation of the trading engine", command_bytes(command(deed, ov::Delivery{})),
       "native reference M4: no M4 deed with this id (a deed exists only at funding)"},
  };
  for (const Case& c : open) EXPECT_EQ(outcome(record(c.payload), filled32(0xA1)), c.want) << c.name;

  // Before the shell's slot: only a PostPlain under the latch, or a command naming a funded
  // deed, reaches the engine; everything else, a Post among them, takes the version-1 path.
  claim("reserved_activation_ts_02", "deed_shell_activation_v1", kNow + 1);
  // The same PostPlain bytes are used before and after the latch is written, so the latch alone
  // explains the change from refused to applied.
  const Bytes plain_payload = command_bytes(command(Bytes32{}, ov::PostPlain{plain}));
  const Action post_plain = record(plain_payload);
  // The one-byte payload is the one that got the engine's length error above. Here it must get the
  // host's text, which shows that the engine never looked at it.
  const Case shut[] = {
      {"one byte", {2}, kHostReadsShort},
      {"Post", command_bytes(command(Bytes32{}, ov::Post{intent})), kHostReadsV2},
      {"PostPlain without the latch", plain_payload, kHostReadsV2},
  };
  for (const Case& c : shut) EXPECT_EQ(outcome(record(c.payload), filled32(0xA2)), c.want) << c.name;
  meta_bytes(state::kM4ShellLatchKey, Bytes{4, 0, 10, 1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(outcome(post_plain, filled32(0xA3)), "applied");
  // The latch lets a PostPlain through but not a Post, which needs the shell's own time to have
  // come.
  EXPECT_EQ(outcome(post(intent), filled32(0xA4)), kHostReadsV2);

  // A funded deed is reached by its commands whatever the shell.
  claim("reserved_activation_ts_02", "deed_shell_activation_v1", kShellAt);
  // Posting and funding need the shell open, so its time is moved back for this call and ahead
  // again right after.
  post_and_fund(filled32(0xA5), deed);
  claim("reserved_activation_ts_02", "deed_shell_activation_v1", kNow + 1);
  db->remove_meta(state::kM4ShellLatchKey);
  // A refusal about maturity can come only from the engine's delivery handler, so the command got
  // there with the shell shut and the latch gone.
  EXPECT_EQ(outcome(strategy(command(deed, ov::Delivery{})), filled32(0xA6)),
            "native reference M4: a delivery (or dismount request) is admitted only after maturity (" +
                std::to_string(intent.mandate.maturity) + ")");
}

// Each case takes a matching transaction and action and changes only the transaction. The rig is
// driven directly, because the change has to fall between building the transaction and running the
// action.
TEST_F(M4EngineEntry, TheCommandIsBoundToItsTransaction) {
  const Action a = post(intent);
  struct Case {
    const char* name;
    std::function<void(Transaction&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"a sender record other than from", [](Transaction& t) { t.from = acct(0x77); }, "invalid signature"},
      {"a zero transaction id", [](Transaction& t) { t.tx_id = TxId{}; }, "invalid signature"},
      {"another payload first", [](Transaction& t) { t.actions = {record({2, 0, 9})}; }, "invalid signature"},
      {"a second action", [&](Transaction& t) { t.actions.push_back(a); },
       "strategy record must be sole action with an available nonce"},
      {"no strategy record", [](Transaction& t) { t.actions = {Action(Transfer{})}; },
       "native reference v2: not a strategy record action"},
  };
  for (const Case& c : cases) {
    rig.next_transaction();
    rig.tx.tx_id = TxId{filled32(0xB1)};
    rig.tx.from = grantor.account_id;
    rig.tx.actions = {a};
    // The change comes before the site is built, so the site carries the altered id too. In the
    // zero-id case both are zero, and agreement between them is not enough.
    c.change(rig.tx);
    const VerbSite site{rig.tx.tx_id, 0, now, now};
    ASSERT_TRUE(db->begin_atomic());
    auto r = rig.run(grantor, a, site);
    // Rolled back before the result is checked, because a failing ASSERT leaves the test at once
    // and would keep the batch open.
    ASSERT_TRUE(db->rollback_atomic());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

struct M4EngineDispatch : M4World {};

// Two ways for an id to miss: nothing is stored as a deed under it, or what is stored there
// belongs to another chain.
TEST_F(M4EngineDispatch, UnknownDeedsAndDeedsOfAnotherChain) {
  const Bytes32 posting = filled32(0xC5);
  ASSERT_EQ(outcome(post(intent), posting), "applied");
  // A posting is not a deed.
  EXPECT_EQ(outcome(strategy(command(posting, ov::Valuation{})), filled32(0xC6)),
            "native reference M4: no M4 deed with this id (a deed exists only at funding)");
  const Bytes32 deed = filled32(0xC7);
  ASSERT_EQ(outcome(fund(posting), deed), "applied");
  auto s = deed_state(deed);
  ASSERT_TRUE(s);
  // Only the chain inside the state changes; it is written back under this chain's key. The lookup
  // therefore succeeds, and the mismatch has to be found in the decoded contents.
  s->mandate.chain_domain = filled32(0xEE);
  meta_bytes(state::m4_deed_key(state::kM4Prefix, chain, deed), *records::encode_deed_state_m4(*s));
  // Refused before the handler: this deposit would otherwise fail as zero.
  EXPECT_EQ(outcome(strategy(command(deed, ov::ReserveDeposit{0})), filled32(0xC8)),
            "storage error: native reference M4 state: deed state chain mismatch");
}

// quote_fee splits the foreign fee into a constant half for the sources and a rest that is halved
// k times. Here k comes from a stored step, from paid receipts or from elapsed time.
TEST(M4EnginePlan, FeeQuote) {
  const state::SignalFeeSlots schedule{2, 1'000, 6, 1'001};
  struct Case {
    const char* name;
    std::uint32_t k;
    std::uint64_t paid;
    std::uint64_t sources;
    deeds::FeeQuote want;
  };
  // With a fee of 1,001 the constant half is 500 and the decaying part 501. Three sources get 166
  // each, which leaves 2 as dust. At k 1 the decaying part is 250 and the total 750; at k 6 it is
  // gone and 500 remain. With 3,000 receipts over a base of 1,000 k is 2, so 501 becomes 125 and
  // the total 625.
  const Case cases[] = {
      {"k 0", 0, 0, 3, {0, 500, 166, 2, 501, 1'001}},
      {"k 1", 1, 0, 3, {1, 500, 166, 2, 250, 750}},
      {"k at halvings_to_zero", 6, 0, 3, {6, 500, 166, 2, 0, 500}},
      {"no sources", 0, 0, 0, {0, 500, 500, 0, 501, 1'001}},
      {"paid receipts 3 x base", 0, 3'000, 3, {2, 500, 166, 2, 125, 625}},
  };
  // The quote is taken one day after activation on day 0, far short of a halving period, so only
  // the stored step and the receipts can raise k.
  for (const Case& c : cases) {
    state::SignalFeeState fees;
    fees.effective_k = c.k;
    fees.paid_receipts = c.paid;
    EXPECT_EQ(deeds::quote_fee(schedule, fees, 0, 86'400, c.sources), c.want) << c.name;
  }
  // Time halves the pool's part too: one halving period (two years) after activation.
  state::SignalFeeState fees;
  // Activation is given as a day and the current time in seconds. Two years count as 730 days: on
  // day 740 the first halving is in force, on day 739 it is not.
  EXPECT_EQ(deeds::quote_fee(schedule, fees, 10, (10 + 730) * 86'400, 3).k, 1u);
  EXPECT_EQ(deeds::quote_fee(schedule, fees, 10, (10 + 729) * 86'400, 3).k, 0u);
}

// Applies hand-made plans without a command or handler, so one step can be tested with amounts
// that no handler would combine. The deed id is a member because a test may replace it, as the
// posting case does with zero.
struct M4EnginePlanOnStore : M4World {
  records::Account sender = account(0x51, 5'000);
  Bytes32 deed = filled32(0xD5);

  // The sender's own balance is changed in place, while credits to others go to the rig's staging.
  // This helper opens no batch; the caller does, so that it can inspect the store before rolling
  // back.
  Result<void> apply_plan(const deeds::M4OperationPlan& plan) {
    rig.next_transaction();
    rig.tx.from = sender.account_id;
    const VerbSite site{rig.tx.tx_id, 0, now, now};
    const Action a = record({2, 0});
    const VerbCtx c{*db, sender, rig.staging(), site, nullptr, nullptr, rig.tx, a};
    // The seal covers just the plan, so a plan that wrote an account directly instead of staging
    // it would show up. The result is kept in a variable so that the seal is lifted after a
    // refusal too.
    db->set_account_writes_sealed(true);
    auto r = deeds::apply_m4_plan(c, chain, deed, plan);
    db->set_account_writes_sealed(false);
    return r;
  }
  void set_reserve(u128 v) { meta_bytes(state::fee_reserve_key_v2(chain, deed), deeds::encode_fee_reserve(v)); }
};

TEST_F(M4EnginePlanOnStore, RecordChargeAndReserve) {
  struct Charge {
    const char* name;
    std::uint64_t bytes;
    u128 reserve;
    u128 balance;
    std::string want;  // price and payer, or the refusal
  };
  // The price is one velkin per byte with a floor of 1,000. The reserve pays when it holds at
  // least the price, otherwise the sender pays all of it. The two are never added together: 1,999
  // in each cannot pay 2,000.
  const Charge charges[] = {
      {"10 bytes at the floor", 10, 5'000, 0, "1000 reserve"},
      {"2,000 bytes", 2'000, 5'000, 0, "2000 reserve"},
      {"a reserve equal to the price", 2'000, 2'000, 0, "2000 reserve"},
      {"one velkin less", 2'000, 1'999, 2'000, "2000 sender"},
      {"nobody can pay", 2'000, 1'999, 1'999, "insufficient balance: need 2000 Velkins, have 1999"},
  };
  for (const Charge& c : charges) {
    set_reserve(c.reserve);
    auto r = deeds::price_persisted_bytes(*db, c.balance, {}, c.bytes, chain, deed);
    const std::string got =
        r ? to_decimal(r->price) + (r->from_reserve ? " reserve" : " sender") : r.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Signatures count towards the bytes made permanent.
  const TaggedSignature sig{1, Bytes(1312, 1), Bytes(2'420, 1)};
  auto with_sig = deeds::price_persisted_bytes(*db, 5'000, std::span(&sig, 1), 100, chain, deed);
  ASSERT_TRUE(with_sig) << with_sig.error().message();
  // 100 bytes plus the signature's 2,420 make 2,520. The 1,312 bytes of the public key are not
  // charged.
  EXPECT_EQ(with_sig->price, 2'520u);

  // One byte short of the stored width. The sender's balance is zero as well, yet the damaged
  // reserve must be reported rather than the missing money.
  meta_bytes(state::fee_reserve_key_v2(chain, deed), Bytes(15, 0));
  const std::string bad = "storage error: native reference v2 state " + state::fee_reserve_key_v2(chain, deed) +
                          ": reserve is not 16 bytes";
  EXPECT_EQ(deeds::price_persisted_bytes(*db, 0, {}, 10, chain, deed).error().message(), bad);

  ASSERT_TRUE(db->begin_atomic());
  set_reserve(9);
  // The debit is one more than the reserve holds. The plan also carries a write, which shows that
  // the reserve is checked before anything is stored.
  deeds::M4OperationPlan over;
  over.reserve_debit = 10;
  over.writes.push_back(state::MetaWrite{"deedtest:kept?", Bytes{1}});
  EXPECT_EQ(apply_plan(over).error().message(), "native reference M4: the fee reserve cannot cover this");
  EXPECT_FALSE(*db->get_meta("deedtest:kept?"));
  EXPECT_EQ(reserve(deed), 9u);

  // A deposit: the sender pays, the reserve grows, the deed-shell latch comes with the writes.
  deeds::M4OperationPlan deposit;
  // What the sender loses is what the reserve gains: 5,000 becomes 4,000 and 9 becomes 1,009. The
  // plan lists no writes of its own, so the latch must come from the commit step.
  deposit.debit = 1'000;
  deposit.reserve_credit = 1'000;
  ASSERT_TRUE(apply_plan(deposit));
  EXPECT_EQ(sender.balance, 4'000u);
  EXPECT_EQ(reserve(deed), 1'009u);
  EXPECT_TRUE(*db->get_meta(state::kM4ShellLatchKey));
  ASSERT_TRUE(db->rollback_atomic());
}

// The refused account and the two pools hold the same key bytes and differ in their ids, so the
// exception for the pools has to go by account id.
TEST_F(M4EnginePlanOnStore, CreditsAreStagedAndNeverReachAnUnreleasableKey) {
  records::Account zero_key = account(0x61, 7);
  zero_key.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(zero_key);
  records::Account pool = account(0x62);
  pool.account_id = state::node_rewards_pool_account();
  pool.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(pool);
  records::Account storage = pool;
  storage.account_id = state::storage_pool_account();
  store(storage);
  store(account(0x63, 10));

  ASSERT_TRUE(db->begin_atomic());
  deeds::M4OperationPlan refused;
  // The good payee comes first, so the refusal must stop the whole plan and not just the credit
  // that caused it.
  refused.credits = {{acct(0x63), 5}, {zero_key.account_id, 5}};
  EXPECT_EQ(apply_plan(refused).error().message(),
            "cited publisher " + zero_key.account_id.to_b58() + " is unreleasable: the v2 fill is refused");

  deeds::M4OperationPlan paid;
  // The list mixes a plain payee, both pools, the sender and a zero amount for an account this
  // test never stored. The last must not make the plan fail.
  paid.credits = {
      {acct(0x63), 5}, {pool.account_id, 3}, {storage.account_id, 1}, {sender.account_id, 2}, {acct(0x64), 0}};
  paid.pool_credit = 4;
  ASSERT_TRUE(apply_plan(paid));
  // The sender is the live account of this call, so its credit of 2 lands there directly.
  EXPECT_EQ(sender.balance, 5'002u);
  // Balances are summed because an account may be staged more than once: the rewards pool gets 3
  // as a credit and 4 as pool_credit. A second copy of acct(0x63) would count its base of 10 again
  // and break the 15.
  std::map<AccountId, u128> staged;
  for (const records::Account& a : rig.staged()) staged[a.account_id] += a.balance;
  // Every staged copy carries its own credit over the stored base.
  EXPECT_EQ(staged[acct(0x63)], 15u);
  EXPECT_EQ(staged[pool.account_id], 3u + 4u);
  EXPECT_EQ(staged[storage.account_id], 1u) << "both protocol pools take credits on their zero keys";
  EXPECT_EQ(load(acct(0x63))->balance, 10u) << "nothing is written to the account before the merge";
  ASSERT_TRUE(db->rollback_atomic());

  // A posting's plan, with its zero deed id, runs the same commit step.
  ASSERT_TRUE(db->begin_atomic());
  // apply_plan reads this member, so the next plan runs with the zero id that a posting has.
  deed = Bytes32{};
  deeds::M4OperationPlan posting;
  posting.writes.push_back(state::MetaWrite{"deedtest:posting", Bytes{7}});
  ASSERT_TRUE(apply_plan(posting));
  EXPECT_EQ(**db->get_meta("deedtest:posting"), Bytes{7});
  ASSERT_TRUE(db->rollback_atomic());
}

struct M4EngineCatchUp : M4World {};

// An hourly slot is final only once its end and a further 600 seconds have passed, strictly. Slot
// 0 ends at 3,600, so 4,200 is too early and 4,201 is enough; slot 1 follows at 7,801. A negative
// time must be refused and not wrap into a huge slot number.
TEST_F(M4EngineCatchUp, SlotClock) {
  struct Case {
    Timestamp now;
    std::string want;
  };
  const Case cases[] = {
      {4'200, "native reference M4: no slot of the strategy source has closed yet"},
      {4'201, "0"},
      {7'800, "0"},
      {7'801, "1"},
      {-5, "native reference M4: no slot of the strategy source has closed yet"},
  };
  for (const Case& c : cases) {
    auto r = deeds::latest_final_slot(entry, c.now);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.want) << c.now;
  }
  sig::SignalEntry too_fine = entry;
  // One more slot than a day has seconds would make a slot shorter than one second, which the
  // clock refuses.
  too_fine.slots_per_day = 86'401;
  EXPECT_FALSE(deeds::latest_final_slot(too_fine, kNow));
}

// A deed state on the world's two sources, judged from slot `from`.
records::DeedStateM4 judged_deed(const records::FundingIntent& intent, std::uint64_t from) {
  records::DeedStateM4 s;
  s.mandate = intent.mandate;
  s.terms = intent.terms;
  s.shell = records::ShellState::Operating;
  s.corpus.status = records::CorpusStatus::Funded;
  s.reference_cash = 1'000'000;
  // Judging starts at this slot, and evaluate_through moves it past each slot it has judged.
  s.next_slot = from;
  s.cur_shelter_min = intent.mandate.shelter_min_slots;
  // One health record per source, in the mandate's order, both unhalted with no event consumed
  // yet.
  s.source_health = {{0, false}, {0, false}};
  return s;
}

TEST_F(M4EngineCatchUp, AtMost48SlotsPerCallAndThePairsTolerance) {
  // Both sources run on the same hourly schedule, so one entry is passed for each of them.
  const std::vector<sig::SignalEntry> entries = {entry, entry};
  records::DeedStateM4 s = judged_deed(intent, 0);
  // Slots 0 to 100 are due, 101 in all, but one call judges 48, which are 0 to 47. Slots without
  // samples count towards the limit too. The last argument says whether the reserve covers a
  // slot's fee.
  auto n = deeds::evaluate_through(*db, s, entries, 100, true);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 48u);
  EXPECT_EQ(s.next_slot, 48u);
  EXPECT_EQ(*deeds::evaluate_through(*db, s, entries, 47, true), 0u) << "nothing is judged twice";

  struct Case {
    const char* name;
    i128 a;
    i128 b;
    std::uint32_t tolerance;
    bool marked;
  };
  // A gap of 1 on 100 is exactly 100 bps, so the limit itself is still within tolerance. At 99 bps
  // the allowed gap stays below 1 even when measured on 101.
  const Case cases[] = {
      {"100/101 at 100 bps", 100, 101, 100, true},
      {"100/101 at 99 bps", 100, 101, 99, false},
      {"equal", 100, 100, 0, true},
  };
  for (const Case& c : cases) {
    // Each case judges a fresh state at the same slot 10, and its samples replace those of the
    // case before.
    records::DeedStateM4 d = judged_deed(intent, 10);
    d.mandate.obs_tolerance_bps = c.tolerance;
    sample(0, 10, c.a);
    sample(1, 10, c.b);
    ASSERT_TRUE(deeds::evaluate_through(*db, d, entries, 10, true)) << c.name;
    EXPECT_EQ(d.reference_value_slot.has_value(), c.marked) << c.name;
    if (c.marked) {
      // The mark is the lower price of the pair, so 100 and 101 give 100.
      EXPECT_EQ(*d.reference_valuation_price, std::min(c.a, c.b)) << c.name;
    }
    // A single slot without a valid pair is enough to move the shell from Operating to Sheltered.
    EXPECT_EQ(d.shell, c.marked ? records::ShellState::Operating : records::ShellState::Sheltered) << c.name;
  }

  // A reserve below one slot's fee makes the slot invalid, though the pair agrees and marks.
  records::DeedStateM4 poor = judged_deed(intent, 10);
  // This reads the samples left by the last case, 100 and 100, so that case has to stay an
  // agreeing pair.
  ASSERT_TRUE(deeds::evaluate_through(*db, poor, entries, 10, false));
  EXPECT_TRUE(poor.reference_value_slot.has_value());
  EXPECT_EQ(poor.shell, records::ShellState::Sheltered);
}

TEST_F(M4EngineCatchUp, HealthEventsAreConsumedUpToTheSlotsDeadline) {
  const std::vector<sig::SignalEntry> entries = {entry, entry};
  // Both slots have equal prices from both sources, so only the health events can make one
  // invalid.
  for (std::uint64_t slot : {10u, 11u}) {
    sample(0, slot, 100);
    sample(1, slot, 100);
  }
  // Slot 10 ends at 11 x 3,600 = 39,600, and 600 more seconds give 40,200. The halt at 40,201 is
  // one second too late for slot 10 but well before slot 11's deadline of 43,800.
  const std::uint64_t deadline10 = 11 * 3'600 + 600;
  // A halt after slot 10's deadline: slot 10 stays valid, slot 11 is not.
  signal(sig::signal_health_key(entry_id(1), publisher(1), 1), sig::HealthRecord{true, deadline10 + 1});
  records::DeedStateM4 d = judged_deed(intent, 10);
  ASSERT_TRUE(deeds::evaluate_through(*db, d, entries, 10, true));
  // The later event is already in the store here, so a sequence of 0 shows that it was left for
  // the next slot and not skipped.
  EXPECT_EQ(d.source_health[1].health_seq, 0u);
  EXPECT_EQ(d.shell, records::ShellState::Operating);
  ASSERT_TRUE(deeds::evaluate_through(*db, d, entries, 11, true));
  EXPECT_EQ(d.source_health[1].health_seq, 1u);
  EXPECT_TRUE(d.source_health[1].flag);
  EXPECT_EQ(d.shell, records::ShellState::Sheltered);
  // A resumption within a slot the source began halted does not make the slot valid.
  signal(sig::signal_health_key(entry_id(1), publisher(1), 2), sig::HealthRecord{false, deadline10 + 3'600});
  // The resumption is stamped 43,800, which lies inside slot 12, as that slot starts at 43,200.
  // Prices agree again, so the halt at the slot's start is the only reason left to refuse it.
  sample(0, 12, 100);
  sample(1, 12, 100);
  records::DeedStateM4 e = d;
  // Judging slot 11 left the shell Sheltered. It is set back so that the final check shows a new
  // move caused by slot 12.
  e.shell = records::ShellState::Operating;
  ASSERT_TRUE(deeds::evaluate_through(*db, e, entries, 12, true));
  EXPECT_FALSE(e.source_health[1].flag);
  EXPECT_EQ(e.shell, records::ShellState::Sheltered);
}

// Runs both commands through the whole entry path over a deed's life: refused while fresh,
// accepted once, refused as repeated, and refused again at maturity.
TEST_F(M4EngineCatchUp, ValuationAndReserveDepositCommands) {
  const Bytes32 deed = filled32(0xD7);
  post_and_fund(filled32(0xD6), deed);
  const std::uint64_t latest = *deeds::latest_final_slot(entry, now);
  const records::MandateV2& m = intent.mandate;
  const auto valuation = [&](std::uint64_t slot, records::CitedSample a, records::CitedSample b) {
    return strategy(command(deed, ov::Valuation{slot, {a, b}}));
  };
  const auto deposit = [&](u128 amount) { return strategy(command(deed, ov::ReserveDeposit{amount})); };
  // Built once and reused below. It stays valid through the refusals because the clock does not
  // move and they judge nothing.
  const Action good = valuation(latest, cited(m, 0, latest), cited(m, 1, latest));
  const u128 reserve_before = reserve(deed);

  // The deed was funded at the latest final slot, which is not yet judged.
  EXPECT_EQ(deed_state(deed)->next_slot, latest);
  struct Case {
    const char* name;
    Action action;
    std::string want;
  };
  // Each case has one thing wrong. The older slot, for example, comes with citations that match
  // it, so only the choice of slot can be refused.
  const Case refused[] = {
      {"a swapped pair", valuation(latest, cited(m, 1, latest), cited(m, 0, latest)),
       "native reference M4: cited must be exactly the valuation pair's samples at `slot`"},
      {"an older slot", valuation(latest - 1, cited(m, 0, latest - 1), cited(m, 1, latest - 1)),
       "native reference M4: a valuation names the latest slot whose deadline has passed (" +
           std::to_string(latest) + "), got " + std::to_string(latest - 1)},
      {"a zero deposit", deposit(0), "native reference M4: a fee-reserve deposit must be positive"},
  };
  for (const Case& c : refused) EXPECT_EQ(outcome(c.action, filled32(0x02)), c.want) << c.name;
  // Only the grantor tops up the reserve, whoever else could pay.
  records::Account other = account(0x77, 1'000'000);
  // The account is stored with ample funds, so the refusal has to be about who is sending and not
  // about money.
  store(other);
  EXPECT_EQ(outcome(deposit(5), filled32(0x02), &other),
            "native reference M4: only the deed's grantor funds its fee reserve");
  EXPECT_EQ(load(other.account_id)->balance, 1'000'000u);
  EXPECT_EQ(reserve(deed), reserve_before);

  ASSERT_EQ(outcome(good, filled32(0x03)), "applied");
  // The next slot to judge is now past the latest final one, which is why sending the same
  // valuation again is refused and not accepted as doing nothing.
  EXPECT_EQ(deed_state(deed)->next_slot, latest + 1);
  EXPECT_EQ(outcome(good, filled32(0x04)),
            "native reference M4: the deed is already evaluated through slot " + std::to_string(latest));
  const Balance before = grantor.balance;
  ASSERT_EQ(outcome(deposit(5), filled32(0x05)), "applied");
  // The loss is exactly the 5 deposited, since running an action through the rig takes no
  // transaction fee.
  EXPECT_EQ(grantor.balance, before - 5);
  EXPECT_EQ(reserve(deed), reserve_before + 5);

  // Protected Send with no delay is no bar to a deposit; one with a delay is.
  grantor.type_k_enabled = true;
  EXPECT_EQ(outcome(deposit(5), filled32(0x06)), "applied");
  // The flag alone changed nothing above; the delay makes the difference.
  grantor.type_k_delay_secs = 3'600;
  EXPECT_EQ(outcome(deposit(5), filled32(0x07)),
            "native reference M4: a fee-reserve deposit: a protected (Type-K) account cannot fund without its delay "
            "(S2-01); fund from an unprotected account");
  // Cleared so that the next refusal can only be about maturity. The delay keeps its value but
  // does not count without the flag.
  grantor.type_k_enabled = false;
  // The deed counts as matured at the very second of its maturity, not one later.
  now = m.maturity;
  EXPECT_EQ(outcome(deposit(5), filled32(0x08)),
            "native reference M4: the deed has matured: its reserve leaves with it through 230");
  EXPECT_EQ(outcome(good, filled32(0x09)),
            "native reference M4: the deed has matured: maturity takes precedence and 230 delivers it in kind");
}

TEST_F(M4EngineCatchUp, ADeedFarBehindNeedsSeveralValuations) {
  const Bytes32 deed = filled32(0xD9);
  post_and_fund(filled32(0xD8), deed);
  // A hundred hours add a hundred hourly slots to the one still open since funding, so 101 are
  // due.
  now += 100 * 3'600;
  const std::uint64_t latest = *deeds::latest_final_slot(entry, now);
  const records::MandateV2& m = intent.mandate;
  // The valuation names the newest slot, not the ones a call gets through, so the same action
  // serves for all three rounds.
  const Action v = strategy(command(deed, ov::Valuation{latest, {cited(m, 0, latest), cited(m, 1, latest)}}));
  const std::uint64_t start = deed_state(deed)->next_slot;
  // A zero deposit is refused before the catch-up could answer that the deed is behind.
  EXPECT_EQ(outcome(strategy(command(deed, ov::ReserveDeposit{0})), filled32(0x10)),
            "native reference M4: a fee-reserve deposit must be positive");
  // The command applies and keeps its progress although the deed is still short of the slot it
  // names. Otherwise a deed more than 48 slots behind could never catch up.
  ASSERT_EQ(outcome(v, filled32(0x11)), "applied");
  EXPECT_EQ(deed_state(deed)->next_slot, start + 48);
  // The catch-up advanced the deed, yet it is still behind: the deposit is refused.
  EXPECT_EQ(outcome(strategy(command(deed, ov::ReserveDeposit{1})), filled32(0x12)).substr(0, 33),
            "native reference M4: NeedsCatchup");
  // The refused deposit's own catch-up judged another 48 slots, but only on its working copy. The
  // stored deed must not show them.
  EXPECT_EQ(deed_state(deed)->next_slot, start + 48) << "a refused command stores nothing";
  ASSERT_EQ(outcome(v, filled32(0x13)), "applied");
  ASSERT_EQ(outcome(v, filled32(0x14)), "applied");
  // The three rounds judge 48, 48 and 5 slots, which makes the 101 that were due.
  EXPECT_EQ(deed_state(deed)->next_slot, latest + 1);
  ASSERT_EQ(outcome(strategy(command(deed, ov::ReserveDeposit{1})), filled32(0x15)), "applied");
}

// The catch-up reads the signal fee state once and floors the schedule by that same read; on
// every store, whole or damaged, it answers exactly as the schedule's own reader followed by a
// second read of the fee state answers.
TEST_F(M4EngineCatchUp, OneReadOfTheFeeStateAnswersAsTwo) {
  const Bytes32 deed = filled32(0xDA);
  post_and_fund(filled32(0xDB), deed);
  // A snapshot that every comparison copies, because the catch-up advances the state it is given.
  const records::DeedStateM4 funded = *deed_state(deed);
  // Puts each field of quote and schedule into one string, so a result and an error can be
  // compared alike and a mismatch shows which field differs.
  const auto quote_text = [](const deeds::FeeQuote& q, const state::SignalFeeSlots& s) {
    return fmt::format("k {} half {} per {} dust {} decaying {} total {} | {} {} {} {}", q.k, to_decimal(q.half),
                       to_decimal(q.per_source), to_decimal(q.dust), to_decimal(q.decaying), to_decimal(q.total),
                       s.halving_years, s.receipts_base, s.halvings_to_zero, to_decimal(s.foreign_velkins));
  };
  // The reads as the text orders them: the schedule, then the fee state again for the quote.
  const auto literal = [&]() -> std::string {
    // The order matters when a store is damaged in more than one place: the schedule's error has
    // to win over that of the second read.
    auto schedule = state::signal_fee_schedule(*db);
    if (!schedule) return schedule.error().message();
    auto fees = state::read_signal_fee_schedule(*db);
    if (!fees) return fees.error().message();
    if (!fees->activation_day) return "storage error: native reference M4 state: a funded deed without a fee activation day";
    return quote_text(deeds::quote_fee(*schedule, *fees, *fees->activation_day, now, funded.mandate.sources.size()),
                      *schedule);
  };
  // An error is returned as its text, so a damaged store must fail with the same words as in
  // literal and not merely fail.
  const auto caught = [&]() -> std::string {
    records::DeedStateM4 copy = funded;
    auto c = deeds::m4_catch_up(*db, chain, deed, now, copy);
    if (!c) return c.error().message();
    return quote_text(c->quote, c->schedule);
  };
  const std::string floor_key = "signal_fee_floor";
  const auto floor = [](std::uint64_t years, std::uint64_t base, std::uint32_t to_zero, u128 foreign) {
    return state::encode_signal_fee_floor(state::SignalFeeFloor{years, base, to_zero, foreign});
  };
  // Lowest byte first, always eight bytes: 3,000 is 0x0BB8 and becomes B8 0B followed by six
  // zeros.
  const auto le8 = [](std::uint64_t v) {
    Bytes b(8);
    for (std::size_t i = 0; i < 8; ++i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
    return b;
  };
  struct Case {
    const char* name;
    std::function<void()> edit;
  };
  // The first four cases leave readable stores with other values and the rest are damaged or out
  // of range. No expected answer is written down, as literal works it out on the same store.
  const Case cases[] = {
      {"as funded", [] {}},
      {"a floor below every slot", [&] { meta_bytes(floor_key, floor(1, 10, 3, 4'001)); }},
      {"paid receipts and a stored step", [&] {
         meta_bytes("signal_paid_receipts", le8(3'000));
         meta_bytes("signal_effective_k", le8(1));
       }},
      {"a governed slot below its default", [&] { slot("reserved_u64_09", "signal_fee_foreign_velkins_v1", 9'000); }},
      {"a slot outside its range", [&] { slot("reserved_u64_06", "signal_fee_halving_years_v1", 3); }},
      {"a floor of another version", [&] { meta_bytes(floor_key, Bytes{2, 0}); }},
      {"a floor one byte short", [&] {
         Bytes b = floor(1, 10, 3, 4'001);
         b.pop_back();
         meta_bytes(floor_key, b);
       }},
      {"a step beyond 32 bits", [&] { meta_bytes("signal_effective_k", le8(std::uint64_t{1} << 33)); }},
      {"a paid-receipts counter of 7 bytes", [&] { meta_bytes("signal_paid_receipts", Bytes(7, 1)); }},
      {"no activation day", [&] { drop_meta("signal_fee_activation_day"); }},
  };
  for (const Case& c : cases) {
    // Both readers run on the edited store inside one batch, and the rollback gives the next case
    // the store as funded.
    ASSERT_TRUE(db->begin_atomic());
    c.edit();
    const std::string want = literal();
    EXPECT_EQ(caught(), want) << c.name;
    ASSERT_TRUE(db->rollback_atomic());
  }

  // With no slot due the catch-up judges nothing, yet its reads still answer: skipping them
  // would accept a command on a store the text refuses.
  records::DeedStateM4 current = funded;
  // One past the latest final slot means that nothing is due.
  current.next_slot = *deeds::latest_final_slot(entry, now) + 1;
  // Expectations are used here instead of assertions, since an ASSERT cannot return from a lambda
  // that yields a string. The damage is rolled back before the answer is read.
  const auto refused = [&](std::function<void()> damage) -> std::string {
    EXPECT_TRUE(db->begin_atomic());
    damage();
    records::DeedStateM4 copy = current;
    auto c = deeds::m4_catch_up(*db, chain, deed, now, copy);
    EXPECT_TRUE(db->rollback_atomic());
    return c ? "caught up" : c.error().message();
  };
  {
    // The control: on an undamaged store the same state is caught up with nothing judged, so the
    // refusals below come from the damage alone.
    records::DeedStateM4 copy = current;
    auto c = deeds::m4_catch_up(*db, chain, deed, now, copy);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->evaluated_slots, 0u);
  }
  // The second source's entry is dropped, so reading only the first would not be enough to notice.
  EXPECT_EQ(refused([&] { drop_meta(sig::signal_entry_key(funded.mandate.sources[1].entry)); }),
            "storage error: native reference M4 state: an elected entry is missing");
  // The key is needed twice, to damage the reserve and to build the expected text that names it.
  const std::string reserve_key = state::fee_reserve_key_v2(chain, deed);
  EXPECT_EQ(refused([&] { meta_bytes(reserve_key, Bytes(15, 1)); }),
            "storage error: native reference v2 state " + reserve_key + ": reserve is not 16 bytes");
}

}  // namespace deeds_engine_cases
}  // namespace
}  // namespace tesmir::engine::testing::deedworld
