// Savings: value moves between an account's spendable balance and its own savings lock, and
// nowhere else. A deposit leaves the balance through the one debit routine (a spend lock
// stops it) into the lock's pledged principal; a withdrawal takes principal first, then
// realized yield, and pays exactly that amount back to the same balance. The sum of the two
// never changes, so the supply moves between its balance and savings buckets only.
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "core/actions/instruments.hpp"
#include "core/int128.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/savings_custody.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/memos.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/instruments/family.hpp"
#include "state/families/instruments/texts.hpp"
#include "state/engine/services.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine {

namespace {

// The sealed limits, used while the governed tunables of the same names are absent.
constexpr u128 kDefaultMinDeposit = 100'000'000;
constexpr u128 kDefaultMaxSavings = 16'249'000'000;

// The chain's sealed savings switch as this family keeps it on the engine, with the
// genesis_params_root of the manifesto it was read from.
struct SealedSavingsSwitch {
  using tesmir_family_memo = SealedSavingsSwitch;
  std::optional<std::pair<Bytes32, bool>> read;
};

// The chain's savings switch, "savings_enabled": a named key of the chain's sealed copy of
// the parameters, the committed manifesto whose digest is the chain's genesis_params_root.
// Nothing writes it after genesis, so the answer is kept on the engine with the root it was
// read under, and a later deposit reads only the root. A store with neither (no chain was
// ever committed in it) and a manifesto without the key keep savings off; a manifesto that
// does not reproduce the root, or a switch that is not a JSON boolean, refuses the deposit
// rather than guess.
Result<bool> savings_enabled(const VerbCtx& c) {
  constexpr std::string_view kKey = "savings_enabled";
  auto root = TESMIR_TRY(c.view.meta("genesis_params_root"));
  std::optional<std::pair<Bytes32, bool>>* kept = c.memos ? &c.memos->of<SealedSavingsSwitch>()->read : nullptr;
  if (kept && *kept && root && root->size() == 32 && std::equal(root->begin(), root->end(), (*kept)->first.begin()))
    return (*kept)->second;
  auto manifesto = TESMIR_TRY(c.view.meta("genesis_manifesto"));
  if (!manifesto && !root) return false;
  const auto unreadable = [&](std::string why) {
    return fail(TesmirError::Storage(ErrorText(fmt::format("the sealed {} cannot be read: {}", kKey, why))));
  };
  if (!manifesto) return unreadable("the committed manifesto is missing");
  if (!root || root->size() != 32) return unreadable("the chain's genesis_params_root is missing");
  const Bytes32 digest = crypto::blake3(std::span<const std::uint8_t>(*manifesto));
  if (!std::equal(root->begin(), root->end(), digest.begin()))
    return unreadable("the committed manifesto does not reproduce the chain's genesis_params_root");
  auto doc = json::parse(meta_text(*manifesto));
  if (!doc || !doc->is_object()) return unreadable("the committed manifesto is not a JSON object");
  bool on = false;
  if (const json::Value* v = doc->find(kKey)) {
    if (!v->is_bool())
      return fail(TesmirError::Serialization(ErrorText(fmt::format(
          "{} is present in the sealed manifesto but is not a JSON boolean; refusing to guess whether savings are on",
          kKey))));
    on = v->as_bool();
  }
  if (kept) *kept = std::pair<Bytes32, bool>{digest, on};
  return on;
}

// A lock that holds nothing and binds nothing is no lock: an account that deposits and then
// withdraws everything is the account it was.
bool holds_nothing(const records::SavingsLock& l) {
  return l.mint_authority_pledged_velkins == 0 && l.shared_yield_velkins == 0 && l.proven_shard_bytes == 0 &&
         !l.storage_commitment;
}

Result<void> apply_savings_deposit(const VerbCtx& c, const CreateSavingsDeposit& a) {
  if (!TESMIR_TRY(savings_enabled(c)))
    return fail(TesmirError::FeatureNotActive(refusal_message<InstrumentsText::SavingsDepositsDisabled>()));
  // Value that could not be withdrawn again would be stranded in the lock.
  if (TESMIR_TRY(c.view.read<&is_verb_disabled>("WithdrawSavings")))
    return fail(refuse<InstrumentsText::SavingsDepositWithdrawalDisabled>());
  const u128 amount = a.amount_velkins;
  if (amount == 0) return fail(refuse<InstrumentsText::SavingsDepositNotPositive>());
  const u128 minimum = TESMIR_TRY(c.view.read<&meta_u128_or>("savings_min_deposit_velkins", kDefaultMinDeposit));
  if (amount < minimum) return fail(refuse<InstrumentsText::SavingsDepositBelowMinimum>(to_decimal(minimum)));
  // The cap bounds what the lock holds after the deposit, so that deposits in turn cannot pass it.
  const u128 cap = TESMIR_TRY(c.view.read<&meta_u128_or>("savings_max_velkins", kDefaultMaxSavings));
  records::SavingsLock lock = c.sender.savings_lock.value_or(records::SavingsLock{});
  const auto held = checked_add(lock.mint_authority_pledged_velkins, lock.shared_yield_velkins);
  if (!held) return fail(overflow("savings principal plus realized interest"));
  const auto after = checked_add(*held, amount);
  if (!after || *after > cap) return fail(refuse<InstrumentsText::SavingsDepositAboveCap>(to_decimal(cap)));
  TESMIR_TRY(c.staging.debit_with_funding_policy(c.sender, amount,
                                                 state::debit_route::OwnValue{"a savings deposit"}));
  // Cannot wrap: principal + yield + amount fitted above.
  lock.mint_authority_pledged_velkins += amount;
  c.sender.savings_lock = std::move(lock);
  logger::info("{}Savings deposit account={} amount={} savings={}", kLogTarget, c.sender.account_id.to_b58(),
               to_decimal(amount), to_decimal(*after));
  return {};
}

Result<void> apply_savings_withdrawal(const VerbCtx& c, const WithdrawSavings& a) {
  const std::optional<records::SavingsLock>& held = c.sender.savings_lock;
  if (!held || (held->mint_authority_pledged_velkins == 0 && held->shared_yield_velkins == 0))
    return fail(refuse<InstrumentsText::SavingsNothingToWithdraw>());
  records::SavingsLock lock = *held;
  TESMIR_TRY(withdraw_velkins(lock, u128{a.amount_velkins}));
  if (is_unreleasable(c.sender))
    return fail(refuse<InstrumentsText::SavingsWithdrawalUnreleasable>(c.sender.account_id.to_b58()));
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, a.amount_velkins, "savings withdrawal credit"));
  if (holds_nothing(lock)) c.sender.savings_lock.reset();
  else c.sender.savings_lock = std::move(lock);
  logger::info("{}Savings withdrawn account={} amount={}", kLogTarget, c.sender.account_id.to_b58(),
               a.amount_velkins);
  return {};
}

}  // namespace

VerbRows savings_bindings() {
  static const VerbBinding rows[] = {
      bind<CreateSavingsDeposit, apply_savings_deposit>(),
      bind<WithdrawSavings, apply_savings_withdrawal>(),
  };
  return rows;
}

}  // namespace tesmir::engine
