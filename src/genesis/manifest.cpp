/*
 * Turns a manifest into the bytes and BLAKE3 hash that identify a chain, and serves lookups over
 * the copy built into the program. Hashing drops the operational keys, writes the rest in sorted
 * form and digests that text; a separate recursive walk refuses content that must not be hashed,
 * and compute_params_root does not call it. The sealed copy is parsed once, and the key lists are
 * built from it on first use and hold views into it, so they depend on its lifetime.
 */
#include "genesis/manifest.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/json/codec.hpp"
#include "crypto/blake3.hpp"
#include "genesis/genesis_helpers.hpp"

// The sealed manifest's bytes, generated at build time from genesis/dev-manifest.json.
extern "C" const unsigned char tesmir_sealed_manifest_bytes[];
extern "C" const std::size_t tesmir_sealed_manifest_size;

namespace tesmir::genesis {

namespace {

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The cast matters where char is signed: byte 0xC3 would read as -61, pass the comparison and be
// taken for ASCII.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using genesis_helpers::refuse;

}  // namespace

bool is_operational_key(std::string_view key) {
  return std::find(OPERATIONAL_DENYLIST.begin(), OPERATIONAL_DENYLIST.end(), key) != OPERATIONAL_DENYLIST.end();
}

json::Value strip_operational_keys(const json::Value& manifest) {
  json::Value copy = manifest;
  if (copy.is_object())
    for (std::string_view key : OPERATIONAL_DENYLIST) copy.as_object().erase(key);
  return copy;
}

// The canonical form is the JSON module's writing in name order: every object's members
// sorted by their bytes (members of one name keep their order), no blanks.
void write_canonical_json(const json::Value& v, std::string& out) { json::encode_into(out, v, json::Order::Sorted); }

void canonical_params_bytes(const json::Value& manifest, std::string& out) {
  // The manifest is copied only when a top-level operational key is present; both paths write the
  // same bytes for the same remaining members, so the root does not depend on which one ran.
  const bool has_operational =
      manifest.is_object() && std::any_of(manifest.as_object().begin(), manifest.as_object().end(),
                                          [](const json::Member& m) { return is_operational_key(m.first); });
  if (!has_operational) {
    write_canonical_json(manifest, out);
    return;
  }
  write_canonical_json(strip_operational_keys(manifest), out);
}

Bytes32 compute_params_root(const json::Value& manifest) {
  std::string bytes;
  canonical_params_bytes(manifest, bytes);
  std::string_view algorithm = PARAMS_ROOT_HASH_ALGORITHM;
  // An absent name, or one that is not a string, leaves the default in force; only a string naming
  // something else reaches the panic.
  if (const json::Value* a = manifest.find("params_root_hash_algorithm"); a && a->is_string()) algorithm = a->as_string();
  if (algorithm != PARAMS_ROOT_HASH_ALGORITHM)
    panic("manifest names params-root hash algorithm `" + std::string(algorithm) +
          "`, which this binary does not implement; validate_manifest should have refused it");
  return crypto::blake3(bytes);
}

// Integers, booleans and nulls fall to the default case and pass. Operational keys are not skipped
// here, so a caller that wants them exempt strips them first.
Result<void> hash_manifest_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Float:
      return refuse("float value not allowed in hashed manifest: " + json::format_double(v.as_f64()));
    case json::Value::Type::String:
      if (!is_ascii(v.as_string()))
        return refuse("non-ASCII string value (manifest must be printable ASCII): " + json::debug_quote(v.as_string()));
      return {};
    case json::Value::Type::Array:
      for (const auto& e : v.as_array())
        if (auto r = hash_manifest_value(e); !r) return r;
      return {};
    case json::Value::Type::Object: {
      auto check = [](const json::Member& m) -> Result<void> {
        if (!is_ascii(m.first)) return refuse("non-ASCII object key: " + json::debug_quote(m.first));
        return hash_manifest_value(m.second);
      };
      const json::Object& o = v.as_object();
      if (o.sorted()) {
        for (const auto& m : o)
          if (auto r = check(m); !r) return r;
        return {};
      }
      // Sorting pointers leaves the caller's object alone and makes the first refusal independent
      // of member order: {"b": 1.5, "a": 2.5} is refused for 2.5, just as its sorted form would
      // be.
      std::vector<const json::Member*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
      for (const json::Member* m : members)
        if (auto r = check(*m); !r) return r;
      return {};
    }
    default: return {};
  }
}

std::string_view sealed_manifest_text() {
  return std::string_view(reinterpret_cast<const char*>(tesmir_sealed_manifest_bytes), tesmir_sealed_manifest_size);
}

const json::Object& sealed_manifest() {
  // Initialised once, even when several threads ask at the same time.
  static const json::Object sealed = [] {
    auto parsed = json::parse(sealed_manifest_text());
    if (!parsed)
      panic("the sealed genesis-manifest.json is embedded at compile time and must parse; if it does not, the cut "
            "completeness gate has no population and must not be bypassed");
    if (!parsed->is_object()) panic("the sealed genesis-manifest.json is a JSON object");
    return std::move(parsed->as_object());
  }();
  return sealed;
}

std::span<const std::string_view> sealed_hashed_key_roster() {
  // The views borrow their text from the static object behind sealed_manifest(), which is fully
  // built before this list is and so is destroyed after it.
  static const std::vector<std::string_view> roster = [] {
    std::vector<std::string_view> out;
    out.reserve(sealed_manifest().size());
    for (const auto& [key, value] : sealed_manifest())
      if (!is_operational_key(key)) out.push_back(key);
    return out;
  }();
  return roster;
}

std::span<const std::string_view> sealed_null_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : sealed_manifest())
      if (value.is_null()) out.push_back(key);
    return out;
  }();
  return keys;
}

// Binary search needs ascending keys; the list keeps the order of the parsed object, whose members
// are in name order.
bool is_sealed_null_key(std::string_view key) {
  auto keys = sealed_null_keys();
  return std::binary_search(keys.begin(), keys.end(), key);
}

}  // namespace tesmir::genesis
