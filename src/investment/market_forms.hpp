#pragma once
// What every market record of the investment model shares: the fixed binary forms of asset
// ids and feed policies, the RSI change window and its averages, candle alignment and the
// tagged digests. The anchor strategy, the dual market feed and the native strategy host all
// build on these, so their bytes and their arithmetic agree everywhere.
//
// Forms are little-endian at the declared width, sequence lengths as u64 counts, enumeration
// tags as u32 positions, an optional value as one tag byte (0 absent, 1 present) then the
// value. A writer is given its exact final size before the first byte, so a form is one
// allocation.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/actions/deeds.hpp"
#include "core/int128.hpp"
#include "core/types.hpp"

namespace tesmir::investment {

// The shared records, as the model names them.
using ::tesmir::AssetId;
using ::tesmir::Candle;
using ::tesmir::FeedPolicy;
using ::tesmir::Id;
using ::tesmir::OracleSignature;
using ::tesmir::SignalReuse;
using ::tesmir::Smoothing;
using ::tesmir::ThresholdBoundary;

// Which way a deed trades its base asset.
TESMIR_ENUM(Direction, BuyBase, SellBase)

// One candle-to-candle move; at most one of the two is non-zero.
struct Change {
  std::uint64_t gain = 0;
  std::uint64_t loss = 0;
  TESMIR_FIELDS(Change, gain, loss)
};

inline constexpr std::size_t MAX_ORACLE_KEYS = 16;
inline constexpr std::size_t MAX_BATCH_CANDLES = 64;
inline constexpr std::uint16_t MAX_RSI_PERIOD = 256;
inline constexpr std::uint64_t MAX_CLOSE_PRICE = 1'000'000'000'000'000'000ULL;
inline constexpr std::uint32_t RSI_FULL = 1'000'000;
inline constexpr std::size_t MAX_RECORDS = 4'096;
inline constexpr std::size_t ORACLE_KEY_BYTES = 1312;
inline constexpr std::size_t ORACLE_SIGNATURE_BYTES = 2420;
// Averages are kept multiplied by 10^9; a valid one is at most 10^27.
inline constexpr u128 RSI_AVERAGE_SCALE = 1'000'000'000;
inline constexpr u128 MAX_RSI_AVERAGE = RSI_AVERAGE_SCALE * RSI_AVERAGE_SCALE * RSI_AVERAGE_SCALE;

// Appends fixed-width fields to a buffer whose final size the caller reserved.
class FormWriter {
 public:
  explicit FormWriter(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void i64(std::int64_t v) { le(static_cast<std::uint64_t>(v), 8); }
  void u128v(u128 v) {
    le(static_cast<std::uint64_t>(v), 8);
    le(static_cast<std::uint64_t>(v >> 64), 8);
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void byte_string(std::span<const std::uint8_t> b) {
    u64(b.size());
    bytes(b);
  }

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i, v >>= 8) out_.push_back(static_cast<std::uint8_t>(v));
  }
  Bytes& out_;
};

// A form written into one buffer of its exact size.
template <class Fn>
Bytes form(std::size_t size, Fn&& write) {
  Bytes out;
  out.reserve(size);
  write(out);
  return out;
}

// The change window as stored: its u64 count, then each gain and loss.
void encode_changes(FormWriter& w, std::span<const Change> changes);

// 9 bytes for a native asset, 29 for a token.
std::size_t asset_id_size(const AssetId& a);
void encode_asset_id(Bytes& out, const AssetId& a);
// 93 bytes plus 8 and the key's length for each key.
std::size_t feed_policy_size(const FeedPolicy& f);
void encode_feed_policy(Bytes& out, const FeedPolicy& f);

// Equal in chain id, network, kind and contract.
bool same_asset(const AssetId& a, const AssetId& b);

// An id no domain may have.
bool all_zero(const Id& id);

// Which of a feed policy's own rules it breaks, the first in this order: the key count and the
// threshold within it, each key's length and its difference from every other, then a period,
// an offset below it and a maximum age. Each model names the fault in its own words.
enum class FeedPolicyFault : std::uint8_t { None, Quorum, Keys, Candles };
FeedPolicyFault feed_policy_fault(const FeedPolicy& f);

// Whether every signature verifies `digest` under its own key of `f`: an index in range and
// used once. The count against the threshold is checked before, by the caller.
bool signatures_verify(const FeedPolicy& f, const Id& digest, std::span<const OracleSignature> signatures);

// A close time t is aligned when t >= the period and t mod the period is the offset (Unix UTC
// seconds); a negative time never is. A zero period aligns nothing.
bool candle_aligned(std::int64_t t, std::uint32_t period, std::uint32_t offset);

// BLAKE3 over the tag, its terminating zero byte and the input.
Id tagged_digest(std::string_view tag, std::span<const std::uint8_t> input);

// One RSI step: the move from `previous_close` to `new_close` enters the window (the oldest
// leaves once it holds `rsi_period`), and the averages are seeded or smoothed once the window
// is full. `samples_seen` is the count before the new candle. For inputs within the model's
// bounds (closes at most 10^18, averages at most 10^27) nothing here can overflow.
void update_rsi_averages(std::uint16_t rsi_period, Smoothing smoothing, std::uint64_t samples_seen,
                         std::uint64_t previous_close, std::uint64_t new_close, std::vector<Change>& recent_changes,
                         u128& average_gain_scaled, u128& average_loss_scaled);

// Which rule a stored RSI window breaks, the first in this order: more changes than the period,
// a change out of bounds or both up and down, a length other than the samples seen allow, then
// an average above its bound. `samples_seen` counts the candles the window came from.
enum class RsiWindowFault : std::uint8_t { None, Bound, Change, Length, Average };
RsiWindowFault rsi_window_fault(std::uint16_t rsi_period, std::uint64_t samples_seen,
                                std::span<const Change> recent_changes, u128 average_gain_scaled,
                                u128 average_loss_scaled);

// The sums of a window's gains and losses times 10^9, over the period: the simple average and
// the Wilder seed.
std::pair<u128, u128> window_averages(std::span<const Change> window, std::uint16_t rsi_period);

}  // namespace tesmir::investment
