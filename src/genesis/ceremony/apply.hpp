#pragma once
// The state of block zero: written into an empty database inside the caller's atomic
// bracket, with the database flushing after every journal entry. Nothing written depends on
// the ceremony time (it only bounds the manifest's genesis timestamp), so the same
// parameters always give the same stored state.
#include <optional>

#include "core/result.hpp"
#include "core/types.hpp"
#include "genesis/params.hpp"
#include "state/db.hpp"

namespace tesmir::genesis {

// The ids of eleven allocation accounts, each BLAKE3 of its key field's bytes.
struct GenesisAccountIds {
  AccountId public_sale, treasury, node_rewards, humanity, founder, kerta_bond, quorbel_bond, milestone,
      protocol_reserve, faucet, email_faucet;
};

inline constexpr std::int64_t GENESIS_TIMESTAMP_TOLERANCE_SECONDS = 86'400;
inline constexpr std::int64_t DEFAULT_GOVERNANCE_REGISTRY_SUNSET_OFFSET = 157'680'000;

// Verbs no genesis may seed disabled: the disable check skips them, so a row for them would
// be written and never read. Every verb whose name begins "Governance" is immune too.
inline constexpr std::string_view VERB_DISABLE_IMMUNE[] = {"ResumeCheckpoint", "NativeQvDeedRedeem",
                                                           "AnchorPortfolioExit", "NativeReferenceStrategyRecord",
                                                           "HaltOrder"};

Result<GenesisAccountIds> apply_genesis(state::StateDb& db, const GenesisParams& p,
                                        std::optional<Timestamp> ceremony_time);

}  // namespace tesmir::genesis
