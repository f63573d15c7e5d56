/*
 * Reads the id-to-name registries out of the meta tree, decides when a hybrid account must sign
 * with a composite key, and words one refusal. The lenient readers go through id_name_entries,
 * which gives an empty map for absent or undecodable bytes and skips bad entries. The strict
 * loader keeps the raw text keys and fails on undecodable bytes, so a writer does not replace
 * entries it never saw. The signature gate asks for the hybrid latch first and reads the reserved
 * slot only when there is none.
 */
#include "state/families/governance/readers.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/json/codec.hpp"
#include "core/reserved_slots.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/engine/gates.hpp"
#include "state/families/governance/texts.hpp"

namespace tesmir::engine {

namespace {

// An unsigned 32-bit decimal with an optional leading '+'.
std::optional<std::uint32_t> registry_id(std::string_view text) {
  // One sign at most is dropped: "+7" gives 7, while "++7" and a lone "+" give nothing. Leading
  // zeros pass, so "07" is also 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit accumulator cannot wrap on long input: 4294967295
    // passes and 4294967296 stops here.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

json::Result<std::map<std::string, std::string>> parse_id_name_registry(std::span<const std::uint8_t> bytes) {
  return json::decode<std::map<std::string, std::string>>(bytes);
}

namespace {
// The registry's entries as its readers see them, from its stored bytes (none: absent).
std::map<std::uint32_t, std::string> id_name_entries(const std::optional<Bytes>& raw) {
  std::map<std::uint32_t, std::string> out;
  if (!raw) return out;
  auto entries = parse_id_name_registry(*raw);
  if (!entries) return out;
  for (auto& [text, name] : *entries) {
    auto id = registry_id(text);
    if (!id || *id == 0 || !label_is_valid(name)) continue;
    // Different texts can name one id, and the later one in byte order wins: with valid names
    // under "+7", "07" and "7", the name under "7" stays.
    out[*id] = name;
  }
  return out;
}
}  // namespace

Result<std::map<std::uint32_t, std::string>> load_id_name_registry(const state::StateDb& db, std::string_view key) {
  const std::optional<Bytes> raw = TESMIR_TRY(db.get_meta(key));
  return id_name_entries(raw);
}

Result<std::optional<std::string>> contract_kind_name(const state::StateDb& db, std::uint32_t kind) {
  const auto raw = TESMIR_TRY(db.get_meta(kContractKindsKey));
  auto kinds = id_name_entries(raw);
  auto it = kinds.find(kind);
  // Kind 0 ends here too, because id_name_entries drops id 0.
  if (it == kinds.end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

Result<std::map<std::string, std::string>> load_id_name_registry_strict(const state::StateDb& db,
                                                                        std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::map<std::string, std::string>{};
  auto entries = parse_id_name_registry(*raw);
  if (!entries)
    return fail(TesmirError::Storage(ErrorText(fmt::format(
        "`{}` is present but does not decode ({}); refusing to write over entries that could not be read", key,
        entries.error().to_string()))));
  return std::move(*entries);
}

Result<void> check_hybrid_account_authority(const state::StateDb& db, const Transaction& tx, const AuthPolicy& policy,
                                            const Bytes32& chain_domain, const SignatureVerdicts* verdicts) {
  const auto* hybrid = std::get_if<auth_policy::HybridSig>(&policy);
  auto plain = [&] { return validate_signatures(tx, policy, chain_domain, group_resolver(db), verdicts); };
  if (!hybrid) return plain();
  // The deciding time is the latest of the parents, the stored high-water mark and the
  // transaction, so an old transaction timestamp cannot step back before activation. Parents at 90
  // and 100, a mark of 120 and a transaction at 110 give 120.
  Timestamp t = 0;
  for (Timestamp p : TESMIR_TRY(db.parent_timestamps(tx.parents))) t = std::max(t, p);
  const Timestamp high_water = TESMIR_TRY(db.chain_time_high_water());
  t = std::max({t, high_water, tx.timestamp});
  bool active = false;
  if (auto latch = TESMIR_TRY(hybrid_authority_latched_at(db))) {
    active = t >= *latch;
  } else {
    auto r = TESMIR_TRY(db.read_reserved_slot(kHybridSlot, kHybridPurpose));
    active = r.state == state::ReservedSlotRead::State::Value && t >= 0 && static_cast<std::uint64_t>(t) >= r.value;
  }
  // From here on the composite is verified directly, so neither `verdicts` nor the group resolver
  // takes part.
  if (!active || !std::holds_alternative<auth_scheme::SingleSig>(tx.auth_scheme)) return plain();
  if (tx.signatures.size() != 1) return fail(TesmirError::AuthPolicyViolation());
  const TaggedSignature& sig = tx.signatures.front();
  if (sig.scheme != SIG_SCHEME_ED25519_ML_DSA_44) return fail(TesmirError::InvalidSignature());
  // Verification alone shows only that the signature fits the key it carries; this comparison ties
  // that key to the account's policy.
  if (sig.public_key != composite_public_key(hybrid->classical, hybrid->public_key))
    return fail(TesmirError::InvalidSignature());
  if (!verify_composite(sig.public_key, sig.signature, tx.sighash(chain_domain)))
    return fail(TesmirError::InvalidSignature());
  return {};
}

TesmirError birth_witness_refusal(std::uint64_t required, std::uint16_t scheme, bool scheme2_shape,
                                  std::uint64_t evaluations) {
  std::string carried;
  // The scheme is tested before the shape, so `evaluations` is reported only for a well-shaped
  // scheme-2 witness.
  if (scheme != 2) carried = fmt::format("a scheme-{} witness", scheme);
  else if (scheme2_shape) carried = fmt::format("a scheme-2 witness of {} evaluations", evaluations);
  else carried = "a malformed scheme-2 witness";
  return refuse<GovernanceText::BirthWitnessRequired>("2", std::to_string(required), "64", carried);
}

}  // namespace tesmir::engine
