#pragma once
// Bound-anchor beneficiary transfer, the short anchor, foreign-chain, forecast, prize and
// supply-pool verbs, the governance cancel and the two anchor-proof verbs (tags 209-226).
// Tags 209, 225 and 226 name a bound anchor by the promise handle it was created under;
// tags 210-217 name an anchor by `anchor_id`.
#include <cstdint>
#include <optional>
#include <string>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/relic_mint.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// Tag 209: a bare account, not a beneficiary record with its policy.
struct BoundAnchorTransfer {
  Bytes32 promise_id{};
  AccountId new_beneficiary;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(BoundAnchorTransfer, promise_id, new_beneficiary, ext)
};

// Tag 210.
struct AnchorCreate {
  Bytes32 anchor_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorCreate, anchor_id, ext)
};

// Tag 211.
struct AnchorTransfer {
  Bytes32 anchor_id{};
  AccountId new_beneficiary;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorTransfer, anchor_id, new_beneficiary, ext)
};

// Tag 212.
struct AnchorSpoil {
  Bytes32 anchor_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorSpoil, anchor_id, ext)
};

// Tag 213.
struct AnchorRefresh {
  Bytes32 anchor_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorRefresh, anchor_id, ext)
};

// Tag 214.
struct ForeignChainRegister {
  Bytes32 foreign_chain_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ForeignChainRegister, foreign_chain_id, ext)
};

// Tag 215: a commitment to the proof; the proof itself is not carried.
struct ForeignProofSubmit {
  Bytes32 anchor_id{};
  Bytes32 proof_commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ForeignProofSubmit, anchor_id, proof_commitment, ext)
};

// Tag 216.
struct ForeignProofChallenge {
  Bytes32 anchor_id{};
  Bytes32 challenge_commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ForeignProofChallenge, anchor_id, challenge_commitment, ext)
};

// Tag 217.
struct DegradeArm {
  Bytes32 anchor_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DegradeArm, anchor_id, ext)
};

// Tag 218: `n`, the number of trials, is fixed before any outcome exists.
struct PopulationDeclare {
  Bytes32 population_id{};
  std::uint64_t n = 0;
  SchemeTaggedHash scoring_commitment;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PopulationDeclare, population_id, n, scoring_commitment, ext)
};

// Tag 219.
struct TrialResolve {
  Bytes32 population_id{};
  Bytes32 trial_id{};
  Bytes32 outcome_commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(TrialResolve, population_id, trial_id, outcome_commitment, ext)
};

// Tag 220.
struct PrizeEnrol {
  Bytes32 prize_id{};
  Bytes32 population_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PrizeEnrol, prize_id, population_id, ext)
};

// Tag 221.
struct PrizeAward {
  Bytes32 prize_id{};
  AccountId winner;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PrizeAward, prize_id, winner, ext)
};

// Tag 222. Supply-pool amounts are 64-bit velkins, unlike most amounts; a pool backs no anchor.
struct SupplyPoolDeposit {
  Bytes32 pool_id{};
  std::uint64_t amount_velkins = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(SupplyPoolDeposit, pool_id, amount_velkins, ext)
};

// Tag 223.
struct SupplyPoolPurchase {
  Bytes32 pool_id{};
  std::uint64_t amount_velkins = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(SupplyPoolPurchase, pool_id, amount_velkins, ext)
};

// Tag 224: withdraws one pending scheduled change. `activation_time` pins the one change aimed
// at, so the cancel cannot reach a later change scheduled under the same subject.
struct GovernanceCancel {
  std::string subject;
  std::int64_t activation_time = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(GovernanceCancel, subject, activation_time, ext)
};

// Tag 225: the moment a specific foreign coin becomes the anchor's backing.
struct AnchorProveBacking {
  Bytes32 promise_id{};
  std::uint64_t backing_height = 0;
  Bytes32 backing_commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorProveBacking, promise_id, backing_height, backing_commitment, ext)
};

// Tag 226: the backing will not arrive; the anchor's terminal exit from pending proof.
struct AnchorAttestVoid {
  Bytes32 promise_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorAttestVoid, promise_id, ext)
};

}  // namespace tesmir
