/*
 * Turns a list of actions into a signed, queued transaction in stages that pass their results
 * forward by move. Preparation reads the sender's account, the parents and the domain from the
 * store and fixes the encoded body; the nonce search, the signature and the id are then all
 * computed from those bytes. The engine mutex is held for preparation, released, and taken again
 * briefly to ask the engine for the required difficulty, so the search itself runs without it.
 * Storage commitments share the preparation but are handed back unproved, with an answer whose id
 * is filled in later.
 */
#include "rpc/builder.hpp"

#include <fmt/format.h>

#include "core/pow.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "rpc/context.hpp"
#include "rpc/parent_choice.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/services.hpp"
#include "state/records/account.hpp"

namespace tesmir::rpc {

namespace {
RpcError internal(std::string text) { return rpc_error(code::kInternal, std::move(text)); }
}  // namespace

// Both lengths must match exactly before the copies, since a longer input would write past the
// fixed-size arrays. Only lengths are checked here; a secret key with bad contents shows up when
// prove_and_sign fails to sign.
std::optional<KeyPair> signer_of(const KeyMaterial& k) {
  KeyPair out;
  if (k.public_key.size() != out.keys.public_key.size() || k.secret_key.size() != out.keys.secret_key.size())
    return std::nullopt;
  std::copy(k.public_key.begin(), k.public_key.end(), out.keys.public_key.begin());
  std::copy(k.secret_key.begin(), k.secret_key.end(), out.keys.secret_key.begin());
  return out;
}

Result<Bytes> encode_transaction(const TransactionBody& body) { return wire::encode(body); }

// Takes no lock itself: build_and_queue holds the engine mutex around this call, and another
// caller sharing the engine's store has to arrange the same.
std::expected<PreparedTransaction, RpcError> prepare_server_transaction(const state::StateDb& db,
                                                                             const KeyPair& key,
                                                                             std::vector<Action> actions,
                                                                             Timestamp now,
                                                                             std::string_view missing_account) {
  const AccountId from = key.account_id();
  auto account = db.get_account(from);
  // A failed read is an internal error, while a successful read that finds no account is a refusal
  // with the caller's own text.
  if (!account) return std::unexpected(internal(account.error().message()));
  if (!*account) return std::unexpected(rpc_error(code::kRefused, std::string(missing_account)));
  auto parents = choose_parents(db);
  if (!parents) return std::unexpected(internal(parents.error().message()));

  PreparedTransaction p;
  Transaction& tx = p.tx;
  tx.tx_version = 1;
  tx.parents = std::move(*parents);
  tx.timestamp = now;
  // The stored nonce goes in as it stands, with no increment.
  tx.nonce = (*account)->nonce;
  tx.from = from;
  tx.actions = std::move(actions);
  tx.auth_scheme = auth_scheme::SingleSig{};
  tx.fee_velkins = 0;
  tx.sender_public_key = key.public_key();
  // Encoded only after each body field above is set. Later steps work from p.body and not from
  // p.tx, so a field changed after this point would be missing from the work, the signature and
  // the id.
  auto body = encode_transaction(tx.body());
  if (!body) return std::unexpected(internal("tx body serialize: " + body.error().message()));
  p.body = std::move(*body);
  // A missing root signs over the zero domain, as admission reads it; a root the store cannot
  // read is its error: signed over the zero domain, the transaction would be queued to be
  // refused by this node's own admission.
  auto root = engine::genesis_params_root(db);
  if (!root) return std::unexpected(internal(root.error().message()));
  p.domain = *root;
  return p;
}

std::expected<Transaction, RpcError> prove_and_sign(PreparedTransaction p, const KeyPair& key,
                                                         std::uint8_t difficulty) {
  // Only the transaction is moved out of `p`; its body and domain are still needed below.
  Transaction tx = std::move(p.tx);
  tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(p.body, difficulty));
  auto sig = key.sign(compute_sighash(p.domain, p.body));
  // A secret key out of range (a damaged key file) signs nothing; nothing is queued.
  if (!sig) return std::unexpected(internal(fmt::format("signing failed: {}", crypto::mldsa44::error_text(sig.error()))));
  tx.signatures = {TaggedSignature::ml_dsa_44(key.public_key(), *sig)};
  // The id hashes the body alone, without witness or signature, so the same body mined at another
  // difficulty keeps the same id.
  tx.tx_id = TxId{crypto::blake3(p.body)};
  return tx;
}

// The larger of the two difficulties wins: a setting of 12 against a required 15 gives 15, a
// setting of 18 gives 18. Without an engine, or with its work requirement skipped, the setting
// stands alone.
std::expected<std::uint8_t, RpcError> server_work_difficulty(const ServerBuild& b, std::span<const TxId> parents) {
  std::uint8_t difficulty = b.pow_difficulty;
  if (b.engine && !b.engine->skip_pow_requirement) {
    std::unique_lock<std::mutex> lock;
    // The mutex is not recursive, so a caller must not already hold it. With no mutex configured
    // the lock object stays empty and does nothing.
    if (b.engine_mutex) lock = std::unique_lock<std::mutex>(*b.engine_mutex);
    auto required = b.engine->required_pow_difficulty(parents);
    if (!required) return std::unexpected(internal(required.error().message()));
    difficulty = std::max(difficulty, *required);
  }
  return difficulty;
}

std::expected<TxId, RpcError> prove_sign_and_queue(const ServerBuild& b, PreparedTransaction prepared,
                                                        const KeyPair& key, std::string_view method) {
  // The parents are read here before `prepared` is moved into the signing step.
  const auto difficulty = server_work_difficulty(b, prepared.tx.parents);
  if (!difficulty) return std::unexpected(difficulty.error());
  auto tx = prove_and_sign(std::move(prepared), key, *difficulty);
  if (!tx) return std::unexpected(tx.error());
  // Copied out first, because the transaction is moved into the queue on the next line.
  const TxId id = tx->tx_id;
  if (auto q = queue_transaction(b.engine ? &b.engine->db() : nullptr, b.send, std::move(*tx), method); !q)
    return std::unexpected(q.error());
  return id;
}

std::expected<TxId, RpcError> build_and_queue(const state::StateDb& db, const ServerBuild& b, const KeyPair& key,
                                                   std::vector<Action> actions, Timestamp now,
                                                   std::string_view missing_account, std::string_view method) {
  std::unique_lock<std::mutex> lock;
  if (b.engine_mutex) lock = std::unique_lock<std::mutex>(*b.engine_mutex);
  auto prepared = prepare_server_transaction(db, key, std::move(actions), now, missing_account);
  // Released before the next step, which locks the same mutex in server_work_difficulty and would
  // otherwise block on itself. The test is needed because unlocking a lock that owns no mutex
  // throws.
  if (lock) lock.unlock();
  if (!prepared) return std::unexpected(prepared.error());
  return prove_sign_and_queue(b, std::move(*prepared), key, method);
}

std::expected<PreparedCommitment, RpcError> prepare_storage_commitment(const state::StateDb& db,
                                                                            const KeyPair* faucet,
                                                                            const json::Value& params,
                                                                            std::string_view operation,
                                                                            Timestamp now) {
  if (!faucet) return std::unexpected(rpc_error(code::kRefused, "Faucet not configured: set TESMIR_FAUCET_KEYFILE"));
  json::Value payload = params;
  if (payload.is_object()) {
    // Erased from the copy, so the token reaches neither the record's payload nor its hash.
    payload.as_object().erase("auth_token");
    if (operation != "create") payload.as_object().set("operation", json::Value(operation));
  }
  const json::Value* subject = params.find("subject_id");
  if (!subject || !subject->is_string())
    return std::unexpected(rpc_error(code::kInvalidParams, "Missing required field: subject_id"));
  // Sorted keys make the text independent of the order the caller wrote them in: {"b":1,"a":2} and
  // {"a":2,"b":1} give the same payload and hash. The hashed text is the very text stored in the
  // record, so the hash can be recomputed from it.
  const std::string text = json::to_string(payload, json::Order::Sorted);
  const Bytes32 payload_hash = crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));

  ChildChainRecord record;
  record.namespace_ = std::string(kStorageCommitmentNamespace);
  record.record_id = subject->as_string();
  record.payload = text;
  record.payload_hash = payload_hash;
  std::vector<Action> actions;
  actions.emplace_back(std::move(record));
  auto prepared = prepare_server_transaction(db, *faucet, std::move(actions), now);
  if (!prepared) return std::unexpected(prepared.error());

  json::Object answer;
  answer.push_back("operation", json::Value(operation));
  answer.push_back("payload_hash", json::Value(crypto::hex_encode(payload_hash)));
  answer.push_back("subject_id", json::Value(subject->as_string()));
  // Holds the member's place in key order until commitment_answer sets the real id.
  answer.push_back("tx_id", json::Value(""));
  return PreparedCommitment{std::move(*prepared), json::Value(std::move(answer))};
}

json::Value commitment_answer(json::Value answer, const TxId& tx_id) {
  answer.as_object().set("tx_id", json::Value(crypto::hex_encode(tx_id.bytes)));
  return answer;
}

}  // namespace tesmir::rpc
