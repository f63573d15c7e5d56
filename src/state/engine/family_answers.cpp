/*
 * Builds one FamilyAnswers by scanning the family tables once for each kAnswers row and copying
 * the function pointer that a family has set. The first family_answers() call does this work and
 * later calls return the same object. A question with no owner or two aborts the process, so table
 * order never picks a winner.
 */
#include "state/engine/family_answers.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "state/engine/family_table.hpp"

namespace tesmir::engine {

namespace {

[[noreturn]] void answers_fault(const std::string& what) {
  std::fprintf(stderr, "FATAL: family answers: %s\n", what.c_str());
  std::abort();
}

template <class F>
struct Answer {
  std::string_view name;
  F FamilyAnswers::*member;
};

// Every answer once: a new field of FamilyAnswers is named here, or no family's fill of it
// reaches the engine and the first question stops the process.
constexpr auto kAnswers = std::tuple{
    Answer{"halt_at", &FamilyAnswers::halt_at},
    Answer{"halt_record", &FamilyAnswers::halt_record},
    Answer{"halted", &FamilyAnswers::halted},
    Answer{"governance_authority", &FamilyAnswers::governance_authority},
    Answer{"sig_scheme_registered", &FamilyAnswers::sig_scheme_registered},
    Answer{"signal_schemes", &FamilyAnswers::signal_schemes},
    Answer{"contract_kinds", &FamilyAnswers::contract_kinds},
};

FamilyAnswers gather_answers() {
  FamilyAnswers out;
  std::apply(
      [&](const auto&... answer) {
        const auto take = [&](const auto& a) {
          std::string_view owner;
          for (const FamilyEntry& family : verb_families()) {
            // The table is a temporary, so the answers it points to must outlive it.
            const FamilyAnswers* filled = family.table().answers;
            if (!filled || !(filled->*a.member)) continue;
            // The owner's name doubles as the found mark, so this check relies on family names
            // being non-empty.
            if (!owner.empty())
              answers_fault(fmt::format("`{}` answered by both `{}` and `{}`", a.name, owner, family.name));
            owner = family.name;
            out.*a.member = filled->*a.member;
          }
          if (owner.empty()) answers_fault(fmt::format("no family answers `{}`", a.name));
        };
        (take(answer), ...);
      },
      kAnswers);
  return out;
}

}  // namespace

const FamilyAnswers& family_answers() {
  // Concurrent first callers wait for one gathering; a family's table() must not call
  // family_answers(), as re-entering this initialisation is undefined.
  static const FamilyAnswers answers = gather_answers();
  return answers;
}

}  // namespace tesmir::engine
