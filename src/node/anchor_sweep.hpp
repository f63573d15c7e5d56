#pragma once
// The promise-chain anchor sweep: at most once a day of epoch time each non-empty chain is
// sealed with a digest over all its entries and the anchor before it, so every anchor
// commits to the whole chain and to every earlier anchor.
#include <cstdint>

#include "core/result.hpp"
#include "core/types.hpp"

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
// The pass as the task runs it: an error becomes the pass's warning.
void run_promise_chain_anchor_pass(engine::StateEngine& engine);

}  // namespace tesmir::node
