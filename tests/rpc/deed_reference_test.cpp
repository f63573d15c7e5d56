// The reference deed read as a whole (its stored state, the state the deed engine would reach
// at the chain time, the fill window, the receiving keys and the recovery view) and the
// operations of a slot range; then the projection against the engine itself: a deed carried
// forward by the view and the same slots applied by a valuation command end in the same bytes.
#include <random>
#include <set>

#include "rpc/deed_reads_fixture.hpp"
#include "core/reserved_slots.hpp"
#include "state/stores/deeds/state_keys.hpp"

namespace tesmir::rpc::test {
namespace {
namespace deed_reference_cases {

struct RpcDeedsReference : DeedReads {
  Bytes32 deed = filled32(0xD1);
  records::DeedStateM4 state;
  std::string id;
  void SetUp() override {
    DeedReads::SetUp();
    state = funded(filled32(0xD0), deed);
    id = crypto::hex_encode(deed);
  }
  json::Value view() {
    const std::string text = call("tesmir_getReferenceDeedV2", "[\"" + id + "\"]");
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    if (!v || !v->find("result")) {
      ADD_FAILURE() << text;
      return json::Value{};
    }
    return *v->find("result");
  }
  static std::string member(const json::Value& v, std::string_view a, std::string_view b = {}) {
    const json::Value* m = v.find(a);
    if (m && !b.empty()) m = m->find(b);
    return m ? json::to_string(*m) : "absent";
  }
  // A settled fill at `slot`: a paid and a received receipt.
  static records::IntentRecord fill_at(std::uint64_t slot, records::IntentKind kind = records::IntentKind::Intent) {
    records::IntentRecord r = operation();
    r.slot = slot;
    r.kind = kind;
    r.status = records::IntentStatus::Settled;
    r.events = {event(leg(records::LegOutcome::Paid, 0x1C), 1), event(leg(records::LegOutcome::Received, 0), 2)};
    return r;
  }
};

TEST_F(RpcDeedsReference, TheDeedAsStoredAndItsFixedMembers) {
  EXPECT_EQ(call("tesmir_getReferenceDeedV2", "[\"" + crypto::hex_encode(filled32(0x44)) + "\"]"), envelope("null"));
  const std::string text = call("tesmir_getReferenceDeedV2", "[\"" + id + "\"]");
  // Every member, null or not, in its place.
  std::size_t at = 0;
  for (const char* k : {"label", "deed_id", "chain_domain", "chain_time", "maturity", "matured", "bound_at",
                        "intent_id", "grantor", "beneficiary", "mandate", "mandate_hash", "terms", "pay_as",
                        "source_scales", "state", "fee_reserve_velkins", "projected", "projected_refusal", "intent",
                        "fill_events", "fill_events_from_slot", "fill_events_to_slot", "receiver_keys",
                        "deliveries", "reference_note", "recovery"}) {
    const std::size_t next = text.find("\"" + std::string(k) + "\":", at);
    ASSERT_NE(next, std::string::npos) << k << " after " << at << ": " << text;
    at = next;
  }
  EXPECT_NE(text.find(R"("corpus":{"status":"Awaiting","deadline":)" + std::to_string(state.corpus.deadline) +
                      R"(,"custody_descriptor":null,"attached":"0","investable":"0","excess":"0","suspended":"0",)"
                      R"("tradable":false,"receipts":0}})"),
            std::string::npos);
  const json::Value v = view();
  EXPECT_EQ(member(v, "label"), R"("reference")");
  EXPECT_EQ(member(v, "reference_note"), json_text(std::string(kReferenceNote)));
  EXPECT_EQ(kReferenceNote.size(), 163u);
  EXPECT_EQ(member(v, "chain_domain"), json_text(crypto::hex_encode(chain)));
  EXPECT_EQ(member(v, "source_scales"), "[8,8]");
  // Never filled: no window, no fills; no operation in flight.
  EXPECT_EQ(member(v, "fill_events"), "[]");
  EXPECT_EQ(member(v, "fill_events_from_slot"), "null");
  EXPECT_EQ(member(v, "fill_events_to_slot"), "null");
  EXPECT_EQ(member(v, "intent"), "null");
  EXPECT_EQ(member(v, "projected_refusal"), "null");
  EXPECT_EQ(member(v, "fee_reserve_velkins"), json_text(to_decimal(reserve(deed))));
  // Funded at the latest final slot, not yet judged: the projection judges it and catches up.
  EXPECT_EQ(member(v, "projected", "evaluated_slots"), "1");
  EXPECT_EQ(member(v, "projected", "caught_up"), "true");
  EXPECT_EQ(member(v, "projected", "latest_final_slot"), std::to_string(state.next_slot));
  EXPECT_EQ(member(v, "state", "last_slot"), std::to_string(state.next_slot - 1));
  // The pinned receiving keys are there, and the recovery view names them.
  EXPECT_NE(member(v, "receiver_keys"), "null");
  EXPECT_EQ(member(v, "recovery", "receiver_evm"), R"("0x0909090909090909090909090909090909090909")");
  // The parameter under its other spelling reads the same deed.
  EXPECT_EQ(call("tesmir_getReferenceDeedV2", R"({"deedId":")" + id + "\"}"),
            call("tesmir_getReferenceDeedV2", "[\"" + id + "\"]"));
}

TEST_F(RpcDeedsReference, TheFillWindowEndsAtTheLastFill) {
  struct Case {
    std::uint64_t last;
    std::uint64_t from;
  };
  std::uint8_t n = 0xA0;
  for (const Case& c : {Case{250, 0}, Case{1'000, 601}, Case{399, 0}, Case{400, 1}}) {
    deed = filled32(n++);
    id = crypto::hex_encode(deed);
    records::DeedStateM4 s = state;
    s.last_fill_slot = c.last;
    put_state(deed, s);
    // A fill just before the window, one at each end, a close beside the last one and an
    // unsettled operation inside: the window shows the three settled ones in order.
    if (c.from > 0) put_intent(deed, fill_at(c.from - 1));
    put_intent(deed, fill_at(c.from));
    put_intent(deed, fill_at(c.last));
    put_intent(deed, fill_at(c.last, records::IntentKind::CloseIntent));
    records::IntentRecord open = fill_at((c.from + c.last) / 2);
    open.status = records::IntentStatus::Unresolved;
    put_intent(deed, open);
    const json::Value v = view();
    EXPECT_EQ(member(v, "fill_events_from_slot"), std::to_string(c.from)) << c.last;
    EXPECT_EQ(member(v, "fill_events_to_slot"), std::to_string(c.last)) << c.last;
    std::vector<std::string> seen;
    for (const json::Value& f : v.find("fill_events")->as_array())
      seen.push_back(member(f, "slot") + member(f, "kind"));
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(c.from) + R"("fill")", std::to_string(c.last) + R"("fill")",
                                              std::to_string(c.last) + R"("maturity_close")"}))
        << c.last;
  }
}

TEST_F(RpcDeedsReference, TheSlotScheduleOfTheStrategySource) {
  // Hourly slots final 900 s after their end: at 4500 no slot has closed, at 4501 slot 0 has.
  sig::SignalEntry e = entry;
  e.deadline_secs_after_slot = 900;
  committed([&] { signal(sig::signal_entry_key(dw::entry_id(intent.mandate.strategy_source)), e); });
  set_clock(4'500);
  json::Value v = view();
  EXPECT_EQ(member(v, "projected"), "null");
  EXPECT_EQ(member(v, "projected_refusal"),
            R"("native reference M4: no slot of the strategy source has closed yet")");
  set_clock(4'501);
  v = view();
  EXPECT_EQ(member(v, "projected_refusal"), "null");
  EXPECT_EQ(member(v, "projected", "latest_final_slot"), "0");
  // The deed's cursor lies far beyond: nothing to judge, caught up.
  EXPECT_EQ(member(v, "projected", "evaluated_slots"), "0");
  EXPECT_EQ(member(v, "projected", "caught_up"), "true");
  // More than 86,400 slots a day is no schedule at all.
  e.slots_per_day = 86'401;
  committed([&] { signal(sig::signal_entry_key(dw::entry_id(intent.mandate.strategy_source)), e); });
  set_clock(dw::kNow);
  EXPECT_EQ(member(view(), "projected_refusal"),
            R"("native reference M4: no slot of the strategy source has closed yet")");
}

TEST_F(RpcDeedsReference, ACursorFarBehindIsCarriedAtMost48Slots) {
  set_clock(dw::kNow + 100 * 3'600);
  const json::Value v = view();
  EXPECT_EQ(member(v, "projected", "evaluated_slots"), "48");
  EXPECT_EQ(member(v, "projected", "caught_up"), "false");
  EXPECT_EQ(member(v, "projected", "latest_final_slot"), std::to_string(state.next_slot + 100));
  // The stored state is untouched by the view.
  EXPECT_EQ(member(v, "state", "last_slot"), std::to_string(state.next_slot - 1));
  EXPECT_EQ(records::encode_deed_state_m4(*deed_state(deed)), records::encode_deed_state_m4(state));

  // At the edge of one call's reach: 48 slots to judge are all judged and the deed is caught
  // up; with 49 the last final slot is still to judge, so it is not.
  struct Edge {
    std::uint64_t behind;  // the newest final slot, in slots past the stored cursor
    const char* evaluated;
    const char* caught_up;
  };
  for (const Edge& e : {Edge{46, "47", "true"}, Edge{47, "48", "true"}, Edge{48, "48", "false"}}) {
    set_clock(dw::kNow + static_cast<Timestamp>(e.behind) * 3'600);
    const json::Value at = view();
    EXPECT_EQ(member(at, "projected", "latest_final_slot"), std::to_string(state.next_slot + e.behind)) << e.behind;
    EXPECT_EQ(member(at, "projected", "evaluated_slots"), e.evaluated) << e.behind;
    EXPECT_EQ(member(at, "projected", "caught_up"), e.caught_up) << e.behind;
  }
}

TEST_F(RpcDeedsReference, TheCorpusWindowClosesInTheProjection) {
  struct Case {
    u128 attached;
    std::string status;
  };
  const u128 corpus = state.terms.reference_corpus;
  for (const Case& c : {Case{0, "Unfunded"}, Case{corpus + 7, "Funded"}, Case{corpus, "Funded"},
                        Case{corpus - 1, "PartiallyFunded"}}) {
    records::DeedStateM4 s = state;
    s.corpus.attached = c.attached;
    s.corpus.deadline = dw::kNow;
    put_state(deed, s);
    // At its deadline the window is still open.
    set_clock(dw::kNow);
    EXPECT_EQ(member(view(), "projected", "corpus_status"), R"("Awaiting")");
    set_clock(dw::kNow + 1);
    const json::Value v = view();
    EXPECT_EQ(member(v, "projected", "corpus_status"), json_text(c.status)) << to_decimal(c.attached);
    EXPECT_EQ(member(*v.find("state"), "corpus", "status"), R"("Awaiting")");
  }

  // The stored corpus is tradable as the engine admits a trade on it: funded in whole or in
  // part, with nothing suspended.
  struct Tradable {
    records::CorpusStatus status;
    u128 suspended;
    const char* tradable;
  };
  set_clock(dw::kNow);
  for (const Tradable& t : {Tradable{records::CorpusStatus::Funded, 0, "true"},
                            Tradable{records::CorpusStatus::PartiallyFunded, 0, "true"},
                            Tradable{records::CorpusStatus::Funded, 1, "false"},
                            Tradable{records::CorpusStatus::PartiallyFunded, 1, "false"},
                            Tradable{records::CorpusStatus::Confirming, 0, "false"}}) {
    records::DeedStateM4 s = state;
    s.corpus.status = t.status;
    s.corpus.attached = s.corpus.investable = state.terms.reference_corpus;
    s.corpus.suspended = t.suspended;
    put_state(deed, s);
    EXPECT_EQ(member(*view().find("state"), "corpus", "tradable"), t.tradable)
        << corpus_status_name(t.status) << " " << to_decimal(t.suspended);
  }
}

TEST_F(RpcDeedsReference, MaturityAndTheReceivingKeysThatAreNotThere) {
  set_clock(state.mandate.maturity - 1);
  EXPECT_EQ(member(view(), "matured"), "false");
  set_clock(state.mandate.maturity);
  EXPECT_EQ(member(view(), "matured"), "true");

  records::DeedStateM4 s = state;
  s.receiving_keys_seq += 40;
  put_state(deed, s);
  const json::Value v = view();
  EXPECT_EQ(member(v, "receiver_keys"), "null");
  EXPECT_EQ(member(v, "recovery", "receiver_ltc_pubkey"), "null");
  EXPECT_EQ(member(v, "recovery", "receiver_evm"), "null");
  EXPECT_EQ(member(v, "recovery", "grace_seconds"), "86400");
}

// A failure of this node's store while the fee schedule is read refuses the projection as a
// refused schedule does, and says the store could not be read: the store's own text, which
// names its files, stays out of the answer. Once the store answers, the view projects again.
using StoreFaultRecoveryDeedView = RpcDeedsReference;
TEST_F(StoreFaultRecoveryDeedView, AFeeScheduleTheStoreCannotReadIsRefusedWithTheFixedText) {
  const std::string claim = std::string(reserved::signal_fee_halving_years.slot) + "_claim";
  bool failed = false;
  db->set_store_fault(state::StoreFault({}, [&](state::Tree t, state::ByteView k) -> std::optional<std::string> {
    if (failed || t != state::Tree::meta || std::string(k.begin(), k.end()) != claim) return std::nullopt;
    failed = true;
    return std::string("IO error: While pread offset 0 len 9: /srv/op data/node/000042.sst: Input/output error");
  }));
  const std::string text = call("tesmir_getReferenceDeedV2", "[\"" + id + "\"]");
  db->set_store_fault({});
  ASSERT_TRUE(failed);
  EXPECT_EQ(text.find("/srv/op data"), std::string::npos) << text;
  EXPECT_EQ(text.find(".sst"), std::string::npos) << text;
  const auto v = json::parse(text);
  ASSERT_TRUE(v && v->find("result")) << text;
  EXPECT_EQ(member(*v->find("result"), "projected"), "null");
  EXPECT_EQ(member(*v->find("result"), "projected_refusal"),
            R"("the governed fee schedule refuses: storage error: the node's store could not be read")");
  EXPECT_NE(member(view(), "projected"), "null");
}

TEST_F(RpcDeedsReference, WhatFailsTheCallAndWhatOnlyTheProjection) {
  // An open operation whose record is missing is a damaged store: the call fails.
  records::DeedStateM4 s = state;
  s.open_intent = records::OpenIntent{records::IntentKind::Intent, state.next_slot};
  put_state(deed, s);
  EXPECT_EQ(call("tesmir_getReferenceDeedV2", "[\"" + id + "\"]"),
            error_envelope(-32603, "storage error: native reference M4 state: the open operation's record is missing"));
  // With its record, the view shows it and tells whether it is past its swap deadline.
  records::IntentRecord op = fill_at(state.next_slot);
  op.status = records::IntentStatus::Unresolved;
  op.swap_deadline = dw::kNow;
  put_intent(deed, op);
  json::Value v = view();
  EXPECT_EQ(member(v, "intent", "status"), R"("open")");
  EXPECT_EQ(member(v, "projected", "outcome_unknown"), "false");
  set_clock(dw::kNow + 1);
  v = view();
  EXPECT_EQ(member(v, "intent", "status"), R"("unresolved")");
  EXPECT_EQ(member(v, "projected", "outcome_unknown"), "true");
  put_state(deed, state);

  // A refused fee schedule refuses the projection only.
  set_clock(dw::kNow);
  committed([&] { meta_bytes("signal_fee_activation_day", Bytes(3, 1)); });
  v = view();
  EXPECT_EQ(member(v, "projected"), "null");
  EXPECT_NE(member(v, "projected_refusal").find("the governed fee schedule refuses: "), std::string::npos)
      << member(v, "projected_refusal");
  committed([&] { drop_meta("signal_fee_activation_day"); });
  // A funded deed without a fee activation day is a damaged store.
  EXPECT_EQ(call("tesmir_getReferenceDeedV2", "[\"" + id + "\"]"),
            error_envelope(-32603, "storage error: native reference M4 state: a funded deed without a fee activation day"));

  // Every source is read by the evaluation: one that is not registered fails the call
  // there; the elected one already where its scale is read.
  committed([&] { drop_meta(sig::signal_entry_key(dw::entry_id(1 - intent.mandate.strategy_source))); });
  EXPECT_EQ(call("tesmir_getReferenceDeedV2", "[\"" + id + "\"]"),
            error_envelope(-32603, "storage error: native reference M4 state: an elected entry is missing"));
  committed([&] { drop_meta(sig::signal_entry_key(dw::entry_id(intent.mandate.strategy_source))); });
  EXPECT_EQ(call("tesmir_getReferenceDeedV2", "[\"" + id + "\"]"),
            error_envelope(-32603, "storage error: an elected entry is missing"));
}

TEST(RpcDeedsReferenceErrors, OnlyAStorageErrorFailsTheView) {
  const ViewRefusal storage = map_view_error(TesmirError::Storage(ErrorText("x")));
  ASSERT_TRUE(storage.storage);
  EXPECT_EQ(storage.storage->message(), "storage error: x");
  const ViewRefusal other = map_view_error(TesmirError::Other(ErrorText("native reference M4: y")));
  EXPECT_FALSE(other.storage);
  EXPECT_EQ(other.text, "native reference M4: y");
  EXPECT_EQ(shell_name(records::ShellState::Unevaluated), "Unevaluated");
  EXPECT_EQ(corpus_status_name(records::CorpusStatus::PartiallyFunded), "PartiallyFunded");
}

// ---- the fills of a slot range

struct RpcDeedsFills : RpcDeedsReference {
  std::string fills(std::string_view params) { return call("tesmir_getReferenceDeedV2Fills", params); }
  std::string range(std::uint64_t from, std::uint64_t to, const std::string& which = {}) {
    return fills("[\"" + (which.empty() ? id : which) + "\"," + std::to_string(from) + "," + std::to_string(to) + "]");
  }
};

TEST_F(RpcDeedsFills, TheRangeAndItsRefusals) {
  const std::string unknown = crypto::hex_encode(filled32(0x44));
  EXPECT_EQ(range(10, 409, unknown),
            envelope(R"({"label":"reference","deed_id":")" + unknown +
                     R"(","from_slot":10,"to_slot":409,"fill_events":[],"intent_events":[]})"));
  EXPECT_EQ(range(10, 410, unknown), error_envelope(-32602, "at most 400 slots per call"));
  EXPECT_EQ(range(10, 9, unknown), error_envelope(-32602, "from_slot is after to_slot"));
  // The deed id is read first.
  EXPECT_EQ(fills(R"(["00",10,9])"), error_envelope(-32602, "deed id must be 32 bytes of hex"));
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(range(top, top, unknown).find("\"error\""), std::string::npos);
  EXPECT_EQ(fills(R"({"deedId":")" + unknown + R"(","fromSlot":3,"toSlot":4})"),
            envelope(R"({"label":"reference","deed_id":")" + unknown +
                     R"(","from_slot":3,"to_slot":4,"fill_events":[],"intent_events":[]})"));
  EXPECT_NE(fills(R"({"deed_id":")" + unknown + R"(","from_slot":3,"fromSlot":3,"to_slot":4})")
                .find(R"("data":"duplicate field `from_slot`)"),
            std::string::npos);
  EXPECT_NE(fills(R"({"deed_id":")" + unknown + R"(","from_slot":3})").find(R"(missing field `to_slot`)"),
            std::string::npos);
}

TEST_F(RpcDeedsFills, FillsAndEveryOperationInOrder) {
  put_intent(deed, fill_at(5, records::IntentKind::CloseIntent));
  put_intent(deed, fill_at(5));
  records::IntentRecord returned = fill_at(7);
  returned.status = records::IntentStatus::Returned;
  put_intent(deed, returned);
  put_intent(deed, fill_at(9));
  const auto parsed = json::parse(range(5, 8));
  ASSERT_TRUE(parsed);
  const json::Value& r = *parsed->find("result");
  std::vector<std::string> fill_slots, op_slots;
  for (const json::Value& f : r.find("fill_events")->as_array())
    fill_slots.push_back(member(f, "slot") + member(f, "kind"));
  for (const json::Value& o : r.find("intent_events")->as_array())
    op_slots.push_back(member(o, "slot") + member(o, "status"));
  EXPECT_EQ(fill_slots, (std::vector<std::string>{R"(5"fill")", R"(5"maturity_close")"}));
  // The returned operation is no fill, but it is an operation of the range.
  EXPECT_EQ(op_slots, (std::vector<std::string>{R"(5"settled")", R"(5"settled")", R"(7"returned")"}));
  // A record filed under another slot fails the whole range.
  records::IntentRecord misfiled = fill_at(8);
  auto bytes = records::encode_intent_record(misfiled);
  ASSERT_TRUE(bytes);
  put_raw(state::m4_intent_key(state::kM4Prefix, chain, deed, 6, 0), *bytes);
  EXPECT_EQ(range(5, 8), error_envelope(-32603, "storage error: native reference M4 state: intent record identity mismatch"));
  EXPECT_EQ(range(7, 9).find("\"error\""), std::string::npos);
}

// ---- the projection against the engine

// A deed whose corpus funded it, carried forward over random stretches of slots with random
// samples (both sources agreeing, disagreeing or missing, the strategy's price swinging): at
// every step the view's projection, made first, is byte for byte the state the engine stores
// when a valuation command then catches the deed up at the same chain time.
struct RpcDeedsDifferential : RpcDeedsReference {};

TEST_F(RpcDeedsDifferential, TheProjectionIsWhatTheEngineApplies) {
  std::set<std::string> shells;
  int valued = 0, applied_steps = 0, disrupted = 0;
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    const Bytes32 d = filled32(static_cast<std::uint8_t>(0x80 + seed));
    records::DeedStateM4 s = funded(filled32(static_cast<std::uint8_t>(0x60 + seed)), d);
    s.corpus.status = records::CorpusStatus::Funded;
    s.corpus.attached = s.terms.reference_corpus;
    s.corpus.investable = s.terms.reference_corpus;
    s.reference_cash = s.terms.reference_corpus;
    s.reference_peak_value = s.terms.reference_corpus;
    put_state(d, s);
    std::mt19937 rng(seed);
    std::uint64_t planted = s.next_slot;
    i128 price = 1'000'000;
    std::array<std::uint64_t, 2> health_seq = {s.source_health[0].health_seq + 1, s.source_health[1].health_seq + 1};
    std::array<bool, 2> halted = {false, false};
    for (int step = 0; step < 20; ++step) {
      now += static_cast<Timestamp>(std::uniform_int_distribution<int>(0, 70)(rng)) * 3'600 +
             std::uniform_int_distribution<int>(0, 3'599)(rng);
      const std::uint64_t latest = *engine::deeds::latest_final_slot(entry, now);
      for (; planted <= latest; ++planted) {
        price += std::uniform_int_distribution<int>(-40'000, 40'000)(rng);
        if (price < 1) price = 1;
        // Mostly agreeing samples, so that runs of valid slots reach the operating shell; now
        // and then one missing or disagreeing, and a source halting or resuming.
        const int shape = std::uniform_int_distribution<int>(0, 24)(rng);
        committed([&] {
          if (shape != 0) sample(0, planted, price);
          if (shape != 1) sample(1, planted, shape == 2 ? price * 2 : price);
          if (shape == 3 || (shape == 4 && halted[1])) {
            const std::size_t k = shape == 3 ? 0 : 1;
            halted[k] = !halted[k];
            const auto at = static_cast<std::uint64_t>((planted + 1) * 3'600 + 300);
            signal(sig::signal_health_key(dw::entry_id(k), dw::publisher(k), health_seq[k]++),
                   sig::HealthRecord{halted[k], at});
          }
        });
      }
      set_clock(now);
      auto projection = evaluate_reference_deed(*db, chain, d, now);
      ASSERT_TRUE(projection) << projection.error().message();
      ASSERT_TRUE(*projection);
      const ReferenceProjection& p = **projection;
      // The method shows the same projection.
      const std::string text = call("tesmir_getReferenceDeedV2", "[\"" + crypto::hex_encode(d) + "\"]");
      const auto v = json::parse(text);
      ASSERT_TRUE(v) << text;
      const json::Value& projected = *v->find("result")->find("projected");
      ASSERT_FALSE(projected.is_null()) << text;
      EXPECT_EQ(member(projected, "evaluated_slots"), std::to_string(p.evaluated_slots));
      EXPECT_EQ(member(projected, "shell"), json_text(std::string(shell_name(p.state.shell))));
      EXPECT_EQ(member(projected, "reference_drawdown_bps"), std::to_string(p.state.reference_drawdown_bps));

      const auto before = records::encode_deed_state_m4(*deed_state(d));
      const records::MandateV2& m = s.mandate;
      const auto cite = [&](std::uint8_t k) {
        return records::CitedSample{m.sources[k].entry, m.sources[k].publisher, latest};
      };
      const std::string applied = outcome(
          strategy(dw::command(d, ov::Valuation{latest, {cite(m.valuation_pair.first), cite(m.valuation_pair.second)}})),
          filled32(static_cast<std::uint8_t>(step + 1)));
      shells.insert(std::string(shell_name(p.state.shell)));
      if (p.state.reference_value) ++valued;
      if (p.pending_disruption) ++disrupted;
      if (applied == "applied") {
        ++applied_steps;
        EXPECT_EQ(records::encode_deed_state_m4(*deed_state(d)), records::encode_deed_state_m4(p.state))
            << "step " << step << ": " << p.evaluated_slots << " slots";
      } else {
        // Nothing left to judge: the projection is the stored state.
        EXPECT_EQ(p.evaluated_slots, 0u) << applied;
        EXPECT_EQ(records::encode_deed_state_m4(p.state), before) << applied;
      }
    }
    now = dw::kNow;
    set_clock(now);
  }
  // The walk reached the strategy's states, not only its first.
  EXPECT_TRUE(shells.contains("Operating") && shells.contains("Sheltered") && shells.contains("Observing"));
  EXPECT_GT(valued, 0);
  EXPECT_GT(disrupted, 0);
  EXPECT_GT(applied_steps, disrupted);
}

}  // namespace deed_reference_cases
}  // namespace
}  // namespace tesmir::rpc::test
