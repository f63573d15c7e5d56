#pragma once
// Relics: minting, with the relic records that other relic verbs carry again with the same
// layouts (the whole mint record, media references); the later life of a relic (mutation,
// revocation, fossilisation, transfer approval, sale, pledge, deployment against prepaid work,
// drawing and topping up, assembly and its reversal); the offer and refusal of its transfer and
// its melting; the bearer secret-claim, claim bonds and the retired stranded-value reclaim;
// governance's relic class labels and the promise keeper's vow.
//
// Alternatives of an enumeration with payloads live in a namespace named after the
// enumeration, so each alternative keeps its variant name (`relic_backing::Backed`).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/shared.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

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

// ---------------------------------------------------------------------------------------
// Relic transfer offers and melting

struct RelicTransferOffer {
  Bytes32 relic_id{};
  AccountId recipient{};
  std::optional<std::uint64_t> offer_window_secs;
  std::optional<Bytes32> payment_reference;
  TESMIR_FIELDS(RelicTransferOffer, relic_id, recipient, offer_window_secs, payment_reference)
};

struct AcceptRelicTransfer {
  Bytes32 relic_offer_id{};
  TESMIR_FIELDS(AcceptRelicTransfer, relic_offer_id)
};

struct DeclineRelicTransfer {
  Bytes32 relic_offer_id{};
  TESMIR_FIELDS(DeclineRelicTransfer, relic_offer_id)
};

struct RelicMelt {
  Bytes32 relic_id{};
  TESMIR_FIELDS(RelicMelt, relic_id)
};

// ---------------------------------------------------------------------------------------
// Mutation, revocation, fossilisation

// Announces a coming mutation; it carries no commitment value of its own.
struct RelicMutateCommit {
  Bytes32 relic_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicMutateCommit, relic_id, ext)
};

struct RelicMutate {
  Bytes32 relic_id{};
  std::uint32_t mutation_index = 0;
  SchemeTaggedHash new_content_hash;
  std::uint64_t beacon_epoch = 0;
  std::optional<std::vector<MediaRef>> new_media;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicMutate, relic_id, mutation_index, new_content_hash, beacon_epoch, new_media, ext)
};

// `successor` comes after `ext` and has no default: an encoding that stops after `ext` is
// cut short. Absent, the revoking account becomes the holder.
struct RelicRevoke {
  Bytes32 relic_id{};
  Bytes32 reason_hash{};
  std::optional<std::string> memo;
  std::optional<Bytes> ext;
  std::optional<AccountId> successor;
  TESMIR_FIELDS(RelicRevoke, relic_id, reason_hash, memo, ext, successor)
};

struct RelicFossilize {
  Bytes32 relic_id{};
  Bytes32 reason_hash{};
  std::optional<std::vector<MediaRef>> entomb_media;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicFossilize, relic_id, reason_hash, entomb_media, ext)
};

// ---------------------------------------------------------------------------------------
// Transfer approval and sale

struct RelicApproveTransfer {
  Bytes32 relic_offer_id{};
  TESMIR_FIELDS(RelicApproveTransfer, relic_offer_id)
};

struct RelicListForSale {
  Bytes32 relic_id{};
  std::uint64_t ask_velkins = 0;
  std::optional<std::uint64_t> expires_at;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicListForSale, relic_id, ask_velkins, expires_at, ext)
};

struct RelicCancelSale {
  Bytes32 sale_id{};
  TESMIR_FIELDS(RelicCancelSale, sale_id)
};

// Buys at the listing's asking price.
struct RelicBuy {
  Bytes32 sale_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicBuy, sale_id, ext)
};

// ---------------------------------------------------------------------------------------
// Pledges

struct RelicPledge {
  Bytes32 relic_id{};
  Bytes32 context_id{};
  AccountId beneficiary{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicPledge, relic_id, context_id, beneficiary, ext)
};

struct RelicPledgeRelease {
  Bytes32 relic_id{};
  TESMIR_FIELDS(RelicPledgeRelease, relic_id)
};

struct RelicPledgeSeize {
  Bytes32 relic_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicPledgeSeize, relic_id, ext)
};

// ---------------------------------------------------------------------------------------
// Deployment as prepaid work

// The deployee may draw up to `max_draw_per_epoch_velkins` in each epoch.
struct RelicDeploy {
  Bytes32 relic_id{};
  AccountId deployee{};
  Balance max_draw_per_epoch_velkins = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicDeploy, relic_id, deployee, max_draw_per_epoch_velkins, ext)
};

struct RelicRecall {
  Bytes32 relic_id{};
  TESMIR_FIELDS(RelicRecall, relic_id)
};

struct RelicDraw {
  Bytes32 relic_id{};
  Balance amount_velkins = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicDraw, relic_id, amount_velkins, ext)
};

struct RelicTopUp {
  Bytes32 relic_id{};
  Balance amount_velkins = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicTopUp, relic_id, amount_velkins, ext)
};

// ---------------------------------------------------------------------------------------
// Assemblies

// The assembly is minted exactly as the mint verb mints, from its own mint record.
struct RelicAssemble {
  RelicMintAction assembly;
  std::vector<Bytes32> component_relic_ids;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicAssemble, assembly, component_relic_ids, ext)
};

struct RelicDisassemble {
  Bytes32 assembly_id{};
  TESMIR_FIELDS(RelicDisassemble, assembly_id)
};

// ---------------------------------------------------------------------------------------
// Relic class labels

// A relic class label, unrelated to units of account; `allowed` false removes it.
struct GovernanceRelicDenominationSet {
  std::string denomination;
  bool allowed = false;
  TESMIR_FIELDS(GovernanceRelicDenominationSet, denomination, allowed)
};

// ---------------------------------------------------------------------------------------
// Bearer secret-claim

// `commitment` is a digest over the secret, the claiming account and the relic id, in that
// order, so a commitment binds one claimant to one relic.
struct RelicSecretCommit {
  Bytes32 relic_id{};
  Bytes32 commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicSecretCommit, relic_id, commitment, ext)
};

struct RelicSecretReveal {
  Bytes32 relic_id{};
  Bytes32 secret{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicSecretReveal, relic_id, secret, ext)
};

// ---------------------------------------------------------------------------------------
// Claim bonds (the data fields are opaque to the codec)

struct RelicAssertClaim {
  Bytes32 batch_id{};
  Balance bond_amount = 0;
  Bytes claim_data;
  TESMIR_FIELDS(RelicAssertClaim, batch_id, bond_amount, claim_data)
};

struct ResolveBatch {
  Bytes32 batch_id{};
  Bytes resolution_data;
  TESMIR_FIELDS(ResolveBatch, batch_id, resolution_data)
};

struct RevealAmount {
  Bytes32 batch_id{};
  Bytes reveal_data;
  TESMIR_FIELDS(RevealAmount, batch_id, reveal_data)
};

// ---------------------------------------------------------------------------------------
// The retired stranded-value reclaim

// Retired: it keeps its tag and layout so that later tags keep their numbers and old
// signatures stay valid; it decodes, and the ledger refuses it whenever it is applied.
struct RelicReclaimStranded {
  std::string stranded_key;
  std::string recipient;
  TESMIR_FIELDS(RelicReclaimStranded, stranded_key, recipient)
};

// ---------------------------------------------------------------------------------------
// The promise keeper's vow

// `Release` is first so that a zero-filled payload can never create an undertaking.
TESMIR_ENUM(VowAct, Release, Undertake)

// Tag 208: a public undertaking to carry a relic forward, or its release. A release is an act
// of its own with a fresh id; the wording is selected by `terms_version`, not carried.
struct RelicPromiseKeeperVow {
  Bytes32 vow_id{};
  Bytes32 relic_id{};
  AccountId keeper;
  VowAct act{};
  std::uint16_t terms_version = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicPromiseKeeperVow, vow_id, relic_id, keeper, act, terms_version, ext)
};

}  // namespace tesmir
