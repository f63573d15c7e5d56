/*
 * Reads and writes single values in the meta tree, each addressed by a fixed key or by a prefix
 * joined to a caller's key. The readers differ in how they treat damage: the schema id counter and
 * the residual balance refuse a bad value, while promises, the state root and the mint markers
 * read it as absent or 0. The increments read the stored value, compute the next one and write it
 * back.
 */
#include "state/stores/meta_values.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/records/json_amount.hpp"
#include "state/store_texts.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

using stores::be64_bytes;
using stores::bytes_of;
using stores::read_be64;

namespace {
constexpr std::string_view kNextSchemaId = "next_schema_id";
constexpr std::string_view kLatestStateRoot = "latest_state_root";
constexpr std::string_view kEternalResidual = "eternal_residual_balance";
constexpr std::string_view kTestnetMintPrefix = "testnet_last_mint:";
constexpr std::string_view kRelicMintPrefix = "relic_mint_count:";

// One JSON unsigned integer (blanks around it allowed), or nothing: the lenient counters.
std::optional<std::uint64_t> lenient_u64(const std::optional<Bytes>& raw) {
  // A missing value and one that fails to decode give the same empty result, so callers cannot
  // tell them apart; both mint readers then turn it into 0.
  if (!raw) return std::nullopt;
  auto v = json::decode<std::uint64_t>(std::span<const std::uint8_t>(*raw));
  if (!v) return std::nullopt;
  return *v;
}
}  // namespace

// The stored number is the next id to hand out, not the last one used. With 7 stored, the call
// returns 7 and leaves 8; with nothing stored it returns 1 and leaves 2.
Result<std::uint64_t> next_schema_id(StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kNextSchemaId));
  std::uint64_t id = 1;
  if (raw) {
    // Only this function writes the counter, always as 8 bytes; a shorter value is damage
    // and is refused rather than read past its end or restarted at 1.
    if (raw->size() < 8)
      return fail(TesmirError::Storage(ErrorText(
          fmt::format("next_schema_id holds {} bytes, not 8; refusing to hand out a schema id", raw->size()))));
    id = read_be64(*raw);
  }
  // The advanced counter is written before the id is returned, so a failed write hands out no id.
  TESMIR_TRY(db.put_meta(kNextSchemaId, be64_bytes(id + 1)));
  return id;
}

Result<std::optional<records::ScheduledPromiseRecord>> get_scheduled_promise(const StateDb& db,
                                                                             const Bytes32& promise_id) {
  auto raw = TESMIR_TRY(db.get_meta(records::scheduled_promise_key(promise_id)));
  if (!raw) return std::optional<records::ScheduledPromiseRecord>{};
  auto p = records::decode_scheduled_promise_record(*raw);
  if (!p) return std::optional<records::ScheduledPromiseRecord>{};
  return std::optional(std::move(*p));
}

Result<void> put_scheduled_promise(StateDb& db, const records::ScheduledPromiseRecord& promise) {
  const Bytes bytes = records::encode_scheduled_promise_record(promise);
  return db.put_meta(records::scheduled_promise_key(promise.promise_id), bytes);
}

Result<std::optional<Bytes32>> get_latest_state_root(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kLatestStateRoot));
  // The length test also keeps the copy below inside the 32 bytes of `root`.
  if (!raw || raw->size() != 32) return std::optional<Bytes32>{};
  Bytes32 root;
  std::copy(raw->begin(), raw->end(), root.begin());
  return std::optional(root);
}

Result<void> credit_eternal_residual(StateDb& db, Balance amount_velkins) {
  // The prior value is journaled before anything is read or changed, and a journal failure ends
  // the call with the balance untouched.
  if (auto j = db.record_write(Tree::meta, bytes_of(kEternalResidual)); !j) return j;
  auto raw = TESMIR_TRY(db.get_meta(kEternalResidual));
  Balance current = 0;
  if (raw) {
    auto v = records::read_json_u128(*raw);
    if (!v) return fail(TesmirError::Serialization(ErrorText(v.error().to_string())));
    current = *v;
  }
  const Balance sum = current + amount_velkins;
  // Unsigned addition wraps, so a sum below `current` means overflow. Adding 1 to the largest
  // balance gives 0, which is smaller and is refused before the write.
  if (sum < current)
    return fail(TesmirError::ArithmeticOverflow(state::store_message<state::StoreText::EternalResidualCredit>()));
  // Plain decimal digits are themselves a JSON integer, so the next credit can read this value
  // back with read_json_u128.
  const std::string digits = to_decimal(sum);
  return db.put_meta(kEternalResidual, bytes_of(digits));
}

Result<std::uint64_t> get_testnet_last_mint(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(std::string(kTestnetMintPrefix) + std::string(key)));
  return lenient_u64(raw).value_or(0);
}

Result<void> put_testnet_last_mint(StateDb& db, std::string_view key, std::uint64_t time) {
  return db.put_meta(std::string(kTestnetMintPrefix) + std::string(key), encode_json_u64(time));
}

Result<std::uint64_t> relic_mint_count(const StateDb& db, std::string_view account) {
  auto raw = TESMIR_TRY(db.get_meta(std::string(kRelicMintPrefix) + std::string(account)));
  return lenient_u64(raw).value_or(0);
}

Result<std::uint64_t> increment_relic_mint_count(StateDb& db, std::string_view account) {
  // An absent or unreadable count arrives here as 0, so this call then stores and returns 1.
  auto n = TESMIR_TRY(relic_mint_count(db, account));
  // A count at the top of its range stays there instead of wrapping to 0: a wrapped count
  // would read as "never minted" to every limit built on it.
  const std::uint64_t next = n == UINT64_MAX ? n : n + 1;
  TESMIR_TRY(db.put_meta(std::string(kRelicMintPrefix) + std::string(account), encode_json_u64(next)));
  return next;
}

}  // namespace tesmir::state
