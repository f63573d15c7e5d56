// The shared market forms: one writer per record, each the exact layout peers hash, and the
// RSI window arithmetic that the anchor strategy and the dual feed must compute alike.
#include "investment/market_forms.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <variant>

#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"

namespace tesmir::investment {

// Chain id 4, network 1 and kind tag 4 make 9 bytes; a token adds its 20-byte contract for 29.
// Must stay in step with encode_asset_id.
std::size_t asset_id_size(const AssetId& a) { return std::holds_alternative<asset_kind::Token>(a.kind) ? 29 : 9; }

void encode_asset_id(Bytes& out, const AssetId& a) {
  FormWriter w(out);
  w.u32(a.chain_id);
  w.u8(a.network);
  // The tag is the variant's alternative position, so reordering the alternatives would change the
  // bytes and every digest over them.
  w.u32(static_cast<std::uint32_t>(a.kind.index()));
  if (const auto* t = std::get_if<asset_kind::Token>(&a.kind)) w.bytes(t->contract);
}

std::size_t feed_policy_size(const FeedPolicy& f) {
  // Fixed part: two 32-byte ids, the 8-byte key count, 1 for the threshold, and 4 + 4 + 8 + 4 for
  // the candle fields, 93 in all. One 1312-byte key brings it to 1413.
  std::size_t n = 93;
  for (const Bytes& k : f.public_keys) n += 8 + k.size();
  return n;
}

void encode_feed_policy(Bytes& out, const FeedPolicy& f) {
  FormWriter w(out);
  w.bytes(f.source_id);
  w.bytes(f.feed_id);
  w.u64(f.public_keys.size());
  for (const Bytes& k : f.public_keys) w.byte_string(k);
  w.u8(f.threshold);
  w.u32(f.candle_period_secs);
  w.u32(f.close_offset_secs);
  w.i64(f.first_close_at);
  w.u32(f.max_age_secs);
}

bool same_asset(const AssetId& a, const AssetId& b) {
  // Comparing the variants checks the alternative first, so a native asset never equals a token.
  return a.chain_id == b.chain_id && a.network == b.network && a.kind == b.kind;
}

bool all_zero(const Id& id) { return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }); }

FeedPolicyFault feed_policy_fault(const FeedPolicy& f) {
  if (f.public_keys.empty() || f.public_keys.size() > MAX_ORACLE_KEYS || f.threshold < 1 ||
      f.threshold > f.public_keys.size())
    return FeedPolicyFault::Quorum;
  // Runs after the key count is bounded at 16, so this pairwise search stays small. A repeated key
  // is refused because key indexes are what signatures_verify keeps distinct, and one signer could
  // otherwise fill two places in the quorum.
  for (std::size_t i = 0; i < f.public_keys.size(); ++i) {
    if (f.public_keys[i].size() != ORACLE_KEY_BYTES) return FeedPolicyFault::Keys;
    for (std::size_t j = 0; j < i; ++j)
      if (f.public_keys[j] == f.public_keys[i]) return FeedPolicyFault::Keys;
  }
  // candle_aligned compares a remainder with the offset, so an offset equal to the period or above
  // could never match.
  if (f.candle_period_secs < 1 || f.close_offset_secs >= f.candle_period_secs || f.max_age_secs < 1)
    return FeedPolicyFault::Candles;
  return FeedPolicyFault::None;
}

bool signatures_verify(const FeedPolicy& f, const Id& digest, std::span<const OracleSignature> signatures) {
  std::array<bool, 256> used{};
  for (const OracleSignature& sig : signatures) {
    // The range test must stay ahead of the key lookup, and the costly signature check comes last.
    // One bad signature rejects the whole set, even if the rest would meet the threshold.
    if (used[sig.key_index] || sig.key_index >= f.public_keys.size() ||
        !crypto::mldsa44::verify(f.public_keys[sig.key_index], digest, sig.signature))
      return false;
    used[sig.key_index] = true;
  }
  return true;
}

bool candle_aligned(std::int64_t t, std::uint32_t period, std::uint32_t offset) {
  // Refusing a time below the period also removes negatives, so the unsigned cast below keeps the
  // value. With period 3600 and offset 60, 7260 is aligned since 7260 mod 3600 is 60.
  if (period == 0 || t < static_cast<std::int64_t>(period)) return false;
  return static_cast<std::uint64_t>(t) % period == offset;
}

Id tagged_digest(std::string_view tag, std::span<const std::uint8_t> input) {
  // A short preimage is hashed in one call from the stack; the digest is the same either way.
  if (tag.size() + 1 + input.size() <= 1024) {
    // Left uninitialised; only the prefix filled below is hashed. A 27-character tag leaves room
    // for 996 input bytes.
    std::array<std::uint8_t, 1024> buf;
    std::copy(tag.begin(), tag.end(), buf.begin());
    buf[tag.size()] = 0;
    std::copy(input.begin(), input.end(), buf.begin() + static_cast<std::ptrdiff_t>(tag.size() + 1));
    return crypto::blake3(std::span<const std::uint8_t>(buf.data(), tag.size() + 1 + input.size()));
  }
  crypto::Blake3Hasher h;
  // The extra byte is the tag's own terminating zero, so the tag must view a null-terminated
  // string, as a view of a whole literal does.
  h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size() + 1));
  h.update(input);
  return h.finalize();
}

void encode_changes(FormWriter& w, std::span<const Change> changes) {
  w.u64(changes.size());
  for (const Change& c : changes) {
    w.u64(c.gain);
    w.u64(c.loss);
  }
}

RsiWindowFault rsi_window_fault(std::uint16_t rsi_period, std::uint64_t samples_seen,
                                std::span<const Change> recent_changes, u128 average_gain_scaled,
                                u128 average_loss_scaled) {
  if (recent_changes.size() > rsi_period) return RsiWindowFault::Bound;
  for (const Change& c : recent_changes)
    if (c.gain > MAX_CLOSE_PRICE || c.loss > MAX_CLOSE_PRICE || (c.gain != 0 && c.loss != 0))
      return RsiWindowFault::Change;
  // The first candle has no predecessor, so 0 and 1 samples both require an empty window. With
  // period 14, 10 samples require 9 changes and 100 require 14.
  const std::uint64_t seen_changes = samples_seen == 0 ? 0 : samples_seen - 1;
  if (recent_changes.size() != std::min<std::uint64_t>(rsi_period, seen_changes)) return RsiWindowFault::Length;
  if (average_gain_scaled > MAX_RSI_AVERAGE || average_loss_scaled > MAX_RSI_AVERAGE) return RsiWindowFault::Average;
  return RsiWindowFault::None;
}

std::pair<u128, u128> window_averages(std::span<const Change> window, std::uint16_t rsi_period) {
  u128 gains = 0, losses = 0;
  for (const Change& c : window) {
    gains += c.gain;
    losses += c.loss;
  }
  // Divides by the period, not the window length, so it is an average only for a full window, and
  // the period must not be zero. Scaling before dividing keeps the fraction: gains 3 and 0 over
  // period 2 give 1,500,000,000. At most 256 changes of 10^18 scale to 2.56 * 10^29, well inside
  // u128.
  return {gains * RSI_AVERAGE_SCALE / rsi_period, losses * RSI_AVERAGE_SCALE / rsi_period};
}

void update_rsi_averages(std::uint16_t rsi_period, Smoothing smoothing, std::uint64_t samples_seen,
                         std::uint64_t previous_close, std::uint64_t new_close, std::vector<Change>& recent_changes,
                         u128& average_gain_scaled, u128& average_loss_scaled) {
  if (rsi_period == 0) return;  // no window to keep; terms checks refuse such a period
  // Each subtraction is guarded because the closes are unsigned. An unchanged close gives a zero
  // change that still enters the window, since its length must follow the samples seen.
  const std::uint64_t gain = new_close >= previous_close ? new_close - previous_close : 0;
  const std::uint64_t loss = previous_close >= new_close ? previous_close - new_close : 0;
  if (recent_changes.size() >= rsi_period) recent_changes.erase(recent_changes.begin());
  recent_changes.push_back(Change{gain, loss});
  // While warming up, the averages are left as they were passed in.
  if (recent_changes.size() < rsi_period) return;
  // With period 14, the candle arriving at samples_seen 14 fills the window and falls through to
  // the seed below; smoothing starts at 15. The window is still maintained afterwards because
  // rsi_window_fault checks its length.
  if (smoothing == Smoothing::Wilder && samples_seen > rsi_period) {
    const u128 keep = rsi_period - 1;
    // With period 14, a scaled average of 10^9 and a gain of 15 give (13 + 15) * 10^9 / 14, which
    // is 2 * 10^9. The division truncates, so changing the order of operations would change the
    // stored value.
    average_gain_scaled = (average_gain_scaled * keep + u128{gain} * RSI_AVERAGE_SCALE) / rsi_period;
    average_loss_scaled = (average_loss_scaled * keep + u128{loss} * RSI_AVERAGE_SCALE) / rsi_period;
    return;
  }
  std::tie(average_gain_scaled, average_loss_scaled) = window_averages(recent_changes, rsi_period);
}

}  // namespace tesmir::investment
