/*
 * Keeps the records of loans and hedging in one tree per record kind, mostly as thin typed puts
 * and gets keyed by a 32-byte id. Escrow deposits and loan collateral are the exception: they
 * share a tree, told apart by key, and are written as typed records but read back as plain JSON
 * values. The listing functions scan a whole tree and filter in memory, so their cost grows with
 * all the rows stored, not with the matches.
 */
#include "state/stores/loan_records.hpp"

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "state/records/escrow_deposit.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;

using records::EscrowDeposit;

using ChargeOffs = IdStore<TreeSpec<Tree::charge_offs, BinaryCodec<records::ChargeOffRecord>>>;
using TwapOrders = IdStore<TreeSpec<Tree::twap_orders, BinaryCodec<records::TwapOrderRecord>>>;
using HedgeTwapOrders = IdStore<TreeSpec<Tree::hedge_twap_orders, BinaryCodec<records::HedgeTwapOrderRecord>>>;
using LoanDefaults = IdStore<TreeSpec<Tree::loan_defaults, BinaryCodec<records::LoanDefaultRecord>>>;
using FriendlyLoans = IdStore<TreeSpec<Tree::friendly_loans, JsonCodec<records::FriendlyLoanRecord>>>;

// Escrow rows are written from the typed record and read back as any JSON value.
struct EscrowValueCodec {
  using Record = json::Value;
  // Completes the codec; the functions below write escrow rows through EscrowWrites, which encodes
  // the typed record instead.
  static Result<Bytes> encode(const json::Value& v) {
    const std::string s = json::to_string(v);
    return Bytes(s.begin(), s.end());
  }
  // Accepts any JSON value without checking for the deposit's members, so a reader has to test for
  // them itself.
  static Result<json::Value> decode(ByteView b) {
    auto v = json::parse(text_of(b));
    if (!v) return fail(TesmirError::Serialization(ErrorText(v.error().to_string())));
    return std::move(*v);
  }
};
using Escrows = JournaledStore<TreeSpec<Tree::escrow_deposits, EscrowValueCodec>>;
using EscrowWrites = JournaledStore<TreeSpec<Tree::escrow_deposits, JsonCodec<EscrowDeposit>>>;
}  // namespace

// The key comes from the record itself, so a second put for the same loan replaces the first.
Result<void> put_charge_off(StateDb& db, const records::ChargeOffRecord& record) {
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

Result<std::vector<records::TwapOrderRecord>> iter_twap_orders(const StateDb& db, std::string_view wallet) {
  std::vector<records::TwapOrderRecord> out;
  // Each readable order is decoded before its wallet is compared; returning true keeps the walk
  // going past both matches and misses.
  TESMIR_TRY(TwapOrders::walk_readable(db, {}, [&](ByteView, records::TwapOrderRecord&& o) {
    if (o.wallet == wallet) out.push_back(std::move(o));
    return true;
  }));
  return out;
}

Result<void> put_hedge_twap_order(StateDb& db, const records::HedgeTwapOrderRecord& order) {
  return HedgeTwapOrders::put(db, order.order_id, order);
}
Result<std::optional<records::HedgeTwapOrderRecord>> get_hedge_twap_order(const StateDb& db,
                                                                          const Bytes32& order_id) {
  return HedgeTwapOrders::get(db, order_id);
}

// The 19-byte prefix and the 32-byte id make a 51-byte key, which can never equal a bare 32-byte
// escrow id in the same tree. Writes and removals both build the key here, so changing it would
// leave stored collateral rows out of reach.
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
  // The braces fill the record by position: amount, expiry, then lender.
  return EscrowWrites::put(db, escrow_id, EscrowDeposit{amount_velkins, expires_at, std::string(lender_wallet)});
}

Result<void> remove_escrow_deposit(StateDb& db, const Bytes32& escrow_id) { return Escrows::remove(db, escrow_id); }

Result<void> put_loan_collateral_escrow(StateDb& db, const Bytes32& loan_id, std::string_view lender_wallet,
                                        Balance amount_velkins) {
  // Collateral takes no expiry from the caller; the field is written as 0.
  return EscrowWrites::put(db, loan_collateral_key(loan_id),
                           EscrowDeposit{amount_velkins, 0, std::string(lender_wallet)});
}

Result<void> remove_loan_collateral(StateDb& db, const Bytes32& loan_id) {
  return Escrows::remove(db, loan_collateral_key(loan_id));
}

// Returns deposits and collateral rows together, since both live in this tree; a caller tells them
// apart by the key. The key is copied because the result outlives the walk's view of it.
Result<std::vector<std::pair<Bytes, json::Value>>> iter_escrow_deposits(const StateDb& db) {
  std::vector<std::pair<Bytes, json::Value>> out;
  TESMIR_TRY(Escrows::walk_readable(db, {}, [&](ByteView k, json::Value&& v) {
    out.emplace_back(Bytes(k.begin(), k.end()), std::move(v));
    return true;
  }));
  return out;
}

// The loan id is passed beside the record and alone decides the key; nothing here compares it with
// the record's contents.
Result<void> put_loan_default(StateDb& db, const Bytes32& loan_id, const records::LoanDefaultRecord& record) {
  return LoanDefaults::put(db, loan_id, record);
}
Result<std::optional<records::LoanDefaultRecord>> get_loan_default(const StateDb& db, const Bytes32& loan_id) {
  return LoanDefaults::get(db, loan_id);
}

Result<void> put_friendly_loan(StateDb& db, const records::FriendlyLoanRecord& loan) {
  return FriendlyLoans::put(db, loan.loan_id, loan);
}
Result<std::optional<records::FriendlyLoanRecord>> get_friendly_loan(const StateDb& db, const Bytes32& loan_id) {
  return FriendlyLoans::get(db, loan_id);
}

Result<std::vector<records::FriendlyLoanRecord>> iter_friendly_loans(const StateDb& db, std::string_view wallet) {
  // One test covers both roles, so a loan where the wallet is lender and borrower is listed once.
  // A loan without a borrower wallet can match by its lender only.
  return FriendlyLoans::collect(db, {}, [&](ByteView, const records::FriendlyLoanRecord& l) {
    return l.lender == wallet || (l.borrower_wallet && *l.borrower_wallet == wallet);
  });
}

}  // namespace tesmir::state
