#pragma once
// Governance proposals and ballots, namespace promotion, the verifier-set reconstitution
// ballot and the promise keeper's vow (tags 204-208). Each verb names its acting party on
// the wire, so it may differ from the transaction's sender.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/child_chain.hpp"
#include "core/actions/guardian_registry.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

namespace governance_effect {
// Passes and changes nothing: a recorded position of the franchise.
struct Advisory {
  TESMIR_FIELDS(Advisory)
};
struct ParamUpdate {
  std::string param_name;
  u128 value = 0;
  std::optional<Timestamp> activation_time;  // absent: at the tally
  TESMIR_FIELDS(ParamUpdate, param_name, value, activation_time)
};
// Names the verb by its wire tag, not by its name.
struct VerbDisable {
  std::uint16_t verb_ordinal = 0;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(VerbDisable, verb_ordinal, activation_time)
};
struct VerbEnable {
  std::uint16_t verb_ordinal = 0;
  std::optional<Timestamp> activation_time;
  TESMIR_FIELDS(VerbEnable, verb_ordinal, activation_time)
};
struct RegistryWrite {
  RegistryOp op;
  TESMIR_FIELDS(RegistryWrite, op)
};
}  // namespace governance_effect

// The whole of what a passed proposal can do. No variant moves value, changes the wire or the
// voting procedure, or carries an extension field.
using GovernanceEffect =
    std::variant<governance_effect::Advisory, governance_effect::ParamUpdate, governance_effect::VerbDisable,
                 governance_effect::VerbEnable, governance_effect::RegistryWrite>;

// `Against` is first so that a zero-filled payload can never read as assent.
TESMIR_ENUM(BallotChoice, Against, For, Abstain)

// `Release` is first so that a zero-filled payload can never create an undertaking.
TESMIR_ENUM(VowAct, Release, Undertake)

// Tag 204: the whole effect travels on the wire, so nothing is left to reveal after the vote.
struct GovernanceProposalOpen {
  Bytes32 proposal_id{};
  AccountId proposer;
  GovernanceEffect effect;
  Timestamp voting_opens_at = 0;
  Timestamp voting_closes_at = 0;
  Bytes32 rationale_hash{};
  std::uint32_t registry_epoch = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceProposalOpen, proposal_id, proposer, effect, voting_opens_at, voting_closes_at,
                rationale_hash, registry_epoch, ext)
};

// Tag 205: no weight, no effect and no cast time.
struct GovernanceBallotCast {
  Bytes32 proposal_id{};
  AccountId voter;
  Bytes32 attestation_id{};
  BallotChoice choice{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceBallotCast, proposal_id, voter, attestation_id, choice, ext)
};

// Tag 206: restates the pending application's terms in full, as plain values, so the
// transaction both identifies the application and shows what was bought.
struct ChildChainPromote {
  std::string namespace_;  // field name "namespace"
  Bytes owner_pubkey;
  Timestamp applied_at = 0;
  std::uint32_t max_record_bytes = 0;
  std::uint64_t reserved_message_count = 0;
  NamespaceRetention retention;
  NamespaceWriterPolicy writer_policy;
  bool edit_rights_waived = false;
  u128 max_fee_velkins = 0;  // a ceiling, not a price
  AccountId payer;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ChildChainPromote, namespace_, owner_pubkey, applied_at, max_record_bytes, reserved_message_count,
                retention, writer_policy, edit_rights_waived, max_fee_velkins, payer, ext)
  static constexpr std::string_view tesmir_renames = "namespace_=namespace";
};

// Tag 207: how many verifiers, then who. The two answers are not compared by the codec.
struct GovernanceReconstitutionBallot {
  Bytes32 reconstitution_id{};
  AccountId node;
  std::uint16_t verifier_count = 0;
  std::vector<AccountId> verifier_set;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceReconstitutionBallot, reconstitution_id, node, verifier_count, verifier_set, ext)
};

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
