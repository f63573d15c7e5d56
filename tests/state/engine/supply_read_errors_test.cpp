// A supply check whose store fails a read says it could not be computed: never a violation,
// which the node latches until restart and at boot reads as corrupted books. Every place the
// walk reads (each tree, each meta key and prefix of the supply table) is failed in turn on a
// balanced development genesis, through the check the auditor runs and the one RPC callers run.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/actions/node_rewards.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/engine/supply_check.hpp"
#include "state/supply.hpp"

namespace tesmir::engine::testing {
namespace supply_read_errors_cases {
namespace {

using state::ByteView;
using state::SupplyPlace;
using state::Tree;
using tesmir::test::b32;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(ByteView k) { return std::string(k.begin(), k.end()); }

constexpr const char* kDiskError = "injected disk read error";

// One place the walk reads: a row planted at it (the walk meets a row only where one is), and
// what else it needs to be read at all.
struct ReadPlace {
  Tree tree;
  std::string key;
  std::function<void(state::RawStore&)> also;
};

std::vector<ReadPlace> every_counted_place() {
  std::vector<ReadPlace> out;
  for (const auto& row : state::supply_tree_rows()) {
    if (row.tree == Tree::meta || row.tree == Tree::undo_durable) continue;
    const std::string key(32, '\x11');
    if (state::supply_place(row.tree, bytes(key)).role == SupplyPlace::Role::counted) out.push_back({row.tree, key, {}});
  }
  for (const auto& row : state::supply_meta_rows()) {
    if (!row.record) continue;  // a key the walk does not count
    std::string key(row.text);
    if (!row.prefix) {
      out.push_back({Tree::meta, key, {}});
    } else if (row.record == state::SupplyRecord::reserve) {
      out.push_back({Tree::meta, "reserve_1:k", {}});
    } else if (row.record == state::SupplyRecord::enrolment_bond) {
      // Read for an enrolled operator only: the operator's row beside it.
      out.push_back({Tree::meta, key + AccountId{b32(0x42)}.to_b58(), [](state::RawStore& raw) {
                       ASSERT_TRUE(raw.insert(Tree::node_rewards_enrollments, Bytes(32, 0x42), bytes("x")));
                     }});
    } else if (row.record == state::SupplyRecord::commons_proposals) {
      std::string index = "[[";
      for (int i = 0; i < 32; ++i) index += (i ? ",170" : "170");
      index += "]]";
      out.push_back({Tree::meta, key + std::string(64, 'a'), [index](state::RawStore& raw) {
                       ASSERT_TRUE(raw.insert(Tree::meta, bytes("commons/v1/proposal_index"), bytes(index)));
                     }});
    } else {
      out.push_back({Tree::meta, key + "k", {}});
    }
  }
  return out;
}

// The two checks' answers, as the node reads them: a violation, could not be computed, or held.
enum class Verdict { Held, CouldNotCompute, Violation };
std::string name(Verdict v) {
  return v == Verdict::Held ? "held" : v == Verdict::CouldNotCompute ? "could not be computed" : "a violation";
}
Verdict verdict(const Result<std::optional<std::string>>& r) {
  if (!r) return Verdict::Violation;
  return *r ? Verdict::CouldNotCompute : Verdict::Held;
}

// The store fails every read of exactly one (tree, key), and nothing else.
state::StoreFault failing_at(Tree tree, std::string key) {
  return state::StoreFault({}, [tree, key](Tree t, ByteView k) -> std::optional<std::string> {
    if (t == tree && text(k) == key) return std::string(kDiskError);
    return std::nullopt;
  });
}

struct ReadErrorsSupplyCheck : ChildChainWorld {
  Verdict audit() { return verdict(assert_absolute_supply_invariant_pinned(*w.db)); }
  Verdict remote_check() { return verdict(assert_absolute_supply_invariant(*w.db, SupplyBanner::Always)); }
};

TEST_F(ReadErrorsSupplyCheck, AFailedReadOfAnyPlaceTheWalkReadsCouldNotBeComputed) {
  ASSERT_EQ(audit(), Verdict::Held);
  auto raw = state::raw_store(*w.db);
  const auto places = every_counted_place();
  ASSERT_FALSE(places.empty());
  for (const ReadPlace& p : places) {
    SCOPED_TRACE(std::string(state::tree_name(p.tree)) + " " + p.key);
    ASSERT_TRUE(raw.insert(p.tree, bytes(p.key), bytes("not a record")));
    if (p.also) p.also(raw);
    w.db->set_store_fault(failing_at(p.tree, p.key));
    EXPECT_EQ(name(audit()), name(Verdict::CouldNotCompute));
    EXPECT_EQ(name(remote_check()), name(Verdict::CouldNotCompute));
    // The row planted does not decode, which the check cannot compute either: the walk must
    // have ended on the store's failure, not on the row.
    if (auto walk = state::walk_supply_ledger(*w.db); walk)
      ADD_FAILURE() << "the walk read through the failure";
    else
      EXPECT_NE(walk.error().message().find(kDiskError), std::string::npos) << walk.error().message();
    w.db->set_store_fault({});
    ASSERT_TRUE(raw.remove(p.tree, bytes(p.key)));
    ASSERT_TRUE(raw.remove(Tree::node_rewards_enrollments, Bytes(32, 0x42)));
    ASSERT_TRUE(raw.remove(Tree::meta, bytes("commons/v1/proposal_index")));
  }
  EXPECT_EQ(audit(), Verdict::Held);
}

// The case the node met: with an operator enrolled, a listing the store fails to read left its
// bond uncounted, and the check reported value missing.
TEST_F(ReadErrorsSupplyCheck, AnEnrolledOperatorsListingOrBondTheStoreFailsIsNotAViolation) {
  const DevKey& k = keys[1];
  ASSERT_EQ(outcome(send(k, {Action(EnrollOperator{1'234'567'890, {}})})), "ok");
  ASSERT_EQ(audit(), Verdict::Held);
  for (const auto& [tree, key] : {std::pair{Tree::node_rewards_enrollments, text(k.id.bytes)},
                                  std::pair{Tree::meta, state::enrolment_bond_key(k.id)}}) {
    SCOPED_TRACE(std::string(state::tree_name(tree)));
    w.db->set_store_fault(failing_at(tree, key));
    EXPECT_EQ(name(audit()), name(Verdict::CouldNotCompute));
    EXPECT_EQ(name(remote_check()), name(Verdict::CouldNotCompute));
    auto walk = state::walk_supply_ledger(*w.db);
    ASSERT_FALSE(walk);
    EXPECT_NE(walk.error().message().find(kDiskError), std::string::npos) << walk.error().message();
  }
  w.db->set_store_fault({});
  EXPECT_EQ(audit(), Verdict::Held);
}

}  // namespace
}  // namespace supply_read_errors_cases
}  // namespace tesmir::engine::testing
