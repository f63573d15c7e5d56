// The sweeps that read an account before they settle a record: a row that fails on this node's
// store refuses the transaction, while an account row that does not decode (the same bytes on
// every node) is skipped as it always was, the transaction committed and the record left for a
// later pass.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/actions/all.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/window_lock_fixture.hpp"
#include "state/records/instruments/conditional.hpp"

namespace tesmir::engine::testing {
namespace local_fault_mends_cases {
namespace {

constexpr std::string_view kFailed = "injected local store fault";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes key_of(const AccountId& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

// A transaction's one action and the key that signs it.
struct Made {
  Action action;
  std::size_t signer;
};

class LocalFaultMends : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 100;
  const DevKey& k(std::size_t i) const { return w.keys[i]; }

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 4u);
    ASSERT_TRUE(w.db->put_meta("oracle_price_qv_usd_cents", text("200")));
    ASSERT_TRUE(w.db->remove_meta("verb_disabled:TimeLockClaimWithSecret"));
    ASSERT_TRUE(w.db->put_meta("quorbel_vault_address", text(k(2).id.to_b58())));
    w.engine->supply_tracker.forget();
  }
  Result<void> apply(std::vector<Action> actions, std::size_t from, Timestamp step) {
    now += step;
    return apply_transaction(*w.engine, w.tx(k(from), std::move(actions), now));
  }
  Result<void> tick(Timestamp step) {
    SetSpendLock unlock;
    return apply({Action(unlock)}, 3, step);
  }
  CreateConditionalAction conditional(std::uint8_t n, ConditionalFallback fallback) const {
    CreateConditionalAction a;
    a.sender_pubkey = k(0).public_key;
    a.recipient_pubkey = k(1).public_key;
    a.amount_velkins = 2'500'000;
    a.attestor_pubkeys = {k(2).public_key};
    a.min_attestors = 1;
    a.valid_until = static_cast<std::uint64_t>(now) + 57;
    a.fallback = fallback;
    a.type_v_id.fill(0xD4);
    a.type_v_id[0] = n;
    return a;
  }
  TimeLockCreate window_lock(bool email) const { return testing::window_lock(k(1).public_key, k(2).id, now, email); }
};

// Each row makes a record whose settlement pays `payee` and, due just after it in the same
// pass, one that pays `other`; then brings the sweep to them with the payee's account row
// unusable. Undecodable bytes: the transaction commits, the first record is skipped and the
// pass goes on to settle the second. A failing read: refused with the store's error. With the
// row back, the next pass settles the first and the payee is paid exactly once.
TEST_F(LocalFaultMends, AnUndecodableAccountRowIsSkippedAndAFailingReadRefuses) {
  ASSERT_GE(w.keys.size(), 6u);
  std::uint8_t n = 0;
  const auto returned = [&](std::size_t sender) {
    CreateConditionalAction a = conditional(++n, ConditionalFallback::Return);
    a.sender_pubkey = k(sender).public_key;
    return Made{Action(a), sender};
  };
  const auto window = [&](bool email, std::size_t target) {
    TimeLockCreate l = window_lock(email);
    l.unclaimed_action = unclaimed_action::ForwardTo{k(target).id};
    return Made{Action(l), 0};
  };
  const auto wallet = [&](std::size_t recipient) {
    TimeLockCreate l;
    l.recipient = k(recipient).public_key;
    l.amount = 5'000;
    l.unlock_at = now + 30;
    return Made{Action(l), 0};
  };
  struct Row {
    const char* site;
    std::function<Made()> make, make_other;
    std::size_t payee, other;
    Balance paid, other_paid;
  };
  const Row rows[] = {
      {"expired conditional's sender", [&] { return returned(0); }, [&] { return returned(4); }, 0, 4, 2'500'000,
       2'500'000},
      {"escrow vault", [&] { return Made{Action(conditional(++n, ConditionalFallback::Escrow)), 0}; },
       [&] { return returned(4); }, 2, 4, 2'500'000, 2'500'000},
      {"closed acceptance window's target", [&] { return window(false, 2); }, [&] { return window(false, 5); }, 2, 5,
       500, 500},
      {"matured wallet lock's recipient", [&] { return wallet(1); }, [&] { return wallet(5); }, 1, 5, 5'000, 5'000},
      {"unclaimed e-mail lock's target", [&] { return window(true, 2); }, [&] { return window(true, 5); }, 2, 5, 300,
       300},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.site);
    for (const auto* make : {&row.make, &row.make_other}) {
      now += 7;  // made at the time it is applied
      const Made m = (*make)();
      auto made = apply({m.action}, m.signer, 0);
      ASSERT_TRUE(made) << made.error().message();
    }
    const AccountId payee = k(row.payee).id;
    const Balance before = w.balance_of(payee), other_before = w.balance_of(k(row.other).id);
    auto kept = w.db->get(state::Tree::accounts, key_of(payee));
    ASSERT_TRUE(kept && *kept);
    const Bytes good = **kept;

    // A walk of the supply would stop at the bad row: the totals kept stand, since the row
    // comes back as it was before anything else moves it.
    w.engine->supply_tracker.verify_with_walks = false;
    ASSERT_TRUE(state::raw_store(*w.db).insert(state::Tree::accounts, key_of(payee), Bytes{0xFF, 0x00}));
    auto skipped = tick(60);
    EXPECT_TRUE(skipped) << "an undecodable account row is skipped, not a refusal: " << skipped.error().message();
    EXPECT_EQ(w.balance_of(k(row.other).id), other_before + row.other_paid) << "the pass went on past the skip";

    w.db->set_store_fault(state::StoreFault({}, [&](state::Tree t, state::ByteView key) -> std::optional<std::string> {
      if (t == state::Tree::accounts && std::ranges::equal(key, key_of(payee))) return std::string(kFailed);
      return std::nullopt;
    }));
    auto refused = tick(7);
    w.db->set_store_fault({});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::Storage)) << refused.error().message();

    ASSERT_TRUE(state::raw_store(*w.db).insert(state::Tree::accounts, key_of(payee), good));
    w.engine->supply_tracker.verify_with_walks = true;
    auto settled = tick(7);
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(w.balance_of(payee), before + row.paid) << "left intact by the skip, settled once after";
    if (HasFatalFailure()) return;
  }
}

// A reader that makes a refusal of its own out of any failed read (here: no probe, "unknown
// account"), run as a sweep row.
VerbResult refusing_reader(const SweepArgs& a) {
  auto v = a.sweep.view().get_meta("local_fault_probe");
  if (!v || !*v) return fail(TesmirError::UnknownAccount(ErrorText("probe")));
  return {};
}
// Every read of the probe fails.
state::StoreFault failing_probe() {
  return state::StoreFault({}, [](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    if (t == state::Tree::meta && std::ranges::equal(key, text("local_fault_probe"))) return std::string(kFailed);
    return std::nullopt;
  });
}

// Whatever a reader made of a failure of this node's store, the transaction is refused as the
// store's fault (Storage, which the relaying peer is not charged for and the client is told),
// carrying the reader's own refusal in its text; with the store answering, the reader's refusal
// is the row's to abort on or tolerate as before.
TEST_F(LocalFaultMends, ARefusalAReaderMadeOfAFailingStoreIsTheStoresFault) {
  struct Row {
    const char* sweep;
    bool store_fails;
    std::optional<ErrorKind> refused;  // none: committed
  };
  const Row rows[] = {
      {"relic_expiry", false, ErrorKind::UnknownAccount},
      {"relic_expiry", true, ErrorKind::Storage},
      {"sweep_matured_wallet_locks", false, std::nullopt},
      {"sweep_matured_wallet_locks", true, ErrorKind::Storage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.sweep) + (row.store_fails ? ", store failing" : ", store answering"));
    w.engine->clear_sweep_overrides();
    ASSERT_TRUE(w.engine->override_sweep(row.sweep, &refusing_reader));
    if (row.store_fails)
      w.db->set_store_fault(failing_probe());
    auto r = tick(7);
    w.db->set_store_fault({});
    if (!row.refused) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*row.refused)) << r.error().message();
    if (row.store_fails) {
      EXPECT_NE(r.error().message().find(kFailed), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find("refused as: unknown account"), std::string::npos) << r.error().message();
    }
  }
  w.engine->clear_sweep_overrides();
}

// A value a family keeps on the engine, filled during the transaction by a reader that then
// meets a failing store.
struct ProbeMemo {
  using tesmir_family_memo = ProbeMemo;
  int filled = 0;
};
VerbResult keeping_reader(const SweepArgs& a) {
  a.sweep.memos().of<ProbeMemo>()->filled = 7;
  return refusing_reader(a);
}

// A transaction refused for the store's fault is rolled back whole, and what the families kept
// during it goes with it; refused for a reason of its own, the kept value stands as kept.
TEST_F(LocalFaultMends, WhatAFamilyKeptDuringATransactionRefusedForTheStoreIsLetGo) {
  ASSERT_TRUE(w.engine->override_sweep("relic_expiry", &keeping_reader));
  EXPECT_FALSE(tick(7));
  EXPECT_EQ(w.engine->memos().of<ProbeMemo>()->filled, 7);
  w.db->set_store_fault(failing_probe());
  auto r = tick(7);
  w.db->set_store_fault({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Storage)) << r.error().message();
  EXPECT_EQ(w.engine->memos().of<ProbeMemo>()->filled, 0);
  w.engine->clear_sweep_overrides();
}

}  // namespace
}  // namespace local_fault_mends_cases
}  // namespace tesmir::engine::testing
