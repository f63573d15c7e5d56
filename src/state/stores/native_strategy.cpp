// The committed strategy loader. It reads at most the sidecar, two events and two execution
// records, decodes two snapshots and replays exactly one transition, so a load costs the same
// at every revision; a record that is missing or disagrees is reported by name, never skipped
// or repaired, and a strategy whose records fail stays unable to advance.
#include "state/stores/native_strategy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/records/frame.hpp"

namespace tesmir::state {

namespace ns = native_strategy;

namespace {

using ns::StrategyHostError;

TesmirError storage(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }
// Wrapped as std::unexpected, the error converts to a Result of whatever type the calling function
// returns.
std::unexpected<TesmirError> refuse(std::string text) { return std::unexpected(storage(std::move(text))); }

// In these records 32 zero bytes stand for "no digest" or "no id"; the loader uses this to require
// a link or to require its absence.
bool all_zero(const Bytes32& b) { return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; }); }

// The sizes are compared first because std::equal is given only the end of `a` and would run past
// a shorter `b`.
bool same_bytes(std::span<const std::uint8_t> a, const Bytes& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Decodes a whole record: a short input or a bad field, and any byte left over, fail with the
// decoder's text behind "strategy decoding: ".
template <class T>
Result<T> decode_whole(std::span<const std::uint8_t> bytes) {
  wire::Reader r(bytes);
  T out{};
  wire::decode_from(r, out);
  if (!r.ok()) return refuse("strategy decoding: " + r.error());
  if (r.remaining() != 0) return refuse("strategy decoding: " + std::string(records::kTrailingBytesText));
  return out;
}

std::string hex(const Bytes32& b) { return crypto::hex_encode(b); }


}  // namespace

// The sequence is padded to 20 digits, the length of the largest 64-bit value, so the keys of one
// deed sort as text in sequence order. Sequence 7 ends the key as 00000000000000000007.
std::string strategy_event_key(const Bytes32& chain, const Bytes32& deed, std::uint64_t sequence) {
  return fmt::format("{}{}:{}:{:020}", kStrategyEventPrefix, hex(chain), hex(deed), sequence);
}

std::string strategy_execution_key(const Bytes32& chain, const Bytes32& tx_id) {
  return std::string(kStrategyExecutionPrefix) + hex(chain) + ":" + hex(tx_id);
}

Result<Bytes> encode_strategy_sidecar(const StrategySidecar& sidecar) {
  // The size is measured before encoding, so an oversized sidecar is refused without building its
  // bytes.
  if (wire::encoded_size(sidecar) > ns::kRecordByteBound) return std::unexpected(ns::strategy_encoding_limit());
  return wire::encode(sidecar);
}

// Accepts only the one byte form the encoder would produce. The decoded sidecar is encoded again
// and compared with the input, because digests are taken over raw bytes and a second spelling of
// the same values would hash differently.
Result<StrategySidecar> decode_strategy_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > ns::kRecordByteBound) return refuse("strategy bytes outside bound");
  StrategySidecar sidecar = TESMIR_TRY(decode_whole<StrategySidecar>(bytes));
  const Bytes again = TESMIR_TRY(encode_strategy_sidecar(sidecar));
  if (!same_bytes(bytes, again)) return refuse("noncanonical strategy bytes");
  return sidecar;
}

// Turns stored bytes into a snapshot that has passed three gates: it decodes fully within the byte
// bound, it is valid for this funding, and it re-encodes to the same bytes. The loader runs both
// the current and the preceding snapshot through here before comparing them.
ns::Hosted<ns::StrategySnapshot> load_strategy_snapshot(std::span<const std::uint8_t> bytes,
                                                        const ns::FundingBinding& funding) {
  if (bytes.empty() || bytes.size() > ns::kSnapshotByteBound)
    return std::unexpected(StrategyHostError::invalid("stored strategy byte bound"));
  wire::Reader r(bytes, wire::ReadMode::Bounded);
  ns::StrategySnapshot s;
  ns::read_strategy_snapshot(r, s);
  if (!r.ok() || r.remaining() != 0) return std::unexpected(StrategyHostError(StrategyHostError::Kind::Encoding));
  // Validation comes before the size check and re-encoding, which rely on the snapshot already
  // being valid.
  TESMIR_TRY(ns::validate_stored_strategy(s, funding));
  // Validation has just passed, so the canonical writer's own validation would give the same
  // answer; its bounded write alone decides the bytes.
  TESMIR_TRY(ns::stored_strategy_size(s, ns::kSnapshotByteBound));
  if (!same_bytes(bytes, wire::encode(s))) return std::unexpected(StrategyHostError::invalid("canonical stored strategy"));
  return s;
}

// Same round trip as the sidecar decoder: an event whose re-encoding differs from its stored bytes
// is refused, so its digest over the raw bytes stands for exactly these fields.
Result<ns::StoredEvent> decode_strategy_event(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > ns::kRecordByteBound) return refuse("strategy bytes outside bound");
  ns::StoredEvent event = TESMIR_TRY(decode_whole<ns::StoredEvent>(bytes));
  const Bytes again = TESMIR_TRY(ns::encode_stored_event(event));
  if (!same_bytes(bytes, again)) return refuse("noncanonical strategy bytes");
  return event;
}

namespace {

// The latest event's effect replayed on the preceding snapshot; the audit digest it yields.
Result<Bytes32> replay_terminal(const ns::StrategySnapshot& current, const ns::StrategySnapshot& preceding,
                                const ns::StoredEvent& event, const ns::TerminalOutcome& outcome) {
  const std::string linkage = "strategy retained maturity linkage differs";
  // The outcome is held both in the event and in the current snapshot. The two must be equal and
  // settled at the event's execution time, and `terminal` is tested first because it is
  // dereferenced next.
  if (!current.terminal || !(*current.terminal == outcome) || outcome.settled_at != event.executed_at)
    return refuse(linkage);
  // At the maximum the + 1 below would wrap to 0, so that case gets its own overflow error.
  if (current.market.next_sequence == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(ns::strategy_revision_overflow());
  // A settled strategy's revision is one above the market's next sequence: with next_sequence 4,
  // only revision 5 passes.
  if (current.market.next_sequence + 1 != current.revision) return refuse(linkage);
  // Settling the preceding snapshot again must reproduce the whole current snapshot, so a change
  // to any compared field shows up even when the digests were rewritten to match.
  auto settled = ns::settle_native_strategy_terminal(preceding, preceding.revision, event.executed_at);
  if (!settled) return refuse("retained maturity transition: " + settled.error().debug());
  if (!ns::native_strategy_eq(*settled, current)) return refuse("retained original maturity transition differs");
  // The preceding audit commitment is part of the preimage, which chains this digest to the
  // history before it.
  const Bytes preimage = TESMIR_TRY(ns::terminal_outcome_preimage(event.preceding_audit_commitment, outcome));
  return ns::domain_digest(ns::kTerminalDomain, preimage);
}

// Checks that the stored day record agrees with the current snapshot, then verifies the midnight
// evidence and applies the day to the preceding snapshot. Both the resulting snapshot and the
// resulting day record must equal the stored ones before the audit digest is computed.
Result<Bytes32> replay_midnight(const ns::StrategySnapshot& current, const ns::StrategySnapshot& preceding,
                                const ns::StoredEvent& event, const ns::stored_effect::Midnight& effect) {
  const std::string linkage = "strategy retained midnight linkage differs";
  const ns::DayRecord& day = effect.day;
  if (day.processed_at != event.executed_at) return refuse(linkage);
  if (!(day.position_after == current.position)) return refuse(linkage);
  // The digest function takes a validated market snapshot, so the current market has to pass
  // validation before it can be compared with the digest in the day record.
  auto validated = investment::validated_dual_feed_snapshot(current.market);
  if (!validated) return refuse("market state: " + validated.error().text());
  auto digest = ns::market_state_digest(std::move(*validated));
  if (!digest) return refuse("market state: " + digest.error().text());
  if (*digest != day.market_digest) return refuse(linkage);
  // Both parts are required here; `midnight` is dereferenced further down when the observation is
  // verified.
  if (!day.midnight || !day.audit) return refuse(linkage);
  const auto& last = current.market.histories[0].last_candle;
  if (!last) return refuse("missing market candle");
  if (day.close_at != last->close_at) return refuse(linkage);
  auto recipe = ns::midnight_recipe_digest(effect.recipe);
  if (!recipe) return refuse("recipe: " + recipe.error().debug());
  // The recipe travels inside the event, so its digest must equal the one fixed by the mandate
  // before it is used to verify the observation.
  if (*recipe != current.mandate.recipe_hash()) return refuse(linkage);
  // The observation is verified against the market before the day was applied; the current market
  // already includes that day's result.
  auto step = ns::verify_midnight_observation(preceding.mandate, preceding.market, effect.recipe, *day.midnight,
                                              event.executed_at);
  if (!step) return refuse("retained midnight evidence: " + step.error().debug());
  auto applied = ns::apply_native_strategy_day(preceding, preceding.revision, *step, event.executed_at);
  if (!applied) return refuse("retained midnight transition: " + applied.error().debug());
  if (!ns::native_strategy_eq(applied->first, current) || !(applied->second == day))
    return refuse("retained midnight transition differs");
  const Bytes preimage = TESMIR_TRY(ns::day_record_preimage(event.preceding_audit_commitment, day));
  return ns::domain_digest(ns::kDayDomain, preimage);
}

}  // namespace

// An empty result means only that no sidecar is stored under this identity. Once one exists, every
// failed check is an error. The checks run from the sidecar to the current snapshot, its event and
// execution record, then the preceding snapshot and what came before it, and end with the replay.
Result<std::optional<CommittedStrategy>> load_committed_strategy(const StateDb& db, const ns::StrategyIdentity& identity,
                                                                 const ns::FundingBinding& funding,
                                                                 const native_qv_cash::Execution& funding_execution) {
  const auto raw = TESMIR_TRY(db.get_meta(ns::strategy_record_key(identity)));
  if (!raw) return std::optional<CommittedStrategy>{};
  StrategySidecar sidecar = TESMIR_TRY(decode_strategy_sidecar(*raw));
  // Ties the sidecar to the funding execution the caller passed, by id and by time, and requires a
  // last execution that is not earlier than the funding.
  if (sidecar.version != 1 || sidecar.funding_execution_id != funding_execution.id ||
      sidecar.funded_at != funding_execution.chain_time || all_zero(sidecar.last_execution_id) ||
      sidecar.last_executed_at < sidecar.funded_at)
    return refuse("stored strategy native execution mismatch");
  auto current = load_strategy_snapshot(sidecar.snapshot, funding);
  if (!current) return refuse("invalid strategy snapshot: " + current.error().debug());
  const std::uint64_t revision = current->revision;
  // Revision 0 has no event behind it, so there would be nothing to link or replay.
  if (revision == 0) return refuse("empty strategy sidecar must not be persisted");

  const auto event_raw = TESMIR_TRY(db.get_meta(strategy_event_key(identity.chain_domain, identity.deed_id, revision)));
  if (!event_raw) return refuse("strategy event missing");
  const ns::StoredEvent event = TESMIR_TRY(decode_strategy_event(*event_raw));
  const auto execution = TESMIR_TRY(db.get_meta(strategy_execution_key(identity.chain_domain, sidecar.last_execution_id)));
  if (!execution) return refuse("strategy execution record missing");
  // The sidecar, event and execution record must name each other: the digest of the raw event
  // bytes equals the sidecar's last_event_digest, and the execution record is that same digest.
  // Its length is tested before the bytes are compared. The last term works both ways: sequence 1
  // must have a zero preceding state digest, and sequence 2 or later must not.
  const bool linked = event.version == 1 && event.identity == identity && event.sequence == revision &&
                      event.execution_id == sidecar.last_execution_id &&
                      event.executed_at == sidecar.last_executed_at && !all_zero(event.preceding_audit_commitment) &&
                      ns::strategy_event_digest(*event_raw) == sidecar.last_event_digest && execution->size() == 32 &&
                      std::equal(execution->begin(), execution->end(), sidecar.last_event_digest.begin()) &&
                      all_zero(event.preceding_state_digest) == (event.sequence == 1);
  if (!linked) return refuse("strategy state/event/execution linkage differs");

  auto preceding = load_strategy_snapshot(event.preceding_snapshot, funding);
  if (!preceding) return refuse("invalid preceding strategy: " + preceding.error().debug());
  // The maximum is excluded first so the + 1 cannot wrap. An event with sequence 5 needs a
  // preceding snapshot at revision 4, carrying the same mandate and the audit commitment the event
  // names.
  if (preceding->revision == std::numeric_limits<std::uint64_t>::max() || preceding->revision + 1 != event.sequence ||
      event.preceding_audit_commitment != preceding->audit_commitment ||
      !preceding->mandate.eq(current->mandate) ||
      ns::strategy_snapshot_digest(sidecar.snapshot) != event.resulting_snapshot_digest)
    return refuse("strategy preceding state or resulting digest differs");

  // The first event has no earlier event to check against, so its preceding snapshot must equal
  // the initial state derived from the mandate and funding, and its preceding event digest must be
  // zero.
  if (event.sequence == 1) {
    auto initial = ns::native_reference_initial_state(current->mandate, funding);
    if (!initial) return refuse("initial strategy: " + initial.error().debug());
    if (!ns::native_strategy_eq(*preceding, *initial) || !all_zero(event.preceding_event_digest))
      return refuse("strategy initial audit differs");
  } else {
    const auto before_raw =
        TESMIR_TRY(db.get_meta(strategy_event_key(identity.chain_domain, identity.deed_id, event.sequence - 1)));
    if (!before_raw) return refuse("preceding strategy event missing");
    const ns::StoredEvent before = TESMIR_TRY(decode_strategy_event(*before_raw));
    const Bytes32 before_digest = ns::strategy_event_digest(*before_raw);
    // This is the sidecar as it stood after the previous event: same funding fields, the preceding
    // snapshot, and that event's execution and digest. Its digest must equal the state digest
    // recorded in the current event, which proves the old sidecar without storing it.
    const StrategySidecar rebuilt{1, sidecar.funding_execution_id, sidecar.funded_at, event.preceding_snapshot,
                                  before.execution_id, before.executed_at, before_digest};
    const std::string linkage = "strategy preceding event/state/execution linkage differs";
    // Two events may share an execution time, but the earlier one may not be later than its
    // successor.
    if (before.version != 1 || !(before.identity == event.identity) || before.sequence != event.sequence - 1 ||
        all_zero(before.execution_id) || before.executed_at > event.executed_at ||
        ns::strategy_snapshot_digest(event.preceding_snapshot) != before.resulting_snapshot_digest ||
        before_digest != event.preceding_event_digest)
      return refuse(linkage);
    const Bytes rebuilt_bytes = TESMIR_TRY(encode_strategy_sidecar(rebuilt));
    if (ns::strategy_state_digest(rebuilt_bytes) != event.preceding_state_digest) return refuse(linkage);
    const auto before_execution =
        TESMIR_TRY(db.get_meta(strategy_execution_key(identity.chain_domain, before.execution_id)));
    if (!before_execution || before_execution->size() != 32 ||
        !std::equal(before_execution->begin(), before_execution->end(), before_digest.begin()))
      return refuse(linkage);
  }

  Bytes32 audit{};
  // The effect is either a terminal settlement or a midnight; std::get would throw on anything
  // else, so a new kind of effect needs its own branch here.
  if (const auto* t = std::get_if<ns::stored_effect::Terminal>(&event.effect))
    audit = TESMIR_TRY(replay_terminal(*current, *preceding, event, t->outcome));
  else
    audit = TESMIR_TRY(replay_midnight(*current, *preceding, event, std::get<ns::stored_effect::Midnight>(event.effect)));
  // The commitment kept in the snapshot must be the one the replayed event yields from the
  // preceding commitment.
  if (audit != current->audit_commitment) return refuse("strategy retained audit differs");
  // The state digest is taken from the raw sidecar bytes, so moving the snapshot bytes out of
  // `sidecar` does not affect it.
  return std::optional<CommittedStrategy>(
      CommittedStrategy{std::move(*current), std::move(sidecar.snapshot), ns::strategy_state_digest(*raw)});
}

}  // namespace tesmir::state
