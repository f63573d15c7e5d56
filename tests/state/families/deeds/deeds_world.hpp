#pragma once
// The deed engine's test world: a scratch store whose chain has the deed shell and the signal
// registry open, a grantor with funds, the deed's parties, and for each of two sources a live
// registry entry with its orientation, its publisher's binding, a deposit lock that covers
// the deed and its reservation, plus the beneficiary's receiving keys and tag row. Each
// command runs as one transaction of its own: inside a bracket that commits when it applies
// and rolls back when it is refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/actions/deeds.hpp"
#include "crypto/blake3.hpp"
#include "state/engine/deed_registry_world.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/signal_records.hpp"
#include "state/deed_fixtures.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing::deedworld {

namespace nr = state::deeds;
namespace sig = state::signals;
namespace ov = records::operation_v2;
using state::deedtest::filled32;

inline constexpr Timestamp kShellAt = kNow - 200'000;  // the deed shell's activation time
inline constexpr Timestamp kRegistryAt = 1'000'000;

struct M4World : DispatchDb {
  VerbRig rig{*db};
  Bytes32 chain = filled32(0xC1);
  records::Account grantor = account(0x11, 100'000'000'000);
  records::FundingIntent intent;
  sig::SignalEntry entry;
  Timestamp now = kNow;

  void SetUp() override {
    ASSERT_TRUE(db->begin_atomic());
    meta_bytes("genesis_params_root", Bytes(chain.begin(), chain.end()));
    claim("reserved_activation_ts_02", "deed_shell_activation_v1", kShellAt);
    claim("reserved_activation_ts_01", "signal_registry_activation_v1", kRegistryAt);
    store(grantor);
    for (std::uint8_t party : {0x12, 0x31, 0x32, 0x41}) store(account(party));
    intent = world_intent(chain);
    entry = hourly_entry();
    plant_registry(*db, intent, entry);
    ASSERT_TRUE(db->commit_atomic());
  }

  void claim(std::string_view slot_name, std::string_view purpose, Timestamp at) {
    slot(slot_name, purpose, static_cast<std::uint64_t>(at));
  }
  template <class T>
  void signal(const std::string& key, const T& v) {
    plant_signal(*db, key, v);
  }

  records::TimeLockContract lock_of(std::size_t i) const { return deposit_lock_of(i); }
  void put_lock(const records::TimeLockContract& l) { ASSERT_TRUE(state::put_timelock(*db, l)); }

  sig::ReceivingKeysRecord receiving_row(const Bytes32& id, std::uint64_t seq) const {
    sig::ReceivingKeysRecord row;
    row.keys.account = intent.mandate.beneficiary;
    row.keys.schema_rev = 1;
    row.keys.ltc_pubkey.bytes = state::deedtest::point_g();
    row.keys.evm_chain_id = intent.terms.evm_chain_id;
    row.keys.evm_address = state::deedtest::filled20(9);
    row.keys.derivation_profile = 1;
    row.keys.ltc_pop.bytes = Bytes(64, 1);
    row.keys.evm_pop.bytes = Bytes(65, 1);
    row.tx_id = id;
    row.recorded_at = 100;
    row.seq = seq;
    return row;
  }
  // A receiving-keys row of the beneficiary, its id index, and (when `latest`) its latest row.
  void publish_receiving_keys(const sig::ReceivingKeysRecord& row, bool latest) {
    const AccountId& b = row.keys.account;
    signal(sig::signal_receiving_keys_log_key(b, row.seq), row);
    signal(sig::signal_receiving_keys_id_key(row.tx_id), sig::ReceivingKeysIdIndex{b, row.seq});
    if (latest) signal(sig::signal_receiving_keys_key(b), row);
  }

  // A sample of source i at `slot`, recorded at the slot's end.
  void sample(std::size_t i, std::uint64_t slot, i128 value) {
    const auto recorded = static_cast<std::int64_t>((slot + 1) * 3'600);
    signal(sig::signal_sample_key(entry_id(i), publisher(i), slot), sig::SampleRecord{value, 1, recorded, filled32(0x99)});
  }

  // ---- one transaction
  struct Outcome {
    std::string text;  // "applied" or the refusal
    Bytes32 root{};
  };
  Result<void> run(const Action& action, const Bytes32& tx_id, records::Account* as = nullptr) {
    records::Account& sender = as ? *as : grantor;
    const records::Account before = sender;
    rig.next_transaction();
    rig.tx.tx_id = TxId{tx_id};
    rig.tx.from = sender.account_id;
    rig.tx.actions = {action};
    const VerbSite site{rig.tx.tx_id, 0, now, now};
    if (auto b = db->begin_atomic(); !b) return b;
    auto r = rig.run(sender, action, site);
    if (!r) {
      sender = before;
      EXPECT_TRUE(db->rollback_atomic());
      return r;
    }
    for (const records::Account& a : rig.staged()) EXPECT_TRUE(db->put_account(a));
    EXPECT_TRUE(db->put_account(sender));
    EXPECT_TRUE(db->commit_atomic());
    return r;
  }
  std::string outcome(const Action& action, const Bytes32& tx_id, records::Account* as = nullptr) {
    auto r = run(action, tx_id, as);
    return r ? "applied" : r.error().message();
  }
  static Action record(Bytes payload) { return Action(NativeReferenceStrategyRecord{std::move(payload)}); }
  static Action strategy(const records::StrategyCommandV2& c) { return strategy_action(c); }
  Action post(const records::FundingIntent& i) const { return strategy(command(Bytes32{}, ov::Post{i})); }
  Action fund(const Bytes32& posting) const {
    return Action(NativeQvDeedFund{NativeQvDeedFunding{intent.mandate.beneficiary, intent.principal_velkins,
                                                      intent.mandate.maturity, posting}});
  }

  // Posts the intent under `posting` and funds it with a 229 of id `deed`.
  void post_and_fund(const Bytes32& posting, const Bytes32& deed) {
    ASSERT_EQ(outcome(post(intent), posting), "applied");
    ASSERT_EQ(outcome(fund(posting), deed), "applied");
  }

  std::optional<records::DeedStateM4> deed_state(const Bytes32& deed) {
    auto raw = db->get_meta(state::m4_deed_key(state::kM4Prefix, chain, deed));
    EXPECT_TRUE(raw);
    if (!raw || !*raw) return std::nullopt;
    auto s = records::decode_deed_state_m4(**raw);
    EXPECT_TRUE(s);
    return s ? std::optional(*s) : std::nullopt;
  }
  u128 reserve(const Bytes32& deed) {
    auto r = deeds::read_fee_reserve(*db, chain, deed);
    EXPECT_TRUE(r);
    return r && *r ? **r : 0;
  }
  Bytes32 root() {
    auto r = db->compute_state_root();
    EXPECT_TRUE(r);
    return r ? *r : Bytes32{};
  }
};

}  // namespace tesmir::engine::testing::deedworld
