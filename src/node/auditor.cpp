#include "node/auditor.hpp"

#include <cstdio>

#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/supply_halt.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/store_health.hpp"

namespace tesmir::node {

std::string supply_halt_banner(std::string_view message) {
  std::string rule;
  for (int i = 0; i < 70; ++i) rule += "═";
  std::string title = "║  SUPPLY HALT — THIS NODE'S BOOKS DO NOT BALANCE";
  // Pad so the closing border falls in column 72 (each code point is one column here).
  std::size_t columns = 0;
  for (unsigned char c : title) columns += (c & 0xC0) != 0x80;
  title += std::string(71 - columns, ' ') + "║";
  std::string out = "\n╔" + rule + "╗\n" + title + "\n╚" + rule + "╝\n";
  out += "  " + std::string(message) + "\n\n";
  out +=
      "  ADMISSION IS HALTED. This process will accept no further transaction\n"
      "  from any source — p2p, RPC or the operator submit lane. It is still\n"
      "  running ON PURPOSE, so the state database can be read while it is in\n"
      "  the condition that failed. Do not restart it to 'clear' this.\n\n"
      "  THERE IS NO ON-CHAIN RESUME. No governance action, no halt-order\n"
      "  resume checkpoint and no operator key lifts this, by design: a vote\n"
      "  cannot make arithmetic agree, and a conservation invariant that any\n"
      "  key could override would not be one. A restart alone re-halts on the\n"
      "  next audit. The only resume is a corrected binary rolled through the\n"
      "  release path.\n\n"
      "  This is a fault in THIS node. Other nodes are unaffected and will\n"
      "  keep accepting the transactions this one now refuses.\n\n";
  return out;
}

void print_supply_halt_banner(std::string_view message) {
  // One write per line, so other writers never split a line; a failed write changes nothing.
  std::string banner = supply_halt_banner(message);
  std::size_t start = 0;
  while (start < banner.size()) {
    std::size_t nl = banner.find('\n', start);
    std::size_t end = nl == std::string::npos ? banner.size() : nl + 1;
    std::fwrite(banner.data() + start, 1, end - start, stderr);
    start = end;
  }
  std::fflush(stderr);
}

bool supply_audit_tick(LedgerEngine& engine, const std::atomic<bool>* stop) {
  const state::StoreFaultMark mark;
  const SupplyAudit result = audit_supply(engine, stop);
  // A walk the store broke off is a fault of it. One it answered ends none: a small state is
  // answered whole from the store's cache while its disk still fails (the disk watcher's test
  // read is what ends it).
  state::StoreHealth& health = state_engine(engine).db().store_health();
  const bool store_failed = mark.moved();
  if (store_failed) health.failed("supply audit", mark.last_text());
  // Not a finding: the node is stopping, and the banner of a latch set earlier has been shown.
  if (result.outcome == SupplyAudit::Outcome::Stopped) return false;
  if (supply_halt_latched(engine_latches(engine))) {
    print_supply_halt_banner("supply halt still in effect from an earlier audit");
    return true;
  }
  switch (result.outcome) {
    case SupplyAudit::Outcome::Violated:
      latch_supply_halt(engine_latches(engine));
      log::event(log::Level::Error, log::kNode,
                 "FATAL: absolute supply invariant violated after sweep cycle — admission halted",
                 {log::Field("error", result.text)});
      print_supply_halt_banner(result.text);
      break;
    case SupplyAudit::Outcome::Unreadable:
      // A failure of the store is said by the store's health, once for the fault.
      if (store_failed) break;
      log::event(log::Level::Error, log::kNode,
                 "supply audit UNREADABLE — no claim is made about supply either way; the node continues to admit. "
                 "Investigate the read fault.",
                 {log::Field("cause", result.text)});
      break;
    case SupplyAudit::Outcome::Verified:
    case SupplyAudit::Outcome::Stopped: break;
  }
  return true;
}

}  // namespace tesmir::node
