// The transaction lookup: a readable summary of one applied transaction, found by its id.
#include <fmt/format.h>

#include "core/actions/all.hpp"
#include "core/int128.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/records/amounts.hpp"
#include "state/db.hpp"
#include "state/store_health.hpp"

namespace tesmir::rpc {

namespace {

// Times a wallet can hold exactly as a double: strictly between -2^53 and 2^53.
constexpr std::int64_t kExactDoubleBound = std::int64_t{1} << 53;

std::string bytes32_hex(const Bytes32& b) { return crypto::hex_encode(b); }

void set_amount(RpcActionSummary& s, u128 velkins) {
  s.amount_velkins = to_decimal(velkins);
  s.amount_qv = to_decimal(whole_qv(velkins));
}

RpcActionSummary labelled(std::string type) {
  RpcActionSummary s;
  s.action_type = std::move(type);
  return s;
}

// The summary of one action; kinds without a summary of their own are "Other".
struct Summarize {
  const Transaction& tx;

  RpcActionSummary operator()(const Transfer& a) const {
    auto s = labelled("Transfer");
    s.to_address = a.to.to_b58();
    set_amount(s, a.amount);
    s.memo = a.memo;
    return s;
  }
  RpcActionSummary operator()(const TimeLockCreate& a) const {
    auto s = labelled(a.email_recipient_hash ? "EmailLock" : "TimeLock");
    set_amount(s, a.amount);
    s.lock_until = a.unlock_at;
    s.memo = a.memo;
    if (a.email_recipient_hash) s.email_hash = json::Hex32{*a.email_recipient_hash};
    return s;
  }
  RpcActionSummary operator()(const TimeLockClaim& a) const { return with_lock("Claim", bytes32_hex(a.lock_id.id.bytes)); }
  RpcActionSummary operator()(const CancelTimeLock& a) const { return with_lock("Cancel", bytes32_hex(a.lock_id.id.bytes)); }
  RpcActionSummary operator()(const TimeLockClaimWithSecret& a) const {
    auto s = with_lock("EmailClaim", bytes32_hex(a.lock_id.id.bytes));
    s.claim_secret = a.claim_secret;
    return s;
  }
  RpcActionSummary operator()(const ReclaimExpiredLock& a) const {
    return with_lock("Reclaim", bytes32_hex(a.lock_id.id.bytes));
  }
  RpcActionSummary operator()(const CreateDepositAction& a) const {
    auto s = labelled("DepositCreate");
    s.to_address = "Savings";
    set_amount(s, a.principal_velkins);
    // A duration, not a time.
    s.lock_until = static_cast<std::int64_t>(a.term_seconds);
    return s;
  }
  RpcActionSummary operator()(const SettleDepositAction& a) const {
    auto s = with_lock("DepositSettle", bytes32_hex(a.deposit_id));
    s.to_address = "Available Balance";
    set_amount(s, a.amount_velkins);
    return s;
  }
  RpcActionSummary operator()(const CreateLedgerEntryAction& a) const {
    switch (a.entry_type) {
      case LedgerEntryType::IdentityVerified: return labelled("IdentityVerified");
      case LedgerEntryType::IdentityRevoked: return labelled("IdentityRevoked");
      default: return labelled("LedgerEntry");
    }
  }
  RpcActionSummary operator()(const LoanOffer& a) const {
    auto s = labelled("LoanOffer");
    s.to_address = a.borrower_wallet.to_b58();
    set_amount(s, a.principal_velkins);
    s.memo = a.memo;
    return s;
  }
  RpcActionSummary operator()(const LoanAcceptance& a) const { return with_lock("LoanAcceptance", bytes32_hex(a.loan_id)); }
  RpcActionSummary operator()(const LoanDecline& a) const { return with_lock("LoanDecline", bytes32_hex(a.loan_id)); }
  RpcActionSummary operator()(const LoanExit&) const { return labelled("LoanExit"); }
  RpcActionSummary operator()(const LoanRescissionCancel& a) const {
    return with_lock("LoanRescissionCancel", a.loan_id);
  }
  RpcActionSummary operator()(const DrawRequest& a) const { return with_amount("DrawRequest", a.loan_id, a.amount_velkins); }
  RpcActionSummary operator()(const DrawApproval& a) const {
    return with_amount("DrawApproval", a.loan_id, a.amount_velkins);
  }
  RpcActionSummary operator()(const DrawDecline& a) const { return with_lock("DrawDecline", a.loan_id); }
  RpcActionSummary operator()(const PartialExit& a) const { return with_amount("PartialExit", a.loan_id, a.amount_velkins); }
  RpcActionSummary operator()(const CreateSavingsDeposit& a) const {
    auto s = labelled("SavingsDeposit");
    set_amount(s, a.amount_velkins);
    return s;
  }
  RpcActionSummary operator()(const WithdrawSavings& a) const {
    auto s = labelled("SavingsWithdraw");
    set_amount(s, a.amount_velkins);
    return s;
  }
  RpcActionSummary operator()(const DepositDefault& a) const { return with_lock("DepositDefault", bytes32_hex(a.deposit_id)); }
  RpcActionSummary operator()(const NativeQvDeedFund& a) const {
    const auto& f = a.funding;
    auto s = labelled("NativeQvDeedFund");
    s.to_address = f.beneficiary.to_b58();
    s.amount_velkins = to_decimal(f.amount_velkins);
    s.amount_qv = exact_qv_text(f.amount_velkins);
    if (f.maturity > -kExactDoubleBound && f.maturity < kExactDoubleBound) s.lock_until = f.maturity;
    s.memo = fmt::format("Native QV cash funding; maturity_unix={}; policy_commitment={} (opaque metadata)", f.maturity,
                         bytes32_hex(f.policy_commitment));
    // A funding's deed is named by the transaction that made it.
    s.lock_id = bytes32_hex(tx.tx_id.bytes);
    return s;
  }
  RpcActionSummary operator()(const NativeQvDeedRedeem& a) const {
    const auto& r = a.redemption;
    auto s = with_lock("NativeQvDeedRedeem", bytes32_hex(r.deed_id));
    s.memo = fmt::format("Native QV cash redemption instruction; expected_revision={}; expected_snapshot_digest={}",
                         r.expected_revision, bytes32_hex(r.expected_snapshot_digest));
    return s;
  }
  template <class Other>
  RpcActionSummary operator()(const Other&) const {
    return labelled("Other");
  }

  static RpcActionSummary with_lock(std::string type, std::string lock_id) {
    auto s = labelled(std::move(type));
    s.lock_id = std::move(lock_id);
    return s;
  }
  static RpcActionSummary with_amount(std::string type, std::string lock_id, std::uint64_t velkins) {
    auto s = with_lock(std::move(type), std::move(lock_id));
    set_amount(s, velkins);
    return s;
  }
};

}  // namespace

RpcTransactionSummary summarize_transaction(const dag::Vertex& vertex) {
  const Transaction& tx = vertex.transaction;
  RpcTransactionSummary r;
  r.tx_id.bytes = tx.tx_id.bytes;
  r.timestamp = tx.timestamp;
  r.from = tx.from;
  r.action_count = tx.actions.size();
  r.depth = vertex.depth;
  r.actions.reserve(tx.actions.size());
  const Summarize summarize{tx};
  for (const Action& a : tx.actions) r.actions.push_back(a.visit(summarize));
  for (const auto& s : r.actions) {
    // An empty memo counts as one.
    if (s.memo) {
      r.memo = s.memo;
      break;
    }
  }
  return r;
}

ReadResult<TxId> parse_tx_id(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected(read_invalid_params("invalid tx id: " + bytes.error().message()));
  if (bytes->size() != 32)
    return std::unexpected(read_invalid_params(
        "invalid tx id: " + crypto::HexError{crypto::HexError::Kind::InvalidStringLength, 0, 0}.message()));
  TxId id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

ReadError transaction_refused_for_store_fault() {
  return {code::kAdmission, std::string(kRefusedForStoreFaultText), std::nullopt};
}

ReadResult<std::optional<RpcTransactionSummary>> get_transaction(const state::StateDb& db, std::string_view tx_id) {
  const TxId id = TESMIR_TRY(parse_tx_id(tx_id));
  auto v = db.get_vertex(id);
  if (!v) return std::unexpected(read_internal(v.error()));
  if (!*v) {
    // Acknowledged, then let go unapplied for a fault of this node's store: the client is told
    // so, not that the node never heard of it.
    if (db.store_health().gave_up_on(id.bytes)) return std::unexpected(transaction_refused_for_store_fault());
    return std::optional<RpcTransactionSummary>{};
  }
  return std::optional<RpcTransactionSummary>(summarize_transaction(**v));
}

}  // namespace tesmir::rpc
