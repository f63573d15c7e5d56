#pragma once
// Auto-enrolment: an operator who opted in to earning (--payee, --storage-earn) never writes
// the records that needs. The task checks what is missing on chain for the operator account
// (the node-reward enrolment, the payee binding, the storage provider registration), waits
// until the account can post the bonds, signs every missing piece as one transaction through
// the operator submit lane and checks again on a fixed schedule until nothing is missing. A
// node that latched a supply halt never posts a bond. Task code only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "node/task_clock.hpp"

namespace tesmir::node {

class FleetState;
class Runtime;
class SubmitLane;

inline constexpr std::string_view kAutoEnrollTarget = "tesmir_node::fleet_comms::auto_enroll";
inline constexpr Balance kEnrollBondVelkins = 1'000'000'000;           // 1,000 QV
inline constexpr Balance kProviderBondVelkins = 10'000'000'000;        // 10,000 QV, provider_bond_velkins

struct AutoEnroll {
  std::optional<std::string> payee;  // exactly as configured
  bool storage_earn = false;
  std::shared_ptr<const ::tesmir::KeyPair> key;
  std::shared_ptr<FleetState> state;
  std::shared_ptr<SubmitLane> lane;
  std::uint8_t pow_difficulty = 20;
  std::shared_ptr<TaskClock> clock;
};

// What one check finds missing.
struct EnrollPlan {
  Balance have = 0;
  bool is_operator = false;
  bool need_enroll = false;
  bool need_payee_bind = false;
  bool need_provider = false;
  Balance need = 0;
  bool complete() const { return !need_enroll && !need_payee_bind && !need_provider; }
};

// A provider class that counts as storage: "storer", "storage" or "storage-provider",
// ASCII letters in any case.
bool is_storage_class(std::string_view provider_class);

// The missing pieces as actions in table order, with their labels.
struct Expansion {
  std::vector<Action> actions;
  std::vector<std::string> labels;
};
Expansion expand_plan(const EnrollPlan& plan, const std::optional<std::string>& payee, const ::tesmir::KeyPair& key);

// The task body: ends after its complete line or its STOPPED line, or when the clock stops.
asio::awaitable<void> run_auto_enroll(AutoEnroll a);
// Starts the task when a payee is given or storage earning is set; false (and nothing
// started) otherwise.
bool spawn_auto_enroll(Runtime& rt, AutoEnroll a);

// Debug forms of the log fields: None / Some("text"), and ["a", "b"].
std::string debug_optional(const std::optional<std::string>& v);
std::string debug_list(const std::vector<std::string>& v);

}  // namespace tesmir::node
