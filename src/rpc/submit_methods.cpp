// The bodies of the write path as the method table sees them: each checks the caller's
// token where its row is guarded, then runs the submission, parent, positions or builder
// operation with what the server holds.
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

// The server's clock hook as a clock; the system clock without one.
class ServerClock final : public Clock {
 public:
  explicit ServerClock(const RpcServer& s) : s_(s) {}
  std::expected<std::int64_t, std::string> unix_seconds() const override {
    if (s_.wall_clock_unix) return s_.wall_clock_unix();
    return system_clock().unix_seconds();
  }

 private:
  const RpcServer& s_;
};

std::optional<std::string_view> view(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return std::string_view(*t);
}

RpcResult<std::string> submit_body(const RpcServer& s, const SubmitMethod& method, const std::string& tx_hex,
                                   const std::optional<std::string>& auth_token) {
  if (auto t = s.check_auth_token(view(auth_token)); !t) return std::unexpected(t.error());
  ServerClock clock(s);
  const TxSend* send = s.tx_pipeline ? &s.tx_pipeline : nullptr;
  SubmitDeps deps{s.engine.get(), send, &clock, s.engine_mutex.get()};
  return submit_hex(deps, method, tx_hex);
}

// The key the server loaded, in the signer's form; nothing when it is not a well-formed
// ML-DSA-44 pair.
std::optional<KeyPair> signer_of(const KeyMaterial& k) {
  KeyPair out;
  if (k.public_key.size() != out.keys.public_key.size() || k.secret_key.size() != out.keys.secret_key.size())
    return std::nullopt;
  std::copy(k.public_key.begin(), k.public_key.end(), out.keys.public_key.begin());
  std::copy(k.secret_key.begin(), k.secret_key.end(), out.keys.secret_key.begin());
  return out;
}

RpcResult<json::Value> storage_body(const RpcServer& s, const json::Value& params, std::string_view operation) {
  if (auto t = s.check_auth_token(token_member(params)); !t) return std::unexpected(t.error());
  std::optional<KeyPair> faucet;
  if (s.faucet_key) {
    faucet = signer_of(*s.faucet_key);
    if (!faucet) return std::unexpected(internal_error("faucet key pair is not an ML-DSA-44 key pair"));
  }
  if (!s.db) return std::unexpected(internal_error("state database not attached"));
  ServerClock clock(s);
  auto now = clock.unix_seconds();
  std::unique_lock<std::mutex> lock(*s.engine_mutex);
  auto prepared = prepare_storage_commitment(*s.db, faucet ? &*faucet : nullptr, params, operation, now ? *now : 0);
  if (!prepared) return std::unexpected(prepared.error());
  // The work the apply loop will ask of these parents, never less than the server's own
  // setting.
  std::uint8_t difficulty = s.pow_difficulty;
  if (s.engine && !s.engine->skip_pow_requirement)
    difficulty = std::max(difficulty, s.engine->required_pow_difficulty(prepared->prepared.tx.parents));
  lock.unlock();
  auto tx = prove_and_sign(std::move(prepared->prepared), *faucet, difficulty);
  if (!tx) return std::unexpected(tx.error());
  json::Value answer = commitment_answer(std::move(prepared->answer), *tx);
  const TxSend* send = s.tx_pipeline ? &s.tx_pipeline : nullptr;
  if (auto q = queue_transaction(send, std::move(*tx), "build_and_submit"); !q) return std::unexpected(q.error());
  return answer;
}

}  // namespace

void register_submission(MethodRegistry& registry) {
  for (const SubmitMethod& m : SUBMIT_METHODS) {
    const MethodRow* row = find_row(m.rpc_name);
    if (!row || row->params == "-") continue;  // its parameters are not listed yet
    (void)registry.add<std::string, std::optional<std::string>>(
        m.rpc_name, [&m](const RpcServer& s, const std::string& tx_hex, const std::optional<std::string>& token) {
          return submit_body(s, m, tx_hex, token);
        });
  }

  // The read runs to completion without yielding; it is given a blocking thread so that
  // the runtime's workers stay free, and the permit pool keeps at most four in flight.
  (void)registry.add<std::string>(
      "tesmir_getAccountPositions",
      [](const RpcServer& s, const std::string& account) -> RpcResult<std::optional<RpcAccountPositions>> {
        if (!s.db) return std::unexpected(internal_error("state database not attached"));
        return get_account_positions(*s.db, account, *s.position_permits);
      },
      BodyOptions{.blocking = true});

  // The proof-of-work search is unbounded in principle: the builders run on the blocking pool.
  static constexpr std::pair<std::string_view, std::string_view> kStorage[] = {
      {"tesmir_storageCommit", "create"},
      {"tesmir_storageTopUp", "top_up"},
      {"tesmir_storageSupersede", "supersede"},
      {"tesmir_storageClose", "close"},
  };
  for (const auto& [name, operation] : kStorage) {
    std::string_view op = operation;
    (void)registry.add<json::Value>(
        name, [op](const RpcServer& s, const json::Value& params) { return storage_body(s, params, op); },
        BodyOptions{.blocking = true});
  }
}

}  // namespace tesmir::rpc
