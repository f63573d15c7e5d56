#pragma once
// Model A: the one fixed allocation of the whole supply at block zero, and the proof that the
// stored genesis state is exactly it. Thirteen seats (accounts holding a balance from block
// zero), the release pools paid out as numbered tranche locks, three long-dated stakes, and
// the public-sale residual that receives whatever the other rows leave. The allocation
// writes and the proof both take their amounts, schedules and lock-id tags from here.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "genesis/params.hpp"
#include "state/db.hpp"

namespace tesmir::genesis {

inline constexpr u128 TOTAL_SUPPLY_VELKINS = 8'270'000'000'000'000;
// Every fixed row of the table (the VENTURES carve counted on its governance path).
inline constexpr u128 MODEL_A_FIXED_TOTAL_VELKINS = 2'884'031'228'754'559;
inline constexpr u128 PUBLIC_SALE_RESIDUAL_VELKINS = 5'385'968'771'245'441;
inline constexpr u128 VELKINS_PER_QV_128 = 1'000'000;

// A manifest key field of GenesisParams.
using KeyField = Bytes GenesisParams::*;

struct SeatRow {
  std::string_view label;
  KeyField key;
  u128 velkins;
  bool legacy_only;  // the VENTURES seat exists on the legacy path alone
};
extern const std::array<SeatRow, 13> MODEL_A_SEATS;

struct ScheduleEntry {
  std::int64_t unlock_at;
  u128 amount;  // velkins
};
std::span<const ScheduleEntry> qvgc_opcap_schedule();
std::span<const ScheduleEntry> hedgeqv_opcap_schedule();
std::span<const ScheduleEntry> legacy_ventures_schedule();
std::span<const ScheduleEntry> governance_ventures_schedule();
std::vector<u128> schedule_amounts(std::span<const ScheduleEntry> entries);

struct StakeRow {
  std::string_view label;
  std::string_view id_text;  // the lock id is BLAKE3 of this text
  std::uint64_t qv;
  std::int64_t unlock_at;
};
extern const std::array<StakeRow, 3> MODEL_A_STAKES;

// BLAKE3(tag ‖ k as u32 little-endian), k from 1.
Bytes32 release_lock_id(std::string_view tag, std::uint32_t k);
// 1,312 zero bytes.
Bytes zero_public_key();
// BLAKE3 of a key's bytes exactly as the parameters hold them.
AccountId key_account_id(std::span<const std::uint8_t> key);
// An empty or all-zero VENTURES key selects the governance path.
bool governance_ventures_path(const GenesisParams& p);

// The Model A fixed total plus every customer balance and preserved-lock amount.
u128 model_a_total(const GenesisParams& p);

// The proof by reading back: every seat, tranche and stake exactly as the table says, the
// grand total exactly the supply, the residual exactly its constant, and the account count
// exact. It only reads.
Result<void> verify_model_a_supply(const state::StateDb& db, const GenesisParams& p);

// The parts of the proof, each named by the row it checks.
Result<Balance> verify_seat_balance(const state::StateDb& db, std::string_view label, std::span<const std::uint8_t> key,
                                    u128 constant);
Result<void> check_schedule_constant(std::string_view label, u128 sum, std::uint64_t constant_qv);
Result<u128> verify_tranche_locks(const state::StateDb& db, std::string_view label, std::string_view tag,
                                  std::span<const u128> amounts, std::uint64_t constant_qv);
Result<u128> verify_stake_lock(const state::StateDb& db, std::string_view label, const Bytes32& lock_id,
                               std::uint64_t constant_qv);

}  // namespace tesmir::genesis
