#pragma once
// The supply auditor's per-tick step and the banner it prints; the task around them lives
// with the node's other tasks.
#include <atomic>
#include <string>
#include <string_view>

namespace tesmir::node {

class LedgerEngine;

std::string supply_halt_banner(std::string_view message);
void print_supply_halt_banner(std::string_view message);

// One audit: latches and reports a violation, reports an unreadable audit, repeats the
// banner while the latch is set. With `stop`, an audit whose walk the stop cut short reports
// nothing at all and answers false; every other audit answers true.
bool supply_audit_tick(LedgerEngine& engine, const std::atomic<bool>* stop = nullptr);

}  // namespace tesmir::node
