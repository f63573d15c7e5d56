#pragma once
// The promise-chain anchor sweep: at most once a day of epoch time each non-empty chain is
// sealed with a digest over all its entries and the anchor before it, so every anchor
// commits to the whole chain and to every earlier anchor.
#include <atomic>
#include <cstdint>

#include "core/result.hpp"
#include "core/types.hpp"
#include "node/guardian_sweep.hpp"

namespace tesmir::records {
struct PromiseChainRecord;
}
namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::node {

inline constexpr std::uint64_t PROMISE_CHAIN_ANCHOR_INTERVAL_SECONDS = 86'400;

// BLAKE3 over the entry ids in stored order, then the previous anchor when there is one.
Bytes32 promise_chain_anchor(const records::PromiseChainRecord& chain);

// One pass: the number of chains anchored (and flushed), or the error that ended it.
Result<std::uint32_t> promise_chain_anchor_pass(engine::StateEngine& engine);
// The same pass, ended early once `stop` is raised: it looks at the stop at every row it
// scans and before every chain it writes, as the guardian pass does.
Result<SweepPass> promise_chain_anchor_pass(engine::StateEngine& engine, const std::atomic<bool>* stop);
// The pass as the task runs it: an error becomes the pass's warning. False when the stop
// ended it.
bool run_promise_chain_anchor_pass(engine::StateEngine& engine, const std::atomic<bool>* stop = nullptr);

}  // namespace tesmir::node
