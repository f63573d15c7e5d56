// The reads of the records kept as caller-formed JSON: escalations, attestor failures, pool
// health scores and authority grants, and the reserve capacity the grants draw on. The
// records are passed on as they are stored; a stored value that is not JSON is what each
// answer says (null, or passed over), while a store that cannot be read fails the call.
#include <limits>

#include "core/utf8.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/credit_forms.hpp"
#include "rpc/bodies/credit_reads.hpp"
#include "rpc/records/amounts.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/records/loans/loan_document.hpp"

namespace tesmir::rpc {

namespace {

using state::ByteView;

using body_helpers::text_of;
using body_helpers::bytes_of;

// The stored bytes under the text's bytes, and the value they hold when they are JSON.
ReadResult<std::optional<Bytes>> stored_bytes(const state::StateDb& db, state::Tree tree, std::string_view key) {
  auto raw = db.get(tree, bytes_of(key));
  if (!raw) return std::unexpected(read_internal(raw.error()));
  return std::move(*raw);
}
std::optional<json::Value> json_of(const std::optional<Bytes>& raw) {
  if (!raw) return std::nullopt;
  auto v = json::parse(text_of(*raw));
  if (!v) return std::nullopt;
  return std::move(*v);
}
// Absent, or what the stored bytes hold (null when they are not JSON).
json::Value json_or_null(const std::optional<Bytes>& raw) {
  auto v = json_of(raw);
  return v ? std::move(*v) : json::Value(nullptr);
}

json::Value affected(json::Value record, std::string_view type) {
  json::Object o;
  o.set("record", std::move(record));
  o.set("type", json::Value(type));
  return json::Value(std::move(o));
}

using records::member_text;

constexpr std::string_view kNotPopulated = "Not yet populated by KERTA";

}  // namespace

ReadResult<json::Value> get_escalation_status(const state::StateDb& db, std::string_view conditional_id) {
  const auto stored = TESMIR_TRY(stored_bytes(db, state::Tree::escalations, conditional_id));
  json::Object o;
  o.set("conditional_id", json::Value(conditional_id));
  o.set("escalation", json_or_null(stored));
  return json::Value(std::move(o));
}

ReadResult<json::Value> get_attestor_failures(const state::StateDb& db, std::size_t answer_limit) {
  BoundedAnswer<json::Value> out(answer_limit);
  auto walked = db.scan_prefix(state::Tree::attestor_failures, {}, [&](ByteView k, ByteView v) {
    auto record = json::parse(text_of(v));
    json::Object e;
    e.set("group_id", json::Value(utf8::lossy(k)));
    e.set("record", record ? std::move(*record) : json::Value(nullptr));
    return out.keep(json::Value(std::move(e)));
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  auto failures = TESMIR_TRY(std::move(out).take());
  json::Object o;
  o.set("count", json::Value(static_cast<std::uint64_t>(failures.size())));
  o.set("failures", json::Value(json::Array(std::make_move_iterator(failures.begin()),
                                            std::make_move_iterator(failures.end()))));
  return json::Value(std::move(o));
}

ReadResult<json::Value> get_affected_policies(const state::StateDb& db, std::string_view group_id) {
  json::Array found;
  // A record stored as bytes that are not JSON affects nothing here.
  const auto failure = TESMIR_TRY(stored_bytes(db, state::Tree::attestor_failures, group_id));
  if (auto v = json_of(failure)) found.push_back(affected(std::move(*v), "attestor_failure"));
  const auto escalation = TESMIR_TRY(stored_bytes(db, state::Tree::escalations, group_id));
  if (auto v = json_of(escalation)) found.push_back(affected(std::move(*v), "escalation"));
  json::Object o;
  const std::uint64_t count = found.size();
  o.set("affected_records", json::Value(std::move(found)));
  o.set("count", json::Value(count));
  o.set("group_id", json::Value(group_id));
  return json::Value(std::move(o));
}

ReadResult<json::Value> get_pool_health_score(const state::StateDb& db, std::string_view pool_id) {
  const auto score = TESMIR_TRY(stored_bytes(db, state::Tree::pool_health_scores, pool_id));
  json::Object o;
  o.set("health_score", json_or_null(score));
  if (!score) o.set("note", json::Value(kNotPopulated));
  o.set("pool_id", json::Value(pool_id));
  return json::Value(std::move(o));
}

ReadResult<json::Value> get_authority_grants(const state::StateDb& db, std::string_view wallet_b58,
                                             std::size_t answer_limit) {
  BoundedAnswer<json::Value> out(answer_limit);
  auto walked = db.scan_prefix(state::Tree::authority_grants, {}, [&](ByteView, ByteView v) {
    auto grant = json::parse(text_of(v));
    if (!grant) return true;
    // A grant that is not an object, or whose party is not a string, names the empty text.
    if (member_text(*grant, "grantor_wallet") != wallet_b58 && member_text(*grant, "grantee_wallet") != wallet_b58)
      return true;
    return out.keep(std::move(*grant));
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  auto grants = TESMIR_TRY(std::move(out).take());
  json::Object o;
  o.set("count", json::Value(static_cast<std::uint64_t>(grants.size())));
  o.set("grants",
        json::Value(json::Array(std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()))));
  o.set("wallet", json::Value(wallet_b58));
  return json::Value(std::move(o));
}

ReadResult<RpcReserveCapacity> get_qvgc_capacity(const state::StateDb& db, std::size_t answer_limit) {
  RpcReserveCapacity c;
  auto raw = db.get_meta("qvgc_bond_wallet");
  if (!raw) return std::unexpected(read_internal(raw.error()));
  std::uint64_t balance = 0;
  if (*raw) {
    // A JSON string, or the Base58 text as the genesis seal writes it: the grant verbs read
    // both the same way.
    if (auto text = state::decode_json_string(**raw)) c.qvgc_wallet = std::move(*text);
    else c.qvgc_wallet = utf8::lossy(**raw);
  }
  if (!c.qvgc_wallet.empty()) {
    if (auto wallet = AccountId::from_b58(c.qvgc_wallet)) {
      auto account = db.get_account(*wallet);
      if (!account) return std::unexpected(read_internal(account.error()));
      if (*account) balance = qv_whole_u64((*account)->balance);
    }
  }

  std::uint64_t total = 0;
  BoundedAnswer<json::Value> grants(answer_limit);
  auto walked = db.scan_prefix(state::Tree::authority_grants, {}, [&](ByteView, ByteView v) {
    auto grant = json::parse(text_of(v));
    if (!grant || !grant->is_object()) return true;
    const json::Value* status = grant->find("status");
    if (!status || !status->is_string()) return true;
    if (status->as_string() != "Active" && status->as_string() != "PendingRevocation") return true;
    // A ceiling that is not a non-negative integer adds nothing; the grant still counts.
    if (const json::Value* cap = grant->find("max_obligations_qv"); cap && cap->is_u64()) {
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
      total = cap->as_u64() > room ? std::numeric_limits<std::uint64_t>::max() : total + cap->as_u64();
    }
    return grants.keep(std::move(*grant));
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  c.active_grants = TESMIR_TRY(std::move(grants).take());
  c.active_grant_count = c.active_grants.size();
  c.qvgc_balance_qv = balance;
  c.total_granted_obligations_qv = total;
  c.available_capacity_qv = balance > total ? balance - total : 0;
  if (total == 0) {
    c.reserve_ratio = balance > 0 ? -1.0 : 0.0;
    c.warning_level = "GREEN";
  } else {
    c.reserve_ratio = static_cast<double>(balance) / static_cast<double>(total);
    c.warning_level = c.reserve_ratio >= 1.0 ? "GREEN" : c.reserve_ratio >= 0.5 ? "YELLOW" : "RED";
  }
  return c;
}

}  // namespace tesmir::rpc
