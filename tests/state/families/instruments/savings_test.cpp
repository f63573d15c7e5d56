// Savings deposits and withdrawals: the refusals of each verb in their order over a scratch
// store (a refusal changes nothing), then both verbs through signed transactions on a copy of
// the development chain with savings turned on, where the value moves between the sender's
// balance and its savings lock and the supply totals follow without a walk of the state.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/actions/instruments.hpp"
#include "dag/vertex.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/supply.hpp"

namespace tesmir::engine::testing {
namespace savings_cases {
namespace {

constexpr Timestamp kNow = 1'800'000'000;

records::SavingsLock lock_of(u128 principal, u128 yield) {
  records::SavingsLock l;
  l.mint_authority_pledged_velkins = principal;
  l.shared_yield_velkins = yield;
  return l;
}

struct FamilyFaultsSavingsRefusals : DispatchDb {
  records::Account sender = account(1, 1'000'000'000);
  VerbRig rig{*db};
  const TxId tx_id{};
  VerbSite site{tx_id, 0, kNow, kNow};

  void SetUp() override {
    store(sender);
    rig.tx.from = sender.account_id;
    rig.tx.timestamp = kNow;
  }
  // The chain's sealed copy of the parameters: the manifesto and the root it reproduces.
  void sealed(std::string_view manifesto) {
    meta("genesis_manifesto", manifesto);
    const Bytes32 root = crypto::blake3(manifesto);
    meta_bytes("genesis_params_root", Bytes(root.begin(), root.end()));
  }
  // The verb's outcome on the sender's working copy; a refusal must leave the copy and the
  // staging handle as they were.
  std::string run(const Action& a) {
    const records::Account before = sender;
    rig.next_transaction();
    auto r = rig.run(sender, a, site);
    if (r) return "ok";
    EXPECT_EQ(sender, before) << "a refusal changed the working copy";
    EXPECT_TRUE(rig.staged().empty());
    return text(r.error());
  }
};

TEST_F(FamilyFaultsSavingsRefusals, DepositRefusalsInTheirOrder) {
  // Each row sets up what lets the rows above it pass, then states its own refusal.
  const struct {
    const char* what;
    std::function<void(FamilyFaultsSavingsRefusals&)> setup;
    std::uint64_t amount;
    std::string want;
  } cases[] = {
      {"savings off by default", [](auto&) {}, 200'000'000, "feature not active: Savings deposits are disabled"},
      {"a meta key of that name is not the sealed switch", [](auto& f) { f.meta("savings_enabled", "true"); },
       200'000'000, "feature not active: Savings deposits are disabled"},
      {"a sealed copy without the switch", [](auto& f) { f.sealed("{\"genesis_name\":\"x\"}"); }, 200'000'000,
       "feature not active: Savings deposits are disabled"},
      {"savings sealed off", [](auto& f) { f.sealed("{\"savings_enabled\":false}"); }, 200'000'000,
       "feature not active: Savings deposits are disabled"},
      {"a sealed switch that is no JSON boolean", [](auto& f) { f.sealed("{\"savings_enabled\":1}"); }, 200'000'000,
       "serialization error: savings_enabled is present in the sealed manifesto but is not a JSON boolean; refusing "
       "to guess whether savings are on"},
      {"a manifesto that does not reproduce the root",
       [](auto& f) { f.meta("genesis_manifesto", "{\"savings_enabled\":true}"); }, 200'000'000,
       "storage error: the sealed savings_enabled cannot be read: the committed manifesto does not reproduce the "
       "chain's genesis_params_root"},
      {"withdrawal disabled",
       [](auto& f) {
         f.sealed("{\"savings_enabled\":true}");
         f.meta("verb_disabled:WithdrawSavings", "1");
       },
       200'000'000, "Savings deposit refused while withdrawal is disabled"},
      {"zero", [](auto& f) { f.drop_meta("verb_disabled:WithdrawSavings"); }, 0, "Savings deposit must be positive"},
      {"below the sealed minimum", [](auto&) {}, 99'999'999, "Savings deposit is below the 100000000-velkins minimum"},
      {"below the governed minimum", [](auto& f) { f.meta("savings_min_deposit_velkins", "5"); }, 4,
       "Savings deposit is below the 5-velkins minimum"},
      {"past the sealed cap with what the lock holds",
       [](auto& f) { f.sender.savings_lock = lock_of(16'000'000'000, 249'000'000); }, 5,
       "Savings deposit exceeds the 16249000000-velkins cap"},
      {"past the governed cap",
       [](auto& f) {
         f.meta("savings_max_velkins", "1000");
         f.sender.savings_lock = lock_of(600, 100);
       },
       301, "Savings deposit exceeds the 1000-velkins cap"},
      {"a lock whose amounts do not add up",
       [](auto& f) { f.sender.savings_lock = lock_of(std::numeric_limits<u128>::max(), 1); }, 5,
       "arithmetic overflow: savings principal plus realized interest would overflow"},
      {"spend-locked",
       [](auto& f) {
         f.sender.savings_lock = lock_of(600, 100);
         f.sender.lock_marker = Bytes{1};
       },
       300, "account is spend-locked; all value-out operations are blocked"},
      {"more than the balance",
       [](auto& f) {
         f.sender.lock_marker.reset();
         f.sender.balance = 299;
       },
       300, TesmirError::InsufficientBalance(300, 299).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup(*this);
    EXPECT_EQ(run(Action(CreateSavingsDeposit{c.amount})), c.want);
  }
  // Up to the cap exactly, into the principal.
  sender.balance = 300;
  ASSERT_EQ(run(Action(CreateSavingsDeposit{300})), "ok");
  EXPECT_EQ(sender.balance, 0u);
  EXPECT_EQ(sender.savings_lock, lock_of(900, 100));
}

TEST_F(FamilyFaultsSavingsRefusals, WithdrawalRefusalsInTheirOrderAndPrincipalGoesFirst) {
  const struct {
    const char* what;
    std::function<void(FamilyFaultsSavingsRefusals&)> setup;
    std::uint64_t amount;
    std::string want;
  } cases[] = {
      {"no lock", [](auto&) {}, 1, "No savings balance to withdraw"},
      {"a lock that holds nothing",
       [](auto& f) {
         f.sender.savings_lock = lock_of(0, 0);
         f.sender.savings_lock->proven_shard_bytes = 9;
       },
       1, "No savings balance to withdraw"},
      {"zero", [](auto& f) { f.sender.savings_lock = lock_of(5, 5); }, 0, "Savings withdrawal must be positive"},
      {"amounts that do not add up", [](auto& f) { f.sender.savings_lock = lock_of(std::numeric_limits<u128>::max(), 1); },
       1, "arithmetic overflow: savings principal plus realized interest would overflow"},
      {"more than is held", [](auto& f) { f.sender.savings_lock = lock_of(5, 5); }, 11, "Insufficient savings balance"},
      {"a destination that could never spend",
       [](auto& f) { f.sender.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)}; }, 7,
       "savings withdrawal destination is unreleasable: " + acct(1).to_b58()},
      {"a balance that would overflow",
       [](auto& f) {
         f.sender.auth_policy = auth_policy::SingleSig{Bytes(1312, 1)};
         f.sender.balance = std::numeric_limits<u128>::max();
       },
       7, "arithmetic overflow: savings withdrawal credit would overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup(*this);
    EXPECT_EQ(run(Action(WithdrawSavings{c.amount})), c.want);
  }
  // Savings switched off stop deposits only: what is saved can always come out.
  sender.balance = 0;
  ASSERT_EQ(run(Action(WithdrawSavings{7})), "ok");
  EXPECT_EQ(sender.balance, 7u);
  EXPECT_EQ(sender.savings_lock, lock_of(0, 3));
  ASSERT_EQ(run(Action(WithdrawSavings{3})), "ok");
  EXPECT_EQ(sender.balance, 10u);
  EXPECT_EQ(sender.savings_lock, std::nullopt) << "an emptied lock is no lock";
}

// ---- through signed transactions

// The world's chain with `manifesto` as its committed manifesto and the root that reproduces
// (neither is part of the state root; transactions are then signed under the new root). The
// vertices before carry the old root, which admission holds a parent to: the next transaction
// names a planted vertex that carries none instead.
void reseal(World& w, const std::string& manifesto) {
  const Bytes32 root = crypto::blake3(std::string_view(manifesto));
  ASSERT_TRUE(w.db->put_meta("genesis_manifesto", Bytes(manifesto.begin(), manifesto.end())));
  ASSERT_TRUE(w.db->put_meta("genesis_params_root", Bytes(root.begin(), root.end())));
  auto tips = w.db->get_dag_tips();
  ASSERT_TRUE(tips);
  Transaction planted;
  planted.tx_id = TxId{root};
  planted.timestamp = kGenesisTs + 50;
  planted.parents = *tips;
  dag::Vertex v;
  v.transaction = planted;
  ASSERT_TRUE(w.db->put_vertex(v));
  for (const TxId& t : *tips) ASSERT_TRUE(w.db->remove_dag_tip(t));
  ASSERT_TRUE(w.db->add_dag_tip(planted.tx_id));
  w.engine->supply_tracker.forget();
}

// The same chain as if its manifest had said "savings_enabled": true.
void seal_savings_on(World& w) {
  auto raw = w.db->get_meta("genesis_manifesto");
  ASSERT_TRUE(raw && *raw);
  std::string text((*raw)->begin(), (*raw)->end());
  const std::string off = "\"savings_enabled\":false", on = "\"savings_enabled\":true";
  const auto at = text.find(off);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(text.find(off, at + 1), std::string::npos);
  text.replace(at, off.size(), on);
  reseal(w, text);
}

struct FamilyFaultsSavingsChain : ::testing::Test {
  World w;
  Timestamp now = kGenesisTs + 100;

  DevKey richest;

  // The richest development seat: the deposits below need a few hundred QV.
  void SetUp() override {
    ASSERT_FALSE(w.keys.empty());
    richest = *std::max_element(w.keys.begin(), w.keys.end(), [&](const DevKey& a, const DevKey& b) {
      return w.balance_of(a.id) < w.balance_of(b.id);
    });
  }
  const DevKey& k() const { return richest; }
  std::string send(std::vector<Action> actions) {
    auto r = apply_transaction(*w.engine, w.tx(k(), std::move(actions), now += 7));
    return r ? std::string("ok") : r.error().message();
  }
  std::optional<records::SavingsLock> lock() const { return (*w.db->get_account(k().id))->savings_lock; }
  // The savings bucket as the supply tracker keeps it (not a walk).
  u128 kept_savings() {
    auto kept = w.engine->supply_tracker.kept_breakdown(*w.db);
    EXPECT_TRUE(kept && *kept);
    if (!kept || !*kept) return 0;
    return (**kept).first.buckets[state::bucket_pos(state::SupplyBucketId::savings_locks)].amount;
  }
};

TEST_F(FamilyFaultsSavingsChain, ADepositAndAWithdrawalMoveValueBetweenBalanceAndLockWithoutAWalk) {
  for (const char* verb : {"CreateSavingsDeposit", "WithdrawSavings"})
    ASSERT_TRUE(w.db->remove_meta(std::string("verb_disabled:") + verb));
  // The development chain keeps savings off; a copy of it whose manifest says true has them on.
  EXPECT_EQ(send({Action(CreateSavingsDeposit{200'000'000})}), "feature not active: Savings deposits are disabled");
  seal_savings_on(w);
  ASSERT_FALSE(HasFatalFailure());

  const Balance b0 = w.balance_of(k().id);
  const u128 saved0 = kept_savings();
  ASSERT_EQ(send({Action(CreateSavingsDeposit{200'000'000})}), "ok");
  EXPECT_EQ(w.balance_of(k().id), b0 - 200'000'000);
  EXPECT_EQ(lock(), lock_of(200'000'000, 0));
  EXPECT_EQ(kept_savings(), saved0 + 200'000'000);

  ASSERT_EQ(send({Action(WithdrawSavings{50'000'000})}), "ok");
  EXPECT_EQ(w.balance_of(k().id), b0 - 150'000'000);
  EXPECT_EQ(lock(), lock_of(150'000'000, 0));
  EXPECT_EQ(kept_savings(), saved0 + 150'000'000);

  // One transaction: the withdrawal sees the deposit before it; a refusal undoes both.
  EXPECT_EQ(send({Action(CreateSavingsDeposit{100'000'000}), Action(WithdrawSavings{250'000'001})}),
            "Insufficient savings balance");
  EXPECT_EQ(lock(), lock_of(150'000'000, 0));
  ASSERT_EQ(send({Action(CreateSavingsDeposit{100'000'000}), Action(WithdrawSavings{250'000'000})}), "ok");
  EXPECT_EQ(w.balance_of(k().id), b0);
  EXPECT_EQ(lock(), std::nullopt);
  EXPECT_EQ(kept_savings(), saved0);
  EXPECT_EQ(w.engine->supply_tracker.walks(), 0u) << w.engine->supply_tracker.last_walk_cause();
}

// The switch comes from the chain's sealed copy of the parameters, and from nothing else: the
// development chain's manifest says false, a copy of it whose manifest says true accepts a
// deposit, and the copy put back refuses again (the engine keeps the answer only for the root
// it read it under).
struct OutsideFaultsSavingsSwitch : FamilyFaultsSavingsChain {};

TEST_F(OutsideFaultsSavingsSwitch, AChainWhoseManifestSaysTrueAcceptsADeposit) {
  for (const char* verb : {"CreateSavingsDeposit", "WithdrawSavings"})
    ASSERT_TRUE(w.db->remove_meta(std::string("verb_disabled:") + verb));
  const Bytes manifesto = **w.db->get_meta("genesis_manifesto");
  const std::string off = "feature not active: Savings deposits are disabled";
  EXPECT_EQ(send({Action(CreateSavingsDeposit{200'000'000})}), off);

  seal_savings_on(w);
  ASSERT_FALSE(HasFatalFailure());
  const Balance b0 = w.balance_of(k().id);
  EXPECT_EQ(send({Action(CreateSavingsDeposit{200'000'000})}), "ok");
  EXPECT_EQ(w.balance_of(k().id), b0 - 200'000'000);
  EXPECT_EQ(lock(), lock_of(200'000'000, 0));

  reseal(w, std::string(manifesto.begin(), manifesto.end()));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(send({Action(CreateSavingsDeposit{200'000'000})}), off);
  // What is already saved can still be taken out.
  EXPECT_EQ(send({Action(WithdrawSavings{200'000'000})}), "ok");
  EXPECT_EQ(w.balance_of(k().id), b0);
}

}  // namespace
}  // namespace savings_cases
}  // namespace tesmir::engine::testing
