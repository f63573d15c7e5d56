// The personhood attestations by accreditation: the issuance budget and the roll a proposal
// freezes read the index, and must decide exactly as the literal reads of the whole
// personhood list do. Random attestations (under budgets, with expiries, supersessions and
// cohort scopes) and proposals whose rolls freeze along the way, applied to a world that
// reads the index and to one that walks the list; midway the index is dropped and rebuilt.
#include <gtest/gtest.h>

#include <random>

#include "state/db_trees.hpp"
#include "state/families/governance/governance.hpp"
#include "state/engine/commons_fixture.hpp"
#include "state/engine/accreditation_fixture.hpp"
#include "state/stores/verifiers/personhood.hpp"
#include "state/stores/verifiers/personhood_index.hpp"

namespace tesmir::engine::testing {
namespace {

PersonhoodAttest attest(const Bytes32& id, const AccountId& subject, const Bytes32& accreditation) {
  PersonhoodAttest a;
  a.attestation_id = id;
  a.subject = subject;
  a.accreditation_id = accreditation;
  a.uniqueness_scope = uniqueness_scope::Global{};
  a.method = personhood_method::InPerson{};
  a.assurance = PersonhoodAssurance::Standard;
  return a;
}

void drop_index(state::StateDb& db) {
  std::vector<Bytes> keys;
  ASSERT_TRUE(db.scan_from(state::Tree::personhood_by_accreditation, state::ByteView{}, [&](state::ByteView k, state::ByteView) {
    keys.emplace_back(k.begin(), k.end());
    return true;
  }));
  ASSERT_FALSE(keys.empty());
  for (const Bytes& k : keys) ASSERT_TRUE(state::raw_store(db).remove(state::Tree::personhood_by_accreditation, k));
}

TEST(PersonhoodIndex, BudgetsAndRollsMatchTheListWalkOnRandomSequences) {
  CommonsWorld indexed;
  CommonsWorld literal;
  literal.engine->sweep_full_walks = true;
  struct Grant {
    Bytes32 id;
    const DevKey* verifier;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint64_t> period;
    std::optional<Timestamp> expires;
  };
  const Timestamp t0 = indexed.clock;
  const std::vector<Grant> grants = {
      {filled(0xa1), &indexed.keys.at(1), 3, 86'400, std::nullopt},
      {filled(0xa2), &indexed.keys.at(2), std::nullopt, std::nullopt, std::nullopt},
      {filled(0xa3), &indexed.keys.at(3), 4, std::nullopt, std::nullopt},
      {filled(0xa4), &indexed.keys.at(1), 2, 3 * 86'400, t0 + 40 * 86'400},
  };
  for (CommonsWorld* w : {&indexed, &literal}) {
    w->put("verb_disabled:PersonhoodAttest", std::nullopt);
    for (const Grant& g : grants) {
      auto r = founder_accreditation(g.id, g.verifier->id.bytes, AccreditationScope::Personhood, t0);
      r.attestation_limit = g.limit;
      r.limit_period_seconds = g.period;
      r.expires_at = g.expires;
      store_admitted(*w->db, r, w->gov.id.bytes);
    }
  }
  std::mt19937_64 rng(212);
  std::vector<Bytes32> made;
  std::vector<Bytes32> proposals;
  Timestamp now = indexed.next();
  int agreed_ok = 0;
  auto both = [&](const DevKey& from, std::vector<Action> actions, Timestamp ts) {
    const Transaction t = indexed.tx(from, std::move(actions), ts);
    auto a = apply_transaction(*indexed.engine, t);
    auto b = apply_transaction(*literal.engine, t);
    EXPECT_EQ(message_of(a), message_of(b)) << "at " << ts;
    if (a) ++agreed_ok;
    return a.has_value();
  };
  for (int step = 0; step < 140; ++step) {
    if (step == 70) drop_index(*indexed.db);
    now += static_cast<Timestamp>(rng() % (20 * 3'600)) + 1;
    if (rng() % 9 == 0 && proposals.size() < 8) {
      const Bytes32 id = pid(static_cast<std::uint8_t>(0x40 + proposals.size()));
      const Timestamp opens = now + kWeek + static_cast<Timestamp>(rng() % 86'400);
      if (both(indexed.proposer, {open_action(indexed.proposer, id, opens, opens + kWeek)}, now)) proposals.push_back(id);
      continue;
    }
    const Grant& g = grants[rng() % grants.size()];
    Bytes32 id{};
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    PersonhoodAttest a = attest(id, indexed.keys.at(rng() % indexed.keys.size()).id, g.id);
    if (rng() % 4 == 0) a.expires_at = now + static_cast<Timestamp>(rng() % (10 * 86'400)) + 1;
    if (rng() % 6 == 0) a.uniqueness_scope = uniqueness_scope::Cohort{filled(7)};
    if (rng() % 5 == 0) a.assurance = PersonhoodAssurance::Provisional;
    if (!made.empty() && rng() % 3 == 0) {
      // Often not the same subject or attester: the refusal must agree too.
      const Bytes32& prior = made[rng() % made.size()];
      a.supersedes = prior;
      auto old = state::get_personhood(*indexed.db, prior);
      ASSERT_TRUE(old && *old);
      if (rng() % 2) a.subject = AccountId{(*old)->subject};
    }
    if (both(*g.verifier, {Action(a)}, now)) made.push_back(id);
  }
  // Past every close, so each roll was frozen and counted in both.
  for (int i = 0; i < 4; ++i) both(indexed.keys.at(0), {transfer(indexed.keys.at(1).id, 1)}, now += 5 * 86'400);
  EXPECT_GT(made.size(), 30u);
  EXPECT_GE(proposals.size(), 4u);
  EXPECT_GT(agreed_ok, 60);
  std::size_t voters = 0;
  for (const Bytes32& id : proposals) {
    EXPECT_EQ(indexed.raw_proposal(id), literal.raw_proposal(id));
    const auto p = indexed.proposal(id);
    ASSERT_TRUE(p.electorate);
    voters += p.electorate->size();
  }
  EXPECT_GT(voters, 0u) << "some roll holds voters";
  for (const Bytes32& id : made)
    EXPECT_EQ(indexed.meta(records::personhood_key(id)), literal.meta(records::personhood_key(id)));
  EXPECT_EQ(indexed.meta(records::kCommonsPersonhoodIndexKey), literal.meta(records::kCommonsPersonhoodIndexKey));
}

}  // namespace
}  // namespace tesmir::engine::testing
