/*
 * Builds test values out of single repeated bytes: the fill helpers widen one small number into a
 * 32-byte value, an account id or a 20-byte value, and valid_intent() combines them with two fixed
 * curve points into a whole FundingIntent. Each call returns a new object, so a test may change
 * its copy without affecting another. Different fill bytes keep the accounts and addresses
 * distinct from one another.
 */
#pragma once
// One funding intent that passes every static rule, for the tests that change one field of it.
#include "crypto/encoding.hpp"
#include "state/records/deeds/engine_records.hpp"

namespace tesmir::state::deedtest {

inline Bytes32 filled32(std::uint8_t v) {
  Bytes32 b{};
  b.fill(v);
  return b;
}
inline AccountId account(std::uint8_t v) { return AccountId{filled32(v)}; }
inline Bytes20 filled20(std::uint8_t v) {
  Bytes20 b{};
  b.fill(v);
  return b;
}
// The curve's generator and its double, compressed.
inline Bytes point_g() {
  // The decode result is dereferenced unchecked, so the literal must stay valid hex: 66 digits for
  // 33 bytes, one prefix byte and a 32-byte coordinate.
  return *crypto::hex_decode("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}
inline Bytes point_2g() {
  return *crypto::hex_decode("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
}

inline records::FundingIntent valid_intent() {
  records::FundingIntent f;
  auto& m = f.mandate;
  m.chain_domain = filled32(0xC1);
  m.grantor = account(0x11);
  m.beneficiary = account(0x12);
  // This lies 300'000'000 after created_at; a test that moves one of the two changes that
  // distance.
  m.maturity = 2'000'000'000;
  m.created_at = 1'700'000'000;
  m.sources = {{filled32(0xE1), account(0x21), 1}, {filled32(0xE2), account(0x22), 1}};
  m.strategy_source = 0;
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
  m.ratchet = {{500, 8'000}, {1'000, 5'000}};
  m.disclosure_hash = filled32(0xD1);
  auto& t = f.terms;
  t.executor = account(0x31);
  t.watcher = account(0x32);
  t.attestors = {account(0x41)};
  // The list above holds one account, so 1 is already all of it.
  t.attestor_threshold = 1;
  t.denom_decimals = 8;
  t.asset_decimals = 6;
  t.reference_corpus = 1'000'000;
  t.max_spread_bps = 100;
  t.receiver_keys = filled32(0x51);
  t.beneficiary_tag = std::string("alice");
  t.evm_chain_id = 42'161;
  t.custody.vault_profile = "vault-v1";
  // Real curve points, since a repeated byte is no compressed key; two different ones keep the
  // parties' keys apart.
  t.custody.executor_ltc_pubkey = point_g();
  t.custody.watcher_ltc_pubkey = point_2g();
  t.custody.executor_evm = filled20(1);
  t.custody.watcher_evm = filled20(2);
  t.custody.desk_evm = filled20(3);
  t.custody.usdc = filled20(4);
  t.custody.claim = filled20(5);
  t.custody.deed_vault_factory = filled20(6);
  t.evidence_profile = 1;
  t.corpus_min_confirmations = 6;
  t.corpus_window_secs = 86'400;
  t.close_budget_secs = 3'600;
  t.max_buy_attempts_per_30d = 16;
  t.orientation = {"LTC", "USDC"};
  t.close_allowance_bps = 0;
  t.min_trade_denom = 3'300;
  t.min_trade_asset = 1;
  t.close_window_secs = 7'200;
  f.principal_velkins = 5'000'000;
  f.initial_fee_reserve_velkins = 10'000;
  return f;
}

}  // namespace tesmir::state::deedtest
