#include "rpc/records/account.hpp"

#include "core/actions/authority.hpp"

namespace tesmir::rpc {

AuthPolicyView AuthPolicyView::from(const AuthPolicy& policy) {
  struct Visit {
    AuthPolicyView operator()(const auth_policy::SingleSig& p) const {
      SingleSigPolicyView v;
      v.public_key_hex.bytes = p.public_key;
      return {v};
    }
    AuthPolicyView operator()(const auth_policy::MultiSig& p) const {
      MultiSigPolicyView v;
      for (const auto& k : p.public_keys) v.public_keys_hex.push_back({k});
      v.spend_threshold = p.spend_threshold;
      v.admin_threshold = p.admin_threshold;
      return {v};
    }
    AuthPolicyView operator()(const auth_policy::Group& p) const {
      GroupPolicyView v;
      v.group_id.bytes = p.group_id;
      return {v};
    }
    AuthPolicyView operator()(const auth_policy::HybridSig& p) const {
      HybridSigPolicyView v;
      v.public_key_hex.bytes = p.public_key;
      v.classical_public_key_hex.bytes = Bytes(p.classical.begin(), p.classical.end());
      return {v};
    }
  };
  return std::visit(Visit{}, policy);
}

}  // namespace tesmir::rpc

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::TypeKPendingSendView)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcAccount)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcAccountPositions)
