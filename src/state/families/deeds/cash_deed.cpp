// The native QV cash deed: a funding moves value from the grantor's balance into the deed's
// counted reserve, and the one redemption moves all of it to the fixed beneficiary; at every
// commit the value is in exactly one place, and the reserve equals the ledger's liabilities.
// Every figure and transition comes from the cash planner; this handler supplies what the
// planner cannot prove (the sender, its real balance, the committed prior ledger), refuses a
// plan that asks for anything but its one offset, performs that offset on the real account
// and stores the planned candidate inside the transaction's bracket.
#include "state/families/deeds/cash_deed.hpp"

#include <algorithm>
#include <limits>

#include "core/actions/deeds.hpp"
#include "core/auth_policy.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "native_qv_cash/cash.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/refusals.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/engine/services.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/cash_deeds.hpp"

namespace tesmir::engine {

namespace cash = native_qv_cash;

namespace {

constexpr std::string_view kFundingLabel = "native QV deed funding";
constexpr std::string_view kM4FundingLabel = "native QV funding";

enum class Form : std::uint8_t { Plain, M4 };

Result<bool> funding_policy_debit(Staging& staging, records::Account& sender, u128 amount, std::int64_t now) {
  // A direct debit into the deed: value that may never be rerouted into a delayed send.
  return staging.debit_with_funding_policy(sender, amount, state::debit_route::ToParty{kFundingLabel, now});
}

template <class T>
Result<T> planned(cash::Outcome<T> r) {
  if (!r) return fail(cash_error_text(r.error()));
  return std::move(*r);
}

// The stored key cannot sign: a single key that is present and all zero bytes. An empty key
// (an account opened by a credit) passes here.
bool unsignable(const records::Account& a) {
  const auto* single = std::get_if<auth_policy::SingleSig>(&a.auth_policy);
  return single && !single->public_key.empty() &&
         std::ranges::all_of(single->public_key, [](std::uint8_t b) { return b == 0; });
}

Result<void> fund(const VerbCtx& c, const Bytes32& chain, const NativeQvDeedFunding& f, Form form) {
  records::Account& sender = c.sender;
  const std::int64_t now = c.site.chain_now;
  if (TESMIR_TRY(is_spend_locked(sender.lock_marker))) return fail(TesmirError::AccountLocked());
  if (sender.type_k_enabled) return fail(refuse<DeedsText::NativeQvDeedProtectedSend>());
  const cash::Identity identity{chain, c.tx.tx_id.bytes};
  if (TESMIR_TRY(c.view.read<&state::load_committed_native_deed>(identity)))
    return fail(refuse<DeedsText::NativeQvDeedExists>());
  // Before the beneficiary's account is read: a pool holds value that no key releases.
  if (is_protocol_pool_account(f.beneficiary)) return fail(refuse<DeedsText::NativeQvDeedPoolBeneficiary>());
  auto beneficiary = TESMIR_TRY(c.view.stored_account(f.beneficiary));
  // Only the beneficiary may redeem, and only with its stored key: a deed for an id that has
  // no account, or whose key cannot sign, would lock its reserve for good.
  if (!beneficiary) return fail(TesmirError::UnknownAccount(ErrorText(f.beneficiary.to_b58())));
  if (unsignable(*beneficiary)) return fail(refuse<DeedsText::NativeQvDeedUnsignableBeneficiary>());

  const cash::Ledger empty = TESMIR_TRY(planned(cash::Ledger::empty(identity)));
  const cash::GrantTerms grant{sender.account_id.bytes, f.beneficiary.bytes, f.maturity, f.policy_commitment};
  const cash::NativeDebitPlan debit =
      TESMIR_TRY(planned(cash::NativeDebitPlan::prepare(sender.account_id.bytes, sender.balance, f.amount_velkins)));
  auto plan = TESMIR_TRY(planned(empty.prepare_funding(0, cash::Execution{c.tx.tx_id.bytes, now}, grant, debit)));
  if (!is_plain_funding_plan(plan, identity, grant, debit)) return fail(refuse<DeedsText::NativeFundingPlanUnsupported>());
  const u128 balance_after = debit.balances().second;
  const cash::Ledger candidate =
      TESMIR_TRY(planned(cash::CashTransitionPlan::into_candidate_if_base_matches(std::move(plan), empty)));

  if (form == Form::Plain)
    TESMIR_TRY(debit_native_qv_funding(c.staging, sender, f.amount_velkins, now, nullptr));
  else
    TESMIR_TRY(debit_native_qv_funding_m4(c.staging, sender, f.amount_velkins, now, nullptr));
  if (sender.balance != balance_after) return fail(refuse<DeedsText::NativeFundingDebitDiffers>());
  // The funded amount is credited to no one: it lives in the deed's reserve.
  return c.staging.write_now<&state::store_native_qv_deed>(candidate);
}

Result<void> redeem(const VerbCtx& c, const Bytes32& chain, const NativeQvDeedRedemption& r) {
  records::Account& sender = c.sender;
  const cash::Identity identity{chain, r.deed_id};
  auto committed = TESMIR_TRY(c.view.read<&state::load_committed_native_deed>(identity));
  if (!committed) return fail(refuse<DeedsText::NativeQvDeedMissing>());
  const cash::Ledger& ledger = committed->ledger;
  // The expectation is a concurrency token: it proves what the redeemer reviewed, not who it is.
  if (ledger.revision() != r.expected_revision || committed->snapshot_digest != r.expected_snapshot_digest)
    return fail(refuse<DeedsText::NativeQvDeedStateChanged>());
  if (!ledger.grant()) return fail(TesmirError::Storage(refusal_message<DeedsText::NativeQVFundingProvenanceMissing>()));
  // Only the fixed beneficiary redeems; the grantor cannot.
  if (ledger.grant()->beneficiary != sender.account_id.bytes) return fail(TesmirError::InvalidSignature());

  auto plan = TESMIR_TRY(
      planned(ledger.prepare_cash_redemption(ledger.revision(), cash::Execution{c.tx.tx_id.bytes, c.site.chain_now})));
  if (!is_plain_redemption_plan(plan, sender.account_id.bytes, committed->reserve))
    return fail(refuse<DeedsText::NativeRedemptionPlanUnsupported>());
  const cash::Ledger candidate =
      TESMIR_TRY(planned(cash::CashTransitionPlan::into_candidate_if_base_matches(std::move(plan), ledger)));

  const u128 credited_reserve = TESMIR_TRY(credited(sender.balance, committed->reserve, "native QV deed beneficiary credit"));
  // The strategy deed's fee reserve goes to the beneficiary with the deed's own; a non-zero one
  // is zeroed at once.
  const u128 remainder = TESMIR_TRY(c.view.read<&deeds::read_fee_reserve>(chain, r.deed_id)).value_or(0);
  if (remainder != 0)
    TESMIR_TRY(c.staging.put_meta_bytes_now(state::fee_reserve_key_v2(chain, r.deed_id), deeds::encode_fee_reserve(0)));
  u128 balance = credited_reserve;
  if (remainder != 0) balance = TESMIR_TRY(credited(balance, remainder, "native reference v2 fee reserve remainder"));
  TESMIR_TRY(c.staging.write_now<&state::store_native_qv_deed>(candidate));
  sender.balance = balance;
  return {};
}

Result<void> apply(const VerbCtx& c, Form form) {
  const Transaction& tx = c.tx;
  // Admission states the same two conditions; the handler holds to them on its own.
  for (const Action& a : tx.actions) {
    if (!a.holds<NativeQvDeedFund>() && !a.holds<NativeQvDeedRedeem>()) continue;
    if (tx.actions.size() > 1) return fail(refuse<Refusal::NativeQvDeedNotSoleAction>());
    if (tx.nonce == std::numeric_limits<Nonce>::max()) return fail(refuse<Refusal::NativeQvDeedNonceExhausted>());
    break;
  }
  TESMIR_TRY(c.staging.require_bracket());
  const Bytes32 chain = TESMIR_TRY(c.view.read<&state::committed_chain_identity>());
  if (c.sender.account_id != tx.from) return fail(TesmirError::InvalidSignature());
  if (const auto* f = c.action.get_if<NativeQvDeedFund>()) return fund(c, chain, f->funding, form);
  if (const auto* r = c.action.get_if<NativeQvDeedRedeem>()) return redeem(c, chain, r->redemption);
  return fail(refuse<DeedsText::NotNativeQvCashAction>());
}

}  // namespace

TesmirError cash_error_text(cash::Error e) { return TesmirError::Other(ErrorText(std::string(cash::error_name(e)))); }

VerbResult apply_native_qv_deed(const VerbCtx& c) { return apply(c, Form::Plain); }
VerbResult apply_native_qv_deed_m4(const VerbCtx& c) { return apply(c, Form::M4); }

VerbResult debit_native_qv_funding(Staging& staging, records::Account& sender, u128 amount, std::int64_t now,
                                   FundingDebit debit) {
  const bool rerouted = TESMIR_TRY((debit ? debit : funding_policy_debit)(staging, sender, amount, now));
  if (rerouted) return fail(refuse<DeedsText::NativeFundingProtectedRouting>());
  return {};
}

VerbResult debit_native_qv_funding_m4(Staging& staging, records::Account& sender, u128 amount, std::int64_t now,
                                      FundingDebit debit) {
  if (amount == 0) return {};
  const bool rerouted = TESMIR_TRY((debit ? debit : funding_policy_debit)(staging, sender, amount, now));
  if (rerouted) return fail(refuse<DeedsText::NativeFundingM4ProtectedRouting>(kM4FundingLabel));
  return {};
}

bool is_plain_funding_plan(const cash::CashTransitionPlan& plan, const cash::Identity& identity,
                           const cash::GrantTerms& grant, const cash::NativeDebitPlan& debit) {
  const std::vector<cash::AuthorityRequirement> required = {cash::requirement::GrantorAuthorization{grant.grantor, grant},
                                                            cash::requirement::NativeDebit{identity, debit}};
  return plan.native_debits() == std::vector<cash::NativeDebitPlan>{debit} && plan.suspense_debits().empty() &&
         plan.clocked_suspense_debits().empty() && plan.native_credits().empty() && plan.requirements() == required;
}

bool is_plain_redemption_plan(const cash::CashTransitionPlan& plan, const Id32& beneficiary, u128 committed_reserve) {
  const std::vector<cash::NativeCreditPlan> credit = {cash::NativeCreditPlan{beneficiary, committed_reserve}};
  const std::vector<cash::AuthorityRequirement> required = {cash::requirement::BeneficiaryAuthorization{beneficiary}};
  return plan.native_credits() == credit && plan.native_debits().empty() && plan.suspense_debits().empty() &&
         plan.clocked_suspense_debits().empty() && plan.requirements() == required;
}

}  // namespace tesmir::engine
