#pragma once
// The operator submit lane: the one road by which the node submits transactions it signs with
// the operator key (on-chain heartbeats, auto-enrolment). A submission builds the whole
// transaction on fresh state, hands it to the node tx pipeline (waiting for room) and waits
// until the operator account shows it applied; one that did not apply in time is rebuilt on
// a fresh nonce at once, three attempts at most. Submissions run one at a time, whoever
// makes them, and none is made once the node has latched a supply halt. Task code only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "node/fleet_state.hpp"
#include "node/task_clock.hpp"
#include "state/engine/latches.hpp"

namespace tesmir::node {


inline constexpr std::string_view kSubmitLaneTarget = "tesmir_node::fleet_comms::submit_lane";
inline constexpr int kLaneAttempts = 3;

// What a caller may put in place of the lane's standard build, for one attempt, once the
// parents are chosen: the actions, the timestamp and (when set) the proof-of-work step over
// the body bytes. An error ends the submission.
struct AttemptBuild {
  std::vector<Action> actions;
  Timestamp timestamp = 0;
  std::function<std::expected<PowWitness, std::string>(std::span<const std::uint8_t> body)> witness;
};
using AttemptHook = std::function<std::expected<AttemptBuild, std::string>(const std::vector<TxId>& parents)>;

class SubmitLane {
 public:
  struct Config {
    AccountId account;
    std::shared_ptr<FleetState> state;
    Sender<Transaction> pipeline;
    std::chrono::milliseconds apply_timeout{5'000};
    std::chrono::milliseconds poll_interval{25};
    std::shared_ptr<TaskClock> clock;
    // Where the proof of work and the signature are computed: never the task's own thread.
    asio::any_io_executor blocking;
    // The work admission will ask of the chosen parents; the lane never mines less, whatever
    // difficulty a caller asks for. Empty: the caller's difficulty alone. A store that cannot
    // read it fails the submission: mined at a guess, the transaction could be refused.
    std::function<Result<std::uint8_t>(const std::vector<TxId>& parents)> required_difficulty;
    // Tests only: runs on the blocking pool once the transaction is signed.
    std::function<void()> after_signing;
    // The flags of the engine the lane's transactions are applied by: its supply-halt latch
    // stops the lane and the tasks that submit through it. Empty: never halted.
    std::shared_ptr<const engine::EngineLatches> latches;
  };
  explicit SubmitLane(Config c);

  // The nonce of the transaction that was applied, or the error's text.
  asio::awaitable<std::expected<Nonce, std::string>> submit(std::string label, std::vector<Action> actions,
                                                            std::shared_ptr<const ::tesmir::KeyPair> key,
                                                            std::uint8_t pow_difficulty, AttemptHook hook = {});

  // Whether the engine's supply-halt latch is set.
  bool halted() const;
  // Nothing while the supply-halt latch is clear; otherwise the refusal, logged.
  std::expected<void, std::string> refuse_if_halted(std::string_view label) const;

  struct Waited {
    enum class Kind : std::uint8_t { Applied, NotApplied };
    Kind kind = Kind::NotApplied;
    Nonce observed = 0;
  };
  // Polls the operator account until one committed state shows its nonce past `baseline` and
  // `tx_id` stored.
  asio::awaitable<std::expected<Waited, std::string>> wait_applied(Nonce baseline, const TxId& tx_id);

  const AccountId& account() const { return c_.account; }
  std::uint32_t polls_per_attempt() const;

 private:
  // The account's nonce and which of `ids` are stored, as one committed state left them; read
  // again after a poll interval while a bracket is open, at most `polls_per_attempt` reads.
  asio::awaitable<std::expected<CommittedNonce, std::string>> committed_view(std::string_view label,
                                                                             const std::vector<TxId>& ids);
  Config c_;
  AsyncLock lock_;
};

// The error texts of the lane.
std::string lane_refusal_text(std::string_view label);
std::string lane_not_applied_text(std::string_view label, Nonce last_nonce);

}  // namespace tesmir::node
