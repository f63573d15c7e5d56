#pragma once
// The stored state of one relic, one compact JSON document per relic in `relics` under its
// id: 37 members in a fixed order, every member always written (null for an absent
// optional). Ids and account ids inside the document are arrays of 32 integers, never hex or
// Base58; amounts are bare integers. The reader accepts the object form (members in any
// order, unknown members skipped, absent members at their defaults, the eight required ones
// refused when missing) and the positional form (the 37 values in order, the first ten
// required).
//
// The nested policy types are those the mint action carries; the three that exist only in
// stored records (pledge, deployment, combo terms) hold their account ids as bytes, the form
// the document writes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/actions/relics.hpp"
#include "core/actions/shared.hpp"
#include "core/json/annotations.hpp"
#include "core/json/reader.hpp"
#include "core/types.hpp"

namespace tesmir::records {

namespace relic_status {
struct Live {
  TESMIR_FIELDS(Live)
};
struct Expired {
  std::uint64_t expired_at = 0;
  TESMIR_FIELDS(Expired, expired_at)
};
struct Melted {
  std::uint64_t melted_at = 0;
  TESMIR_FIELDS(Melted, melted_at)
};
struct Revoked {
  std::uint64_t revoked_at = 0;
  Bytes32 reason_hash{};
  TESMIR_FIELDS(Revoked, revoked_at, reason_hash)
};
struct Fossilized {
  std::uint64_t fossilized_at = 0;
  TESMIR_FIELDS(Fossilized, fossilized_at)
};
struct Dismantled {
  std::uint64_t dismantled_at = 0;
  TESMIR_FIELDS(Dismantled, dismantled_at)
};
// The compacted remains of an expired or melted relic.
struct TerminalStub {
  std::uint64_t compacted_at = 0;
  std::optional<Bytes32> content_hash;
  bool was_melted = false;
  std::optional<std::string> final_holder;
  std::optional<u128> amount_paid;
  std::optional<Bytes32> batch_id;
  TESMIR_FIELDS(TerminalStub, compacted_at, content_hash, was_melted, final_holder, amount_paid, batch_id)
  TESMIR_JSON_DEFAULTS(content_hash, was_melted, final_holder, amount_paid, batch_id)
};
}  // namespace relic_status
using RelicStatus = std::variant<relic_status::Live, relic_status::Expired, relic_status::Melted, relic_status::Revoked,
                                 relic_status::Fossilized, relic_status::Dismantled, relic_status::TerminalStub>;
namespace relic_status {
TESMIR_VARIANT_NAME(RelicStatus)
}

// The pledge resting on a relic.
struct PledgeRef {
  Bytes32 context_id{};
  Bytes32 beneficiary{};  // an account id
  std::uint64_t pledged_at = 0;
  TESMIR_FIELDS(PledgeRef, context_id, beneficiary, pledged_at)
};

// Spending authority over the relic's backing granted to another account.
struct DeploymentRef {
  Bytes32 deployee{};  // an account id
  u128 max_draw_per_epoch_velkins = 0;
  std::uint64_t deployed_at = 0;
  u128 total_drawn_velkins = 0;
  std::uint64_t last_draw_epoch = 0;
  u128 drawn_this_epoch_velkins = 0;
  TESMIR_FIELDS(DeploymentRef, deployee, max_draw_per_epoch_velkins, deployed_at, total_drawn_velkins, last_draw_epoch,
                drawn_this_epoch_velkins)
};

// A claim needing several relics together, as the record stores it.
struct RelicComboTerms {
  std::vector<Bytes32> required_relic_ids;
  u128 prefunding_amount = 0;
  Bytes32 residue_return{};  // an account id
  std::optional<Bytes32> redemption_rule;
  TESMIR_FIELDS(RelicComboTerms, required_relic_ids, prefunding_amount, residue_return, redemption_rule)
};

struct RelicRecord {
  Bytes32 relic_id{};
  std::string minter;  // account text
  std::string holder;  // account text; empty: held by nobody (terminal stubs)
  RelicBacking backing;
  std::string denomination;
  std::uint64_t expiry_at = 0;  // 0: never expires
  std::optional<std::string> dedication;
  RelicStatus status;
  std::uint64_t minted_at = 0;
  std::string tx_id;  // lower-case hex of the minting transaction; empty at genesis
  std::optional<std::string> funder;
  bool sealed = false;
  ExpiryPayee expiry_payee = ExpiryPayee::Clawback;
  std::optional<SchemeTaggedHash> content_hash;
  std::optional<Bytes32> parent_relic_id;
  std::optional<OriginRef> origin;
  std::optional<Bytes32> collection_id;
  std::optional<Edition> edition;
  RelicTransferPolicy transfer_policy = RelicTransferPolicy::Free;
  bool revocable = false;
  std::optional<std::uint16_t> royalty_bps;
  std::optional<Bytes32> royalty_recipient;  // an account id
  std::optional<MutationPolicy> mutation_policy;
  std::uint32_t mutation_count = 0;
  std::uint64_t last_mutation_epoch = 0;
  Bytes32 mutation_chain_hash{};
  std::optional<std::uint64_t> pending_mutation_epoch;
  std::optional<PledgeRef> pledge;
  std::optional<DeploymentRef> deployment;
  std::optional<Bytes32> in_assembly;
  std::optional<std::vector<Bytes32>> components;
  std::vector<MediaRef> media;
  Bytes32 media_chain_hash{};
  OnExpiryPolicy on_expiry_policy = on_expiry_policy::PayHolder{};
  std::optional<Bytes32> pending_claim_commitment;
  std::optional<std::uint64_t> claim_commit_epoch;
  std::optional<RelicComboTerms> combo_terms;
  TESMIR_FIELDS(RelicRecord, relic_id, minter, holder, backing, denomination, expiry_at, dedication, status, minted_at,
                tx_id, funder, sealed, expiry_payee, content_hash, parent_relic_id, origin, collection_id, edition,
                transfer_policy, revocable, royalty_bps, royalty_recipient, mutation_policy, mutation_count,
                last_mutation_epoch, mutation_chain_hash, pending_mutation_epoch, pledge, deployment, in_assembly,
                components, media, media_chain_hash, on_expiry_policy, pending_claim_commitment, claim_commit_epoch,
                combo_terms)
  TESMIR_JSON_DEFAULTS(holder, dedication, funder, sealed, expiry_payee, content_hash, parent_relic_id, origin,
                       collection_id, edition, transfer_policy, revocable, royalty_bps, royalty_recipient,
                       mutation_policy, mutation_count, last_mutation_epoch, mutation_chain_hash,
                       pending_mutation_epoch, pledge, deployment, in_assembly, components, media, media_chain_hash,
                       on_expiry_policy, pending_claim_commitment, claim_commit_epoch, combo_terms)

  // The compact document, 37 members in field order.
  std::string serialize() const;
  // The record, or the JSON reader's error (the store turns it into a ledger error).
  static json::Result<RelicRecord> deserialize(std::span<const std::uint8_t> bytes);
};

// What an expired or melted relic leaves behind for good: its id, expiry, mint time and
// expiry payee kept; every other member empty or at its default; the status a TerminalStub
// recording the compaction time, the former content digest, whether it was melted, the
// former holder (when there was one) and the entombed amount it carried (when Backed).
RelicRecord terminal_stub_of(const RelicRecord& relic, std::uint64_t compacted_at, bool was_melted);

// The status in debug notation, as refusal texts show it: `Live`, or the variant name, " { ",
// each field as `name: value` joined by ", ", and " }"; optionals as Some(..)/None, texts
// quoted, 32-byte values as their bytes in decimal inside brackets.
std::string relic_status_debug(const RelicStatus& status);

}  // namespace tesmir::records
