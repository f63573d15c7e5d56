// The deed shell slot by slot, and the one settlement of the corpus window.
#include <gtest/gtest.h>

#include <string>

#include "state/families/deeds/deed_math.hpp"
#include "state/deed_fixtures.hpp"

namespace tesmir::state {
namespace {
namespace deed_shell_corpus_cases {

using namespace records;
using namespace state::deeds;

// The overrides fix every number the cases below count with: a first shelter of 3 slots, doubled
// for the next one and capped at 8, fourteen valid slots to leave Observing and two slots of
// re-entry. Silence is off, so a case that wants it has to elect it. The counters and the start
// slot keep their defaults, and a case sets those it depends on.
DeedStateM4 deed_in(ShellState s) {
  DeedStateM4 d;
  d.mandate = deedtest::valid_intent().mandate;
  d.terms = deedtest::valid_intent().terms;
  d.mandate.shelter_min_slots = 3;
  d.mandate.observe_min_valid_slots = 14;
  d.mandate.backoff_mult = 2;
  d.mandate.max_shelter_slots = 8;
  d.mandate.max_shelters_then_silent = 3;
  d.mandate.silent_elected = false;
  d.mandate.reentry_slots = 2;
  d.shell = s;
  return d;
}

// One evaluated slot, as the evaluation runs the two steps.
void slot(DeedStateM4& d, std::uint64_t s, bool valid) {
  // The timer goes first, so a state whose time is up has already changed when the slot's validity
  // is applied.
  shell_timer_step(d, s);
  advance_shell(d, s, valid);
}

TEST(M4RecordsShellAndCorpus, ShellStates) {
  {
    SCOPED_TRACE("an invalid first slot shelters");
    DeedStateM4 d = deed_in(ShellState::Unevaluated);
    // The first shelter takes shelter_min_slots as it stands, 3. The multiplier enters only with
    // the second shelter, which a later case follows to 3 * 2 = 6.
    slot(d, 40, false);
    EXPECT_EQ(d.shell, ShellState::Sheltered);
    EXPECT_EQ(d.shelters, 1u);
    EXPECT_EQ(d.cur_shelter_min, 3u);
    EXPECT_EQ(d.state_since_slot, 40u);
  }
  {
    SCOPED_TRACE("a valid first slot operates");
    DeedStateM4 d = deed_in(ShellState::Unevaluated);
    slot(d, 40, true);
    EXPECT_EQ(d.shell, ShellState::Operating);
    EXPECT_EQ(d.state_since_slot, 40u);
  }
  {
    SCOPED_TRACE("a shelter lasts its minimum");
    DeedStateM4 d = deed_in(ShellState::Sheltered);
    d.state_since_slot = 10;
    d.cur_shelter_min = 3;
    // A leftover count is planted so that the reset on entering Observing shows; from a count of 0
    // it could not be seen.
    d.observing_count = 9;
    const DeedStateM4 before = d;
    // The shelter began at slot 10 with a minimum of 3, so slot 12 is still inside it and slot 13
    // = 10 + 3 is the first at which the timer lets go.
    shell_timer_step(d, 12);
    EXPECT_EQ(d, before);
    advance_shell(d, 12, false);
    EXPECT_EQ(d, before) << "an invalid slot inside the shelter changes nothing";
    shell_timer_step(d, 13);
    EXPECT_EQ(d.shell, ShellState::Observing);
    EXPECT_EQ(d.state_since_slot, 13u);
    EXPECT_EQ(d.observing_count, 0u);
  }
  // With reentry_slots at 0 the ReEntering state is skipped and the deed operates at once.
  for (std::uint32_t reentry : {2u, 0u}) {
    SCOPED_TRACE("observing comes out after fourteen valid slots, re-entry " + std::to_string(reentry));
    DeedStateM4 d = deed_in(ShellState::Observing);
    d.mandate.reentry_slots = reentry;
    d.state_since_slot = 19;
    // Slots 20 to 32 bring the count to 13 without a change of state. Slot 33 is the fourteenth
    // valid slot and moves the deed on.
    for (std::uint64_t s = 20; s < 33; ++s) {
      slot(d, s, true);
      ASSERT_EQ(d.shell, ShellState::Observing) << s;
      EXPECT_EQ(d.observing_count, s - 19);
    }
    slot(d, 33, true);
    EXPECT_EQ(d.shell, reentry != 0 ? ShellState::ReEntering : ShellState::Operating);
    EXPECT_EQ(d.state_since_slot, 33u);
    EXPECT_EQ(d.observing_count, 0u);
    if (reentry != 0) {
      // Re-entry began at slot 33 and lasts two slots, so slot 34 is still inside and slot 35 = 33
      // + 2 ends it.
      slot(d, 34, true);
      EXPECT_EQ(d.shell, ShellState::ReEntering);
      slot(d, 35, true);
      EXPECT_EQ(d.shell, ShellState::Operating) << "re-entry lasts reentry_slots";
      EXPECT_EQ(d.state_since_slot, 35u);
    }
  }
  {
    SCOPED_TRACE("an invalid slot while observing shelters again, a gap restarts the count");
    DeedStateM4 d = deed_in(ShellState::Observing);
    d.state_since_slot = 19;
    d.shelters = 1;
    d.cur_shelter_min = 3;
    for (std::uint64_t s = 20; s <= 25; ++s) slot(d, s, true);
    EXPECT_EQ(d.observing_count, 6u);
    // The copy lets the invalid slot and the skipped slot both start from the same count of six.
    DeedStateM4 at26 = d;
    slot(at26, 26, false);
    EXPECT_EQ(at26.shell, ShellState::Sheltered);
    EXPECT_EQ(at26.state_since_slot, 26u);
    EXPECT_EQ(at26.observing_count, 0u);
    // Slot 27 is valid itself, so the restarted count is 1, neither 0 nor 7.
    advance_shell(d, 27, true);
    EXPECT_EQ(d.observing_count, 1u) << "slot 26 was skipped";
    slot(d, 28, false);
    EXPECT_EQ(d.shell, ShellState::Sheltered);
    EXPECT_EQ(d.shelters, 2u);
    EXPECT_EQ(d.cur_shelter_min, 6u);
    EXPECT_EQ(d.state_since_slot, 28u);
    EXPECT_EQ(d.observing_count, 0u);
  }
  {
    SCOPED_TRACE("the backoff is capped");
    DeedStateM4 d = deed_in(ShellState::Operating);
    d.shelters = 1;
    d.cur_shelter_min = 5;
    // 5 * 2 = 10 is over max_shelter_slots, so the cap of 8 is taken.
    advance_shell(d, 50, false);
    EXPECT_EQ(d.cur_shelter_min, 8u);
    // The step above sheltered the deed, and a sheltered deed ignores an invalid slot, so the
    // state must be put back before the next step can count.
    d.shell = ShellState::Operating;
    d.cur_shelter_min = 0xFFFF'FFFF;
    d.mandate.max_shelter_slots = 100'000;
    advance_shell(d, 51, false);
    EXPECT_EQ(d.cur_shelter_min, 100'000u) << "a product past 32 bits counts as u32::MAX";
  }
  {
    SCOPED_TRACE("silence after the elected number of shelters");
    DeedStateM4 d = deed_in(ShellState::Operating);
    d.mandate.silent_elected = true;
    d.mandate.max_shelters_then_silent = 1;
    // The 7 shows that going silent leaves the shelter length alone; another shelter would have
    // changed it to the cap of 8.
    d.cur_shelter_min = 7;
    slot(d, 60, false);
    EXPECT_EQ(d.shell, ShellState::Silent);
    EXPECT_EQ(d.shelters, 1u);
    EXPECT_EQ(d.cur_shelter_min, 7u);
    const DeedStateM4 silent = d;
    slot(d, 61, true);
    slot(d, 1'000, false);
    EXPECT_EQ(d, silent) << "nothing leaves Silent";
  }
  {
    SCOPED_TRACE("counters saturate");
    DeedStateM4 d = deed_in(ShellState::ReEntering);
    d.shelters = 0xFFFF'FFFF;
    // The start is two below 2^64, so adding reentry_slots = 2 would wrap to 0 and slot 5 would
    // seem to lie past the end of the re-entry.
    d.state_since_slot = ~std::uint64_t{0} - 1;
    shell_timer_step(d, 5);
    EXPECT_EQ(d.shell, ShellState::ReEntering) << "since + reentry saturates instead of wrapping";
    advance_shell(d, 5, false);
    EXPECT_EQ(d.shelters, 0xFFFF'FFFFu);
  }
}

// Settlement needs a status of Awaiting or Confirming and a time strictly after the deadline. It
// then splits what is attached: up to the reference becomes investable, the rest is added to the
// excess already there.
TEST(M4RecordsShellAndCorpus, CorpusWindowSettlesOnceAfterItsDeadline) {
  struct Case {
    std::string name;
    CorpusStatus status;
    Timestamp deadline, now;
    u128 attached, reference, excess_before;
    bool settles;
    CorpusStatus want;
    // These two are compared only in rows that settle with something attached.
    u128 investable, excess;
  };
  constexpr u128 kMax = ~u128{0};
  // In the row "above", 80 attached against a reference of 50 leaves 30 over, and with the 7 held
  // before the excess is 37. The saturating row adds the same 30 to kMax - 1 and stops at kMax.
  const Case cases[] = {
      {"deadline is now", CorpusStatus::Confirming, 100, 100, 50, 50, 0, false, CorpusStatus::Confirming, 0, 0},
      {"equal to the reference", CorpusStatus::Confirming, 100, 101, 50, 50, 0, true, CorpusStatus::Funded, 50, 0},
      {"one below", CorpusStatus::Awaiting, 100, 101, 49, 50, 0, true, CorpusStatus::PartiallyFunded, 49, 0},
      {"above", CorpusStatus::Confirming, 100, 101, 80, 50, 7, true, CorpusStatus::Funded, 50, 37},
      {"excess saturates", CorpusStatus::Confirming, 100, 101, 80, 50, kMax - 1, true, CorpusStatus::Funded, 50, kMax},
      {"nothing attached", CorpusStatus::Awaiting, -5, 0, 0, 50, 0, true, CorpusStatus::Unfunded, 0, 0},
      {"unfunded stays", CorpusStatus::Unfunded, 100, 200, 0, 50, 0, false, CorpusStatus::Unfunded, 0, 0},
      {"funded early stays", CorpusStatus::Funded, 100, 200, 60, 50, 0, false, CorpusStatus::Funded, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeedStateM4 d;
    d.terms.reference_corpus = c.reference;
    d.corpus.status = c.status;
    d.corpus.deadline = c.deadline;
    d.corpus.attached = c.attached;
    d.corpus.excess = c.excess_before;
    // Three different values are planted so that a settlement must visibly replace the cash and
    // the peak and clear the value, while a refused one must keep all three.
    d.reference_value = 3;
    d.reference_cash = 1;
    d.reference_peak_value = 2;
    const DeedStateM4 before = d;
    EXPECT_EQ(settle_corpus_window(d, c.now), c.settles);
    EXPECT_EQ(d.corpus.status, c.want);
    if (!c.settles || c.attached == 0) {
      if (!c.settles) {
        EXPECT_EQ(d, before);
      }
      continue;
    }
    EXPECT_EQ(d.corpus.investable, c.investable);
    EXPECT_EQ(d.corpus.excess, c.excess);
    EXPECT_EQ(d.corpus.attached, c.attached);
    EXPECT_EQ(d.reference_cash, c.investable);
    EXPECT_EQ(d.reference_peak_value, c.investable);
    EXPECT_FALSE(d.reference_value);
    EXPECT_FALSE(settle_corpus_window(d, c.now + 1)) << "settles once";
  }
}

}  // namespace deed_shell_corpus_cases
}  // namespace
}  // namespace tesmir::state
