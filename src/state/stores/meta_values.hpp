#pragma once
// Values under fixed keys (and key families) of the meta tree: the schema id counter, the
// scheduled promises, the latest state root, the eternal residual, and the test relic mint
// markers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/promises/scheduled_promise.hpp"

namespace tesmir::state {

// Hands out the next certificate schema id (1 on a fresh database) and stores the one after
// it; a rolled-back bracket hands the same id out again.
Result<std::uint64_t> next_schema_id(StateDb& db);

// A stored promise that does not decode reads as absent.
Result<std::optional<records::ScheduledPromiseRecord>> get_scheduled_promise(const StateDb& db,
                                                                             const Bytes32& promise_id);
Result<void> put_scheduled_promise(StateDb& db, const records::ScheduledPromiseRecord& promise);

// "latest_state_root"; a value of any length but 32 reads as absent.
Result<std::optional<Bytes32>> get_latest_state_root(const StateDb& db);

// Adds to "eternal_residual_balance" (absent is 0); a stored value that is not one JSON
// unsigned integer of up to 128 bits is refused, and an overflow writes nothing.
Result<void> credit_eternal_residual(StateDb& db, Balance amount_velkins);

// "testnet_last_mint:{key}": the last test mint time, 0 when absent or unreadable.
Result<std::uint64_t> get_testnet_last_mint(const StateDb& db, std::string_view key);
Result<void> put_testnet_last_mint(StateDb& db, std::string_view key, std::uint64_t time);
inline constexpr std::string_view kTestnetGlobalMintKey = "__faucet_global__";

// "relic_mint_count:{account}": how many relics the account minted, 0 when absent or
// unreadable.
Result<std::uint64_t> relic_mint_count(const StateDb& db, std::string_view account);
Result<std::uint64_t> increment_relic_mint_count(StateDb& db, std::string_view account);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::next_schema_id);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_scheduled_promise);
TESMIR_JOURNALED_WRITE(&tesmir::state::credit_eternal_residual);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_testnet_last_mint);
TESMIR_JOURNALED_WRITE(&tesmir::state::increment_relic_mint_count);
