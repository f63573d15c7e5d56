// The reads of what hangs off a promise or a lock: ledger entries by promise and by the
// identity index, the promise chain, the promise axioms and the axiom consents, the partial
// releases of a lock and its oracle and promise triggers. Absent records get each read's
// own answer; a store that cannot be read, or a record that does not decode, fails the call.
#include <array>
#include <cmath>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/credit_forms.hpp"
#include "rpc/bodies/credit_reads.hpp"
#include "rpc/bodies/loan_forms.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/ledger_entry.hpp"
#include "state/records/promises/promise_records.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/ledger_identity.hpp"
#include "state/stores/timelocks/lock_side.hpp"

namespace tesmir::rpc {

namespace {

using state::ByteView;

constexpr std::string_view kPromiseIdLength = "promise_id must be 32 bytes hex";
constexpr std::string_view kVerifiedType = "IdentityVerified";
constexpr std::string_view kOracleTrigger = "OracleTrigger";

// The trigger status's own names for the stored tags of a conditional: the same tags read
// "Released", "PartiallyReleased" and "Voided" in the conditional payment's view.
constexpr std::array<std::string_view, 6> kTriggerStatus = {"Pending",  "Triggered", "PartiallyTriggered",
                                                            "Expired",  "Returned",  "Escrowed"};

using body_helpers::bytes_of;
using body_helpers::text_of;

using body_helpers::or_internal;

// Every entry an index lists, in its order, read from `ledger_entries` and handed to `visit`;
// an id without a stored entry is passed over. Each listed entry is read, so one that cannot
// be read or decoded fails the call wherever it stands in the list.
template <class Visit>
ReadResult<void> visit_listed(const state::StateDb& db, const std::optional<records::EntryIdList>& ids,
                              Visit&& visit) {
  if (!ids) return {};
  for (const Bytes32& id : *ids) {
    auto entry = TESMIR_TRY(or_internal(state::get_ledger_entry(db, id)));
    if (entry && !visit(std::move(*entry))) return {};
  }
  return {};
}

ReadResult<std::vector<RpcLedgerEntry>> listed_views(const state::StateDb& db,
                                                     const std::optional<records::EntryIdList>& ids,
                                                     std::size_t answer_limit) {
  BoundedAnswer<RpcLedgerEntry> out(answer_limit);
  TESMIR_TRY(visit_listed(db, ids, [&](records::LedgerEntryRecord&& e) { return out.keep(ledger_entry_view(e)); }));
  return std::move(out).take();
}

ReadResult<std::optional<records::EntryIdList>> identity_index(const state::StateDb& db, std::string_view wallet_b58) {
  return or_internal(state::listed_identity_entries(db, bytes_of(wallet_b58)));
}

const std::string* string_member(const json::Value& doc, std::string_view name) {
  const json::Value* m = doc.find(name);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

json::Value lock_answer(std::string_view lock_id, std::string_view error) {
  json::Object o;
  o.set("error", json::Value(error));
  o.set("lock_id", json::Value(lock_id));
  return json::Value(std::move(o));
}

}  // namespace

// ---- ledger entries and identity

ReadResult<std::vector<RpcLedgerEntry>> get_ledger_entries(const state::StateDb& db, std::string_view promise_id_hex,
                                                           std::size_t answer_limit) {
  const Bytes32 promise = TESMIR_TRY(parse_record_id(promise_id_hex, kPromiseIdLength));
  const auto ids = TESMIR_TRY(or_internal(state::listed_promise_entries(db, promise)));
  return listed_views(db, ids, answer_limit);
}

ReadResult<std::vector<RpcLedgerEntry>> get_identity_history(const state::StateDb& db, std::string_view wallet_b58,
                                                             std::size_t answer_limit) {
  const auto ids = TESMIR_TRY(identity_index(db, wallet_b58));
  return listed_views(db, ids, answer_limit);
}

ReadResult<std::optional<RpcVerifiedIdentity>> get_verified_identity(const state::StateDb& db, const Clock& clock,
                                                                     std::string_view wallet_b58) {
  // A clock before the epoch reads as 0.
  const auto read = clock.unix_seconds();
  const std::uint64_t now = read && *read > 0 ? static_cast<std::uint64_t>(*read) : 0;
  const auto ids = TESMIR_TRY(identity_index(db, wallet_b58));
  std::optional<records::LedgerEntryRecord> latest;
  TESMIR_TRY(visit_listed(db, ids, [&](records::LedgerEntryRecord&& e) {
    latest = std::move(e);
    return true;
  }));
  if (!latest) return std::optional<RpcVerifiedIdentity>{};
  // Only the latest entry counts, and the index holds only entries an active verifier wrote
  // (the ledger-entry verb refuses the others): the badge is read from it as it stands.
  const records::LedgerEntryRecord& e = *latest;
  RpcVerifiedIdentity v;
  v.wallet = std::string(wallet_b58);
  v.issuer_wallet = crypto::hex_encode(e.author_pubkey);
  v.entry_id = json::Hex32{e.entry_id};
  v.issued_at = e.timestamp;
  if (auto doc = json::parse(utf8::lossy(e.content_summary)); doc && doc->is_object()) {
    if (const auto* s = string_member(*doc, "display")) v.display_name = *s;
    if (const auto* s = string_member(*doc, "code")) v.badge_code = *s;
    if (const auto* s = string_member(*doc, "color")) v.badge_color = *s;
    if (const auto* s = string_member(*doc, "notes")) v.issuer_notes = *s;
    // An expiry of 0 is none.
    if (const json::Value* x = doc->find("expires"); x && x->is_u64() && x->as_u64() != 0) v.expires_at = x->as_u64();
  }
  v.verified = e.entry_type == kVerifiedType && (!v.expires_at || now <= *v.expires_at);
  return std::optional<RpcVerifiedIdentity>(std::move(v));
}

// ---- promise chains, axioms and consents

ReadResult<std::optional<RpcPromiseChain>> get_promise_chain(const state::StateDb& db,
                                                             std::string_view promise_id_hex) {
  const Bytes32 id = TESMIR_TRY(parse_record_id(promise_id_hex, kPromiseIdLength));
  const auto chain = TESMIR_TRY(or_internal(state::get_promise_chain(db, id)));
  if (!chain) return std::optional<RpcPromiseChain>{};
  return std::optional<RpcPromiseChain>(promise_chain_view(*chain));
}

ReadResult<RpcPromiseAxioms> get_promise_axioms(const state::StateDb& db) {
  auto text = [&](std::string_view key) -> ReadResult<std::string> {
    auto raw = db.get_meta(key);
    if (!raw) return std::unexpected(read_internal(raw.error()));
    return *raw ? utf8::lossy(**raw) : std::string();
  };
  RpcPromiseAxioms a;
  a.promise_axioms = TESMIR_TRY(text("promise_axioms"));
  a.trading_axioms = TESMIR_TRY(text("trading_axioms"));
  // The two texts joined with nothing between them: a client recomputes it so.
  const std::string joined = a.promise_axioms + a.trading_axioms;
  const auto digest = crypto::sha256(std::string_view(joined));
  std::copy(digest.begin(), digest.end(), a.combined_axiom_hash.bytes.begin());
  return a;
}

ReadResult<std::optional<RpcAxiomConsent>> get_axiom_consent(const state::StateDb& db, std::string_view lock_id,
                                                             std::string_view party_type) {
  std::string key(lock_id);
  key.push_back(':');
  key.append(party_type);
  const auto r = TESMIR_TRY(or_internal(state::get_axiom_consent(db, bytes_of(key))));
  if (!r) return std::optional<RpcAxiomConsent>{};
  return std::optional<RpcAxiomConsent>(
      RpcAxiomConsent{r->lock_id, r->party_type, r->party_wallet, r->axiom_hash, r->consented_at});
}

// ---- releases and triggers

ReadResult<json::Value> get_partial_release_history(const state::StateDb& db, std::string_view lock_id) {
  const Bytes32 id = TESMIR_TRY(parse_hash32_param(lock_id));
  const std::string key = crypto::hex_encode(id);
  auto raw = db.get(state::Tree::partial_release_history, bytes_of(key));
  if (!raw) return std::unexpected(read_internal(raw.error()));
  json::Array releases;
  if (*raw) {
    // A row that is not an array holds no history.
    if (auto v = json::parse(text_of(**raw)); v && v->is_array()) releases = std::move(v->as_array());
  }
  json::Object o;
  o.set("count", json::Value(static_cast<std::uint64_t>(releases.size())));
  o.set("lock_id", json::Value(lock_id));
  o.set("releases", json::Value(std::move(releases)));
  return json::Value(std::move(o));
}

ReadResult<json::Value> get_oracle_trigger_status(const state::StateDb& db, std::string_view lock_id) {
  const Bytes32 id = TESMIR_TRY(parse_hash32_param(lock_id));
  const auto c = TESMIR_TRY(or_internal(state::get_conditional(db, id)));
  if (!c) return lock_answer(lock_id, "Conditional not found");
  if (c->condition_type != kOracleTrigger) return lock_answer(lock_id, "Not an OracleTrigger conditional");
  const auto at = static_cast<std::size_t>(c->status);
  const std::string_view status = at < kTriggerStatus.size() ? kTriggerStatus[at] : std::string_view();
  const double price = c->oracle_creation_price_cents ? static_cast<double>(*c->oracle_creation_price_cents) : 0.0;
  const double threshold =
      c->oracle_trigger_threshold_cents ? static_cast<double>(*c->oracle_trigger_threshold_cents) : 0.0;
  // A price times a threshold that is itself stored as a price in cents: the member mixes
  // units, and nothing but this answer reads the product.
  const double trigger_price = price * threshold;
  json::Object o;
  o.set("condition_type", json::Value(kOracleTrigger));
  o.set("creation_price", json::Value(price));
  o.set("lock_id", json::Value(lock_id));
  o.set("oracle_pair", optional_text(c->oracle_pair));
  o.set("status", json::Value(status));
  o.set("success_payment_velkins",
        c->success_payment_velkins ? json::Value(*c->success_payment_velkins) : json::Value(nullptr));
  o.set("success_payment_wallet", optional_text(c->success_payment_wallet));
  o.set("trigger_direction", json::Value(c->oracle_trigger_direction.value_or("Below")));
  o.set("trigger_price", std::isfinite(trigger_price) ? json::Value(trigger_price) : json::Value(nullptr));
  o.set("trigger_threshold", json::Value(threshold));
  o.set("triggered", json::Value(c->status == records::ConditionalStatus::Released));
  o.set("valid_until", json::Value(c->valid_until));
  return json::Value(std::move(o));
}

ReadResult<std::optional<RpcPromiseTrigger>> get_promise_trigger_status(const state::StateDb& db,
                                                                        std::string_view lock_id) {
  auto bytes = crypto::hex_decode(lock_id);
  if (!bytes) return std::unexpected(read_invalid_params("invalid lock_id hex"));
  if (bytes->size() != 32) return std::unexpected(read_invalid_params("lock_id must be 32 bytes (64 hex chars)"));
  Bytes32 id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  const auto t = TESMIR_TRY(or_internal(state::get_promise_trigger(db, id)));
  if (!t) return std::optional<RpcPromiseTrigger>{};
  return std::optional<RpcPromiseTrigger>(RpcPromiseTrigger{t->lock_id, t->trigger_fired_at, t->package_routed_to,
                                                            t->activation_deposit_velkins, t->remaining_velkins,
                                                            t->expiry_at});
}

}  // namespace tesmir::rpc
