/*
 * Limits how many transactions a sender gets applied per minute of chain time. The check loads the
 * stored window, drops expired entries, tests for room, and only then appends the new time and
 * writes the window back. Reading and testing are separate functions that write nothing, so they
 * can be used without recording a transaction.
 */
#include "state/engine/rate_limit.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/json/value.hpp"
#include "state/db.hpp"
#include "state/engine/meta_bytes.hpp"

namespace tesmir::engine {

Result<std::vector<Timestamp>> tx_rate_window_at(const state::StateDb& db, std::string_view sender,
                                                 Timestamp chain_time) {
  const std::string key = fmt::format("rl:tx:{}", sender);
  auto raw = db.get_meta(key);
  if (!raw) return fail(raw.error());
  std::vector<Timestamp> window;
  // No stored value means an empty window, unlike a value that fails to decode, which is an error.
  if (*raw) {
    auto undecodable = [&](std::string_view why) {
      return fail(TesmirError::Storage(ErrorText(fmt::format(
          "transaction rate-limit window for {} is present but does not decode ({}); refusing rather than reading "
          "it as an empty window and admitting past the per-minute ceiling",
          sender, why))));
    };
    auto v = json::parse(meta_text(**raw));
    if (!v) return undecodable(v.error().to_string());
    if (!v->is_array()) return undecodable("expected a JSON array of integers");
    for (const auto& e : v->as_array()) {
      // Unsigned values above INT64_MAX are refused, since the cast would turn them negative and
      // they would drop out as expired.
      if (e.is_i64()) window.push_back(e.as_i64());
      else if (e.is_u64() && e.as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
        window.push_back(static_cast<Timestamp>(e.as_u64()));
      else return undecodable("expected a JSON array of 64-bit integers");
    }
  }
  // An entry exactly 60 seconds old has left the window; later entries (a vertex dated
  // before an earlier one) stay and count.
  const Timestamp horizon = chain_time - TX_RATE_WINDOW_SECONDS;
  // Times need not be in order, so each entry is tested rather than cutting at the first live one.
  std::vector<Timestamp> kept;
  for (Timestamp t : window)
    if (t > horizon) kept.push_back(t);
  return kept;
}

// A limit of 0 refuses even an empty window.
Result<void> tx_rate_window_has_room(std::size_t counted, std::uint64_t limit) {
  if (counted >= limit) return fail(TesmirError::RateLimitExceeded());
  return {};
}

// With limit 2, chain time 1000 and stored [930,940,990], the horizon is 940, so only 990 stays; 1
// is below 2 and [990,1000] is written. A refusal returns before the write.
Result<void> check_tx_rate_limit_window(state::StateDb& db, std::uint64_t limit, std::string_view sender,
                                        Timestamp chain_time) {
  std::vector<Timestamp> kept = TESMIR_TRY(tx_rate_window_at(db, sender, chain_time));
  if (auto room = tx_rate_window_has_room(kept.size(), limit); !room) return room;
  kept.push_back(chain_time);
  std::string text = "[";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(kept[i]);
  }
  text += ']';
  return db.put_meta(fmt::format("rl:tx:{}", sender), text_bytes(text));
}

}  // namespace tesmir::engine
