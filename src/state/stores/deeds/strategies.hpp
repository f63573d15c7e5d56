#pragma once
// A native reference strategy in the meta tree: one sidecar per deed under
// "native_reference_strategy:v1:", one stored event per applied command under
// "native_reference_event:v1:" (its sequence as 20 decimal digits) and one 32-byte execution
// record per executing transaction under "native_reference_execution:v1:", each keyed by the
// chain identity and the deed or transaction id in lower-case hex. The loader trusts nothing
// stored: it re-checks the chain of digests from the sidecar through the latest event and its
// execution record to the preceding event, and replays the latest transition, before a
// command may start from the snapshot.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "native_strategy/host.hpp"

namespace tesmir::state {

class StateDb;

inline constexpr std::string_view kStrategyEventPrefix = "native_reference_event:v1:";
inline constexpr std::string_view kStrategyExecutionPrefix = "native_reference_execution:v1:";

std::string strategy_event_key(const Bytes32& chain, const Bytes32& deed, std::uint64_t sequence);
std::string strategy_execution_key(const Bytes32& chain, const Bytes32& tx_id);

// The value under the strategy key.
struct StrategySidecar {
  std::uint16_t version = 0;
  Bytes32 funding_execution_id{};
  std::int64_t funded_at = 0;
  Bytes snapshot;
  Bytes32 last_execution_id{};
  std::int64_t last_executed_at = 0;
  Bytes32 last_event_digest{};
  TESMIR_FIELDS(StrategySidecar, version, funding_execution_id, funded_at, snapshot, last_execution_id,
                last_executed_at, last_event_digest)
};

// At most 524,288 bytes.
Result<Bytes> encode_strategy_sidecar(const StrategySidecar& sidecar);
// The bound, the decoding with no byte left over, and the canonical form.
Result<StrategySidecar> decode_strategy_sidecar(std::span<const std::uint8_t> bytes);
native_strategy::Hosted<native_strategy::StrategySnapshot> load_strategy_snapshot(
    std::span<const std::uint8_t> bytes, const native_strategy::FundingBinding& funding);
Result<native_strategy::StoredEvent> decode_strategy_event(std::span<const std::uint8_t> bytes);

struct CommittedStrategy {
  native_strategy::StrategySnapshot snapshot;
  Bytes snapshot_bytes;    // its canonical bytes, as stored in the sidecar
  Bytes32 state_digest{};  // of the sidecar bytes as stored
};

// The committed strategy of the deed, nothing when no sidecar is stored, or a storage error
// naming the record or the linkage that does not hold. Reads only.
Result<std::optional<CommittedStrategy>> load_committed_strategy(const StateDb& db,
                                                                 const native_strategy::StrategyIdentity& identity,
                                                                 const native_strategy::FundingBinding& funding,
                                                                 const native_qv_cash::Execution& funding_execution);

}  // namespace tesmir::state
