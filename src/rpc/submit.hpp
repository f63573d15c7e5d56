#pragma once
// The write path of the RPC server: a wallet's signed transaction is checked against the
// rules that must hold before it is worth queueing, and then handed to the node tx pipeline
// that feeds local ingress and the apply loop. The apply loop judges the transaction again;
// what it refuses the status read answers (core/refusals/refused_transactions.hpp).
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/transaction_record.hpp"
#include "rpc/errors.hpp"

namespace tesmir {
class Clock;
}
namespace tesmir::engine {
class StateEngine;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

enum class Method : std::uint16_t;

// The sending end of the node tx pipeline as the RPC side sees it: true when the transaction
// took a slot, false when the queue is full or its receiving end is gone.
using TxSend = std::function<bool(Transaction)>;

inline constexpr std::uint64_t kSubmitTimestampCeiling = 32'503'680'000ull;
inline constexpr std::int64_t kFrontierLagAllowedSeconds = 300;

// The wall clock in whole seconds; a clock before the epoch reads as the transaction's own
// timestamp.
std::int64_t submission_now(const Clock& clock, Timestamp fallback);

// The pre-admission checks in their fixed order (timestamp ceiling, covenant carriers,
// frontier stall, the sole-action rules, signal envelopes, chain identity, sender account,
// verb gates, the governance parameter guards and the sender's rate window); the first
// refusal ends them. They read the committed state without a bracket and write nothing.
Result<void> check_submission(const engine::StateEngine& engine, const Transaction& tx, std::int64_t now);

// The sender's window of transactions a minute, as the apply's own check would find it for
// `tx`: RateLimitExceeded when it is full, so that submission refuses what the apply would.
Result<void> check_rate_window(const engine::StateEngine& engine, const Transaction& tx);

// The frontier-stall rule alone: refused when the newest stored tip is more than 300 s
// behind `now`. Unreadable tips or vertices are passed over.
Result<void> check_frontier(const engine::StateEngine& engine, std::int64_t now);

// What submission reaches of the server: the optional engine (no engine: the checks are
// skipped) and the optional pipeline.
struct SubmitDeps {
  const engine::StateEngine* engine = nullptr;
  const TxSend* send = nullptr;
  const Clock* clock = nullptr;        // the system clock when null
  std::mutex* engine_mutex = nullptr;  // held while the checks read through the engine
};

// Runs the checks and queues the transaction; answers its tx_id in lower-case hexadecimal.
// `method` names the caller in the log line of a missing pipeline.
std::expected<std::string, RpcError> submit_transaction(const SubmitDeps& deps, Transaction tx,
                                                             std::string_view method);

// The queue send shared with the server-built transactions: "node tx pipeline not
// connected" without a pipeline, "transaction queue full" when it refuses.
// Below the floor of the disk of `db`'s store (none: no store to ask) the node takes no
// transaction to apply, and refuses it with the disk's text.
std::expected<void, RpcError> queue_transaction(const state::StateDb* db, const TxSend* send, Transaction tx,
                                                std::string_view method);

// The methods that carry a wallet's signed transaction in hexadecimal.
struct RpcServer;

struct SubmitMethod {
  Method method;                  // its row
  std::string_view method_name;   // passed to submit_transaction
  std::string_view sole_verb;     // empty: any actions
  std::string_view sole_refusal;  // the -32602 text when the sole-action rule fails
};
extern const std::array<SubmitMethod, 8> SUBMIT_METHODS;
const SubmitMethod* find_submit_method(Method method);

// Decodes the hexadecimal transaction of a submission method: -32602 "invalid hex: {}" or
// "invalid transaction encoding: {}". For tesmir_sendTransaction a decoding failure also
// writes one diagnostic line to standard error.
std::expected<Transaction, RpcError> decode_submitted(const SubmitMethod& method, std::string_view hex);

// The whole body of a submission method after the token check: decode, the method's
// sole-action rule, then submit_transaction.
std::expected<std::string, RpcError> submit_hex(const SubmitDeps& deps, const SubmitMethod& method,
                                                     std::string_view hex);

class MethodRegistry;
// Registers the bodies of this write path: the signed-transaction methods, the
// account-positions read and the storage-commitment builders.
void register_submission(MethodRegistry& registry);

}  // namespace tesmir::rpc
