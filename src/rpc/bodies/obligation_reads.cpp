// The obligation reads: a loan document seen as a claim its holder can transfer, split into
// tranches and retire. A document that is absent is "Obligation not found" (an error, not
// null), one that is not JSON "Deserialization error"; a store that cannot be read answers
// its own failure, so a fault of the disk never reads as a missing obligation.
#include "crypto/encoding.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/bounded_answer.hpp"
#include "rpc/bodies/loan_forms.hpp"
#include "rpc/bodies/loan_reads.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/stores/governance/registry_records.hpp"

namespace tesmir::rpc {

using state::ByteView;

namespace {

using body_helpers::text_of;

ReadResult<json::Value> read_obligation(const state::StateDb& db, std::string_view id_text) {
  const Bytes32 id = TESMIR_TRY(parse_hash32_param(id_text));
  auto raw = state::get_loan_bytes(db, id);
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw) return std::unexpected(internal_error(std::string(kObligationNotFound)));
  auto doc = json::parse(text_of(**raw));
  if (!doc) return std::unexpected(internal_error(std::string(kObligationNotJson)));
  return std::move(*doc);
}

}  // namespace

ReadResult<json::Value> get_obligation_owner(const state::StateDb& db, std::string_view obligation_id) {
  const json::Value doc = TESMIR_TRY(read_obligation(db, obligation_id));
  return obligation_owner_object(obligation_id, doc);
}

ReadResult<json::Value> get_obligation_status(const state::StateDb& db, std::string_view obligation_id) {
  const json::Value doc = TESMIR_TRY(read_obligation(db, obligation_id));
  return obligation_status_object(obligation_id, doc);
}

ReadResult<RpcObligationsOfOwner> get_obligations_by_owner(const state::StateDb& db, std::string_view wallet,
                                                         std::size_t answer_limit) {
  ListWriter ids(answer_limit);
  auto walked = db.scan_prefix(state::Tree::loans, {}, [&](ByteView key, ByteView value) {
    auto doc = json::parse(text_of(value));
    return !doc || obligation_owner(*doc) != wallet || ids.add(crypto::hex_encode(key));
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  RpcObligationsOfOwner o;
  o.count = ids.count();
  o.obligation_ids = TESMIR_TRY(std::move(ids).take());
  o.wallet = std::string(wallet);
  return o;
}

ReadResult<json::Value> get_tranches(const state::StateDb& db, std::string_view parent_obligation_id) {
  const json::Value doc = TESMIR_TRY(read_obligation(db, parent_obligation_id));
  const json::Value* count = doc.find("tranche_count");
  const json::Value* tranched = doc.find("tranched");
  json::Object o;
  o.set("parent_obligation_id", json::Value(parent_obligation_id));
  o.set("tranche_count", json::Value(count && count->is_u64() ? count->as_u64() : std::uint64_t{0}));
  o.set("tranched", json::Value(tranched && tranched->is_bool() && tranched->as_bool()));
  return json::Value(std::move(o));
}

ReadResult<json::Value> get_transfer_history(const state::StateDb& db, std::string_view obligation_id) {
  const json::Value doc = TESMIR_TRY(read_obligation(db, obligation_id));
  const json::Value* history = doc.find("transfer_history");
  json::Object o;
  o.set("obligation_id", json::Value(obligation_id));
  o.set("transfer_history", history ? *history : json::Value(json::Array{}));
  return json::Value(std::move(o));
}

ReadResult<json::Value> get_yield_inputs(const state::StateDb& db, std::string_view obligation_id) {
  const json::Value doc = TESMIR_TRY(read_obligation(db, obligation_id));
  const json::Value* visibility = doc.find("terms_visibility");
  const bool public_terms = visibility && visibility->is_string() && visibility->as_string() == "Public";

  json::Value interest = nullptr, schedule = nullptr, term = nullptr;
  if (public_terms) {
    if (const json::Value* v = doc.find("interest_rate")) interest = *v;
    if (const json::Value* v = doc.find("payment_schedule"); v && v->is_string()) schedule = *v;
    if (const json::Value* v = doc.find("term_seconds"); v && v->is_u64()) term = *v;
  }
  const json::Value* history = doc.find("transfer_history");
  const std::uint32_t transfers =
      history && history->is_array() ? static_cast<std::uint32_t>(history->as_array().size()) : 0;
  // The status object reads the retirement members by the same rules.
  json::Value status = obligation_status_object(obligation_id, doc);

  json::Object o;
  o.set("current_owner", json::Value(obligation_owner(doc)));
  o.set("interest_rate", std::move(interest));
  o.set("obligation_id", json::Value(obligation_id));
  o.set("payment_schedule", std::move(schedule));
  o.set("retired_fraction", *status.find("retired_fraction"));
  o.set("retirement_status", *status.find("status"));
  o.set("term_seconds", std::move(term));
  o.set("terms_visibility", json::Value(public_terms ? "Public" : "Private"));
  o.set("transfer_history_count", json::Value(transfers));
  return json::Value(std::move(o));
}

}  // namespace tesmir::rpc
