/*
 * Decides whether a parsed genesis manifest is acceptable by running a fixed table of rules over
 * it and returning the first refusal as text. Rules with a common shape are plain table entries
 * that run_pattern interprets, and the rest are functions a table entry points to. All of them
 * read the document through one Ctx per run. Its cut flag is written by the genesis_cut rule and
 * read by later rules, so the table order is part of the behaviour. A cut manifest gets
 * completeness and key checks that a draft skips, while a draft that already holds every required
 * value is refused. Comparing supplied typed parameters with the document is a separate step that
 * does not run these rules.
 */
#include "genesis/validate.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "genesis/genesis_helpers.hpp"
#include "genesis/manifest.hpp"
#include "genesis/records.hpp"

namespace tesmir::genesis {

// Read by check_ceremony_key through find_zero_key_allowance, which matches the name exactly and
// logs the reason beside it. A listed key may be all zero at the cut, but it must still be a
// full-length byte array. The array size is fixed at two, and the refusal text in
// check_ceremony_key also says two and names both keys, so a change here has to be carried into
// that text.
const std::array<ZeroKeyAllowance, 2> ZERO_KEY_ALLOWLIST = {{
    {"faucet_key",
     "the faucet is a SEALED KEYLESS bucket. apply_genesis mints its account at balance 0 under an all-zero "
     "SingleSig policy, which nobody holds a secret for and nobody can spend from; its income is FaucetDonate and "
     "entropy penalties. The funded 3M QV (FAUCET_QV) goes to a DIFFERENT account, email_faucet_key, which must be "
     "a real key. A real key here would make the sealed bucket spendable"},
    {"ventures_key",
     "all-zero selects the GOVERNANCE path for the 100M QV VENTURES carve. apply_genesis skips the VENTURES seat "
     "entirely (no 23rd account, no 10M immediate unlock, no 9 yearly tranches) and realises the carve as ten "
     "governance-ventures timelocks on the TREASURY key instead. A real key here silently switches the chain to the "
     "legacy allocation"},
}};

namespace {

using genesis_helpers::refuse;

// Used in refusals about ill-typed values, so the operator sees the offending value as JSON
// whatever its type is.
std::string json_text(const json::Value& v) { return json::to_string(v); }

// Treats a JSON null like a missing member, which Ctx::get does not. Which of the two a rule uses
// decides what null means to it: a null genesis_timestamp counts as not stated, while a null
// genesis_cut is a value of the wrong type and is refused.
const json::Value* present(const json::Value& manifest, std::string_view key) {
  const json::Value* v = manifest.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// An integer that fits a signed 64-bit Unix time.
std::optional<std::int64_t> signed_timestamp(const json::Value& v) {
  // Signed values are returned as they are. Unsigned ones are accepted only up to the signed
  // maximum, so 9223372036854775807 converts and 9223372036854775808 gives nullopt instead of
  // wrapping to a negative time.
  if (v.is_i64()) return v.as_i64();
  if (v.is_u64() && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.as_u64());
  // Booleans, strings, fractions and oversized integers end here. The caller decides what that
  // means: an activation gate refuses it, while the genesis timestamp rule refuses it only at a
  // cut.
  return std::nullopt;
}

// The fallback covers a null pointer and a value of another type alike, so a rule built on this
// helper cannot tell an absent number from an ill-typed one.
std::uint64_t u64_or(const json::Value* v, std::uint64_t fallback) { return v && v->is_u64() ? v->as_u64() : fallback; }

// The state of one validation run. It holds references and a pointer to things the caller owns, so
// it must not outlive the call to run_rules that builds it.
struct Ctx {
  // The same document twice: doc is the whole value, needed by the helpers that take a
  // json::Value, and m is its member table for direct lookups.
  const json::Value& doc;
  const json::Object& m;
  const CutPopulation* population;  // nullptr: the sealed copy's, built when first needed
  // False until r19_genesis_cut has run. A rule that reads it must stand after that one in the
  // table, or it would treat every manifest as a draft.
  bool cut = false;
  // Returns a non-null pointer for a member whose value is JSON null. Use present instead where
  // null should count as absent.
  const json::Value* get(std::string_view key) const { return m.find(key); }
};

// ---------------------------------------------------------------------------------------
// The rule patterns

enum class Kind : std::uint8_t { SealedText, Positive, Exact, Activation, ZeroBytes, Custom };
using CustomCheck = Result<void> (*)(Ctx&);

// One row of the rule table. What text, text2 and number mean depends on the kind, and the builder
// functions below fill them in the right places. The string views do not own their characters, so
// they must point at text that outlives the table, such as literals.
struct Rule {
  Kind kind;
  std::string_view key;
  std::string_view text;   // SealedText: the value; Positive: suffix; Exact: message; Activation: the
                           // zero message when it differs; ZeroBytes: the length message
  std::string_view text2;  // ZeroBytes: the element-value message
  std::uint64_t number = 0;  // Exact: the value; ZeroBytes: the length
  // Set for Custom rows only. run_pattern calls it without a null test, so a Custom row must have
  // one.
  CustomCheck check = nullptr;
};

constexpr Rule sealed_text(std::string_view key, std::string_view value) { return {Kind::SealedText, key, value, {}, 0, nullptr}; }
// The suffix is appended directly after "must be > 0", so it brings its own leading space. For
// hardware_floor_hard_min the result reads "hardware_floor_hard_min must be > 0 (absolute floor
// anchor)".
constexpr Rule positive(std::string_view key, std::string_view suffix = {}) { return {Kind::Positive, key, suffix, {}, 0, nullptr}; }
// The message is a format string that receives only the value found. The expected number is
// written into it by hand, so n and the text have to be changed together.
constexpr Rule exact(std::string_view key, std::uint64_t n, std::string_view message) { return {Kind::Exact, key, message, {}, n, nullptr}; }
// Without a zero message the generic "must be non-zero" text is used. Only view_tag_activation_ts
// supplies its own.
constexpr Rule activation(std::string_view key, std::string_view zero_message = {}) {
  return {Kind::Activation, key, zero_message, {}, 0, nullptr};
}
// The length message receives the size found, and the value message receives the index and then
// the element. As with exact, the expected length is repeated by hand inside the text.
constexpr Rule zero_bytes(std::string_view key, std::uint64_t len, std::string_view len_message, std::string_view value_message) {
  return {Kind::ZeroBytes, key, len_message, value_message, len, nullptr};
}
// A custom row carries no key, so the check function must look up and name its own members.
constexpr Rule custom(CustomCheck check) { return {Kind::Custom, {}, {}, {}, 0, check}; }

// Applies one table row to the document. An empty Result means the rule has nothing to object to,
// which includes the case where the member is absent. Requiring a member to exist is left to
// custom rules such as the cut gate and the anchor allow-list.
Result<void> run_pattern(const Rule& r, Ctx& c) {
  // Dispatched before the lookup because a custom row has an empty key.
  if (r.kind == Kind::Custom) return r.check(c);
  const json::Value* v = c.get(r.key);
  switch (r.kind) {
    case Kind::SealedText:
      // Only a string with different text is refused. An absent member, or one of another type,
      // passes this rule.
      if (v && v->is_string() && v->as_string() != r.text)
        return refuse(fmt::format("{} must be '{}', got '{}'", r.key, r.text, v->as_string()));
      return {};
    case Kind::Positive:
      if (v && v->is_u64() && v->as_u64() == 0) return refuse(fmt::format("{} must be > 0{}", r.key, r.text));
      return {};
    case Kind::Exact:
      // The message comes from the table, so it is passed through fmt::runtime and its
      // placeholders are not checked at compile time. A placeholder that does not fit an unsigned
      // integer throws when the refusal is formatted. The row for accumulator_domain_address uses
      // hexadecimal: a value of 1 gives "must be 0x00, got 0x01".
      if (v && v->is_u64() && v->as_u64() != r.number) return refuse(fmt::format(fmt::runtime(r.text), v->as_u64()));
      return {};
    case Kind::Activation: {
      // Null or absent means the feature has no activation time yet. Zero does not mean that and
      // is refused below.
      if (!v || v->is_null()) return {};
      const auto ts = signed_timestamp(*v);
      // Tested before any comparison, so a true or false written in place of a time is refused by
      // type and not read as 1 or 0.
      if (!ts) return refuse(fmt::format("{} must be an i64 timestamp (NEVER a boolean)", r.key));
      if (*ts == 0) {
        if (!r.text.empty()) return refuse(std::string(r.text));
        return refuse(fmt::format("{} must be non-zero (frozen timestamp required)", r.key));
      }
      // A time equal to the genesis epoch is accepted; only an earlier one is refused.
      if (*ts < SEALED_GENESIS_EPOCH)
        return refuse(fmt::format("{} = {} is before genesis time {}", r.key, *ts, SEALED_GENESIS_EPOCH));
      return {};
    }
    case Kind::ZeroBytes: {
      if (!v || !v->is_array()) return {};
      const auto& a = v->as_array();
      // The length is settled before any element is looked at, so an empty array is refused for
      // its size and does not pass as "all zero".
      if (a.size() != r.number) return refuse(fmt::format(fmt::runtime(r.text), a.size()));
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].is_u64()) return refuse(fmt::format("{}[{}] is not an integer", r.key, i));
        // Reports the first non-zero element. For a 32-element array with 7 at position 3, the
        // arguments are 3 and 7, in the order the message expects them.
        if (a[i].as_u64() != 0) return refuse(fmt::format(fmt::runtime(r.text2), i, a[i].as_u64()));
      }
      return {};
    }
    // Custom rows have returned above; the case is listed so that the switch names every kind.
    case Kind::Custom: break;
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// The rules that are not patterns, in the order they run

Result<void> r02_not_empty(Ctx& c) {
  // Gives an empty object its own refusal. Without this rule, {} would pass the rules that accept
  // absent members and be refused later for whichever member is first required.
  if (c.m.empty()) return refuse("manifest must not be empty");
  return {};
}

// Everything hashed (the whole document minus the operational keys at its top level) holds
// no float and no non-ASCII text. The top-level members are walked in place of a stripped
// copy, in the same order.
Result<void> r03_hashable(Ctx& c) {
  // The direct walk below is used only when the members are already in sorted order. Otherwise the
  // check goes through a copy with the operational keys stripped. The order matters because the
  // first bad member decides which refusal is returned.
  if (!c.m.sorted()) return hash_manifest_value(strip_operational_keys(c.doc));
  for (const auto& [key, value] : c.m) {
    // Operational keys are skipped by name at this level only. A nested member with the same name
    // is still checked as part of its parent's value.
    if (is_operational_key(key)) continue;
    // The cast is needed because char may be signed. A byte such as 0xC3 would then compare as a
    // negative number and never reach 0x80.
    if (std::any_of(key.begin(), key.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
      return refuse("non-ASCII object key: " + json::debug_quote(key));
    if (auto r = hash_manifest_value(value); !r) return r;
  }
  return {};
}

// An absent policy passes. A string must be one of the three spellings exactly, with no case
// folding or trimming.
Result<void> r06_leap_second(Ctx& c) {
  const json::Value* v = c.get("chain_time_leap_second_policy");
  if (v && v->is_string()) {
    const std::string& s = v->as_string();
    if (s != "ignore" && s != "smear" && s != "strict")
      return refuse(fmt::format("chain_time_leap_second_policy must be 'ignore', 'smear', or 'strict', got '{}'", s));
  }
  return {};
}

Result<void> r07_address_encoding(Ctx& c) {
  const json::Value* v = c.get("address_encoding");
  if (v && v->is_string() && v->as_string() != "base58_blake3")
    return refuse(fmt::format("address_encoding must be 'base58_blake3' (existing address format), got '{}'", v->as_string()));
  return {};
}

// Checks the shape only: 32 elements, each an integer from 0 to 255. The digest itself is not
// compared with anything here, so any 32 bytes pass.
Result<void> r08_whitepaper(Ctx& c) {
  const json::Value* v = c.get("whitepaper_one_sha256");
  if (!v || !v->is_array()) return {};
  const auto& a = v->as_array();
  if (a.size() != 32) return refuse(fmt::format("whitepaper_one_sha256 must be exactly 32 bytes, got {}", a.size()));
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].is_u64()) return refuse(fmt::format("whitepaper_one_sha256[{}] is not an integer", i));
    if (a[i].as_u64() > 255) return refuse(fmt::format("whitepaper_one_sha256[{}] = {} exceeds u8 range", i, a[i].as_u64()));
  }
  return {};
}

// Only an explicit true is refused. Absent and false are both accepted as dormant.
Result<void> r16_privacy_send(Ctx& c) {
  const json::Value* v = c.get("privacy_send_enabled");
  if (v && v->is_bool() && v->as_bool()) return refuse("privacy_send_enabled must be false (dormant at genesis)");
  return {};
}

Result<void> r17_privacy_send_high(Ctx& c) {
  const json::Value* v = c.get("privacy_send_high_enabled");
  if (v && v->is_bool() && v->as_bool()) return refuse("privacy_send_high_enabled must be false (dormant at genesis)");
  return {};
}

// The mere presence of the old name is refused, whatever its value, so even "final_genesis": null
// is stopped. It runs before the genesis_cut rule, so a manifest carrying both names is refused
// for the retired one.
Result<void> r18_final_genesis(Ctx& c) {
  if (c.get("final_genesis"))
    return refuse(
        "final_genesis is the retired spelling of genesis_cut. It had no reader: the ceremony gate looked up "
        "`genesis_cut`, the manifest carried `final_genesis`, and every ceremony-only validation silently defaulted "
        "to draft. Rename the field to `genesis_cut` — do not carry both.");
  return {};
}

// The one place that sets Ctx::cut. The cut gate, the vow terms rule and the genesis timestamp
// rule all depend on it having run first.
Result<void> r19_genesis_cut(Ctx& c) {
  const json::Value* v = c.get("genesis_cut");
  // An absent flag leaves the manifest a draft. This uses get and not present, so a null value
  // goes on to the type test and is refused with "got null".
  if (!v) return {};
  if (!v->is_bool())
    return refuse(fmt::format(
        "genesis_cut must be a boolean, got {}. This field selects every ceremony-only validation; anything that is "
        "not `true` or `false` here would read as a draft manifest and skip all of them.",
        json_text(*v)));
  c.cut = v->as_bool();
  return {};
}

// A manifest that names no algorithm, or null, is accepted. One that names another algorithm is
// refused before the cut gate reasons about which keys the params root covers.
Result<void> r20_root_algorithm(Ctx& c) {
  const json::Value* v = present(c.doc, "params_root_hash_algorithm");
  if (!v) return {};
  if (!v->is_string()) return refuse("`params_root_hash_algorithm` must be a string naming the algorithm");
  if (v->as_string() != PARAMS_ROOT_HASH_ALGORITHM)
    return refuse(fmt::format(
        "manifest names params-root hash algorithm `{}`; this binary implements only `{}`. This is the migration "
        "path working: a binary that cannot compute the root the document describes must REFUSE rather than compute "
        "a different one.",
        v->as_string(), PARAMS_ROOT_HASH_ALGORITHM));
  return {};
}

// ---- the genesis-cut gate

std::string quoted_list(std::span<const std::string_view> keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += keys[i];
    out += '"';
  }
  out += ']';
  return out;
}

// Checks one ceremony key at the cut, from the coarsest fault to the finest: present, an array,
// the right length, every element a byte, and finally not all zero. Null counts as absent. The
// all-zero test comes last because it only means something once the value is known to have the
// shape of a key.
Result<void> check_ceremony_key(const json::Value& doc, std::string_view key) {
  const json::Value* v = present(doc, key);
  if (!v)
    return refuse(fmt::format(
        "{} is ABSENT and this is a genesis-cut manifest. Every ceremony key must be present and real at the cut — a "
        "missing key is not a tolerable omission, it is an allocation with no holder, sealed forever. This used to be "
        "skipped in silence.",
        key));
  if (!v->is_array()) return refuse(fmt::format("{} must be a byte array of 1312 elements (ML-DSA-44), got {}", key, json_text(*v)));
  const auto& a = v->as_array();
  if (a.size() != kMlDsa44PublicKeyBytes)
    return refuse(fmt::format(
        "{} has {} bytes — a genesis-cut manifest requires exactly 1312 (ML-DSA-44). An empty array is a placeholder, "
        "and a placeholder at the cut is a missing key.",
        key, a.size()));
  bool all_zero = true;
  // Runs to the end even after a non-zero byte is seen, so a bad element late in the key, such as
  // 256 at index 1311, is still refused with its index.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].is_u64() || a[i].as_u64() > 255) return std::unexpected(key_element_not_byte_error(key, i, a[i]));
    if (a[i].as_u64() != 0) all_zero = false;
  }
  if (!all_zero) return {};
  // Reached only for a well-formed key of zeros. A listed name is accepted and its documented
  // reason logged; any other name falls through to the refusal.
  if (const ZeroKeyAllowance* allowed = find_zero_key_allowance(ZERO_KEY_ALLOWLIST, key)) {
    spdlog::info(
        "[tesmir_genesis::params] genesis-cut: all-zero ceremony key ACCEPTED by name (documented alternate path) "
        "key={} reason={}",
        allowed->key, allowed->reason);
    return {};
  }
  return refuse(fmt::format(
      "{0} is 1312 bytes of ZERO. That is the right length and not a key: account_id_from_pubkey hashes it without "
      "complaint and mints an account no one can ever sign for, sealed at genesis with whatever this bucket holds. "
      "Exactly two ceremony keys are allowed to be zero, and only because their zero value selects a documented "
      "alternate path: faucet_key (sealed keyless bucket; the funded 3M QV goes to email_faucet_key) and ventures_key "
      "(selects the governance carve). {0} is not one of them — supply the real ceremony key.",
      key));
}

// Runs last in the cut gate. Absent, null and non-array values all get the same "is required"
// refusal, and only an array goes on to the length and zero tests.
Result<void> check_founder_commitment(const json::Value& doc) {
  const json::Value* v = present(doc, "founder_message_commitment");
  if (!v || !v->is_array()) return refuse("founder_message_commitment is required at genesis-cut");
  const auto& a = v->as_array();
  if (a.size() != 32) return refuse(fmt::format("founder_message_commitment must be exactly 32 bytes, got {}", a.size()));
  // The first non-zero byte proves a real commitment; nothing after it is looked at.
  for (const auto& e : a) {
    if (!e.is_u64()) return refuse("founder_message_commitment contains non-integer");
    if (e.as_u64() != 0) return {};
  }
  return refuse("founder_message_commitment must be non-zero at genesis-cut (real commitment required)");
}

// Splits on the flag set by r19_genesis_cut. A draft is tested only for being too complete. A cut
// manifest must pass, in order, the seeder roster, the hashed-key roster, each ceremony key and
// the founder commitment. The order determines which problem the operator is told about first.
Result<void> r21_cut_gate(Ctx& c) {
  if (!c.cut) {
    // Null counts as absent here, so a draft may keep a key of this set with a null value and
    // still be recognised as a draft.
    const auto found = present_keys(CUT_REQUIRED_VALUES, c.doc);
    // Refuses only when the whole set is present. If the set had five names and four were filled
    // in, the manifest would still pass as a draft.
    if (found.size() == CUT_REQUIRED_VALUES.size()) {
      std::string names;
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) names += ", ";
        names += found[i];
      }
      return refuse(fmt::format(
          "genesis_cut is false, but every ceremony value the cut requires is present ({}). A manifest carrying all "
          "of them is not a draft — it is the final artifact with the flag un-flipped. That is the state this gate "
          "exists to refuse: it is how a chain gets booted from a document nobody meant to be final. genesis_cut is a "
          "HAND-FLIP performed at the ceremony and nothing may set it for you. Either set `genesis_cut: true` in "
          "genesis-manifest.json, or remove the ceremony value that is not final yet.",
          names));
    }
    return {};
  }
  // Stops at the first gap, in roster order, because the text is written for a single key. The
  // next check differs: it gathers every missing key into one refusal.
  if (auto key = first_missing_key(SEEDER_ROSTER, c.doc))
    return refuse(fmt::format(
        "genesis_cut is true and the fail-closed seeder key `{0}` is missing or null. The seeder in "
        "commit_genesis_manifesto_inner runs only when the key is present, so an absent key does not fail there: it "
        "is skipped silently or replaced by a compiled default, and the chain boots with a value this manifest never "
        "stated and genesis_params_root never committed to. Restore `{0}` in genesis-manifest.json. Keys are reported "
        "ONE AT A TIME, in roster order, so fix this one and re-run.",
        *key));
  // A caller's population is used when one was given; otherwise the overload without one builds
  // the sealed population. A draft has already returned by now, so it never pays for that.
  const auto missing = c.population ? missing_hashed_keys(c.doc, *c.population) : missing_hashed_keys(c.doc);
  if (!missing.empty())
    return refuse(fmt::format(
        "genesis_cut is true and {} key(s) that genesis_params_root commits to are missing or blanked to null: {}. "
        "Every key in the sealed canonical document (minus OPERATIONAL_DENYLIST) is hashed, so each of these changes "
        "the root by being absent — the ceremony would pin a chain identity computed over a document that does not "
        "say what this chain is, and there is no second cut in which to correct it. Restore the key(s), or, if an "
        "omission is genuinely intended, add the name to CUT_COMPLETENESS_EXCEPTIONS with the reason written beside "
        "it.",
        missing.size(), quoted_list(missing)));
  // The first bad key ends the gate, in the order CEREMONY_KEYS lists them.
  for (std::string_view key : CEREMONY_KEYS)
    if (auto r = check_ceremony_key(c.doc, key); !r) return r;
  return check_founder_commitment(c.doc);
}

// Optional, but if present it must equal the sealed text exactly, in drafts as well as cuts. The
// two sizes in the message help to spot a stray newline or a lost character; equal sizes mean that
// the wording itself differs.
Result<void> r23_grand_egg_spec(Ctx& c) {
  const json::Value* v = present(c.doc, "grand_egg_message_spec_v1");
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(grand_egg_spec_not_string_error());
  if (v->as_string() != GRAND_EGG_MESSAGE_SPEC_V1)
    return refuse(fmt::format(
        "grand_egg_message_spec_v1 does not match the sealed version-1 specification byte for byte (manifest has {} "
        "bytes, sealed spec is {} bytes). THE SPEC IS APPEND-ONLY: it states how a revealed message opens "
        "founder_message_commitment, and the commitment was computed under these exact words. Editing them does not "
        "amend the rule going forward — it restates what a hash sealed in 2026 already meant, in a document a holder "
        "in 2090 has no way to cross-check. A correction is a NEW `grand_egg_message_spec_v2` key beside v1. If "
        "instead this binary disagrees with the sealed manifest, the binary is wrong: the manifest is what "
        "`genesis_params_root` commits to.",
        v->as_string().size(), GRAND_EGG_MESSAGE_SPEC_V1.size()));
  return {};
}

// Applies to drafts too. Only presence is tested, since r23_grand_egg_spec has already compared
// the specification text by the time this runs. If both members are missing, the rule name is
// reported first.
Result<void> r24_commitment_recipe(Ctx& c) {
  if (!present(c.doc, "founder_message_commitment")) return {};
  for (std::string_view key : {std::string_view("grand_egg_message_rule"), std::string_view("grand_egg_message_spec_v1")}) {
    if (!present(c.doc, key))
      return refuse(fmt::format(
          "founder_message_commitment is present but {} is not. The commitment is thirty-two bytes that say nothing "
          "about what produced them; `grand_egg_message_rule` names the opening rule and `grand_egg_message_spec_v1` "
          "states it in words a holder can act on without this repository. Sealing the commitment without them writes "
          "a promise into `genesis_params_root` that nobody can redeem, and the manifest is foreclosed at the cut — "
          "there is no later commit that can add them. Supply both, or remove the commitment.",
          key));
  }
  return {};
}

// A draft may leave the terms out, a cut may not. When they are present, the same exact comparison
// applies to both.
Result<void> r25_vow_terms(Ctx& c) {
  const json::Value* v = present(c.doc, "vow_terms_v1");
  if (!v) {
    if (c.cut)
      return refuse(
          "vow_terms_v1 is required at genesis-cut: it is the exact sentence a promise keeper undertakes when ordinal "
          "208 carries terms_version 1, and it must be inside the hashed manifest so a keeper can verify the words "
          "against genesis_params_root instead of trusting whatever binary is in front of them");
    return {};
  }
  if (!v->is_string()) return std::unexpected(vow_terms_not_string_error());
  if (v->as_string() != VOW_TERMS_V1)
    return refuse(fmt::format(
        "vow_terms_v1 does not match the sealed version-1 wording byte for byte (manifest has {} bytes, sealed wording "
        "is {} bytes). VERSION 1 IS APPEND-ONLY: its bytes may never change, because editing them silently restates "
        "what every vow already signed under terms_version 1 meant. If the undertaking is being amended, that is a NEW "
        "`vow_terms_v2` key beside v1 and a new arm in `GenesisParams::vow_terms_for_version` — never an edit here. If "
        "instead this binary disagrees with the sealed manifest, the binary is wrong: the manifest is what "
        "`genesis_params_root` commits to.",
        v->as_string().size(), VOW_TERMS_V1.size()));
  return {};
}

// Absent or ill-typed ends of the band are replaced by 16 and 32, so a manifest that states only
// one end is still held to a band. A floor of 32 with no ceiling is refused because 32 is not
// below the default 32.
Result<void> r26_pow_band(Ctx& c) {
  const auto floor = static_cast<std::uint8_t>(u64_or(c.get("pow_difficulty_floor"), 16));
  const auto ceiling = static_cast<std::uint8_t>(u64_or(c.get("pow_difficulty_ceiling"), 32));
  if (floor >= ceiling)
    return refuse(fmt::format("pow_difficulty_floor ({}) must be < pow_difficulty_ceiling ({})", unsigned{floor}, unsigned{ceiling}));
  return {};
}

// An absent member passes but an empty array does not. A single threshold is enough.
Result<void> r28_balance_tiers(Ctx& c) {
  const json::Value* v = c.get("balance_tier_thresholds_velkins");
  if (!v || !v->is_array()) return {};
  const auto& a = v->as_array();
  if (a.empty()) return refuse("balance_tier_thresholds_velkins must be non-empty");
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].is_u64()) return refuse(fmt::format("balance_tier_thresholds_velkins[{}] is not a u64", i));
    // Compares each threshold with the one before it, which the previous pass of the loop has
    // already proved to be a u64. Equal neighbours are refused too: [10, 20, 20] fails at index 2
    // with 20 <= 20.
    if (i > 0 && a[i].as_u64() <= a[i - 1].as_u64())
      return refuse(fmt::format(
          "balance_tier_thresholds_velkins must be strictly ascending: thresholds[{}] = {} <= thresholds[{}] = {}", i,
          a[i].as_u64(), i - 1, a[i - 1].as_u64()));
  }
  return {};
}

Result<void> r31_account_creation_multiple(Ctx& c) {
  const json::Value* v = c.get("account_creation_work_multiple");
  if (v && v->is_u64() && v->as_u64() < 2)
    return refuse(fmt::format("account_creation_work_multiple must be >= 2, got {}", v->as_u64()));
  return {};
}

// Accepts 1 to 16 inclusive. Zero has its own text because it would remove the relative ceiling,
// not just be out of range.
Result<void> r36_doublings(Ctx& c) {
  const json::Value* v = c.get("hardware_floor_max_doublings_above_trailing");
  if (!v || !v->is_u64()) return {};
  if (v->as_u64() == 0) return refuse("hardware_floor_max_doublings_above_trailing must be > 0 (relative ceiling required)");
  if (v->as_u64() > 16)
    return refuse(fmt::format("hardware_floor_max_doublings_above_trailing must be <= 16 (reasonable bound), got {}", v->as_u64()));
  return {};
}

// Accepts 1 to 255 inclusive; an absent or ill-typed value passes.
Result<void> r37_group_members(Ctx& c) {
  const json::Value* v = c.get("max_group_members");
  if (!v || !v->is_u64()) return {};
  if (v->as_u64() == 0) return refuse("max_group_members must be > 0");
  if (v->as_u64() > 255) return refuse(fmt::format("max_group_members must be <= 255 (reasonable bound), got {}", v->as_u64()));
  return {};
}

// The floor itself is legal: 30 passes and 29 is refused.
Result<void> r40_dormancy_floor(Ctx& c) {
  const json::Value* v = c.get("dormancy_min_period_days");
  if (v && v->is_u64() && v->as_u64() < 30)
    return refuse(fmt::format("dormancy_min_period_days must be >= 30 (sealed floor), got {}", v->as_u64()));
  return {};
}

// The 39 bucket names a release knows: the seven in use and 32 reserved.
bool is_known_bucket(std::string_view name) {
  // Takes the names in use from default_conservation_buckets, so a bucket added to that list is
  // recognised here without another edit.
  for (const auto& b : default_conservation_buckets())
    if (b == name) return true;
  if (name.substr(0, 8) != "reserve_") return false;
  // Cannot go out of range, because the prefix test has just shown that the name has at least
  // eight characters.
  const std::string_view n = name.substr(8);
  // Compares text and not numbers, so there is exactly one spelling for each reserve. "reserve_7"
  // is known, while "reserve_07", "reserve_0", "reserve_33" and a bare "reserve_" are not.
  for (int i = 1; i <= 32; ++i)
    if (n == std::to_string(i)) return true;
  return false;
}

Result<void> r41_buckets(Ctx& c) {
  const json::Value* v = c.get("conservation_buckets");
  if (!v || !v->is_array()) return {};
  const auto& a = v->as_array();
  // Finishes the type test for the whole list before the duplicate search, which calls as_string
  // on every element without asking again.
  for (const auto& e : a) {
    if (!e.is_string()) return refuse("conservation_buckets must contain only strings");
    if (!is_known_bucket(e.as_string()))
      return refuse(fmt::format("unknown conservation bucket '{}' (adding a bucket requires a new release)", e.as_string()));
  }
  // Looks back from each entry to all earlier ones, so the name reported is the first one that
  // repeats. The nested loops are affordable because a list without duplicates can hold no more
  // than the known names.
  for (std::size_t i = 1; i < a.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (a[j].as_string() == a[i].as_string())
        return refuse(fmt::format("duplicate conservation bucket '{}'", a[i].as_string()));
  return {};
}

// Stricter than the allow-list at the top: that one permits an all-zero faucet key at the cut,
// this one forbids any other value, in drafts as well. The length is not checked here; at a cut
// that is the ceremony key check's job.
Result<void> r45_keyless_faucet(Ctx& c) {
  const json::Value* v = c.get("faucet_key");
  if (!v || !v->is_array()) return {};
  for (const auto& e : v->as_array())
    if (e.is_u64() && e.as_u64() != 0)
      return refuse("faucet_key must be all zeros (keyless faucet covenant: a key that cannot exist, not a key nobody holds)");
  return {};
}

// Three outcomes depend on the cut flag. A missing or null timestamp and one that is not an
// integer are refused at the cut and tolerated in a draft. An integer that differs from the sealed
// epoch is refused in both.
Result<void> r46_genesis_timestamp(Ctx& c) {
  const json::Value* v = present(c.doc, "genesis_timestamp");
  if (!v) {
    if (c.cut)
      return refuse(fmt::format(
          "genesis_timestamp is required when genesis_cut is true, and none was supplied (expected {}). This is the "
          "moment the chain is born: it is measured against the ceremony host's clock, committed into meta, and every "
          "account and release schedule is stamped from it. It must NOT be defaulted — a manifest that does not state "
          "its own epoch would mint a chain born at whatever epoch this binary was compiled to serve.",
          SEALED_GENESIS_EPOCH));
    return {};
  }
  // Goes through signed_timestamp, so a quoted number does not count as a time. It falls through
  // to the type refusal below, which applies only at a cut.
  if (const auto ts = signed_timestamp(*v)) {
    if (*ts != SEALED_GENESIS_EPOCH)
      return refuse(fmt::format(
          "genesis_timestamp must be {} (the sealed epoch this binary was built to serve), got {}. A manifest and a "
          "binary that disagree about the genesis epoch disagree about every epoch number derived from it; this pair "
          "fails closed.",
          SEALED_GENESIS_EPOCH, *ts));
    return {};
  }
  if (c.cut)
    return refuse(fmt::format(
        "genesis_timestamp must be an integer, got {}. A quoted epoch is not an epoch — it is an ordinary way to lose "
        "the value to a templating step — and at the genesis cut it is refused by name rather than skipped as though "
        "nothing were stated. Expected {}.",
        json_text(*v), SEALED_GENESIS_EPOCH));
  return {};
}

// A registry whose entry 1 must name one thing and whose entry 2 is reserved.
Result<void> first_entry_only(const Ctx& c, std::string_view key, std::string_view expected) {
  // A registry that is absent or not an object passes. Once it is an object, entry 1 must be
  // there.
  const json::Value* v = c.get(key);
  if (!v || !v->is_object()) return {};
  const json::Value* one = v->find("1");
  if (!one || !one->is_string()) return refuse(fmt::format("{} must contain entry 1 = '{}'", key, expected));
  if (one->as_string() != expected) return refuse(fmt::format("{}[1] must be '{}', got '{}'", key, expected, one->as_string()));
  // Tests only that the member exists, so reserving the slot by writing "2": null is refused as
  // well.
  if (v->find("2")) return refuse(fmt::format("{} entry 2 is reserved (must not be defined at genesis)", key));
  return {};
}
Result<void> r48_kem_suites(Ctx& c) { return first_entry_only(c, "kem_suites", "x-wing-draft-02"); }
Result<void> r49_sig_schemes(Ctx& c) { return first_entry_only(c, "sig_schemes", "ml-dsa-44"); }

// The entry is a number here, not a name, so first_entry_only does not fit. A missing entry and a
// wrong one get separate texts.
Result<void> r50_rate_versions(Ctx& c) {
  const json::Value* v = c.get("rate_versions");
  if (!v || !v->is_object()) return {};
  const json::Value* one = v->find("1");
  if (!one || !one->is_u64()) return refuse("rate_versions must contain entry 1 = 2500");
  if (one->as_u64() != 2500) return refuse(fmt::format("rate_versions[1] must be exactly 2500 (RATE_v1 FROZEN), got {}", one->as_u64()));
  return {};
}

// Tests the band before the exact values, so an inverted pair is reported as such. With floor 4
// and ceiling 3 the answer is that 4 must be below 3. With floor 5 and the sealed ceiling the band
// holds, and the floor is then refused for not being 4.
Result<void> r51_rate_v2_band(Ctx& c) {
  const std::uint64_t floor = u64_or(c.get("rate_v2_floor_bps"), 4);
  const std::uint64_t ceiling = u64_or(c.get("rate_v2_ceiling_bps"), 4000000000);
  if (floor >= ceiling) return refuse(fmt::format("rate_v2_floor_bps ({}) must be < rate_v2_ceiling_bps ({})", floor, ceiling));
  if (floor != 4) return refuse(fmt::format("rate_v2_floor_bps must be 4 (1 velkins/MB-yr), got {}", floor));
  if (ceiling != 4000000000) return refuse(fmt::format("rate_v2_ceiling_bps must be 4000000000 (effectively unbounded), got {}", ceiling));
  return {};
}

// Entries 1..n of a sealed registry, each naming its sealed text.
Result<void> sealed_entries(const json::Value& registry, std::string_view key, std::span<const std::string_view> expected) {
  // Registry keys are decimal strings counted from 1 while the expected array counts from 0, hence
  // the n - 1. Entry "2" of ephemeral_kinds is compared with expected[1], "notice". Further
  // entries are not looked at, so a caller that wants a closed registry must check for them
  // itself.
  for (std::size_t n = 1; n <= expected.size(); ++n) {
    const json::Value* e = registry.find(std::to_string(n));
    if (!e || !e->is_string()) return refuse(fmt::format("{} must contain entry {} = '{}'", key, n, expected[n - 1]));
    if (e->as_string() != expected[n - 1])
      return refuse(fmt::format("{}[{}] must be '{}', got '{}'", key, n, expected[n - 1], e->as_string()));
  }
  return {};
}

Result<void> r54_ephemeral_kinds(Ctx& c) {
  static constexpr std::array<std::string_view, 3> kinds = {"heartbeat", "notice", "enrollment"};
  const json::Value* v = c.get("ephemeral_kinds");
  if (!v || !v->is_object()) return {};
  return sealed_entries(*v, "ephemeral_kinds", kinds);
}

// Entry 1 must be an object with both a code and a decimals member. A bare string such as "QV"
// gets its own refusal so that the older form is recognised by name.
Result<void> r55_denominations(Ctx& c) {
  const json::Value* v = c.get("denominations");
  if (!v || !v->is_object()) return {};
  const json::Value* one = v->find("1");
  if (!one) return refuse("denominations must contain entry 1 = 'QV'");
  if (!one->is_object())
    return refuse("denominations[1] must be an object with code and decimals; the bare-string form is no longer accepted");
  const json::Value* code = one->find("code");
  // The missing-value text is printed both when the code is absent and when it is not a string,
  // because as_string may be called only after the type test. The decimals check below does the
  // same.
  if (!code || !code->is_string() || code->as_string() != "QV")
    return refuse(fmt::format("denominations[1].code must be 'QV', got '{}'",
                              code && code->is_string() ? code->as_string() : std::string(missing_value_text)));
  const json::Value* decimals = one->find("decimals");
  if (!decimals || !decimals->is_u64() || decimals->as_u64() != 6)
    return refuse(fmt::format("denominations[1].decimals must be 6 (VELKINS_PER_QV = 10^6), got {}",
                              decimals && decimals->is_u64() ? std::to_string(decimals->as_u64()) : std::string(missing_value_text)));
  return {};
}

// Unlike the other registries, this one must be present in drafts too. A null value is not treated
// as absent: it reaches the array test and is refused there.
Result<void> r57_anchor_allowlist(Ctx& c) {
  const json::Value* v = c.get("anchor_allowlist");
  if (!v)
    return refuse(
        "anchor_allowlist is ABSENT. It is a required, authored row: the sealed set of chains a deed may be anchored "
        "to. Genesis refuses rather than proceeding on a compiled default the document does not state.");
  if (!v->is_array()) return std::unexpected(anchor_allowlist_not_array_error());
  const auto sealed = sealed_anchor_allowlist();
  const auto& rows = v->as_array();
  // Equal sizes also make sealed[i] valid for each row index in the loop.
  if (rows.size() != sealed.size())
    return refuse(fmt::format("anchor_allowlist must contain exactly {} sealed entries at genesis, got {}", sealed.size(), rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = read_anchor_entry(rows[i]);
    // Passes the reader's own explanation on, prefixed with the row's index. The text is moved
    // because e is not used again on this path.
    if (!e) return std::unexpected(anchor_row_undecodable_error(i, std::move(e.error())));
    // Network 2 is let through here only to be refused just below with the testnet reason. A
    // network of 3 stops here as a pair that cannot be verified at all.
    if ((e->chain_id != 1 && e->chain_id != 2) || (e->network != 1 && e->network != 2))
      return refuse(fmt::format(
          "anchor_allowlist[{}] names (chain_id {}, network {}), which this build cannot verify anything on — "
          "foreign_chain_of refuses it. Sealing a pair no proof can satisfy would be permanent under an append-only "
          "set.",
          i, e->chain_id, e->network));
    if (e->network != 1)
      return refuse(fmt::format(
          "anchor_allowlist[{}] has network {}, but only NETWORK_MAINNET may be sealed at genesis: testnet coins are "
          "free, so a testnet anchor would back a deed with nothing.",
          i, e->network));
    if (e->binding_scheme != 1)
      return refuse(fmt::format("anchor_allowlist[{}] has binding_scheme {}, but only BINDING_SCHEME_UTXO is sealed at genesis.", i,
                                e->binding_scheme));
    if (!e->asset.empty())
      return refuse(fmt::format(
          "anchor_allowlist[{}] carries a {}-byte asset, but only the chain's native coin (empty asset) is sealed at "
          "genesis.",
          i, e->asset.size()));
    // The field tests above exist for their clearer reasons; this comparison is what pins each row
    // to its sealed place. Two legal rows in swapped order pass every field test and are refused
    // here at index 0.
    if (!(*e == sealed[i]))
      return refuse(fmt::format("anchor_allowlist[{}] must be {}, got {}", i, debug_string(sealed[i]), debug_string(*e)));
  }
  return {};
}

Result<void> r66_append_predicate(Ctx& c) {
  const json::Value* v = c.get("append_predicate_immutable_at_creation");
  if (v && v->is_bool() && !v->as_bool())
    return refuse("append_predicate_immutable_at_creation must be true (mint-time-immutable doctrine)");
  return {};
}

Result<void> r70_presence_flag(Ctx& c) {
  const json::Value* v = c.get("record_header_presence_flagged");
  if (v && v->is_bool() && !v->as_bool()) return refuse("record_header_presence_flagged must be true (free tier pays no deed tax)");
  return {};
}

// The size is checked first and then entries 1 to 4 by name. A fifth policy is refused by the
// count, and a wrongly numbered one by the missing entry it leaves.
Result<void> r79_receive_policies(Ctx& c) {
  static constexpr std::array<std::string_view, 4> policies = {"auto_accept", "offer_only", "invoice_only", "require_match"};
  const json::Value* v = c.get("receive_policies");
  if (!v || !v->is_object()) return {};
  if (v->as_object().size() != 4)
    return refuse(fmt::format("receive_policies must contain exactly 4 sealed entries at genesis, got {}", v->as_object().size()));
  return sealed_entries(*v, "receive_policies", policies);
}

// Fixed values read with their sealed value standing in for an absent or ill-typed one.
struct SealedNumber {
  std::string_view key;
  std::uint64_t value;
  // Receives two arguments, the sealed value first. It is formatted through fmt::runtime, so the
  // placeholders are not checked at compile time.
  std::string_view message;  // placeholders: sealed value, value found
};
// Checks a list of fixed values and stops at the first that differs. The sealed value doubles as
// the fallback, so an absent or ill-typed member compares equal and passes.
Result<void> sealed_numbers(const Ctx& c, std::span<const SealedNumber> list) {
  for (const auto& s : list) {
    const std::uint64_t v = u64_or(c.get(s.key), s.value);
    if (v != s.value) return refuse(fmt::format(fmt::runtime(s.message), s.value, v));
  }
  return {};
}

// The messages carry the sealed value as a placeholder, so changing a number here changes the text
// with it. In days of 86400 seconds, 31536000 is 365 days and 2592000 is 30.
Result<void> r81_offer_windows(Ctx& c) {
  static constexpr std::array<SealedNumber, 3> list = {{
      {"offer_window_min_secs", 1, "offer_window_min_secs must be {} (sealed), got {}"},
      {"offer_window_max_secs", 31536000, "offer_window_max_secs must be {} (sealed), got {}"},
      {"default_offer_window_secs", 2592000, "default_offer_window_secs must be {} (sealed), got {}"},
  }};
  return sealed_numbers(c, list);
}

Result<void> r88_personal_dormancy(Ctx& c) {
  static constexpr std::array<SealedNumber, 3> list = {{
      {"personal_dormancy_min_days", 30, "personal_dormancy_min_days must be {} (sealed), got {}"},
      {"personal_dormancy_max_days", 36500, "personal_dormancy_max_days must be {} (~100 years, sealed), got {}"},
      {"personal_dormancy_default_days", 365, "personal_dormancy_default_days must be {} (sealed), got {}"},
  }};
  return sealed_numbers(c, list);
}

// The fallbacks apply to each end separately, so stating one end tests it against the default of
// the other. A floor of 2000000 with no ceiling is refused because it is not below 1000000.
Result<void> r94_entropy_penalty(Ctx& c) {
  const std::uint64_t floor = u64_or(c.get("entropy_penalty_floor_velkins"), 1000);
  const std::uint64_t ceiling = u64_or(c.get("entropy_penalty_ceiling_velkins"), 1000000);
  if (floor == 0) return refuse("entropy_penalty_floor_velkins must be > 0");
  if (floor >= ceiling)
    return refuse(fmt::format("entropy_penalty_floor_velkins ({}) must be < entropy_penalty_ceiling_velkins ({})", floor, ceiling));
  return {};
}

// Compares with the manifest's own day length, or 86400 if that is absent. The earlier rule on
// chain_time_day_seconds has already refused any other integer, so the epoch length is in effect
// held to 86400 as well.
Result<void> r97_epoch_is_day(Ctx& c) {
  const json::Value* v = c.get("accumulator_epoch_duration_seconds");
  const std::uint64_t day = u64_or(c.get("chain_time_day_seconds"), 86400);
  if (v && v->is_u64() && v->as_u64() != day)
    return refuse(fmt::format(
        "accumulator_epoch_duration_seconds ({}) must equal chain_time_day_seconds ({}) (epochs anchor to sealed chain "
        "day)",
        v->as_u64(), day));
  return {};
}

Result<void> r100_domain_0x00_rule(Ctx& c) {
  const json::Value* v = c.get("accumulator_domain_0x00_snapshot_rule");
  if (v && v->is_string() && v->as_string() != "day_scoped_activity_root_v1")
    return refuse(fmt::format(
        "accumulator_domain_0x00_snapshot_rule must be 'day_scoped_activity_root_v1' (consistent with "
        "accumulator_address_scope), got '{}'",
        v->as_string()));
  return {};
}

// Entry 1 is tested before the scan for extra entries, so a registry that has only an entry "2" is
// refused for lacking entry 1.
Result<void> r102_service_versions(Ctx& c) {
  const json::Value* v = c.get("node_reward_service_versions");
  if (!v || !v->is_object()) return {};
  const json::Value* one = v->find("1");
  if (!one || !one->is_string()) return refuse("node_reward_service_versions must contain entry 1 = 'proof_of_service_v1'");
  if (one->as_string() != "proof_of_service_v1")
    return refuse(fmt::format("node_reward_service_versions[1] must be 'proof_of_service_v1', got '{}'", one->as_string()));
  for (const auto& [key, e] : v->as_object())
    if (key != "1") return refuse(fmt::format("node_reward_service_versions entry {} is unknown (only entry 1 defined at genesis)", key));
  return {};
}

Result<void> r104_identity_free(Ctx& c) {
  const json::Value* v = c.get("node_reward_service_v2_identity_free");
  if (v && v->is_bool() && !v->as_bool()) return refuse("node_reward_service_v2_identity_free must be true (sealed boolean covenant)");
  return {};
}

Result<void> r105_versions_append_only(Ctx& c) {
  const json::Value* v = c.get("node_reward_service_v2_versions_append_only");
  if (v && v->is_bool() && !v->as_bool()) return refuse("node_reward_service_v2_versions_append_only must be true (sealed covenant)");
  return {};
}

// Both ends are open to a share but not to all or nothing: 1 and 9999 pass, 0 and 10000 are
// refused.
Result<void> r109_contest_share(Ctx& c) {
  const json::Value* v = c.get("contest_forfeit_prevailing_share_bps");
  if (v && v->is_u64() && (v->as_u64() < 1 || v->as_u64() > 9999))
    return refuse(fmt::format(
        "contest_forfeit_prevailing_share_bps must be in 1..=9999 (got {}) — 0 leaves a prevailing challenger with "
        "nothing, and 10000 leaves no remainder, which makes a self-dealt contest free",
        v->as_u64()));
  return {};
}

// In basis points, 10000 is one times the stake and 100000 is ten times, and both ends are
// accepted.
Result<void> r110_challenge_multiplier(Ctx& c) {
  const json::Value* v = c.get("claim_challenge_bond_multiplier_bps");
  if (v && v->is_u64() && (v->as_u64() < 10000 || v->as_u64() > 100000))
    return refuse(fmt::format(
        "claim_challenge_bond_multiplier_bps must be in 10000..=100000 (got {}) — below 10000 the challenger risks "
        "less than the agent whose whole stake a challenge can take, and above 100000 the bond prices out the honest "
        "challenger the mechanism depends on",
        v->as_u64()));
  return {};
}

// sealed_entries proves that entries 1 to 3 are present and correct, and the loop then closes the
// registry by refusing any other key. A new function needs both the array and the key test
// extended.
Result<void> r111_pow_functions(Ctx& c) {
  static constexpr std::array<std::string_view, 3> functions = {"blake3_leading_bits_v1", "argon2id_seq_evals_v1", "time_advance_v1"};
  const json::Value* v = c.get("pow_functions");
  if (!v || !v->is_object()) return {};
  if (auto r = sealed_entries(*v, "pow_functions", functions); !r) return r;
  for (const auto& [key, e] : v->as_object())
    if (key != "1" && key != "2" && key != "3")
      return refuse(fmt::format("pow_functions entry {} is unknown (only entries 1, 2, and 3 defined at genesis)", key));
  return {};
}

// ---------------------------------------------------------------------------------------
// The rules in the order they run; the first refusal is the answer.

constexpr Rule kRules[] = {
    // (the document being an object is checked before these run)
    custom(r02_not_empty),
    custom(r03_hashable),
    exact("unit_precision", 6, "unit_precision must be 6 (frozen), got {}"),
    exact("chain_time_day_seconds", 86400, "chain_time_day_seconds must be 86400 (frozen), got {}"),
    custom(r06_leap_second),
    custom(r07_address_encoding),
    custom(r08_whitepaper),
    positive("max_future_skew_seconds"),
    positive("max_past_drift_seconds"),
    sealed_text("day_boundary_evaluation_source", "finalized_only"),
    zero_bytes("rgz_committed_value_zeroed_leaf", 32, "rgz_committed_value_zeroed_leaf must be exactly 32 bytes, got {}",
               "rgz_committed_value_zeroed_leaf[{}] = {} must be 0 (pre-activation)"),
    activation("confidential_amounts_activation_ts"),  // 13, six gates
    activation("oracle_autofire_activation_ts"),
    activation("zk_provider_activation_ts"),
    activation("claim_resolution_activation_ts"),
    activation("estate_terms_activation_ts"),
    activation("agent_delegation_activation_ts"),
    exact("supply_invariant_version", 1, "supply_invariant_version must be 1 at genesis, got {}"),
    exact("storage_lease_record_schema_version", 1, "storage_lease_record_schema_version must be 1 at genesis, got {}"),
    custom(r16_privacy_send),
    custom(r17_privacy_send_high),
    custom(r18_final_genesis),
    custom(r19_genesis_cut),
    custom(r20_root_algorithm),
    custom(r21_cut_gate),
    sealed_text("grand_egg_message_rule", "enforce_plaintext_match_v1"),
    custom(r23_grand_egg_spec),
    custom(r24_commitment_recipe),
    custom(r25_vow_terms),
    custom(r26_pow_band),
    positive("pow_max_step_per_epoch"),
    custom(r28_balance_tiers),
    sealed_text("balance_tier_scheduler_rule", "round_robin_lru_v1"),
    positive("pow_in_lieu_multiplier_k"),
    custom(r31_account_creation_multiple),
    sealed_text("hardware_relative_floor_rule", "hardware_relative_floor_v1"),
    positive("hardware_trailing_window_epochs"),
    positive("hardware_max_drift_step_per_window"),
    positive("hardware_floor_hard_min", " (absolute floor anchor)"),
    custom(r36_doublings),
    custom(r37_group_members),
    sealed_text("node_rewards_distribution_rule", "proof_of_service_v1"),
    sealed_text("node_rewards_roll_forward_rule", "unspent_rolls_forward_daily_v1"),
    custom(r40_dormancy_floor),
    custom(r41_buckets),
    sealed_text("supply_covenant_rule", "plaintext_sum_v1"),
    sealed_text("faucet_loop_rule", "closed_loop_dispense_return_v1"),
    sealed_text("faucet_empty_rule", "throttle_on_empty_v1"),
    custom(r45_keyless_faucet),
    custom(r46_genesis_timestamp),
    sealed_text("registry_covenant_rule", "append_only_v1"),
    custom(r48_kem_suites),
    custom(r49_sig_schemes),
    custom(r50_rate_versions),
    custom(r51_rate_v2_band),
    exact("rate_v2_max_step_bps_per_30d", 4000000000, "rate_v2_max_step_bps_per_30d must be 4000000000 (effectively unbounded), got {}"),
    sealed_text("rate_v2_source", "fee_sourced_pay_byte"),
    custom(r54_ephemeral_kinds),
    custom(r55_denominations),
    sealed_text("anchor_allowlist_rule", "gate_at_create_v1"),
    custom(r57_anchor_allowlist),
    sealed_text("settlement_vertex_semantics_rule_1", "sum_of_deltas_zero_v1"),
    sealed_text("settlement_vertex_semantics_rule_2", "all_touched_accounts_signed_v1"),
    sealed_text("settlement_vertex_semantics_rule_3", "unanimity_or_timeout_refund_v1"),
    activation("settlement_vertex_zk_activation_ts"),
    sealed_text("settlement_vertex_doctrine", "bloat_relief_never_privacy_v1"),
    exact("view_tag_bytes_count", 2, "view_tag_bytes_count must be exactly 2, got {}"),
    zero_bytes("view_tag_bytes_zeroed_pre_activation", 2, "view_tag_bytes_zeroed_pre_activation must be exactly 2 bytes, got {}",
               "view_tag_bytes_zeroed_pre_activation[{}] = {} must be 0 (pre-activation enforcement)"),
    activation("view_tag_activation_ts", "view_tag_activation_ts must be non-zero (frozen timestamp required, NEVER a boolean)"),
    custom(r66_append_predicate),
    sealed_text("append_predicate_registry_rule", "append_only_registry_v1"),
    exact("record_header_subject_id_bytes", 32, "record_header_subject_id_bytes must be 32, got {}"),
    exact("record_header_amends_prior_bytes", 32, "record_header_amends_prior_bytes must be 32, got {}"),
    custom(r70_presence_flag),
    sealed_text("record_walk_rule", "pointer_immutable_signature_only_v1"),
    sealed_text("record_validity_doctrine", "recorded_not_valid_readers_law_v1"),
    exact("accumulator_leaf_domain_bytes", 1, "accumulator_leaf_domain_bytes must be 1, got {}"),
    exact("accumulator_leaf_key_bytes", 32, "accumulator_leaf_key_bytes must be 32, got {}"),
    exact("accumulator_domain_address", 0, "accumulator_domain_address must be 0x00, got 0x{:02x}"),
    exact("accumulator_domain_subject", 1, "accumulator_domain_subject must be 0x01, got 0x{:02x}"),
    sealed_text("accumulator_address_scope", "day_scoped_activity_root_v1"),
    sealed_text("accumulator_subject_scope", "cumulative_append_only_registry_v1"),
    custom(r79_receive_policies),
    exact("default_receive_policy", 1, "default_receive_policy must be 1 (auto_accept), got {}"),
    custom(r81_offer_windows),
    sealed_text("offer_lapse_rule", "offer_lapse_return_to_sender_v1"),
    sealed_text("accept_binding_rule", "accept_is_binding_v1"),
    sealed_text("maturity_acceptance_window_rule", "maturity_acceptance_window_v1"),
    sealed_text("no_stranded_value_covenant", "no_stranded_value_v1"),
    zero_bytes("rgz_exemption_list_ref", 32, "rgz_exemption_list_ref must be exactly 32 bytes, got {}",
               "rgz_exemption_list_ref[{}] = {} must be 0 (zeroed until M6)"),
    sealed_text("inheritance_directive_rule", "inheritance_directive_v1"),
    custom(r88_personal_dormancy),
    sealed_text("abatement_rule", "abatement_pro_rata_specific_then_residuary_v1"),
    sealed_text("bequest_lapse_rule", "bequest_lapse_cascade_to_residuary_v1"),
    sealed_text("escheat_rule", "escheat_terminal_lapse_to_eternal_residual_v1"),
    exact("entropy_reveal_window", 16, "entropy_reveal_window must be 16 (sealed W), got {}"),
    sealed_text("entropy_mandatory_reveal_rule", "entropy_mandatory_reveal_v1"),
    custom(r94_entropy_penalty),
    positive("entropy_penalty_max_step_per_epoch_velkins"),
    sealed_text("beacon_derivation_rule", "vertex_native_commit_reveal_only_v1"),
    custom(r97_epoch_is_day),
    positive("accumulator_snapshot_interval"),
    positive("accumulator_retention_epochs"),
    custom(r100_domain_0x00_rule),
    sealed_text("accumulator_domain_0x01_snapshot_rule", "per_epoch_cumulative_snapshot_v1"),
    custom(r102_service_versions),
    sealed_text("node_reward_service_v2_weight_source", "on_chain_verifiable_work_product"),
    custom(r104_identity_free),
    custom(r105_versions_append_only),
    positive("node_reward_enrollment_bond_velkins"),
    positive("node_reward_pos_recency_days"),
    positive("comms_fee_floor_velkins", " — comms may be cheap, never free"),
    custom(r109_contest_share),
    custom(r110_challenge_multiplier),
    custom(r111_pow_functions),
    exact("pow_consumer_dispense_function", 2, "pow_consumer_dispense_function must be 2 (argon2id_seq_evals_v1), got {}"),
    exact("pow_consumer_l1_function", 1, "pow_consumer_l1_function must be 1 (blake3_leading_bits_v1), got {}"),
    sealed_text("pow_verification_amplification_rule", "memory_hard_barred_from_every_vertex_floor_v1"),
    exact("argon2id_memory_kib", 65536, "argon2id_memory_kib must be 65536 (64 MiB, FIXED FOREVER), got {}"),
    exact("argon2id_time_cost", 3, "argon2id_time_cost must be 3 (sealed), got {}"),
    exact("argon2id_parallelism", 1, "argon2id_parallelism must be 1 (sequential, sealed), got {}"),
};

}  // namespace

// Pairs the keys that must be present with the keys allowed to be null, as taken from the sealed
// copy. Used whenever the caller gives no population of its own.
CutPopulation sealed_cut_population() { return {sealed_hashed_key_roster(), sealed_null_keys()}; }

namespace {
// Shared by both public overloads. The object test has to come before Ctx is built, because Ctx
// takes the document's member table at once and a scalar or an array has none.
Result<void> run_rules(const json::Value& manifest, const CutPopulation* population) {
  if (!manifest.is_object()) return refuse("manifest must be a JSON object");
  Ctx c{manifest, manifest.as_object(), population};
  for (const Rule& r : kRules)
    if (auto res = run_pattern(r, c); !res) return res;
  return {};
}
}  // namespace

Result<void> validate_manifest(const json::Value& manifest) { return run_rules(manifest, nullptr); }

// Lets the caller say which hashed keys a cut must carry. Only the address is kept, and only for
// the duration of this call. A draft's result does not depend on the population.
Result<void> validate_manifest(const json::Value& manifest, const CutPopulation& population) {
  return run_rules(manifest, &population);
}

// Reads the manifest into typed parameters again and demands that they be identical to the
// supplied ones, so initialization cannot go ahead with parameters that came from another
// document. It does not apply the rule table; a caller who needs both must also call
// validate_manifest.
Result<void> derive_genesis_params(const GenesisParams& supplied, const json::Value& manifest) {
  auto derived = GenesisParams::read_from_value(manifest);
  if (!derived) return refuse("cannot derive typed parameters from genesis document: " + derived.error());
  if (!derived->identical_to(supplied))
    return refuse("typed genesis parameters differ from the supplied genesis document; refusing initialization");
  return {};
}

TesmirError emission_curve_schedule_error(std::uint32_t periods, std::string reason) {
  return TesmirError::GenesisManifestInvalid(
      fmt::format("sealed emission curve is not a legal schedule over {} periods: {}", periods, reason));
}

// The value is taken as 64 bits so that the number that does not fit can be printed in full.
// 4294967296 is the smallest such value.
TesmirError emission_curve_param_range_error(std::string_view key, std::size_t index, std::uint64_t value) {
  return TesmirError::GenesisManifestInvalid(fmt::format("`{}`[{}] = {} does not fit in u32.", key, index, value));
}

// Takes the whole list and an index so that the offending element can be printed as JSON. The
// index must be within the list, as it is used without a bounds check.
TesmirError emission_curve_param_type_error(std::string_view key, std::span<const json::Value> params, std::size_t index) {
  return TesmirError::GenesisManifestInvalid(fmt::format(
      "`{}`[{}] is not a non-negative integer: {}. The curve parameters are u32 and this chain has ruled floats out "
      "of consensus.",
      key, index, json_text(params[index])));
}

// Null counts as missing. The answer follows the order of the given list and not of the manifest,
// and nullopt means that every key is present.
std::optional<std::string_view> first_missing_key(std::span<const std::string_view> keys, const json::Value& manifest) {
  for (std::string_view key : keys)
    if (!present(manifest, key)) return key;
  return std::nullopt;
}

// Keeps the order of the given list. The views are copied from that list and not from the
// manifest, so they stay valid as long as the characters behind the list do.
std::vector<std::string_view> present_keys(std::span<const std::string_view> keys, const json::Value& manifest) {
  std::vector<std::string_view> out;
  for (std::string_view key : keys)
    if (present(manifest, key)) out.push_back(key);
  return out;
}

std::vector<std::string_view> missing_hashed_keys(const json::Value& manifest) {
  return missing_hashed_keys(manifest, sealed_cut_population());
}

// Collects every gap, in roster order, so that the cut gate can report them all at once. An empty
// result means the population is complete.
std::vector<std::string_view> missing_hashed_keys(const json::Value& manifest, const CutPopulation& population) {
  std::vector<std::string_view> out;
  for (std::string_view key : population.roster) {
    const json::Value* v = manifest.find(key);
    // A key that is absent is always missing, even if it is allowed to be null: the permission
    // covers a stated null, not an omission. The binary search needs null_keys to be sorted; in an
    // unsorted list a permitted null could be overlooked and reported as missing.
    if (!v || (v->is_null() && !std::binary_search(population.null_keys.begin(), population.null_keys.end(), key)))
      out.push_back(key);
  }
  return out;
}

// Returns a pointer into the caller's list, or nullptr when the name is not there, so the list
// must outlive the use of the result. The comparison is exact and case-sensitive.
const ZeroKeyAllowance* find_zero_key_allowance(std::span<const ZeroKeyAllowance> list, std::string_view key) {
  for (const auto& a : list)
    if (a.key == key) return &a;
  return nullptr;
}

// Returns a bare error, so a caller that returns a Result wraps it in std::unexpected. The element
// is printed as JSON, which shows whether it was a number out of range or another type altogether.
TesmirError key_element_not_byte_error(std::string_view key, std::size_t index, const json::Value& element) {
  return TesmirError::GenesisManifestInvalid(fmt::format("{}[{}] = {} is not a byte (0..=255)", key, index, json_text(element)));
}

TesmirError grand_egg_spec_not_string_error() {
  return TesmirError::GenesisManifestInvalid(
      "grand_egg_message_spec_v1 must be a string (the English recipe for opening founder_message_commitment)");
}

TesmirError vow_terms_not_string_error() {
  return TesmirError::GenesisManifestInvalid("vow_terms_v1 must be a string (the exact sentence a keeper signs under terms_version 1)");
}

TesmirError anchor_allowlist_not_array_error() {
  return TesmirError::GenesisManifestInvalid(
      "anchor_allowlist is present but is not an ARRAY — undecodable. A row that cannot be read is not a row that can "
      "be trusted; genesis refuses rather than guessing.");
}

// The doubled braces in the format string print as single ones, so the entry's shape appears
// literally in the message. Only the index and the reader's reason are filled in.
TesmirError anchor_row_undecodable_error(std::size_t index, std::string reader_error) {
  return TesmirError::GenesisManifestInvalid(fmt::format(
      "anchor_allowlist[{}] does not decode as an entry {{chain_id:u32, network:u8, binding_scheme:u16, "
      "asset:lowercase-hex}}: {}",
      index, reader_error));
}

}  // namespace tesmir::genesis
