#pragma once
// The two read-only proofs genesis runs after writing its state and before the genesis
// vertex: the whole supply is exactly the fixed total, and no bound-anchor record exists in a
// form the per-vault conservation cannot account for. At block zero no anchor resolves to a
// vault, so the second proof can only refuse a stray record or admit that it checked nothing.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"

namespace tesmir::genesis {

Result<void> prove_supply_conservation(const state::StateDb& db);
Result<void> prove_anchor_conservation(const state::StateDb& db);

// ---- bound-anchor verdicts

namespace anchor_asset {
struct LockProgram {
  Bytes program;
  friend auto operator<=>(const LockProgram&, const LockProgram&) = default;
};
struct Contract {
  Bytes20 address{};
  friend auto operator<=>(const Contract&, const Contract&) = default;
};
}  // namespace anchor_asset
using AnchorAsset = std::variant<anchor_asset::LockProgram, anchor_asset::Contract>;

struct AnchorPartition {
  std::uint32_t chain_id = 0;
  std::uint8_t network = 0;
  AnchorAsset asset;
  friend auto operator<=>(const AnchorPartition&, const AnchorPartition&) = default;
};

namespace backing_site {
struct Outpoint {
  std::array<std::uint8_t, 36> outpoint{};
  friend auto operator<=>(const Outpoint&, const Outpoint&) = default;
};
struct Slot {
  Bytes20 holder{};
  Bytes32 storage_slot{};
  friend auto operator<=>(const Slot&, const Slot&) = default;
};
}  // namespace backing_site
using BackingSite = std::variant<backing_site::Outpoint, backing_site::Slot>;

namespace site_verdict {
struct Distinct {
  AnchorPartition partition;
  std::uint64_t sites = 0;
};
struct DoubleBound {
  AnchorPartition partition;
  BackingSite site;
  std::uint64_t anchors = 0;
};
}  // namespace site_verdict
using SiteVerdict = std::variant<site_verdict::Distinct, site_verdict::DoubleBound>;

namespace claim_verdict {
struct Balanced {
  AnchorPartition partition;
  u128 amount = 0;
};
struct OverClaimed {
  AnchorPartition partition;
  u128 claimed = 0, principal = 0, excess = 0;
};
struct UnderClaimed {
  AnchorPartition partition;
  u128 claimed = 0, principal = 0, unclaimed = 0;
};
struct PrincipalUnattested {
  AnchorPartition partition;
  u128 claimed = 0;
};
}  // namespace claim_verdict
using ClaimVerdict = std::variant<claim_verdict::Balanced, claim_verdict::OverClaimed, claim_verdict::UnderClaimed,
                                  claim_verdict::PrincipalUnattested>;

namespace anchor_outcome {
struct NoAnchors {};
struct AllBalanced {
  std::uint64_t partitions = 0;
};
struct BackingDoubleBound {
  std::vector<SiteVerdict> failures;
};
struct Broken {
  std::vector<ClaimVerdict> failures;
};
}  // namespace anchor_outcome
using AnchorConservationOutcome = std::variant<anchor_outcome::NoAnchors, anchor_outcome::AllBalanced,
                                               anchor_outcome::BackingDoubleBound, anchor_outcome::Broken>;

// The working maps of the proof: anchors per backing site per vault, and the amount claimed
// per vault.
using PartitionSites = std::map<AnchorPartition, std::map<BackingSite, std::uint64_t>>;
using PartitionClaims = std::map<AnchorPartition, u128>;

// The per-vault layers over the maps: layer 1 (backing sites) and layer 3 (claims).
std::vector<SiteVerdict> backing_verdicts(const PartitionSites& sites);
AnchorConservationOutcome anchor_outcome_of(const PartitionSites& sites, const PartitionClaims& claims);

// The one debug text form of these values, as refusal texts and log fields show them.
std::string debug_text(const AnchorPartition& p);
std::string debug_text(const BackingSite& s);
std::string debug_text(const SiteVerdict& v);
std::string debug_text(const ClaimVerdict& v);
std::string debug_text(const AnchorConservationOutcome& o);
std::string debug_text(const std::vector<SiteVerdict>& list);

}  // namespace tesmir::genesis
