// The deed engine on the development genesis with the deed shell and the signal registry
// claimed: a posting, its funding, a valuation and a fee-reserve deposit as signed
// transactions through the driver, whose conservation check runs after each, and refusals
// that leave the state root, the reserve and every balance as they were.
#include <gtest/gtest.h>

#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/families/deeds/deeds_world.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::engine::testing::deedworld {
namespace {
namespace deeds_chain_cases {

using engine::testing::DevKey;
using engine::testing::kGenesisTs;

// Each test starts from its own engine world, which SetUp seeds straight in the store. From then
// on the test changes state only through send, so every effect it checks comes from a signed
// transaction.
class M4EngineChain : public ::testing::Test {
 protected:
  engine::testing::World w;
  Timestamp ts = kGenesisTs + 20;
  Bytes32 chain{};
  records::FundingIntent intent;

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 2u) << "two funded development seats are needed";
    // The intent is built around this chain identity, so the identity has to be read before
    // world_intent runs.
    chain = *state::committed_chain_identity(*w.db);
    intent = world_intent(chain);
    intent.mandate.grantor = w.keys[0].id;
    intent.mandate.beneficiary = w.keys[1].id;
    intent.mandate.created_at = kGenesisTs;
    intent.mandate.maturity = ts + 10'000'000;
    ASSERT_TRUE(w.db->begin_atomic());
    for (auto [slot, purpose] : {std::pair{"reserved_activation_ts_02", "deed_shell_activation_v1"},
                                 std::pair{"reserved_activation_ts_01", "signal_registry_activation_v1"}}) {
      // A claim is stored as its purpose in double quotes and the time as decimal digits, both as
      // plain bytes. The time is genesis, 20 seconds before the test clock starts, so both claims
      // are already due at the first send.
      const std::string claim = std::string("\"") + purpose + "\"";
      const std::string at = std::to_string(kGenesisTs);
      ASSERT_TRUE(w.db->put_meta(std::string(slot) + "_claim", Bytes(claim.begin(), claim.end())));
      ASSERT_TRUE(w.db->put_meta(slot, Bytes(at.begin(), at.end())));
    }
    for (std::uint8_t p : {0x31, 0x32, 0x41}) {
      records::Account a;
      a.account_id = acct(p);
      a.auth_policy = auth_policy::SingleSig{Bytes(1312, p)};
      ASSERT_TRUE(w.db->put_account(a));
    }
    plant_registry(*w.db, intent, hourly_entry());
    ASSERT_TRUE(w.db->commit_atomic());
    // SetUp wrote accounts behind the engine's back, so the tracker must drop what it held before
    // the first transaction is checked against it.
    w.engine->supply_tracker.forget();
  }

  // The clock moves one second per call, so even two equal actions are sent at different times.
  // The copy for the caller is taken before the transaction is applied, because later steps need
  // its tx_id.
  Result<void> send(const DevKey& from, Action a, Transaction* out = nullptr) {
    ts += 1;
    Transaction t = w.tx(from, {std::move(a)}, ts);
    if (out) *out = t;
    return apply_transaction(*w.engine, t);
  }
  Bytes32 root() { return *w.db->compute_state_root(); }
  u128 reserve(const Bytes32& deed) { return deeds::read_fee_reserve(*w.db, chain, deed)->value_or(0); }
};

// The steps are chained by transaction ids: the posting's id goes into the funding, and the
// funding's id becomes the deed id that every later command names.
TEST_F(M4EngineChain, PostFundValueAndDeposit) {
  const DevKey& grantor = w.keys[0];
  Transaction posting;
  auto posted = send(grantor, M4World::strategy(command(Bytes32{}, ov::Post{intent})), &posting);
  ASSERT_TRUE(posted) << posted.error().message();

  // Taken after the posting, so that what the posting cost does not count towards the funding's
  // debit.
  const Balance before_funding = w.balance_of(grantor.id);
  Transaction funding;
  auto funded = send(grantor,
                     Action(NativeQvDeedFund{NativeQvDeedFunding{intent.mandate.beneficiary, intent.principal_velkins,
                                                                 intent.mandate.maturity, posting.tx_id.bytes}}),
                     &funding);
  ASSERT_TRUE(funded) << funded.error().message();
  const Bytes32 deed = funding.tx_id.bytes;
  // Principal and initial reserve are only a lower bound on what the grantor loses, since the
  // transaction may cost a fee as well.
  EXPECT_LE(w.balance_of(grantor.id), before_funding - intent.principal_velkins - intent.initial_fee_reserve_velkins);
  EXPECT_EQ(reserve(deed), intent.initial_fee_reserve_velkins);
  auto raw = *w.db->get_meta(state::m4_deed_key(state::kM4Prefix, chain, deed));
  ASSERT_TRUE(raw);
  const records::DeedStateM4 state = *records::decode_deed_state_m4(*raw);
  // A valuation must name the latest final slot, which is where a newly funded deed starts. The
  // sends below add only a second each, and the slot has to stay the latest one throughout.
  const std::uint64_t slot = state.next_slot;
  const records::MandateV2& m = intent.mandate;
  const records::CitedSample a{m.sources[0].entry, m.sources[0].publisher, slot};
  const records::CitedSample b{m.sources[1].entry, m.sources[1].publisher, slot};

  // Refusals keep everything as it was.
  const Bytes32 root_before = root();
  const Balance balance_before = w.balance_of(grantor.id);
  // In turn: the valuation pair in the wrong order, a deposit of zero, and a second funding of a
  // posting that is already funded.
  const Action refused[] = {
      M4World::strategy(command(deed, ov::Valuation{slot, {b, a}})),
      M4World::strategy(command(deed, ov::ReserveDeposit{0})),
      Action(NativeQvDeedFund{NativeQvDeedFunding{intent.mandate.beneficiary, intent.principal_velkins,
                                                  intent.mandate.maturity, posting.tx_id.bytes}}),
  };
  for (const Action& r : refused) {
    auto out = send(grantor, r);
    EXPECT_FALSE(out);
    EXPECT_EQ(root(), root_before);
    EXPECT_EQ(w.balance_of(grantor.id), balance_before);
    EXPECT_EQ(reserve(deed), intent.initial_fee_reserve_velkins);
  }

  auto valued = send(grantor, M4World::strategy(command(deed, ov::Valuation{slot, {a, b}})));
  ASSERT_TRUE(valued) << valued.error().message();
  auto deposited = send(grantor, M4World::strategy(command(deed, ov::ReserveDeposit{2'500})));
  ASSERT_TRUE(deposited) << deposited.error().message();
  // The equality is exact, so the valuation just before must have left the reserve untouched.
  EXPECT_EQ(reserve(deed), intent.initial_fee_reserve_velkins + 2'500);
  EXPECT_LE(w.balance_of(grantor.id), balance_before - 2'500);
  auto latch = w.db->get_meta(state::kM4ShellLatchKey);
  ASSERT_TRUE(latch) << latch.error().message();
  EXPECT_TRUE(latch->has_value()) << "the posting's plan latched the deed shell";
}

}  // namespace deeds_chain_cases
}  // namespace
}  // namespace tesmir::engine::testing::deedworld
