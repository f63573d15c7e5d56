#pragma once
// Random values of every verb, in the six runs in which core/action.hpp lists the payload
// types; each run is built in a file of its own (random_actions_N.cpp), since instantiating
// the random fill of all 235 layouts in one file is the slowest compile of the test tree.
#include <array>
#include <cstdint>
#include <span>

#include "core/action.hpp"
#include "core/random_value.hpp"

namespace tesmir::test::detail {

using RandomActionMaker = Action (*)(Rng&);
using RandomActionRun = std::span<const RandomActionMaker> (*)();

std::span<const RandomActionMaker> random_actions_0();
std::span<const RandomActionMaker> random_actions_1();
std::span<const RandomActionMaker> random_actions_2();
std::span<const RandomActionMaker> random_actions_3();
std::span<const RandomActionMaker> random_actions_4();
std::span<const RandomActionMaker> random_actions_5();

// In tag order: the makers of run N follow those of run N-1.
inline constexpr std::array<RandomActionRun, 6> kRandomActionRuns = {
    random_actions_0, random_actions_1, random_actions_2, random_actions_3, random_actions_4, random_actions_5};

}  // namespace tesmir::test::detail

// Defines random_actions_N() over the payload types the macro lists.
#define TESMIR_DEFINE_RANDOM_ACTIONS(N, PAYLOADS)                                                    \
  namespace tesmir::test::detail {                                                                \
  std::span<const RandomActionMaker> random_actions_##N() {                                        \
    static constexpr RandomActionMaker makers[] = {PAYLOADS(TESMIR_RANDOM_ACTION_MAKER)};          \
    return makers;                                                                                 \
  }                                                                                                \
  }
#define TESMIR_RANDOM_ACTION_MAKER(T, ...) +[](Rng& r) { return Action(random_value<::tesmir::T>(r)); },
