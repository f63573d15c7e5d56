// The readers that took a failure of this node's store for a default: each answers with the
// store's error, while an absent or malformed value keeps its fallback; the slot readers read
// each key once; and a sweep that meets the failure refuses its transaction uncommitted, which
// then applies as on a store that answered.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/actions/all.hpp"
#include "core/reserved_slots.hpp"
#include "crypto/blake3.hpp"
#include "genesis/ceremony_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/faucet_dispense.hpp"
#include "state/engine/meta_read_fault.hpp"
#include "state/store_health.hpp"
#include "state/engine/window_lock_fixture.hpp"
#include "state/families/governance/governance.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/ledger_identity.hpp"

namespace tesmir::engine::testing {
namespace local_fault_readers_cases {
namespace {

constexpr std::string_view kFailed = "injected local store fault";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every read of (`tree`, `key`) fails.
state::StoreFault failing(state::Tree tree, Bytes key) {
  return state::StoreFault({}, [tree, key](state::Tree t, state::ByteView k) -> std::optional<std::string> {
    if (t == tree && std::ranges::equal(k, key)) return std::string(kFailed);
    return std::nullopt;
  });
}

template <class T>
void expect_store_error(const Result<T>& r) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Storage)) << r.error().message();
  EXPECT_NE(r.error().message().find(kFailed), std::string::npos) << r.error().message();
  // The reader's own error, not the driver's catch of a failure a reader passed over.
  EXPECT_EQ(r.error().message().find("failure was passed over"), std::string::npos) << r.error().message();
}

// Each row: the key it reads, what the reader answers as text, and what it answers with the
// key absent and with a malformed value.
TEST(LocalFaultReaders, EachAnswersWithTheStoresErrorAndAnAbsentOrMalformedValueKeepsItsFallback) {
  World w;
  ASSERT_GE(w.keys.size(), 2u);
  const std::string wallet = w.keys[1].id.to_b58();
  Transaction tx = w.tx(w.keys[0], {transfer(w.keys[1].id, 1)}, kGenesisTs + 60);
  const Bytes32 group_id = crypto::blake3(std::string_view("local fault group"));
  const auto to_text = [](auto r) -> Result<std::string> {
    if (!r) return fail(std::move(r.error()));
    return std::to_string(*r);
  };
  struct Row {
    const char* what;
    state::Tree tree;
    Bytes key;
    std::function<Result<std::string>()> read;
    std::string absent, malformed;
    Bytes malformed_value;
  };
  const std::vector<Row> rows = {
      {"identity entries", state::Tree::identity_index, text(wallet),
       [&]() -> Result<std::string> {
         return std::to_string(TESMIR_TRY(state::list_identity_entries(*w.db, text(wallet))).size());
       },
       "0", "0", Bytes{0xff, 0xff}},
      {"the signing domain of an independent signer count", state::Tree::meta, text("genesis_params_root"),
       [&]() -> Result<std::string> {
         const auto n = TESMIR_TRY(count_independent_signers(*w.db, tx, auth_policy::SingleSig{w.keys[0].public_key}, {},
                                                             false));
         return std::to_string(n.count);
       },
       // Signed over the stored root: absent or not 32 bytes, the zero domain verifies nothing.
       "0", "0", Bytes{1, 2, 3}},
      {"the group of an independent signer count", state::Tree::groups, Bytes(group_id.begin(), group_id.end()),
       [&]() -> Result<std::string> {
         const auto n = TESMIR_TRY(count_independent_signers(*w.db, tx, auth_policy::Group{group_id}, {}, false));
         return std::to_string(n.count) + "/" + std::to_string(n.threshold);
       },
       "0/1", "0/1", Bytes{0xff}},
      {"the halt brake", state::Tree::meta, text("halt_intervals"),
       [&] { return to_text(halt_in_effect(*w.db, kGenesisTs + 60)); }, "0", "1", text("not json")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    w.db->set_store_fault(failing(row.tree, row.key));
    auto failed = row.read();
    w.db->set_store_fault({});
    expect_store_error(failed);
    auto stored = w.db->get(row.tree, row.key);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(state::raw_store(*w.db).remove(row.tree, row.key));
    auto absent = row.read();
    ASSERT_TRUE(absent) << absent.error().message();
    EXPECT_EQ(*absent, row.absent);
    ASSERT_TRUE(state::raw_store(*w.db).insert(row.tree, row.key, row.malformed_value));
    auto malformed = row.read();
    ASSERT_TRUE(malformed) << malformed.error().message();
    EXPECT_EQ(*malformed, row.malformed);
    if (*stored) {
      ASSERT_TRUE(state::raw_store(*w.db).insert(row.tree, row.key, **stored));
    } else {
      ASSERT_TRUE(state::raw_store(*w.db).remove(row.tree, row.key));
    }
  }
}

// A store that keeps failing says so once, not at every transaction it refuses: one error line
// for the run, the health report's sweep flag raised, and one line when a transaction applies
// again; a later run of failures is said again.
TEST(LocalFaultApply, AStoreThatKeepsFailingSaysSoOnceAndWhenItAnswersAgain) {
  World w;
  ASSERT_GE(w.keys.size(), 2u);
  const Bytes sender(w.keys[0].id.bytes.begin(), w.keys[0].id.bytes.end());
  genesis::testing::LogCapture log;
  const auto failed_lines = [&] { return log.with("this node's store is failing").size(); };
  const auto again_lines = [&] { return log.with("this node's store answers again").size(); };
  Timestamp now = kGenesisTs + 60;
  const auto send = [&](bool store_fails) {
    now += 7;
    const Transaction t = w.tx(w.keys[0], {transfer(w.keys[1].id, 1)}, now);
    if (store_fails) w.db->set_store_fault(failing(state::Tree::accounts, sender));
    auto r = apply_transaction(*w.engine, t);
    w.db->set_store_fault({});
    return r;
  };
  const EngineLatches& latches = w.engine->latches();
  const state::StoreHealth& health = w.db->store_health();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expect_store_error(send(true));
    EXPECT_EQ(failed_lines(), 1u);
    EXPECT_TRUE(health.failing());
  }
  // The store's failure is its own signal: the sweep flag says only what a sweep did.
  EXPECT_FALSE(latches.sweep_pass_failed.load());
  EXPECT_EQ(health.figures().refused, 3u);
  EXPECT_EQ(health.figures().where, "apply");
  EXPECT_EQ(again_lines(), 0u);
  ASSERT_TRUE(send(false));
  ASSERT_EQ(again_lines(), 1u);
  EXPECT_NE(log.with("this node's store answers again")[0].find("refused=3"), std::string::npos);
  EXPECT_FALSE(health.failing());
  EXPECT_GT(health.figures().last_failed_at, 0);
  ASSERT_TRUE(send(false));
  EXPECT_EQ(again_lines(), 1u);  // said once, at the first that applied
  expect_store_error(send(true));
  EXPECT_EQ(failed_lines(), 2u);
  EXPECT_EQ(health.figures().faults, 2u);
}

// A slot's claim and value are each read once, and a failure of either read is the error:
// read once to surface the error and again through a reader that defaults, the second read
// failing gave "not claimed" or the default.
TEST(LocalFaultReaders, ASlotIsReadOnceAndItsFailureIsTheError) {
  World w;
  const std::string slot(reserved::faucet_dispense_zone_threshold_0.slot);
  const std::string claim = reserved_slots::claim_key(slot);
  ASSERT_TRUE(w.db->put_meta(claim, text(R"("faucet_dispense_zone_threshold_0_v1")")));
  ASSERT_TRUE(w.db->put_meta(slot, text("10")));
  const std::string escort(reserved::escort_return_activation.slot);
  const auto dispense = [&]() -> Result<void> {
    TESMIR_TRY(faucet_dispense_params(*w.db, false));
    return {};
  };
  const auto escort_slot = [&]() -> Result<void> {
    TESMIR_TRY(claimed_slot_value(*w.db, escort, reserved::escort_return_activation.purpose));
    return {};
  };
  struct Row {
    const char* what;
    std::string key;
    std::function<Result<void>()> read;
  } const rows[] = {
      {"the dispense parameters' claim", claim, dispense},
      {"the dispense parameters' slot", slot, dispense},
      {"a claimed slot's claim", reserved_slots::claim_key(escort), escort_slot},
      {"a claimed slot's value", escort, escort_slot},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MetaReadFault counted{row.key, "", 0};
    w.db->set_store_fault(counted.fault());
    auto clean = row.read();
    w.db->set_store_fault({});
    ASSERT_TRUE(clean) << clean.error().message();
    EXPECT_EQ(counted.reads, 1);
    MetaReadFault fault{row.key, std::string(kFailed), 0, 0, 1};
    w.db->set_store_fault(fault.fault());
    auto failed = row.read();
    w.db->set_store_fault({});
    expect_store_error(failed);
  }
}

// The sweeps' readers: a read that fails refuses the transaction uncommitted with the store's
// error, leaving the record as it was; the same transaction, once the store answers, settles
// it as on the copy whose store always answered.
class LocalFaultSweeps : public ::testing::Test {
 protected:
  World answering, failing;
  Timestamp now = kGenesisTs + 100;
  std::vector<World*> both() { return {&answering, &failing}; }
  const DevKey& k(std::size_t i) const { return answering.keys[i]; }

  void SetUp() override {
    ASSERT_GE(answering.keys.size(), 4u);
    for (World* w : both()) {
      ASSERT_TRUE(w->db->put_meta("oracle_price_qv_usd_cents", text("200")));
      w->engine->supply_tracker.forget();
    }
  }
  void apply_both(std::vector<Action> actions, std::size_t from = 0, Timestamp step = 7) {
    now += step;
    const Transaction t = answering.tx(k(from), std::move(actions), now);
    for (World* w : both()) {
      auto r = apply_transaction(*w->engine, t);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  static state::StoreFault failing_meta(std::string_view key) {
    return local_fault_readers_cases::failing(state::Tree::meta, text(key));
  }
  static state::StoreFault failing_account(const AccountId& id) {
    return local_fault_readers_cases::failing(state::Tree::accounts, Bytes(id.bytes.begin(), id.bytes.end()));
  }
  void meta_both(std::string_view key, std::string_view value) {
    for (World* w : both()) {
      ASSERT_TRUE(w->db->put_meta(key, text(value)));
      w->engine->supply_tracker.forget();
    }
  }
  // The tick that brings the sweep to work, applied by the failing copy with `fault` set
  // (refused with the store's error, `unchanged` still as it was), then without it, and by
  // the answering copy: both end with the same `settled` answer and the same balances.
  void tick_fails_then_settles(const state::StoreFault& fault, const std::function<std::string(World&)>& settled,
                               Timestamp step = 7) {
    now += step;
    SetSpendLock unlock;
    const Transaction t = answering.tx(k(3), {Action(unlock)}, now);
    const std::string before = settled(failing);
    failing.db->set_store_fault(fault);
    auto refused = apply_transaction(*failing.engine, t);
    failing.db->set_store_fault({});
    expect_store_error(refused);
    EXPECT_EQ(settled(failing), before) << "the refused transaction left the record as it was";
    for (World* w : both()) {
      auto r = apply_transaction(*w->engine, t);
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_NE(settled(answering), before);
    EXPECT_EQ(settled(failing), settled(answering));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(failing.balance_of(k(i).id), answering.balance_of(k(i).id)) << i;
  }
  std::string conditional_status(World& w, const Bytes32& id) {
    auto c = state::get_conditional(*w.db, id);
    EXPECT_TRUE(c && *c);
    return c && *c ? std::to_string(static_cast<int>((*c)->status)) : "?";
  }
  CreateConditionalAction conditional(std::uint8_t n, std::uint64_t valid_for) const {
    CreateConditionalAction a;
    a.sender_pubkey = k(0).public_key;
    a.recipient_pubkey = k(1).public_key;
    a.amount_velkins = 2'500'000;
    a.attestor_pubkeys = {k(2).public_key};
    a.min_attestors = 1;
    a.valid_until = static_cast<std::uint64_t>(now) + valid_for;
    a.fallback = ConditionalFallback::Return;
    a.type_v_id.fill(0xC7);
    a.type_v_id[0] = n;
    return a;
  }
};

// The oracle sweep with an unreadable switch or price: read as off, the trigger stayed open
// here while every node that could read it released it (2,500,000 velkins to the recipient),
// and the next transaction past the deadline gave them back to the sender on this node alone.
TEST_F(LocalFaultSweeps, AnOracleSwitchOrPriceTheStoreCannotReadRefusesTheTransaction) {
  for (const char* key : {"hedgeqv_oracle_trigger_enabled", "oracle_price_qv_usd_cents"}) {
    SCOPED_TRACE(key);
    CreateConditionalAction trigger = conditional(key[0] == 'h' ? 1 : 2, 100'000);
    trigger.attestor_pubkeys = {};
    trigger.min_attestors = 0;
    trigger.condition_type = "OracleTrigger";
    trigger.oracle_trigger_threshold_cents = 150;
    const Bytes32 id = trigger.type_v_id;
    meta_both("oracle_price_qv_usd_cents", "200");
    meta_both("hedgeqv_oracle_trigger_enabled", "false");
    apply_both({Action(trigger)});
    meta_both("oracle_price_qv_usd_cents", "150");
    meta_both("hedgeqv_oracle_trigger_enabled", "true");
    tick_fails_then_settles(failing_meta(key), [&](World& w) { return conditional_status(w, id); });
    EXPECT_EQ(conditional_status(answering, id), std::to_string(static_cast<int>(records::ConditionalStatus::Released)));
  }
}

// The expiry sweep's sender, whose account a conditional that expires pays back, and the
// wallet-lock sweep's recipient, whose account a matured lock is delivered to: each passed
// over as "lookup failed: skipped" while the transaction committed.
TEST_F(LocalFaultSweeps, ASettlementsPayeeTheStoreCannotReadRefusesTheTransaction) {
  const CreateConditionalAction expiring = conditional(3, 50);
  apply_both({Action(expiring)});
  tick_fails_then_settles(failing_account(k(0).id),
                          [&](World& w) { return conditional_status(w, expiring.type_v_id); }, 60);

  TimeLockCreate lock;
  lock.recipient = k(1).public_key;
  lock.amount = 5'000;
  lock.unlock_at = now + 30;
  apply_both({Action(lock)});
  tick_fails_then_settles(failing_account(k(1).id),
                          [&](World& w) { return to_decimal(w.balance_of(k(1).id)); }, 60);
}

// The sweeps that pass a value on to an account a record names: a lock whose acceptance window
// closed forwards it to its target, an e-mail lock whose claim window ran out does the same, and
// an expired conditional whose fallback is escrow hands it to the governed vault. A target, the
// vault's address or the vault's account the store cannot read was passed over as "lookup
// failed: skipped" (or the address as not set) while the transaction committed.
TEST_F(LocalFaultSweeps, ALockTargetOrTheEscrowVaultTheStoreCannotReadRefusesTheTransaction) {
  for (World* w : both()) {
    ASSERT_TRUE(w->db->remove_meta("verb_disabled:TimeLockClaimWithSecret"));
    w->engine->supply_tracker.forget();
  }
  meta_both("quorbel_vault_address", k(2).id.to_b58());
  const auto balance = [&](World& w) { return to_decimal(w.balance_of(k(2).id)); };

  // Made when the row comes, at the chain's time then.
  const auto window_lock = [&](bool email) {
    return Action(testing::window_lock(k(1).public_key, k(2).id, now, email));
  };
  Bytes32 escrowed_id{};
  const auto escrowed = [&](std::uint8_t n) {
    CreateConditionalAction a = conditional(n, 57);
    a.fallback = ConditionalFallback::Escrow;
    escrowed_id = a.type_v_id;
    return Action(a);
  };

  struct Row {
    const char* what;
    std::function<void()> make;
    state::StoreFault fault;
    std::function<std::string(World&)> settled;
  };
  const Row rows[] = {
      {"a closed acceptance window's target", [&] { apply_both({window_lock(false)}); }, failing_account(k(2).id),
       balance},
      {"an unclaimed e-mail lock's target", [&] { apply_both({window_lock(true)}); }, failing_account(k(2).id), balance},
      {"the escrow vault's address", [&] { apply_both({escrowed(4)}); }, failing_meta("quorbel_vault_address"),
       [&](World& w) { return conditional_status(w, escrowed_id); }},
      {"the escrow vault's account", [&] { apply_both({escrowed(5)}); }, failing_account(k(2).id), balance},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.make();
    if (HasFatalFailure()) return;
    tick_fails_then_settles(row.fault, row.settled, 60);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(conditional_status(answering, escrowed_id),
            std::to_string(static_cast<int>(records::ConditionalStatus::Escrowed)));
}

}  // namespace
}  // namespace local_fault_readers_cases
}  // namespace tesmir::engine::testing
