/*
 * Reads the media rules from the store's meta tree on each call and answers with acceptance or a
 * typed refusal; nothing is cached or written here. Admission fetches the enabled schemes once per
 * relic and relies on getting them sorted. The log functions touch no state.
 */
#include "state/engine/media_admission.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/actions/relics.hpp"
#include "core/json/value.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"

namespace tesmir::engine {

namespace {

// The value as JSON, or nothing when absent or undecodable; a store that cannot read it is its
// error, never the sealed set.
Result<std::optional<json::Value>> media_meta_json(const state::StateDb& db, std::string_view key) {
  const std::optional<Bytes> raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<json::Value>{};
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!v) return std::optional<json::Value>{};
  return std::optional<json::Value>(std::move(*v));
}

}  // namespace

Result<std::vector<std::uint16_t>> enabled_media_schemes(const state::StateDb& db) {
  const std::vector<std::uint16_t> sealed = {1};
  const auto v = TESMIR_TRY(media_meta_json(db, "relic_media_schemes_enabled"));
  if (!v || !v->is_array()) return sealed;
  std::vector<std::uint16_t> out;
  for (const json::Value& e : v->as_array()) {
    // One bad element drops the whole list, not just itself: [2, 70000] yields {1}, so scheme 2 is
    // not enabled either.
    if (!e.is_u64() || e.as_u64() > 65'535) return sealed;
    out.push_back(static_cast<std::uint16_t>(e.as_u64()));
  }
  // Admission searches the result by bisection, so the order matters; unique only removes
  // neighbours and must follow the sort. [3, 1, 3] becomes {1, 3}.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<void> admit_relic_media(const state::StateDb& db, std::span<const MediaRef> media) {
  const u128 max_refs = TESMIR_TRY(meta_u128_or(db, "relic_media_max_refs", kDefaultMediaMaxRefs));
  const u128 max_bytes = TESMIR_TRY(meta_u128_or(db, "relic_media_max_bytes", kDefaultMediaMaxBytes));
  // Tested before the scheme list is read; an empty list passes here and skips the loop.
  if (u128{media.size()} > max_refs) return fail(TesmirError::RelicMediaTooManyRefs());
  const auto enabled = TESMIR_TRY(enabled_media_schemes(db));
  std::vector<std::uint16_t> seen;
  for (const MediaRef& m : media) {
    if (u128{m.byte_len} > max_bytes) return fail(TesmirError::RelicMediaOversized());
    if (std::ranges::find(seen, m.media_scheme) != seen.end()) return fail(TesmirError::RelicMediaDuplicateScheme());
    seen.push_back(m.media_scheme);
    if (!std::ranges::binary_search(enabled, m.media_scheme)) return fail(TesmirError::RelicMediaSchemeDisabled());
    // Reached only with an enabled scheme, so a disabled one with this retention reports the
    // scheme instead.
    if (m.retention == MediaRetention::Entombed) return fail(TesmirError::RelicMediaEntombedNotImplemented());
  }
  return {};
}

void log_relic_mint_recorded(const Bytes32& relic_id, std::string_view denomination) {
  // The hex text is built before the logger checks its level, so it costs the same when the line
  // is dropped.
  spdlog::info("{}RelicMint recorded relic_id={} denomination={}", kLogTarget, crypto::hex_encode(relic_id),
               denomination);
}

void log_guardian_resigned(const Bytes32& lock_id) {
  spdlog::info("{}Guardian resigned lock_id={}", kLogTarget, crypto::hex_encode(lock_id));
}

}  // namespace tesmir::engine
