// The faucet, savings and bound-anchor reads in the method table. None takes a read guard;
// the anchor listings walk an account's index and the requirements walk the tips' ancestry
// for the layer-1 difficulty, so those run on the blocking pool. Both anchor listings are one
// body: the first version answers without the exit members.
#include "rpc/bodies/faucet_anchor_reads.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::rpc {

RpcResult<FaucetAnchorDeps> faucet_anchor_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(internal_error("state database not attached"));
  return FaucetAnchorDeps{*s.db, s.engine.get(), s.engine_mutex.get()};
}

void register_faucet_anchor_reads(MethodRegistry& reg) {
  using Text = const std::string&;
  using D = const FaucetAnchorDeps&;
  constexpr BodyOptions walk{.blocking = true};
  auto g = reg.group(&faucet_anchor_deps);

  g.add<std::string>(
      Method::tesmir_getAnchorsByWallet,
      [](D d, Text account) { return get_anchors_by_wallet(d.db, account, AnchorListForm::WithoutExitRules); }, walk);
  g.add<std::string>(
      Method::tesmir_getAnchorsByWalletV2,
      [](D d, Text account) { return get_anchors_by_wallet(d.db, account, AnchorListForm::WithExitRules); }, walk);
  g.add<>(Method::tesmir_getBoundAnchorExitRules, [](D d) { return get_bound_anchor_exit_rules(d); });
  g.add<std::string>(Method::tesmir_getFaucetDispenseRequirement,
                     [](D d, Text faucet_id) { return get_faucet_dispense_requirement(d, faucet_id); }, walk);
  g.add<>(Method::tesmir_getBirthRequirement, [](D d) { return get_birth_requirement(d); }, walk);
  g.add<>(Method::tesmir_listPublicFaucets, [](D d) { return list_public_faucets(d); }, walk);
  g.add<std::string>(Method::tesmir_getSavingsBalance, [](D d, Text wallet) { return get_savings_balance(d.db, wallet); });
}

}  // namespace tesmir::rpc
