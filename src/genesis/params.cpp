#include "genesis/params.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "core/json/codec.hpp"

namespace tesmir::genesis {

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

bool GenesisParams::identical_to(const GenesisParams& other) const {
  return *this == other && std::bit_cast<std::uint64_t>(pay_as_max_usd) == std::bit_cast<std::uint64_t>(other.pay_as_max_usd);
}

namespace {

using FieldRead = bool (*)(json::ValueContext&, const json::Value&, GenesisParams&);
using FieldWrite = void (*)(json::Writer&, const GenesisParams&);

template <auto Member>
bool read_field(json::ValueContext& cx, const json::Value& v, GenesisParams& p) {
  auto& f = p.*Member;
  return json::Codec<std::remove_cvref_t<decltype(f)>>::from_value(cx, v, f);
}

template <auto Member>
void write_field(json::Writer& w, const GenesisParams& p) {
  const auto& f = p.*Member;
  json::Codec<std::remove_cvref_t<decltype(f)>>::write(w, f);
}

struct FieldSpec {
  std::size_t position;
  std::string_view name;
  bool required;
  FieldRead read;
  FieldWrite write;
};

constexpr FieldSpec kFields[] = {
#define TESMIR_GP_FIELD(pos, type, name, dflt) \
  {pos, #name, false, &read_field<&GenesisParams::name>, &write_field<&GenesisParams::name>},
#define TESMIR_GP_REQUIRED(pos, type, name) \
  {pos, #name, true, &read_field<&GenesisParams::name>, &write_field<&GenesisParams::name>},
#include "genesis/params_fields.inc"
#undef TESMIR_GP_FIELD
#undef TESMIR_GP_REQUIRED
};
constexpr std::size_t N = std::size(kFields);
static_assert(N == GenesisParams::kFieldCount);
static_assert([] {
  for (std::size_t i = 0; i < N; ++i)
    if (kFields[i].position != i) return false;
  return true;
}(), "field positions must run 0, 1, 2, ... in declaration order");

constexpr std::array<std::string_view, N> kNames = [] {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = kFields[i].name;
  return out;
}();

// Field indices by name bytes, for the lookup of object members.
constexpr std::array<std::size_t, N> kByName = [] {
  std::array<std::size_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = i;
  std::sort(out.begin(), out.end(), [](std::size_t a, std::size_t b) { return kFields[a].name < kFields[b].name; });
  return out;
}();

std::size_t find_field(std::string_view name) {
  auto it = std::lower_bound(kByName.begin(), kByName.end(), name,
                             [](std::size_t i, std::string_view n) { return kFields[i].name < n; });
  return it != kByName.end() && kFields[*it].name == name ? *it : N;
}

std::unexpected<std::string> refuse(const json::ValueContext& cx) { return std::unexpected(cx.error().to_string()); }

}  // namespace

std::span<const std::string_view> genesis_param_names() { return kNames; }

std::expected<GenesisParams, std::string> GenesisParams::read_from_object(const json::Object& members) {
  // A parsed object already holds its members in name order; one built in code may not.
  if (!members.sorted()) {
    json::Object copy = members;
    copy.sort_unique();
    return read_from_object(copy);
  }
  json::ValueContext cx;
  GenesisParams p;
  std::array<bool, N> seen{};
  for (const auto& [key, value] : members) {
    const std::size_t i = find_field(key);
    if (i == N) continue;
    if (seen[i]) {
      cx.custom("duplicate field `" + std::string(kFields[i].name) + "`");
      return refuse(cx);
    }
    if (!kFields[i].read(cx, value, p)) return refuse(cx);
    seen[i] = true;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (kFields[i].required && !seen[i]) {
      cx.custom("missing field `" + std::string(kFields[i].name) + "`");
      return refuse(cx);
    }
  }
  return p;
}

std::expected<GenesisParams, std::string> GenesisParams::read_from_array(const json::Array& elements) {
  json::ValueContext cx;
  GenesisParams p;
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= elements.size()) {
      if (!kFields[i].required) continue;
      cx.invalid_length(i, "struct GenesisParams with 221 elements");
      return refuse(cx);
    }
    if (!kFields[i].read(cx, elements[i], p)) return refuse(cx);
  }
  return p;
}

std::expected<GenesisParams, std::string> GenesisParams::read_from_value(const json::Value& v) {
  if (v.is_object()) return read_from_object(v.as_object());
  if (v.is_array()) {
    auto p = read_from_array(v.as_array());
    // The fields are read, and may fail, before the length is judged.
    if (p && v.as_array().size() > N) {
      json::ValueContext cx;
      json::check_fully_read(cx, v.as_array().size(), N);
      return refuse(cx);
    }
    return p;
  }
  json::ValueContext cx;
  cx.invalid_type(v.found(), "struct GenesisParams");
  return refuse(cx);
}

std::string GenesisParams::to_json() const {
  std::string out;
  json::Writer w(out);
  w.ch('{');
  for (std::size_t i = 0; i < N; ++i) {
    if (i) w.ch(',');
    w.key(kFields[i].name);
    kFields[i].write(w, *this);
  }
  w.ch('}');
  return out;
}

}  // namespace tesmir::genesis
