#pragma once
// Governance's parameter updates and verb switches, the later life of a relic (mutation,
// revocation, fossilisation, transfer approval, sale, pledge, deployment against prepaid work,
// drawing and topping up, assembly and its reversal) and the hand-over of the governance
// authority. The relic records they carry belong to the mint verb.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/relic_mint.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// Governance parameters and verbs. `activation_time` absent: at once; present: scheduled,
// applied exactly once at or after that chain time. Names are checked by the ledger.

struct GovernanceParamUpdate {
  std::string param_name;
  u128 value = 0;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(GovernanceParamUpdate, param_name, value, activation_time)
};

// A disabled verb is refused as not active from then on.
struct GovernanceVerbDisable {
  std::string verb_name;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(GovernanceVerbDisable, verb_name, activation_time)
};

struct GovernanceVerbEnable {
  std::string verb_name;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(GovernanceVerbEnable, verb_name, activation_time)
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
// Governance authority

// The new authority's AccountId as Base58 text; the ledger parses it, the codec does not.
struct SetGovernanceAuthority {
  std::string new_authority_b58;
  TESMIR_FIELDS(SetGovernanceAuthority, new_authority_b58)
};

}  // namespace tesmir
