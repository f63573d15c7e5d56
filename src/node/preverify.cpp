#include "node/preverify.hpp"

#include "node/runtime_impl.hpp"

namespace tesmir::node {

void VerdictSlot::compute() {
  SignatureVerdicts v = precompute_signature_verdicts(*tx_, domain_);
  {
    std::lock_guard lk(m_);
    verdicts_ = std::move(v);
    state_.store(Done, std::memory_order_release);
  }
  cv_.notify_all();
}

void VerdictSlot::work() {
  if (claim()) compute();
}

const SignatureVerdicts& VerdictSlot::verdicts() {
  if (claim()) {
    compute();
    return verdicts_;
  }
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return state_.load(std::memory_order_acquire) == Done; });
  return verdicts_;
}

InboundTransaction plain_inbound(Transaction tx) {
  return InboundTransaction{std::make_shared<const Transaction>(std::move(tx)), nullptr};
}

InboundTransaction preverified_inbound(Runtime& rt, Transaction tx, const Bytes32& domain) {
  auto shared = std::make_shared<const Transaction>(std::move(tx));
  auto slot = std::make_shared<VerdictSlot>(shared, domain);
  asio::post(rt.impl().workers, [slot] { slot->work(); });
  return InboundTransaction{std::move(shared), std::move(slot)};
}

}  // namespace tesmir::node
