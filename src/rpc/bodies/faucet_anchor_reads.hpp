#pragma once
// The reads of faucets, savings and bound anchors: the proof of work an account's birth and a
// faucet claim must show, the public faucets, an account's savings lock, the bound anchors an
// account takes part in and whether the anchor exit rules are in force. Plain functions over
// the store and, where the answer is the engine's, the state engine; none writes and none
// takes a read guard, so a read that overlaps a commit may join records from either side.
//
// A failed store read is -32603 with the store's text, never null, an empty list or a
// shorter one; what the stored records themselves lack is answered as each read says (an
// anchor record that is gone or not JSON is passed over: its index row may outlive it).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/call.hpp"
#include "rpc/records/faucet_anchor.hpp"

namespace tesmir::state {
class StateDb;
}
namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::rpc {

struct RpcServer;
class MethodRegistry;

// The store, and the node's engine when it has one, with the lock every body that asks the
// engine holds around its questions.
struct FaucetAnchorDeps {
  const state::StateDb& db;
  const engine::StateEngine* engine = nullptr;
  std::mutex* engine_mutex = nullptr;
};
RpcResult<FaucetAnchorDeps> faucet_anchor_deps(const RpcServer& server);

inline constexpr std::size_t kAnchorAnswerLimit = kMaxResponseBytes;

// ---- bound anchors
enum class AnchorListForm { WithoutExitRules, WithExitRules };
// The anchors the index "anchor_by_account:{account}:" lists under the account text, one per
// anchor id in ascending order, each joined with its lock and exit view. The listing holds
// only the records it answers with, written in `form`, and is refused with -32008 once they
// could not fit `answer_limit`.
ReadResult<std::vector<RpcBoundAnchor>> list_bound_anchors_by_account(const state::StateDb& db,
                                                                      std::string_view account,
                                                                      AnchorListForm form,
                                                                      std::size_t answer_limit = kAnchorAnswerLimit);
// The account's anchors newest first; the first version without the exit members.
ReadResult<std::vector<RpcBoundAnchor>> get_anchors_by_wallet(const state::StateDb& db, std::string_view account_id,
                                                              AnchorListForm form,
                                                              std::size_t answer_limit = kAnchorAnswerLimit);
ReadResult<RpcAnchorExitRules> get_bound_anchor_exit_rules(const FaucetAnchorDeps& d);

// ---- faucets and births
// The dispense parameters' evaluation rule at one pool level: how many zone thresholds the
// pool lies below, and the evaluations a claim must show.
struct DispenseWork {
  std::uint64_t zone = 0;
  std::uint64_t evals_required = 0;
};
DispenseWork dispense_work(std::uint64_t pool_balance, std::uint64_t high_water_mark,
                           std::span<const std::uint64_t> zone_thresholds_bps, std::uint64_t evals_base,
                           std::uint64_t evals_ceiling);

ReadResult<RpcBirthRequirement> get_birth_requirement(const FaucetAnchorDeps& d);
ReadResult<RpcFaucetDispenseRequirement> get_faucet_dispense_requirement(const FaucetAnchorDeps& d,
                                                                         std::string_view faucet_id);
ReadResult<std::vector<RpcPublicFaucet>> list_public_faucets(const FaucetAnchorDeps& d);

// ---- savings
// A general JSON object (written in ascending member order); an id without an account gives
// the nine members of the reduced answer.
ReadResult<json::Value> get_savings_balance(const state::StateDb& db, std::string_view wallet_b58);

// The seven methods above.
void register_faucet_anchor_reads(MethodRegistry& reg);

}  // namespace tesmir::rpc
