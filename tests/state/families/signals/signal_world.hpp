#pragma once
// The signal registry's test worlds. On the development genesis: the registry's activation
// slot claimed and fired, the richest key seated as the governance authority, signal records
// built from their payloads and sent as signed transactions. On a scratch store: entries,
// bindings and deposit locks planted the way the registry writes them, and the registry itself
// asked for a record's writes at any chain time.
#include <gtest/gtest.h>

#include "state/engine/dispatch_fixture.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/families/signals/registry.hpp"
#include "state/signals/records.hpp"

namespace tesmir::engine::testing {

namespace sg = engine::signal;
namespace sigrec = state::signals;

inline sg::ProtocolAdd hourly_protocol_add(std::string name) {
  sg::ProtocolAdd a;
  a.name.text = std::move(name);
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
  return a;
}

inline sigrec::SignalEntry entry_from(const sg::ProtocolAdd& a, Timestamp at) {
  sigrec::SignalEntry e;
  e.name = a.name;
  e.quantity = a.quantity;
  e.provider = a.provider;
  e.value_type = a.value_type;
  e.scale = a.scale;
  e.valid_min = a.valid_min;
  e.valid_max = a.valid_max;
  e.slots_per_day = a.slots_per_day;
  e.deadline_secs_after_slot = a.deadline_secs_after_slot;
  e.consumption_lifetime_slots = a.consumption_lifetime_slots;
  e.schema_rev = a.schema_rev;
  e.schema_history = {{a.schema_rev, static_cast<std::uint64_t>(at)}};
  e.created_at = static_cast<std::uint64_t>(at);
  return e;
}

inline Action signal_action(const sg::SignalPayload& p) {
  auto text = sg::encode_signal_envelope(p);
  EXPECT_TRUE(text) << text.error().message();
  const std::uint8_t kind = sg::signal_payload_kind(p);
  return ChildChainWorld::record("signal", "signal:" + std::string(*sg::signal_kind_name(kind)), text ? *text : "");
}

struct SignalChainWorld : ChildChainWorld {
  void SetUp() override {
    ChildChainWorld::SetUp();
    fire_slot("reserved_activation_ts_01", "signal_registry_activation_v1", static_cast<std::uint64_t>(now));
    meta("governance_authority", gov().id.to_b58());
  }
  const DevKey& gov() const { return rich(); }
  const DevKey& publisher() const { return keys[1]; }

  // The id of the last transaction sent that applied.
  Bytes32 last_tx() const { return parents ? parents->front().bytes : Bytes32{}; }
  Result<void> post(const DevKey& from, const sg::SignalPayload& p) { return send(from, {signal_action(p)}); }
  Result<void> post_at(const DevKey& from, const sg::SignalPayload& p, Timestamp t) {
    return send_at(from, {signal_action(p)}, t);
  }

  // An hourly entry declared by the governance authority; its id.
  Bytes32 declare(std::string name) {
    EXPECT_EQ(outcome(post(gov(), hourly_protocol_add(std::move(name)))), "ok");
    return last_tx();
  }
  // A deposit lock of `owner` holding `amount`, covering any binding these tests make.
  records::TimeLockContract deposit(const DevKey& owner, Balance amount, std::uint8_t tag) {
    records::TimeLockContract l = bond_lock(owner, amount, tag, kGenesisTs + 40'000'000);
    store_lock(l);
    return l;
  }
  Bytes32 bind(const DevKey& owner, const Bytes32& entry, std::uint8_t tag) {
    const records::TimeLockContract l = deposit(owner, 100'000'000, tag);
    EXPECT_EQ(outcome(post(owner, sg::Bind{entry, l.id.bytes, std::nullopt})), "ok");
    return l.id.bytes;
  }
  std::optional<Bytes> meta_raw(std::string_view key) const {
    auto raw = w.db->get_meta(key);
    EXPECT_TRUE(raw);
    return raw ? *raw : std::nullopt;
  }
  Balance balance(const DevKey& k) const { return w.balance_of(k.id); }
  Balance pool() const { return w.balance_of(state::node_rewards_pool_account()); }
};

// The registry on a scratch store, asked directly.
struct SignalRegistryDb : DispatchDb {
  static constexpr Balance kDeposit = 100'000'000;
  AccountId publisher_id = acct(0x21);
  Bytes publisher_key = Bytes(1312, 0x21);

  SignalRegistryDb() { publisher_id = AccountId{crypto::blake3(publisher_key)}; }

  template <class T>
  void plant(const std::string& key, const T& v) {
    auto bytes = sigrec::encode_signal_value(v);
    ASSERT_TRUE(bytes);
    meta_bytes(key, *bytes);
  }
  records::TimeLockContract lock_of(const Bytes32& id, const AccountId& owner, const Bytes& key) const {
    records::TimeLockContract l;
    l.id = TxId{id};
    l.sender = owner;
    l.recipient_key = key;
    l.recipient_account_id = owner;
    l.amount = kDeposit;
    l.unlock_at = 1'000'000'000;
    l.status = records::timelock_status::Pending{};
    return l;
  }
  void put_lock(const records::TimeLockContract& l) {
    ASSERT_TRUE(db->begin_atomic());
    ASSERT_TRUE(state::put_timelock(*db, l));
    ASSERT_TRUE(db->commit_atomic());
  }
  // An entry with the publisher bound to it through a deposit lock of its own.
  void plant_binding(const Bytes32& entry, const sigrec::SignalEntry& e, std::optional<AccountId> guardian,
                     std::uint8_t lock_tag = 0x71) {
    plant(sigrec::signal_entry_key(entry), e);
    Bytes32 lock_id;
    lock_id.fill(lock_tag);
    plant(sigrec::signal_bind_key(entry, publisher_id), sigrec::SignalBinding{lock_id, guardian, 0, false});
    put_lock(lock_of(lock_id, publisher_id, publisher_key));
  }
  sg::SignalContext context(Timestamp now, const AccountId& sender) const {
    sg::SignalContext c;
    c.tx_id.fill(static_cast<std::uint8_t>(now));
    c.deposit = kDeposit;
    c.sender = sender;
    c.now = now;
    return c;
  }
  // The registry's verdict; its writes are made only when `commit` asks.
  std::string ask(const sg::SignalPayload& p, const sg::SignalContext& c, bool commit = true,
                  sg::SignalRegistryResult* out = nullptr) {
    auto r = sg::apply_signal_registry(*db, c, p);
    if (!r) return r.error().message();
    if (commit) {
      for (const state::MetaWrite& w : r->writes) EXPECT_TRUE(db->put_meta(w.key, w.value));
    }
    if (out) *out = std::move(*r);
    return "ok";
  }
};

}  // namespace tesmir::engine::testing
