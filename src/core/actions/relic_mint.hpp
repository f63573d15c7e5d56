#pragma once
// Minting a relic, and the relic records that other relic and forecast verbs carry again
// with the same layouts (the whole mint record, media references and tagged digests).
//
// Alternatives of an enumeration with payloads live in a namespace named after the
// enumeration, so each alternative keeps its variant name (`relic_backing::Backed`).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// A content digest that names the scheme which produced it. Scheme numbers are an open
// 16-bit space; this layer gives none of them a meaning.
struct SchemeTaggedHash {
  std::uint16_t scheme{};
  Bytes32 digest{};
  TESMIR_FIELDS(SchemeTaggedHash, scheme, digest)
};

namespace relic_backing {
// Native value locked inside the relic.
struct Backed {
  u128 entombed_velkins{};
  TESMIR_FIELDS(Backed, entombed_velkins)
};
struct Unbacked {
  TESMIR_FIELDS(Unbacked)
};
// A quantity of an asset held on another chain; the chain is named by text.
struct ForeignAnchored {
  std::string chain;
  std::string contract_or_script;
  u128 amount{};
  std::optional<std::uint64_t> locktime;
  TESMIR_FIELDS(ForeignAnchored, chain, contract_or_script, amount, locktime)
};
}  // namespace relic_backing
using RelicBacking = std::variant<relic_backing::Backed, relic_backing::Unbacked, relic_backing::ForeignAnchored>;

// Who is paid the backing at expiry: the holder (Gift) or the funder (Clawback).
TESMIR_ENUM(ExpiryPayee, Gift, Clawback)

struct Edition {
  std::uint32_t number{};
  std::uint32_t of{};
  TESMIR_FIELDS(Edition, number, of)
};

// The application release a relic comes from.
struct OriginRef {
  std::string app;
  std::string spec_namespace;
  std::string release_record_id;
  TESMIR_FIELDS(OriginRef, app, spec_namespace, release_record_id)
};

TESMIR_ENUM(RelicTransferPolicy, Free, IssuerApproval, Locked)

namespace on_expiry_policy {
struct PayHolder {
  TESMIR_FIELDS(PayHolder)
};
struct RollForward {
  std::uint64_t extend_secs{};
  std::uint32_t max_rolls{};
  TESMIR_FIELDS(RollForward, extend_secs, max_rolls)
};
// A slot on the wire with no behaviour behind it yet.
struct Reserved {
  TESMIR_FIELDS(Reserved)
};
}  // namespace on_expiry_policy
using OnExpiryPolicy = std::variant<on_expiry_policy::PayHolder, on_expiry_policy::RollForward, on_expiry_policy::Reserved>;

TESMIR_ENUM(MutatorAuth, Holder, Minter, Permissionless)

// A built-in mutation kernel; what its parameters mean is the relic engine's business.
struct KernelSpec {
  std::vector<std::uint64_t> params;
  TESMIR_FIELDS(KernelSpec, params)
};

namespace mutation_formula {
struct Kernel {
  KernelSpec spec;
  TESMIR_TRANSPARENT(Kernel, spec)
};
// Digest of an off-ledger formula that a mutation must follow.
struct Committed {
  Bytes32 formula_hash{};
  TESMIR_FIELDS(Committed, formula_hash)
};
}  // namespace mutation_formula
using MutationFormula = std::variant<mutation_formula::Kernel, mutation_formula::Committed>;

// Terms under which a relic's content may change after minting.
struct MutationPolicy {
  MutationFormula formula;
  MutatorAuth trigger{};
  std::optional<std::uint32_t> max_mutations;
  std::uint64_t min_interval_epochs{};
  TESMIR_FIELDS(MutationPolicy, formula, trigger, max_mutations, min_interval_epochs)
};

// A claim that needs several relics presented together.
struct ComboTerms {
  std::vector<Bytes32> required_relic_ids;
  u128 prefunding_amount{};
  AccountId residue_return;
  std::optional<Bytes32> redemption_rule;
  TESMIR_FIELDS(ComboTerms, required_relic_ids, prefunding_amount, residue_return, redemption_rule)
};

TESMIR_ENUM(MediaRetention, Ephemeral, Entombed)

// One media object attached to a relic; always 48 bytes on the wire.
struct MediaRef {
  std::uint16_t media_scheme{};
  SchemeTaggedHash digest;
  std::uint64_t byte_len{};
  MediaRetention retention{};
  TESMIR_FIELDS(MediaRef, media_scheme, digest, byte_len, retention)
};

// The payload of the mint verb, and of the assemble verb, which mints the same way.
// Times are u64 Unix seconds here, not the signed Timestamp.
struct RelicMintAction {
  Bytes32 relic_id{};
  RelicBacking backing;
  std::uint64_t expiry_at{};
  std::string denomination;
  std::optional<std::string> dedication;
  std::optional<std::string> atom_maker;
  std::optional<SchemeTaggedHash> content_hash;
  std::optional<Bytes32> payment_reference;
  std::optional<AccountId> recipient;
  bool sealed{};
  ExpiryPayee expiry_payee{};
  std::optional<Bytes32> parent_relic_id;
  std::optional<OriginRef> origin;
  std::optional<Bytes32> collection_id;
  std::optional<Edition> edition;
  RelicTransferPolicy transfer_policy{};
  bool revocable{};
  std::optional<std::uint16_t> royalty_bps;
  std::optional<AccountId> royalty_recipient;
  std::optional<MutationPolicy> mutation_policy;
  std::vector<MediaRef> media;
  OnExpiryPolicy on_expiry_policy;
  // A digest over the bearer secret, the claiming account and the relic id, so one
  // commitment cannot be replayed against another relic.
  std::optional<Bytes32> pending_claim_commitment;
  std::optional<ComboTerms> combo_terms;
  TESMIR_FIELDS(RelicMintAction, relic_id, backing, expiry_at, denomination, dedication, atom_maker, content_hash,
                payment_reference, recipient, sealed, expiry_payee, parent_relic_id, origin, collection_id, edition,
                transfer_policy, revocable, royalty_bps, royalty_recipient, mutation_policy, media, on_expiry_policy,
                pending_claim_commitment, combo_terms)
};

}  // namespace tesmir
