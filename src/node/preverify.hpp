#pragma once
// Signature verification ahead of the apply loop. A transaction's signatures are checked
// against the keys they carry on the runtime's worker threads while the transaction waits in
// the inbound channel; admission then takes those verdicts instead of verifying again (which
// keys the sender's policy accepts is still read from the state at admission). The apply loop
// never waits for a worker that has not started: it claims an unstarted slot and verifies
// itself, through the same function.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/signatures.hpp"
#include "core/transaction.hpp"

namespace tesmir::node {

class Runtime;

class VerdictSlot {
 public:
  VerdictSlot(std::shared_ptr<const Transaction> tx, const Bytes32& domain) : tx_(std::move(tx)), domain_(domain) {}
  // On a worker: works the verdicts out unless someone already has.
  void work();
  // In the apply loop: the verdicts, worked out here when no worker has started on them.
  const SignatureVerdicts& verdicts();

 private:
  enum State : int { Unclaimed, Running, Done };
  bool claim() {
    int expected = Unclaimed;
    return state_.compare_exchange_strong(expected, Running, std::memory_order_acq_rel);
  }
  void compute();

  std::shared_ptr<const Transaction> tx_;
  Bytes32 domain_;
  std::atomic<int> state_{Unclaimed};
  std::mutex m_;
  std::condition_variable cv_;
  SignatureVerdicts verdicts_;
};

// One item of the inbound transaction channel.
struct InboundTransaction {
  std::shared_ptr<const Transaction> tx;
  std::shared_ptr<VerdictSlot> verdicts;  // null: admission verifies itself
};

// An item without verification ahead.
InboundTransaction plain_inbound(Transaction tx);
// An item whose signatures are verified over `domain` on the runtime's workers from now on.
InboundTransaction preverified_inbound(Runtime& rt, Transaction tx, const Bytes32& domain);

}  // namespace tesmir::node
