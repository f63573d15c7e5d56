#include "rpc/positions.hpp"

#include <algorithm>

#include "core/int128.hpp"
#include "core/utf8.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "rpc/records/amounts.hpp"
#include "state/db_trees.hpp"
#include "state/engine/refusals.hpp"
#include "state/records/account.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/frame.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/accounts/type_k_positions.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::rpc {

namespace {

TesmirError positions_fault(std::string_view text) { return TesmirError::Storage(ErrorText(std::string(text))); }

const TesmirError& busy() {
  static const TesmirError e = positions_fault("account positions BUSY: the state moved or atomic work is active; retry");
  return e;
}

std::string_view status_name(const records::TimeLockStatus& s) {
  return std::visit([](const auto& v) { return std::string_view(std::decay_t<decltype(v)>::tesmir_name); }, s);
}

// Byte order of the ids, which is the order of their hexadecimal texts.
template <class T>
void sort_by(std::vector<T>& v, json::Hex32 T::*field) {
  std::stable_sort(v.begin(), v.end(), [field](const T& a, const T& b) { return (a.*field).bytes < (b.*field).bytes; });
}

}  // namespace

std::string to_json_text(const RpcAccountPositions& p) {
  std::string out;
  json::Writer w(out);
  json::Codec<RpcAccountPositions>::write(w, p);
  return out;
}

Result<TypeKSelection> filter_records_by_account(const std::vector<records::TypeKRecord>& records,
                                                 const AccountId& account) {
  TypeKSelection out;
  for (const auto& r : records) {
    if (r.sender != account) continue;
    if (__builtin_add_overflow(out.total_velkins, r.amount_velkins, &out.total_velkins))
      return fail(TesmirError::ArithmeticOverflow(engine::refusal_message<engine::Refusal::TypeKPendingAccountSum>()));
    out.sends.push_back(TypeKPendingSendView{crypto::hex_encode(r.record_id), r.sender.to_b58(), r.recipient.to_b58(),
                                             r.amount_velkins, whole_qv(r.amount_velkins), r.created_at, r.settle_at,
                                             "Pending"});
  }
  return out;
}

Result<std::optional<json::Hex32>> read_latest_state_root(const state::StateDb& db) {
  auto v = TESMIR_TRY(db.get_meta("latest_state_root"));
  if (!v) return std::optional<json::Hex32>{};
  if (v->size() != 32) return fail(positions_fault("stored state root must contain 32 bytes"));
  json::Hex32 root;
  std::copy(v->begin(), v->end(), root.bytes.begin());
  return std::optional<json::Hex32>(root);
}

Result<std::vector<FundedConditionalView>> read_funded_conditionals(const state::StateDb& db, const AccountId& account,
                                                                    state::PositionReadBudget& budget) {
  auto pairs = TESMIR_TRY(db.read_indexed_positions(state::PositionKind::Conditional, account, budget));
  std::vector<FundedConditionalView> out;
  for (const auto& [key, value] : pairs) {
    auto c = records::decode_conditional_record(value);
    if (!c) return fail(records::serialization_error(c.error()));
    if (AccountId{crypto::blake3(c->sender_pubkey)} != account) continue;
    FundedConditionalView f;
    const bool partly = c->status == records::ConditionalStatus::PartiallyReleased;
    if (!partly && c->status != records::ConditionalStatus::Pending) continue;
    f.status = partly ? "PartiallyReleased" : "Pending";
    f.amount_velkins = FundedConditionalView::held_amount(c->amount_velkins, c->released_velkins, partly);
    std::copy(c->type_v_id.begin(), c->type_v_id.end(), f.conditional_id.bytes.begin());
    f.attestations_received = static_cast<std::uint32_t>(c->attestations.size());
    f.min_attestors = c->min_attestors;
    f.valid_until = c->valid_until;
    f.created_at = c->created_at;
    out.push_back(std::move(f));
  }
  sort_by(out, &FundedConditionalView::conditional_id);
  return out;
}

Result<std::vector<TimelockHoldingView>> read_timelock_holdings(const state::StateDb& db, const AccountId& account,
                                                                state::PositionReadBudget& budget) {
  auto pairs = TESMIR_TRY(db.read_indexed_positions(state::PositionKind::TimeLock, account, budget));
  std::vector<records::TimeLockContract> locks;
  locks.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    auto l = records::decode_timelock_contract(value);
    if (!l) return fail(records::serialization_error(l.error()));
    locks.push_back(std::move(*l));
  }
  std::vector<TimelockHoldingView> out;
  for (const auto& l : locks) {
    if (records::is_terminal(l.status)) continue;
    // The second, keyed read must tell the same story as the indexed one.
    auto again = TESMIR_TRY(state::get_timelock(db, l.id.bytes));
    if (!again) return fail(positions_fault("a sender time-lock vanished between checked reads"));
    if (again->id != l.id || again->sender != account)
      return fail(positions_fault("time-lock identity differs from its stored key"));
    if (again->amount != l.amount || again->status != l.status)
      return fail(positions_fault("time-lock row disagrees with its keyed read"));
    TimelockHoldingView h;
    h.lock_id.bytes = again->id.bytes;
    h.recipient_account_id = again->recipient_account_id;
    h.amount_velkins = again->amount;
    if (const auto* p = std::get_if<records::timelock_status::PartiallyReleased>(&again->status))
      h.amount_velkins = p->remaining_velkins;
    h.unlock_at = again->unlock_at;
    h.created_at = again->created_at;
    h.status = std::string(status_name(again->status));
    out.push_back(std::move(h));
  }
  sort_by(out, &TimelockHoldingView::lock_id);
  return out;
}

Result<std::vector<json::Hex32>> read_savings_deed_ids(const state::StateDb& db, const AccountId& account,
                                                       state::PositionReadBudget& budget) {
  auto pairs = TESMIR_TRY(db.read_indexed_positions(state::PositionKind::NativeReferenceDeed, account, budget));
  std::vector<json::Hex32> out;
  for (const auto& [key, value] : pairs) {
    if (!utf8::is_valid(key)) return fail(positions_fault("deed key is not UTF-8"));
    std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    if (!k.starts_with(state::kDeedKeyPrefix)) continue;
    std::string_view rest = k.substr(state::kDeedKeyPrefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return fail(positions_fault("deed key is not a chain/deed pair"));
    auto chain = crypto::hex_decode(rest.substr(0, colon));
    if (!chain) return fail(positions_fault("deed key chain is not hex"));
    auto deed = crypto::hex_decode(rest.substr(colon + 1));
    if (!deed) return fail(positions_fault("deed key deed is not hex"));
    if (chain->size() != 32 || deed->size() != 32) return fail(positions_fault("deed key chain or deed is not 32 bytes"));
    auto state = TESMIR_TRY(records::decode_deed_state_m4(value));
    if (!std::equal(chain->begin(), chain->end(), state.mandate.chain_domain.begin()))
      return fail(positions_fault("deed state chain differs from its stored key"));
    if (state.mandate.beneficiary == account) {
      json::Hex32 id;
      std::copy(deed->begin(), deed->end(), id.bytes.begin());
      out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end(), [](const json::Hex32& a, const json::Hex32& b) { return a.bytes < b.bytes; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::optional<RpcAccountPositions>> read_account_positions(const state::StateDb& db, const AccountId& account) {
  const std::uint64_t g = db.write_generation();
  if (g % 2 == 1 || db.positions_dirty()) return fail(busy());
  {
    auto undo = db.first(state::Tree::undo_durable);
    if (!undo) return fail(undo.error());
    if (*undo) return fail(busy());
  }
  auto outcome = [&]() -> Result<std::optional<RpcAccountPositions>> {
    auto stored = TESMIR_TRY(db.get_account(account));
    if (!stored) return std::optional<RpcAccountPositions>{};
    if (stored->account_id != account) return fail(positions_fault("account identity differs from its stored key"));
    RpcAccountPositions p;
    p.chain_domain.bytes = TESMIR_TRY(state::committed_chain_identity(db));
    p.stored_state_root = TESMIR_TRY(read_latest_state_root(db));
    state::PositionReadBudget budget;
    auto pending = TESMIR_TRY(state::read_pending_type_k_positions(db, account, budget));
    p.pending_type_k_sends = TESMIR_TRY(filter_records_by_account(pending, account)).sends;
    p.funded_conditionals = TESMIR_TRY(read_funded_conditionals(db, account, budget));
    p.timelock_holdings = TESMIR_TRY(read_timelock_holdings(db, account, budget));
    p.savings_deed_ids = TESMIR_TRY(read_savings_deed_ids(db, account, budget));
    p.account_id = account;
    return std::optional<RpcAccountPositions>(std::move(p));
  }();
  // Whatever the outcome, it describes one committed state only if nothing moved.
  if (db.write_generation() != g || db.positions_dirty()) return fail(busy());
  return outcome;
}

RpcResult<std::optional<RpcAccountPositions>> get_account_positions(const state::StateDb& db, std::string_view account_b58,
                                                                 PermitPool& permits) {
  auto account = AccountId::from_b58(account_b58);
  if (!account) return std::unexpected(rpc_error(code::kInvalidParams, "invalid account id: " + account.error().message()));
  if (!permits.try_acquire())
    return std::unexpected(internal_error_from_display(
        positions_fault("account positions unavailable: the read permit pool is exhausted; retry")));
  auto read = read_account_positions(db, *account);
  permits.release();
  if (!read) return std::unexpected(internal_error_from_display(read.error()));
  return std::move(*read);
}

}  // namespace tesmir::rpc
