#pragma once
// Transactions the node builds, proves and signs itself with a key it holds (the faucet or
// the operator key), on the parents the parent choice gives, and queues like any other.
// Building is split in two: preparing the body reads the state and never blocks for long;
// proving and signing is pure CPU work (the proof-of-work search is unbounded in principle)
// and is run off the runtime's workers by the caller.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/signatures.hpp"
#include "core/transaction_record.hpp"
#include "rpc/submit.hpp"

namespace tesmir::state {
class StateDb;
}
namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::rpc {

struct KeyMaterial;

// The key the server loaded, in the signer's form; nothing when it is not a well-formed
// ML-DSA-44 pair.
std::optional<KeyPair> signer_of(const KeyMaterial& key);

// A transaction whose body is fixed but whose proof of work and signature are still to come.
struct PreparedTransaction {
  Transaction tx;  // pow_witness and signatures not yet set
  Bytes body;      // the encoded body, the bytes the work and the id are computed over
  Bytes32 domain;  // the chain domain the signature binds to
};

// The body bytes of a transaction body, written in one exact-size buffer. The encoder of the
// fixed-width record format cannot fail on a body it can hold, so this is the codec's own
// writing; it is named for the builders, which must never stop the node on an encoding
// failure.
Result<Bytes> encode_transaction(const TransactionBody& body);

inline constexpr std::string_view kFaucetAccountMissing = "Faucet account not found in state";

// Steps that read the state: the sender's stored nonce, the parents, the domain, and the
// body of `actions` sent by `key` at `now`. A sender without an account is refused with
// -32000 `missing_account`.
std::expected<PreparedTransaction, RpcError> prepare_server_transaction(
    const state::StateDb& db, const KeyPair& key, std::vector<Action> actions, Timestamp now,
    std::string_view missing_account = kFaucetAccountMissing);

// The smallest proof-of-work nonce for `difficulty`, the ML-DSA-44 signature over the domain
// and the body, and the id. CPU only: no state is read.
std::expected<Transaction, RpcError> prove_and_sign(PreparedTransaction prepared, const KeyPair& key,
                                                         std::uint8_t difficulty);

// What a prepared transaction still needs of the node: the engine that says what work its
// parents ask (none: the node's own difficulty alone), the mutex its readers share, the
// node's own difficulty and the queue.
struct ServerBuild {
  const engine::StateEngine* engine = nullptr;
  std::mutex* engine_mutex = nullptr;
  std::uint8_t pow_difficulty = 0;
  const TxSend* send = nullptr;
};

// The work a server-built transaction on `parents` is mined at: never less than the node's
// own setting, and never less than the chain will ask of it at admission, so that raising
// the chain's difficulty above the setting cannot make the node queue what it then refuses.
// A store that cannot read what the chain asks is the caller's internal error.
std::expected<std::uint8_t, RpcError> server_work_difficulty(const ServerBuild& b, std::span<const TxId> parents);

// The one recipe of every server-built transaction after its body is prepared: mined at
// server_work_difficulty, signed with `key`, queued (a full queue refuses at once with
// "transaction queue full"). The search is CPU work the caller keeps off the runtime's
// workers. `method` names the caller in the log line of a missing pipeline.
// Answers the queued transaction's id.
std::expected<TxId, RpcError> prove_sign_and_queue(const ServerBuild& b, PreparedTransaction prepared,
                                                        const KeyPair& key, std::string_view method);

// The whole recipe for `actions` sent by `key` at `now`: the body prepared from the state
// (under the engine mutex, as every reader of the engine's store), then
// prove_sign_and_queue. A sender without an account is refused with -32000 `missing_account`.
std::expected<TxId, RpcError> build_and_queue(const state::StateDb& db, const ServerBuild& b, const KeyPair& key,
                                                   std::vector<Action> actions, Timestamp now,
                                                   std::string_view missing_account, std::string_view method);

// The storage-commitment operations.
inline constexpr std::string_view kStorageCommitmentNamespace = "storage_commitment";

// A storage-commitment record ready to be proved: the prepared transaction and the answer
// the caller gets once it is queued.
struct PreparedCommitment {
  PreparedTransaction prepared;
  json::Value answer;  // {"operation","payload_hash","subject_id","tx_id"} in key order
};

// From the caller's parameters (the token already checked by the caller): the payload
// without `auth_token`, its `operation` member set for every operation but "create", the
// record in namespace "storage_commitment" under `subject_id`, and the faucet's transaction.
// The answer's tx_id is filled in by finish_commitment.
std::expected<PreparedCommitment, RpcError> prepare_storage_commitment(const state::StateDb& db,
                                                                            const KeyPair* faucet,
                                                                            const json::Value& params,
                                                                            std::string_view operation,
                                                                            Timestamp now);

// The answer once the transaction is proved: its tx_id set.
json::Value commitment_answer(json::Value answer, const TxId& tx_id);
inline json::Value commitment_answer(json::Value answer, const Transaction& tx) {
  return commitment_answer(std::move(answer), tx.tx_id);
}

}  // namespace tesmir::rpc
