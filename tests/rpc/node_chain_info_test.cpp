// The node's self-description through the call frame: its bytes on a fresh store and on a
// seeded one, the activation slots against the chain time, and the one read that fails it.
#include "core/action.hpp"
#include "core/build_profile.hpp"
#include "core/kind_registry.hpp"
#include "rpc/node_chain_fixture.hpp"

namespace tesmir::rpc {
namespace {
namespace node_chain_info_cases {

// Calls tesmir_getInfo through the call frame and, in most tests, compares the whole reply byte
// for byte with JSON text assembled here. A test seeds raw meta values, takes the eight default
// views from unclaimed(), edits the entries its seeding should change, and has answer() render
// them into the expected reply. Steps within a test build on each other, because every write stays
// in the scratch store until it is overwritten or removed.
class RpcNodeChainInfo : public test::NodeChainDb {
 protected:
  void SetUp() override {
    NodeChainDb::SetUp();
    // The rate is stored little-endian: 0x40 + 0x42 * 256 + 0x0f * 65536 = 1,000,000. It has to be
    // seeded for every test, since the call answers an error without it.
    put_meta_bytes("storage_rate_v1_velkins_per_mb_year", Bytes{0x40, 0x42, 0x0f, 0, 0, 0, 0, 0});  // 1,000,000
  }
  // The epoch, the chain time and the latch are stored big-endian, unlike the storage rate. Byte i
  // counted from the low end goes to index 7 - i, so 20,706 (0x50e2) becomes six zero bytes, then
  // 0x50 and 0xe2.
  static Bytes be8(std::uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  }
  // A claim is two meta keys: the purpose as a quoted JSON string under the slot name plus
  // "_claim", and the activation time as decimal text under the slot name itself. Passing nullopt
  // writes the first key alone.
  void claim(std::string_view slot, std::string_view purpose, std::optional<std::uint64_t> value) {
    put_meta(std::string(slot) + "_claim", "\"" + std::string(purpose) + "\"");
    if (value) put_meta(slot, std::to_string(*value));
  }
  std::string info() { return call("tesmir_getInfo", std::nullopt); }

  struct Slot {
    std::string_view member, slot, purpose;
    std::string state = "unclaimed";
    // These two are pasted into the reply without quotes, so they must hold JSON text: the word
    // null or bare digits such as 1788000000. The state is pasted between quotes.
    std::string activation = "null", scheduled = "null";
  };
  // Every member of the answer, with the eight slot views as given.
  static std::string answer(std::string_view chain_id, std::uint64_t epoch, std::int64_t lag, std::string_view emitter,
                            std::int64_t chain_time, const std::vector<Slot>& slots) {
    // Both digests are taken from the linked functions, so this text checks where they appear and
    // not their values. The kind list is spelled out and must be edited when a kind is added. The
    // epoch is printed twice, as the epoch and as the chain day.
    std::string s = R"({"chain_id":")" + std::string(chain_id) + R"(","schema_digest":")" +
                    crypto::hex_encode(compute_schema_digest()) + R"(","kinds":[)" +
                    R"({"kind_id":1,"name":"heartbeat","schema_ver":1},{"kind_id":2,"name":"notice","schema_ver":1},)"
                    R"({"kind_id":3,"name":"enrollment","schema_ver":1},)"
                    R"({"kind_id":4,"name":"storage_commitment","schema_ver":1},)"
                    R"({"kind_id":5,"name":"operator_profile","schema_ver":1},)"
                    R"({"kind_id":6,"name":"reward_accept","schema_ver":1}],"kinds_digest":")" +
                    crypto::hex_encode(kinds_digest()) +
                    R"(","testnet_relic_id":"testnet","anchor_assets":[)"
                    R"({"chain_id":2,"network":1,"binding_scheme":1,"asset":""},)"
                    R"({"chain_id":1,"network":1,"binding_scheme":1,"asset":""}],"current_epoch":)" +
                    std::to_string(epoch) + R"(,"current_chain_day":)" + std::to_string(epoch) +
                    R"(,"epoch_day_relation":"epoch == chain_day == chain_now / 86400",)"
                    R"("storage":{"rate_version":1,"velkins_per_mb_year":1000000,"mb_bytes":1048576,)"
                    R"("max_onchain_payload_bytes":32768},"frontier_lag_secs":)" +
                    std::to_string(lag) + R"(,"emitter":")" + std::string(emitter) +
                    R"(","serialization_build_profile_blake3":)" +
                    json::encode(serialization_build_profile_blake3());
    // Views are written in vector order, each with its leading comma and the same chain_time, so
    // the order in unclaimed() is part of the expected bytes.
    for (const Slot& v : slots)
      s += ",\"" + std::string(v.member) + R"(":{"slot":")" + std::string(v.slot) + R"(","purpose":")" +
           std::string(v.purpose) + R"(","activation_ts":)" + v.activation + R"(,"state":")" + v.state +
           R"(","scheduled_ts":)" + v.scheduled + R"(,"chain_time":)" + std::to_string(chain_time) + "}";
    return result(s + "}");
  }
  // Tests edit these entries by index, so moving a row changes both the expected member order and
  // what slots[n] refers to. The slot numbers are not in ascending order.
  static std::vector<Slot> unclaimed() {
    return {{"lock_model_activation", "reserved_activation_ts_40", "lock_transition_model_v1"},
            {"swap_lock_v2_activation", "reserved_activation_ts_44", "swap_preimage_v2"},
            {"heartbeat_rail_activation", "reserved_activation_ts_42", "heartbeat_rail_v1"},
            {"funding_policy_activation", "reserved_activation_ts_41", "debit_funding_policy_v1"},
            {"typed_readers_activation", "reserved_activation_ts_43", "typed_governance_readers_v1"},
            {"anchor_exit_rules_activation", "reserved_activation_ts_20", "bound_anchor_exit_v1"},
            {"escort_return_activation", "reserved_activation_ts_03", "escort_return_activation_v1"},
            {"loan_rules_activation", "reserved_activation_ts_50", "loan_rules_v1"}};
  }
};

TEST_F(RpcNodeChainInfo, FreshStore) {
  EXPECT_EQ(info(), answer(std::string(64, '0'), 0, 0, "none", 0, unclaimed()));
}

TEST_F(RpcNodeChainInfo, SeededStore) {
  put_chain_domain();
  put_meta_bytes("last_rotated_epoch", be8(20'706));
  // The mark falls on the seeded day: 20,706 * 86,400 = 1,788,998,400, which is 1,600 seconds
  // earlier.
  put_meta_bytes("chain_time_high_water", be8(1'789'000'000));
  put_tip(0x0a, 4);                                        // dated 400 seconds before the clock
  // The expected lag stays 400 with this tip present, so a tip whose vertex cannot be found
  // neither fails the call nor alters the figure.
  committed([&] { ASSERT_TRUE(db->add_dag_tip(test::nth_id(77))); });  // a tip without a vertex
  server->operator_wallet = "operator-wallet";
  // The latch stands for slot 40, which stays unclaimed.
  put_meta_bytes("lock_model_activated_at", be8(1'788'000'000));
  // One second past the high-water mark, so the slot is scheduled and its time is shown as
  // scheduled_ts, with activation_ts still null.
  claim("reserved_activation_ts_44", "swap_preimage_v2", 1'789'000'001);
  // The time 5 is long past, yet a slot claimed for another purpose shows neither time.
  claim("reserved_activation_ts_42", "another_purpose_v1", 5);
  claim("reserved_activation_ts_41", "debit_funding_policy_v1", 4'102'444'800);  // the dormant sentinel
  claim("reserved_activation_ts_43", "typed_governance_readers_v1", std::nullopt);
  // Equal to the high-water mark, which already counts as active: the comparison includes the
  // boundary.
  claim("reserved_activation_ts_50", "loan_rules_v1", 1'789'000'000);

  auto slots = unclaimed();
  slots[0].state = "active";
  slots[0].activation = "1788000000";
  slots[1].state = "scheduled";
  slots[1].scheduled = "1789000001";
  slots[2].state = "claimed_elsewhere";
  slots[3].state = "dormant";
  slots[4].state = "unreadable";  // claimed but never seeded
  slots[7].state = "active";
  slots[7].activation = "1789000000";
  const std::string domain = crypto::hex_encode(test::kChainDomain);
  EXPECT_EQ(info(), answer(domain, 20'706, 400, "operator-wallet", 1'789'000'000, slots));

  // The high-water mark reaches the scheduled time.
  put_meta_bytes("chain_time_high_water", be8(1'789'000'001));
  slots[1].state = "active";
  slots[1].activation = "1789000001";
  slots[1].scheduled = "null";
  EXPECT_EQ(info(), answer(domain, 20'706, 400, "operator-wallet", 1'789'000'001, slots));

  // A negative latch does not count: slot 40 speaks for itself.
  put_meta_bytes("lock_model_activated_at", be8(std::uint64_t{1} << 63));
  slots[0].state = "unclaimed";
  slots[0].activation = "null";
  EXPECT_EQ(info(), answer(domain, 20'706, 400, "operator-wallet", 1'789'000'001, slots));
}

// A latch that does not read is a failed store read like any other: the call answers the
// internal error with the reader's text, and shows no slot 40 in its place.
class FamilyFaultsNodeInfo : public RpcNodeChainInfo {};
TEST_F(FamilyFaultsNodeInfo, ALatchThatDoesNotReadFailsTheCall) {
  put_meta_bytes("lock_model_activated_at", Bytes(7, 1));
  EXPECT_EQ(info(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage error: lock_model_activated_at is 7 bytes, not 8"}})");
  // Writing a latch of the right width to the same store brings the answer back, so the failure
  // does not outlast the bad value.
  put_meta_bytes("lock_model_activated_at", be8(1'788'000'000));
  EXPECT_NE(info().find(R"("lock_model_activation":{"slot":"reserved_activation_ts_40","purpose":"lock_transition_model_v1","activation_ts":1788000000,"state":"active")"),
            std::string::npos)
      << info();
}

TEST_F(RpcNodeChainInfo, TheSealedStorageRateIsTheOneReadThatFailsIt) {
  // The rate has no default: when its key is absent the whole call is refused. Only the start of
  // the message is compared, as more text follows it.
  committed([&] { ASSERT_TRUE(db->remove_meta("storage_rate_v1_velkins_per_mb_year")); });
  EXPECT_TRUE(info().starts_with(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage rate unsealed: meta key `storage_rate_v1_velkins_per_mb_year` is absent.)"))
      << info();
  // Values of another shape read as their defaults.
  put_meta_bytes("storage_rate_v1_velkins_per_mb_year", Bytes{0x40, 0x42, 0x0f, 0, 0, 0, 0, 0});
  // The rate is restored first, or its error would hide what these three do. Widths of 31, 9 and 7
  // bytes, where 32, 8 and 8 are expected, give the same reply as a fresh store, unlike the latch,
  // whose wrong width fails the call.
  put_meta_bytes("genesis_params_root", Bytes(31, 1));
  put_meta_bytes("last_rotated_epoch", Bytes(9, 1));
  put_meta_bytes("chain_time_high_water", Bytes(7, 1));
  EXPECT_EQ(info(), answer(std::string(64, '0'), 0, 0, "none", 0, unclaimed()));
}

}  // namespace node_chain_info_cases
}  // namespace
}  // namespace tesmir::rpc
