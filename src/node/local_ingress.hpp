#pragma once
// Local ingress: carries the transactions submitted on this node from the node tx pipeline to
// the apply loop, holding those dated ahead of the device clock in its own time quarantine
// until the clock catches up (released every 30 seconds and before each new transaction).
// It refuses nothing and checks nothing; the signatures of what it forwards are verified on
// the workers ahead of the apply loop. Ends, discarding what its quarantine holds, when every
// sender of the pipeline is gone.
#include <cstdint>

#include "core/transaction.hpp"
#include "core/channel.hpp"
#include "node/preverify.hpp"

namespace tesmir {
class Clock;
}

namespace tesmir::node {

class Runtime;

inline constexpr std::uint64_t LOCAL_INGRESS_RELEASE_SECS = 30;

struct LocalIngress {
  Receiver<Transaction> pipeline;
  Sender<InboundTransaction> inbound;
  std::uint32_t skew_secs = 300;
  Bytes32 signing_domain{};  // the chain domain the signatures are verified over ahead
  const Clock* clock = nullptr;  // the device clock; the system clock when null
};

// Starts the task, detached.
void spawn_local_ingress(Runtime& rt, LocalIngress ingress);

}  // namespace tesmir::node
