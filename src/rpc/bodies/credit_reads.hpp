#pragma once
// The reads of the credit instruments and of what hangs off a promise: invoices, credit
// lines, deposits and conditional payments with their wallet listings; ledger entries,
// identity and promise chains; draw requests, cached oracle prices, escalations, attestor
// failures, pool scores, authority grants and the reserve's capacity; partial releases and
// the oracle and promise triggers; the promise axioms and axiom consents. None takes a read
// guard: each reads the trees record by record beside the apply loop, so a walk that
// overlaps a commit may show some rows before it and some after.
//
// A failed store read is -32603 with the store's text, never null, an empty list or a
// shorter one; what the stored data itself lacks is answered as each read says (null, an
// empty list, a note in the answer). The listings walk a whole tree, hold only the rows they
// answer with, and are refused with -32008 as soon as those rows could not fit the answer.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/call.hpp"
#include "rpc/records/credit.hpp"

namespace tesmir {
class Clock;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

struct RpcServer;
class MethodRegistry;

// The store, and the wall clock the identity badge is judged against.
struct CreditDeps {
  const state::StateDb& db;
  const Clock& clock;
};
RpcResult<CreditDeps> credit_deps(const RpcServer& server);

inline constexpr std::size_t kCreditAnswerLimit = kMaxResponseBytes;

// ---- invoices, credit lines, deposits, conditional payments
// Point reads: null when nothing is stored under the id.
ReadResult<std::optional<RpcInvoice>> get_invoice(const state::StateDb& db, std::string_view invoice_id_hex);
ReadResult<std::optional<RpcCredit>> get_credit_authorization(const state::StateDb& db, std::string_view credit_id_hex);
ReadResult<std::optional<RpcDeposit>> get_deposit(const state::StateDb& db, std::string_view deposit_id_hex);
ReadResult<std::optional<RpcConditionalPayment>> get_conditional_payment(const state::StateDb& db,
                                                                         std::string_view type_v_id_hex);
// The live records in which the wallet's single key plays a part, in id order; [] for a
// wallet without an account or without a single key. One record that does not decode fails
// every call.
ReadResult<std::vector<RpcInvoice>> get_open_invoices(const state::StateDb& db, std::string_view wallet,
                                                      std::size_t answer_limit = kCreditAnswerLimit);
ReadResult<std::vector<RpcCredit>> get_open_credits(const state::StateDb& db, std::string_view wallet,
                                                    std::size_t answer_limit = kCreditAnswerLimit);
ReadResult<std::vector<RpcDeposit>> get_active_deposits(const state::StateDb& db, std::string_view wallet,
                                                        std::size_t answer_limit = kCreditAnswerLimit);
// Every deposit, whatever its status, naming the wallet's key as depositor or obligor. The
// walk's failure is answered before any fault of the wallet text; a wallet without a single
// key has the empty key, which matches only a deposit that stores an empty key.
ReadResult<std::vector<RpcDeposit>> get_deposits_by_wallet(const state::StateDb& db, std::string_view wallet,
                                                           std::size_t answer_limit = kCreditAnswerLimit);
ReadResult<RpcDrawRequests> get_pending_draw_requests(const state::StateDb& db,
                                                      std::size_t answer_limit = kCreditAnswerLimit);
// The cached price of the pair, the pair's text being the key byte for byte.
ReadResult<std::optional<RpcOraclePrice>> get_oracle_price(const state::StateDb& db, std::string_view pair);

// ---- escalations, attestor failures, pools, grants, reserve
// Keyed by the caller's text byte for byte; stored values that are not JSON read as null.
ReadResult<json::Value> get_escalation_status(const state::StateDb& db, std::string_view conditional_id);
ReadResult<json::Value> get_attestor_failures(const state::StateDb& db, std::size_t answer_limit = kCreditAnswerLimit);
ReadResult<json::Value> get_affected_policies(const state::StateDb& db, std::string_view group_id);
ReadResult<json::Value> get_pool_health_score(const state::StateDb& db, std::string_view pool_id);
// The grants naming the text as grantor or grantee (compared as text, never decoded).
ReadResult<json::Value> get_authority_grants(const state::StateDb& db, std::string_view wallet_b58,
                                             std::size_t answer_limit = kCreditAnswerLimit);
ReadResult<RpcReserveCapacity> get_qvgc_capacity(const state::StateDb& db,
                                                 std::size_t answer_limit = kCreditAnswerLimit);

// ---- ledger entries, identity, promise chains
// The entries the promise's index lists, in its order; an id without a stored entry is
// passed over, and a promise without a readable list has none.
ReadResult<std::vector<RpcLedgerEntry>> get_ledger_entries(const state::StateDb& db, std::string_view promise_id_hex,
                                                           std::size_t answer_limit = kCreditAnswerLimit);
// The identity index is keyed by the wallet's text byte for byte, never decoded.
ReadResult<std::vector<RpcLedgerEntry>> get_identity_history(const state::StateDb& db, std::string_view wallet_b58,
                                                             std::size_t answer_limit = kCreditAnswerLimit);
ReadResult<std::optional<RpcVerifiedIdentity>> get_verified_identity(const state::StateDb& db, const Clock& clock,
                                                                     std::string_view wallet_b58);
// Also the body of tesmir_getPromiseChainAnchors.
ReadResult<std::optional<RpcPromiseChain>> get_promise_chain(const state::StateDb& db, std::string_view promise_id_hex);
ReadResult<RpcPromiseAxioms> get_promise_axioms(const state::StateDb& db);
ReadResult<std::optional<RpcAxiomConsent>> get_axiom_consent(const state::StateDb& db, std::string_view lock_id,
                                                             std::string_view party_type);

// ---- releases and triggers of a lock
ReadResult<json::Value> get_partial_release_history(const state::StateDb& db, std::string_view lock_id);
ReadResult<json::Value> get_oracle_trigger_status(const state::StateDb& db, std::string_view lock_id);
ReadResult<std::optional<RpcPromiseTrigger>> get_promise_trigger_status(const state::StateDb& db,
                                                                        std::string_view lock_id);

// The 26 methods above.
void register_credit_reads(MethodRegistry& reg);

}  // namespace tesmir::rpc
