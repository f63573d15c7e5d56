// The committed strategy loader. It reads at most the sidecar, two events and two execution
// records, decodes two snapshots and replays exactly one transition, so a load costs the same
// at every revision; a record that is missing or disagrees is reported by name, never skipped
// or repaired, and a strategy whose records fail stays unable to advance.
#include "state/stores/deeds/strategies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/records/frame.hpp"

namespace tesmir::state {

namespace {

TesmirError strategy_storage(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }
std::unexpected<TesmirError> strategy_refusal(std::string text) {
  return std::unexpected(strategy_storage(std::move(text)));
}

// The loader reads an all-zero id or digest as "none": it demands zero where there is no
// predecessor and refuses it where a link must exist.
bool strategy_zero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Sizes are compared first because this form of std::equal takes no end for `b` and would
// otherwise run past it.
bool strategy_same_bytes(std::span<const std::uint8_t> a, const Bytes& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Decodes a whole record: a short input or a bad field, and any byte left over, fail with the
// decoder's text behind "strategy decoding: ".
template <class T>
Result<T> strategy_decode_whole(std::span<const std::uint8_t> bytes) {
  wire::Reader r(bytes);
  T out{};
  wire::decode_from(r, out);
  if (!r.ok()) return strategy_refusal("strategy decoding: " + r.error());
  if (r.remaining() != 0) return strategy_refusal("strategy decoding: " + std::string(records::kTrailingBytesText));
  return out;
}

std::string strategy_hex(const Bytes32& b) { return crypto::hex_encode(b); }

}  // namespace

std::string strategy_event_key(const Bytes32& chain, const Bytes32& deed, std::uint64_t sequence) {
  // The padding covers the largest 64-bit sequence, so a deed's events sort in order. The loader
  // rebuilds this exact text to fetch both the latest event and the one before it.
  return fmt::format("{}{}:{}:{:020}", kStrategyEventPrefix, strategy_hex(chain), strategy_hex(deed), sequence);
}

std::string strategy_execution_key(const Bytes32& chain, const Bytes32& tx_id) {
  // Keyed by chain and execution id without the deed. The loader expects the stored value to be
  // the 32-byte digest of the event which that execution produced.
  return std::string(kStrategyExecutionPrefix) + strategy_hex(chain) + ":" + strategy_hex(tx_id);
}

Result<Bytes> encode_strategy_sidecar(const StrategySidecar& sidecar) {
  // The size is measured before encoding, and against the bound decode_strategy_sidecar uses, so
  // the writer cannot produce a sidecar too large for the reader.
  if (wire::encoded_size(sidecar) > native_strategy::kRecordByteBound)
    return std::unexpected(native_strategy::strategy_encoding_limit());
  return wire::encode(sidecar);
}

Result<StrategySidecar> decode_strategy_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > native_strategy::kRecordByteBound)
    return strategy_refusal("strategy bytes outside bound");
  StrategySidecar sidecar = TESMIR_TRY(strategy_decode_whole<StrategySidecar>(bytes));
  const Bytes again = TESMIR_TRY(encode_strategy_sidecar(sidecar));
  // Encoding the decoded value again must give back the input exactly. Each sidecar value thus has
  // one accepted byte form, which the digests taken over raw bytes depend on.
  if (!strategy_same_bytes(bytes, again)) return strategy_refusal("noncanonical strategy bytes");
  return sidecar;
}

native_strategy::Hosted<native_strategy::StrategySnapshot> load_strategy_snapshot(
    std::span<const std::uint8_t> bytes, const native_strategy::FundingBinding& funding) {
  if (bytes.empty() || bytes.size() > native_strategy::kSnapshotByteBound)
    return std::unexpected(native_strategy::StrategyHostError::invalid("stored strategy byte bound"));
  wire::Reader r(bytes, wire::ReadMode::Bounded);
  native_strategy::StrategySnapshot s;
  native_strategy::read_strategy_snapshot(r, s);
  // Short input, a bad field and leftover bytes all end in the same Encoding kind; the reader's
  // own text is not kept.
  if (!r.ok() || r.remaining() != 0)
    return std::unexpected(native_strategy::StrategyHostError(native_strategy::StrategyHostError::Kind::Encoding));
  // Checks the decoded state against the funding it is said to come from, before any comparison of
  // bytes.
  TESMIR_TRY(native_strategy::validate_stored_strategy(s, funding));
  // Validation has just passed, so the canonical writer's own validation would give the same
  // answer; its bounded write alone decides the bytes.
  TESMIR_TRY(native_strategy::stored_strategy_size(s, native_strategy::kSnapshotByteBound));
  // The bounded size check has passed by now, so this encoding cannot outgrow the snapshot bound.
  if (!strategy_same_bytes(bytes, wire::encode(s)))
    return std::unexpected(native_strategy::StrategyHostError::invalid("canonical stored strategy"));
  return s;
}

Result<native_strategy::StoredEvent> decode_strategy_event(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > native_strategy::kRecordByteBound)
    return strategy_refusal("strategy bytes outside bound");
  native_strategy::StoredEvent event = TESMIR_TRY(strategy_decode_whole<native_strategy::StoredEvent>(bytes));
  // Goes through the event's own encoder, whose failure is passed on as it is, before the byte
  // comparison.
  const Bytes again = TESMIR_TRY(native_strategy::encode_stored_event(event));
  if (!strategy_same_bytes(bytes, again)) return strategy_refusal("noncanonical strategy bytes");
  return event;
}

namespace {

// The latest event's effect replayed on the preceding snapshot; the audit digest it yields.
Result<Bytes32> strategy_replay_terminal(const native_strategy::StrategySnapshot& current,
                                         const native_strategy::StrategySnapshot& preceding,
                                         const native_strategy::StoredEvent& event,
                                         const native_strategy::TerminalOutcome& outcome) {
  const std::string linkage = "strategy retained maturity linkage differs";
  // Presence is tested before the outcome is dereferenced. The outcome in the snapshot, the one in
  // the event and the execution time all have to agree.
  if (!current.terminal || !(*current.terminal == outcome) || outcome.settled_at != event.executed_at)
    return strategy_refusal(linkage);
  // At the maximum, the addition below would wrap to 0, so this case gets its own overflow error.
  if (current.market.next_sequence == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(native_strategy::strategy_revision_overflow());
  // After a settlement the market's next sequence must lag the revision by one: a strategy settled
  // at revision 6 has to show next_sequence 5.
  if (current.market.next_sequence + 1 != current.revision) return strategy_refusal(linkage);
  // Runs the settlement again from the preceding snapshot at the event's recorded time, not the
  // present one, so the result can be compared with the stored state in full.
  auto settled = native_strategy::settle_native_strategy_terminal(preceding, preceding.revision, event.executed_at);
  if (!settled) return strategy_refusal("retained maturity transition: " + settled.error().debug());
  if (!native_strategy::native_strategy_eq(*settled, current))
    return strategy_refusal("retained original maturity transition differs");
  // The preimage takes in the preceding audit commitment, so each audit digest depends on the one
  // before it. The caller compares the result with the commitment in the current snapshot.
  const Bytes preimage =
      TESMIR_TRY(native_strategy::terminal_outcome_preimage(event.preceding_audit_commitment, outcome));
  return native_strategy::domain_digest(native_strategy::kTerminalDomain, preimage);
}

Result<Bytes32> strategy_replay_midnight(const native_strategy::StrategySnapshot& current,
                                         const native_strategy::StrategySnapshot& preceding,
                                         const native_strategy::StoredEvent& event,
                                         const native_strategy::stored_effect::Midnight& effect) {
  const std::string linkage = "strategy retained midnight linkage differs";
  const native_strategy::DayRecord& day = effect.day;
  // The links that need only stored fields are tested first; checking the evidence and replaying
  // the day come after them.
  if (day.processed_at != event.executed_at) return strategy_refusal(linkage);
  if (!(day.position_after == current.position)) return strategy_refusal(linkage);
  auto validated = investment::validated_dual_feed_snapshot(current.market);
  if (!validated) return strategy_refusal("market state: " + validated.error().text());
  auto digest = native_strategy::market_state_digest(std::move(*validated));
  if (!digest) return strategy_refusal("market state: " + digest.error().text());
  // Ties the day record to the market now stored: the digest is recomputed from the validated
  // feeds, not taken from the event.
  if (*digest != day.market_digest) return strategy_refusal(linkage);
  // `midnight` is dereferenced further down and has to exist by then; `audit` is only required to
  // be present.
  if (!day.midnight || !day.audit) return strategy_refusal(linkage);
  const auto& last = current.market.histories[0].last_candle;
  if (!last) return strategy_refusal("missing market candle");
  // The day's close is compared with the last candle of the first history alone.
  if (day.close_at != last->close_at) return strategy_refusal(linkage);
  auto recipe = native_strategy::midnight_recipe_digest(effect.recipe);
  if (!recipe) return strategy_refusal("recipe: " + recipe.error().debug());
  // The recipe travels in the event, so it must hash to the one the mandate names before it is
  // used to verify evidence.
  if (*recipe != current.mandate.recipe_hash()) return strategy_refusal(linkage);
  // Verified against the preceding market, the state the observation was made on; the current
  // market already contains this day.
  auto step = native_strategy::verify_midnight_observation(preceding.mandate, preceding.market, effect.recipe,
                                                           *day.midnight, event.executed_at);
  if (!step) return strategy_refusal("retained midnight evidence: " + step.error().debug());
  auto applied = native_strategy::apply_native_strategy_day(preceding, preceding.revision, *step, event.executed_at);
  if (!applied) return strategy_refusal("retained midnight transition: " + applied.error().debug());
  // The replay yields a snapshot and a day record, and both must match: equal snapshots with a
  // different day record are still refused.
  if (!native_strategy::native_strategy_eq(applied->first, current) || !(applied->second == day))
    return strategy_refusal("retained midnight transition differs");
  // Chained on the preceding commitment like a settlement, but hashed under the day domain, so the
  // two kinds of audit digest stay apart.
  const Bytes preimage = TESMIR_TRY(native_strategy::day_record_preimage(event.preceding_audit_commitment, day));
  return native_strategy::domain_digest(native_strategy::kDayDomain, preimage);
}

}  // namespace

Result<std::optional<CommittedStrategy>> load_committed_strategy(const StateDb& db,
                                                                 const native_strategy::StrategyIdentity& identity,
                                                                 const native_strategy::FundingBinding& funding,
                                                                 const native_qv_cash::Execution& funding_execution) {
  const auto raw = TESMIR_TRY(db.get_meta(native_strategy::strategy_record_key(identity)));
  // The only path that returns an empty result. Once a sidecar exists, anything missing behind it
  // is an error.
  if (!raw) return std::optional<CommittedStrategy>{};
  StrategySidecar sidecar = TESMIR_TRY(decode_strategy_sidecar(*raw));
  // The sidecar must name the funding execution the caller supplied, with the same time. The last
  // execution may share the funding's timestamp but cannot precede it.
  if (sidecar.version != 1 || sidecar.funding_execution_id != funding_execution.id ||
      sidecar.funded_at != funding_execution.chain_time || strategy_zero(sidecar.last_execution_id) ||
      sidecar.last_executed_at < sidecar.funded_at)
    return strategy_refusal("stored strategy native execution mismatch");
  auto current = load_strategy_snapshot(sidecar.snapshot, funding);
  if (!current) return strategy_refusal("invalid strategy snapshot: " + current.error().debug());
  const std::uint64_t revision = current->revision;
  // The revision doubles as the sequence of the latest event, and sequences start at 1, so
  // revision 0 has no event to load.
  if (revision == 0) return strategy_refusal("empty strategy sidecar must not be persisted");

  const auto event_raw = TESMIR_TRY(db.get_meta(strategy_event_key(identity.chain_domain, identity.deed_id, revision)));
  if (!event_raw) return strategy_refusal("strategy event missing");
  const native_strategy::StoredEvent event = TESMIR_TRY(decode_strategy_event(*event_raw));
  const auto execution =
      TESMIR_TRY(db.get_meta(strategy_execution_key(identity.chain_domain, sidecar.last_execution_id)));
  if (!execution) return strategy_refusal("strategy execution record missing");
  // Sidecar, event and execution record must name each other. The size test stands before
  // std::equal because that call reads as many digest bytes as the record has. The last clause
  // compares two truth values: the preceding state digest has to be zero at sequence 1 and nonzero
  // at every later one.
  const bool linked =
      event.version == 1 && event.identity == identity && event.sequence == revision &&
      event.execution_id == sidecar.last_execution_id && event.executed_at == sidecar.last_executed_at &&
      !strategy_zero(event.preceding_audit_commitment) &&
      native_strategy::strategy_event_digest(*event_raw) == sidecar.last_event_digest && execution->size() == 32 &&
      std::equal(execution->begin(), execution->end(), sidecar.last_event_digest.begin()) &&
      strategy_zero(event.preceding_state_digest) == (event.sequence == 1);
  if (!linked) return strategy_refusal("strategy state/event/execution linkage differs");

  auto preceding = load_strategy_snapshot(event.preceding_snapshot, funding);
  if (!preceding) return strategy_refusal("invalid preceding strategy: " + preceding.error().debug());
  // The maximum is excluded before 1 is added, so the sum cannot wrap. Event 5 therefore needs a
  // preceding snapshot at revision 4, under the same mandate, and must record the digest of the
  // snapshot now in the sidecar.
  if (preceding->revision == std::numeric_limits<std::uint64_t>::max() || preceding->revision + 1 != event.sequence ||
      event.preceding_audit_commitment != preceding->audit_commitment || !preceding->mandate.eq(current->mandate) ||
      native_strategy::strategy_snapshot_digest(sidecar.snapshot) != event.resulting_snapshot_digest)
    return strategy_refusal("strategy preceding state or resulting digest differs");

  if (event.sequence == 1) {
    // The first event has no earlier record to check against, so its preceding snapshot must equal
    // the initial state derived from the mandate and the funding.
    auto initial = native_strategy::native_reference_initial_state(current->mandate, funding);
    if (!initial) return strategy_refusal("initial strategy: " + initial.error().debug());
    if (!native_strategy::native_strategy_eq(*preceding, *initial) || !strategy_zero(event.preceding_event_digest))
      return strategy_refusal("strategy initial audit differs");
  } else {
    // Subtracting 1 cannot underflow: the sequence equals a nonzero revision and is not 1, so it
    // is at least 2.
    const auto before_raw =
        TESMIR_TRY(db.get_meta(strategy_event_key(identity.chain_domain, identity.deed_id, event.sequence - 1)));
    if (!before_raw) return strategy_refusal("preceding strategy event missing");
    const native_strategy::StoredEvent before = TESMIR_TRY(decode_strategy_event(*before_raw));
    const Bytes32 before_digest = native_strategy::strategy_event_digest(*before_raw);
    // Rebuilds the sidecar as it stood before the latest event, from the event's preceding
    // snapshot and the earlier event's execution. The values are given by position, so they have
    // to follow the struct's field order.
    const StrategySidecar rebuilt{1,
                                  sidecar.funding_execution_id,
                                  sidecar.funded_at,
                                  event.preceding_snapshot,
                                  before.execution_id,
                                  before.executed_at,
                                  before_digest};
    const std::string linkage = "strategy preceding event/state/execution linkage differs";
    // Two successive events may share an execution time, but the earlier one may not be later. The
    // snapshot digest joins the earlier event's result to the later event's starting point.
    if (before.version != 1 || !(before.identity == event.identity) || before.sequence != event.sequence - 1 ||
        strategy_zero(before.execution_id) || before.executed_at > event.executed_at ||
        native_strategy::strategy_snapshot_digest(event.preceding_snapshot) != before.resulting_snapshot_digest ||
        before_digest != event.preceding_event_digest)
      return strategy_refusal(linkage);
    const Bytes rebuilt_bytes = TESMIR_TRY(encode_strategy_sidecar(rebuilt));
    // The latest event recorded the digest of the whole preceding sidecar, so one wrong field in
    // the rebuilt copy shows up here.
    if (native_strategy::strategy_state_digest(rebuilt_bytes) != event.preceding_state_digest)
      return strategy_refusal(linkage);
    const auto before_execution =
        TESMIR_TRY(db.get_meta(strategy_execution_key(identity.chain_domain, before.execution_id)));
    // The earlier execution record must hold the earlier event's digest. Checking ends with this
    // predecessor, which keeps the number of records read fixed.
    if (!before_execution || before_execution->size() != 32 ||
        !std::equal(before_execution->begin(), before_execution->end(), before_digest.begin()))
      return strategy_refusal(linkage);
  }

  Bytes32 audit{};
  // The effect selects which transition is replayed. Anything but a settlement is taken as a
  // midnight day, and std::get throws if the variant holds neither.
  if (const auto* t = std::get_if<native_strategy::stored_effect::Terminal>(&event.effect))
    audit = TESMIR_TRY(strategy_replay_terminal(*current, *preceding, event, t->outcome));
  else
    audit = TESMIR_TRY(strategy_replay_midnight(*current, *preceding, event,
                                                std::get<native_strategy::stored_effect::Midnight>(event.effect)));
  // The commitment in the current snapshot is accepted only if the replay arrives at the same
  // digest.
  if (audit != current->audit_commitment) return strategy_refusal("strategy retained audit differs");
  // The state digest covers the stored sidecar bytes in `raw`, so moving the snapshot out of the
  // decoded sidecar does not affect it. The same function checks preceding_state_digest above.
  return std::optional<CommittedStrategy>(CommittedStrategy{std::move(*current), std::move(sidecar.snapshot),
                                                            native_strategy::strategy_state_digest(*raw)});
}

}  // namespace tesmir::state
