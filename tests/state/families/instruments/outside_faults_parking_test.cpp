// A conditional that the expiry sweep passes over must come back for every write that can let
// it settle, not only for the one it met first. The sender of a Void or Return conditional is
// re-keyed to the zero key, so it can never be paid the rest; the success wallet has no account
// yet, so the success payment is not made either. Opening the wallet's account then settles the
// conditional when the success payment is the whole remainder: the sweeps that park must end
// where the sweeps that retry every due record on every transaction end.
#include <gtest/gtest.h>

#include "core/actions/instruments.hpp"
#include "core/actions/transfer.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/parked.hpp"

namespace tesmir::engine::testing {
namespace {
namespace outside_faults_parking_cases {

using records::ConditionalStatus;

struct Mode {
  const char* name;
  bool retry_every_transaction;
};

class OutsideFaultsParking : public ::testing::TestWithParam<Mode> {
 protected:
  World w;
  Timestamp now = kGenesisTs + 100;

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 4u);
    w.engine->sweep_retry_blocked = GetParam().retry_every_transaction;
  }
  const DevKey& k(int i) const { return w.keys[static_cast<std::size_t>(i)]; }
  void ok(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    now += step;
    auto r = apply_transaction(*w.engine, w.tx(from, std::move(actions), now));
    ASSERT_TRUE(r) << r.error().message();
  }
  // The stored account of `id` keyed to zeros: it can never sign, so nothing paid to it could
  // leave again.
  void zero_key(const AccountId& id) {
    auto a = w.db->get_account(id);
    ASSERT_TRUE(a && *a);
    records::Account acc = **a;
    acc.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
    ASSERT_TRUE(w.db->put_account(acc));
    w.engine->supply_tracker.forget();
  }
  Balance balance(const AccountId& id) {
    auto a = w.db->get_account(id);
    EXPECT_TRUE(a);
    return a && *a ? (*a)->balance : 0;
  }
  ConditionalStatus status(const Bytes32& id) {
    auto c = state::get_conditional(*w.db, id);
    EXPECT_TRUE(c && *c);
    return c && *c ? (*c)->status : ConditionalStatus::Pending;
  }
};

// The sender's key, the expiry, then the wallet's account opened by a transfer of 3: the whole
// remainder of 500 goes to the wallet, and the conditional is settled by its fallback.
TEST_P(OutsideFaultsParking, OpeningTheSuccessWalletSettlesAConditionalWhoseSenderCannotBePaid) {
  for (const ConditionalFallback fallback : {ConditionalFallback::Void, ConditionalFallback::Return}) {
    SCOPED_TRACE(fallback == ConditionalFallback::Void ? "Void" : "Return");
    const Bytes wallet_key(1312, fallback == ConditionalFallback::Void ? 0x71 : 0x72);
    const AccountId wallet{crypto::blake3(wallet_key)};
    ASSERT_FALSE(*w.db->get_account(wallet));
    CreateConditionalAction a;
    a.sender_pubkey = k(0).public_key;
    a.recipient_pubkey = k(1).public_key;
    a.amount_velkins = 500;
    a.attestor_pubkeys = {k(2).public_key};
    a.min_attestors = 1;
    a.valid_until = static_cast<std::uint64_t>(now) + 30;
    a.fallback = fallback;
    a.type_v_id = crypto::blake3(wallet_key);
    a.type_v_id[0] ^= 0xC0;
    a.success_payment_wallet = wallet.to_b58();
    a.success_payment_velkins = 500;
    ok(k(0), {Action(a)});
    ASSERT_FALSE(HasFatalFailure());
    zero_key(k(0).id);
    ASSERT_FALSE(HasFatalFailure());

    // Expired, with neither the sender nor the wallet payable: passed over, value intact.
    ok(k(3), {transfer(k(2).id, 1)}, 40);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(status(a.type_v_id), ConditionalStatus::Pending);

    // The transfer opens the wallet's account; the transaction after it settles.
    ok(k(3), {transfer(wallet, 3)});
    ASSERT_FALSE(HasFatalFailure());
    ok(k(3), {transfer(k(2).id, 1)});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(status(a.type_v_id),
              fallback == ConditionalFallback::Void ? ConditionalStatus::Voided : ConditionalStatus::Returned);
    EXPECT_EQ(balance(wallet), 503u);
    auto parked = state::parked_entries(*w.db);
    ASSERT_TRUE(parked);
    EXPECT_TRUE(parked->empty());

    // The sender signs again for the next round.
    records::Account sender = **w.db->get_account(k(0).id);
    sender.auth_policy = auth_policy::SingleSig{k(0).public_key};
    ASSERT_TRUE(w.db->put_account(sender));
    w.engine->supply_tracker.forget();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, OutsideFaultsParking,
                         ::testing::Values(Mode{"Parking", false}, Mode{"RetryingEveryTransaction", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace outside_faults_parking_cases
}  // namespace
}  // namespace tesmir::engine::testing
