#pragma once
// Creating, re-sharing and releasing a bound anchor, and the transfer of its beneficiary: a
// deed of native value released on the reveal of a secret `s` whose custody is split among
// verifiers off the ledger. The ledger keeps only commitments: the digest of `s`, the shape of
// its custody, the foreign fact the deed is anchored to and the creator's signature over the
// deed's terms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// Byte strings with a ceiling of their own (core/wire.hpp).
using wire::BoundedBytes;

namespace release_condition {
// Unlocks at or after this Unix time.
struct Time {
  std::uint64_t maturity_ts{};
  TESMIR_FIELDS(Time, maturity_ts)
};
// Unlocks when a quorum of the attestor keys attests the event before `valid_until`.
struct Conditional {
  std::vector<DilithiumPublicKey> verifier_set;
  std::uint32_t quorum_threshold{};
  std::uint64_t valid_until{};
  std::optional<std::string> condition_type;
  TESMIR_FIELDS(Conditional, verifier_set, quorum_threshold, valid_until, condition_type)
};
// Whoever holds this relic at release is paid; the holder is fixed at release time.
struct ToRelicHolder {
  Bytes32 relic_id{};
  TESMIR_FIELDS(ToRelicHolder, relic_id)
};
}  // namespace release_condition

using ReleaseCondition =
    std::variant<release_condition::Time, release_condition::Conditional, release_condition::ToRelicHolder>;

// None: no foreign asset; Static: a plain foreign output that earns nothing; Live: a
// yield-bearing foreign token that earns by itself.
TESMIR_ENUM(AnchorKind, None, Static, Live)

TESMIR_ENUM(ReleaseCurrency, Qv, Foreign, BeneficiaryChoice)

// OnChainQV is the only way to say that there is no foreign income leg.
TESMIR_ENUM(IncomeDelivery, OnChainQV, ForeignAnchored)

// The custody commitment for `s`; the shares themselves never touch the ledger.
struct SecretCustody {
  std::uint32_t shamir_threshold{};
  std::uint32_t shamir_shares{};
  std::vector<std::string> verifier_set;  // Base58 account ids
  std::uint32_t custody_epoch{};
  TESMIR_FIELDS(SecretCustody, shamir_threshold, shamir_shares, verifier_set, custody_epoch)
};

struct Beneficiary {
  AccountId address;
  std::optional<std::string> attestation_policy;
  TESMIR_FIELDS(Beneficiary, address, attestation_policy)
};

TESMIR_ENUM(SlopeMirror, Rising, Falling)

// Variant for variant, in the same order, the release-curve shapes the evaluator knows.
namespace release_curve_mirror {
struct Harmonic {
  TESMIR_FIELDS(Harmonic)
};
struct Bell {
  std::uint32_t rise{};
  std::uint32_t fall{};
  std::uint32_t shift{};
  std::uint32_t onset{};
  TESMIR_FIELDS(Bell, rise, fall, shift, onset)
};
struct Bathtub {
  std::uint32_t trough_at{};
  u128 head{};
  u128 tail{};
  u128 floor_weight{};
  TESMIR_FIELDS(Bathtub, trough_at, head, tail, floor_weight)
};
struct Linear {
  u128 base{};
  u128 slope_num{};
  u128 slope_den{};
  SlopeMirror direction{};
  TESMIR_FIELDS(Linear, base, slope_num, slope_den, direction)
};
struct Geometric {
  u128 ratio_num{};
  u128 ratio_den{};
  TESMIR_FIELDS(Geometric, ratio_num, ratio_den)
};
// A weight table named by its registry number; 0 is reserved and names no table.
struct Explicit {
  std::uint16_t table_id{};
  TESMIR_FIELDS(Explicit, table_id)
};
}  // namespace release_curve_mirror

using ReleaseCurveMirror =
    std::variant<release_curve_mirror::Harmonic, release_curve_mirror::Bell, release_curve_mirror::Bathtub,
                 release_curve_mirror::Linear, release_curve_mirror::Geometric, release_curve_mirror::Explicit>;

// The version is always written so that a deed is read by the evaluator generation it was
// minted under.
struct ReleaseCurveTerm {
  std::uint16_t curve_version{};
  ReleaseCurveMirror curve;
  TESMIR_FIELDS(ReleaseCurveTerm, curve_version, curve)
};

inline constexpr std::size_t kForeignBindingMaxBytes = 16'384;

inline constexpr std::size_t kForeignBindingExtMaxBytes = 1'024;

// A fact on a foreign chain, by numbers only: chain 1 Litecoin, 2 Bitcoin; network 1
// mainnet, 2 testnet, 3 regtest; scheme 1 a UTXO output, 2 an account balance; 0 is
// unstated in each. Tighter per-scheme limits are checked where the verb is applied.
struct ForeignBinding {
  std::uint32_t chain_id{};
  std::uint8_t network{};
  std::uint16_t binding_scheme{};
  BoundedBytes<kForeignBindingMaxBytes> binding;
  std::optional<BoundedBytes<kForeignBindingExtMaxBytes>> ext;
  TESMIR_FIELDS(ForeignBinding, chain_id, network, binding_scheme, binding, ext)
};

// Fields 1 to 9 and 12 to 16 are the deed's terms, signed by `pq_binding_sig`;
// `atom_maker` is covered by the transaction's own signature only.
struct BoundAnchorCreate {
  DilithiumPublicKey creator_pubkey;
  ReleaseCondition release_condition;
  bool managed{};
  AnchorKind anchor_kind{};
  Bytes32 anchor_hash{};  // SHA-256 of `s`
  SecretCustody secret_custody;
  ReleaseCurrency release_currency{};
  Beneficiary beneficiary;
  Bytes32 promise_id{};
  DilithiumSignature pq_binding_sig;
  std::optional<std::string> atom_maker;
  IncomeDelivery income_delivery{};
  // Income is paid only once accrued value exceeds this; 0 means no threshold.
  u128 income_min_payout{};
  ReleaseCurveTerm release_curve;
  ForeignBinding foreign_binding;
  std::uint64_t proof_deadline{};
  TESMIR_FIELDS(BoundAnchorCreate, creator_pubkey, release_condition, managed, anchor_kind, anchor_hash,
                secret_custody, release_currency, beneficiary, promise_id, pq_binding_sig, atom_maker,
                income_delivery, income_min_payout, release_curve, foreign_binding, proof_deadline)
};

// Moves custody of `s` to a new verifier set without rebuilding it; the shares are
// refreshed off the ledger.
struct BoundAnchorReshare {
  Bytes32 promise_id{};
  std::vector<std::string> new_verifier_set;  // Base58 account ids
  std::uint32_t new_threshold{};
  std::uint32_t new_shares{};
  std::uint32_t new_epoch{};
  TESMIR_FIELDS(BoundAnchorReshare, promise_id, new_verifier_set, new_threshold, new_shares, new_epoch)
};

// Knowing `s` is the authority: any sender may submit the release.
struct BoundAnchorRelease {
  Bytes32 promise_id{};
  Bytes revealed_s;
  AccountId recipient_target;
  TESMIR_FIELDS(BoundAnchorRelease, promise_id, revealed_s, recipient_target)
};

// Tag 209: a bare account, not a beneficiary record with its policy.
struct BoundAnchorTransfer {
  Bytes32 promise_id{};
  AccountId new_beneficiary;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(BoundAnchorTransfer, promise_id, new_beneficiary, ext)
};

}  // namespace tesmir
