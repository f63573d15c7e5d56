#pragma once
// The questions about the committed state that the engine answers for every caller (admission,
// the sweeps, the verbs and the RPC reads through StateEngine) where the rule that answers
// them is a family's: the family fills its answers in its table (family_table.hpp) and the
// engine asks them here, never knowing which family holds the rule. Each answer is filled by
// exactly one family: an answer no family fills, or one filled twice, stops the process at
// the first question.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {
struct Transaction;
namespace records {
struct Account;
struct HaltInterval;
}
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

struct FamilyAnswers {
  // The recorded halt intervals: the first holding `t` strictly inside it, every one of them
  // (a record present but unreadable is a Storage error), and the sweep brake (true inside an
  // interval and on a record present but unreadable; a store that cannot read it is its error).
  Result<std::optional<records::HaltInterval>> (*halt_at)(const state::StateDb&, Timestamp) = nullptr;
  Result<std::vector<records::HaltInterval>> (*halt_record)(const state::StateDb&) = nullptr;
  Result<bool> (*halted)(const state::StateDb&, Timestamp) = nullptr;
  // Succeeds when `sender` acts as the seated governance authority for `tx`, judged at
  // `vertex_ts` (and at `at` where the rule reads the chain clock).
  Result<void> (*governance_authority)(const state::StateDb&, const records::Account& sender, const Transaction& tx,
                                       Timestamp vertex_ts, Timestamp at) = nullptr;
  // Succeeds when an account's key scheme is one the chain registers.
  Result<void> (*sig_scheme_registered)(const state::StateDb&, std::uint16_t) = nullptr;
  // The id-to-name registries of signal schemes and contract kinds: the entries that read as
  // registry entries; absent or undecodable reads as empty, a store that cannot read it is its
  // error.
  Result<std::map<std::uint32_t, std::string>> (*signal_schemes)(const state::StateDb&) = nullptr;
  Result<std::map<std::uint32_t, std::string>> (*contract_kinds)(const state::StateDb&) = nullptr;
};

// Every family's answers, gathered once.
const FamilyAnswers& family_answers();

}  // namespace tesmir::engine
