#pragma once
// The deed reads over the deed engine's scratch world (two live signal sources on an hourly
// clock, the deed shell open, a funded grantor): deeds posted and funded by the engine's own
// commands or planted as records, the committed clock set, and the methods called through the
// node's registry and the call frame.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "rpc/bodies/deed_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/families/deeds/deeds_world.hpp"

namespace tesmir::rpc::test {

namespace dw = engine::testing::deedworld;
namespace sig = state::signals;
namespace ov = records::operation_v2;
using dw::filled32;

inline std::string envelope(std::string_view result) {
  return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}";
}
inline std::string error_envelope(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
         json::encode(std::string(message)) + "}}";
}
inline std::string json_text(std::string_view s) { return json::encode(std::string(s)); }

// The text a body answers: its record as the frame writes it, or "error CODE MESSAGE".
template <class T>
std::string answer_text(const ReadResult<T>& r) {
  if (!r) return "error " + std::to_string(r.error().code) + " " + r.error().message;
  return json::encode(*r, json::Order::ValuesSorted);
}

// The records the operation and fill views are pinned on: an event of `fact` numbered `n`, a
// leg receipt, and a sell operation at slot 40 whose amounts straddle 2^64.
inline records::EventEntry event(records::LegEvidence fact, std::uint8_t n) {
  records::EventEntry e;
  e.digest = filled32(n);
  e.tx_id = filled32(static_cast<std::uint8_t>(n + 1));
  e.recorded_at = 500 + n;
  e.fact = std::move(fact);
  e.signers = {::tesmir::test::acct(0x31)};
  e.reference_cash_after = 900;
  e.reference_qty_after = 100;
  return e;
}
inline records::LegReceipt leg(records::LegOutcome o, std::uint8_t ltc) {
  records::LegReceipt r;
  r.outcome = o;
  r.ltc_txid = ltc ? filled32(ltc) : Bytes32{};
  r.ltc_vout = 2;
  r.arbitrum_txid = filled32(0xAB);
  r.evidence = filled32(0xEE);
  r.gross = 1'000;
  r.fee = 10;
  r.receivable = 5;
  r.external_fees = 1;
  return r;
}
inline records::IntentRecord operation() {
  records::IntentRecord r;
  r.kind = records::IntentKind::Intent;
  r.slot = 40;
  r.tx_id = filled32(0x0A);
  r.admitted_at = 100;
  r.direction = records::Direction::Sell;
  r.counterparty = ::tesmir::test::acct(0x77);
  r.amount_denom = u128{std::numeric_limits<std::uint64_t>::max()};
  r.amount_asset = (u128{1} << 64);
  r.hashlock = filled32(0x48);
  r.swap_deadline = 1'000;
  r.htlc.plan_id = filled32(0x50);
  r.htlc.htlc_profile = "htlc-ltc-usdc-v1";
  r.htlc.counterparty_ltc_pubkey = Bytes{2, 3};
  r.htlc.counterparty_evm = state::deedtest::filled20(7);
  r.htlc.ltc_timelock = 2'000;
  r.htlc.usdc_timelock = 2'100;
  r.price = -7;
  r.price_ref = {filled32(0xE1), ::tesmir::test::acct(0x21), 40};
  r.price_scale = 8;
  r.price_schema_rev = 1;
  r.price_bound = 3;
  r.valuation_price = 100'000'000;
  r.cited = {r.price_ref};
  r.fee = records::deeds::FeeSplit{2, 40, 20, 15, 5};
  return r;
}

struct DeedReads : dw::M4World {
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;

  void SetUp() override {
    dw::M4World::SetUp();
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    register_deed_reads(reg);
    set_clock(now);
  }

  std::string call(std::string_view method, std::string_view params) const {
    const RegisteredMethod* m = reg.find(method);
    if (m == nullptr) {
      ADD_FAILURE() << method << " is not registered";
      return {};
    }
    return call_blocking(server, *m, "1", params).text;
  }

  // Writes in one committed bracket, as the apply loop makes them.
  template <class F>
  void committed(F&& write) {
    ASSERT_TRUE(db->begin_atomic());
    write();
    ASSERT_TRUE(db->commit_atomic());
  }
  void set_clock(Timestamp t) {
    Bytes be(8);
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) >> (56 - 8 * i));
    committed([&] { meta_bytes("chain_time_high_water", be); });
  }
  void put_raw(const std::string& key, const Bytes& value) {
    committed([&] { meta_bytes(key, value); });
  }
  std::string deed_key(const Bytes32& deed) const { return state::m4_deed_key(state::kM4Prefix, chain, deed); }
  void put_state(const Bytes32& deed, const records::DeedStateM4& s) {
    auto bytes = records::encode_deed_state_m4(s);
    ASSERT_TRUE(bytes) << bytes.error().message();
    put_raw(deed_key(deed), *bytes);
  }
  void put_intent(const Bytes32& deed, const records::IntentRecord& r) {
    auto bytes = records::encode_intent_record(r);
    ASSERT_TRUE(bytes) << bytes.error().message();
    put_raw(state::m4_intent_key(state::kM4Prefix, chain, deed, r.slot, static_cast<std::uint32_t>(r.kind)), *bytes);
  }
  void put_delivery(const Bytes32& deed, const records::DeliveryRecord& r) {
    auto bytes = records::encode_delivery_record(r);
    ASSERT_TRUE(bytes) << bytes.error().message();
    put_raw(state::m4_delivery_key(state::kM4Prefix, chain, deed, r.seq), *bytes);
  }
  void put_corpus(const Bytes32& deed, std::uint32_t under, const records::CorpusRecord& r) {
    auto bytes = records::encode_corpus_record(r);
    ASSERT_TRUE(bytes) << bytes.error().message();
    put_raw(state::m4_corpus_key(state::kM4Prefix, chain, deed, under), *bytes);
  }

  // A deed posted and funded through the engine; its stored state.
  records::DeedStateM4 funded(const Bytes32& posting, const Bytes32& deed) {
    post_and_fund(posting, deed);
    auto s = deed_state(deed);
    EXPECT_TRUE(s);
    return s ? *s : records::DeedStateM4{};
  }

  // The every-field-set records the views are pinned on.
  static records::DeliveryRecord delivery(const Bytes32& deed, std::uint32_t seq) {
    records::DeliveryRecord r;
    r.deed_id = deed;
    r.seq = seq;
    r.operation.asset = records::DeliveryAsset::Holdable;
    r.operation.ltc_network = records::LtcNetwork::Testnet;
    r.operation.evm_chain_id = 42'161;
    r.operation.descriptor = filled32(0x0D);
    r.operation.inputs = {{filled32(0x1A), 3}};
    r.operation.amount = (u128{1} << 64) + 5;
    r.operation.destination = records::delivery_route::LitecoinScript{};
    r.operation.fee_ceiling = 12;
    r.operation.nonce = seq;
    r.operation.expiry = -4;
    r.account = ::tesmir::test::acct(0x12);
    r.by_receiver = true;
    r.tx_id = filled32(static_cast<std::uint8_t>(0x30 + seq));
    r.recorded_at = 1'000 + seq;
    return r;
  }
};

}  // namespace tesmir::rpc::test
