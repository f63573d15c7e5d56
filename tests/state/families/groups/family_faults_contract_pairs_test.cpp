// Two verbs on one bilateral contract, or on one membership standing, in one signed
// transaction through the driver on the development chain: a close ends the contract for
// every later action of the transaction, and a standing changed once is read as changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/actions/groups.hpp"
#include "core/wire_fixtures.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/meta_read_fault.hpp"
#include "state/stores/groups/agent_standing.hpp"

namespace tesmir::engine::testing {
namespace {
namespace family_faults_contract_pairs {

class FamilyFaultsContractPairs : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 100;

  const DevKey& me() { return w.keys[0]; }
  const DevKey& other() { return w.keys[1]; }
  void SetUp() override { ASSERT_GE(w.keys.size(), 2u); }

  // My transaction, signed by the other party too.
  Transaction cosigned(std::vector<Action> actions, Timestamp step = 7) {
    Transaction t = w.tx(me(), std::move(actions), now += step);
    auto sig = crypto::mldsa44::sign(other().secret_key, t.sighash(w.engine->genesis_params_root_or_zero()));
    EXPECT_TRUE(sig);
    t.signatures.push_back(TaggedSignature{1, other().public_key, Bytes(sig->begin(), sig->end())});
    return t;
  }
  // A contract of mine with the other party, each posting 1,000 and a bond of 10, closing by
  // `close_by`.
  TxId open(Timestamp close_by) {
    ContractOpen o;
    o.counterparty = other().id;
    o.max_exposure = 1'000;
    o.collateral_mode = CollateralMode::Full;
    o.collateral = 1'000;
    o.settlement_bond = 10;
    o.close_by = close_by;
    const Transaction t = cosigned({Action(o)});
    auto r = apply_transaction(*w.engine, t);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return t.tx_id;
  }
};

TEST_F(FamilyFaultsContractPairs, ACloseEndsTheContractForEveryLaterAction) {
  enum class Close { Settle, Force };
  struct Pair {
    const char* name;
    Close first, second;
    Balance mine_after_first;  // my gain from the first close alone
  };
  // Settled with me paying a net of 100; forced after the deadline with both bonds forfeited.
  const Pair pairs[] = {
      {"settle twice", Close::Settle, Close::Settle, 910},
      {"settle, then force", Close::Settle, Close::Force, 910},
      {"force twice", Close::Force, Close::Force, 1'000},
      {"force, then settle", Close::Force, Close::Settle, 1'000},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const bool forced = p.first == Close::Force;
    const TxId id = open(now + (forced ? 10 : 86'400));
    if (forced) now += 20;  // past close_by
    const auto act = [&](Close k) {
      return k == Close::Settle ? Action(ContractSettle{id, me().id, 100}) : Action(ContractForceClose{id});
    };
    const Balance mine = w.balance_of(me().id);
    auto both = apply_transaction(*w.engine, cosigned({act(p.first), act(p.second)}));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "no open contract " + crypto::hex_encode(id.bytes));
    EXPECT_EQ(w.balance_of(me().id), mine);
    ASSERT_TRUE(*state::get_contract(*w.db, crypto::hex_encode(id.bytes)));
    // The first close alone pays once.
    auto one = apply_transaction(*w.engine, cosigned({act(p.first)}));
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(w.balance_of(me().id), mine + p.mine_after_first);
  }
  // One transaction opens one contract: its id is the transaction's.
  ContractOpen o;
  o.counterparty = other().id;
  o.max_exposure = o.collateral = 5;
  o.settlement_bond = 1;
  o.collateral_mode = CollateralMode::Full;
  o.close_by = now + 86'400;
  const Transaction t = cosigned({Action(o), Action(o)});
  auto twice = apply_transaction(*w.engine, t);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "contract " + crypto::hex_encode(t.tx_id.bytes) + " already exists");
}

TEST_F(FamilyFaultsContractPairs, AStandingChangedOnceIsReadAsChanged) {
  enum class Verb { Admit, Expel };
  struct Pair {
    const char* name;
    bool admitted_before;
    Verb first, second;
    std::string_view refused;  // the refusal holds this text; empty: both apply
    bool expelled_after = false;
  };
  const Pair pairs[] = {
      {"admit twice", false, Verb::Admit, Verb::Admit, "is already in good standing in set"},
      {"admit, then expel", false, Verb::Admit, Verb::Expel, "", true},
      {"expel twice", true, Verb::Expel, Verb::Expel, "was already expelled from set"},
      {"expel, then readmit", true, Verb::Expel, Verb::Admit, "", false},
  };
  std::uint8_t set_byte = 0x70;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const Bytes32 set = tesmir::test::b32(set_byte++);
    CreateGroupAction g;
    g.owner_pubkey = me().public_key;
    g.group_id = set;
    g.members = {me().public_key};
    g.spend_threshold = g.admin_threshold = 1;
    std::vector<Action> setup{Action(g)};
    if (p.admitted_before) setup.push_back(Action(MembershipAdmit{set, other().id}));
    ASSERT_TRUE(apply_transaction(*w.engine, w.tx(me(), std::move(setup), now += 7)));
    const auto act = [&](Verb v) {
      return v == Verb::Admit ? Action(MembershipAdmit{set, other().id}) : Action(MembershipExpel{set, other().id});
    };
    auto r = apply_transaction(*w.engine, w.tx(me(), {act(p.first), act(p.second)}, now += 7));
    auto standing = state::get_membership(*w.db, crypto::hex_encode(set), other().id.to_b58());
    ASSERT_TRUE(standing);
    if (!p.refused.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(p.refused), std::string::npos) << r.error().message();
      EXPECT_EQ(standing->has_value(), p.admitted_before);
      if (*standing) {
        EXPECT_FALSE((*standing)->expelled_at) << "a refused pair leaves the standing as it was";
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(standing->has_value());
    EXPECT_EQ((*standing)->expelled_at.has_value(), p.expelled_after);
  }
}

// A contract whose subject's kind or whose chain domain the store cannot read fails with the
// store's error: neither is read as absent, which would refuse the kind as unknown or the
// counterparty's signature as missing, and nothing of the contract is kept.
class ReadErrorsGroups : public FamilyFaultsContractPairs {};

TEST_F(ReadErrorsGroups, AContractWhoseKindOrDomainCannotBeReadFailsWithTheStoresError) {
  const std::string kinds = R"({"9":"lease"})";
  ASSERT_TRUE(w.db->put_meta("contract_kinds", Bytes(kinds.begin(), kinds.end())));
  for (const char* key : {"contract_kinds", "genesis_params_root"}) {
    SCOPED_TRACE(key);
    ContractOpen o;
    o.counterparty = other().id;
    o.max_exposure = 1'000;
    o.collateral_mode = CollateralMode::Full;
    o.collateral = 1'000;
    o.settlement_bond = 10;
    o.close_by = now + 86'400;
    o.subject = ContractSubject{9, Bytes32{}, 1};
    const Transaction t = cosigned({Action(o)});
    const Balance mine = w.balance_of(me().id);
    MetaReadFault read{key, "registry read failed"};
    auto r = apply_failing_after_admission(*w.engine, read, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
    EXPECT_NE(r.error().message().find("registry read failed"), std::string::npos) << r.error().message();
    EXPECT_EQ(w.balance_of(me().id), mine);
    auto stored = state::get_contract(*w.db, t.tx_id.to_hex());
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
  }
}

}  // namespace family_faults_contract_pairs
}  // namespace
}  // namespace tesmir::engine::testing
