// The host's records: the debug renderings of its errors, the small encodings fixed to the
// byte, the readers' refusals, the stored snapshot's validation table in its order, and the
// initial state with the funding binding it is built from.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "native_strategy/strategy_fixture.hpp"

namespace tesmir::native_strategy {
namespace {
namespace strategy_records_cases {

using testing::id_of;
using testing::StrategyFixture;

// Compares results as plain strings (debug forms, messages, hex), so a failing case prints the
// exact text that changed. The expected values start from StrategyFixture, whose states come from
// initial or from apply_days, which stops quietly at the first refused day; a caller must
// therefore check the record count before relying on the state. The table tests copy a good value,
// make one edit and compare the resulting error, so a row stands for one rule. Byte offsets are
// sums of field widths and must move with the record layouts.
std::string hex(const Bytes& b) { return crypto::hex_encode(b); }

// The text is quoted and escaped as in a source literal, and a wrapped market error keeps its own
// rendering inside the parentheses. Kinds without text render as the bare name.
TEST(StrategyHostRecords, ErrorsRenderAsTheirDebugForms) {
  EXPECT_EQ(StrategyHostError::invalid("a\"b").debug(), "Invalid(\"a\\\"b\")");
  EXPECT_EQ(StrategyHostError::invalid("").debug(), "Invalid(\"\")");
  // The input is three characters: t, a backslash and a newline. The backslash comes out doubled
  // and the newline as the two characters \n, so the rendering stays on one line.
  EXPECT_EQ(StrategyHostError::invalid("t\\\n").debug(), "Invalid(\"t\\\\\\n\")");
  EXPECT_EQ(StrategyHostError::market(PairedObservationError::invalid("x")).debug(), "Market(Invalid(\"x\"))");
  EXPECT_EQ(StrategyHostError::market(PairedObservationError(PairedObservationError::Kind::Overflow)).debug(),
            "Market(Overflow)");
  EXPECT_EQ(StrategyHostError(StrategyHostError::Kind::WrongDay).debug(), "WrongDay");
  EXPECT_EQ(MidnightTransitionError::market(PairedObservationError(PairedObservationError::Kind::Signature)).debug(),
            "Market(Signature)");
  EXPECT_EQ(MidnightTransitionError(MidnightTransitionError::Kind::Arithmetic).debug(), "Arithmetic");
}

TEST(StrategyHostRecords, SmallEncodingsToTheByte) {
  DayRecord day;
  const Bytes bytes = wire::encode(day);
  // The observation begins 16 bytes in and has no fixed size, so its end has to be computed; the
  // two option tags follow it directly.
  const std::size_t at = 16 + wire::encoded_size(day.observation);
  EXPECT_EQ(bytes[at], 0);      // no midnight
  EXPECT_EQ(bytes[at + 1], 0);  // no audit
  // The array has no length prefix. The empty entry is the single byte 00; the 7 is a tag 01 and
  // then four little-endian bytes, 07000000.
  EXPECT_EQ(hex(wire::encode(std::array<std::optional<std::uint32_t>, 2>{std::nullopt, 7})), "000107000000");
  // Two little-endian 32-bit indexes: 0 for the Hold variant, then 8 for the reason. Reordering
  // either enumeration would change stored bytes.
  EXPECT_EQ(hex(wire::encode(DayOutcome{day_outcome::Hold{HoldReason::PendingOriginalMaturity}})), "0000000008000000");
  // Maturity is variant 1 and carries no payload, so its index is the whole encoding.
  EXPECT_EQ(hex(wire::encode(ObservationOperation{observation_operation::Maturity{}})), "01000000");
  const StrategyFixture f;
  ObservationCommand command{1, f.deed, 0, {}, f.mandate(), observation_operation::Maturity{}};
  const Bytes c = *encode_observation_command(command);
  const Bytes mandate = wire::encode(f.mandate());
  EXPECT_EQ(hex(Bytes(c.end() - 4, c.end())), "01000000");
  // The operation takes the last four bytes, so the mandate must end right before them, written in
  // place without a length prefix.
  EXPECT_TRUE(std::equal(mandate.begin(), mandate.end(), c.end() - 4 - static_cast<std::ptrdiff_t>(mandate.size())));
  // 74 fixed bytes come first: a two-byte version, the deed, an eight-byte number and another
  // 32-byte field. The exact sum leaves no room for padding or an extra prefix.
  EXPECT_EQ(c.size(), 2 + 32 + 8 + 32 + mandate.size() + 4);
  FundingBinding b = f.funding();
  // Eight distinct bytes make the byte order visible. Four 32-byte ids put the maturity at 4 x 32
  // = 128, the commitment follows at 136, and the funding time fills 168 to 175.
  b.maturity = 0x0102030405060708;
  const Bytes fb = wire::encode(b);
  ASSERT_EQ(fb.size(), 176u);
  EXPECT_EQ(hex(Bytes(fb.begin() + 128, fb.begin() + 136)), "0807060504030201");
  EXPECT_TRUE(std::equal(b.grant_commitment.begin(), b.grant_commitment.end(), fb.begin() + 136));
}

// Gives "read" on success and otherwise the reader's detail text, so one string comparison covers
// both results.
template <class T>
std::string read_error(const Bytes& bytes) {
  auto r = wire::decode<T>(bytes);
  return r ? "read" : r.error().detail;
}

// Overwrites four bytes in place, little-endian, to forge a variant index. There is no bounds
// check: the caller must keep at + 4 within the buffer.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(StrategyHostRecords, ReadersRefuseOutOfRangeTagsAndShortInput) {
  const StrategyFixture f;
  const StrategySnapshot s = f.initial();
  Bytes snap = wire::encode(s);
  // The untouched bytes must decode first; otherwise the refusal below could come from something
  // other than the changed tag.
  ASSERT_EQ(read_error<StrategySnapshot>(snap), "read");
  // Skips the mandate, the 176-byte funding binding, the market, the 68-byte position and the
  // eight-byte revision. The next byte is the presence tag of the last day, where only 0 and 1 are
  // valid.
  const std::size_t last_day = wire::encoded_size(s.mandate) + 176 + wire::encoded_size(s.market) + 68 + 8;
  snap[last_day] = 2;
  EXPECT_EQ(read_error<StrategySnapshot>(snap), "tag for enum is not valid, found 2");

  StoredEvent e;
  e.version = 1;
  e.effect = stored_effect::Terminal{};
  Bytes ev = wire::encode(e);
  // The effect is the event's last field, so stepping back by its encoded size lands on its
  // variant index.
  put_u32(ev, ev.size() - wire::encoded_size(e.effect), 2);
  EXPECT_EQ(read_error<StoredEvent>(ev), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  Bytes cmd =
      *encode_observation_command(ObservationCommand{1, f.deed, 0, {}, f.mandate(), observation_operation::Maturity{}});
  put_u32(cmd, cmd.size() - 4, 2);
  EXPECT_EQ(read_error<ObservationCommand>(cmd), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  Bytes hold = wire::encode(DayOutcome{day_outcome::Hold{}});
  // Bytes 0 to 3 select the outcome and bytes 4 to 7 the hold reason. With ten reasons, 0 to 9,
  // the value 10 is the first one refused.
  put_u32(hold, 4, 10);
  EXPECT_EQ(read_error<DayOutcome>(hold), "invalid value: integer `10`, expected variant index 0 <= i < 10");
  Bytes m = wire::encode(f.mandate());
  // The mandate opens with an index that has a single legal value, 0, so 1 is already out of
  // range.
  put_u32(m, 0, 1);
  EXPECT_EQ(read_error<InvestmentMandate>(m), "invalid value: integer `1`, expected variant index 0 <= i < 1");
  // A preceding snapshot that declares more than the input holds ends on the missing bytes.
  Bytes big = wire::encode(e);
  // The fixed fields before the preceding snapshot add up to 210 bytes, and its eight-byte length
  // stands there. Filling it with FF declares 2^64 - 1 bytes.
  const std::size_t count_at = 2 + 64 + 8 + 32 + 8 + 96;
  for (int i = 0; i < 8; ++i) big[count_at + i] = 0xFF;
  EXPECT_EQ(read_error<StoredEvent>(big), "io error: unexpected end of file");
}

TEST(StrategyHostRecords, StoredSnapshotValidationInItsOrder) {
  StrategyFixture f;
  const auto running = testing::apply_days(f, 15);
  ASSERT_EQ(running.records.size(), 15u);
  StrategyFixture t = f;
  // Rounding this maturity down to midnight gives day 16's close, so day 16 becomes the terminal
  // day. Days 1 to 15 stay regular.
  t.maturity = t.close_of(16) + 3'600;
  auto marked = testing::apply_days(t, 15);
  {
    // A minute after the close is still before the maturity, so the day leaves a mark and no
    // outcome.
    const std::int64_t now = t.close_of(16) + 60;
    const auto o = testing::evidence(t, 16, testing::rising_prices(16), now);
    auto day = apply_native_strategy_day(
        marked.state, marked.state.revision,
        *verify_midnight_observation(marked.state.mandate, marked.state.market, t.recipe(), o, now), now);
    ASSERT_TRUE(day);
    marked.state = day->first;
  }
  // The same day 16, but applied at the maturity itself, so mark and settlement happen in one
  // transition.
  auto same_event = testing::apply_days(t, 15);
  {
    const auto o = testing::evidence(t, 16, testing::rising_prices(16), t.close_of(16) + 60);
    auto day = apply_native_strategy_day(
        same_event.state, same_event.state.revision,
        *verify_midnight_observation(same_event.state.mandate, same_event.state.market, t.recipe(), o, t.maturity),
        t.maturity);
    ASSERT_TRUE(day);
    same_event.state = day->first;
  }
  // The two fixtures differ in maturity and so in mandate digest. A state validates only beside
  // the binding of its own fixture.
  const FundingBinding fb = f.funding(), tb = t.funding();
  struct Case {
    const char* name;
    StrategySnapshot base;
    FundingBinding binding;
    std::function<void(StrategySnapshot&)> edit;
    std::string want;
  };
  // The first four rows show that untouched states pass, so the later refusals come from the
  // edits. The admission rows fix an inclusive bound: accepted at the funding second passes, one
  // second earlier does not. Moving the marked state's admission to the maturity makes the absent
  // outcome an error, although the same mark was valid before it.
  const Case cases[] = {
      {"initial", f.initial(), fb, [](StrategySnapshot&) {}, "ok"},
      {"running", running.state, fb, [](StrategySnapshot&) {}, "ok"},
      {"marked", marked.state, tb, [](StrategySnapshot&) {}, "ok"},
      {"settled in the day", same_event.state, tb, [](StrategySnapshot&) {}, "ok"},
      {"binding time differs", running.state, fb, [](StrategySnapshot& s) { s.funding.binding_at += 1; },
       "Invalid(\"stored funding provenance\")"},
      {"initial position off by one", f.initial(), fb, [](StrategySnapshot& s) { s.position.base_units -= 1; },
       "Invalid(\"exact initial strategy state\")"},
      {"no last day beside a candle", running.state, fb, [](StrategySnapshot& s) { s.last_day.reset(); },
       "Invalid(\"stored last day\")"},
      {"zero audit commitment", running.state, fb, [](StrategySnapshot& s) { s.audit_commitment = {}; },
       "Invalid(\"stored audit commitment\")"},
      {"accepted before the funding", running.state, fb,
       [&](StrategySnapshot& s) { s.market.accepted_at = f.binding_at - 1; },
       "Invalid(\"stored admission precedes funding\")"},
      {"accepted at the funding", running.state, fb, [&](StrategySnapshot& s) { s.market.accepted_at = f.binding_at; },
       "ok"},
      {"a mark on a running day", running.state, fb, [&](StrategySnapshot& s) { s.mark = marked.state.mark; },
       "Invalid(\"terminal mark presence\")"},
      {"flag 2", marked.state, tb, [](StrategySnapshot& s) { s.mark->flag = 2; },
       "Invalid(\"stored terminal derivation\")"},
      {"marked at maturity without an outcome", marked.state, tb,
       [&](StrategySnapshot& s) { s.market.accepted_at = t.maturity; }, "Invalid(\"pending original maturity\")"},
      {"same-event outcome a second late", same_event.state, tb,
       [](StrategySnapshot& s) { s.terminal->settled_at += 1; }, "Invalid(\"same-event terminal time\")"},
  };
  // Editing a copy keeps the rows independent. Encoding must succeed for exactly the rows that
  // validate, so a refused state cannot be written either.
  for (const Case& c : cases) {
    StrategySnapshot s = c.base;
    c.edit(s);
    auto v = validate_stored_strategy(s, c.binding);
    EXPECT_EQ(v ? std::string("ok") : v.error().debug(), c.want) << c.name;
    auto e = encode_stored_strategy(s, c.binding);
    EXPECT_EQ(e.has_value(), c.want == "ok") << c.name;
  }
  // The size counter decides the bound before anything is written.
  const std::size_t size = wire::encoded_size(running.state);
  // The bound is inclusive: a limit equal to the size passes and one byte less is refused.
  EXPECT_EQ(*stored_strategy_size(running.state, size), size);
  EXPECT_EQ(stored_strategy_size(running.state, size - 1).error().debug(), "Encoding");
}

TEST(StrategyHostRecords, EventsAreBoundedBeforeTheyAreWritten) {
  StoredEvent e;
  e.version = 1;
  e.effect = stored_effect::Terminal{};
  // Measured with an empty snapshot, so the length prefix is already counted and each snapshot
  // byte adds exactly one. Filling up to the bound minus this size hits the bound exactly.
  const std::size_t fixed = wire::encoded_size(e);
  e.preceding_snapshot.assign(kRecordByteBound - fixed, 7);
  auto fits = encode_stored_event(e);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kRecordByteBound);
  e.preceding_snapshot.push_back(7);
  EXPECT_EQ(encode_stored_event(e).error().message(),
            "storage error: strategy encoding: the size limit has been reached");
  // The counter alone gives the same message as the encoder, so both refuse at the same size.
  EXPECT_EQ(stored_event_size(e, kRecordByteBound).error().message(),
            "storage error: strategy encoding: the size limit has been reached");
}

// A funded ledger whose grant matches the fixture's mandate. Binding time, funding time and deed
// are parameters so that a case can drop one or make it disagree with the rest.
native_qv_cash::Ledger ledger(const StrategyFixture& f, std::optional<std::int64_t> binding_at, std::int64_t funded_at,
                              const Id& deed) {
  native_qv_cash::LedgerParts p;
  p.identity = {f.chain, deed};
  p.grant = native_qv_cash::GrantTerms{f.grantor, f.beneficiary, f.maturity, f.mandate_digest()};
  p.funded_at = native_qv_cash::Execution{id_of(0xF0), funded_at};
  p.binding_at = binding_at;
  p.original_principal = 1'000'000;
  p.principal_cash = 1'000'000;
  p.revision = 1;
  return native_qv_cash::Ledger::from_parts(std::move(p));
}

TEST(StrategyHostRecords, TheInitialStateAndTheFundingBinding) {
  const StrategyFixture f;
  struct Case {
    const char* name;
    std::function<void(FundingBinding&)> edit;
    std::string want;
  };
  // This is day 15's close, the earliest funding time accepted. The fixture's own funding lies
  // between it and day 16's close.
  const std::int64_t seed = f.first_close + 14 * kDaySecs;
  // The funding time is bounded on both sides: the seed second itself is allowed, the terminal
  // close itself is not. One flipped bit in the commitment is enough to break the mandate binding.
  const Case cases[] = {
      {"fixture", [](FundingBinding&) {}, "ok"},
      {"fourteen days after the first close", [&](FundingBinding& b) { b.binding_at = seed; }, "ok"},
      {"a second less", [&](FundingBinding& b) { b.binding_at = seed - 1; }, "Invalid(\"RSI seed precedes funding\")"},
      {"at the terminal close", [&](FundingBinding& b) { b.binding_at = f.mandate().terminal_close_at; },
       "Invalid(\"funding time\")"},
      {"negative", [](FundingBinding& b) { b.binding_at = -1; }, "Invalid(\"funding time\")"},
      {"zero deed", [](FundingBinding& b) { b.deed_id = {}; }, "Invalid(\"funding mandate binding\")"},
      {"another commitment", [](FundingBinding& b) { b.grant_commitment[0] ^= 1; },
       "Invalid(\"funding mandate binding\")"},
  };
  for (const Case& c : cases) {
    FundingBinding b = f.funding();
    c.edit(b);
    auto s = native_reference_initial_state(f.mandate(), b);
    EXPECT_EQ(s ? std::string("ok") : s.error().debug(), c.want) << c.name;
  }
  // One second's difference in the funding time must already change the first audit commitment.
  FundingBinding other = f.funding();
  other.binding_at += 1;
  EXPECT_NE(native_reference_initial_state(f.mandate(), other)->audit_commitment, f.initial().audit_commitment);
  const StrategySnapshot s = f.initial();
  // The strategy starts with the whole funded lot, 100,000,000 base units, and no quote.
  EXPECT_EQ(s.position, (PositionBlock{100'000'000, 0, 0, 0, Holding::Base}));
  EXPECT_EQ(s.revision, 0u);
  // After the revision come three absent options of one byte each and the 32-byte audit
  // commitment.
  EXPECT_EQ(wire::encoded_size(s),
            wire::encoded_size(s.mandate) + 176 + wire::encoded_size(s.market) + 68 + 8 + 1 + 32 + 1 + 1);

  const StrategyIdentity id{f.chain, f.deed};
  auto bound = bind_native_strategy_funding(ledger(f, f.binding_at, f.binding_at, f.deed), id);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->first, f.funding());
  EXPECT_EQ(bound->second.id, id_of(0xF0));
  // Reads the error without checking for success, so pass it only ledgers that must be refused.
  const auto refused = [&](native_qv_cash::Ledger l) {
    return bind_native_strategy_funding(std::move(l), id).error().message();
  };
  EXPECT_EQ(refused(ledger(f, std::nullopt, f.binding_at, f.deed)),
            "storage error: missing native funding binding time");
  // Funding recorded a second before the binding time is refused, while the equal times above are
  // accepted.
  EXPECT_EQ(refused(ledger(f, f.binding_at, f.binding_at - 1, f.deed)),
            "storage error: invalid native strategy funding provenance");
  EXPECT_EQ(refused(ledger(f, f.binding_at, f.binding_at, id_of(0xD2))),
            "storage error: invalid native strategy funding provenance");
  // These parts set neither a grant nor a binding time. The message names the grant, so that check
  // comes first.
  native_qv_cash::LedgerParts unfunded;
  unfunded.identity = {f.chain, f.deed};
  EXPECT_EQ(refused(native_qv_cash::Ledger::from_parts(unfunded)), "storage error: missing grant provenance");
  std::string c1, d1;
  // Builds the 64 lowercase hex digits of the ids filled with C1 and D1. The key text addresses
  // stored records, so its prefix, order and separators must stay fixed.
  for (int i = 0; i < 32; ++i) c1 += "c1", d1 += "d1";
  EXPECT_EQ(strategy_record_key(id), "native_reference_strategy:v1:" + c1 + ":" + d1);

  // One byte string under the three host tags: three digests.
  const Bytes same = {1, 2, 3};
  // Comparing all three pairs shows the tags keep the digests apart, so one kind of digest cannot
  // stand in for another over equal bytes.
  EXPECT_NE(strategy_event_digest(same), strategy_state_digest(same));
  EXPECT_NE(strategy_state_digest(same), strategy_snapshot_digest(same));
  EXPECT_NE(strategy_event_digest(same), strategy_snapshot_digest(same));
}

}  // namespace strategy_records_cases
}  // namespace
}  // namespace tesmir::native_strategy
