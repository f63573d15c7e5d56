/*
 * Supplies the default values and sealed wordings of the genesis parameters and converts the
 * parameter record from and to JSON. Each read starts from a record already filled with defaults,
 * lets the shared record codec overwrite what the input carries, and returns either the whole
 * record or the codec's error text, never a partly read one. The field list is one include file
 * expanded several times, and the build stops if its count or positions drift.
 */
#include "genesis/params.hpp"

#include <bit>
#include <iterator>

#include "core/json/codec.hpp"

namespace tesmir::genesis {

// Adjacent literals join with nothing between them, so the space that ends a piece belongs to the
// wording: dropping one would turn "SHA-256(M) equals" into "SHA-256(M)equals" and change the
// sealed text.
const std::string_view GRAND_EGG_MESSAGE_SPEC_V1 =
    "enforce_plaintext_match_v1. A revealed message M opens founder_message_commitment C if and only if SHA-256(M) "
    "equals C. HASH: SHA-256 as specified in FIPS 180-4, 32-byte output. Deliberately NOT BLAKE3, which is this "
    "chain's hash for account ids, transaction ids and genesis_params_root; this one field is the stated exception, "
    "and reaching for the house hash is the most likely way to fail to open it. PREIMAGE: the message bytes alone. "
    "No domain separator, no prefix, no length field, no salt, no counter, no version byte, no serialization frame "
    "of any kind; the hash function is fed M and nothing else. ENCODING: M is UTF-8 and is hashed exactly as "
    "archived. No Unicode normalization, no case folding, no whitespace collapse, no line-ending translation. "
    "TRAILING NEWLINE: none. M ends at its final character; a newline a text editor appends is not part of the "
    "preimage and must be stripped before hashing. This is the most probable cause of a failed opening. "
    "COMPARISON: byte equality over all 32 bytes. A match on a shorter prefix is not a match. Both sides are "
    "public at reveal time, so no constant-time comparison is required.";

const std::string_view VOW_TERMS_V1 =
    "This Gifting Relic is being entrusted to you until it is recalled.  You cannot sell it or lend it.  You have "
    "been chosen.  It may unlock during your tenure, or it may not.  Best to set a heartbeat on your wallet.  We "
    "will let you know if we need anything more.  - The Promise Keepers";

Bytes zero_key_1312() { return Bytes(kMlDsa44PublicKeyBytes, 0); }
std::string default_address_encoding() { return "base58_blake3"; }
std::string default_grand_egg_message_spec_v1() { return std::string(GRAND_EGG_MESSAGE_SPEC_V1); }
std::string default_vow_terms_v1() { return std::string(VOW_TERMS_V1); }
std::vector<std::string> default_conservation_buckets() {
  return {"balances", "locked", "entombed_vessel", "faucet", "storage_escrow", "eternal_residual", "shielded_pool_total"};
}
std::vector<std::uint64_t> default_balance_tier_thresholds() { return {1000000, 100000000, 10000000000}; }
NameRegistry default_kem_suites() { return {{1, "x-wing-draft-02"}}; }
NameRegistry default_sig_schemes() { return {{1, "ml-dsa-44"}}; }
NameRegistry default_ephemeral_kinds() { return {{1, "heartbeat"}, {2, "notice"}, {3, "enrollment"}}; }
NameRegistry default_node_reward_service_versions() { return {{1, "proof_of_service_v1"}}; }
NameRegistry default_pow_functions() {
  return {{1, "blake3_leading_bits_v1"}, {2, "argon2id_seq_evals_v1"}, {3, "time_advance_v1"}};
}
NameRegistry default_receive_policies() {
  return {{1, "auto_accept"}, {2, "offer_only"}, {3, "invoice_only"}, {4, "require_match"}};
}
NameRegistry default_hash_schemes() { return {{1, "blake3-256"}}; }
RateRegistry default_rate_versions() { return {{1, 2500}}; }
SchemeSet default_relic_media_schemes() { return {1}; }

// The bit test tells 0.0 from -0.0, whose sign bits differ. A NaN already fails ==, so a record
// holding one is not identical even to itself.
bool GenesisParams::identical_to(const GenesisParams& other) const {
  return *this == other && std::bit_cast<std::uint64_t>(pay_as_max_usd) == std::bit_cast<std::uint64_t>(other.pay_as_max_usd);
}

namespace {

using Info = json::RecordInfo<GenesisParams>;
// kFieldCount is written by hand while the codec's count comes from the field rows, so adding a
// row without raising the constant stops the build.
static_assert(Info::N == GenesisParams::kFieldCount);

constexpr std::size_t kPositions[] = {
#define TESMIR_GP_FIELD(pos, type, name, dflt) pos,
#define TESMIR_GP_REQUIRED(pos, type, name) pos,
#include "genesis/params_fields.inc"
#undef TESMIR_GP_FIELD
#undef TESMIR_GP_REQUIRED
};
// Array input is matched by position, so the stated numbers have to agree with the order of the
// rows. Rows numbered 0, 1, 3 fail at i = 2, where 3 is found.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kPositions); ++i)
    if (kPositions[i] != i) return false;
  return true;
}(), "field positions must run 0, 1, 2, ... in declaration order");

std::unexpected<std::string> context_error(const json::ValueContext& cx) { return std::unexpected(cx.error().to_string()); }

}  // namespace

std::span<const std::string_view> genesis_param_names() { return Info::names; }

std::expected<GenesisParams, std::string> GenesisParams::read_from_object(const json::Object& members) {
  // A parsed object already holds its members in name order; one built in code may not.
  if (!members.sorted()) {
    // The copy leaves the caller's object as it was. Once sorted it passes the test above, so the
    // recursion goes one level deep.
    json::Object copy = members;
    copy.sort_unique();
    return read_from_object(copy);
  }
  json::ValueContext cx;
  GenesisParams p;
  if (!json::RecordCodec<GenesisParams>::from_object(cx, members, p)) return context_error(cx);
  return p;
}

// With whole=false surplus elements are no error: an array two elements longer than the field list
// still gives a record, while read_from_value refuses the same array.
std::expected<GenesisParams, std::string> GenesisParams::read_from_array(const json::Array& elements) {
  json::ValueContext cx;
  GenesisParams p;
  if (!json::RecordCodec<GenesisParams>::from_elements(cx, elements, p, /*whole=*/false)) return context_error(cx);
  return p;
}

std::expected<GenesisParams, std::string> GenesisParams::read_from_value(const json::Value& v) {
  if (v.is_object()) return read_from_object(v.as_object());
  // An array's fields are read, and may fail, before its length is judged.
  json::ValueContext cx;
  GenesisParams p;
  if (!json::RecordCodec<GenesisParams>::from_value(cx, v, p)) return context_error(cx);
  return p;
}

std::string GenesisParams::to_json() const { return json::encode(*this); }

}  // namespace tesmir::genesis
