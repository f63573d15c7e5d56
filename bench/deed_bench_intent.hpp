#pragma once
// The deed the valuation benchmarks fund: one funding intent that passes every static rule,
// its sources published by accounts whose ids hash their keys, each bound against its own
// deposit lock.
#include "crypto/blake3.hpp"
#include "deed_bench_support.hpp"
#include "state/records/deeds/engine_records.hpp"

namespace tesmir::deedbench {

inline Bytes publisher_key(std::size_t i) { return Bytes(1312, static_cast<std::uint8_t>(0x21 + i)); }
inline AccountId publisher(std::size_t i) { return AccountId{crypto::blake3(publisher_key(i))}; }
inline Bytes32 lock_id(std::size_t i) { return filled(static_cast<std::uint8_t>(0x71 + i)); }

inline records::FundingIntent funding_intent(const Bytes32& chain, std::size_t sources) {
  records::FundingIntent f;
  auto& m = f.mandate;
  m.chain_domain = chain;
  m.grantor = account(0x11);
  m.beneficiary = account(0x12);
  m.maturity = kNow + 10'000'000;
  m.created_at = kNow - 1'000;
  for (std::size_t i = 0; i < sources; ++i) m.sources.push_back({entry_id(i), publisher(i), 1});
  m.valuation_pair = {0, 1};
  m.strategy = records::mandate_strategy::Rsi14Simple{30, 70};
  m.fill_ceiling_bps = 2'000;
  m.investable_bps = 9'000;
  m.one_fill_per_sample = true;
  m.max_fills_per_30d = 8;
  m.turnover_cap_bps_per_30d = 40'000;
  m.obs_tolerance_bps = 50;
  m.shelter_min_slots = 3;
  m.observe_min_valid_slots = 14;
  m.reentry_allowance_bps = 5'000;
  m.reentry_slots = 2;
  m.backoff_mult = 2;
  m.max_shelter_slots = 8;
  m.max_shelters_then_silent = 3;
  m.disclosure_hash = filled(0xD1);
  auto& t = f.terms;
  t.executor = account(0x31);
  t.watcher = account(0x32);
  t.denom_decimals = 8;
  t.asset_decimals = 6;
  t.reference_corpus = 1'000'000;
  t.max_spread_bps = 100;
  t.receiver_keys = filled(0x51);
  t.evm_chain_id = 42'161;
  t.custody.vault_profile = "vault-v1";
  t.custody.executor_ltc_pubkey = Bytes{0x02, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0,
                                        0x62, 0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d,
                                        0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
  t.custody.watcher_ltc_pubkey = Bytes{0x02, 0xc6, 0x04, 0x7f, 0x94, 0x41, 0xed, 0x7d, 0x6d, 0x30, 0x45,
                                       0x40, 0x6e, 0x95, 0xc0, 0x7c, 0xd8, 0x5c, 0x77, 0x8e, 0x4b, 0x8c,
                                       0xef, 0x3c, 0xa7, 0xab, 0xac, 0x09, 0xb9, 0x5c, 0x70, 0x9e, 0xe5};
  for (std::uint8_t i = 1; i <= 6; ++i) {
    Bytes20 a{};
    a.fill(i);
    (i == 1 ? t.custody.executor_evm
     : i == 2 ? t.custody.watcher_evm
     : i == 3 ? t.custody.desk_evm
     : i == 4 ? t.custody.usdc
     : i == 5 ? t.custody.claim
              : t.custody.deed_vault_factory) = a;
  }
  t.evidence_profile = 1;
  t.corpus_min_confirmations = 6;
  t.corpus_window_secs = 86'400;
  t.close_budget_secs = 3'600;
  t.max_buy_attempts_per_30d = 16;
  t.orientation = {"LTC", "USDC"};
  t.min_trade_denom = 3'300;
  t.min_trade_asset = 1;
  t.close_window_secs = 7'200;
  f.principal_velkins = 5'000'000;
  f.initial_fee_reserve_velkins = 10'000;
  return f;
}

// The beneficiary's first receiving-keys row, as the intent names it.
inline state::signals::ReceivingKeysRecord receiving_keys_row(const records::FundingIntent& intent) {
  state::signals::ReceivingKeysRecord row;
  row.keys.account = intent.mandate.beneficiary;
  row.keys.schema_rev = 1;
  row.keys.ltc_pubkey.bytes = intent.terms.custody.executor_ltc_pubkey;
  row.keys.evm_chain_id = intent.terms.evm_chain_id;
  row.keys.evm_address.fill(9);
  row.keys.derivation_profile = 1;
  row.keys.ltc_pop.bytes = Bytes(64, 1);
  row.keys.evm_pop.bytes = Bytes(65, 1);
  row.tx_id = intent.terms.receiver_keys;
  row.seq = 1;
  return row;
}

}  // namespace tesmir::deedbench
