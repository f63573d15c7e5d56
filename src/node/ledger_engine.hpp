#pragma once
// The node's hold on the state engine: the steps of start-up that need an engine (the boot
// supply check over a temporary one, the node's own engine, the account migration) and the
// supply audit the auditor repeats. Everything else of the node reaches the engine through
// this handle, so the engine's own headers stay out of the node's wider code.
#include <atomic>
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
  // Stopped: the node began to stop while the audit walked, and the walk ended early; it found
  // nothing either way and is not reported.
  enum class Outcome : std::uint8_t { Verified, Unreadable, Violated, Stopped };
  Outcome outcome = Outcome::Verified;
  std::string text;  // Unreadable: the cause; Violated: the violation's display text
};

// What start-up's one walk of the state read, for the steps after it that would otherwise read
// every account again: the supply totals for the node's engine, and the account migration's
// look at every row. Taken by the boot supply check; nothing may write an account before the
// migration has written.
struct BootPass;

// A temporary engine (difficulty 0) with its sealed admission parameters, and the absolute
// supply invariant checked over it; refusals carry their "FATAL: " texts. With `pass`, the
// walk is start-up's one pass, kept there for the migration and the engine.
std::expected<void, NodeError> boot_supply_check(const std::shared_ptr<state::StateDb>& db,
                                                 std::shared_ptr<BootPass>* pass = nullptr);

// The node's engine with the difficulty of `--pow-difficulty`.
std::expected<std::shared_ptr<LedgerEngine>, NodeError> build_engine(const std::shared_ptr<state::StateDb>& db,
                                                                     std::uint8_t pow_difficulty);

// The start-up account migration: the number of accounts rewritten, or the error's text. With
// the boot pass, from its look at the rows; else over a scan of its own.
std::expected<std::uint64_t, std::string> migrate_accounts(LedgerEngine& engine, BootPass* pass = nullptr);

// The engine takes up the supply totals of the boot pass, moved by what start-up wrote since
// (walked again, outside the apply path, only when that cannot be followed).
std::expected<void, std::string> adopt_boot_supply(LedgerEngine& engine, BootPass& pass);

// With `stop`, the walk looks at it at every row and ends early once it is raised.
SupplyAudit audit_supply(LedgerEngine& engine, const std::atomic<bool>* stop = nullptr);
state::StateDb& engine_db(LedgerEngine& engine);
// The engine itself, for the apply loop and the sweeps.
engine::StateEngine& state_engine(LedgerEngine& engine);

}  // namespace tesmir::node
