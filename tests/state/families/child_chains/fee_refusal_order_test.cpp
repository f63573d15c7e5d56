// Which refusal a spend-locked sender hears from the charges a child-chain record makes of its
// own balance: the storage tariff of the generic path, the comms fee of a priced signal record,
// and the term escrow of a storage commitment at creation and at top-up. Each judges the
// balance first, so a sender short of the charge is told it is short, locked or not; the lock
// answers once the balance holds. Either way nothing moves.
#include <gtest/gtest.h>

#include <string>

#include "core/actions/accounts.hpp"
#include "core/json/value.hpp"
#include "state/families/child_chains/namespace_registry.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/families/signals/signals.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine::testing {
namespace fee_refusal_order_cases {
namespace {

// Every charge below is this many velkins: the comms floor, the escrow and the top-up.
constexpr Balance kCharge = 1'000'000;

namespace sg = engine::signal;

struct RefusalOrderFees : ChildChainWorld {
  // The signal registry active and the richest key its governance authority.
  void SetUp() override {
    ChildChainWorld::SetUp();
    fire_slot("reserved_activation_ts_01", "signal_registry_activation_v1", static_cast<std::uint64_t>(now));
    meta("governance_authority", rich().id.to_b58());
  }
  const DevKey& sender() const { return keys[1]; }
  Balance balance() const { return w.balance_of(sender().id); }

  static Action signal_action(const sg::SignalPayload& p) {
    auto text = sg::encode_signal_envelope(p);
    EXPECT_TRUE(text) << text.error().message();
    const std::uint8_t kind = sg::signal_payload_kind(p);
    return record("signal", "signal:" + std::string(*sg::signal_kind_name(kind)), text ? *text : "");
  }
  // An hourly entry declared by governance, and the sender bound to it through a deposit lock
  // of its own; the entry's id.
  Bytes32 bound_entry() {
    sg::ProtocolAdd a;
    a.name.text = "order.feed";
    a.quantity.text = "USDC per LTC";
    a.provider.text = "desk";
    a.value_type = 1;
    a.scale = 8;
    a.valid_min = 1;
    a.valid_max = 1'000'000;
    a.slots_per_day = 24;
    a.deadline_secs_after_slot = 900;
    a.consumption_lifetime_slots = 48;
    a.schema_rev = 1;
    EXPECT_EQ(outcome(send(rich(), {signal_action(a)})), "ok");
    const Bytes32 entry = parents ? parents->front().bytes : Bytes32{};
    const records::TimeLockContract lock = bond_lock(sender(), 100'000'000, 0x61, kGenesisTs + 40'000'000);
    store_lock(lock);
    EXPECT_EQ(outcome(send(sender(), {signal_action(sg::Bind{entry, lock.id.bytes, std::nullopt})})), "ok");
    return entry;
  }

  // The sender's balance set to `amount`, the difference taken from or given to the richest
  // account, so that supply is kept.
  void hold(Balance amount) {
    auto s = w.db->get_account(sender().id);
    auto r = w.db->get_account(rich().id);
    ASSERT_TRUE(s && *s && r && *r);
    records::Account from = **s, to = **r;
    to.balance = to.balance + from.balance - amount;
    from.balance = amount;
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_account(from));
    ASSERT_TRUE(w.db->put_account(to));
    ASSERT_TRUE(w.db->commit_atomic());
  }
  // A tenant namespace of the sender, approved as the promotion sweep leaves one.
  void approve_tenant(std::string_view name) {
    auto text = meta_text(kApprovedNamespaces);
    ASSERT_TRUE(text);
    auto v = json::parse(*text);
    ASSERT_TRUE(v && v->is_array());
    json::Object e;
    e.set("namespace", std::string(name));
    e.set("status", "active");
    e.set("protocol_owned", false);
    e.set("owner_pubkey", crypto::hex_encode(sender().public_key));
    e.set("bond_lock_id", crypto::hex_encode(b32(0x51)));
    v->as_array().push_back(json::Value(std::move(e)));
    meta(kApprovedNamespaces, json::to_string(*v, json::Order::Sorted));
  }
  static Action term_create(std::uint8_t subject) {
    json::Object o;
    const std::string s = crypto::hex_encode(b32(subject));
    o.set("subject_id", s);
    o.set("mode", "REPLACE");
    o.set("funding", "TERM");
    o.set("size_ceiling_bytes", json::Value(std::uint64_t{1'048'576}));
    o.set("content_root", crypto::hex_encode(b32(0xa1)));
    o.set("escrow_velkins", json::Value(static_cast<std::uint64_t>(kCharge)));
    o.set("funding_term_years", json::Value(std::uint64_t{1}));
    return record("storage_commitment", s, json::to_string(json::Value(std::move(o))));
  }
  static Action top_up(std::uint8_t subject) {
    json::Object o;
    o.set("operation", "top_up");
    o.set("subject_id", crypto::hex_encode(b32(subject)));
    o.set("additional_velkins", json::Value(static_cast<std::uint64_t>(kCharge)));
    return record("storage_commitment", "op", json::to_string(json::Value(std::move(o))));
  }
};

TEST_F(RefusalOrderFees, ASpendLockedSenderShortOfTheChargeIsToldItIsShort) {
  approve_tenant("abc");
  const Bytes32 entry = bound_entry();
  ASSERT_EQ(outcome(send(sender(), {term_create(0x41)})), "ok");  // a commitment to top up
  meta("comms_fee_floor_velkins", std::to_string(static_cast<std::uint64_t>(kCharge)));
  ASSERT_EQ(outcome(send(sender(), {Action(SetSpendLock{true})})), "ok");

  const std::string short_of_it = TesmirError::InsufficientBalance(kCharge, kCharge - 1).message();
  const struct {
    const char* what;
    Action action;
    std::string when_short;
  } cases[] = {
      {"child-chain storage tariff", record("abc", "r1", "tenant data"), short_of_it},
      {"signal sample permanence fee", signal_action(sg::Halt{{entry, sender().id}}), short_of_it},
      {"term escrow at creation", term_create(0x42), short_of_it},
      {"term escrow top-up", top_up(0x41), "StorageTopUp: insufficient balance"},
  };
  const std::string locked = TesmirError::AccountLocked().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Balance held : {kCharge - 1, kCharge}) {
      hold(held);
      EXPECT_EQ(outcome(send(sender(), {c.action})), held < kCharge ? c.when_short : locked);
      EXPECT_EQ(balance(), held);
    }
  }
  auto created = state::get_storage_commitment(*w.db, b32(0x42));
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->has_value());
  EXPECT_EQ((*state::get_storage_commitment(*w.db, b32(0x41)))->escrow_velkins, kCharge);
}

}  // namespace
}  // namespace fee_refusal_order_cases
}  // namespace tesmir::engine::testing
