// The answers of the registry, child-chain, group, receiving-keys and signal reads written
// byte for byte: member order, null members, numbers against decimal strings, the one-member
// objects of registry values and types, hexadecimal and Base58 ids.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "rpc/records/loans.hpp"
#include "rpc/records/registries.hpp"
#include "rpc/records/signals.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/signals/records.hpp"

namespace tesmir::rpc {
namespace {
namespace registry_signals_golden {

AccountId id_of(std::uint8_t byte) {
  AccountId id;
  id.bytes.fill(byte);
  return id;
}
Bytes32 filled(std::uint8_t byte) {
  Bytes32 b;
  b.fill(byte);
  return b;
}
std::string rep(std::string_view pair, int n = 32) {
  std::string s;
  for (int i = 0; i < n; ++i) s += pair;
  return s;
}
std::string numbers(int value, int n = 32) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

TEST(RpcRegistrySignalsRecords, ChildChainRecords) {
  RpcChildRecord r{"ns", "a:b:c", "p", {filled(0xab)}, rep("d"), 50, std::nullopt};
  EXPECT_EQ(json::encode(r), R"({"namespace":"ns","record_id":"a:b:c","payload":"p","payload_hash":")" + rep("ab") +
                                 R"(","dag_vertex_id":")" + rep("d") + R"(","stored_at":50,"previous_record_id":null})");
  r.previous_record_id = "prev";
  EXPECT_NE(json::encode(r).find(R"("previous_record_id":"prev"})"), std::string::npos);

  EXPECT_EQ(json::encode(RpcChildNamespace{"abc", "Display", "", 3, "active", 7}),
            R"({"namespace":"abc","display_name":"Display","description":"","record_count":3,"status":"active",)"
            R"("approved_at":7})");
  EXPECT_EQ(json::encode(RpcChildChainStats{"abc", 12, 12, 50, 100, 10, 0}),
            R"({"namespace":"abc","total_records":12,"records_today":12,"oldest_record_timestamp":50,)"
            R"("newest_record_timestamp":100,"daily_limit":10,"daily_remaining":0})");
}

TEST(RpcRegistrySignalsRecords, RegistryMembersKeepTheStoredValueForms) {
  namespace av = attribute_value;
  RpcRegistryMember m;
  m.registry_id = "kyc";
  m.member_key = "m1";
  m.account_id = "stored text";
  m.registered_at = -5;
  m.attributes = {
      {"u", av::U64{7}},
      {"b", av::Bool{true}},
      {"big", av::U128{18'446'744'073'709'551'615ull}},
      {"i", av::I64{-3}},
      {"bytes", av::Bytes{{1, 2}}},
      {"h", av::Bytes32{filled(1)}},
      {"s", av::String{"x"}},
      {"who", records::stored_attribute::AccountId{filled(2)}},
      {"tier", av::OneOf{"gold"}},
  };
  EXPECT_EQ(json::encode(m),
            R"({"registry_id":"kyc","member_key":"m1","account_id":"stored text","registered_at":-5,)"
            R"("attestation":null,"attributes":[{"name":"u","value":{"U64":7}},{"name":"b","value":{"Bool":true}},)"
            R"({"name":"big","value":{"U128":18446744073709551615}},{"name":"i","value":{"I64":-3}},)"
            R"({"name":"bytes","value":{"Bytes":[1,2]}},{"name":"h","value":{"Bytes32":)" +
                numbers(1) + R"(}},{"name":"s","value":{"String":"x"}},{"name":"who","value":{"AccountId":)" +
                numbers(2) + R"(}},{"name":"tier","value":{"OneOf":"gold"}}]})");
}

TEST(RpcRegistrySignalsRecords, RegistryDefinitionsWriteKindsAsNamesOrOneMemberObjects) {
  namespace at = attribute_type;
  RpcRegistryDefinition d;
  d.registry_id = "reg-1_x";
  d.authority = "self";
  d.defined_at = 1'789'040'100;
  d.attributes = {{"level", at::U64{}, true},
                  {"blob", at::Bytes{64}, false},
                  {"nick", at::String{{97, 98}, 8}, false},
                  {"_authority", at::OneOf{{"self"}}, true}};
  EXPECT_EQ(json::encode(d),
            R"({"registry_id":"reg-1_x","authority":"self","attest_scope":null,"defined_at":1789040100,"attributes":[)"
            R"({"name":"level","ty":"U64","required":true},{"name":"blob","ty":{"Bytes":{"max_len":64}},"required":false},)"
            R"({"name":"nick","ty":{"String":{"charset":[97,98],"max_len":8}},"required":false},)"
            R"({"name":"_authority","ty":{"OneOf":{"allowed":["self"]}},"required":true}]})");
}

TEST(RpcRegistrySignalsRecords, GroupsAndAgents) {
  RpcGroup g{5, "ABCD", 2, {{Bytes{0x01, 0xff}}, {Bytes{}}}, {filled(0x0e)}, {Bytes{0xaa}}, "Dissolved"};
  EXPECT_EQ(json::encode(g), R"({"created_at":5,"group_id":"ABCD","member_count":2,"members":["01ff",""],"name_hash":")" +
                                 rep("0e") + R"(","owner_pubkey":"aa","status":"Dissolved"})");
  EXPECT_EQ(json::encode(RpcGroupMembership{false}), R"({"member":false})");

  records::AgentRecord a{"bot", "wallet", "code", "kyber", "operator", "eu", "Active", 9, "gov"};
  EXPECT_EQ(json::encode(a),
            R"({"agent_name":"bot","agent_wallet":"wallet","agent_code_hash":"code","kyber_public_key_hex":"kyber",)"
            R"("operator_wallet":"operator","jurisdiction":"eu","status":"Active","registered_at":9,)"
            R"("governance_tx_id":"gov"})");
  RpcAgentCustody c{"lock", "bot", "wallet", "code", "operator", "axiom", 1, 2, 3, 4, "statement"};
  EXPECT_EQ(json::encode(c),
            R"({"lock_id":"lock","agent_name":"bot","agent_wallet":"wallet","agent_code_hash":"code",)"
            R"("operator_wallet":"operator","axiom_version_hash":"axiom","grantor_consent_at":1,"agent_consent_at":2,)"
            R"("released_at":3,"amount_velkins":4,"statement":"statement"})");
}

TEST(RpcRegistrySignalsRecords, ReceivingKeysWriteTheAddressTwice) {
  state::signals::ReceivingKeysRecord rec;
  rec.keys.account = id_of(3);
  rec.keys.schema_rev = 1;
  rec.keys.ltc_network = records::LtcNetwork::Testnet;
  rec.keys.ltc_pubkey.bytes = {0x02, 0xab};
  rec.keys.evm_chain_id = 42161;
  rec.keys.derivation_profile = 2;
  rec.tx_id = filled(0x7c);
  rec.recorded_at = 1'789'040'200;
  rec.seq = 3;
  const std::string account = id_of(3).to_b58();
  EXPECT_EQ(json::encode(render_receiving_key(rec)),
            R"({"account":")" + account + R"(","ltc_pubkey":"02ab","ltc_network":"testnet","arbitrum_address":"0x)" +
                std::string(40, '0') + R"(","evm_address":"0x)" + std::string(40, '0') +
                R"(","evm_chain_id":42161,"derivation_profile":2,"schema_rev":1,"ltc_pop":"","evm_pop":"","tx_id":")" +
                rep("7c") + R"(","recorded_at":1789040200,"seq":3})");
  rec.keys.ltc_network = records::LtcNetwork::Mainnet;
  rec.keys.evm_address.fill(0xAB);
  const RpcReceivingKeys v = render_receiving_key(rec);
  EXPECT_EQ(v.ltc_network, "mainnet");
  EXPECT_EQ(v.evm_address, "0x" + rep("ab", 20));
  EXPECT_EQ(v.arbitrum_address, v.evm_address);
}

TEST(RpcRegistrySignalsRecords, ASignalSourceWritesAllFifteenMembers) {
  RpcSignalSource s;
  s.entry.bytes = filled(0xe1);
  s.publisher = id_of(4);
  s.bound_at = 360'000;
  s.deposit.lock_id.bytes = filled(0x71);
  const std::string head = R"({"entry":")" + rep("e1") + R"(","publisher":")" + id_of(4).to_b58() + R"(","bound_at":360000,)";
  EXPECT_EQ(json::encode(s), head + R"("guardian":null,"halted":false,"deposit":{"lock_id":")" + rep("71") +
                                 R"(","present":false,"status":null,"amount_velkins":null,"unlock_at":null,)"
                                 R"("cancellation_window_secs":null},"events":[],"schema_events":[],"chain_time":0,)"
                                 R"("window_from_slot":null,"window_to_slot":null,"samples_present":[],"missing_slots":[],)"
                                 R"("last_sample_slot":null,"last_sample_age_secs":null})");
  s.guardian = id_of(5);
  s.halted = true;
  s.deposit = {{filled(0x71)}, true, "Pending", u128{1} << 70, 99, 600};
  s.events = {{7, "halted", 11}};
  s.schema_events = {{1, 10}};
  s.chain_time = 378'010;
  s.window_from_slot = 99;
  s.window_to_slot = 104;
  s.samples_present = {104};
  s.missing_slots = {99, 100};
  s.last_sample_slot = 104;
  s.last_sample_age_secs = -4;
  EXPECT_EQ(json::encode(s), head + R"("guardian":")" + id_of(5).to_b58() + R"(","halted":true,"deposit":{"lock_id":")" +
                                 rep("71") + R"(","present":true,"status":"Pending","amount_velkins":"1180591620717411303424",)"
                                 R"("unlock_at":99,"cancellation_window_secs":600},"events":[{"seq":7,"kind":"halted","at":11}],)"
                                 R"("schema_events":[{"rev":1,"at":10}],"chain_time":378010,"window_from_slot":99,)"
                                 R"("window_to_slot":104,"samples_present":[104],"missing_slots":[99,100],)"
                                 R"("last_sample_slot":104,"last_sample_age_secs":-4})");
}

TEST(RpcRegistrySignalsRecords, SamplesAndEntriesWriteSignedValuesAsText) {
  RpcSignalSample s{12, -5, 1, 100, {filled(0x01)}, {{1, i128{1} << 100, 1, 101, {filled(0x02)}}}};
  EXPECT_EQ(json::encode(s), R"({"slot":12,"value":"-5","schema_rev":1,"recorded_at":100,"tx_id":")" + rep("01") +
                                 R"(","corrections":[{"n":1,"value":"1267650600228229401496703205376","schema_rev":1,)"
                                 R"("recorded_at":101,"tx_id":")" + rep("02") + R"("}]})");

  RpcSignalEntry e;
  e.entry.bytes = filled(0xe1);
  e.name = "ltc.usdc";
  e.quantity = "USDC per LTC";
  e.provider = "desk";
  e.value_type = 1;
  e.scale = 8;
  e.valid_min = -1;
  e.valid_max = 1'000'000;
  e.slots_per_day = 7;
  e.slot_len_secs = 12'342;
  e.deadline_secs_after_slot = 900;
  e.consumption_lifetime_slots = 48;
  e.schema_rev = 2;
  e.schema_history = {{1, 5}, {2, 9}};
  e.created_at = 5;
  EXPECT_EQ(json::encode(e), R"({"entry":")" + rep("e1") +
                                 R"(","name":"ltc.usdc","quantity":"USDC per LTC","provider":"desk","value_type":1,)"
                                 R"("scale":8,"valid_min":"-1","valid_max":"1000000","slots_per_day":7,"slot_len_secs":12342,)"
                                 R"("deadline_secs_after_slot":900,"consumption_lifetime_slots":48,"schema_rev":2,)"
                                 R"("schema_history":[{"rev":1,"at":5},{"rev":2,"at":9}],"created_at":5})");
}

TEST(RpcRegistrySignalsRecords, ASourcePageCarriesTheCursorLast) {
  RpcSignalSourcePage p;
  p.entry.bytes = filled(0xe1);
  RpcSignalSourceView v;
  v.publisher = "pub";
  v.bound_at = 3;
  v.deposit_lock_id.bytes = filled(0x71);
  v.schema_rev = 0;
  p.sources = {v};
  v.deposit = {true, 77, 5};
  v.guardian = id_of(6);
  p.sources.push_back(v);
  EXPECT_EQ(json::encode(p),
            R"({"entry":")" + rep("e1") + R"(","orientation":null,"sources":[{"publisher":"pub","bound_at":3,"halted":false,)"
            R"("guardian":null,"deposit_lock_id":")" + rep("71") + R"(","schema_rev":0,"deposit":{"present":false,)"
            R"("unlock_at":null,"amount_velkins":null}},{"publisher":"pub","bound_at":3,"halted":false,"guardian":")" +
                id_of(6).to_b58() + R"(","deposit_lock_id":")" + rep("71") +
                R"(","schema_rev":0,"deposit":{"present":true,"unlock_at":77,"amount_velkins":"5"}}],"next_after":null})");
  p.orientation = RpcSignalOrientation{"LTC", "USDC"};
  p.sources.clear();
  p.next_after = "pub";
  EXPECT_EQ(json::encode(p), R"({"entry":")" + rep("e1") +
                                 R"(","orientation":{"base":"LTC","quote":"USDC"},"sources":[],"next_after":"pub"})");
}

}  // namespace registry_signals_golden
}  // namespace
}  // namespace tesmir::rpc
