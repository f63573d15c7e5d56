#pragma once
// The registry side of a reference deed, shared by the deed family's suites and the engine's
// suites that post a deed among other families' transactions: the sources' publishers, entries
// and deposit locks, the signal entry they share, the planting of a deed's registry rows and
// the funding intent whose sources are the planted ones.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/actions/deeds.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/deed_fixtures.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing::deedworld {

namespace sig = state::signals;
namespace ov = records::operation_v2;
using state::deedtest::filled32;

inline constexpr Timestamp kNow = 1'990'000'000;
inline constexpr std::uint32_t kLifetimeSlots = 48;

inline Bytes publisher_key(std::size_t i) { return Bytes(1312, static_cast<std::uint8_t>(0x21 + i)); }
inline AccountId publisher(std::size_t i) { return AccountId{crypto::blake3(publisher_key(i))}; }
inline Bytes32 entry_id(std::size_t i) { return filled32(static_cast<std::uint8_t>(0xE1 + i)); }
inline Bytes32 deposit_lock(std::size_t i) { return filled32(static_cast<std::uint8_t>(0x71 + i)); }

inline Bytes command_bytes(const records::StrategyCommandV2& c) {
  auto b = records::encode_strategy_command_v2(c);
  EXPECT_TRUE(b);
  return b ? *b : Bytes{};
}
inline records::StrategyCommandV2 command(const Bytes32& deed, records::OperationV2 op) {
  return records::StrategyCommandV2{records::kStrategyCommandVersion2, deed, std::move(op)};
}

// The signal entry every planted source shares: hourly slots closing 600 s after their end,
// samples living 48 slots.
inline sig::SignalEntry hourly_entry() {
  sig::SignalEntry e;
  e.name.text = "LTC/USDC";
  e.quantity.text = "price USDC";
  e.provider.text = "desk";
  e.value_type = 1;
  e.scale = 8;
  e.valid_min = 1;
  e.valid_max = i128{1} << 100;
  e.slots_per_day = 24;
  e.deadline_secs_after_slot = 600;
  e.consumption_lifetime_slots = kLifetimeSlots;
  e.schema_rev = 1;
  return e;
}

template <class T>
void plant_signal(state::StateDb& db, const std::string& key, const T& v) {
  auto bytes = sig::encode_signal_value(v);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(db.put_meta(key, *bytes));
}

// Source i's deposit lock: the publisher's own irrevocable self-lock of the default deposit,
// unlocking after every maturity the tests post plus a sample's lifetime.
inline records::TimeLockContract deposit_lock_of(std::size_t i) {
  records::TimeLockContract l;
  l.id = TxId{deposit_lock(i)};
  l.sender = publisher(i);
  l.recipient_key = publisher_key(i);
  l.recipient_account_id = publisher(i);
  l.amount = 100'000'000;
  l.unlock_at = kNow + 40'000'000;
  l.status = records::timelock_status::Pending{};
  return l;
}

// The registry side of a deed: for each mandate source (whose entry and publisher the world's
// ids name) its entry, orientation, binding, deposit lock, reservation and publisher account;
// the beneficiary's receiving keys pinned by the terms; its tag row. Inside an open bracket.
inline void plant_registry(state::StateDb& db, const records::FundingIntent& intent, const sig::SignalEntry& entry) {
  for (std::size_t i = 0; i < intent.mandate.sources.size(); ++i) {
    plant_signal(db, sig::signal_entry_key(entry_id(i)), entry);
    plant_signal(db, sig::signal_orientation_key(entry_id(i)), sig::OrientationRecord{{"LTC"}, {"USDC"}});
    plant_signal(db, sig::signal_bind_key(entry_id(i), publisher(i)),
                 sig::SignalBinding{deposit_lock(i), std::nullopt, 0, false});
    plant_signal(db, sig::signal_deposit_used_key(deposit_lock(i)), sig::DepositUse{entry_id(i), publisher(i)});
    ASSERT_TRUE(state::put_timelock(db, deposit_lock_of(i)));
    records::Account p;
    p.account_id = publisher(i);
    p.auth_policy = auth_policy::SingleSig{publisher_key(i)};
    ASSERT_TRUE(db.put_account(p));
  }
  const AccountId& b = intent.mandate.beneficiary;
  sig::ReceivingKeysRecord row;
  row.keys.account = b;
  row.keys.schema_rev = 1;
  row.keys.ltc_pubkey.bytes = state::deedtest::point_g();
  row.keys.evm_chain_id = intent.terms.evm_chain_id;
  row.keys.evm_address = state::deedtest::filled20(9);
  row.keys.derivation_profile = 1;
  row.keys.ltc_pop.bytes = Bytes(64, 1);
  row.keys.evm_pop.bytes = Bytes(65, 1);
  row.tx_id = intent.terms.receiver_keys;
  row.recorded_at = 100;
  row.seq = 1;
  plant_signal(db, sig::signal_receiving_keys_log_key(b, 1), row);
  plant_signal(db, sig::signal_receiving_keys_id_key(row.tx_id), sig::ReceivingKeysIdIndex{b, 1});
  plant_signal(db, sig::signal_receiving_keys_key(b), row);
  if (intent.terms.beneficiary_tag) {
    const std::string tag_row =
        fmt::format(R"({{"account_id":"{}","registered_at":0,"attestation":null,"attributes":[]}})", b.to_b58());
    ASSERT_TRUE(db.put_meta(fmt::format("reg/row/qvtag/{}", *intent.terms.beneficiary_tag),
                            Bytes(tag_row.begin(), tag_row.end())));
  }
}

// The world's funding intent on `chain`: its sources are the planted ones.
inline records::FundingIntent world_intent(const Bytes32& chain) {
  records::FundingIntent i = state::deedtest::valid_intent();
  i.mandate.chain_domain = chain;
  i.mandate.maturity = kNow + 10'000'000;
  i.mandate.created_at = kNow - 1'000;
  for (std::size_t k = 0; k < i.mandate.sources.size(); ++k) {
    i.mandate.sources[k].publisher = publisher(k);
    i.mandate.sources[k].entry = entry_id(k);
  }
  return i;
}

// A strategy command as the record action that carries it.
inline Action strategy_action(const records::StrategyCommandV2& c) {
  return Action(NativeReferenceStrategyRecord{command_bytes(c)});
}

}  // namespace tesmir::engine::testing::deedworld
