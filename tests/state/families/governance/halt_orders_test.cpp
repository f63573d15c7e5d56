// Halt orders and resume checkpoints through signed transactions of the governance key
// (which is the halt authority while no "halt_authority" is sealed): the interval excludes
// both its ends, a resume-only transaction always reaches its verb, the sunsets bound the
// freeze and never its release, and the halt record fails closed with its own texts.
#include <gtest/gtest.h>

#include "core/json/codec.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/governance/halts.hpp"
#include "state/stores/governance/authority_schedules.hpp"

namespace tesmir::engine::testing {
namespace {
namespace halt_orders_cases {

// The reason is a fixed 32-byte array, which the record stores as a JSON list of numbers; the
// default fill gives the 32 sevens expected below.
Action halt_order(std::uint8_t fill = 7) {
  HaltOrder h;
  h.reason.fill(fill);
  return Action(h);
}
// A halt is named by the id of the transaction that carried the order, so callers pass
// `order.tx_id` here.
Action resume(const TxId& id) {
  ResumeCheckpoint r;
  r.halt_order_id = id;
  return Action(r);
}

class HaltOrdersInterval : public ::testing::Test {
 protected:
  GovWorld w;
  // Runs precheck on a one-unit transfer dated `ts` and returns "admitted" or the refusal text.
  // Nothing is applied, so a test can probe many instants in one state. Explicit parents are
  // needed for a vertex dated far behind the latest ones.
  std::string admits(Timestamp ts, std::optional<std::vector<TxId>> parents = std::nullopt) {
    auto r = precheck(*w.engine, w.tx(w.keys[0], {transfer(w.keys[1].id, 1)}, ts, std::move(parents)));
    return r ? std::string("admitted") : r.error().message();
  }
};

// With the halt at t and the resume at t + 100, the frozen instants are t + 1 to t + 99. The test
// walks through the open interval first, then closes it and probes the same edges again.
TEST_F(HaltOrdersInterval, TheOrderAndTheResumeVerticesLieOutsideTheFreeze) {
  const Timestamp t = w.next();
  const Transaction order = w.tx(w.gov, {halt_order()}, t);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, order)), "ok");
  const std::string id = crypto::hex_encode(order.tx_id.bytes);
  // Pins the stored text byte for byte, member order included. Both resume members are written as
  // null while the halt is open, rather than left out.
  EXPECT_EQ(w.meta("halt_intervals"),
            fmt::format(R"([{{"halt_order_id":"{}","halt_ts":{},"resume_ts":null,"resume_checkpoint_id":null,)"
                        R"("ordered_by":"{}","reason":[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]}}])",
                        id, t, w.gov.id.to_b58()));
  w.expect_root_recomputes();

  EXPECT_EQ(admits(t), "admitted") << "a vertex dated at the halt itself";
  // While the halt is open it has no end, so the error carries nullopt, which its message prints
  // as "resume None".
  EXPECT_EQ(admits(t + 1), TesmirError::VertexInsideHaltInterval(t + 1, t, std::nullopt).message());
  EXPECT_NE(admits(t + 1).find("resume None"), std::string::npos);

  // A resume-only transaction reaches the verb; one mixing in anything else does not.
  auto unknown = w.gov_run({resume(TxId{})}, t + 1);
  ASSERT_FALSE(unknown);
  // The refusal comes from the verb and not from the freeze, although the date t + 1 lies inside
  // it: this shows that the transaction was let through. The empty id prints as 64 zeros.
  EXPECT_EQ(unknown.error(), TesmirError::NoSuchOpenHalt(ErrorText(std::string(64, '0'))));
  auto mixed = w.gov_run({resume(order.tx_id), transfer(w.keys[1].id, 1)}, t + 1);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), TesmirError::VertexInsideHaltInterval(t + 1, t, std::nullopt));

  // A resume dated at the halt itself is refused, so t + 1 is the earliest date that can close it.
  auto early = w.gov_run({resume(order.tx_id)}, t);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), TesmirError::ResumeBeforeHalt(t, t));
  // Dated t, the second order lies outside the freeze and reaches its verb, which then finds the
  // first halt open. At t + 1 the freeze would answer instead.
  auto nested = w.gov_run({halt_order()}, t);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), TesmirError::HaltAlreadyOpen(t));

  // The capture must exist before the lift is applied, or the line would be missed. The search
  // text below ends in a space so that "100" cannot match the start of a longer number.
  genesis::testing::LogCapture log(spdlog::level::warn);
  const Transaction lift = w.tx(w.gov, {resume(order.tx_id)}, t + 100);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, lift)), "ok");
  const auto lines = log.with("HALT LIFTED");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("duration_seconds=100 "), std::string::npos) << lines[0];
  w.expect_root_recomputes();

  // Late vertices dated inside the window, on the order itself so the parent median allows them.
  for (Timestamp inside : {t + 1, t + 50, t + 99})
    EXPECT_EQ(admits(inside, std::vector<TxId>{order.tx_id}),
              TesmirError::VertexInsideHaltInterval(inside, t, t + 100).message());
  // The instant of the resume is free again, the mirror of the admission at t.
  EXPECT_EQ(admits(t + 100), "admitted");
  // The order id is still in the record, but its interval now has an end, so a second resume finds
  // no open halt under it.
  auto closed = w.gov_run({resume(order.tx_id)}, t + 110);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), TesmirError::NoSuchOpenHalt(ErrorText(crypto::hex_encode(order.tx_id.bytes))));
}

TEST_F(HaltOrdersInterval, TheSunsetsBoundTheOrderAndNeverTheRelease) {
  // Both sunsets are set relative to the world's clock and end the power at their own instant: an
  // order dated exactly s is already too late.
  const Timestamp s = w.clock + 1000;
  w.put("halt_authority_sunset_at", std::to_string(s));
  auto late = w.gov_run({halt_order()}, s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), TesmirError::HaltAuthoritySunset(s, s));

  // The governance key becomes the founder's, whose term ends before the halt sunset.
  const Timestamp f = w.clock + 500;
  // Storing the governance key as the founder's makes the founder term apply to the same signer.
  // At f the halt sunset is still 500 seconds away, so the refusal can come from nowhere but the
  // founder sunset.
  w.put("founder_authority_pubkey", crypto::hex_encode(w.gov.public_key));
  w.put("founder_authority_sunset_at", std::to_string(f));
  auto founder = w.gov_run({halt_order()}, f);
  ASSERT_FALSE(founder);
  EXPECT_EQ(founder.error(), TesmirError::FounderAuthoritySunset(f, f));
  const Transaction order = w.tx(w.gov, {halt_order()}, f - 1);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, order)), "ok") << "one second before the founder sunset";
  EXPECT_EQ(message_of(w.gov_run({resume(order.tx_id)}, s + 10)), "ok") << "the release is never bounded";
}

// Three states of the row are told apart: empty falls back to the governance key, a readable
// account replaces that key, and undecodable bytes are a storage error. A fallback in the last
// case would give the power back to a key that the row may have replaced.
TEST(HaltOrdersAuthority, TheHaltAuthorityFallsBackOnlyWhenItsRowIsEmpty) {
  GovWorld w;
  w.put("halt_authority", "");
  EXPECT_EQ(message_of(w.gov_run(halt_order())), "ok");
  // Drops the halt opened just above. With it in place the next order would be stopped by the open
  // halt before its signer was judged.
  w.put("halt_intervals", std::nullopt);
  w.put("halt_authority", w.keys[0].id.to_b58());
  EXPECT_EQ(w.gov_run(halt_order()).error(), TesmirError::HaltAuthorityMismatch());
  w.put("halt_authority", "\xff\xfe");
  auto bad = w.gov_run(halt_order());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Storage);
  EXPECT_NE(bad.error().message().find("`halt_authority` is present but does not decode as UTF-8"), std::string::npos);
}

class HaltOrdersRecord : public ::testing::Test {
 protected:
  GovWorld w;
};

TEST_F(HaltOrdersRecord, AnUnreadableRecordHaltsEverythingButAResumeAndStopsTheSweeps) {
  // A change due later, to show the Commons sweep standing still.
  const Timestamp t = w.next();
  const Transaction scheduled = w.tx(w.gov, {verb_disable("Transfer")}, t);
  ASSERT_EQ(message_of(apply_transaction(*w.engine, scheduled)), "ok");
  // One byte past the ceiling, 131074 + 1 = 131075, as the expected text says. It is all spaces,
  // which would not decode either, so the message shows that the size is checked before any
  // decoding.
  const std::string oversized(kHaltRecordMaxBytes + 1, ' ');
  const struct {
    std::string value;
    std::string text;
  } cases[] = {
      {oversized, "storage error: halt interval record is 131075 bytes, past the 131074 ceiling; no admitted vertex "
                  "can produce this, so the store has been altered by something other than consensus. Treating the "
                  "chain as HALTED"},
      {"garbage", "storage error: halt interval record is PRESENT but does not decode (expected value at line 1 "
                  "column 1); treating the chain as HALTED rather than as never-halted"},
  };
  for (const auto& c : cases) {
    w.put("halt_intervals", c.value);
    auto refused = precheck(*w.engine, w.tx(w.keys[0], {transfer(w.keys[1].id, 1)}, t + 20));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.text);
    // The id names no halt and precheck does not mind: it admits by the shape of the transaction.
    // Without this path an unreadable record could not be followed by any resume at all.
    EXPECT_TRUE(precheck(*w.engine, w.tx(w.gov, {resume(TxId{})}, t + 20))) << "a resume-only vertex is admitted";
    EXPECT_TRUE(*w.engine->halt_in_effect(t + 14'400));
    // The sweep runs in a bracket that is rolled back, so the second case starts from the same
    // schedule. The schedule is read before the rollback and asserted after it, so a failed
    // assertion leaves no bracket open.
    ASSERT_TRUE(w.db->begin_atomic());
    EXPECT_TRUE(run_sweep_row(*w.engine, "sweep_commons_proposals", t + 14'400));
    auto s = state::get_authority_schedule(*w.db, state::authority_record_key(scheduled.tx_id.bytes, 0));
    ASSERT_TRUE(w.db->rollback_atomic());
    ASSERT_TRUE(s && *s);
    EXPECT_TRUE((*s)->live()) << "no sweep runs while the brake holds";
  }
}

// The 256 intervals are all closed, the last from 2550 to 2555, so the new order is not refused
// for an open halt and gets as far as the writer.
TEST_F(HaltOrdersRecord, TheWriterRefusesThe257thIntervalAndTheReaderTakesBothForms) {
  std::vector<records::HaltInterval> full(kHaltRecordMaxIntervals);
  for (std::size_t i = 0; i < full.size(); ++i) {
    full[i].halt_order_id = std::string(64, 'a');
    full[i].halt_ts = static_cast<Timestamp>(i * 10);
    full[i].resume_ts = full[i].halt_ts + 5;
    full[i].resume_checkpoint_id = std::string(64, 'b');
    full[i].ordered_by = "x";
  }
  w.edit([&](state::StateDb& db) { return db.put_meta(kHaltIntervalsKey, *encode_halt_intervals(full)); });
  const std::string stored = w.meta("halt_intervals");
  auto r = w.gov_run(halt_order());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: halt interval list would reach 257 records, past the 256 ceiling; "
                                 "the list is read on every vertex and may not grow without bound");
  // The refused order must leave the record as it was, byte for byte.
  EXPECT_EQ(w.meta("halt_intervals"), stored);

  // An element without its optional members, and one written as an array of its six fields.
  const std::string reason = json::encode(Bytes32{});
  // The object leaves out `resume_ts` and `resume_checkpoint_id`, which reads as an open halt. The
  // array gives the fields by position: order id, halt time, resume time, checkpoint id, orderer,
  // reason.
  w.put("halt_intervals",
        fmt::format(R"([{{"halt_order_id":"a","halt_ts":5,"ordered_by":"x","reason":{0}}},)"
                    R"(["b",9,20,"c","y",{0}]])",
                    reason));
  auto list = read_halt_intervals(*w.db);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].resume_ts);
  EXPECT_EQ((*list)[1].resume_ts, 20);
  // `value_or` turns "no interval" into a record with an empty id, so one string comparison covers
  // both answers. At 6 the first interval holds, being open since 5; the second starts at 9.
  EXPECT_EQ(halt_interval_at(*w.db, 6)->value_or(records::HaltInterval{}).halt_order_id, "a");
  EXPECT_EQ(halt_interval_at(*w.db, 5)->value_or(records::HaltInterval{}).halt_order_id, "") << "halt_ts is outside";
}

}  // namespace halt_orders_cases
}  // namespace
}  // namespace tesmir::engine::testing
