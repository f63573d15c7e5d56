/*
 * Reads and writes the side records of loans and hedging orders, mostly through typed stores that
 * bind a tree to a binary, JSON or raw codec. Loan documents and friendly loans also have due
 * indexes, so their writes compare the prior bytes with the new ones and move the index entry to
 * match. The rescission index is built on the first due read and then kept by put_loan_bytes and
 * transition_loan. Rate windows, default stamps and v1 rules are meta rows instead; for these an
 * absent row is an ordinary answer, but one that does not decode is an error.
 */
#include "state/stores/loans/loan_records.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/records/instruments/escrow_deposit.hpp"
#include "state/records/instruments/escrow_deposit_json.hpp"
#include "state/records/loans/friendly_loan_json.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/loans/friendly_loans.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::JournaledStore;
using stores::JsonCodec;
using stores::RawCodec;
using stores::TreeSpec;
using stores::text_of;

using records::EscrowDeposit;

using ChargeOffs = IdStore<TreeSpec<Tree::charge_offs, BinaryCodec<records::ChargeOffRecord>>>;
using TwapOrders = IdStore<TreeSpec<Tree::twap_orders, BinaryCodec<records::TwapOrderRecord>>>;
using HedgeTwapOrders = IdStore<TreeSpec<Tree::hedge_twap_orders, BinaryCodec<records::HedgeTwapOrderRecord>>>;
using LoanDefaults = IdStore<TreeSpec<Tree::loan_defaults, BinaryCodec<records::LoanDefaultRecord>>>;
using FriendlyLoanRows = IdStore<TreeSpec<Tree::friendly_loans, JsonCodec<records::FriendlyLoanRecord>>>;

// Escrow rows are written from the typed record and read back as any JSON value.
struct EscrowValueCodec {
  using Record = json::Value;
  static Result<Bytes> encode(const json::Value& v) {
    const std::string s = json::to_string(v);
    return Bytes(s.begin(), s.end());
  }
  // Any well-formed JSON is accepted here, whatever its members. Callers that depend on the shape
  // must check it themselves, as read_loan_collateral does.
  static Result<json::Value> decode(ByteView b) {
    auto v = json::parse(text_of(b));
    if (!v) return fail(TesmirError::Serialization(ErrorText(v.error().to_string())));
    return std::move(*v);
  }
};
using Escrows = JournaledStore<TreeSpec<Tree::escrow_deposits, EscrowValueCodec>>;
using EscrowWrites = JournaledStore<TreeSpec<Tree::escrow_deposits, JsonCodec<EscrowDeposit>>>;
using LoanDocuments = IdStore<TreeSpec<Tree::loans, RawCodec>>;
using LenderMemos = JournaledStore<TreeSpec<Tree::loan_memos, RawCodec>>;

// The view borrows the characters of the string, so the string must outlive every use of the view.
ByteView key_view(std::string_view k) { return ByteView(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()); }
Bytes text_bytes_copy(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

Result<void> put_charge_off(StateDb& db, const records::ChargeOffRecord& record) {
  // The key is the loan id, so a loan has at most one charge-off row.
  return ChargeOffs::put(db, record.loan_id, record);
}
Result<std::optional<records::ChargeOffRecord>> get_charge_off(const StateDb& db, const Bytes32& loan_id) {
  return ChargeOffs::get(db, loan_id);
}

Result<void> put_twap_order(StateDb& db, const records::TwapOrderRecord& order) {
  return TwapOrders::put(db, order.order_id, order);
}
Result<std::optional<records::TwapOrderRecord>> get_twap_order(const StateDb& db, const Bytes32& order_id) {
  return TwapOrders::get(db, order_id);
}

// Collects what walk_twap_orders hands over; the visitor returns true each time, so the walk runs
// to its end.
Result<std::vector<records::TwapOrderRecord>> iter_twap_orders(const StateDb& db, std::string_view wallet) {
  std::vector<records::TwapOrderRecord> out;
  TESMIR_TRY(walk_twap_orders(db, wallet, [&](records::TwapOrderRecord&& o) {
    out.push_back(std::move(o));
    return true;
  }));
  return out;
}

Result<void> walk_twap_orders(const StateDb& db, std::string_view wallet,
                              const std::function<bool(records::TwapOrderRecord&&)>& visit) {
  return TwapOrders::walk_readable(db, {}, [&](ByteView, records::TwapOrderRecord&& o) {
    // An order of another wallet yields true without reaching the visitor, so the walk goes on
    // past it. For a matching order the visitor's own answer decides.
    return o.wallet != wallet || visit(std::move(o));
  });
}

Result<void> put_hedge_twap_order(StateDb& db, const records::HedgeTwapOrderRecord& order) {
  return HedgeTwapOrders::put(db, order.order_id, order);
}
Result<std::optional<records::HedgeTwapOrderRecord>> get_hedge_twap_order(const StateDb& db,
                                                                          const Bytes32& order_id) {
  return HedgeTwapOrders::get(db, order_id);
}

// The key is 19 prefix bytes and 32 id bytes, 51 in all. It shares the escrow tree with plain
// 32-byte escrow ids, and the difference in length keeps the two kinds of row from colliding.
Bytes loan_collateral_key(const Bytes32& loan_id) {
  Bytes k(kLoanCollateralPrefix.begin(), kLoanCollateralPrefix.end());
  k.insert(k.end(), loan_id.begin(), loan_id.end());
  return k;
}

Result<std::optional<json::Value>> get_escrow_deposit(const StateDb& db, const Bytes32& escrow_id) {
  return Escrows::get(db, escrow_id);
}

Result<void> put_escrow_deposit(StateDb& db, const Bytes32& escrow_id, std::string_view lender_wallet,
                                Balance amount_velkins, Timestamp expires_at) {
  // The fields are filled by position: amount, expiry, wallet. Reordering the members of
  // EscrowDeposit would change what is written here.
  return EscrowWrites::put(db, escrow_id, EscrowDeposit{amount_velkins, expires_at, std::string(lender_wallet)});
}

Result<void> remove_escrow_deposit(StateDb& db, const Bytes32& escrow_id) { return Escrows::remove(db, escrow_id); }

Result<void> put_loan_collateral_escrow(StateDb& db, const Bytes32& loan_id, std::string_view lender_wallet,
                                        Balance amount_velkins) {
  // Collateral is written with an expiry of 0, and read_loan_collateral refuses a row with any
  // other value, so the two must change together.
  return EscrowWrites::put(db, loan_collateral_key(loan_id),
                           EscrowDeposit{amount_velkins, 0, std::string(lender_wallet)});
}

Result<void> remove_loan_collateral(StateDb& db, const Bytes32& loan_id) {
  return Escrows::remove(db, loan_collateral_key(loan_id));
}

// Deposits and collateral rows come back together because they share the tree. The returned key
// tells them apart: collateral keys begin with kLoanCollateralPrefix.
Result<std::vector<std::pair<Bytes, json::Value>>> iter_escrow_deposits(const StateDb& db) {
  std::vector<std::pair<Bytes, json::Value>> out;
  TESMIR_TRY(Escrows::walk_readable(db, {}, [&](ByteView k, json::Value&& v) {
    out.emplace_back(Bytes(k.begin(), k.end()), std::move(v));
    return true;
  }));
  return out;
}

Result<void> put_loan_default(StateDb& db, const Bytes32& loan_id, const records::LoanDefaultRecord& record) {
  // Unlike a charge-off, the id comes from the caller and is not compared with the record.
  return LoanDefaults::put(db, loan_id, record);
}
Result<std::optional<records::LoanDefaultRecord>> get_loan_default(const StateDb& db, const Bytes32& loan_id) {
  return LoanDefaults::get(db, loan_id);
}

// The prior bytes are read before the put, since afterwards the old due time could no longer be
// derived and its index entry would stay behind. A loan with no earlier row passes empty bytes,
// which carry no due time.
Result<void> put_friendly_loan(StateDb& db, const records::FriendlyLoanRecord& loan) {
  // The due index follows every write of the record (stores/friendly_loans.hpp).
  const Bytes prior = TESMIR_TRY(db.get(Tree::friendly_loans, loan.loan_id)).value_or(Bytes{});
  const Bytes next = TESMIR_TRY(FriendlyLoanRows::Codec::encode(loan));
  // The row is encoded here and put directly, so the bytes stored are the very bytes from which
  // the index entry is derived.
  TESMIR_TRY(db.journaled_put(Tree::friendly_loans, loan.loan_id, next));
  return refile_friendly_loan(db, loan.loan_id, prior, next);
}
Result<std::optional<records::FriendlyLoanRecord>> get_friendly_loan(const StateDb& db, const Bytes32& loan_id) {
  return FriendlyLoanRows::get(db, loan_id);
}

Result<std::vector<records::FriendlyLoanRecord>> iter_friendly_loans(const StateDb& db, std::string_view wallet) {
  std::vector<records::FriendlyLoanRecord> out;
  TESMIR_TRY(walk_friendly_loans(db, wallet, [&](records::FriendlyLoanRecord&& l) {
    out.push_back(std::move(l));
    return true;
  }));
  return out;
}

Result<void> walk_friendly_loans(const StateDb& db, std::string_view wallet,
                                 const std::function<bool(records::FriendlyLoanRecord&&)>& visit) {
  return FriendlyLoanRows::walk(db, {}, [&](ByteView, records::FriendlyLoanRecord&& l) {
    // The borrower wallet is optional; a loan without one can match only through its lender. A
    // wallet that is both lender and borrower still gets the loan once.
    const bool names = l.lender == wallet || (l.borrower_wallet && *l.borrower_wallet == wallet);
    return !names || visit(std::move(l));
  });
}

std::optional<std::uint64_t> rescission_due_at(ByteView bytes) {
  auto doc = records::parse_loan_document(bytes);
  // A document that does not parse is treated like one in any other status: it has no index time.
  if (!doc || records::member_text(*doc, "status") != "accepted_pending_rescission") return std::nullopt;
  // A window without a readable end is due at once, as the sweep reads it.
  const auto at = records::member_i64(*doc, "rescission_expires_at").value_or(0);
  // A negative end is clamped to 0, because a plain cast of -1 would give the largest unsigned
  // value and the loan would practically never fall due.
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

namespace {
// Keeps the rescission index beside a document write: the entry of the prior document out,
// the entry of the new one in.
Result<void> file_rescission(StateDb& db, const Bytes32& loan_id, std::optional<std::uint64_t> prior,
                             std::optional<std::uint64_t> next) {
  // Equal times need no write, and neither does a document outside the window both before and
  // after. A window moved from 500 to 900 removes the entry at 500 and adds one at 900.
  if (prior == next) return {};
  if (prior) TESMIR_TRY(due_index_remove(db, Tree::loan_rescission_due, *prior, loan_id));
  if (next) TESMIR_TRY(due_index_put(db, Tree::loan_rescission_due, *next, loan_id));
  return {};
}

// Files every loan in its window once, on a database whose loans predate the index.
Result<void> build_rescission_index(StateDb& db) {
  if (TESMIR_TRY(index_built(db, Tree::loan_rescission_due))) return {};
  std::vector<std::pair<Bytes32, std::uint64_t>> due;
  TESMIR_TRY(LoanDocuments::walk(db, {}, [&](ByteView k, Bytes&& v) {
    // Index entries take a 32-byte id, so a row with a key of another length is passed over and
    // the walk continues.
    if (k.size() != 32) return true;
    if (auto at = rescission_due_at(v)) {
      Bytes32 id{};
      std::copy(k.begin(), k.end(), id.begin());
      due.emplace_back(id, *at);
    }
    return true;
  }));
  // The puts wait until the walk has ended, so the database is not written while it is being read.
  for (const auto& [id, at] : due) TESMIR_TRY(due_index_put(db, Tree::loan_rescission_due, at, id));
  // The mark comes after every put has succeeded. A build that fails part way stays unmarked and
  // is repeated from the documents.
  return mark_index_built(db, Tree::loan_rescission_due);
}
}  // namespace

Result<void> put_loan_bytes(StateDb& db, const Bytes32& loan_id, ByteView bytes) {
  // The old document must be fetched before it is overwritten, as its rescission time is the only
  // way to find the index entry to remove.
  auto prior = TESMIR_TRY(LoanDocuments::get(db, loan_id));
  TESMIR_TRY(LoanDocuments::put(db, loan_id, Bytes(bytes.begin(), bytes.end())));
  return file_rescission(db, loan_id, prior ? rescission_due_at(*prior) : std::nullopt, rescission_due_at(bytes));
}

Result<std::vector<Bytes32>> loans_rescission_due(StateDb& db, Timestamp now) {
  TESMIR_TRY(build_rescission_index(db));
  // A negative time would become a huge unsigned number in the cast below and make every filed
  // loan look due. The index has already been built by this point, so even this empty answer may
  // write.
  if (now < 0) return std::vector<Bytes32>{};
  auto due = TESMIR_TRY(due_index_until(db, Tree::loan_rescission_due, static_cast<std::uint64_t>(now)));
  std::vector<Bytes32> ids;
  ids.reserve(due.size());
  for (const DueEntry& e : due) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  // The removal of repeats relies on the sort above, since unique drops only neighbouring equals.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<void> unfile_rescission(StateDb& db, const Bytes32& loan_id, ByteView prior) {
  // An absent next time means removal only. If the prior document was not in its window, both
  // times are absent and nothing is written.
  return file_rescission(db, loan_id, rescission_due_at(prior), std::nullopt);
}

Result<void> put_rescission_escrow(StateDb& db, const Bytes32& loan_id, std::string_view lender_wallet,
                                   Balance amount_velkins, Timestamp expires_at) {
  // The loan id serves as the escrow id, so get_escrow_deposit and remove_escrow_deposit reach
  // this row when given the loan id.
  return put_escrow_deposit(db, loan_id, lender_wallet, amount_velkins, expires_at);
}

// The stored array comes back whole; dropping old entries and counting the rest against the
// ceiling are left to the caller.
Result<std::vector<std::int64_t>> read_loan_rate_window(const StateDb& db, std::string_view wallet) {
  const std::string key = "rl:loan:" + std::string(wallet);
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::vector<std::int64_t>{};
  auto window = json::decode<std::vector<std::int64_t>>(*raw);
  if (!window)
    return fail(TesmirError::Storage(ErrorText(fmt::format(
        "loan rate-limit window for {} is present but does not decode ({}); refusing rather than reading it as an "
        "empty window and admitting past the per-day ceiling",
        wallet, window.error().to_string()))));
  return std::move(*window);
}

Result<void> put_loan_rate_window(StateDb& db, std::string_view wallet, const std::vector<std::int64_t>& window) {
  // Replaces the whole window, so the caller must pass the entries it wants to keep as well as the
  // new one.
  return db.put_meta("rl:loan:" + std::string(wallet), text_bytes_copy(json::encode(window)));
}

Result<std::optional<std::int64_t>> read_loan_default_stamp(const StateDb& db, const Bytes32& loan_id) {
  // The hex form serves both the meta key and the error text, so a refused stamp can be traced to
  // its row.
  const std::string hex = crypto::hex_encode(loan_id);
  auto raw = TESMIR_TRY(db.get_meta("rl:default:" + hex));
  if (!raw) return std::optional<std::int64_t>{};
  auto stamp = json::decode<std::int64_t>(*raw);
  if (!stamp)
    return fail(TesmirError::Storage(ErrorText(fmt::format(
        "loan default rate-limit stamp for {} is present but does not decode ({}); refusing rather than reading it "
        "as `never defaulted` and admitting a second default",
        hex, stamp.error().to_string()))));
  return std::optional<std::int64_t>(*stamp);
}

Result<void> put_loan_default_stamp(StateDb& db, const Bytes32& loan_id, std::int64_t at) {
  return db.put_meta("rl:default:" + crypto::hex_encode(loan_id), text_bytes_copy(json::encode(at)));
}

// The reader and the writer both take their key from here, so they cannot drift apart.
std::string loan_rules_v1_key(const Bytes32& loan_id) { return "loan_rules:v1:" + crypto::hex_encode(loan_id); }

Result<std::optional<records::LoanRulesV1>> load_loan_rules_v1(const StateDb& db, const Bytes32& loan_id) {
  const std::string key = loan_rules_v1_key(loan_id);
  auto raw = TESMIR_TRY(db.get_meta(key));
  // Absence and damage must stay distinct: an absent row selects the earlier rules, so a damaged
  // one reported as absent would put a v1 loan under the wrong rules.
  if (!raw) return std::optional<records::LoanRulesV1>{};
  auto rules = records::decode_loan_rules_v1(text_of(*raw));
  if (!rules)
    return fail(TesmirError::Storage(ErrorText(fmt::format(
        "`{}` is present but is not a v1 loan-rules record; refusing to run the historical rules over a loan admitted "
        "under v1",
        key))));
  return std::optional<records::LoanRulesV1>(std::move(*rules));
}

Result<void> put_loan_rules_v1(StateDb& db, const Bytes32& loan_id, const records::LoanRulesV1& rules) {
  return db.put_meta(loan_rules_v1_key(loan_id), text_bytes_copy(records::loan_rules_v1_text(rules)));
}

Result<std::optional<LoanCollateralRecord>> read_loan_collateral(const StateDb& db, const Bytes32& loan_id) {
  // Gives each shape error the same opening, with the loan id in hex, so the message names the row
  // at fault.
  auto refuse = [&](std::string detail) {
    return TesmirError::Storage(
        ErrorText(fmt::format("the collateral record of loan {}: {}", crypto::hex_encode(loan_id), detail)));
  };
  const Bytes key = loan_collateral_key(loan_id);
  // The result has two layers: the outer one is a store failure, passed on unchanged, and the
  // inner one is an absent row, which means no collateral and is not an error.
  auto raw = db.get(Tree::escrow_deposits, key);
  if (!raw) return fail(raw.error());
  if (!*raw) return std::optional<LoanCollateralRecord>{};
  auto v = json::parse(text_of(**raw));
  if (!v) return fail(TesmirError::Serialization(ErrorText(v.error().to_string())));
  const json::Value* owner = v->find("lender_wallet");
  if (!owner || !owner->is_string()) return fail(refuse("names no owner"));
  const json::Value* amount = v->find("amount_velkins");
  if (!amount || !amount->is_string()) return fail(refuse("carries no amount"));
  // The amount is held as text and must be a canonical number; anything else is refused rather
  // than read as zero.
  auto n = records::parse_canonical_u128(amount->as_string());
  if (!n) return fail(refuse(fmt::format("amount {} is not a canonical velkins count", amount->as_string())));
  const json::Value* expires = v->find("expires_at");
  // With the three members already looked up by name, a size of 3 rules out extra ones. The expiry
  // must be exactly 0, so a deposit row with a real expiry is refused as collateral.
  if (!expires || !expires->is_u64() || expires->as_u64() != 0 || v->as_object().size() != 3)
    return fail(refuse("is not the record an acceptance writes"));
  return std::optional<LoanCollateralRecord>(LoanCollateralRecord{owner->as_string(), *n});
}

// Two 64-character hex ids and a colon make 129 characters. The loan id comes first, so the memos
// of one loan share a key prefix.
std::string lender_memo_key(const Bytes32& loan_id, const Bytes32& default_record_id) {
  return crypto::hex_encode(loan_id) + ":" + crypto::hex_encode(default_record_id);
}

Result<bool> lender_memo_exists(const StateDb& db, std::string_view key) {
  return LenderMemos::contains(db, key_view(key));
}

// The ids are repeated inside the row, so a memo can be read without taking its key apart. No
// check for an earlier memo is made here; a caller that allows one memo per default record asks
// lender_memo_exists first.
Result<void> put_lender_memo(StateDb& db, const Bytes32& loan_id, const Bytes32& default_record_id,
                             std::string_view memo) {
  json::Object o;
  o.set("default_record_id", json::Value(crypto::hex_encode(default_record_id)));
  o.set("loan_id", json::Value(crypto::hex_encode(loan_id)));
  o.set("memo", json::Value(memo));
  const std::string text = records::loan_document_text(json::Value(std::move(o)));
  // The key string is a temporary that lives until the end of this full expression, which is long
  // enough for the borrowed view passed to put.
  return LenderMemos::put(db, key_view(lender_memo_key(loan_id, default_record_id)), text_bytes_copy(text));
}

Result<bool> transition_loan(StateDb& db, const Bytes32& loan_id, const AtomicTransform& transform,
                             std::span<const AtomicDelta> deltas) {
  // The new document is ignored: the entry is taken out and none is filed. This suits a transition
  // that leaves the rescission window; a document that stays in it needs put_loan_bytes to keep an
  // entry.
  const auto unfile = [&](ByteView prior, ByteView) { return unfile_rescission(db, loan_id, prior); };
  return db.atomic_transition(Tree::loans, loan_id, transform, deltas, unfile);
}

}  // namespace tesmir::state
