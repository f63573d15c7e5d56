// The Commons sweep: the indexed pass, which reads only the proposals with an event due,
// against the literal pass over every proposal ever admitted, on random sequences of
// openings, withdrawals, ballots and counts; and the bond bucket of the supply walk equal to
// the bonds the model says are held, after every transaction.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "state/db_trees.hpp"
#include "state/engine/commons_fixture.hpp"
#include "state/engine/supply_check.hpp"

namespace tesmir::engine::testing {
namespace {

using records::ProposalStatus;

TEST(CommonsSweep, IndexedPassMatchesTheLiteralPassOnRandomSequences) {
  CommonsWorld indexed;
  CommonsWorld literal;
  literal.engine->sweep_full_walks = true;
  std::mt19937_64 rng(45);
  std::vector<DevKey> voters = indexed.keys;
  voters.push_back(indexed.gov);
  struct Model {
    Timestamp opens = 0;
    bool withdrawn = false;
  };
  std::map<Bytes32, Model> opened;
  Timestamp now = indexed.next();
  std::uint8_t next_id = 1;
  auto both = [&](const DevKey& from, std::vector<Action> actions, Timestamp ts) {
    const Transaction t = indexed.tx(from, std::move(actions), ts);
    auto a = apply_transaction(*indexed.engine, t);
    auto b = apply_transaction(*literal.engine, t);
    EXPECT_EQ(message_of(a), message_of(b));
    return a;
  };
  for (int step = 0; step < 60; ++step) {
    now += static_cast<Timestamp>(rng() % (3 * 86'400)) + 1;
    const int what = static_cast<int>(rng() % 4);
    if (what == 0 && next_id < 40) {
      const Timestamp opens = now + kWeek + static_cast<Timestamp>(rng() % 86'400);
      const Timestamp closes = opens + kWeek + static_cast<Timestamp>(rng() % (2 * kWeek));
      const Bytes32 id = pid(next_id++);
      if (both(indexed.proposer, {open_action(indexed.proposer, id, opens, closes)}, now)) opened[id] = {opens, false};
    } else if (what == 1 && !opened.empty()) {
      auto it = std::next(opened.begin(), static_cast<long>(rng() % opened.size()));
      if (both(indexed.proposer, {withdraw_action(withdrawal_subject(it->first), it->second.opens)}, now))
        it->second.withdrawn = true;
    } else if (what == 2 && !opened.empty()) {
      // A voter from the seats: put on the roll of a proposal in Voting, in both worlds alike.
      auto it = std::next(opened.begin(), static_cast<long>(rng() % opened.size()));
      const auto p = indexed.proposal(it->first);
      if (p.status == ProposalStatus::Voting && now < p.voting_closes_at) {
        const DevKey& v = voters.at(rng() % voters.size());
        std::vector<AccountId> roll;
        for (const auto& k : voters) roll.push_back(k.id);
        if (p.electorate && p.electorate->empty()) {
          indexed.set_roll(it->first, roll);
          literal.set_roll(it->first, roll);
        }
        const auto choice = static_cast<BallotChoice>(rng() % 3);
        ASSERT_EQ(message_of(both(v, {ballot_action(v, it->first, v.id.bytes, choice)}, now)), "ok");
        continue;
      }
    }
    SetSpendLock unlock;
    unlock.locked = false;
    ASSERT_EQ(message_of(both(indexed.keys.at(0), {Action(unlock)}, now)), "ok");
    u128 held = 0;
    for (const auto& [id, m] : opened) {
      const auto p = indexed.proposal(id);
      if (!p.deposit_refunded_at) held += kBond;
      EXPECT_EQ(p.deposit_refunded_at.has_value(), m.withdrawn || p.tally.has_value());
    }
    ASSERT_EQ(indexed.bonds_held(), held);
  }
  for (const auto& [id, m] : opened) EXPECT_EQ(indexed.raw_proposal(id), literal.raw_proposal(id));
  EXPECT_EQ(indexed.meta("latest_state_root"), literal.meta("latest_state_root"));
  auto audit = assert_absolute_supply_invariant(*indexed.db);
  ASSERT_TRUE(audit);
  EXPECT_FALSE(*audit) << **audit;
}

// Proposals due at one instant run in the order of admission, and only proposals still waiting
// for an event are indexed.
TEST(CommonsSweep, DueEventsRunInAdmissionOrderAndOnlyDueProposalsAreRead) {
  CommonsWorld w;
  const Timestamp t = w.next();
  ASSERT_EQ(message_of(w.run(w.proposer,
                             {open_action(w.proposer, pid(2), t + kWeek, t + 2 * kWeek),
                              open_action(w.proposer, pid(1), t + kWeek, t + 2 * kWeek),
                              open_action(w.proposer, pid(3), t + 3 * kWeek, t + 4 * kWeek)},
                             t)),
            "ok");
  EXPECT_EQ(w.proposal(pid(2)).admission_order + 1, w.proposal(pid(1)).admission_order);
  // The due index holds one entry per proposal still waiting, none for a terminal one: a
  // transaction with nothing due reads no proposal.
  auto entries = [&] {
    auto rows = w.db->scan_prefix_collect(state::Tree::commons_proposal_due, {});
    EXPECT_TRUE(rows);
    std::size_t n = 0;
    for (const auto& row : *rows) n += row.first.size() == 48 ? 1 : 0;  // not the built marker
    return n;
  };
  EXPECT_EQ(entries(), 3u);
  ASSERT_EQ(message_of(w.advance(t + 2 * kWeek)), "ok");
  EXPECT_EQ(w.proposal(pid(2)).status, ProposalStatus::InsufficientParticipation);
  EXPECT_EQ(w.proposal(pid(1)).status, ProposalStatus::InsufficientParticipation);
  EXPECT_LT(w.proposal(pid(2)).deposit_refunded_at, t + 2 * kWeek + 1);
  EXPECT_EQ(w.proposal(pid(3)).status, ProposalStatus::Notice);
  EXPECT_EQ(entries(), 1u);
  ASSERT_EQ(message_of(w.advance(t + 3 * kWeek)), "ok");
  EXPECT_EQ(w.proposal(pid(3)).status, ProposalStatus::Voting);
  ASSERT_EQ(message_of(w.advance(t + 4 * kWeek)), "ok");
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace tesmir::engine::testing
