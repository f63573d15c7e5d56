#pragma once
// The node's hold on the state engine: the steps of start-up that need an engine (the boot
// supply check over a temporary one, the node's own engine, the account migration) and the
// supply audit the auditor repeats. Everything else of the node reaches the engine through
// this handle, so the engine's own headers stay out of the node's wider code.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "node/error_report.hpp"

namespace tesmir::state {
class StateDb;
}
namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::node {

class LedgerEngine;

struct SupplyAudit {
  enum class Outcome : std::uint8_t { Verified, Unreadable, Violated };
  Outcome outcome = Outcome::Verified;
  std::string text;  // Unreadable: the cause; Violated: the violation's display text
};

// A temporary engine (difficulty 0) with its sealed admission parameters, and the absolute
// supply invariant checked over it; refusals carry their "FATAL: " texts.
std::expected<void, NodeError> boot_supply_check(const std::shared_ptr<state::StateDb>& db);

// The node's engine with the difficulty of `--pow-difficulty`.
std::expected<std::shared_ptr<LedgerEngine>, NodeError> build_engine(const std::shared_ptr<state::StateDb>& db,
                                                                     std::uint8_t pow_difficulty);

// The start-up account migration: the number of accounts rewritten, or the error's text.
std::expected<std::uint64_t, std::string> migrate_accounts(LedgerEngine& engine);

SupplyAudit audit_supply(LedgerEngine& engine);
state::StateDb& engine_db(LedgerEngine& engine);
engine::StateEngine& engine_of(LedgerEngine& engine);

}  // namespace tesmir::node
