// The account reads: one balance, one account view, every account view.
#include <algorithm>
#include <atomic>

#include "core/auth_policy.hpp"
#include "core/int128.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "dag/vertex.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/bodies/walk_stop.hpp"
#include "rpc/positions.hpp"
#include "rpc/records/amounts.hpp"
#include "state/db.hpp"
#include "state/db_derived.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/frame.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/offers/type_k_senders.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::rpc {

namespace {

using body_helpers::storage_text;
TesmirError overflow_error(std::string_view operation) { return TesmirError::ArithmeticOverflow(ErrorText(operation)); }

ReadResult<AccountId> parse_account_param(std::string_view text) {
  auto id = AccountId::from_b58(text);
  if (!id) return std::unexpected(read_invalid_params("invalid account id: " + id.error().message()));
  return *id;
}

// The stored record must name the key it is stored under.
Result<void> check_identity(const records::Account& a, const AccountId& key) {
  if (a.account_id != key) return fail(storage_text("account identity differs from its stored key"));
  return {};
}

}  // namespace

Result<std::uint64_t> tip_height(const state::StateDb& db) {
  // Derived from the DAG frontier and the stored vertices.
  return db.figure<&walk_tip_height, state::Tree::dag_tips, state::Tree::vertices>();
}

Result<std::uint64_t> walk_tip_height(const state::StateDb& db) {
  const auto tips = TESMIR_TRY(db.get_dag_tips());
  std::uint64_t height = 0;
  for (const TxId& tip : tips) {
    const auto v = TESMIR_TRY(db.get_vertex(tip));
    if (!v) return fail(storage_text("DAG tip refers to a missing vertex"));
    height = std::max(height, v->depth);
  }
  return height;
}

Result<RpcAccount> build_account_view(records::Account a, std::uint64_t tip,
                                      const state::SentLockFigures& sent_locks,
                                      const std::vector<records::TypeKRecord>& pending, bool own_key) {
  RpcAccount r;
  r.account_id = a.account_id;
  r.balance_velkins = r.spendable_velkins = a.balance;
  r.balance_qv = r.spendable_qv = whole_qv(a.balance);

  if (a.savings_lock) {
    r.savings_lock_present = true;
    r.savings_principal_velkins = a.savings_lock->mint_authority_pledged_velkins;
    r.savings_realized_yield_velkins = a.savings_lock->shared_yield_velkins;
    const auto sum = checked_add(r.savings_principal_velkins, r.savings_realized_yield_velkins);
    if (!sum) return fail(overflow_error("RPC savings principal plus realized yield"));
    r.savings_velkins = *sum;
  }

  // The amounts only grow the sum: it overflows in the adding exactly when the whole does not fit.
  if (sent_locks.carry != 0) return fail(overflow_error("RPC pending timelock sum"));
  r.locked_velkins = sent_locks.pending_velkins;
  r.locked_qv = whole_qv(sent_locks.pending_velkins);

  r.nonce = a.nonce;
  r.tip_height = tip;
  r.account_version = a.account_version;
  r.created_at = a.created_at;
  r.incoming_locks_count = a.incoming_locks_count;
  r.outgoing_locks_count = a.outgoing_locks_count;
  r.incoming_locked_velkins = a.total_locked_incoming_velkins;
  r.outgoing_locked_velkins = a.total_locked_outgoing_velkins;
  // A marker nobody can read must never show the account as free to spend.
  const auto locked_flag = is_spend_locked(a.lock_marker);
  r.spend_locked = locked_flag ? *locked_flag : true;
  r.type_k_enabled = a.type_k_enabled;
  r.type_k_delay_secs = a.type_k_delay_secs;

  auto mine = TESMIR_TRY(filter_records_by_account(pending, a.account_id));
  r.type_k_pending_sends = std::move(mine.sends);
  r.type_k_pending_out_velkins = mine.total_velkins;
  r.type_k_pending_out_qv = whole_qv(mine.total_velkins);

  if (auto* single = std::get_if<auth_policy::SingleSig>(&a.auth_policy); single && own_key)
    r.public_key = json::HexBytes{std::move(single->public_key)};
  return r;
}

ReadResult<std::string> get_balance(const state::StateDb& db, std::string_view account_id) {
  const auto id = TESMIR_TRY(parse_account_param(account_id));
  const auto balance = db.account_balance(id);
  if (!balance) return std::unexpected(read_internal(balance.error()));
  return to_decimal(balance->value_or(0));
}

ReadResult<void> check_account_params(std::string_view account_id) {
  return params_refusal(parse_account_param(account_id));
}

ReadResult<AccountId> parse_account_id(std::string_view account_id) { return parse_account_param(account_id); }

ReadResult<std::optional<RpcAccount>> get_account(const state::StateDb& db, std::string_view account_id) {
  const AccountId id = TESMIR_TRY(parse_account_param(account_id));
  return get_account(db, id);
}

ReadResult<std::optional<RpcAccount>> get_account(const state::StateDb& db, const AccountId& id) {
  auto out = [&]() -> Result<std::optional<RpcAccount>> {
    // The key's verdict comes with the read, from the store's memory of the row where it holds one.
    bool own_key = false;
    auto a = TESMIR_TRY(db.get_account(id, own_key));
    if (!a) return std::optional<RpcAccount>{};
    TESMIR_TRY(check_identity(*a, id));
    const std::uint64_t tip = TESMIR_TRY(tip_height(db));
    const auto sent = TESMIR_TRY(state::sent_lock_figures(db, id));
    const auto pending = TESMIR_TRY(state::pending_type_k_sends_of(db, id));
    auto view = TESMIR_TRY(build_account_view(std::move(*a), tip, sent, pending, own_key));
    return std::optional<RpcAccount>(std::move(view));
  }();
  if (!out) return std::unexpected(read_internal(out.error()));
  return std::move(*out);
}

ReadResult<std::vector<RpcAccount>> list_accounts(const state::StateDb& db, std::size_t answer_limit,
                                                  const std::atomic<bool>* stop) {
  std::optional<RpcError> too_big;
  auto out = [&]() -> Result<std::vector<RpcAccount>> {
    // Every row is checked before any view is built, so that one bad row refuses the whole
    // listing however far down it lies; nothing is kept of this pass.
    std::optional<TesmirError> bad;
    bool any = false;
    auto check_row = [&](state::ByteView key, state::ByteView value) -> std::optional<records::Account> {
      if (key.size() != 32) {
        bad = storage_text("account storage key is not exactly 32 bytes");
        return std::nullopt;
      }
      auto a = records::decode_account(value);
      if (!a) {
        bad = records::serialization_error(a.error());
        return std::nullopt;
      }
      AccountId k;
      std::copy(key.begin(), key.end(), k.bytes.begin());
      if (auto same = check_identity(*a, k); !same) {
        bad = same.error();
        return std::nullopt;
      }
      return std::move(*a);
    };
    TESMIR_TRY(db.scan_prefix(state::Tree::accounts, {}, [&](state::ByteView key, state::ByteView value) {
      if (walk_stop_raised(stop)) {
        bad = walk_stopped_error();
        return false;
      }
      any = true;
      return check_row(key, value).has_value();
    }));
    if (bad) return fail(std::move(*bad));
    std::vector<RpcAccount> views;
    if (!any) return views;
    const std::uint64_t tip = TESMIR_TRY(tip_height(db));
    // The views, in key order, each from the account's own kept figures and sends as a read of
    // that account alone builds it; the listing holds the journal lock, so no bracket opens
    // between the two passes. It stops as soon as its text would pass the answer limit.
    std::optional<TesmirError> failed;
    std::size_t written = 2;  // the brackets of the array
    TESMIR_TRY(db.scan_prefix(state::Tree::accounts, {}, [&](state::ByteView key, state::ByteView value) {
      if (walk_stop_raised(stop)) {
        failed = walk_stopped_error();
        return false;
      }
      auto view = [&]() -> Result<RpcAccount> {
        auto a = check_row(key, value);
        if (!a) return fail(std::move(*bad));
        const auto sent = TESMIR_TRY(state::sent_lock_figures(db, a->account_id));
        const auto pending = TESMIR_TRY(state::pending_type_k_sends_of(db, a->account_id));
        const bool own_key = state::own_single_key(*a, a->account_id);
        return build_account_view(std::move(*a), tip, sent, pending, own_key);
      }();
      if (!view) {
        failed = std::move(view.error());
        return false;
      }
      // The frame would refuse the answer for its size: stop building it.
      written += json::encode(*view).size() + 1;
      if (written > answer_limit) {
        too_big = response_too_big(answer_limit);
        return false;
      }
      views.push_back(std::move(*view));
      return true;
    }));
    if (failed) return fail(std::move(*failed));
    if (too_big) return std::vector<RpcAccount>{};
    return views;
  }();
  if (too_big) return std::unexpected(*too_big);
  if (!out) return std::unexpected(read_internal(out.error()));
  return std::move(*out);
}

}  // namespace tesmir::rpc
