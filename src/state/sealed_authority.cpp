/*
 * Reads the sealed authority rows from the meta tree and checks them before handing them out. An
 * absent founder or halt row is first held against the genesis markers, which decide between
 * "none" and an error; a present row must decode in full. The founder key and sunset are judged as
 * one pair, and the single-value founder readers go through that pair. The chain identity has no
 * "none" result: its absence is an error at once.
 */
#include "state/sealed_authority.hpp"

#include <algorithm>
#include <string>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "core/wire.hpp"
#include "crypto/encoding.hpp"
#include "state/store_texts.hpp"

namespace tesmir::state {

namespace {

TesmirError sealed_error(std::string_view key, std::string_view reason) {
  return TesmirError::Storage(state::store_message<state::StoreText::SealedAuthorityMetadata>(key, reason));
}

// One JSON integer that fits a signed 64-bit value, white space around it allowed.
Result<Timestamp> decode_sealed_instant(std::string_view key, const Bytes& raw) {
  auto v = json::decode<std::int64_t>(std::span<const std::uint8_t>(raw));
  if (!v) return fail(sealed_error(key, v.error().to_string()));
  return *v;
}

// Wider than JSON's white space: form feed and vertical tab are trimmed around the founder key
// too.
bool is_space_byte(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

Result<Bytes> decode_founder_key(const Bytes& raw) {
  constexpr std::string_view key = "founder_authority_pubkey";
  // Checked before trimming and hex decoding, so a row that is not UTF-8 is reported as such.
  if (auto bad = wire::utf8_error(raw)) return fail(sealed_error(key, *bad));
  auto b = raw.begin();
  auto e = raw.end();
  while (b != e && is_space_byte(*b)) ++b;
  while (e != b && is_space_byte(*(e - 1))) --e;
  // The offset is taken from the start of the raw bytes, so the view borrows from `raw` and copies
  // nothing. A row of white space alone gives an empty view, which cannot pass the size check
  // below.
  const std::string_view text(reinterpret_cast<const char*>(raw.data()) + (b - raw.begin()),
                              static_cast<std::size_t>(e - b));
  auto decoded = crypto::hex_decode(text);
  if (!decoded) return fail(sealed_error(key, decoded.error().message()));
  const bool nonzero = std::any_of(decoded->begin(), decoded->end(), [](std::uint8_t x) { return x != 0; });
  // The size is that of the decoded key: 1312 bytes need 2624 hex digits. An all-zero key of the
  // right length is refused as well.
  if (decoded->size() != kFounderKeyBytes || !nonzero)
    return fail(sealed_error(key, "expected a nonzero " + std::to_string(kFounderKeyBytes) +
                                      "-byte ML-DSA-44 key, got " + std::to_string(decoded->size()) + " bytes"));
  return Bytes(decoded->begin(), decoded->end());
}

}  // namespace

Result<void> check_sealed_row_after_genesis(const StateDb& db, std::string_view key) {
  // Either marker alone is enough to refuse. A failed marker read is passed on as an error and not
  // taken for an absent marker.
  for (std::string_view marker : {std::string_view("genesis_timestamp"), std::string_view("genesis_params_root")}) {
    auto m = TESMIR_TRY(db.get_meta(marker));
    if (m) return fail(sealed_error(key, "missing after genesis initialization"));
  }
  return {};
}

Result<std::optional<FounderAuthority>> founder_authority(const StateDb& db) {
  // Both rows are read before either is judged, so that a half-written pair can be told from an
  // absent one.
  auto sunset = TESMIR_TRY(db.get_meta("founder_authority_sunset_at"));
  auto pubkey = TESMIR_TRY(db.get_meta("founder_authority_pubkey"));
  if (!sunset && !pubkey) {
    // With both rows gone after genesis, the error names the sunset row only.
    TESMIR_TRY(check_sealed_row_after_genesis(db, "founder_authority_sunset_at"));
    return std::optional<FounderAuthority>{};
  }
  if (!sunset) return fail(sealed_error("founder_authority_sunset_at", "missing from partial founder pair"));
  if (!pubkey) return fail(sealed_error("founder_authority_pubkey", "missing from partial founder pair"));
  auto at = TESMIR_TRY(decode_sealed_instant("founder_authority_sunset_at", *sunset));
  auto key = TESMIR_TRY(decode_founder_key(*pubkey));
  return std::optional<FounderAuthority>(FounderAuthority{std::move(key), at});
}

Result<std::optional<Bytes>> founder_authority_pubkey(const StateDb& db) {
  // Reading the whole pair means an unreadable or missing sunset also withholds the key.
  auto pair = TESMIR_TRY(founder_authority(db));
  if (!pair) return std::optional<Bytes>{};
  return std::optional<Bytes>(std::move(pair->pubkey));
}

Result<std::optional<Timestamp>> founder_authority_sunset_at(const StateDb& db) {
  // Likewise, a bad key row makes the sunset fail. The time is returned as stored; comparing it
  // with the present is left to the caller.
  auto pair = TESMIR_TRY(founder_authority(db));
  if (!pair) return std::optional<Timestamp>{};
  return std::optional<Timestamp>(pair->sunset_at);
}

Result<std::optional<Timestamp>> halt_authority_sunset_at(const StateDb& db) {
  constexpr std::string_view key = "halt_authority_sunset_at";
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) {
    TESMIR_TRY(check_sealed_row_after_genesis(db, key));
    return std::optional<Timestamp>{};
  }
  auto at = TESMIR_TRY(decode_sealed_instant(key, *raw));
  return std::optional<Timestamp>(at);
}

Result<Bytes32> committed_chain_identity(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("genesis_params_root"));
  if (!raw) return fail(TesmirError::Storage(state::store_message<state::StoreText::GenesisChainIdentityMissing>()));
  // This must come before the copy, which writes into a fixed 32-byte array and would overrun it
  // with a longer row.
  if (raw->size() != 32)
    return fail(TesmirError::Storage(state::store_message<state::StoreText::GenesisChainIdentityLength>()));
  Bytes32 id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }))
    return fail(TesmirError::Storage(state::store_message<state::StoreText::GenesisChainIdentityZero>()));
  return id;
}

}  // namespace tesmir::state
