// The frame of the native verbs: each command reaches the work that owns it in a fixed order
// of gates, and a refused gate leaves the state as it was. The deed shell's gates are read
// at the chain clock, the time every native rule compares with.
#include "state/families/deeds/verbs.hpp"

#include "core/actions/deeds.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/deeds/family.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/deeds/cash_deed.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/records/deeds/engine_records.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::engine {

std::expected<bool, TesmirError> strategy_command_version(Payload payload) {
  if (payload.size() < 2) return fail(refuse<DeedsText::StrategyCommandTooShort>(std::to_string(payload.size())));
  const unsigned version = payload[0] | (static_cast<unsigned>(payload[1]) << 8);
  if (version == 1) return false;
  if (version == 2) return true;
  return fail(refuse<DeedsText::StrategyCommandVersionUnsupported>(std::to_string(version)));
}

namespace {

Result<void> apply_portfolio(const VerbCtx& c) {
  const Bytes32 chain = TESMIR_TRY(c.view.read<&state::committed_chain_identity>());
  return apply_anchor_portfolio(c, chain);
}
Result<void> apply_portfolio_execute(const VerbCtx& c, const AnchorPortfolioExecute&) { return apply_portfolio(c); }
Result<void> apply_portfolio_exit(const VerbCtx& c, const AnchorPortfolioExit&) { return apply_portfolio(c); }

Result<void> apply_fund(const VerbCtx& c, const NativeQvDeedFund& a) {
  const NativeQvDeedFunding& f = a.funding;
  // The deed opens no account, but the rule of a credit that would is read first, as for
  // every value sent to an id.
  TESMIR_TRY(c.view.read<&check_account_creation_minimum>(f.beneficiary, f.amount_velkins));
  const ClassifiedFunding route = TESMIR_TRY(classify_native_qv_funding(c, f));
  switch (route.route) {
    case FundingRoute::Posted:
      return fund_strategy_deed(c, f, *route.posted);
    case FundingRoute::PostedPlain:
      return fund_from_posted_plain(c, f, *route.plain);
    case FundingRoute::NotPosted:
      break;
  }
  // Once the deed shell is open (by latch or by its slot) every funding names a posting.
  if (TESMIR_TRY(c.view.read<&state::deed_shell_active_latched>(c.site.chain_now)))
    return fail(refuse<DeedsText::MandateNotPosted>(hex(f.policy_commitment)));
  return apply_native_qv_deed(c);
}

Result<void> apply_redeem(const VerbCtx& c, const NativeQvDeedRedeem&) { return apply_native_qv_deed(c); }

Result<void> apply_strategy_record(const VerbCtx& c, const NativeReferenceStrategyRecord& a) {
  const Payload payload(a.payload);
  const std::int64_t now = c.site.chain_now;
  bool second_form = TESMIR_TRY(c.view.read<&state::deed_shell_active>(now));
  if (!second_form) second_form = TESMIR_TRY(c.view.read<&names_existing_m4_deed>(payload));
  if (!second_form && is_post_plain_command(payload))
    second_form = TESMIR_TRY(c.view.read<&state::deed_shell_active_latched>(now));
  if (second_form) {
    if (TESMIR_TRY(strategy_command_version(payload))) return apply_strategy_command_v2(c, payload);
  }
  return apply_native_strategy_record(c, payload);
}

}  // namespace

VerbRows deed_verbs_bindings() {
  static const VerbBinding rows[] = {
      bind<AnchorPortfolioExecute, apply_portfolio_execute>(),
      bind<AnchorPortfolioExit, apply_portfolio_exit>(),
      bind<NativeQvDeedFund, apply_fund>(),
      bind<NativeQvDeedRedeem, apply_redeem>(),
      bind<NativeReferenceStrategyRecord, apply_strategy_record>(),
  };
  return rows;
}

}  // namespace tesmir::engine
