// The native strategy host through the driver on the development genesis: a plain 229 funds
// the deed under the mandate's digest, then one signed 231 command a day (days 1 to 15 closed
// before the funding and applied at once, later days a minute after their midnights). After
// every day the committed strategy loads again, replaying its latest day. Then the loader's
// refusals of damaged records, the command's refusals, the terminal path and a terminal
// disagreement that never settles while the cash deed still redeems.
#include <gtest/gtest.h>

#include <functional>

#include "native_qv_cash/snapshot.hpp"
#include "state/db_trees.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/deeds/strategy_deed_world.hpp"
#include "state/stores/deeds/cash_deeds.hpp"

namespace tesmir::engine::testing {
namespace {
namespace strategy_deed_chain_cases {

using ns::testing::rising_prices;

std::string loaded(StrategyWorld& s) {
  auto c = s.load();
  if (!c) return c.error().message();
  return *c ? "revision " + std::to_string((*c)->snapshot.revision) : "absent";
}

TEST(StrategyHostChain, TwentyDaysThroughTheDriver) {
  StrategyWorld s;
  ASSERT_EQ(s.f.public_keys.size(), 1u);
  ASSERT_EQ(s.fund(), "applied");
  EXPECT_EQ(loaded(s), "absent");
  s.sign_days(20, rising_prices);
  for (std::uint64_t d = 1; d <= 20; ++d) {
    ASSERT_EQ(s.send_day(d, rising_prices(d)), "applied") << "day " << d;
    ASSERT_EQ(loaded(s), "revision " + std::to_string(d)) << "day " << d;
  }
  const ns::StrategySnapshot initial = *ns::native_reference_initial_state(s.f.mandate(), s.funding().binding);
  std::vector<ns::StoredEvent> events;
  for (std::uint64_t seq = 1; seq <= 20; ++seq) {
    auto raw = s.meta(s.event_key(seq));
    ASSERT_TRUE(raw) << seq;
    events.push_back(*state::decode_strategy_event(*raw));
    const auto exec = s.meta(state::strategy_execution_key(s.chain, events.back().execution_id));
    ASSERT_TRUE(exec && exec->size() == 32) << seq;
    EXPECT_TRUE(std::equal(exec->begin(), exec->end(), ns::strategy_event_digest(*raw).begin()));
  }
  EXPECT_FALSE(s.meta(s.event_key(21)));
  // Event 1 starts from the initial state: zero preceding digests, the initial commitment and
  // the initial state's own bytes.
  EXPECT_EQ(events[0].preceding_state_digest, Bytes32{});
  EXPECT_EQ(events[0].preceding_event_digest, Bytes32{});
  EXPECT_EQ(events[0].preceding_audit_commitment, initial.audit_commitment);
  EXPECT_EQ(events[0].preceding_snapshot, *ns::encode_stored_strategy(initial, s.funding().binding));
  // Every later event starts from the canonical bytes of the snapshot the one before left.
  for (std::size_t i = 1; i < events.size(); ++i) {
    const Bytes& bytes = events[i].preceding_snapshot;
    EXPECT_EQ(ns::strategy_snapshot_digest(bytes), events[i - 1].resulting_snapshot_digest) << i;
    auto again = state::load_strategy_snapshot(bytes, s.funding().binding);
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(*ns::encode_stored_strategy(*again, s.funding().binding), bytes) << i;
  }
  const auto day = [&](std::size_t i) { return std::get<ns::stored_effect::Midnight>(events[i].effect).day; };
  for (std::size_t i = 0; i < 15; ++i)
    EXPECT_EQ(std::get<ns::day_outcome::Hold>(day(i).outcome).reason, ns::HoldReason::BeforeFunding) << i;
  // Day 16: both sources warm at RSI 1,000,000; the whole lot is sold at 96 dollars.
  const ns::DayRecord d16 = day(15);
  EXPECT_EQ(d16.rsi, (std::array<std::optional<std::uint32_t>, 2>{1'000'000, 1'000'000}));
  const auto& fill = std::get<ns::day_outcome::Fill>(d16.outcome).fill;
  EXPECT_EQ(fill.direction, investment::Direction::SellBase);
  EXPECT_EQ(fill.fee, u128{80'000});
  EXPECT_EQ(fill.received, u128{99'920'000} * 96 / 100);
  EXPECT_EQ(fill.cost, u128{99'920'000});
  EXPECT_EQ(fill.returned, u128{0});
  EXPECT_EQ(std::get<ns::day_outcome::Hold>(day(16).outcome).reason, ns::HoldReason::AlreadyPositioned);
  auto c = s.load();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->snapshot.position, (ns::PositionBlock{0, 95'923'200, 80'000, 0, ns::Holding::Quote}));
  EXPECT_EQ((*c)->snapshot.market.next_sequence, 20u);
}

TEST(StrategyHostChain, TheLoaderRefusesDamagedRecords) {
  StrategyWorld s;
  ASSERT_EQ(s.fund(), "applied");
  s.sign_days(3, rising_prices);
  for (std::uint64_t d = 1; d <= 3; ++d) ASSERT_EQ(s.send_day(d, rising_prices(d)), "applied");
  const Bytes sidecar = *s.meta(s.strategy_key());
  const state::StrategySidecar decoded = *state::decode_strategy_sidecar(sidecar);
  const std::string exec_key = state::strategy_execution_key(s.chain, decoded.last_execution_id);
  const Bytes exec = *s.meta(exec_key);

  s.drop_meta(exec_key);
  EXPECT_EQ(loaded(s), "storage error: strategy execution record missing");
  s.put_meta(exec_key, Bytes(exec.begin(), exec.begin() + 31));
  EXPECT_EQ(loaded(s), "storage error: strategy state/event/execution linkage differs");
  s.put_meta(exec_key, exec);
  EXPECT_EQ(loaded(s), "revision 3");

  const Bytes event1 = *s.meta(s.event_key(1)), event2 = *s.meta(s.event_key(2));
  s.drop_meta(s.event_key(1));
  EXPECT_EQ(loaded(s), "revision 3");  // only the latest two events are read
  s.drop_meta(s.event_key(2));
  EXPECT_EQ(loaded(s), "storage error: preceding strategy event missing");
  s.put_meta(s.event_key(2), event2);
  s.put_meta(s.event_key(1), event1);

  // The snapshot inside the sidecar: its first byte (the mandate's profile) no longer decodes.
  state::StrategySidecar bad = decoded;
  bad.snapshot[0] = 1;
  s.put_meta(s.strategy_key(), *state::encode_strategy_sidecar(bad));
  EXPECT_EQ(loaded(s), "storage error: invalid strategy snapshot: Encoding");
  bad = decoded;
  bad.last_executed_at = bad.funded_at - 1;
  s.put_meta(s.strategy_key(), *state::encode_strategy_sidecar(bad));
  EXPECT_EQ(loaded(s), "storage error: stored strategy native execution mismatch");
  Bytes trailing = sidecar;
  trailing.push_back(0);
  s.put_meta(s.strategy_key(), trailing);
  EXPECT_EQ(loaded(s), "storage error: strategy decoding: Slice had bytes remaining after deserialization");
  s.put_meta(s.strategy_key(), sidecar);
  EXPECT_EQ(loaded(s), "revision 3");
  // The latest event replaced by its predecessor: every link names the wrong sequence.
  s.put_meta(s.event_key(3), event2);
  EXPECT_EQ(loaded(s), "storage error: strategy state/event/execution linkage differs");
}

// A forger rewrites the latest day and then re-chains everything after it: the day's audit
// commitment in the snapshot, the snapshot's digest in the event, the event's digest in the
// sidecar and in the execution record. Every digest and link then holds, so only the replay
// of the retained evidence and transition can tell.
TEST(StrategyHostChain, TheReplayRefusesARechainedForgery) {
  StrategyWorld s;
  ASSERT_EQ(s.fund(), "applied");
  s.sign_days(3, rising_prices);
  for (std::uint64_t d = 1; d <= 3; ++d) ASSERT_EQ(s.send_day(d, rising_prices(d)), "applied");
  const Bytes sidecar_bytes = *s.meta(s.strategy_key()), event_bytes = *s.meta(s.event_key(3));
  const ns::FundingBinding binding = s.funding().binding;
  const auto forge = [&](const std::function<void(ns::DayRecord&)>& change) {
    state::StrategySidecar sidecar = *state::decode_strategy_sidecar(sidecar_bytes);
    ns::StrategySnapshot snapshot = *state::load_strategy_snapshot(sidecar.snapshot, binding);
    ns::StoredEvent event = *state::decode_strategy_event(event_bytes);
    ns::DayRecord& day = std::get<ns::stored_effect::Midnight>(event.effect).day;
    change(day);
    snapshot.audit_commitment = *ns::day_record_digest(event.preceding_audit_commitment, day);
    sidecar.snapshot = *ns::encode_stored_strategy(snapshot, binding);
    event.resulting_snapshot_digest = ns::strategy_snapshot_digest(sidecar.snapshot);
    const Bytes forged = *ns::encode_stored_event(event);
    sidecar.last_event_digest = ns::strategy_event_digest(forged);
    s.put_meta(s.event_key(3), forged);
    s.put_meta(state::strategy_execution_key(s.chain, sidecar.last_execution_id),
               Bytes(sidecar.last_event_digest.begin(), sidecar.last_event_digest.end()));
    s.put_meta(s.strategy_key(), *state::encode_strategy_sidecar(sidecar));
    return loaded(s);
  };
  // Re-chained without a change, the records load: the refusals below are the replay's.
  EXPECT_EQ(forge([](ns::DayRecord&) {}), "revision 3");
  EXPECT_EQ(forge([](ns::DayRecord& d) { d.outcome = ns::day_outcome::Hold{ns::HoldReason::WarmingUp}; }),
            "storage error: retained midnight transition differs");
  EXPECT_EQ(forge([](ns::DayRecord& d) { d.midnight->sources[0].signatures[0].signature[7] ^= 1; }),
            "storage error: retained midnight evidence: Signature");
  EXPECT_EQ(forge([](ns::DayRecord& d) { d.midnight->responses.provider_b_quote[0] ^= 1; }),
            "storage error: retained midnight evidence: Invalid(\"retained response digest mapping\")");
  EXPECT_EQ(forge([](ns::DayRecord&) {}), "revision 3");
}

// Every record the loader and the command read, made unreadable: the command fails with the
// store's own error, never "missing", "absent" or a first state built afresh.
TEST(StrategyHostChain, AFailedReadIsTheStoresError) {
  StrategyWorld s;
  ASSERT_EQ(s.fund(), "applied");
  s.sign_days(4, rising_prices);
  for (std::uint64_t d = 1; d <= 3; ++d) ASSERT_EQ(s.send_day(d, rising_prices(d)), "applied");
  const state::StrategySidecar sidecar = *state::decode_strategy_sidecar(*s.meta(s.strategy_key()));
  const ns::StoredEvent second = *state::decode_strategy_event(*s.meta(s.event_key(2)));
  const auto [revision, digest] = s.committed();
  const Transaction next =
      s.build(s.sender_of(4), {StrategyWorld::record(s.command(4, rising_prices(4), revision, digest))},
              s.applied_at(4));
  const std::string keys[] = {
      s.strategy_key(),
      s.event_key(3),
      state::strategy_execution_key(s.chain, sidecar.last_execution_id),
      s.event_key(2),
      state::strategy_execution_key(s.chain, second.execution_id),
      state::strategy_execution_key(s.chain, next.tx_id.bytes),
      s.event_key(4),
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    s.w.db->set_store_fault({{}, [&](state::Tree t, state::ByteView k) -> std::optional<std::string> {
                               if (t == state::Tree::meta && std::string(k.begin(), k.end()) == key)
                                 return "disk read error";
                               return std::nullopt;
                             }});
    const std::string got = s.apply(next);
    s.w.db->set_store_fault({});
    EXPECT_NE(got.find("disk read error"), std::string::npos) << got;
  }
  EXPECT_EQ(s.apply(next), "applied");
}

TEST(StrategyHostChain, CommandRefusals) {
  StrategyWorld s;
  // No deed yet: the deed id of a funding not yet applied.
  s.sign_days(1, rising_prices);
  ns::ObservationCommand unfunded = s.command(1, rising_prices(1), 0, {});
  unfunded.deed_id = Bytes32{};
  unfunded.deed_id[0] = 9;
  EXPECT_EQ(s.send_at(s.grantor(), {StrategyWorld::record(unfunded)}, kGenesisTs + 50),
            "native strategy deed is unfunded");
  ASSERT_EQ(s.fund(), "applied");
  s.sign_days(3, rising_prices);
  const ns::ObservationCommand first = s.command(1, rising_prices(1), 0, {});
  Bytes trailing = *ns::encode_observation_command(first);
  trailing.push_back(0);
  ns::ObservationCommand v2 = first;
  v2.version = 2;
  ns::ObservationCommand zero = first;
  zero.deed_id = {};
  struct Case {
    const char* name;
    Action action;
    std::string want;
  };
  const Case cases[] = {
      {"a trailing byte", Action(NativeReferenceStrategyRecord{trailing}),
       "storage error: strategy decoding: Slice had bytes remaining after deserialization"},
      {"version 2", StrategyWorld::record(v2), "unsupported strategy observation command"},
      {"zero deed", StrategyWorld::record(zero), "unsupported strategy observation command"},
      {"another mandate",
       [&] {
         ns::ObservationCommand c = first;
         c.mandate.feeds[0].max_age_secs += 1;
         return StrategyWorld::record(c);
       }(),
       "mandate: Invalid(\"funding mandate binding\")"},  // nothing stored: the initial state is the command's
      {"wrong revision", StrategyWorld::record(s.command(1, rising_prices(1), 1, {})),
       "strategy mandate or reviewed state changed"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.send_at(s.grantor(), {c.action}, s.applied_at(1)), c.want) << c.name;

  ASSERT_EQ(s.send_at(s.grantor(), {StrategyWorld::record(first)}, s.applied_at(1)), "applied");
  // The same command again, in a new transaction, and one under another mandate.
  EXPECT_EQ(s.send_at(s.grantor(), {StrategyWorld::record(first)}, s.applied_at(1) + 1),
            "strategy mandate or reviewed state changed");
  {
    const auto [r1, d1] = s.committed();
    ns::ObservationCommand c = s.command(2, rising_prices(2), r1, d1);
    c.mandate.feeds[0].max_age_secs += 1;
    EXPECT_EQ(s.send_at(s.grantor(), {StrategyWorld::record(c)}, s.applied_at(2)),
              "strategy mandate or reviewed state changed");
  }
  // A transaction whose id already has an execution record.
  const auto [revision, digest] = s.committed();
  const Transaction second =
      s.build(s.grantor(), {StrategyWorld::record(s.command(2, rising_prices(2), revision, digest))}, s.applied_at(2));
  s.put_meta(state::strategy_execution_key(s.chain, second.tx_id.bytes), Bytes(32, 1));
  EXPECT_EQ(s.apply(second), "strategy execution already consumed");
  s.drop_meta(state::strategy_execution_key(s.chain, second.tx_id.bytes));
  // The next event already stored.
  s.put_meta(s.event_key(2), Bytes{1});
  EXPECT_EQ(s.apply(second), "storage error: strategy next event already exists");
  s.drop_meta(s.event_key(2));
  EXPECT_EQ(s.apply(second), "applied");

  // At the function level: a chain time before the funding, and the funding transaction itself.
  VerbRig rig(*s.w.db);
  records::Account sender = **s.w.db->get_account(s.grantor().id);
  const auto [r3, d3] = s.committed();
  const Action third = StrategyWorld::record(s.command(3, rising_prices(3), r3, d3));
  rig.tx.from = sender.account_id;
  rig.tx.actions = {third};
  const auto run = [&](const TxId& id, Timestamp at) {
    rig.tx.tx_id = id;
    const VerbSite site{rig.tx.tx_id, 0, at, at};
    EXPECT_TRUE(s.w.db->begin_atomic());
    auto r = rig.run(sender, third, site);
    EXPECT_TRUE(s.w.db->rollback_atomic());
    rig.next_transaction();
    return r ? std::string("applied") : r.error().message();
  };
  TxId fresh{};
  fresh.bytes.fill(0x3C);
  EXPECT_EQ(run(fresh, s.f.binding_at - 1), "observation execution precedes funding");
  EXPECT_EQ(run(s.funding_tx.tx_id, s.applied_at(3)), "observation execution precedes funding");
  EXPECT_EQ(run(fresh, s.applied_at(3)), "applied");
}

// A strategy whose terminal close is day 16's midnight, maturing an hour later.
TEST(StrategyHostChain, TheTerminalPathSettlesByItsOwnCommand) {
  StrategyWorld s(3'600);
  ASSERT_EQ(s.fund(), "applied");
  s.sign_days(16, rising_prices);
  for (std::uint64_t d = 1; d <= 16; ++d) ASSERT_EQ(s.send_day(d, rising_prices(d)), "applied") << d;
  auto c = s.load();
  ASSERT_TRUE(c && *c);
  ASSERT_TRUE((*c)->snapshot.mark);
  EXPECT_FALSE((*c)->snapshot.terminal);
  const auto maturity_command = [&] {
    const auto [revision, digest] = s.committed();
    return StrategyWorld::record(
        ns::ObservationCommand{1, s.f.deed, revision, digest, s.f.mandate(), ns::observation_operation::Maturity{}});
  };
  EXPECT_EQ(s.send_at(s.grantor(), {maturity_command()}, s.f.maturity - 1),
            "original maturity: Invalid(\"original maturity\")");
  ASSERT_EQ(s.send_at(s.grantor(), {maturity_command()}, s.f.maturity), "applied");
  const auto event = *state::decode_strategy_event(*s.meta(s.event_key(17)));
  ASSERT_TRUE(std::holds_alternative<ns::stored_effect::Terminal>(event.effect));
  c = s.load();  // replays the settlement
  ASSERT_TRUE(c && *c) << (c ? "" : c.error().message());
  EXPECT_EQ((*c)->snapshot.revision, 17u);
  EXPECT_EQ((*c)->snapshot.market.next_sequence, 16u);
  ASSERT_TRUE((*c)->snapshot.terminal);
  EXPECT_EQ((*c)->snapshot.terminal->capped_units, ns::kFundedBaseUnits);
  EXPECT_EQ(s.send_at(s.grantor(), {maturity_command()}, s.f.maturity + 1), "original maturity: AlreadySettled");
}

// The providers disagree on the terminal midnight: the day is refused on every try and the
// strategy never settles, but the cash deed, which reads no strategy, redeems at maturity.
TEST(StrategyHostChain, TerminalDisagreementNeverSettlesButTheDeedRedeems) {
  StrategyWorld s(3'600);
  ASSERT_EQ(s.fund(), "applied");
  const auto apart = [](std::uint64_t d) {
    ns::testing::DayPrices p = rising_prices(d);
    if (d == 16) p.base[1].whole += p.base[1].whole / 50;
    return p;
  };
  s.sign_days(16, apart);
  for (std::uint64_t d = 1; d <= 15; ++d) ASSERT_EQ(s.send_day(d, apart(d)), "applied") << d;
  const Bytes before = *s.meta(s.strategy_key());
  EXPECT_EQ(s.send_day(16, apart(16)), "strategy observation: TerminalDisagreement");
  const auto [revision, digest] = s.committed();
  EXPECT_EQ(
      s.send_at(s.grantor(), {StrategyWorld::record(s.command(16, apart(16), revision, digest))}, s.f.maturity + 10),
      "strategy observation: TerminalDisagreement");
  EXPECT_EQ(s.send_at(s.grantor(),
                      {StrategyWorld::record(ns::ObservationCommand{1, s.f.deed, revision, digest, s.f.mandate(),
                                                                    ns::observation_operation::Maturity{}})},
                      s.f.maturity + 20),
            "original maturity: AwaitingEvidence");
  EXPECT_EQ(*s.meta(s.strategy_key()), before);
  // The beneficiary redeems the whole cash deed.
  auto deed = *state::load_committed_native_deed(*s.w.db, native_qv_cash::Identity{s.chain, s.f.deed});
  ASSERT_TRUE(deed);
  const Balance balance = s.w.balance_of(s.beneficiary().id);
  EXPECT_EQ(s.send_at(s.beneficiary(),
                      {Action(NativeQvDeedRedeem{
                          NativeQvDeedRedemption{s.f.deed, deed->ledger.revision(), deed->snapshot_digest}})},
                      s.f.maturity + 30),
            "applied");
  EXPECT_EQ(s.w.balance_of(s.beneficiary().id), balance + 1'000'000);
}

TEST(StrategyHostStore, TheVersionMarkerIsReadWithoutDecoding) {
  EXPECT_EQ(strategy_command_version(Bytes{3, 0}).error().message(),
            "unsupported strategy command version 3: REFUSED WITHOUT DECODING");
  EXPECT_EQ(strategy_command_version(Bytes{1}).error().message(),
            "strategy command is 1 byte(s), too short to carry a version marker");
  EXPECT_EQ(strategy_command_version(Bytes{1, 0, 9}), false);
  EXPECT_EQ(strategy_command_version(Bytes{2, 0}), true);
}

TEST(StrategyHostStore, KeysAndByteBounds) {
  Bytes32 chain{}, deed{};
  chain.fill(0xC1);
  deed.fill(0xD1);
  const std::string key = state::strategy_event_key(chain, deed, 12);
  EXPECT_TRUE(key.ends_with(":00000000000000000012")) << key;
  EXPECT_TRUE(key.starts_with("native_reference_event:v1:c1c1"));
  state::StrategySidecar big;
  big.version = 1;
  const std::size_t fixed = wire::encoded_size(big);
  big.snapshot.assign(ns::kRecordByteBound - fixed, 5);
  const Bytes exact = *state::encode_strategy_sidecar(big);
  ASSERT_EQ(exact.size(), ns::kRecordByteBound);
  EXPECT_TRUE(state::decode_strategy_sidecar(exact));
  Bytes over = exact;
  over.push_back(0);
  EXPECT_EQ(state::decode_strategy_sidecar(over).error().message(), "storage error: strategy bytes outside bound");
  EXPECT_EQ(state::decode_strategy_sidecar({}).error().message(), "storage error: strategy bytes outside bound");
  big.snapshot.push_back(5);
  EXPECT_EQ(state::encode_strategy_sidecar(big).error().message(),
            "storage error: strategy encoding: the size limit has been reached");
  // A byte-string length beyond the input fails in decoding, not in the canonical check.
  Bytes cut = wire::encode(state::StrategySidecar{1, {}, 0, Bytes(10, 1), {}, 0, {}});
  cut.resize(2 + 32 + 8 + 8 + 4);
  EXPECT_EQ(state::decode_strategy_sidecar(cut).error().message(),
            "storage error: strategy decoding: io error: unexpected end of file");
  EXPECT_EQ(state::decode_strategy_event({}).error().message(), "storage error: strategy bytes outside bound");
  const ns::FundingBinding none{};
  EXPECT_EQ(state::load_strategy_snapshot(Bytes(ns::kSnapshotByteBound + 1, 0), none).error().debug(),
            "Invalid(\"stored strategy byte bound\")");
  EXPECT_EQ(state::load_strategy_snapshot(Bytes(10, 0), none).error().debug(), "Encoding");
}

}  // namespace strategy_deed_chain_cases
}  // namespace
}  // namespace tesmir::engine::testing
