// The bodies of the write path as the method table sees them: the signed-transaction
// methods, the account-positions read and the storage-commitment builders, each group over
// the few members of the server it needs. The frame has checked the caller's token of every
// guarded row before any of these runs.
#include <mutex>

#include "core/clock.hpp"
#include "crypto/encoding.hpp"
#include "rpc/builder.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/parent_choice.hpp"
#include "rpc/positions.hpp"
#include "rpc/submit.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"

namespace tesmir::rpc {

namespace {

// What a signed transaction's submission reaches: the checks' engine and the queue.
RpcResult<SubmitDeps> submission_deps(const RpcServer& s) {
  return SubmitDeps{s.engine.get(), s.tx_pipeline ? &s.tx_pipeline : nullptr, &s.wall_clock(), s.engine_mutex.get()};
}

struct PositionsDeps {
  const state::StateDb& db;
  PermitPool& permits;
};
RpcResult<PositionsDeps> positions_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(internal_error("state database not attached"));
  return PositionsDeps{*s.db, *s.position_permits};
}

// What a server-built storage transaction reaches: the store, the faucet key that signs
// it, the engine that prices its work, the clock and the queue.
struct StorageDeps {
  const state::StateDb* db;
  const KeyMaterial* faucet_key;
  const engine::StateEngine* engine;
  std::mutex& engine_mutex;
  std::uint8_t pow_difficulty;
  const Clock& clock;
  const TxSend* send;
};
RpcResult<StorageDeps> storage_deps(const RpcServer& s) {
  return StorageDeps{s.db.get(),      s.faucet_key.get(), s.engine.get(), *s.engine_mutex,
                     s.pow_difficulty, s.wall_clock(),     s.tx_pipeline ? &s.tx_pipeline : nullptr};
}

RpcResult<json::Value> storage_body(const StorageDeps& d, const json::Value& params, std::string_view operation) {
  std::optional<KeyPair> faucet;
  if (d.faucet_key) {
    faucet = signer_of(*d.faucet_key);
    if (!faucet) return std::unexpected(internal_error("faucet key pair is not an ML-DSA-44 key pair"));
  }
  if (!d.db) return std::unexpected(internal_error("state database not attached"));
  auto now = d.clock.unix_seconds();
  std::unique_lock<std::mutex> lock(d.engine_mutex);
  auto prepared = prepare_storage_commitment(*d.db, faucet ? &*faucet : nullptr, params, operation, now ? *now : 0);
  lock.unlock();
  if (!prepared) return std::unexpected(prepared.error());
  const ServerBuild build{d.engine, &d.engine_mutex, d.pow_difficulty, d.send};
  auto id = prove_sign_and_queue(build, std::move(prepared->prepared), *faucet, "build_and_submit");
  if (!id) return std::unexpected(id.error());
  return commitment_answer(std::move(prepared->answer), *id);
}

}  // namespace

void register_submission(MethodRegistry& registry) {
  auto submission = registry.group(&submission_deps);
  for (const SubmitMethod& m : SUBMIT_METHODS) {
    if (row_of(m.method).body != Body::Live) continue;
    submission.add<std::string>(m.method, [&m](const SubmitDeps& d, const std::string& tx_hex) {
      return submit_hex(d, m, tx_hex);
    });
  }

  // The read runs to completion without yielding; it is given a blocking thread so that
  // the runtime's workers stay free, and the permit pool keeps at most four in flight.
  registry.group(&positions_deps)
      .add<std::string>(
          Method::tesmir_getAccountPositions,
          [](const PositionsDeps& d, const std::string& account) -> RpcResult<std::optional<RpcAccountPositions>> {
            return get_account_positions(d.db, account, d.permits);
          },
          BodyOptions{.blocking = true});

  // The proof-of-work search is unbounded in principle: the builders run on the blocking pool.
  static constexpr std::pair<Method, std::string_view> kStorage[] = {
      {Method::tesmir_storageCommit, "create"},
      {Method::tesmir_storageTopUp, "top_up"},
      {Method::tesmir_storageSupersede, "supersede"},
      {Method::tesmir_storageClose, "close"},
  };
  auto storage = registry.group(&storage_deps);
  for (const auto& [method, operation] : kStorage) {
    std::string_view op = operation;
    storage.add<json::Value>(
        method, [op](const StorageDeps& d, const json::Value& params) { return storage_body(d, params, op); },
        BodyOptions{.blocking = true});
  }
}

}  // namespace tesmir::rpc
