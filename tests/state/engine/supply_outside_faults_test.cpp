// The supply check held against its rules where an outside reading found it apart: the
// Commons bond sum loading each proposal as the Commons store loads it, the terms the store
// keeps of a proposal it wrote, the tracker and the walk giving one outcome when the store
// cannot read an enrolment, and the inspection delta over a rewritten faucet map.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/wire_fixtures.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/engine/commons_fixture.hpp"
#include "state/records/governance/commons.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/governance/commons.hpp"
#include "state/supply.hpp"

namespace tesmir::engine::testing {
namespace supply_outside_faults {
namespace {

using state::Tree;
using tesmir::test::b32;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes le16(u128 v) {
  Bytes b(16);
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

records::ProposalRecord held_proposal(std::uint8_t n) {
  records::ProposalRecord p;
  p.proposal_id = b32(n);
  p.deposit_velkins = records::GOVERNANCE_PROPOSAL_BOND_VELKINS;
  // In notice until long after the tests end: the Commons sweep has nothing to do with it.
  p.voting_opens_at = kGenesisTs + 100'000'000;
  p.voting_closes_at = p.voting_opens_at + 1'000'000;
  p.activation_at = p.voting_closes_at + 1'000'000;
  return p;
}
std::string id_json(std::uint8_t n) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(n);
  return out + "]";
}

// ---------------------------------------------------------------------------------------
// The Commons bond sum

// Records the store's loader refuses, each refused by the walk with the loader's own error,
// where reading three members alone counted a bond for most of them; the tracker, following
// the write made outside any bracket, refuses with the walk's error too.
TEST(OutsideFaultsSupplyCommons, TheBondSumRefusesWhatTheStoresLoaderRefuses) {
  const std::string held = records::encode_proposal_json(held_proposal(2));
  auto without = [&](std::string_view member) {
    // The compact form lists every member once as "name":value; cut one out with its comma.
    std::string s = held;
    const std::string at = ",\"" + std::string(member) + "\":";
    const auto from = s.find(at);
    EXPECT_NE(from, std::string::npos) << member;
    const auto to = s.find(",\"", from + at.size());
    s.erase(from, to - from);
    return s;
  };
  const struct {
    std::string name;
    std::string value;
  } cases[] = {
      {"a required member missing", without("ballot_count")},
      {"the proposer missing", without("proposer")},
      {"a member given twice", "{\"ballot_count\":0," + held.substr(1)},
      {"a second value after the record", held + " {}"},
      {"the record of another id", records::encode_proposal_json(held_proposal(3))},
      {"a positional form one field short", "[" + id_json(2) + "]"},
      {"a status no variant names", [&] {
         std::string s = held;
         s.replace(s.find("\"Notice\""), 8, "\"Dormant\"");
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::dbtest::TempDir tmp;
    auto db = state::dbtest::open_ok(tmp.path);
    ASSERT_TRUE(db->put_meta(records::kCommonsProposalIndexKey, bytes("[" + id_json(2) + "]")));
    ASSERT_TRUE(db->put_meta(records::commons_proposal_key(b32(2)), bytes(held)));
    SupplyTracker tracker(db.get());
    ASSERT_TRUE(tracker.prime(*db));
    auto first = tracker.before(*db);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->qv, records::GOVERNANCE_PROPOSAL_BOND_VELKINS);
    ASSERT_TRUE(db->put_meta(records::commons_proposal_key(b32(2)), bytes(c.value)));
    auto loaded = state::get_commons_proposal(*db, b32(2));
    ASSERT_FALSE(loaded) << "the store's loader refuses it";
    auto walked = state::compute_qv_supply_breakdown(*db);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(), loaded.error().message());
    auto followed = tracker.before(*db);
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().message(), loaded.error().message());
  }
}

// The terms `put_commons_proposal` keeps of the record it wrote answer only while the key
// holds that record: a write of other bytes, a rollback and a removal each drop them.
TEST(OutsideFaultsSupplyCommons, KeptBondTermsHoldOnlyForTheValueTheirWriterStored) {
  state::dbtest::TempDir tmp;
  auto db = state::dbtest::open_ok(tmp.path);
  auto p = held_proposal(4);
  EXPECT_FALSE(state::kept_commons_bond_terms(*db, p.proposal_id));
  ASSERT_TRUE(state::put_commons_proposal(*db, p));
  auto kept = state::kept_commons_bond_terms(*db, p.proposal_id);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->refunded);
  EXPECT_EQ(kept->deposit_velkins, records::GOVERNANCE_PROPOSAL_BOND_VELKINS);
  ASSERT_TRUE(db->put_meta(records::commons_proposal_key(p.proposal_id), bytes(records::encode_proposal_json(p))));
  EXPECT_FALSE(state::kept_commons_bond_terms(*db, p.proposal_id)) << "bytes another writer stored";

  ASSERT_TRUE(state::put_commons_proposal(*db, p));
  ASSERT_TRUE(db->begin_atomic());
  auto refunded = p;
  refunded.deposit_refunded_at = 9;
  ASSERT_TRUE(state::put_commons_proposal(*db, refunded));
  ASSERT_TRUE(state::kept_commons_bond_terms(*db, p.proposal_id)->refunded);
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_FALSE(state::kept_commons_bond_terms(*db, p.proposal_id)) << "the rollback restored other bytes";
  auto share = state::commons_proposal_bond_share(p.proposal_id, db->get_meta(records::commons_proposal_key(p.proposal_id)).value());
  ASSERT_TRUE(share);
  EXPECT_EQ(*share, records::GOVERNANCE_PROPOSAL_BOND_VELKINS);

  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(state::put_commons_proposal(*db, refunded));
  ASSERT_TRUE(db->commit_atomic());
  EXPECT_TRUE(state::kept_commons_bond_terms(*db, p.proposal_id)->refunded);
  ASSERT_TRUE(db->remove_meta(records::commons_proposal_key(p.proposal_id)));
  EXPECT_FALSE(state::kept_commons_bond_terms(*db, p.proposal_id));
}

// Random runs of the Commons verbs (openings, ballots on a roll of many voters, withdrawals,
// the sweep's freezes and counts with their refunds) with proposals rewritten behind the
// verbs' backs between them: the tracker's bond figure is held against a walk before and
// after every transaction (the world's own check) and walks nothing.
struct CommonsRuns : CommonsWorld {
  std::vector<DevKey> signers;
  std::vector<AccountId> roll;
  CommonsRuns() {
    signers = keys;
    signers.resize(std::min<std::size_t>(signers.size(), 5));
    for (const auto& k : signers) roll.push_back(k.id);
    for (std::uint32_t i = 0; i < 2'000; ++i) {
      Bytes32 id{};
      for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
      id[31] = 0xee;
      roll.push_back(AccountId{id});
    }
  }
};

TEST(OutsideFaultsSupplyCommons, BondsFollowTheVerbsWithoutAWalk) {
  CommonsRuns w;
  std::mt19937_64 rng(76);
  std::vector<Bytes32> ids;
  std::vector<Timestamp> opens;
  std::uint8_t next_id = 0x10;
  for (int step = 0; step < 60; ++step) {
    const std::uint64_t roll_of = rng() % 10;
    const Timestamp t = w.next(1000);
    std::size_t live = 0;
    for (const Bytes32& id : ids) {
      const auto s = w.proposal(id).status;
      live += s == records::ProposalStatus::Notice || s == records::ProposalStatus::Voting;
    }
    if (live < 2 && (live == 0 || roll_of < 3)) {
      const Bytes32 id = pid(next_id++);
      ASSERT_EQ(message_of(w.run(w.proposer, {open_action(w.proposer, id, t + kWeek, t + 2 * kWeek)}, t)), "ok");
      ids.push_back(id);
      opens.push_back(t + kWeek);
      continue;
    }
    const std::size_t which = rng() % ids.size();
    const Bytes32 id = ids[which];
    const auto status = w.proposal(id).status;
    if (status == records::ProposalStatus::Notice && roll_of == 3) {
      ASSERT_EQ(message_of(w.run(w.proposer, {withdraw_action(withdrawal_subject(id), opens[which])}, t)), "ok");
    } else if (status == records::ProposalStatus::Notice) {
      ASSERT_EQ(message_of(w.advance(std::max(t, opens[which]))), "ok");
      if (w.proposal(id).status == records::ProposalStatus::Voting && !w.proposal(id).electorate->contains(w.roll[0].to_b58()))
        w.set_roll(id, w.roll);
    } else if (status == records::ProposalStatus::Voting && roll_of < 8) {
      const DevKey& k = w.signers[rng() % w.signers.size()];
      ASSERT_EQ(message_of(w.run(k, {ballot_action(k, id, k.id.bytes, static_cast<BallotChoice>(rng() % 3))}, t)), "ok");
    } else if (status == records::ProposalStatus::Voting) {
      // A rewrite no verb made: the tracker reads the bytes, not what a writer kept.
      ASSERT_TRUE(w.db->begin_atomic());
      ASSERT_TRUE(w.db->put_meta(records::commons_proposal_key(id), bytes(w.raw_proposal(id) + "\n")));
      ASSERT_TRUE(w.db->commit_atomic());
      ASSERT_EQ(message_of(w.tick(t)), "ok");
    } else {
      ASSERT_EQ(message_of(w.tick(t)), "ok");
    }
  }
  ASSERT_EQ(message_of(w.advance(w.clock + 3 * kWeek)), "ok");
  EXPECT_EQ(w.engine->supply_tracker.walks(), 0u) << w.engine->supply_tracker.last_walk_cause();
  EXPECT_EQ(w.engine->supply_tracker.verify_mismatches(), 0u) << w.engine->supply_tracker.first_mismatch();
}

// ---------------------------------------------------------------------------------------
// Store read errors

// An enrolment listing or a bond the store cannot read fails the walk with the store's error,
// as any other read does (counted as nothing, the bonds would come out short: a violation);
// the tracker, following a bracket that wrote such an operator, fails with the store's error
// too, without a walk of the whole state in its place.
TEST(OutsideFaultsSupplyStoreErrors, AnUnreadableEnrolmentFailsAsTheWalkFails) {
  const AccountId op{b32(0x42)};
  const std::string bond_key = state::enrolment_bond_key(op);
  struct Case {
    std::string name;
    std::function<bool(Tree, std::string_view)> fails;
  };
  const Case cases[] = {
      {"the bond", [&](Tree t, std::string_view k) { return t == Tree::meta && k == bond_key; }},
      {"the listing", [&](Tree t, std::string_view) { return t == Tree::node_rewards_enrollments; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::dbtest::TempDir tmp;
    auto db = state::dbtest::open_ok(tmp.path);
    ASSERT_TRUE(db->journaled_put(Tree::node_rewards_enrollments, b32(0x41), Bytes{1}));
    ASSERT_TRUE(db->put_meta(state::enrolment_bond_key(AccountId{b32(0x41)}), le16(5)));
    SupplyTracker tracker(db.get());
    ASSERT_TRUE(tracker.prime(*db));
    ASSERT_TRUE(db->begin_atomic());
    ASSERT_TRUE(db->journaled_put(Tree::node_rewards_enrollments, op.bytes, Bytes{1}));
    ASSERT_TRUE(db->put_meta(bond_key, le16(700)));
    db->set_store_fault({{}, [&](Tree t, state::ByteView k) -> std::optional<std::string> {
                           if (c.fails(t, std::string_view(reinterpret_cast<const char*>(k.data()), k.size())))
                             return std::string("injected read failure");
                           return std::nullopt;
                         }});
    auto walked = walk_supply_totals(*db);
    ASSERT_FALSE(walked);
    EXPECT_NE(walked.error().message().find("injected read failure"), std::string::npos) << walked.error().message();
    auto after = tracker.after(*db);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(ErrorKind::Storage)) << after.error().message();
    EXPECT_NE(after.error().message().find("injected read failure"), std::string::npos) << after.error().message();
    EXPECT_EQ(tracker.walks(), 0u);
    db->set_store_fault({});
    ASSERT_TRUE(db->rollback_atomic());
    tracker.rolled_back(*db);
  }
}

// ---------------------------------------------------------------------------------------
// The inspection delta

// A faucet map in the engine map's binary form, one faucet of each pool.
Bytes faucet_map(const std::vector<std::uint64_t>& pools) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(pools.size() >> (8 * i)));
  std::uint8_t n = 0;
  for (std::uint64_t pool : pools) {
    ++n;
    out.insert(out.end(), 32, n);  // map key
    out.insert(out.end(), 32, n);  // faucet_id
    out.insert(out.end(), 8, 0);   // owner key, empty
    out.push_back(0);              // no membership group
    out.insert(out.end(), 16, 0);  // ration, epoch
    out.push_back(0);              // approval
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(pool >> (8 * i)));
    out.insert(out.end(), 8, 0);  // no keyed pairs
    out.push_back(0);             // no metadata
    out.insert(out.end(), 8, 0);  // no keyed id sets
    out.insert(out.end(), 8, 0);  // trailing integer
  }
  return out;
}

TEST(OutsideFaultsSupplyInspection, ARewrittenFaucetMapTakesItsOldPoolsOutOnce) {
  state::dbtest::TempDir tmp;
  auto db = state::dbtest::open_ok(tmp.path);
  ASSERT_TRUE(db->put_meta(records::kFaucetEngineKey, faucet_map({100, 200})));
  ASSERT_TRUE(db->put_account([] {
    records::Account a;
    a.account_id.bytes.fill(9);
    a.balance = 5'000;
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, 9)};
    return a;
  }()));
  const auto before = walk_supply_totals(*db).value();
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->put_meta(records::kFaucetEngineKey, faucet_map({600, 700})));
  auto after = supply_after_bracket(*db, before);
  ASSERT_TRUE(after);
  ASSERT_TRUE(*after);
  const auto walked = walk_supply_totals(*db).value();
  EXPECT_EQ(walked.qv, 5'000u + 1'300u);
  EXPECT_EQ(**after, walked);
  ASSERT_TRUE(db->rollback_atomic());
}

}  // namespace
}  // namespace supply_outside_faults
}  // namespace tesmir::engine::testing
