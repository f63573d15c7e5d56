/*
 * Copies settings from the manifest's JSON into the database's metadata, key by key, and emits a
 * numbered event for the outcomes it reports. Small readers turn a missing or wrongly typed member
 * into "no value", and the helpers built on them read, bound, encode and store one setting.
 * Depending on the key, a missing value is skipped, reported or replaced by a default. The stored
 * form also depends on the key: decimal text, raw text, JSON, a single byte, raw bytes or
 * little-endian integers, so whoever reads a key must decode it the same way. An error stops the
 * seeder and leaves its earlier writes in place.
 */
#include "genesis/ceremony/seal_values.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "genesis/ceremony/encoders.hpp"
#include "genesis/ceremony/events.hpp"
#include "genesis/params.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::genesis {

namespace {

using state::StateDb;
using state::stores::bytes_of;

// ---- kinds of manifest values

const json::Value* present(const json::Value& m, std::string_view key) {
  // A JSON null counts as absent. A value of any other type is returned as it is, so callers
  // encode it without assuming a type.
  const json::Value* v = m.find(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}
// A number written as a string, such as "5", or a negative one yields no value, and the caller
// then acts as if the key were missing.
std::optional<std::uint64_t> unsigned_of(const json::Value& m, std::string_view key) {
  const json::Value* v = m.find(key);
  if (v == nullptr || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}
std::optional<std::int64_t> signed_of(const json::Value& m, std::string_view key) {
  const json::Value* v = m.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  // A non-negative number may be held as unsigned, so it is accepted up to
  // 9,223,372,036,854,775,807. One more would turn negative in the cast and yields no value
  // instead.
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}
// Strict about the type: 0 and 1 are not taken as booleans.
std::optional<bool> bool_of(const json::Value& m, std::string_view key) {
  const json::Value* v = m.find(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}
// The pointer leads into the manifest itself, so it must not outlive it. An empty string still
// gives a non-null pointer and counts as present.
const std::string* member_string(const json::Value& m, std::string_view key) {
  const json::Value* v = m.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// ---- stored forms

Result<void> put(StateDb& db, std::string_view key, std::string_view value) { return db.put_meta(key, bytes_of(value)); }
Result<void> put_bytes(StateDb& db, std::string_view key, std::span<const std::uint8_t> value) {
  return db.put_meta(key, value);
}
// Callers name the integer type explicitly, which fixes the stored width per key: 4 bytes for
// 32-bit values and 8 for 64-bit ones.
template <class I>
Result<void> put_le(StateDb& db, std::string_view key, I v) {
  std::array<std::uint8_t, sizeof(I)> b{};
  // Shifting makes the order independent of the host machine. As a 32-bit value, 86,400 is
  // 0x00015180 and is stored as the bytes 80 51 01 00.
  for (std::size_t i = 0; i < sizeof(I); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return db.put_meta(key, b);
}
Result<void> put_byte(StateDb& db, std::string_view key, std::uint8_t v) {
  const std::array<std::uint8_t, 1> b{v};
  return db.put_meta(key, b);
}

// Bounds are checked before anything is written for the key, so a refused value leaves no
// truncated entry behind.
TesmirError range_refusal(std::string text) { return TesmirError::GenesisManifestInvalid(ErrorText(std::move(text))); }
std::string exceeds(std::string_view key, std::uint64_t v, std::string_view max_name) {
  return std::string(key) + " " + std::to_string(v) + " exceeds " + std::string(max_name);
}

// Kept in 64 bits so that values are compared at full width, before they are narrowed.
constexpr std::uint64_t kU32Max = 0xFFFF'FFFFu;

// An unsigned integer stored as its decimal text, and its event with the value.
Result<void> seed_uint_text(StateDb& db, const json::Value& m, std::string_view key, std::uint32_t line) {
  auto v = unsigned_of(m, key);
  // A missing value is a success here: nothing is stored and no event is emitted.
  if (!v) return {};
  if (auto w = put(db, key, std::to_string(*v)); !w) return w;
  emit(line, {*v});
  return {};
}
// The same, for a parameter of one of the tables: the event names the key.
Result<void> seed_table_param(StateDb& db, const json::Value& m, std::string_view key, std::uint32_t line) {
  auto v = unsigned_of(m, key);
  if (!v) return {};
  if (auto w = put(db, key, std::to_string(*v)); !w) return w;
  emit(line, {key, *v});
  return {};
}
// False is stored as a 0 byte rather than left out, so a reader can tell a flag set to false from
// one the manifest never gave.
Result<void> seed_flag_byte(StateDb& db, const json::Value& m, std::string_view key, std::uint32_t line) {
  auto v = bool_of(m, key);
  if (!v) return {};
  if (auto w = put_byte(db, key, *v ? 1 : 0); !w) return w;
  emit(line, {*v});
  return {};
}
// The two keys differ for the wallet texts, whose manifest names end in _b58 while the stored
// names do not.
Result<void> seed_raw_text(StateDb& db, const json::Value& m, std::string_view meta_key, std::string_view manifest_key,
                           std::uint32_t line) {
  const std::string* t = member_string(m, manifest_key);
  if (t == nullptr) return {};
  if (auto w = put(db, meta_key, *t); !w) return w;
  emit(line, {*t});
  return {};
}
Result<void> seed_byte_bounded(StateDb& db, const json::Value& m, std::string_view key, std::uint32_t line) {
  auto v = unsigned_of(m, key);
  if (!v) return {};
  // Must precede the cast, which would turn 256 into 0.
  if (*v > 255) return fail(range_refusal(exceeds(key, *v, kU8MaxName)));
  if (auto w = put_byte(db, key, static_cast<std::uint8_t>(*v)); !w) return w;
  emit(line, {static_cast<std::uint8_t>(*v)});
  return {};
}
Result<void> seed_le32_bounded(StateDb& db, const json::Value& m, std::string_view key, std::uint32_t line) {
  auto v = unsigned_of(m, key);
  if (!v) return {};
  // The same guard for 32 bits, where 4,294,967,296 would become 0.
  if (*v > kU32Max) return fail(range_refusal(exceeds(key, *v, kU32MaxName)));
  if (auto w = put_le<std::uint32_t>(db, key, static_cast<std::uint32_t>(*v)); !w) return w;
  emit(line, {static_cast<std::uint32_t>(*v)});
  return {};
}
// A 32-element array of byte values (elements that are not unsigned integers leave zero).
Result<void> seed_commitment32(StateDb& db, const json::Value& m, std::string_view key, std::uint32_t line,
                               bool log_hex) {
  const json::Value* v = m.find(key);
  // A wrong type or length skips the key quietly, while a too large element in a list of the right
  // length fails the whole seeding.
  if (v == nullptr || !v->is_array() || v->as_array().size() != 32) return {};
  Bytes32 out{};
  const auto& a = v->as_array();
  for (std::size_t i = 0; i < 32; ++i) {
    // The position is kept, so later elements do not shift: a list starting 1, "x", 3 gives the
    // bytes 01 00 03.
    if (!a[i].is_u64()) continue;
    if (a[i].as_u64() > 255)
      return fail(range_refusal(std::string(key) + "[" + std::to_string(i) + "] = " + std::to_string(a[i].as_u64()) +
                                " exceeds " + std::string(kU8MaxName)));
    out[i] = static_cast<std::uint8_t>(a[i].as_u64());
  }
  if (auto w = put_bytes(db, key, out); !w) return w;
  // Without log_hex the event still reports that the key was stored, but not its content.
  if (log_hex) emit(line, {crypto::hex_encode(out)});
  else emit(line);
  return {};
}

std::string network_magic_text(std::uint32_t v) {
  // Two characters for the prefix, eight digits and the terminating null. The value 1 prints as
  // 0x00000001.
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Text for the event alone, such as [1, 2, 3], or [] for an empty list. The stored form comes from
// encode_json_u64_list.
std::string list_form(const std::vector<std::uint64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------

Result<void> seed_activation_gates(StateDb& db, const json::Value& m) {
  // Read as signed, so a negative timestamp is stored as well. Without a usable value the key
  // stays unwritten and the other event says so.
  if (auto ts = signed_of(m, "bound_anchor_activation_ts")) {
    if (auto w = put(db, "bound_anchor_activation_ts", std::to_string(*ts)); !w) return w;
    emit(4791, {*ts});
  } else {
    emit(4793);
  }
  if (auto v = unsigned_of(m, "bound_anchor_deed_velkins")) {
    if (auto w = put(db, "bound_anchor_deed_velkins", to_decimal(u128{*v})); !w) return w;
    emit(4798, {*v});
  } else {
    emit(4800);
  }

  // This key is written on both paths, so a reader finds a list even when the manifest has none or
  // holds something other than an array.
  if (const json::Value* a = m.find("anchor_allowlist"); a != nullptr && a->is_array()) {
    if (auto w = put(db, "anchor_allowlist", encode_json_value_list(a->as_array())); !w) return w;
    emit(4844, {static_cast<std::uint64_t>(a->as_array().size())});
  } else {
    // Empty: every asset-binding bound anchor is refused as off-list.
    if (auto w = put(db, "anchor_allowlist", "[]"); !w) return w;
    emit(4854);
  }

  // Any non-null value is stored as JSON without a type check; null is reported in the same way as
  // a missing key.
  for (std::string_view key : CHILD_CHAIN_ADMISSION_KEYS) {
    if (const json::Value* v = present(m, key)) {
      if (auto w = put(db, key, encode_json_value(*v)); !w) return w;
      emit(4921, {key});
    } else {
      emit(4927, {key});
    }
  }

  for (std::string_view gate : RESERVED_ACTIVATION_GATES) {
    if (auto ts = signed_of(m, gate)) {
      if (auto w = put(db, gate, std::to_string(*ts)); !w) return w;
      emit(4961, {gate, *ts});
    } else {
      emit(4963, {gate});
    }
  }

  // Trimming serves just to reject a blank text. The stored text and the length in the event are
  // those of the full, untrimmed string.
  if (const std::string* vow = member_string(m, "vow_terms_v1"); vow != nullptr && trimmed_len(*vow) > 0) {
    if (auto w = put(db, "vow_terms_v1", *vow); !w) return w;
    emit(4996, {static_cast<std::uint64_t>(vow->size())});
  } else {
    emit(5002);
  }

  // The reserved slots share one closing event instead of having one each, so the loop tallies
  // them and remembers the first gap.
  std::uint64_t seeded = 0;
  std::uint64_t missing = 0;
  std::string first_missing;
  for (const std::string& key : reserved_slots::all_slot_keys()) {
    if (auto v = unsigned_of(m, key)) {
      if (auto w = put(db, key, std::to_string(*v)); !w) return w;
      ++seeded;
    } else {
      // The post-increment makes the test true for the first gap alone. If the second and third of
      // three slots are missing, the event reports 1 seeded, 2 missing and the second slot's key.
      // A value of the wrong type counts as missing.
      if (missing++ == 0) first_missing = key;
    }
  }
  if (missing == 0) emit(5042, {static_cast<std::uint64_t>(reserved_slots::RESERVED_SLOT_COUNT), seeded});
  else emit(5050, {seeded, missing, first_missing});
  return {};
}

Result<void> seed_sealed_values_first(StateDb& db, const json::Value& m) {
  // This flag and the next are set to true whatever the manifest says. They are stored as JSON
  // booleans, unlike the single bytes that seed_flag_byte writes.
  if (auto w = put(db, "type_n_enabled", encode_json_bool(true)); !w) return w;
  emit(5062);
  if (auto w = put(db, "issuer_approval_tombstoned", encode_json_bool(true)); !w) return w;
  emit(5066);
  const std::pair<std::string_view, std::uint32_t> versions[] = {
      {"supply_invariant_version", 5071},      {"storage_lease_record_schema_version", 5077},
      {"checkpoint_schema_version", 5083},     {"deposit_max_rate_basis_points", 5089},
      {"deposit_grace_period_seconds", 5093}};
  // Each pair joins a key with its event number. The values are stored as decimal text, and
  // missing ones are skipped.
  for (auto [key, line] : versions)
    if (auto r = seed_uint_text(db, m, key, line); !r) return r;

  if (const json::Value* v = present(m, "hash_schemes")) {
    const std::string text = encode_json_value(*v);
    if (auto w = put(db, "hash_schemes", text); !w) return w;
    emit(5116, {text});
  }
  if (auto b = bool_of(m, "loan_chargeoff_enabled")) {
    if (auto w = put(db, "loan_chargeoff_enabled", encode_json_bool(*b)); !w) return w;
    emit(5130, {*b});
  }
  // The wallet texts are stored as the manifest writes them, not decoded.
  if (auto r = seed_raw_text(db, m, "qvgc_bond_wallet", "qvgc_bond_wallet_b58", 5136); !r) return r;
  if (auto r = seed_raw_text(db, m, "governance_wallet", "governance_wallet_b58", 5140); !r) return r;

  if (const json::Value* k = m.find("kerta_key"); k != nullptr && k->is_array()) {
    // Wallet and public key come from the same collected bytes, so the stored address is the
    // BLAKE3 hash of the stored key. If no bytes are collected, neither entry is written.
    const Bytes key = collect_json_bytes(k->as_array());
    if (!key.empty()) {
      const std::string wallet = AccountId{crypto::blake3(key)}.to_b58();
      if (auto w = put(db, "kerta_executor_wallet", wallet); !w) return w;
      if (auto w = put(db, "kerta_executor_pubkey", crypto::hex_encode(key)); !w) return w;
      emit(5151, {wallet});
    }
  }
  if (auto r = seed_commitment32(db, m, "rgz_committed_value_zeroed_leaf", 5173, false); !r) return r;
  const std::pair<std::string_view, std::uint32_t> flags[] = {{"rgz_foreign_qty_static_newtype", 5183},
                                                              {"rgz_foreign_qty_live_newtype", 5190},
                                                              {"privacy_send_enabled", 5196},
                                                              {"privacy_send_high_enabled", 5203}};
  for (auto [key, line] : flags)
    if (auto r = seed_flag_byte(db, m, key, line); !r) return r;

  // Does the work of seed_le32_bounded inline, because the event shows the number in hexadecimal.
  if (auto v = unsigned_of(m, "network_magic")) {
    if (*v > kU32Max) return fail(range_refusal(exceeds("network_magic", *v, kU32MaxName)));
    if (auto w = put_le<std::uint32_t>(db, "network_magic", static_cast<std::uint32_t>(*v)); !w) return w;
    emit(5220, {network_magic_text(static_cast<std::uint32_t>(*v))});
  }
  // The default steps in when the member is missing or not a string. A string that is present is
  // stored unchanged.
  if (const std::string* t = member_string(m, "address_encoding")) {
    if (auto w = put(db, "address_encoding", *t); !w) return w;
    emit(5224, {*t});
  } else {
    const std::string d = default_address_encoding();
    if (auto w = put(db, "address_encoding", d); !w) return w;
    emit(5228, {d});
  }
  if (auto r = seed_raw_text(db, m, "unit_name", "unit_name", 5232); !r) return r;
  if (auto r = seed_raw_text(db, m, "subunit_name", "subunit_name", 5236); !r) return r;
  if (auto v = unsigned_of(m, "unit_precision")) {
    // A value out of range is an error, not a reason to fall back: 300 is refused, while a missing
    // value gives 6.
    if (*v > 255) return fail(range_refusal(exceeds("unit_precision", *v, kU8MaxName)));
    if (auto w = put_byte(db, "unit_precision", static_cast<std::uint8_t>(*v)); !w) return w;
    emit(5243, {static_cast<std::uint8_t>(*v)});
  } else {
    if (auto w = put_byte(db, "unit_precision", 6); !w) return w;
    emit(5247, {std::uint8_t{6}});
  }
  if (auto v = unsigned_of(m, "chain_time_day_seconds")) {
    if (*v > kU32Max) return fail(range_refusal(exceeds("chain_time_day_seconds", *v, kU32MaxName)));
    if (auto w = put_le<std::uint32_t>(db, "chain_time_day_seconds", static_cast<std::uint32_t>(*v)); !w) return w;
    emit(5254, {static_cast<std::uint32_t>(*v)});
  } else {
    // 86,400 is 24 × 60 × 60, the seconds of a plain day, stored in the same 4-byte form as a
    // value from the manifest.
    if (auto w = put_le<std::uint32_t>(db, "chain_time_day_seconds", 86'400); !w) return w;
    emit(5258, {std::uint32_t{86'400}});
  }
  if (auto r = seed_flag_byte(db, m, "chain_time_utc_based", 5262); !r) return r;
  if (auto r = seed_raw_text(db, m, "chain_time_leap_second_policy", "chain_time_leap_second_policy", 5266); !r) return r;
  if (const json::Value* v = present(m, "whitepaper_one_sha256")) {
    // Unlike most settings here, a value that is present but unreadable is not skipped: the error
    // of the digest reader ends the seeding.
    auto digest = TESMIR_TRY(read_whitepaper_digest(*v));
    if (auto w = put_bytes(db, "whitepaper_one_sha256", digest); !w) return w;
    emit(5282, {crypto::hex_encode(digest)});
  }
  return {};
}

// On success both limits are stored, from the manifest or from the fallback. If the manifest gives
// just max_past_drift_seconds as 900, the stored values are 300 and 900.
Result<void> seed_admission_band(StateDb& db, const json::Value& m) {
  const std::pair<std::string_view, std::uint32_t> band[] = {{"max_future_skew_seconds", 300},
                                                             {"max_past_drift_seconds", 600}};
  for (auto [key, fallback] : band) {
    std::uint32_t value = fallback;
    if (auto v = unsigned_of(m, key)) {
      if (*v > kU32Max) return fail(range_refusal(std::string(key) + " " + std::to_string(*v) + " exceeds " +
                                                  std::string(kU32MaxName)));
      value = static_cast<std::uint32_t>(*v);
    } else {
      // A fallback emits this event in addition to the one below, which reports the value in force
      // in either case.
      emit(5331, {key, fallback});
    }
    if (auto w = put_le<std::uint32_t>(db, key, value); !w) return w;
    emit(5343, {key, value});
  }
  return {};
}

// The order matters in one place: the governance tunables must be stored before the savings limits
// are looked up.
Result<void> seed_sealed_values_second(StateDb& db, const json::Value& m) {
  if (const json::Value* rates = m.find("rate_versions"); rates != nullptr && rates->is_object()) {
    // Entry "1" is the sole version read; other members of rate_versions have no effect here. A
    // rate of 0 is refused, and an accepted one is stored as 8 bytes.
    if (const json::Value* r1 = rates->find("1"); r1 != nullptr && r1->is_u64()) {
      if (r1->as_u64() == 0)
        return fail(range_refusal("rate_versions[1] is 0 velkins per MB-year; free storage is not a sealed policy"));
      if (auto w = put_le<std::uint64_t>(db, "storage_rate_v1_velkins_per_mb_year", r1->as_u64()); !w) return w;
      emit(5374, {r1->as_u64()});
    }
  }
  if (auto r = seed_raw_text(db, m, "day_boundary_evaluation_source", "day_boundary_evaluation_source", 5384); !r)
    return r;
  if (auto r = seed_uint_text(db, m, "provider_bond_velkins", 5391); !r) return r;
  if (auto r = seed_uint_text(db, m, "schema_bond_velkins", 5396); !r) return r;
  // The keys of a table share one event number, which is why seed_table_param puts the key into
  // the event.
  for (std::string_view key : GOVERNANCE_TUNABLES)
    if (auto r = seed_table_param(db, m, key, 5440); !r) return r;

  // The savings limits: the tunable of the same name, when the manifest had one, stands.
  const std::pair<std::string_view, u128> savings[] = {{"savings_min_deposit_velkins", 100'000'000},
                                                       {"savings_max_velkins", 16'249'000'000}};
  for (auto [key, fallback] : savings) {
    // Asks the database, not the manifest. Run before the tunables loop on an empty store, it
    // would find nothing and report a fallback even for a limit the manifest sets.
    auto stored = TESMIR_TRY(db.get_meta(key));
    if (stored) continue;
    if (auto w = put(db, key, to_decimal(fallback)); !w) return w;
    emit(5477, {key, fallback});
  }
  if (auto r = seed_uint_text(db, m, "savings_min_deposit_qv", 5492); !r) return r;
  for (std::string_view key : KEEPER_PARAMETERS)
    if (auto r = seed_table_param(db, m, key, 5519); !r) return r;
  for (std::string_view key : CLASS_B_PARAMETERS)
    if (auto r = seed_table_param(db, m, key, 5566); !r) return r;
  // These values are kept as JSON, whatever their type, since a plain decimal cannot hold a list.
  for (std::string_view key : CLASS_B_LIST_PARAMETERS) {
    if (const json::Value* v = present(m, key)) {
      if (auto w = put(db, key, encode_json_value(*v)); !w) return w;
      emit(5581, {key});
    }
  }
  if (auto r = seed_flag_byte(db, m, "genesis_cut", 5588); !r) return r;
  // Here the event includes the hex digest, unlike the other 32-byte commitment above.
  if (auto r = seed_commitment32(db, m, "founder_message_commitment", 5612, true); !r) return r;

  // Rule and spec are written in every case, so their readers need no default of their own. The
  // spec's event gives its length instead of the text.
  const std::string* rule = member_string(m, "grand_egg_message_rule");
  const std::string rule_text = rule != nullptr ? *rule : std::string("enforce_plaintext_match_v1");
  if (auto w = put(db, "grand_egg_message_rule", rule_text); !w) return w;
  emit(5634, {rule_text});
  const std::string* spec = member_string(m, "grand_egg_message_spec_v1");
  const std::string spec_text = spec != nullptr ? *spec : default_grand_egg_message_spec_v1();
  if (auto w = put(db, "grand_egg_message_spec_v1", spec_text); !w) return w;
  emit(5641, {static_cast<std::uint64_t>(spec_text.size())});

  if (auto r = seed_byte_bounded(db, m, "pow_difficulty_floor", 5652); !r) return r;
  if (auto r = seed_byte_bounded(db, m, "pow_difficulty_ceiling", 5662); !r) return r;
  if (auto r = seed_byte_bounded(db, m, "pow_max_step_per_epoch", 5672); !r) return r;
  if (const json::Value* t = m.find("balance_tier_thresholds_velkins"); t != nullptr && t->is_array()) {
    // The stored JSON and the text in the event are both made from this one collected list, so
    // they cannot disagree.
    const auto thresholds = collect_json_u64s(t->as_array());
    if (auto w = put(db, "balance_tier_thresholds_velkins", encode_json_u64_list(thresholds)); !w) return w;
    emit(5688, {list_form(thresholds)});
  }
  if (auto r = seed_raw_text(db, m, "balance_tier_scheduler_rule", "balance_tier_scheduler_rule", 5696); !r) return r;
  if (auto r = seed_le32_bounded(db, m, "pow_in_lieu_multiplier_k", 5708); !r) return r;
  if (auto r = seed_le32_bounded(db, m, "account_creation_work_multiple", 5724); !r) return r;
  if (auto v = unsigned_of(m, "max_group_members")) {
    // Stored at the full 8 bytes, so no upper bound has to be checked before the write.
    if (auto w = put_le<std::uint64_t>(db, "max_group_members", *v); !w) return w;
    emit(5733, {*v});
  }
  if (auto r = seed_raw_text(db, m, "node_rewards_distribution_rule", "node_rewards_distribution_rule", 5742); !r)
    return r;
  if (auto r = seed_raw_text(db, m, "node_rewards_roll_forward_rule", "node_rewards_roll_forward_rule", 5765); !r)
    return r;
  return seed_le32_bounded(db, m, "dormancy_min_period_days", 5778);
}

// Every registry written here gets a value, either the manifest's or a built-in one, so after
// success none of these keys is left unset.
Result<void> seed_registries(StateDb& db, const json::Value& m) {
  if (const json::Value* s = m.find("sig_schemes"); s != nullptr && s->is_object()) {
    // A copy, because the manifest is read-only and entry "2" is about to be set in it.
    json::Object o = s->as_object();
    // Entry "2" is fixed whatever the manifest says, but "1" is not added if it is missing. A
    // manifest with entries "1" and "3" ends up with three, and the event reports 3.
    o.set("2", json_string_value("ed25519+ml-dsa-44"));
    // Runs after the change, so that entry "2" takes its place in the order, and before encoding
    // and counting, so that both see the final object.
    o.sort_unique();
    if (auto w = put(db, "sig_schemes", encode_json_object(o)); !w) return w;
    emit(5794, {static_cast<std::uint64_t>(o.size())});
  } else {
    json::Object d;
    d.push_back("1", json_string_value("ml-dsa-44"));
    d.push_back("2", json_string_value("ed25519+ml-dsa-44"));
    if (auto w = put(db, "sig_schemes", encode_json_value(json::Value(std::move(d)))); !w) return w;
    emit(5800);
  }
  // The manifest's object replaces the defaults as a whole. If it names one suite, that suite
  // alone is stored.
  if (const json::Value* k = m.find("kem_suites"); k != nullptr && k->is_object()) {
    if (auto w = put(db, "kem_suites", encode_json_object(k->as_object())); !w) return w;
    emit(5816, {static_cast<std::uint64_t>(k->as_object().size())});
  } else {
    const NameRegistry d = default_kem_suites();
    if (auto w = put(db, "kem_suites", encode_json_u32_text_map(d)); !w) return w;
    emit(5822, {static_cast<std::uint64_t>(d.size())});
  }
  // As with the suites, a list from the manifest is not merged with the default buckets, and an
  // empty array is stored as empty.
  if (const json::Value* c = m.find("conservation_buckets"); c != nullptr && c->is_array()) {
    if (auto w = put(db, "conservation_buckets", encode_json_value_list(c->as_array())); !w) return w;
    emit(5836, {static_cast<std::uint64_t>(c->as_array().size())});
  } else {
    const auto d = default_conservation_buckets();
    if (auto w = put(db, "conservation_buckets", encode_json_text_list(d)); !w) return w;
    emit(5842, {static_cast<std::uint64_t>(d.size())});
  }
  // This registry and the next start as empty JSON objects, and the manifest is not consulted for
  // either.
  if (auto w = put(db, "signal_schemes", encode_json_value(json::Value(json::Object{}))); !w) return w;
  emit(5868);
  if (auto w = put(db, "contract_kinds", encode_json_value(json::Value(json::Object{}))); !w) return w;
  emit(5900);
  if (const json::Value* r = m.find("receive_policies"); r != nullptr && r->is_object()) {
    if (auto w = put(db, "receive_policies", encode_json_object(r->as_object())); !w) return w;
    emit(5906, {static_cast<std::uint64_t>(r->as_object().size())});
  } else {
    json::Object d;
    // JSON object keys are text, so the numeric ids are written in decimal. Entries keep the order
    // in which default_receive_policies yields them.
    for (const auto& [id, name] : default_receive_policies()) d.push_back(std::to_string(id), json_string_value(name));
    if (auto w = put(db, "receive_policies", encode_json_value(json::Value(std::move(d)))); !w) return w;
    emit(5910);
  }
  return {};
}

}  // namespace tesmir::genesis
