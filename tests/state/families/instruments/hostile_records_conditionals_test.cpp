// Conditionals that fall due but cannot be settled, created through signed transactions on
// the development genesis: escrow fallbacks while no vault address is governed, and oracle
// triggers whose recipient could never release the value. Once the sweeps have met them the
// next transaction's sweeps read none of them; setting the address or re-keying the recipient
// settles them at the transaction after. And the success payment to a wallet that could
// never release it.
#include <gtest/gtest.h>

#include "core/actions/instruments.hpp"
#include "core/actions/transfer.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/parked.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"

namespace tesmir::engine::testing {
namespace {
namespace hostile_conditional_cases {

using records::ConditionalStatus;

Bytes32 cond_id(std::uint32_t n) {
  Bytes32 b;
  b.fill(0xC0);
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

class HostileConditionals : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 100;

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 4u);
    const std::uint32_t skew = 400'000'000;
    ASSERT_TRUE(w.db->put_meta("max_future_skew_seconds", Bytes{std::uint8_t(skew), std::uint8_t(skew >> 8),
                                                                 std::uint8_t(skew >> 16), std::uint8_t(skew >> 24)}));
  }
  const DevKey& k(int i) const { return w.keys[static_cast<std::size_t>(i)]; }
  void ok(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    now += step;
    auto r = apply_transaction(*w.engine, w.tx(from, std::move(actions), now));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::uint64_t transfer_work(Timestamp step = 7) {
    const std::uint64_t before = w.engine->sweep_records_read;
    ok(k(3), {transfer(k(2).id, 1)}, step);
    return w.engine->sweep_records_read - before;
  }
  void meta(std::string_view key, std::string_view value) {
    ASSERT_TRUE(w.db->put_meta(key, Bytes(value.begin(), value.end())));
    w.engine->supply_tracker.forget();
  }
  CreateConditionalAction conditional(std::uint32_t n, std::uint64_t amount, std::uint64_t valid_until,
                                      ConditionalFallback f, const Bytes& recipient) {
    CreateConditionalAction a;
    a.sender_pubkey = k(0).public_key;
    a.recipient_pubkey = recipient;
    a.amount_velkins = amount;
    a.attestor_pubkeys = {k(2).public_key};
    a.min_attestors = 1;
    a.valid_until = valid_until;
    a.fallback = f;
    a.type_v_id = cond_id(n);
    return a;
  }
  void create(std::vector<CreateConditionalAction> all) {
    std::vector<Action> batch;
    for (std::size_t i = 0; i < all.size(); ++i) {
      batch.push_back(Action(std::move(all[i])));
      if (batch.size() == 20 || i + 1 == all.size()) {
        ok(k(0), std::move(batch), 1);
        if (HasFatalFailure()) return;
        batch.clear();
      }
    }
  }
  ConditionalStatus status(std::uint32_t n) {
    auto c = state::get_conditional(*w.db, cond_id(n));
    EXPECT_TRUE(c && *c);
    return c && *c ? (*c)->status : ConditionalStatus::Pending;
  }
  // An account for `key` that could never release what it is paid: its key is all zeros.
  AccountId zero_keyed(const Bytes& key) {
    records::Account a;
    a.account_id = AccountId{crypto::blake3(key)};
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
    EXPECT_TRUE(w.db->put_account(a));
    w.engine->supply_tracker.forget();
    return a.account_id;
  }
  std::size_t parked() {
    auto p = state::parked_entries(*w.db);
    EXPECT_TRUE(p);
    return p ? p->size() : 0;
  }
};

class HostileRecordsConditionals : public HostileConditionals {};

TEST_F(HostileRecordsConditionals, EscrowFallbacksWithoutAVaultCostNothingUntilTheVaultIsSet) {
  ASSERT_FALSE(*w.db->get_meta("quorbel_vault_address")) << "the development genesis governs no vault";
  const std::uint64_t until = static_cast<std::uint64_t>(now) + 50;
  std::vector<CreateConditionalAction> all;
  for (std::uint32_t i = 0; i < 40; ++i)
    all.push_back(conditional(i, i % 2 ? 0 : 1'000, until, ConditionalFallback::Escrow, k(1).public_key));
  create(std::move(all));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(transfer_work(60), 40u);
  EXPECT_EQ(parked(), 40u);
  EXPECT_EQ(transfer_work(), 0u);
  EXPECT_EQ(transfer_work(), 0u);

  // A vault that could never release is no vault: the address alone settles nothing.
  const Bytes vault_key(1312, 0x5E);
  const AccountId vault = zero_keyed(vault_key);
  meta("quorbel_vault_address", vault.to_b58());
  EXPECT_EQ(transfer_work(), 40u);
  EXPECT_EQ(status(0), ConditionalStatus::Pending);
  EXPECT_EQ(transfer_work(), 0u);

  // Re-keyed to a key that can sign, it takes every escrow at the next transaction.
  records::Account a = **w.db->get_account(vault);
  a.auth_policy = auth_policy::SingleSig{k(3).public_key};
  ASSERT_TRUE(w.db->put_account(a));
  w.engine->supply_tracker.forget();
  const Balance before = w.balance_of(vault);
  EXPECT_EQ(transfer_work(), 40u);
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(status(i), ConditionalStatus::Escrowed) << i;
  EXPECT_EQ(w.balance_of(vault), before + 20 * 1'000);
  EXPECT_EQ(transfer_work(), 0u);
  EXPECT_EQ(parked(), 0u);
}

// A vault address the store could not read refuses the transaction that met it, uncommitted:
// nothing is parked and no escrow moves, and the next transaction, once the address reads,
// meets the escrows again and parks them on the address.
TEST_F(HostileRecordsConditionals, AnUnreadableVaultAddressRefusesTheTransactionAndParksNothing) {
  const std::uint64_t until = static_cast<std::uint64_t>(now) + 50;
  std::vector<CreateConditionalAction> all;
  for (std::uint32_t i = 0; i < 5; ++i) all.push_back(conditional(i, 1'000, until, ConditionalFallback::Escrow, k(1).public_key));
  create(std::move(all));
  ASSERT_FALSE(HasFatalFailure());
  state::StoreFault fault;
  fault.inject_read = [](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    const std::string_view vault = "quorbel_vault_address";
    if (t == state::Tree::meta && std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) == vault)
      return std::string("disk gone");
    return std::nullopt;
  };
  w.db->set_store_fault(fault);
  now += 60;
  auto refused = apply_transaction(*w.engine, w.tx(k(3), {transfer(k(2).id, 1)}, now));
  w.db->set_store_fault({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Storage)) << refused.error().message();
  EXPECT_NE(refused.error().message().find("disk gone"), std::string::npos) << refused.error().message();
  EXPECT_EQ(parked(), 0u);
  EXPECT_EQ(status(0), ConditionalStatus::Pending);
  EXPECT_EQ(transfer_work(), 5u) << "met again once the address reads";
  EXPECT_EQ(parked(), 5u);
}

TEST_F(HostileRecordsConditionals, TheRetryingEngineReadsEveryEscrowOnEveryTransaction) {
  w.engine->sweep_retry_blocked = true;
  const std::uint64_t until = static_cast<std::uint64_t>(now) + 50;
  std::vector<CreateConditionalAction> all;
  for (std::uint32_t i = 0; i < 10; ++i) all.push_back(conditional(i, 0, until, ConditionalFallback::Escrow, k(1).public_key));
  create(std::move(all));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(transfer_work(60), 10u);
  EXPECT_EQ(transfer_work(), 10u);
  EXPECT_EQ(parked(), 0u);
}

TEST_F(HostileRecordsConditionals, OracleTriggersToAnUnreleasableRecipientWaitForItsKey) {
  meta("oracle_price_qv_usd_cents", "200");
  const Bytes recipient_key(1312, 0x6A);
  const AccountId recipient = zero_keyed(recipient_key);
  std::vector<CreateConditionalAction> all;
  for (std::uint32_t i = 0; i < 30; ++i) {
    auto c = conditional(i, 1'000, static_cast<std::uint64_t>(now) + 100'000, ConditionalFallback::Return, recipient_key);
    c.attestor_pubkeys = {};
    c.min_attestors = 0;
    c.condition_type = "OracleTrigger";
    c.oracle_trigger_threshold_cents = 150;
    all.push_back(std::move(c));
  }
  create(std::move(all));
  ASSERT_FALSE(HasFatalFailure());
  meta("oracle_price_qv_usd_cents", "150");
  meta("hedgeqv_oracle_trigger_enabled", "true");
  EXPECT_EQ(transfer_work(), 30u);
  EXPECT_EQ(parked(), 30u);
  EXPECT_EQ(transfer_work(), 0u);

  records::Account a = **w.db->get_account(recipient);
  a.auth_policy = auth_policy::SingleSig{recipient_key};
  ASSERT_TRUE(w.db->put_account(a));
  w.engine->supply_tracker.forget();
  const Balance before = w.balance_of(recipient);
  EXPECT_EQ(transfer_work(), 30u);
  for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(status(i), ConditionalStatus::Released) << i;
  EXPECT_EQ(w.balance_of(recipient), before + 30 * 1'000);
  EXPECT_EQ(transfer_work(), 0u);
}

// Expired oracle triggers that fall back to escrow, while the oracle sweep is switched off (as
// on the development genesis) and no vault is governed: neither sweep settles them until the
// switch is on with a price, and until then no transaction reads them.
TEST_F(HostileRecordsConditionals, ExpiredOracleEscrowsWaitForTheSwitchAndItsPrice) {
  ASSERT_FALSE(*w.db->get_meta("hedgeqv_oracle_trigger_enabled")) << "the development genesis switches it off";
  ASSERT_FALSE(*w.db->get_meta("oracle_price_qv_usd_cents"));
  const std::uint64_t until = static_cast<std::uint64_t>(now) + 50;
  std::vector<CreateConditionalAction> all;
  for (std::uint32_t i = 0; i < 20; ++i) {
    auto c = conditional(i, 1'000, until, ConditionalFallback::Escrow, k(1).public_key);
    c.attestor_pubkeys = {};
    c.min_attestors = 0;
    c.condition_type = "OracleTrigger";
    c.oracle_trigger_threshold_cents = 150;
    all.push_back(std::move(c));
  }
  create(std::move(all));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(transfer_work(60), 20u);
  EXPECT_EQ(parked(), 20u);
  EXPECT_EQ(transfer_work(), 0u);

  // Switched on without a price, the oracle sweep still acts on nothing.
  meta("hedgeqv_oracle_trigger_enabled", "true");
  EXPECT_EQ(transfer_work(), 20u);
  EXPECT_EQ(parked(), 20u);
  EXPECT_EQ(transfer_work(), 0u);

  // With a price it voids each at its deadline and pays the sender back.
  const Balance sender = w.balance_of(k(0).id);
  meta("oracle_price_qv_usd_cents", "200");
  transfer_work();
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(status(i), ConditionalStatus::Voided) << i;
  EXPECT_EQ(w.balance_of(k(0).id), sender + 20 * 1'000);
  EXPECT_EQ(parked(), 0u);
  EXPECT_EQ(transfer_work(), 0u);
}

// ---- the success payment

class FamilyFaultsConditionalSuccess : public HostileConditionals {};

// Paid back at its deadline, a conditional whose success wallet could never release the
// payment is passed over whole with its value in place: the sender is not handed the part
// the record promised the wallet.
TEST_F(FamilyFaultsConditionalSuccess, AnUnreleasableSuccessWalletHoldsTheSettlementBack) {
  const AccountId wallet = zero_keyed(Bytes(1312, 0x7B));
  const std::uint64_t until = static_cast<std::uint64_t>(now) + 50;
  for (ConditionalFallback f : {ConditionalFallback::Void, ConditionalFallback::Return}) {
    SCOPED_TRACE(static_cast<int>(f));
    const std::uint32_t n = f == ConditionalFallback::Void ? 1 : 2;
    auto c = conditional(n, 10'000, until + n * 100, f, k(1).public_key);
    c.success_payment_wallet = wallet.to_b58();
    c.success_payment_velkins = 3'000;
    ok(k(0), {Action(c)}, 1);
    const Balance sender = w.balance_of(k(0).id);
    transfer_work(static_cast<Timestamp>(until + n * 100) - now + 5);
    EXPECT_EQ(status(n), ConditionalStatus::Pending);
    EXPECT_EQ(w.balance_of(k(0).id), sender);
    EXPECT_EQ(w.balance_of(wallet), 0u);
  }
  // A wallet that can release is paid its part and the sender the rest.
  records::Account a = **w.db->get_account(wallet);
  a.auth_policy = auth_policy::SingleSig{k(3).public_key};
  ASSERT_TRUE(w.db->put_account(a));
  w.engine->supply_tracker.forget();
  const Balance sender = w.balance_of(k(0).id);
  transfer_work();
  EXPECT_EQ(status(1), ConditionalStatus::Voided);
  EXPECT_EQ(status(2), ConditionalStatus::Returned);
  EXPECT_EQ(w.balance_of(wallet), 6'000u);
  EXPECT_EQ(w.balance_of(k(0).id), sender + 14'000);
}

}  // namespace hostile_conditional_cases
}  // namespace
}  // namespace tesmir::engine::testing
