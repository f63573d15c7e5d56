// Unsecured deposits: the depositor hands the principal to the obligor at creation, and the
// obligor owes the total due fixed then (never a wrapped figure: a total that does not fit is
// refused). The record is the only claim: no value is held between creation and settlement.
// The staged-vault verbs of the same family are wired but refused.

#include "core/actions/instruments.hpp"
#include "core/int128.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/instruments/family.hpp"
#include "state/families/instruments/instrument_helpers.hpp"
#include "state/families/instruments/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/instruments/common.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"

namespace tesmir::engine {

namespace {

// Runs a deposit from creation through settlement or default, and refuses the staged-vault verbs.
// Creation computes the total due, moves the principal to the obligor and stores an Active record.
// Settlement takes exactly that total from the obligor and pays the depositor, while a default
// only changes the status once maturity and a grace period have passed. Settled and Defaulted are
// both final here: neither can be settled afterwards, and auto-renew can be switched on an Active
// deposit alone. The verbs that work on an existing deposit load it through read_deposit.
constexpr std::uint64_t kMinTerm = 86'400;
// 315,360,000 seconds is 3,650 days, or ten years of 365 days; the shortest term is one day.
constexpr std::uint64_t kMaxTerm = 315'360'000;
// Used when the chain's metadata sets no maximum. In basis points, 100,000 is a rate of 1,000
// percent.
constexpr u128 kDefaultMaxRate = 100'000;

// Compounding periods in a year. No value means simple interest, so the default case must stay in
// step with name_of, which calls the same case "Simple".
std::optional<std::uint64_t> periods_of(Compounding c) {
  switch (c) {
    case Compounding::Daily: return 365;
    case Compounding::Monthly: return 12;
    case Compounding::Annually: return 1;
    default: return std::nullopt;
  }
}

std::string_view name_of(Compounding c) {
  switch (c) {
    case Compounding::Daily: return "Daily";
    case Compounding::Monthly: return "Monthly";
    case Compounding::Annually: return "Annually";
    default: return "Simple";
  }
}

Result<void> apply_create_deposit(const VerbCtx& c, const CreateDepositAction& a) {
  TESMIR_TRY(sender_key_admitted(c, a.depositor_pubkey));
  if (a.term_seconds < kMinTerm || a.term_seconds > kMaxTerm) return fail(TesmirError::DepositTermOutOfRange());
  // The limit is read as 128 bits and the rate is widened to match, so a large configured limit is
  // not cut down before the comparison.
  const u128 max_rate = TESMIR_TRY(c.view.read<&meta_u128_or>("deposit_max_rate_basis_points", kDefaultMaxRate));
  if (u128{a.rate_basis_points} > max_rate) return fail(TesmirError::DepositRateTooHigh());
  if (TESMIR_TRY(c.view.read<&state::get_deposit>(a.deposit_id)))
    return fail(TesmirError::DepositDuplicate(ErrorText(hex(a.deposit_id))));
  // Computed before any value moves, so terms whose total does not fit are refused while the
  // depositor still has the principal.
  const auto total_due =
      deposit_total_due(a.principal_velkins, a.rate_basis_points, a.term_seconds, periods_of(a.compounding));
  if (!total_due) return fail(overflow("deposit total due"));
  const AccountId obligor = account_id_of(a.obligor_pubkey);
  TESMIR_TRY(c.view.read<&check_account_creation_minimum>(obligor, a.principal_velkins));
  // With the depositor's Protected Send on, the principal waits in a pending send that pays
  // the obligor when the delay ends.
  const state::debit_route::TypeK route{c.site.tx_id, c.site.action_index, obligor,
                                        records::type_k_completion::CreditAccount{}, as_record_time(c.site.chain_now)};
  // The result tells whether the principal was put into a pending send instead of leaving for the
  // obligor at once.
  const bool deferred =
      TESMIR_TRY(c.staging.debit_with_funding_policy(c.sender, a.principal_velkins, route));
  // Crediting a deferred debit as well would pay the obligor twice: once now and once when the
  // pending send completes.
  if (!deferred)
    TESMIR_TRY(credit_counterparty(c, obligor, a.principal_velkins, InstrumentsText::DepositObligorUnreleasable,
                                   "deposit create obligor credit addition"));
  const std::uint64_t now = as_record_time(c.site.chain_time);
  records::DepositRecord d;
  d.deposit_id = a.deposit_id;
  d.depositor_pubkey = a.depositor_pubkey;
  d.obligor_pubkey = a.obligor_pubkey;
  d.principal_velkins = a.principal_velkins;
  d.rate_basis_points = a.rate_basis_points;
  d.term_seconds = a.term_seconds;
  d.compounding = std::string(name_of(a.compounding));
  d.maturity_timestamp = now + a.term_seconds;  // ten years past a signed time cannot wrap
  d.total_due_velkins = *total_due;
  d.penalty_basis_points = a.penalty_basis_points;
  d.status = DepositStatus::Active;
  d.created_at = now;
  d.auto_renew = false;
  TESMIR_TRY(c.staging.write_now<&state::put_deposit>(d));
  logger::info("{}Deposit created deposit_id={} total_due={}", kLogTarget, hex(a.deposit_id), *total_due);
  return {};
}

// Turns a missing deposit into a DepositNotFound refusal, so callers always go on with a real
// record. The status is left for them to check, since each accepts different ones.
Result<records::DepositRecord> read_deposit(const VerbCtx& c, const Bytes32& id) {
  auto d = TESMIR_TRY(c.view.read<&state::get_deposit>(id));
  if (!d) return fail(TesmirError::DepositNotFound(ErrorText(hex(id))));
  return std::move(*d);
}

// Only the obligor can settle, in one payment of the exact total: if 1,100 is due, both 1,099 and
// 1,101 are refused. The maturity time is not consulted, so settling early is possible and costs
// the same.
Result<void> apply_settle_deposit(const VerbCtx& c, const SettleDepositAction& a) {
  const records::DepositRecord d = TESMIR_TRY(read_deposit(c, a.deposit_id));
  if (d.status == DepositStatus::Settled || d.status == DepositStatus::Defaulted)
    return fail(TesmirError::DepositNotSettleable());
  if (a.amount_velkins != d.total_due_velkins) return fail(TesmirError::DepositAmountMismatch());
  if (account_id_of(d.obligor_pubkey) != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.amount_velkins, state::debit_route::ToParty{"a deposit settlement", c.site.chain_now}));
  TESMIR_TRY(credit_counterparty(c, account_id_of(d.depositor_pubkey), a.amount_velkins,
                                 InstrumentsText::DepositDepositorUnreleasable, "deposit settle depositor credit addition"));
  const std::uint64_t now = as_record_time(c.site.chain_time);
  // Comes after both balance changes, so a failed debit or credit returns before the deposit is
  // marked Settled.
  TESMIR_TRY(c.staging.write_now<&state::update_deposit>(a.deposit_id, DepositStatus::Settled, now));
  logger::info("{}Deposit settled deposit_id={}", kLogTarget, hex(a.deposit_id));
  return {};
}

Result<void> apply_deposit_default(const VerbCtx& c, const DepositDefault& a) {
  const records::DepositRecord d = TESMIR_TRY(read_deposit(c, a.deposit_id));
  if (d.status == DepositStatus::Settled) return fail(refuse<InstrumentsText::DepositDefaultSettled>());
  // Declaring a default twice succeeds without another write, whereas a settled deposit is
  // refused.
  if (d.status == DepositStatus::Defaulted) return {};
  const std::string sender = c.sender.account_id.to_b58();
  // Either side may declare the default, the depositor or the obligor.
  if (sender != account_id_of(d.depositor_pubkey).to_b58() && sender != account_id_of(d.obligor_pubkey).to_b58())
    return fail(refuse<InstrumentsText::DepositDefaultNotParty>());
  const u128 grace = TESMIR_TRY(c.view.read<&meta_u128_or>("deposit_grace_period_seconds", DEPOSIT_GRACE_DEFAULT_SECS));
  // Added in 128 bits because the configured grace is that wide. With maturity 1000 and grace 500,
  // a call at 1400 is refused with 100 seconds to go, and one at 1500 passes.
  const u128 may_default_at = u128{d.maturity_timestamp} + grace;
  const u128 now = as_record_time(c.site.chain_time);
  if (now < may_default_at) return fail(refuse<InstrumentsText::DepositDefaultTooEarly>(to_decimal(may_default_at - now)));
  // No value moves, and no settlement time is passed because nothing was paid.
  TESMIR_TRY(c.staging.write_now<&state::update_deposit>(a.deposit_id, DepositStatus::Defaulted, std::nullopt));
  logger::info("{}[DEPOSIT DEFAULT] Declared by party deposit_id={}", kLogTarget, hex(a.deposit_id));
  return {};
}

Result<void> apply_deposit_set_auto_renew(const VerbCtx& c, const DepositSetAutoRenew& a) {
  records::DepositRecord d = TESMIR_TRY(read_deposit(c, a.deposit_id));
  if (d.status != DepositStatus::Active) return fail(TesmirError::DepositNotActive());
  if (account_id_of(d.depositor_pubkey) != c.sender.account_id) return fail(TesmirError::DepositNotDepositor());
  // Changes one field of the loaded record and writes the whole record back, so every other term
  // must pass through untouched.
  d.auto_renew = a.auto_renew;
  TESMIR_TRY(c.staging.write_now<&state::put_deposit>(d));
  logger::info("{}Deposit auto-renew toggled deposit_id={} auto_renew={}", kLogTarget, hex(a.deposit_id), a.auto_renew);
  return {};
}

// One template serves both vault verbs. It ignores its arguments and refuses, which gives the
// caller a clear reason instead of an unknown verb.
template <class A>
Result<void> apply_staged_vault(const VerbCtx&, const A&) {
  return fail(TesmirError::FeatureNotActive(refusal_message<InstrumentsText::StagedVaultNotActivated>()));
}

}  // namespace

VerbRows deposit_bindings() {
  static const VerbBinding rows[] = {
      bind<CreateDepositAction, apply_create_deposit>(),
      bind<SettleDepositAction, apply_settle_deposit>(),
      bind<DepositDefault, apply_deposit_default>(),
      bind<DepositSetAutoRenew, apply_deposit_set_auto_renew>(),
      bind<StagedVaultDeposit, apply_staged_vault<StagedVaultDeposit>>(),
      bind<StagedVaultWithdraw, apply_staged_vault<StagedVaultWithdraw>>(),
  };
  return rows;
}

}  // namespace tesmir::engine
