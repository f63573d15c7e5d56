// The reads of invoices, credit lines, deposits and conditional payments, the queue of draw
// requests and the cached oracle prices. A wallet listing decodes every record of its tree
// (one that does not decode fails the call, for every wallet) and holds only the records it
// answers with.
#include <algorithm>

#include "core/utf8.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/credit_forms.hpp"
#include "rpc/bodies/credit_reads.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/records/oracle.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"
#include "state/stores/oracle.hpp"

namespace tesmir::rpc {

namespace {

using state::ByteView;

constexpr std::string_view kInvoiceIdLength = "invoice_id must be 32 bytes hex";
constexpr std::string_view kCreditIdLength = "credit_id must be 32 bytes hex";
constexpr std::string_view kDepositIdLength = "deposit_id must be 32 bytes hex";
constexpr std::string_view kTypeVIdLength = "type_v_id must be 32 bytes hex";

using body_helpers::or_internal;

// The point read of one record by its id, in its view.
template <class View, class Get, class Make>
ReadResult<std::optional<View>> point_read(std::string_view id_text, std::string_view wrong_length, Get&& get,
                                           Make&& make) {
  const Bytes32 id = TESMIR_TRY(parse_record_id(id_text, wrong_length));
  const auto record = TESMIR_TRY(or_internal(get(id)));
  if (!record) return std::optional<View>{};
  return std::optional<View>(make(*record));
}

bool same_key(const Bytes& stored, const Bytes& key) { return stored == key; }

// The listing of the records `keep` accepts for the wallet's single key; a wallet that has
// none lists nothing and reads no record.
template <class View, class Record, class Walk, class Keep, class Make>
ReadResult<std::vector<View>> wallet_listing(const state::StateDb& db, std::string_view wallet,
                                             std::size_t answer_limit, Walk&& walk, Keep&& keep, Make&& make) {
  const AccountId id = TESMIR_TRY(parse_wallet(wallet));
  const auto key = TESMIR_TRY(single_key_of(db, id));
  if (!key) return std::vector<View>{};
  BoundedAnswer<View> out(answer_limit);
  auto walked = walk(db, [&](Record&& r) { return !keep(r, *key) || out.keep(make(r)); });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  return std::move(out).take();
}

}  // namespace

// ---- point reads

ReadResult<std::optional<RpcInvoice>> get_invoice(const state::StateDb& db, std::string_view invoice_id_hex) {
  return point_read<RpcInvoice>(
      invoice_id_hex, kInvoiceIdLength, [&](const Bytes32& id) { return state::get_invoice(db, id); },
      [](const records::InvoiceRecord& r) { return invoice_view(r); });
}

ReadResult<std::optional<RpcCredit>> get_credit_authorization(const state::StateDb& db,
                                                              std::string_view credit_id_hex) {
  return point_read<RpcCredit>(
      credit_id_hex, kCreditIdLength, [&](const Bytes32& id) { return state::get_credit(db, id); },
      [](const records::CreditRecord& r) { return credit_view(r); });
}

ReadResult<std::optional<RpcDeposit>> get_deposit(const state::StateDb& db, std::string_view deposit_id_hex) {
  return point_read<RpcDeposit>(
      deposit_id_hex, kDepositIdLength, [&](const Bytes32& id) { return state::get_deposit(db, id); },
      [](const records::DepositRecord& r) { return deposit_view(r); });
}

ReadResult<std::optional<RpcConditionalPayment>> get_conditional_payment(const state::StateDb& db,
                                                                         std::string_view type_v_id_hex) {
  return point_read<RpcConditionalPayment>(
      type_v_id_hex, kTypeVIdLength, [&](const Bytes32& id) { return state::get_conditional(db, id); },
      [](const records::ConditionalRecord& r) { return conditional_payment_view(r); });
}

// ---- wallet listings

ReadResult<std::vector<RpcInvoice>> get_open_invoices(const state::StateDb& db, std::string_view wallet,
                                                      std::size_t answer_limit) {
  return wallet_listing<RpcInvoice, records::InvoiceRecord>(
      db, wallet, answer_limit, &state::walk_invoices,
      [](const records::InvoiceRecord& r, const Bytes& key) {
        if (r.status != records::InvoiceStatus::Open) return false;
        return same_key(r.issuer_pubkey, key) || (r.payer_pubkey && same_key(*r.payer_pubkey, key));
      },
      [](const records::InvoiceRecord& r) { return invoice_view(r); });
}

ReadResult<std::vector<RpcCredit>> get_open_credits(const state::StateDb& db, std::string_view wallet,
                                                    std::size_t answer_limit) {
  return wallet_listing<RpcCredit, records::CreditRecord>(
      db, wallet, answer_limit, &state::walk_credits,
      [](const records::CreditRecord& r, const Bytes& key) {
        if (r.status != records::CreditStatus::Open) return false;
        return same_key(r.grantor_pubkey, key) || same_key(r.beneficiary_pubkey, key);
      },
      [](const records::CreditRecord& r) { return credit_view(r); });
}

ReadResult<std::vector<RpcDeposit>> get_active_deposits(const state::StateDb& db, std::string_view wallet,
                                                        std::size_t answer_limit) {
  return wallet_listing<RpcDeposit, records::DepositRecord>(
      db, wallet, answer_limit, &state::walk_deposits,
      [](const records::DepositRecord& r, const Bytes& key) {
        if (r.status != records::DepositStatus::Active && r.status != records::DepositStatus::Matured) return false;
        return same_key(r.depositor_pubkey, key) || same_key(r.obligor_pubkey, key);
      },
      [](const records::DepositRecord& r) { return deposit_view(r); });
}

ReadResult<std::vector<RpcDeposit>> get_deposits_by_wallet(const state::StateDb& db, std::string_view wallet,
                                                           std::size_t answer_limit) {
  // The deposits are read before the wallet is looked at, so their failure comes first; the
  // wallet's faults are held until the walk has answered.
  const auto id = parse_wallet(wallet, "Invalid wallet: ");
  ReadResult<std::optional<Bytes>> key = id ? single_key_of(db, *id) : ReadResult<std::optional<Bytes>>{};
  const Bytes none;
  const Bytes& match = key && *key ? **key : none;
  BoundedAnswer<RpcDeposit> out(answer_limit);
  auto walked = state::walk_deposits(db, [&](records::DepositRecord&& r) {
    if (!id || !key) return true;  // the walk goes on only to prove every deposit readable
    if (!same_key(r.depositor_pubkey, match) && !same_key(r.obligor_pubkey, match)) return true;
    return out.keep(deposit_view(r));
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (!id) return std::unexpected(id.error());
  if (!key) return std::unexpected(key.error());
  return std::move(out).take();
}

// ---- draw requests

ReadResult<RpcDrawRequests> get_pending_draw_requests(const state::StateDb& db, std::size_t answer_limit) {
  BoundedAnswer<RpcDrawRequest> out(answer_limit);
  auto walked = db.scan_prefix(state::Tree::pending_drawrequests, {}, [&](ByteView k, ByteView v) {
    RpcDrawRequest r;
    r.id = utf8::lossy(k);
    auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    if (doc && doc->is_object()) {
      auto number = [&](std::string_view name) -> std::uint64_t {
        const json::Value* m = doc->find(name);
        return m && m->is_u64() ? m->as_u64() : 0;
      };
      auto text = [&](std::string_view name) -> std::string {
        const json::Value* m = doc->find(name);
        return m && m->is_string() ? m->as_string() : std::string();
      };
      const json::Value* automatic = doc->find("auto_generated");
      r.amount_velkins = number("amount_velkins");
      r.auto_generated = automatic && automatic->is_bool() && automatic->as_bool();
      r.bond_wallet = text("bond_wallet");
      r.destination_wallet = text("destination_wallet");
      r.lock_until = number("lock_until");
      r.queued_at = number("queued_at");
      r.reason = text("reason");
    }
    return out.keep(std::move(r));
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  auto requests = TESMIR_TRY(std::move(out).take());
  const std::uint64_t count = requests.size();
  return RpcDrawRequests{count, std::move(requests)};
}

// ---- oracle prices

ReadResult<std::optional<RpcOraclePrice>> get_oracle_price(const state::StateDb& db, std::string_view pair) {
  const auto entry = TESMIR_TRY(or_internal(state::get_oracle_cache_entry(
      db, ByteView(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()))));
  if (!entry) return std::optional<RpcOraclePrice>{};
  return std::optional<RpcOraclePrice>(RpcOraclePrice{entry->pair, entry->spot_price_micro,
                                                      entry->seven_day_avg_micro, entry->last_updated,
                                                      entry->source});
}

}  // namespace tesmir::rpc
