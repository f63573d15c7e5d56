// The host's values. Every transition works on a copy and returns a complete next snapshot
// or an error, so a refused command leaves the committed strategy as it was, and a replay of
// the same inputs gives the same bytes: nothing here depends on anything but its arguments.
#include "native_strategy/host.hpp"

#include <algorithm>
#include <limits>

#include "core/result.hpp"
#include "crypto/encoding.hpp"

namespace tesmir::native_strategy {

namespace {

using K = StrategyHostError::Kind;
std::unexpected<StrategyHostError> host(K k) { return std::unexpected(StrategyHostError(k)); }
std::unexpected<StrategyHostError> invalid(std::string_view reason) {
  return std::unexpected(StrategyHostError::invalid(reason));
}
std::unexpected<StrategyHostError> market(PairedObservationError e) {
  return std::unexpected(StrategyHostError::market(std::move(e)));
}

using investment::all_zero;

// The mandate check's failure as the host reports it: the same variant with the same text.
Hosted<Id> checked_mandate(const InvestmentMandate& m) {
  auto d = check_investment_mandate(m);
  if (d) return *d;
  const MidnightTransitionError& e = d.error();
  if (e.kind() == MidnightTransitionError::Kind::Invalid) return invalid(e.reason());
  if (e.kind() == MidnightTransitionError::Kind::Market) return market(e.market_error());
  // Whatever is neither Invalid nor Market, such as Arithmetic or Signature, collapses to Encoding
  // and loses its own kind. As written, check_investment_mandate returns just Invalid and Market,
  // so a new kind of failure there would surface here as Encoding.
  return host(K::Encoding);
}

// Measures the record before writing it, so an oversized one is refused without its bytes being
// produced. A record of exactly kRecordByteBound bytes still passes.
template <class T>
Result<Bytes> bounded_record(const T& record) {
  const std::size_t size = wire::encoded_size(record);
  if (size > kRecordByteBound) return std::unexpected(strategy_encoding_limit());
  return wire::encode(record);
}

}  // namespace

// The three digests differ only in their domain, so the same bytes hashed as an event, a state or
// a snapshot give unrelated ids. Each domain's length counts the literal's closing zero byte,
// which is therefore part of what is hashed. Dropping it would change every digest.
Id strategy_event_digest(std::span<const std::uint8_t> b) { return domain_digest(kEventDomain, b); }
Id strategy_state_digest(std::span<const std::uint8_t> b) { return domain_digest(kStateDomain, b); }
Id strategy_snapshot_digest(std::span<const std::uint8_t> b) { return domain_digest(kSnapshotDomain, b); }

Hosted<StrategySnapshot> native_reference_initial_state(InvestmentMandate mandate, const FundingBinding& f) {
  // This digest does two jobs below: the grant must have committed to it, and it becomes the deed
  // terms hash of the market. A funding made for a mandate that differs in one byte is therefore
  // refused.
  const Id mandate_digest = TESMIR_TRY(checked_mandate(mandate));
  if (all_zero(f.deed_id) || f.chain_domain != mandate.chain_domain || f.grantor != mandate.grantor ||
      f.beneficiary != mandate.beneficiary || f.maturity != mandate.maturity || f.grant_commitment != mandate_digest)
    return invalid("funding mandate binding");
  // Funding must come strictly before the terminal close, otherwise there would be no time left in
  // which the strategy could trade.
  if (f.binding_at < 0 || f.binding_at >= mandate.terminal_close_at) return invalid("funding time");
  // The RSI must be seedable from history that closed before the funding: 14 whole days.
  if (static_cast<i128>(mandate.feeds[0].first_close_at) > static_cast<i128>(f.binding_at) - 14 * kDaySecs)
    return invalid("RSI seed precedes funding");
  auto feed = investment::initial_dual_feed_snapshot(mandate_market_terms(mandate, f.deed_id, mandate_digest));
  if (!feed) return market(feed.error());
  Bytes preimage;
  {
    // The preimage is the mandate followed by the funding, in that order. It has to be written
    // before the mandate is moved into the snapshot below, and the inner scope ends the writer's
    // life before the bytes are hashed.
    wire::Writer w = wire::Writer::sized(preimage, wire::encoded_size(mandate) + wire::encoded_size(f));
    wire::encode_into(w, mandate);
    wire::encode_into(w, f);
    w.finish();
  }
  StrategySnapshot s;
  s.mandate = std::move(mandate);
  s.funding = f;
  s.market = std::move(*feed);
  // The strategy starts wholly in the base asset with no quote units, so the first signal that can
  // move it is a sale.
  s.position = PositionBlock{kFundedBaseUnits, 0, 0, 0, Holding::Base};
  s.revision = 0;
  // First link of the audit chain. Each applied day and a separate settlement hash the previous
  // commitment into the next, so every later commitment depends on this mandate and funding.
  s.audit_commitment = domain_digest(kInitialDomain, preimage);
  return s;
}

bool native_strategy_eq(const StrategySnapshot& a, const StrategySnapshot& b) { return a == b; }
StrategySnapshot clone_native_strategy_state(const StrategySnapshot& s) { return s; }

investment::Paired<Id> market_state_digest(DualFeedSnapshot m) { return investment::dual_feed_state_digest(m); }

// Applies one verified day in three stages: check that the step belongs to this exact state,
// decide the outcome on a copy, then record it and extend the audit chain. The outcome is a hold,
// a fill or, on the terminal close, a mark that may settle at once.
Hosted<std::pair<StrategySnapshot, DayRecord>> apply_native_strategy_day(const StrategySnapshot& state,
                                                                         std::uint64_t expected_revision,
                                                                         const MidnightStep& step, std::int64_t now) {
  const InvestmentMandate& mandate = state.mandate;
  const Id mandate_digest = TESMIR_TRY(checked_mandate(mandate));
  if (mandate_digest != step.mandate_digest) return invalid("verified midnight context");
  if (auto v = investment::validate_dual_feed_snapshot(state.market); !v) return market(v.error());
  // The step carries the digest of the feed state it was verified against. Recomputing it from the
  // stored market refuses a step built on another day or another deed's feed, and the time test
  // below ties it to the moment it was accepted.
  auto prior = investment::dual_feed_state_digest(state.market);
  if (!prior) return market(prior.error());
  if (*prior != step.market_state_digest || step.market.accepted_at != now) return invalid("verified midnight context");
  // Checked after the context, so a caller with both a foreign step and an old revision sees the
  // context error first.
  if (expected_revision != state.revision) return host(K::StaleRevision);
  if (state.terminal) return host(K::AlreadySettled);
  if (now < state.funding.binding_at) return invalid("processing precedes funding");
  const PairedObservation& derived = step.observation.derived;
  // Every source must hold exactly one candle, which is what allows candles[0] to be read below
  // and keeps one revision equal to one day.
  for (const SignedSourceBatch& b : derived.sources)
    if (b.batch.candles.size() != 1) return invalid("one complete day per transition");
  // Reading source 0 is enough for a step from check_midnight_evidence, which has already required
  // both sources to share one slot and each candle to close on it.
  const std::int64_t close = derived.sources[0].batch.candles[0].close_at;
  // Once the mark exists the last day has been taken, so further days are refused even while
  // settlement is still pending.
  if (close > mandate.terminal_close_at || state.mark) return host(K::WrongDay);

  StrategySnapshot next = clone_native_strategy_state(state);
  DayOutcome outcome;
  if (close < mandate.terminal_close_at) {
    // A day closed at or before the funding moment still enters the feed history, and so helps
    // seed the RSI, but it can never trade.
    const TradeSignal signal = close <= state.funding.binding_at ? TradeSignal(HoldReason::BeforeFunding)
                                                                 : rsi_signal(step.market, now, step.within_tolerance);
    if (const auto* reason = std::get_if<HoldReason>(&signal)) {
      outcome = day_outcome::Hold{*reason};
    } else {
      const Direction direction = std::get<Direction>(signal);
      const Holding held = state.position.holding;
      // True when the signal asks for what is already held: buying base while in base, or selling
      // base while not in base. Both sides false, a sale while in base, compares equal to nothing
      // held and would be false == true, so it goes on to a fill.
      if ((direction == Direction::BuyBase) == (held == Holding::Base)) {
        outcome = day_outcome::Hold{HoldReason::AlreadyPositioned};
      } else {
        const auto [price, half] = TESMIR_TRY(terminal_midpoint(step));
        // plan_fill has four results here. A capacity error becomes a recorded hold, so the day
        // still advances; any other error refuses the whole day; an empty plan is a zero fill; a
        // real plan replaces the position.
        auto fill = plan_fill(state.position, direction, price, half);
        if (!fill && fill.error().kind() == K::InventoryCapacity) {
          outcome = day_outcome::Hold{HoldReason::InventoryCapacity};
        } else if (!fill) {
          return std::unexpected(fill.error());
        } else if (!*fill) {
          outcome = day_outcome::Hold{HoldReason::ZeroFill};
        } else {
          next.position = (*fill)->position;
          outcome = day_outcome::Fill{std::move((*fill)->fill)};
        }
      }
    }
  } else {
    // The terminal close never trades. It fixes the price in the mark and leaves the position as
    // it was, so settlement values what was held after the previous day.
    const auto [value, half] = TESMIR_TRY(terminal_midpoint(step));
    next.mark = TerminalMark{close, value, static_cast<std::uint8_t>(half ? 1 : 0), step.audit};
    // Before maturity only the mark is stored, and settle_native_strategy_terminal finishes later
    // with a revision of its own. At or after maturity both happen in this one revision.
    if (now < mandate.maturity) {
      outcome = day_outcome::Hold{HoldReason::PendingOriginalMaturity};
    } else {
      TerminalOutcome t =
          TESMIR_TRY(compute_terminal_outcome(state.position.base_units, state.position.quote_units, *next.mark, now));
      // The snapshot takes a copy first, because the next line moves the outcome into the record.
      next.terminal = t;
      outcome = day_outcome::Terminal{std::move(t)};
    }
  }

  DayRecord record;
  record.close_at = close;
  record.processed_at = now;
  record.observation = derived;
  record.midnight = step.observation;
  record.audit = step.audit;
  for (std::size_t i = 0; i < 2; ++i) {
    auto d = investment::source_batch_hash(derived.sources[i]);
    if (!d) return market(d.error());
    record.batch_digests[i] = *d;
  }
  auto after = investment::dual_feed_state_digest(step.market);
  if (!after) return market(after.error());
  record.market_digest = *after;
  // Read from the market after this day was accepted, as the market digest above is, while the
  // position is kept both before and after.
  record.rsi = source_rsi_pair(step.market);
  record.position_before = state.position;
  record.position_after = next.position;
  record.outcome = std::move(outcome);

  next.market = step.market;
  next.last_day = close;
  // Tested before adding, since unsigned arithmetic would wrap the revision to zero and make an
  // old revision look current.
  if (state.revision == std::numeric_limits<std::uint64_t>::max()) return host(K::Arithmetic);
  next.revision = state.revision + 1;
  // Hashes the old commitment with the record, so every field of the record must be set by now.
  // The record is moved out only afterwards.
  next.audit_commitment = TESMIR_TRY(day_record_digest(state.audit_commitment, record));
  return std::pair{std::move(next), std::move(record)};
}

// Settles a strategy whose mark was fixed before maturity. It takes no new evidence: the payout
// follows from the stored position, the stored mark and the time given. After 30 days at revision
// 30, this gives revision 31.
Hosted<StrategySnapshot> settle_native_strategy_terminal(const StrategySnapshot& state, std::uint64_t expected_revision,
                                                         std::int64_t now) {
  if (expected_revision != state.revision) return host(K::StaleRevision);
  if (state.terminal) return host(K::AlreadySettled);
  // The time may not run behind the last accepted observation either, because the validator
  // refuses a settlement dated before it.
  if (now < state.mandate.maturity || now < state.market.accepted_at) return invalid("original maturity");
  if (!state.mark) return host(K::AwaitingEvidence);
  TerminalOutcome outcome =
      TESMIR_TRY(compute_terminal_outcome(state.position.base_units, state.position.quote_units, *state.mark, now));
  StrategySnapshot next = clone_native_strategy_state(state);
  // The preimage reads the outcome, so it is built before the outcome is moved into the snapshot.
  auto bytes = terminal_outcome_preimage(state.audit_commitment, outcome);
  if (!bytes) return host(K::Encoding);
  next.audit_commitment = domain_digest(kTerminalDomain, *bytes);
  next.terminal = std::move(outcome);
  if (state.revision == std::numeric_limits<std::uint64_t>::max()) return host(K::Arithmetic);
  next.revision = state.revision + 1;
  return next;
}

// Reads the funding facts from the deed's ledger and gives back copies, since the ledger ends with
// this call. The grant commitment is only carried over here; native_reference_initial_state is
// where it is compared with the mandate digest.
Result<std::pair<FundingBinding, native_qv_cash::Execution>> bind_native_strategy_funding(
    native_qv_cash::Ledger ledger, const StrategyIdentity& identity) {
  const auto& grant = ledger.grant();
  if (!grant) return std::unexpected(storage_error_text("missing grant provenance"));
  const auto& funded = ledger.funding_execution();
  if (!funded) return std::unexpected(storage_error_text("missing native funding execution"));
  const auto& binding_at = ledger.funding_binding_at();
  if (!binding_at) return std::unexpected(storage_error_text("missing native funding binding time"));
  // The ledger must belong to this chain and deed, its execution must have an id and not predate
  // the binding time, and the principal must not be zero.
  if (ledger.identity().chain_domain != identity.chain_domain || ledger.identity().deed_id != identity.deed_id ||
      all_zero(funded->id) || funded->chain_time < *binding_at || ledger.original_principal() == 0)
    return std::unexpected(storage_error_text("invalid native strategy funding provenance"));
  FundingBinding b{identity.chain_domain, identity.deed_id,        grant->grantor, grant->beneficiary,
                   grant->maturity,       grant->grant_commitment, *binding_at};
  return std::pair{b, *funded};
}

// Prefix, chain in hex, a colon, then deed in hex. Changing this layout would leave records stored
// under the old keys unreachable.
std::string strategy_record_key(const StrategyIdentity& identity) {
  return std::string(kStrategyKeyPrefix) + crypto::hex_encode(identity.chain_domain) + ":" +
         crypto::hex_encode(identity.deed_id);
}

TesmirError storage_error_text(std::string_view text) { return TesmirError::Storage(ErrorText(std::string(text))); }

void read_strategy_snapshot(wire::Reader& r, StrategySnapshot& out) { wire::decode_from(r, out); }
void read_stored_event(wire::Reader& r, StoredEvent& out) { wire::decode_from(r, out); }
void read_observation_command(wire::Reader& r, ObservationCommand& out) { wire::decode_from(r, out); }

Hosted<void> validate_stored_strategy(const StrategySnapshot& s, const FundingBinding& f) {
  if (!(s.funding == f)) return invalid("stored funding provenance");
  // Rebuilding the initial state re-checks the mandate and funding and gives the market terms the
  // stored ones must equal.
  const StrategySnapshot initial = TESMIR_TRY(native_reference_initial_state(s.mandate, f));
  if (!(s.market.terms == initial.market.terms)) return invalid("stored market policy");
  if (auto v = investment::validate_dual_feed_snapshot(s.market); !v) return market(v.error());
  // The next sequence doubles as the count of accepted days, so both histories must have seen
  // exactly that many samples.
  const std::uint64_t n = s.market.next_sequence;
  const auto& first = s.market.histories[0];
  if (first.samples_seen != n || s.market.histories[1].samples_seen != n)
    return invalid("one stored observation per day");
  const std::optional<std::int64_t> last_close =
      first.last_candle ? std::optional<std::int64_t>(first.last_candle->close_at) : std::nullopt;
  if (s.last_day != last_close) return invalid("stored last day");
  if (all_zero(s.audit_commitment)) return invalid("stored audit commitment");
  // With no day accepted nothing may differ from the initial state, the audit commitment included.
  if (n == 0) {
    if (!native_strategy_eq(s, initial)) return invalid("exact initial strategy state");
    return {};
  }
  const std::int64_t accepted_at = s.market.accepted_at;
  const std::int64_t maturity = s.mandate.maturity;
  const std::int64_t terminal_close = s.mandate.terminal_close_at;
  if (accepted_at < f.binding_at) return invalid("stored admission precedes funding");
  // Since last_day equals last_close, this test also guarantees that s.last_day holds a value when
  // it is read next.
  if (!first.last_candle) return invalid("missing stored day");
  const std::int64_t last_day = *s.last_day;
  if (last_day > terminal_close) return invalid("stored day after terminal");
  // The mark must be present exactly when the terminal close has been accepted, neither earlier
  // nor missing afterwards.
  if (s.mark.has_value() != (last_day == terminal_close)) return invalid("terminal mark presence");
  if (!s.mark) {
    if (s.terminal) return invalid("terminal without fixed mark");
    if (s.revision != n) return invalid("stored observation revision");
    return {};
  }
  const TerminalMark& m = *s.mark;
  if (m.at != last_day || m.value == 0) return invalid("stored terminal mark");
  if (!m.audit) return invalid("missing midnight terminal audit");
  if (m.audit->recipe_hash != s.mandate.recipe_hash() || m.value != m.audit->midpoint || m.flag > 1)
    return invalid("stored terminal derivation");
  // A mark without an outcome is possible only if the last day was accepted before maturity, as a
  // later one settles in the same step.
  if (!s.terminal) {
    if (s.revision == n && accepted_at < maturity) return {};
    return invalid("pending original maturity");
  }
  const TerminalOutcome& t = *s.terminal;
  if (t.settled_at < maturity || t.settled_at < accepted_at) return invalid("stored terminal time");
  // The outcome is computed again from the position, mark and settlement time, so a stored payout
  // cannot differ from what those inputs give.
  const TerminalOutcome r =
      TESMIR_TRY(compute_terminal_outcome(s.position.base_units, s.position.quote_units, m, t.settled_at));
  if (!(t == r)) return invalid("stored terminal computation");
  // Two routes lead to a settled state. With 30 days, settling on the last day itself leaves
  // revision 30, while a separate settlement after maturity makes it 31.
  std::uint64_t expected = n;
  if (accepted_at < maturity) {
    if (n == std::numeric_limits<std::uint64_t>::max()) return host(K::Arithmetic);
    expected = n + 1;
  }
  if (s.revision != expected) return invalid("stored terminal revision");
  // When the last day arrived at or after maturity it settled itself, so the two times must be the
  // same.
  if (accepted_at >= maturity && t.settled_at != accepted_at) return invalid("same-event terminal time");
  return {};
}

Hosted<std::size_t> stored_strategy_size(const StrategySnapshot& s, std::size_t budget) {
  const std::size_t size = wire::encoded_size(s);
  if (size > budget) return host(K::Encoding);
  return size;
}

Hosted<Bytes> encode_stored_strategy(const StrategySnapshot& s, const FundingBinding& f) {
  // Validation comes first, so a state the transitions could not have reached is never written,
  // whatever its size.
  TESMIR_TRY(validate_stored_strategy(s, f));
  TESMIR_TRY(stored_strategy_size(s, kSnapshotByteBound));
  return wire::encode(s);
}

Result<std::size_t> stored_event_size(const StoredEvent& event, std::size_t budget) {
  const std::size_t size = wire::encoded_size(event);
  if (size > budget) return std::unexpected(strategy_encoding_limit());
  return size;
}

Result<std::size_t> observation_command_size(const ObservationCommand& command, std::size_t budget) {
  const std::size_t size = wire::encoded_size(command);
  if (size > budget) return std::unexpected(strategy_encoding_limit());
  return size;
}

Result<Bytes> encode_stored_event(const StoredEvent& event) { return bounded_record(event); }
Result<Bytes> encode_observation_command(const ObservationCommand& command) { return bounded_record(command); }

}  // namespace tesmir::native_strategy
