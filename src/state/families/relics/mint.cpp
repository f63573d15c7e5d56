// Relic minting: RelicMint makes one Live relic under a registered class label, taking any
// entombed velkins from the minter's own balance, and hands it to the minter, to the
// recipient, or to an offer the recipient settles. Every check comes before the first write,
// and the value a Backed relic carries leaves the minter exactly once: the relic's `funder`
// names the account it came from, and the supply counts it in the relic from then on.
#include "state/engine/read_check.hpp"
#include "state/families/offers/offers.hpp"
#include "state/families/relics/mint.hpp"

#include <algorithm>
#include <limits>

#include "core/actions/relics.hpp"
#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "core/wire.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/media_admission.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/services.hpp"
#include "state/families/relics/common.hpp"
#include "state/families/relics/family.hpp"
#include "state/families/relics/texts.hpp"
#include "state/records/account.hpp"
#include "state/records/relics/relic_offer.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine {

namespace {

constexpr u128 kDefaultMaxExpirySeconds = 6'311'520'000;
constexpr u128 kDefaultRoyaltyMaxBps = 2'500;
constexpr std::size_t kDedicationMaxBytes = 280;
constexpr std::uint32_t kEditionMaxSize = 1'000'000;
constexpr std::uint64_t kMintOfferWindowSecs = 2'592'000;

std::vector<std::string> sealed_list() { return {kRelicSealedDenominations.begin(), kRelicSealedDenominations.end()}; }

// The labels of a stored value, or nothing when it is not a JSON array of strings.
std::optional<std::vector<std::string>> labels_of(std::span<const std::uint8_t> raw) {
  auto v = json::parse(meta_text(raw));
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

// A JSON boolean true under `key`; anything else, absence included, is false.
Result<bool> meta_true(const state::StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return false;
  auto v = json::parse(meta_text(*raw));
  return v && v->is_bool() && v->as_bool();
}

// A store failure is returned: it must not read as a scheme this chain does not know.
Result<bool> hash_scheme_known(const state::StateDb& db, std::uint16_t scheme) {
  auto raw = TESMIR_TRY(db.get_meta("hash_schemes"));
  if (!raw) return false;
  auto v = json::parse(meta_text(*raw));
  return v && v->is_object() && v->as_object().contains(std::to_string(scheme));
}

bool origin_part_ok(std::string_view s) {
  return !s.empty() && s.size() <= kRelicDenominationMaxBytes && relic_denomination_charset_ok(s);
}

std::string edition_key(const Bytes32& collection, std::uint32_t number) {
  return "edition_idx:" + hex(collection) + ":" + std::to_string(number);
}

Result<void> check_expiry(const state::StateDb& db, std::uint64_t expiry_at, std::int64_t now) {
  if (expiry_at == 0) return {};
  const u128 max = TESMIR_TRY(meta_u128_or(db, "relic_max_expiry_seconds", kDefaultMaxExpirySeconds));
  // A valid expiry lies in (now, now + max], the bound saturating at the largest u64.
  const i128 t = static_cast<i128>(now);
  const i128 ceiling_wide = max > u128{std::numeric_limits<std::uint64_t>::max()} ? static_cast<i128>(~std::uint64_t{0}) + t
                                                                                 : t + static_cast<i128>(max);
  const i128 ceiling = std::min<i128>(ceiling_wide, static_cast<i128>(~std::uint64_t{0}));
  const i128 e = static_cast<i128>(expiry_at);
  if (e <= t || e > ceiling) return fail(TesmirError::RelicBadExpiry());
  return {};
}

Result<void> check_royalty(const state::StateDb& db, const RelicMintAction& a) {
  if (!a.royalty_bps) return {};
  const u128 royalty_max = TESMIR_TRY(meta_u128_or(db, "relic_royalty_max_bps", kDefaultRoyaltyMaxBps));
  if (u128{*a.royalty_bps} > royalty_max)
    return fail(TesmirError::RelicRoyaltyExceedsMax());
  if (*a.royalty_bps != 0 && !a.royalty_recipient) return fail(TesmirError::RelicRoyaltyMissingRecipient());
  if (a.royalty_recipient) TESMIR_TRY(check_account_creation_minimum(db, *a.royalty_recipient, 0));
  return {};
}

Result<void> check_lineage(const state::StateDb& db, const RelicMintAction& a) {
  if (a.parent_relic_id) {
    auto parent = TESMIR_TRY(state::get_relic(db, *a.parent_relic_id));
    if (!parent || std::holds_alternative<records::relic_status::TerminalStub>(parent->status))
      return fail(TesmirError::RelicParentInvalid());
  }
  if (a.collection_id) {
    auto root = TESMIR_TRY(state::get_relic(db, *a.collection_id));
    if (!root || !relic_is_live(*root) || root->parent_relic_id || root->denomination != kCollectionDenomination)
      return fail(TesmirError::RelicCollectionInvalid());
  }
  if (a.edition) {
    const Edition& e = *a.edition;
    if (e.number < 1 || e.of < e.number || e.of > kEditionMaxSize) return fail(TesmirError::RelicEditionInvalid());
    if (a.collection_id) {
      if (TESMIR_TRY(db.get_meta(edition_key(*a.collection_id, e.number)))) return fail(TesmirError::RelicEditionConflict());
    }
  }
  if (a.origin) {
    const OriginRef& o = *a.origin;
    if (!origin_part_ok(o.app) || !origin_part_ok(o.spec_namespace)) return fail(TesmirError::RelicOriginInvalid());
    auto release = TESMIR_TRY(state::get_child_record(db, o.spec_namespace, o.release_record_id));
    if (!release) return fail(TesmirError::RelicReleaseRecordNotFound());
    if (!release->consensus_witness)
      return fail(TesmirError::RelicOriginNotConsensusWitnessed(ErrorText(o.spec_namespace), ErrorText(o.release_record_id)));
  }
  return {};
}

// Who holds the new relic, and the offer a delivery to an account that takes offers opens.
struct Delivery {
  std::string holder;
  std::optional<records::RelicOfferRecord> offer;
};

Result<Delivery> deliver(const VerbCtx& c, const RelicMintAction& a) {
  const std::string minter = sender_text(c);
  Delivery d{minter, std::nullopt};
  if (!a.recipient || *a.recipient == c.sender.account_id) return d;
  auto recipient = TESMIR_TRY(c.view.stored_account(*a.recipient));
  if (!recipient) return fail(TesmirError::RelicMintRecipientNotFound());
  const auto open_offer = [&](std::optional<Bytes32> reference) {
    records::RelicOfferRecord o;
    o.offer_id = relic_mint_offer_id(c.site.tx_id, a.relic_id);
    o.relic_id = a.relic_id;
    o.offerer = minter;
    o.recipient = a.recipient->to_b58();
    o.created_at = as_record_time(c.site.chain_time);
    o.expires_at = o.created_at + kMintOfferWindowSecs;
    o.status = records::RelicOfferStatus::Pending;
    o.payment_reference = reference;
    d.offer = std::move(o);
  };
  switch (recipient->receive_policy) {
    case 3: return fail(TesmirError::RelicReceivePolicyInvoiceOnly());
    case 0:
    case 1: d.holder = a.recipient->to_b58(); return d;
    case 4: {
      TESMIR_TRY(relic_signer_gate(c));
      const ReferenceMatch match =
          TESMIR_TRY(c.view.read<&check_require_match>(&*recipient, a.payment_reference, sender_public_key(c)));
      if (!c.staging.first_use<MatchedPaymentReferences>(match.reference))
        return fail(TesmirError::RequireMatchReferenceExhausted());
      if (match.park) {
        open_offer(match.reference);
        return d;
      }
      d.holder = a.recipient->to_b58();
      if (recipient->expected_reference) recipient->reference_exhausted = true;
      c.staging.stage_account_at_end(std::move(*recipient));
      return d;
    }
    default: open_offer(std::nullopt); return d;
  }
}

Result<void> apply_relic_mint(const VerbCtx& c, const RelicMintAction& a) {
  if (a.denomination.size() > kRelicDenominationMaxBytes)
    return fail(TesmirError::RelicDenominationTooLong(kRelicDenominationMaxBytes));
  if (a.denomination.empty() || !relic_denomination_charset_ok(a.denomination))
    return fail(TesmirError::RelicDenominationCharset(ErrorText(a.denomination)));
  const std::vector<std::string> registry = TESMIR_TRY(c.view.read<&relic_denomination_registry>());
  if (std::ranges::find(registry, a.denomination) == registry.end())
    return fail(TesmirError::RelicDenominationNotSealed(ErrorText(a.denomination), registry));
  if (a.dedication && a.dedication->size() > kDedicationMaxBytes)
    return fail(TesmirError::RelicDedicationTooLong(kDedicationMaxBytes));
  TESMIR_TRY(c.view.read<&check_expiry>(a.expiry_at, c.site.chain_time));
  if (a.sealed && a.mutation_policy) return fail(TesmirError::RelicSealedMutationConflict());
  TESMIR_TRY(c.view.read<&check_royalty>(a));
  if (a.content_hash) {
    if (!TESMIR_TRY(c.view.read<&hash_scheme_known>(a.content_hash->scheme))) return fail(TesmirError::UnknownHashScheme());
  }
  TESMIR_TRY(c.view.read<&check_lineage>(a));
  if (TESMIR_TRY(c.view.read<&state::get_relic>(a.relic_id)))
    return fail(TesmirError::RelicDuplicate(ErrorText(hex(a.relic_id))));
  if (TESMIR_TRY(c.view.read<&meta_true>("issuer_approval_tombstoned")) &&
      a.transfer_policy == RelicTransferPolicy::IssuerApproval)
    return fail(TesmirError::RelicIssuerApprovalTombstoned());
  if (a.pending_claim_commitment) return fail(TesmirError::RelicBearerClaimNotActivated());
  if (!std::holds_alternative<on_expiry_policy::PayHolder>(a.on_expiry_policy))
    return fail(TesmirError::RelicOnExpiryPolicyNotActivated());
  if (a.combo_terms) return fail(TesmirError::RelicComboTermsNotActivated());
  const bool type_n = TESMIR_TRY(c.view.read<&meta_true>("type_n_enabled"));

  const std::string minter = sender_text(c);
  std::optional<std::string> funder;
  if (std::holds_alternative<relic_backing::ForeignAnchored>(a.backing))
    return fail(TesmirError::RelicForeignAnchoredNotActivated());
  if (const auto* backed = std::get_if<relic_backing::Backed>(&a.backing)) {
    if (backed->entombed_velkins == 0) return fail(TesmirError::RelicEntombedTooLow());
    if (!type_n) return fail(TesmirError::RelicBackedRequiresTypeN());
    if (a.atom_maker && *a.atom_maker != minter) return fail(TesmirError::RelicFunderNotAuthorized());
    TESMIR_TRY(c.staging.debit_with_funding_policy(
        c.sender, backed->entombed_velkins, state::debit_route::OwnValue{"value entombed in the minter's own relic"}));
    funder = minter;
  }

  Delivery delivery = TESMIR_TRY(deliver(c, a));
  TESMIR_TRY(c.view.read<&admit_relic_media>(a.media));

  records::RelicRecord r;
  r.relic_id = a.relic_id;
  r.minter = minter;
  r.holder = delivery.holder;
  r.backing = a.backing;
  r.denomination = a.denomination;
  r.expiry_at = a.expiry_at;
  r.dedication = a.dedication;
  r.status = records::relic_status::Live{};
  r.minted_at = as_record_time(c.site.chain_time);
  r.tx_id = hex(c.site.tx_id.bytes);
  r.funder = funder;
  r.sealed = a.sealed;
  r.expiry_payee = a.expiry_payee;
  r.content_hash = a.content_hash;
  r.parent_relic_id = a.parent_relic_id;
  r.origin = a.origin;
  r.collection_id = a.collection_id;
  r.edition = a.edition;
  r.transfer_policy = a.transfer_policy;
  r.revocable = a.revocable;
  r.royalty_bps = a.royalty_bps;
  if (a.royalty_recipient) r.royalty_recipient = a.royalty_recipient->bytes;
  r.mutation_policy = a.mutation_policy;
  r.last_mutation_epoch = TESMIR_TRY(c.view.read<&relic_epoch_day>(c.site.chain_time));
  if (a.content_hash) r.mutation_chain_hash = a.content_hash->digest;
  r.media = a.media;
  r.media_chain_hash = relic_media_chain_hash(a.media);
  r.on_expiry_policy = on_expiry_policy::PayHolder{};

  TESMIR_TRY(c.staging.write_now<&state::claim_relic_id>(r));
  TESMIR_TRY(c.staging.write_now<&state::put_relic>(r));
  if (a.edition && a.collection_id)
    TESMIR_TRY(c.staging.put_meta_bytes_now(edition_key(*a.collection_id, a.edition->number), a.relic_id));
  if (delivery.offer) TESMIR_TRY(c.staging.write_now<&state::put_relic_offer>(*delivery.offer));
  TESMIR_TRY(c.staging.write_now<&state::bump_relic_mint_count>(minter));
  log_relic_mint_recorded(a.relic_id, a.denomination);
  return {};
}

}  // namespace

bool relic_denomination_charset_ok(std::string_view label) {
  return std::ranges::all_of(label, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '/';
  });
}

Result<std::vector<std::string>> relic_denomination_registry(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("relic_denominations"));
  if (!raw) return sealed_list();
  auto labels = labels_of(*raw);
  if (!labels || labels->empty()) return sealed_list();
  return std::move(*labels);
}

Result<std::vector<std::string>> relic_denomination_registry_to_rewrite(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("relic_denominations"));
  if (!raw) return sealed_list();
  auto labels = labels_of(*raw);
  if (!labels)
    return fail(TesmirError::Storage(engine::refusal_message<engine::RelicsText::RelicDenominationsUnreadable>()));
  if (labels->empty()) return sealed_list();
  return std::move(*labels);
}

Bytes32 relic_mint_offer_id(const TxId& tx_id, const Bytes32& relic_id) {
  crypto::Blake3Hasher h;
  h.update(tx_id.bytes).update(std::string_view("relic_mint_offer")).update(relic_id);
  return h.finalize();
}

Bytes32 relic_transfer_offer_id(const TxId& tx_id, const Bytes32& relic_id) {
  crypto::Blake3Hasher h;
  h.update(tx_id.bytes).update(std::string_view("relic_transfer_offer")).update(relic_id);
  return h.finalize();
}

Bytes32 relic_media_chain_hash(std::span<const MediaRef> media) {
  if (media.empty()) return Bytes32{};
  const Bytes list = wire::encode(std::vector<MediaRef>(media.begin(), media.end()));
  const Bytes32 zeros{};
  crypto::Blake3Hasher h;
  h.update(std::string_view("tesmir/relic-media-chain/v1")).update(zeros).update(crypto::blake3(list));
  return h.finalize();
}

VerbRows relic_mint_bindings() {
  static const VerbBinding rows[] = {bind<RelicMintAction, apply_relic_mint>()};
  return rows;
}

}  // namespace tesmir::engine
