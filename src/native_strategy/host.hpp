#pragma once
// The native strategy host's values: the digests that chain a committed strategy to its
// events, the strategy's initial state from its mandate and its deed's funding, one UTC day
// applied to a snapshot, the terminal settlement, the binding of a strategy to its deed's
// committed funding, and the stored records' readers, validator and canonical writers. A
// stored snapshot is accepted only in the one byte form these writers give, and only as a
// state the strategy's own transitions could have produced.
#include <string>
#include <utility>

#include "core/error.hpp"
#include "native_qv_cash/cash.hpp"
#include "native_strategy/midnight.hpp"
#include "native_strategy/steps.hpp"

namespace tesmir::native_strategy {

inline constexpr std::string_view kEventDomain{"tesmir-native-strategy-host-event-v1", 37};
inline constexpr std::string_view kStateDomain{"tesmir-native-strategy-host-state-v1", 37};
inline constexpr std::string_view kSnapshotDomain{"tesmir-native-reference-snapshot-v1", 36};
inline constexpr std::string_view kInitialDomain{"tesmir-native-reference-initial-v1", 35};

inline constexpr std::string_view kStrategyKeyPrefix = "native_reference_strategy:v1:";
inline constexpr std::size_t kSnapshotByteBound = 196'608;
inline constexpr std::size_t kRecordByteBound = 524'288;  // events, commands and sidecars

Id strategy_event_digest(std::span<const std::uint8_t> event_bytes);
Id strategy_state_digest(std::span<const std::uint8_t> sidecar_bytes);
Id strategy_snapshot_digest(std::span<const std::uint8_t> snapshot_bytes);

Hosted<StrategySnapshot> native_reference_initial_state(InvestmentMandate mandate, const FundingBinding& funding);
bool native_strategy_eq(const StrategySnapshot& a, const StrategySnapshot& b);
StrategySnapshot clone_native_strategy_state(const StrategySnapshot& s);
investment::Paired<Id> market_state_digest(DualFeedSnapshot market);

// One recorded UTC day: the next snapshot and the day's record.
Hosted<std::pair<StrategySnapshot, DayRecord>> apply_native_strategy_day(const StrategySnapshot& state,
                                                                         std::uint64_t expected_revision,
                                                                         const MidnightStep& step, std::int64_t now);
Hosted<StrategySnapshot> settle_native_strategy_terminal(const StrategySnapshot& state, std::uint64_t expected_revision,
                                                         std::int64_t now);

// The funding binding of a strategy deed and its funding execution, from the deed's
// committed ledger; the ledger is released either way.
Result<std::pair<FundingBinding, native_qv_cash::Execution>> bind_native_strategy_funding(
    native_qv_cash::Ledger ledger, const StrategyIdentity& identity);
std::string strategy_record_key(const StrategyIdentity& identity);
TesmirError storage_error_text(std::string_view text);

// Readers of the three stored records from a reader's position; they leave trailing input to
// the loaders.
void read_strategy_snapshot(wire::Reader& r, StrategySnapshot& out);
void read_stored_event(wire::Reader& r, StoredEvent& out);
void read_observation_command(wire::Reader& r, ObservationCommand& out);

Hosted<void> validate_stored_strategy(const StrategySnapshot& s, const FundingBinding& funding);
// Validates, then writes at most 196,608 bytes.
Hosted<Bytes> encode_stored_strategy(const StrategySnapshot& s, const FundingBinding& funding);
// At most 524,288 bytes each; over the bound "strategy encoding: the size limit has been reached".
Result<Bytes> encode_stored_event(const StoredEvent& event);
Result<Bytes> encode_observation_command(const ObservationCommand& command);
// The exact encoded sizes, or the size-limit failure once a record passes `budget`.
Hosted<std::size_t> stored_strategy_size(const StrategySnapshot& s, std::size_t budget);
Result<std::size_t> stored_event_size(const StoredEvent& event, std::size_t budget);
Result<std::size_t> observation_command_size(const ObservationCommand& command, std::size_t budget);

}  // namespace tesmir::native_strategy
