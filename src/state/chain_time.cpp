/*
 * Keeps the ledger's clock and bounds vertex timestamps against it. The stored high-water mark is
 * the shared state: it only rises here, and the effective chain time is the greatest of it and two
 * timestamps passed in. The window check reads the stored parents instead, and uses the mark only
 * through the heartbeat allowance, which is worked out beforehand and passed in as a flag.
 */
#include "state/chain_time.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/actions/child_chains.hpp"
#include "core/result.hpp"
#include "dag/vertex.hpp"
#include "state/db_impl.hpp"
#include "state/stores/admission_bands.hpp"

namespace tesmir::state {

Result<Timestamp> StateDb::chain_time_high_water() const {
  auto raw = TESMIR_TRY(get_meta(kChainTimeHighWaterKey));
  // A store that has no mark yet starts at zero; a read that fails is an error, not a zero.
  if (!raw) return Timestamp{0};
  if (raw->size() != 8)
    return fail(storage(fmt::format(
        "`chain_time_high_water` is present but is {} bytes; its only writer stores 8 big-endian bytes and the "
        "import gate refuses any other width. Refusing rather than silently reading ZERO, which would drop this "
        "node's clock to `max(parent_max, tx.timestamp)` and stop maturing schedules the fleet matures.",
        raw->size())));
  std::uint64_t v = 0;
  // Most significant byte first, the reverse of be64: final bytes 01 02 after six zeros give 258.
  for (auto byte : *raw) v = (v << 8) | byte;
  return static_cast<Timestamp>(v);
}

Result<void> StateDb::raise_chain_time_high_water(Timestamp chain_time) {
  // A malformed mark fails here, so it is never overwritten by a raise.
  auto mark = TESMIR_TRY(chain_time_high_water());
  if (chain_time <= mark) return {};
  return put_meta(kChainTimeHighWaterKey, be64(static_cast<std::uint64_t>(chain_time)));
}

Result<Timestamp> StateDb::effective_chain_time(Timestamp parent_max, Timestamp ts) const {
  auto mark = TESMIR_TRY(chain_time_high_water());
  return std::max({mark, parent_max, ts});
}

// Parents not stored are skipped, so the result can be shorter than the input and its positions
// need not match. A parent listed twice counts twice, which can move the median.
Result<std::vector<Timestamp>> StateDb::parent_timestamps(std::span<const TxId> parents) const {
  std::vector<Timestamp> out;
  out.reserve(parents.size());
  for (const auto& p : parents) {
    auto v = TESMIR_TRY(get_vertex(p));
    if (v) out.push_back(v->transaction.timestamp);
  }
  return out;
}

Result<Timestamp> StateDb::parent_max_timestamp(const Transaction& tx) const {
  auto ts = TESMIR_TRY(parent_timestamps(tx.parents));
  // Falls back to the transaction's own timestamp, where validate_vertex_timestamp answers 0.
  if (ts.empty()) return tx.timestamp;
  return *std::max_element(ts.begin(), ts.end());
}

bool is_heartbeat_clock_vertex(std::span<const Action> actions) {
  // all_of is true of an empty range, so without this a vertex with no actions would pass.
  if (actions.empty()) return false;
  return std::all_of(actions.begin(), actions.end(), [](const Action& a) {
    const auto* rec = a.get_if<ChildChainRecord>();
    return rec && rec->namespace_ == "heartbeat";
  });
}

Result<void> check_vertex_timestamp_cap(Timestamp ts) {
  if (static_cast<std::uint64_t>(ts) > MAX_VERTEX_TIMESTAMP)
    return fail(TesmirError::TimestampTooFarInFuture(ts, 0, static_cast<std::int64_t>(MAX_VERTEX_TIMESTAMP)));
  return {};
}

Result<bool> heartbeat_allowance(const StateDb& db, const Transaction& tx) {
  if (!is_heartbeat_clock_vertex(tx.actions)) return false;
  auto now = TESMIR_TRY(db.chain_time_high_water());
  auto active = TESMIR_TRY(state::heartbeat_rail_active(db, now));
  return !active;
}

Result<Timestamp> validate_vertex_timestamp(const StateDb& db, const Transaction& tx, bool allowance) {
  if (tx.parents.empty()) return Timestamp{0};
  auto stamps = TESMIR_TRY(db.parent_timestamps(tx.parents));
  if (stamps.empty()) return Timestamp{0};
  // Read and validated with the other bound; every timestamp it could refuse already lies
  // below the parents' median, which is refused first.
  TESMIR_TRY(state::read_sealed_admission_band(db, "max_past_drift_seconds"));

  // Wide arithmetic throughout: stored timestamps may lie anywhere in the signed range.
  using Wide = __int128;
  std::vector<Timestamp> sorted = stamps;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // An even count takes the midpoint rounded down: 100 and 105 give 102.
  const Wide median = n % 2 == 1 ? Wide{sorted[n / 2]}
                                 : Wide{sorted[n / 2 - 1]} + (Wide{sorted[n / 2]} - Wide{sorted[n / 2 - 1]}) / 2;
  const Timestamp ts = tx.timestamp;
  if (Wide{ts} < median) return fail(TesmirError::TimestampNonMonotonic(ts, static_cast<std::int64_t>(median)));

  auto skew_band = TESMIR_TRY(state::read_sealed_admission_band(db, "max_future_skew_seconds"));
  const std::int64_t skew = skew_band.value_or(300);
  const Timestamp parent_max = sorted.back();
  // With a greatest parent of 1000 and a skew of 300, 1300 passes; 1301 to 15400 needs the
  // allowance.
  if (Wide{ts} > Wide{parent_max} + skew) {
    if (!(allowance && is_heartbeat_clock_vertex(tx.actions)))
      return fail(TesmirError::TimestampTooFarInFuture(ts, parent_max, skew));
    if (Wide{ts} > Wide{parent_max} + HEARTBEAT_MAX_ADVANCE_SECONDS)
      return fail(TesmirError::TimestampTooFarInFuture(ts, parent_max, HEARTBEAT_MAX_ADVANCE_SECONDS));
  }
  // The median alone can admit too old a timestamp: parents 100, 200 and 1000 have median 200, yet
  // 650 is refused for lying below 700.
  if (Wide{ts} < Wide{parent_max} - skew)
    return fail(TesmirError::TimestampTooFarBehindParents(ts, parent_max, skew));
  return parent_max;
}

}  // namespace tesmir::state
