#include "rpc/submit.hpp"

#include "rpc/method_table.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>

#include "core/clock.hpp"
#include "core/covenant.hpp"
#include "core/int128.hpp"
#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "rpc/submit_guards.hpp"
#include "state/chain_time.hpp"
#include "state/db.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/rate_limit.hpp"
#include "state/engine/services.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/account.hpp"
#include "state/records/production_params.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::rpc {

namespace {

TesmirError other_error(std::string text) { return TesmirError::Other(ErrorText(std::move(text))); }

template <class T>
bool any_of_kind(std::span<const Action> actions) {
  return std::any_of(actions.begin(), actions.end(), [](const Action& a) { return a.holds<T>(); });
}

using engine::check_covenant_carriers;

Result<void> check_parameter_updates(const engine::StateEngine& engine, const Transaction& tx) {
  for (const Action& a : tx.actions) {
    const auto* u = a.get_if<GovernanceParamUpdate>();
    if (!u) continue;
    const std::string& name = u->param_name;
    if (name == reserved::account_birth_evals.slot && u->value > engine::BIRTH_WITNESS_MAX_EVALS)
      return fail(other_error(fmt::format("account_birth_evals ({}) is bounded 0..={}; {} would read as {} anyway", name,
                                    engine::BIRTH_WITNESS_MAX_EVALS, to_decimal(u->value),
                                    engine::BIRTH_WITNESS_MAX_EVALS)));
    if (name == engine::kSignalDepositSlot && !engine::signal_deposit_in_range(u->value)) {
      const bool claimed = TESMIR_TRY(signal_deposit_slot_claimed(engine, tx.actions));
      if (claimed)
        return fail(other_error(fmt::format(
            "{} ({}) is bounded {}..={} velkins (1..=100,000 QV); {} would make every signal Bind and Sample fail "
            "closed",
            engine::kSignalDepositPurpose, name, engine::kMinSignalDeposit, engine::kMaxSignalDeposit,
            to_decimal(u->value))));
    }
    if (auto g = check_governed_slot_update(engine, tx.actions, name, u->value); !g) return g;
    if (governance_params::is_tunable(name) && !records::has_production_reader(name))
      return fail(other_error(records::no_reader_text(name)));
  }
  return {};
}

}  // namespace

Result<void> check_rate_window(const engine::StateEngine& engine, const Transaction& tx) {
  // The window the apply's own check reads, at the chain time it reads it at (the
  // transaction's timestamp). A sender's transactions pass submission one nonce at a time,
  // each once the one before is applied, so every one that counts is in the stored window.
  const auto window = TESMIR_TRY(engine::tx_rate_window_at(engine.db(), tx.from.to_b58(), tx.timestamp));
  return engine::tx_rate_window_has_room(window.size(), engine.tx_rate_limit_per_window);
}

std::int64_t submission_now(const Clock& clock, Timestamp fallback) {
  auto now = clock.unix_seconds();
  return now ? *now : fallback;
}

Result<void> check_frontier(const engine::StateEngine& engine, std::int64_t now) {
  const state::StateDb& db = engine.db();
  // Tips the store cannot read are its error: passed, a stalled node would take submissions
  // it cannot judge. A tip whose vertex is not stored or does not decode dates nothing.
  const auto tips = TESMIR_TRY(db.get_dag_tips());
  std::optional<Timestamp> newest;
  for (const TxId& tip : tips) {
    const state::StoreFaultMark mark;
    auto v = db.get_vertex(tip);
    if (!v && mark.moved()) return fail(std::move(v.error()));
    if (!v || !*v) continue;
    const Timestamp t = (*v)->transaction.timestamp;
    if (!newest || t > *newest) newest = t;
  }
  if (!newest || *newest <= 0) return {};
  // Saturating: a clock far from the tips must still compare, not wrap.
  std::int64_t lag = 0;
  if (__builtin_sub_overflow(now, *newest, &lag)) lag = now < 0 ? INT64_MIN : INT64_MAX;
  if (lag > kFrontierLagAllowedSeconds)
    return fail(TesmirError::FeatureNotActive(
        ErrorText(fmt::format("node frontier is stalled ({}s behind); nothing was submitted", lag))));
  return {};
}

Result<void> check_submission(const engine::StateEngine& engine, const Transaction& tx, std::int64_t now) {
  const state::StateDb& db = engine.db();
  if (static_cast<std::uint64_t>(tx.timestamp) > kSubmitTimestampCeiling)
    return fail(TesmirError::TimestampTooFarInFuture(tx.timestamp, 0, static_cast<std::int64_t>(kSubmitTimestampCeiling)));
  if (auto c = check_covenant_carriers(tx); !c) return c;
  if (auto f = check_frontier(engine, now); !f) return f;
  const bool portfolio = TESMIR_TRY(engine::check_portfolio_sole_action(tx.actions));
  const bool deed = TESMIR_TRY(engine::check_native_qv_deed_sole_action(tx));
  const bool strategy = TESMIR_TRY(engine::check_strategy_record_sole_action(tx));
  if (auto s = engine::run_admission_checks(engine::AdmissionStage::Actions, engine::AdmissionArgs{db, tx}); !s)
    return fail(s.error());

  // Settlement commands bind to the committed chain identity and refuse without it; other
  // transactions sign over the zero domain when none is stored, and a store that cannot read
  // the root is its error (judged against the zero domain, the client would be told its
  // signature is invalid).
  Bytes32 domain{};
  if (portfolio || deed || strategy) domain = TESMIR_TRY(state::committed_chain_identity(db));
  else domain = TESMIR_TRY(engine::genesis_params_root(db));
  if (auto s = engine::check_sender_account(engine, tx, domain, now); !s) return fail(s.error());

  std::int64_t clock = now;
  {
    auto mark = db.chain_time_high_water();
    if (!mark) return fail(mark.error());
    clock = std::max(clock, *mark);
  }
  for (const Action& a : tx.actions)
    if (auto g = engine::check_breaker_gates(db, a, clock); !g) return g;
  if (auto p = check_parameter_updates(engine, tx); !p) return p;
  return check_rate_window(engine, tx);
}

namespace {
// The node's disk is below its floor: it takes nothing it would have to write, and a wallet
// told so sends again once it has room.
std::optional<RpcError> refused_for_full_disk(const state::StateDb* db) {
  if (!db) return std::nullopt;
  const auto free = db->disk_below_floor();
  if (!free) return std::nullopt;
  return disk_full_error(*free);
}
}  // namespace

std::expected<void, RpcError> queue_transaction(const state::StateDb* db, const TxSend* send, Transaction tx,
                                                std::string_view method) {
  if (auto full = refused_for_full_disk(db)) return std::unexpected(std::move(*full));
  if (!send || !*send) {
    spdlog::warn("[tesmir_rpc::server] RPC: {} called but no tx pipeline configured", method);
    return std::unexpected(rpc_error(code::kInternal, "node tx pipeline not connected"));
  }
  if (!(*send)(std::move(tx))) return std::unexpected(rpc_error(code::kInternal, "transaction queue full"));
  return {};
}

std::expected<std::string, RpcError> submit_transaction(const SubmitDeps& deps, Transaction tx,
                                                             std::string_view method) {
  std::string id = crypto::hex_encode(tx.tx_id.bytes);
  if (deps.engine) {
    const std::int64_t wall = submission_now(deps.clock ? *deps.clock : system_clock(), tx.timestamp);
    std::unique_lock<std::mutex> lock;
    if (deps.engine_mutex) lock = std::unique_lock<std::mutex>(*deps.engine_mutex);
    auto now = deps.engine->submission_clock(wall);
    if (!now) return std::unexpected(admission_error(now.error()));
    if (auto c = check_submission(*deps.engine, tx, *now); !c)
      return std::unexpected(admission_error(c.error()));
  }
  if (auto q = queue_transaction(deps.engine ? &deps.engine->db() : nullptr, deps.send, std::move(tx), method); !q)
    return std::unexpected(q.error());
  return id;
}

const std::array<SubmitMethod, 8> SUBMIT_METHODS = {{
    {Method::tesmir_sendTransaction, "sendTransaction", "", ""},
    {Method::tesmir_submitCascade, "sendTransaction", "", ""},
    {Method::tesmir_cancelLock, "cancel_lock", "CancelTimeLock", "cancelLock requires exactly one CancelTimeLock action"},
    {Method::tesmir_rejectInvoice, "reject_invoice", "RejectInvoice",
     "rejectInvoice requires exactly one RejectInvoice action"},
    {Method::tesmir_submitRelicMelt, "submit_relic_melt", "RelicMelt",
     "submitRelicMelt requires exactly one RelicMelt action"},
    {Method::tesmir_submitRelicTransferOffer, "submit_relic_transfer_offer", "RelicTransferOffer",
     "submitRelicTransferOffer requires exactly one RelicTransferOffer action"},
    {Method::tesmir_submitAcceptRelicTransfer, "submit_accept_relic_transfer", "AcceptRelicTransfer",
     "submitAcceptRelicTransfer requires exactly one AcceptRelicTransfer action"},
    {Method::tesmir_submitDeclineRelicTransfer, "submit_decline_relic_transfer", "DeclineRelicTransfer",
     "submitDeclineRelicTransfer requires exactly one DeclineRelicTransfer action"},
}};

const SubmitMethod* find_submit_method(Method method) {
  for (const auto& m : SUBMIT_METHODS)
    if (m.method == method) return &m;
  return nullptr;
}

std::expected<Transaction, RpcError> decode_submitted(const SubmitMethod& method, std::string_view hex) {
  auto bytes = crypto::hex_decode(hex);
  if (!bytes) return std::unexpected(rpc_error(code::kInvalidParams, "invalid hex: " + bytes.error().message()));
  auto tx = decode_wire(*bytes);
  if (!tx) {
    const std::string why = tx.error().message();
    // Through the log, where the filter and the bound on outside input apply: written straight
    // to standard error it went out for every undecodable submission whatever the filter said.
    if (method.sole_verb.empty() && spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("[tesmir_rpc::submit] DESER FAIL: {} | len={} | first400hex={}", why, bytes->size(),
                    hex.substr(0, std::min<std::size_t>(hex.size(), 400)));
    }
    return std::unexpected(rpc_error(code::kInvalidParams, "invalid transaction encoding: " + why));
  }
  return std::move(*tx);
}

std::expected<std::string, RpcError> submit_hex(const SubmitDeps& deps, const SubmitMethod& method,
                                                     std::string_view hex) {
  auto tx = decode_submitted(method, hex);
  if (!tx) return std::unexpected(tx.error());
  if (!method.sole_verb.empty() &&
      (tx->actions.size() != 1 || tx->actions.front().verb_name() != method.sole_verb))
    return std::unexpected(rpc_error(code::kInvalidParams, std::string(method.sole_refusal)));
  return submit_transaction(deps, std::move(*tx), method.method_name);
}

}  // namespace tesmir::rpc
