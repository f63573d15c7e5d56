#include "core/signatures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/auth_policy.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/secret.hpp"

namespace tesmir {
namespace {

std::uint32_t read_u32_le(std::span<const std::uint8_t> b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

const Bytes32& governance_seat_group_id() {
  static const Bytes32 id = crypto::blake3(std::string_view("tesmir:group:governance_seat:v1"));
  return id;
}

// Every ledger signature check goes through one cache of expanded public keys, so a sender's
// later transactions skip the matrix expansion. 32 MiB holds about 1,500 keys; a key enters
// only once a signature under it has verified, so forged traffic cannot evict real senders.
bool verify_mldsa_cached(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> signature) {
  static crypto::mldsa44::PublicKeyCache cache(32u << 20);
  return cache.verify(key, message, signature, {});
}

}  // namespace

std::string CryptoError::debug() const {
  switch (kind) {
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::InvalidPublicKeyLength: return fmt::format("InvalidPublicKeyLength {{ expected: {}, got: {} }}", expected, got);
    case Kind::NonCanonicalSignature: return "NonCanonicalSignature";
  }
  return "InvalidSignature";
}

std::expected<void, CryptoError> verify_ml_dsa_44(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature) {
  if (signature.size() != ML_DSA_44_SIGNATURE_LEN) return std::unexpected(CryptoError::non_canonical_signature());
  if (public_key.size() != ML_DSA_44_PUBLIC_KEY_LEN)
    return std::unexpected(CryptoError::invalid_public_key_length(ML_DSA_44_PUBLIC_KEY_LEN, public_key.size()));
  if (!verify_mldsa_cached(public_key, message, signature)) return std::unexpected(CryptoError::invalid_signature());
  return {};
}

Bytes composite_public_key(std::span<const std::uint8_t, 32> ed25519_key, std::span<const std::uint8_t> ml_dsa_key) {
  Bytes out(COMPOSITE_MLDSA_KEY_OFFSET + ml_dsa_key.size(), 0);
  out[0] = static_cast<std::uint8_t>(ED25519_PUBLIC_KEY_LEN);
  std::copy(ed25519_key.begin(), ed25519_key.end(), out.begin() + 4);
  std::copy(ml_dsa_key.begin(), ml_dsa_key.end(), out.begin() + COMPOSITE_MLDSA_KEY_OFFSET);
  return out;
}

std::expected<void, CryptoError> verify_composite(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> signature,
                                                  std::span<const std::uint8_t> message) {
  if (public_key.size() < COMPOSITE_MLDSA_KEY_OFFSET || read_u32_le(public_key) != ED25519_PUBLIC_KEY_LEN ||
      signature.size() < COMPOSITE_MLDSA_SIG_OFFSET || read_u32_le(signature) != ED25519_SIGNATURE_LEN)
    return std::unexpected(CryptoError::invalid_signature());
  // The Ed25519 leg: point decoding, canonical S and the cofactorless equation, each failure
  // the same refusal.
  auto ed_key = public_key.subspan(4, ED25519_PUBLIC_KEY_LEN);
  auto ed_sig = signature.subspan(4, ED25519_SIGNATURE_LEN);
  if (!crypto::ed25519_verify(ed_key, message, ed_sig)) return std::unexpected(CryptoError::invalid_signature());
  // The ML-DSA-44 leg over the same message.
  auto ml_sig = signature.subspan(COMPOSITE_MLDSA_SIG_OFFSET);
  auto ml_key = public_key.subspan(COMPOSITE_MLDSA_KEY_OFFSET);
  if (ml_sig.size() != ML_DSA_44_SIGNATURE_LEN) return std::unexpected(CryptoError::non_canonical_signature());
  if (ml_key.size() != ML_DSA_44_PUBLIC_KEY_LEN)
    return std::unexpected(CryptoError::invalid_public_key_length(ML_DSA_44_PUBLIC_KEY_LEN, ml_key.size()));
  if (!verify_mldsa_cached(ml_key, message, ml_sig)) return std::unexpected(CryptoError::invalid_signature());
  return {};
}

Bytes field_sig_body(std::span<const std::uint8_t> tag, std::span<const std::span<const std::uint8_t>> parts) {
  std::size_t total = 8 + tag.size();
  for (auto p : parts) total += 8 + p.size();
  Bytes out;
  out.reserve(total);
  auto put = [&](std::span<const std::uint8_t> b) {
    std::uint64_t n = b.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), b.begin(), b.end());
  };
  put(tag);
  for (auto p : parts) put(p);
  return out;
}

Bytes field_sig_body(std::string_view tag, std::initializer_list<std::span<const std::uint8_t>> parts) {
  return field_sig_body(std::span(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()),
                        std::span(parts.begin(), parts.size()));
}

namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The ML-DSA-44 key a signature entry speaks for: the whole key of scheme 1, the key's bytes
// from offset 36 of scheme 2 (a shorter scheme-2 key speaks for no key), none for any other
// scheme.
std::optional<std::span<const std::uint8_t>> signed_ml_dsa_key(const TaggedSignature& sig) {
  std::span<const std::uint8_t> key(sig.public_key);
  if (sig.scheme == SIG_SCHEME_ML_DSA_44) return key;
  if (sig.scheme == SIG_SCHEME_ED25519_ML_DSA_44)
    return key.size() >= COMPOSITE_MLDSA_KEY_OFFSET ? key.subspan(COMPOSITE_MLDSA_KEY_OFFSET)
                                                     : std::span<const std::uint8_t>{};
  return std::nullopt;
}

std::string_view key_view(std::span<const std::uint8_t> k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

}  // namespace

// The verdict of a signature under the key it carries: the verification verify_tagged_sig
// runs once the policy's key has compared equal to that key. Nothing for a scheme that names
// no key.
static std::optional<bool> own_key_verdict(const TaggedSignature& sig, std::span<const std::uint8_t> message) {
  if (sig.scheme == SIG_SCHEME_ML_DSA_44) return verify_ml_dsa_44(sig.public_key, message, sig.signature).has_value();
  if (sig.scheme == SIG_SCHEME_ED25519_ML_DSA_44) {
    if (sig.public_key.size() < COMPOSITE_MLDSA_KEY_OFFSET) return false;
    return verify_composite(sig.public_key, sig.signature, message).has_value();
  }
  return std::nullopt;
}

std::optional<bool> SignatureVerdicts::at(const Transaction& tx, const Bytes32& chain_domain, std::size_t index) const {
  if (tx.tx_id != tx_id || chain_domain != domain || index >= by_signature.size() ||
      by_signature.size() > tx.signatures.size() || by_signature[index] < 0)
    return std::nullopt;
  return by_signature[index] == 1;
}

SignatureVerdicts precompute_signature_verdicts(const Transaction& tx, const Bytes32& chain_domain) {
  SignatureVerdicts out;
  out.tx_id = tx.tx_id;
  out.domain = chain_domain;
  std::size_t n = 0;
  if (std::holds_alternative<auth_scheme::SingleSig>(tx.auth_scheme)) n = std::min<std::size_t>(tx.signatures.size(), 1);
  else if (std::holds_alternative<auth_scheme::MultiSig>(tx.auth_scheme))
    n = std::min(tx.signatures.size(), SIGNATURE_VERDICT_MAX);
  if (n == 0) return out;
  const Bytes message = tx.sighash(chain_domain);
  out.by_signature.resize(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = own_key_verdict(tx.signatures[i], message);
    if (v) out.by_signature[i] = *v ? 1 : 0;
  }
  return out;
}

Result<void> verify_tagged_sig(const TaggedSignature& sig, std::span<const std::uint8_t> expected_key,
                               std::span<const std::uint8_t> message, std::optional<bool> known) {
  auto leg = signed_ml_dsa_key(sig);
  if (!leg) return fail(TesmirError::AuthPolicyViolation());
  // A scheme-2 key shorter than its Ed25519 part fails the composite check; equal keys are
  // compared either way before any verification runs.
  if (sig.scheme == SIG_SCHEME_ED25519_ML_DSA_44 && sig.public_key.size() < COMPOSITE_MLDSA_KEY_OFFSET)
    return fail(TesmirError::InvalidSignature());
  if (!same_bytes(*leg, expected_key)) return fail(TesmirError::InvalidSignature());
  // With the keys equal, the verification below is exactly own_key_verdict's.
  const bool verified = known ? *known
                              : (sig.scheme == SIG_SCHEME_ML_DSA_44
                                     ? verify_ml_dsa_44(expected_key, message, sig.signature).has_value()
                                     : verify_composite(sig.public_key, sig.signature, message).has_value());
  if (!verified) return fail(TesmirError::InvalidSignature());
  return {};
}

std::uint32_t count_verified_signers(std::span<const Bytes> keys, std::span<const std::uint8_t> message,
                                     std::span<const TaggedSignature> signatures, const KnownVerdict& known) {
  if (signatures.empty() || keys.empty()) return 0;
  // Distinct keys, each with whether it has been proved. A key listed twice is one entry, so
  // it counts once.
  std::unordered_map<std::string_view, bool> proved;
  proved.reserve(keys.size());
  for (const auto& k : keys) proved.emplace(key_view(k), false);
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const TaggedSignature& sig = signatures[i];
    auto leg = signed_ml_dsa_key(sig);
    if (!leg) continue;
    auto it = proved.find(key_view(*leg));
    if (it == proved.end() || it->second) continue;
    if (verify_tagged_sig(sig, *leg, message, known ? known(i) : std::nullopt)) {
      it->second = true;
      ++count;
    }
  }
  return count;
}

namespace {

constexpr std::string_view kAdminVerb = "ChangeAccountAuthority";

bool changes_authority(const Action& a) { return a.holds<ChangeAccountAuthority>(); }

// The group actions that make a transaction administrative when aimed at the policy's own
// group; aimed at another group they are ordinary actions.
std::optional<Bytes32> group_action_target(const Action& a) {
  if (const auto* x = a.get_if<AddGroupMemberAction>()) return x->group_id;
  if (const auto* x = a.get_if<RemoveGroupMemberAction>()) return x->group_id;
  if (const auto* x = a.get_if<DissolveGroupAction>()) return x->group_id;
  if (const auto* x = a.get_if<TransferGroupOwnershipAction>()) return x->group_id;
  return std::nullopt;
}

// Only a ChangeAccountAuthority that moves the account off this group: the one thing a
// dissolved group may still authorise.
bool moves_account_away(const Action& a, const Bytes32& group_id) {
  const auto* change = a.get_if<ChangeAccountAuthority>();
  if (!change) return false;
  const auto* g = std::get_if<auth_policy::Group>(&change->new_auth_policy);
  return !(g && g->group_id == group_id);
}

Result<void> check_multisig(const Transaction& tx, const auth_policy::MultiSig& policy,
                            std::span<const std::uint8_t> message, const KnownVerdict& known) {
  if (!std::holds_alternative<auth_scheme::MultiSig>(tx.auth_scheme)) return fail(TesmirError::AuthPolicyViolation());
  if (auto v = validate_multisig_policy(policy); !v) return v;
  const bool admin = std::any_of(tx.actions.begin(), tx.actions.end(), changes_authority);
  const std::uint32_t need = admin ? policy.admin_threshold : policy.spend_threshold;
  auto refuse = [&](std::uint32_t got) {
    return admin ? fail(TesmirError::MultisigAdminThresholdNotMet(kAdminVerb, need, got))
                 : fail(TesmirError::MultisigThresholdNotMet(need, got));
  };
  // Too few entries to reach the threshold even if all verify: refused before any is checked.
  if (tx.signatures.size() < need) return refuse(static_cast<std::uint32_t>(tx.signatures.size()));
  const std::uint32_t got = count_verified_signers(policy.public_keys, message, tx.signatures, known);
  if (got < need) return refuse(got);
  return {};
}

Result<void> check_group(const Transaction& tx, const auth_policy::Group& policy, std::span<const std::uint8_t> message,
                         const GroupResolver& groups, const KnownVerdict& known) {
  auto resolved = TESMIR_TRY(groups ? groups(policy.group_id) : Result<std::optional<GroupAuthority>>(std::nullopt));
  if (!resolved) return fail(TesmirError::AuthGroupNotFound(hex_root(policy.group_id)));
  const GroupAuthority& group = *resolved;

  bool admin = false;
  for (const auto& a : tx.actions) {
    if (changes_authority(a) || group_action_target(a) == policy.group_id) {
      admin = true;
      break;
    }
  }
  if (group.dissolved) {
    const bool only_moves_away =
        !tx.actions.empty() && std::all_of(tx.actions.begin(), tx.actions.end(),
                                           [&](const Action& a) { return moves_account_away(a, policy.group_id); });
    if (!only_moves_away) return fail(TesmirError::AuthGroupDissolved(hex_root(policy.group_id)));
  }
  const std::uint32_t need = admin ? group.admin_threshold : group.spend_threshold;
  const std::string_view authority = admin ? "admin" : "spend";
  if (need == 0 || group.member_keys.size() < need)
    return fail(TesmirError::AuthGroupThresholdUnsatisfiable(hex_root(policy.group_id), group.member_keys.size(), need));
  const std::uint32_t got = count_verified_signers(group.member_keys, message, tx.signatures, known);
  if (got < need) return fail(TesmirError::AuthGroupThresholdNotMet(authority, need, got));
  return {};
}

}  // namespace

Result<void> check_auth_policy(const Transaction& tx, const AuthPolicy& policy, std::span<const std::uint8_t> message,
                               const GroupResolver& groups, const KnownVerdict& known) {
  if (const auto* suite = std::get_if<auth_scheme::Suite>(&tx.auth_scheme))
    return fail(TesmirError::AuthSuiteNotLive(suite->suite_id));
  struct Dispatch {
    const Transaction& tx;
    std::span<const std::uint8_t> message;
    const GroupResolver& groups;
    const KnownVerdict& known;
    Result<void> operator()(const auth_policy::SingleSig& p) const {
      if (!std::holds_alternative<auth_scheme::SingleSig>(tx.auth_scheme)) return fail(TesmirError::AuthPolicyViolation());
      // Only the first entry speaks; any further ones are never looked at.
      if (tx.signatures.empty()) return fail(TesmirError::InvalidSignature());
      return verify_tagged_sig(tx.signatures.front(), p.public_key, message, known ? known(0) : std::nullopt);
    }
    Result<void> operator()(const auth_policy::MultiSig& p) const { return check_multisig(tx, p, message, known); }
    Result<void> operator()(const auth_policy::Group& p) const { return check_group(tx, p, message, groups, known); }
    Result<void> operator()(const auth_policy::HybridSig&) const { return fail(TesmirError::AuthPolicyViolation()); }
  };
  return std::visit(Dispatch{tx, message, groups, known}, policy);
}

Result<void> validate_signatures(const Transaction& tx, const AuthPolicy& policy, const Bytes32& chain_domain,
                                 const GroupResolver& groups, const SignatureVerdicts* verdicts) {
  const Bytes message = tx.sighash(chain_domain);
  KnownVerdict known;
  if (verdicts) known = [&](std::size_t i) { return verdicts->at(tx, chain_domain, i); };
  return check_auth_policy(tx, policy, message, groups, known);
}

bool is_governance_seat_group(const Bytes32& group_id) { return group_id == governance_seat_group_id(); }

bool sender_public_key_binds(std::span<const std::uint8_t> sender_public_key, const AccountId& from) {
  return crypto::blake3(sender_public_key) == from.as_bytes();
}

AccountId KeyPair::account_id() const { return AccountId::from_bytes(crypto::blake3(keys.public_key)); }

std::expected<DilithiumSignature, crypto::mldsa44::Error> KeyPair::sign(std::span<const std::uint8_t> message) const {
  // Sign from a private copy of the secret key, wiped before it is released.
  crypto::mldsa44::SecretKey secret = keys.secret_key;
  auto sig = crypto::mldsa44::sign(secret, message, {}, crypto::mldsa44::Signing::Deterministic);
  crypto::secure_zero(secret);
  if (!sig) return std::unexpected(sig.error());
  return DilithiumSignature(sig->begin(), sig->end());
}

}  // namespace tesmir
