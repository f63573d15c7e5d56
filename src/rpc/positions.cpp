#include "rpc/positions.hpp"

#include <algorithm>

#include "core/int128.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/positions_read.hpp"
#include "state/records/account.hpp"
#include "state/records/conditional.hpp"
#include "state/records/deed_state.hpp"
#include "state/records/frame.hpp"
#include "state/records/timelock.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/timelocks.hpp"
#include "core/utf8.hpp"

namespace tesmir::rpc {

namespace {

TesmirError storage(std::string_view text) { return TesmirError::Storage(ErrorText(std::string(text))); }

const TesmirError& busy() {
  static const TesmirError e = storage("account positions BUSY: the state moved or atomic work is active; retry");
  return e;
}

std::string_view status_name(const records::TimeLockStatus& s) {
  return std::visit([](const auto& v) { return std::string_view(std::decay_t<decltype(v)>::tesmir_name); }, s);
}

template <class T>
void sort_by(std::vector<T>& v, std::string T::*field) {
  std::stable_sort(v.begin(), v.end(), [field](const T& a, const T& b) { return a.*field < b.*field; });
}

}  // namespace

json::Value to_json(const AccountPositions& p) {
  json::Object o;
  o.push_back("schema_version", json::Value(std::uint64_t{1}));
  o.push_back("account_id", json::Value(p.account_id));
  o.push_back("chain_domain", json::Value(p.chain_domain));
  o.push_back("stored_state_root", p.stored_state_root ? json::Value(*p.stored_state_root) : json::Value(nullptr));
  json::Array sends;
  for (const auto& s : p.pending_type_k_sends) {
    json::Object e;
    e.push_back("record_id", json::Value(s.record_id));
    e.push_back("sender", json::Value(s.sender));
    e.push_back("recipient", json::Value(s.recipient));
    e.push_back("amount_velkins", json::Value(to_decimal(s.amount_velkins)));
    e.push_back("amount_qv", json::Value(to_decimal(s.amount_velkins / 1'000'000)));
    e.push_back("created_at", json::Value(s.created_at));
    e.push_back("settle_at", json::Value(s.settle_at));
    e.push_back("status", json::Value("Pending"));
    sends.emplace_back(std::move(e));
  }
  o.push_back("pending_type_k_sends", json::Value(std::move(sends)));
  json::Array conds;
  for (const auto& c : p.funded_conditionals) {
    json::Object e;
    e.push_back("conditional_id", json::Value(c.conditional_id));
    e.push_back("amount_velkins", json::Value(to_decimal(c.amount_velkins)));
    e.push_back("status", json::Value(c.status));
    e.push_back("attestations_received", json::Value(c.attestations_received));
    e.push_back("min_attestors", json::Value(c.min_attestors));
    e.push_back("valid_until", json::Value(c.valid_until));
    e.push_back("created_at", json::Value(c.created_at));
    conds.emplace_back(std::move(e));
  }
  o.push_back("funded_conditionals", json::Value(std::move(conds)));
  json::Array locks;
  for (const auto& l : p.timelock_holdings) {
    json::Object e;
    e.push_back("lock_id", json::Value(l.lock_id));
    e.push_back("recipient_account_id", json::Value(l.recipient_account_id));
    e.push_back("amount_velkins", json::Value(to_decimal(l.amount_velkins)));
    e.push_back("unlock_at", json::Value(l.unlock_at));
    e.push_back("created_at", json::Value(l.created_at));
    e.push_back("status", json::Value(l.status));
    locks.emplace_back(std::move(e));
  }
  o.push_back("timelock_holdings", json::Value(std::move(locks)));
  json::Array deeds;
  for (const auto& d : p.savings_deed_ids) deeds.emplace_back(d);
  o.push_back("savings_deed_ids", json::Value(std::move(deeds)));
  return json::Value(std::move(o));
}

Result<TypeKSelection> filter_records_by_account(const std::vector<records::TypeKRecord>& records,
                                                 const AccountId& account) {
  TypeKSelection out;
  for (const auto& r : records) {
    if (r.sender != account) continue;
    if (__builtin_add_overflow(out.total_velkins, r.amount_velkins, &out.total_velkins))
      return fail(TesmirError::ArithmeticOverflow(ErrorText("Type-K pending account sum")));
    out.sends.push_back(PendingTypeKSend{crypto::hex_encode(r.record_id), r.sender.to_b58(), r.recipient.to_b58(),
                                         r.amount_velkins, r.created_at, r.settle_at});
  }
  return out;
}

Result<std::optional<std::string>> read_latest_state_root_hex(const state::StateDb& db) {
  auto v = TESMIR_TRY(db.get_meta("latest_state_root"));
  if (!v) return std::optional<std::string>{};
  if (v->size() != 32) return fail(storage("stored state root must contain 32 bytes"));
  return std::optional<std::string>(crypto::hex_encode(*v));
}

Result<std::vector<FundedConditional>> read_funded_conditionals(const state::StateDb& db, const AccountId& account,
                                                                state::PositionReadBudget& budget) {
  auto pairs = TESMIR_TRY(db.read_indexed_positions(state::PositionKind::Conditional, account, budget));
  std::vector<FundedConditional> out;
  for (const auto& [key, value] : pairs) {
    auto c = records::decode_conditional_record(value);
    if (!c) return fail(records::serialization_error(c.error()));
    if (AccountId{crypto::blake3(c->sender_pubkey)} != account) continue;
    FundedConditional f;
    if (c->status == records::ConditionalStatus::Pending) {
      f.status = "Pending";
      f.amount_velkins = c->amount_velkins;
    } else if (c->status == records::ConditionalStatus::PartiallyReleased) {
      f.status = "PartiallyReleased";
      f.amount_velkins = c->released_velkins > c->amount_velkins ? 0 : c->amount_velkins - c->released_velkins;
    } else {
      continue;
    }
    f.conditional_id = crypto::hex_encode(c->type_v_id);
    f.attestations_received = static_cast<std::uint32_t>(c->attestations.size());
    f.min_attestors = c->min_attestors;
    f.valid_until = c->valid_until;
    f.created_at = c->created_at;
    out.push_back(std::move(f));
  }
  sort_by(out, &FundedConditional::conditional_id);
  return out;
}

Result<std::vector<TimeLockHolding>> read_timelock_holdings(const state::StateDb& db, const AccountId& account,
                                                            state::PositionReadBudget& budget) {
  auto pairs = TESMIR_TRY(db.read_indexed_positions(state::PositionKind::TimeLock, account, budget));
  std::vector<records::TimeLockContract> locks;
  locks.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    auto l = records::decode_timelock_contract(value);
    if (!l) return fail(records::serialization_error(l.error()));
    locks.push_back(std::move(*l));
  }
  std::vector<TimeLockHolding> out;
  for (const auto& l : locks) {
    if (records::is_terminal(l.status)) continue;
    // The second, keyed read must tell the same story as the indexed one.
    auto again = TESMIR_TRY(state::get_timelock(db, l.id.bytes));
    if (!again) return fail(storage("a sender time-lock vanished between checked reads"));
    if (again->id != l.id || again->sender != account) return fail(storage("time-lock identity differs from its stored key"));
    if (again->amount != l.amount || again->status != l.status)
      return fail(storage("time-lock row disagrees with its keyed read"));
    TimeLockHolding h;
    h.lock_id = crypto::hex_encode(again->id.bytes);
    h.recipient_account_id = again->recipient_account_id.to_b58();
    h.amount_velkins = again->amount;
    if (const auto* p = std::get_if<records::timelock_status::PartiallyReleased>(&again->status))
      h.amount_velkins = p->remaining_velkins;
    h.unlock_at = again->unlock_at;
    h.created_at = again->created_at;
    h.status = std::string(status_name(again->status));
    out.push_back(std::move(h));
  }
  sort_by(out, &TimeLockHolding::lock_id);
  return out;
}

Result<std::vector<std::string>> read_savings_deed_ids(const state::StateDb& db, const AccountId& account,
                                                       state::PositionReadBudget& budget) {
  auto pairs = TESMIR_TRY(db.read_indexed_positions(state::PositionKind::NativeReferenceDeed, account, budget));
  std::vector<std::string> out;
  for (const auto& [key, value] : pairs) {
    if (!utf8::is_valid(key)) return fail(storage("deed key is not UTF-8"));
    std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    if (!k.starts_with(state::kDeedKeyPrefix)) continue;
    std::string_view rest = k.substr(state::kDeedKeyPrefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return fail(storage("deed key is not a chain/deed pair"));
    auto chain = crypto::hex_decode(rest.substr(0, colon));
    if (!chain) return fail(storage("deed key chain is not hex"));
    auto deed = crypto::hex_decode(rest.substr(colon + 1));
    if (!deed) return fail(storage("deed key deed is not hex"));
    if (chain->size() != 32 || deed->size() != 32) return fail(storage("deed key chain or deed is not 32 bytes"));
    auto state = TESMIR_TRY(records::decode_deed_state_m4(value));
    if (!std::equal(chain->begin(), chain->end(), state.mandate.chain_domain.begin()))
      return fail(storage("deed state chain differs from its stored key"));
    if (state.mandate.beneficiary == account) out.push_back(crypto::hex_encode(*deed));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::optional<AccountPositions>> read_account_positions(const state::StateDb& db, const AccountId& account) {
  const std::uint64_t g = db.write_generation();
  if (g % 2 == 1 || db.positions_dirty()) return fail(busy());
  {
    auto undo = db.first(state::Tree::undo_durable);
    if (!undo) return fail(undo.error());
    if (*undo) return fail(busy());
  }
  auto outcome = [&]() -> Result<std::optional<AccountPositions>> {
    auto stored = TESMIR_TRY(db.get_account(account));
    if (!stored) return std::optional<AccountPositions>{};
    if (stored->account_id != account) return fail(storage("account identity differs from its stored key"));
    AccountPositions p;
    p.chain_domain = crypto::hex_encode(TESMIR_TRY(state::committed_chain_identity(db)));
    p.stored_state_root = TESMIR_TRY(read_latest_state_root_hex(db));
    state::PositionReadBudget budget;
    auto pending = TESMIR_TRY(state::read_pending_type_k_positions(db, account, budget));
    p.pending_type_k_sends = TESMIR_TRY(filter_records_by_account(pending, account)).sends;
    p.funded_conditionals = TESMIR_TRY(read_funded_conditionals(db, account, budget));
    p.timelock_holdings = TESMIR_TRY(read_timelock_holdings(db, account, budget));
    p.savings_deed_ids = TESMIR_TRY(read_savings_deed_ids(db, account, budget));
    p.account_id = account.to_b58();
    return std::optional<AccountPositions>(std::move(p));
  }();
  // Whatever the outcome, it describes one committed state only if nothing moved.
  if (db.write_generation() != g || db.positions_dirty()) return fail(busy());
  return outcome;
}

bool PositionReadPermits::try_take() {
  std::size_t n = free_.load();
  while (n > 0)
    if (free_.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

void PositionReadPermits::give_back() { free_.fetch_add(1); }

PositionReadPermits& position_read_permits() {
  static PositionReadPermits pool;
  return pool;
}

std::expected<json::Value, PositionsFailure> get_account_positions(const state::StateDb& db,
                                                                   std::string_view account_b58,
                                                                   PositionReadPermits& permits) {
  auto account = AccountId::from_b58(account_b58);
  if (!account) return std::unexpected(PositionsFailure{-32602, "invalid account id: " + account.error().message()});
  if (!permits.try_take())
    return std::unexpected(PositionsFailure{
        -32603, storage("account positions unavailable: the read permit pool is exhausted; retry").message()});
  auto read = read_account_positions(db, *account);
  permits.give_back();
  if (!read) return std::unexpected(PositionsFailure{-32603, read.error().message()});
  if (!*read) return json::Value(nullptr);
  return to_json(**read);
}

}  // namespace tesmir::rpc
