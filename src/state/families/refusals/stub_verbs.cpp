// Verbs whose feature this ledger has not opened: the oracle price submission and the agent
// registry. They refuse every instance and write nothing, so no value can enter a registry
// that has no exit yet.
#include <string>

#include "core/actions/refusals.hpp"
#include "core/result.hpp"
#include "state/engine/verb.hpp"
#include "state/families/refusals/family.hpp"

namespace tesmir::engine {

namespace {

TesmirError not_active(std::string_view text) { return TesmirError::FeatureNotActive(ErrorText(std::string(text))); }

constexpr std::string_view kOracleText = "Oracle price submission not yet active (post-cut activation)";
constexpr std::string_view kAgentText = "Agent actions are not yet active";

template <class A>
VerbResult refuse_oracle(const VerbCtx&, const A&) {
  return fail(not_active(kOracleText));
}
template <class A>
VerbResult refuse_agent(const VerbCtx&, const A&) {
  return fail(not_active(kAgentText));
}

}  // namespace

VerbRows stub_verbs_bindings() {
  static const VerbBinding rows[] = {
      bind<SubmitOraclePrice, refuse_oracle<SubmitOraclePrice>>(),
      bind<AgentRegister, refuse_agent<AgentRegister>>(),
      bind<AgentCodeUpdate, refuse_agent<AgentCodeUpdate>>(),
      bind<AgentLoanRequest, refuse_agent<AgentLoanRequest>>(),
  };
  return rows;
}

}  // namespace tesmir::engine
