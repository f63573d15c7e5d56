// The deed limits where they come from the stored records themselves: the chain clock that
// the shell gate and latch are read at, the eleven bytes of the horizon floor, the edges of
// the governed horizon and a governed fee slot.
#include "rpc/deed_reads_fixture.hpp"

namespace tesmir::rpc::test {
namespace {
namespace deed_limits_cases {

struct RpcDeedsLimitRecords : DeedReads {
  // One member of the answer as its JSON text, or the error message.
  std::string member(std::string_view key) {
    const std::string text = call("tesmir_getDeedLimits", "[]");
    auto a = json::parse(text);
    if (!a) return text;
    if (const json::Value* e = a->find("error")) return e->find("message")->as_string();
    const json::Value* m = a->find("result")->find(key);
    return m ? json::to_string(*m) : "<" + std::string(key) + " missing>";
  }
  // The 11-byte M4 record: version and kind, then the value, little-endian.
  static Bytes m4_record(std::uint16_t version, std::uint8_t kind, std::uint64_t value) {
    Bytes out = {static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8), kind};
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
  }
};

constexpr std::string_view kFloorKey = "native_reference_m4:horizon_floor";
constexpr std::string_view kM4 = "storage error: native reference M4 state: ";

TEST_F(RpcDeedsLimitRecords, TheClockTheGatesAreReadAt) {
  EXPECT_EQ(member("chain_time"), std::to_string(now));
  EXPECT_EQ(member("deed_shell_gate_open"), "true");
  // Without a clock the gate and the latch are read at time 0, before the shell's activation.
  committed([&] { drop_meta("chain_time_high_water"); });
  EXPECT_EQ(member("chain_time"), "0");
  EXPECT_EQ(member("deed_shell_gate_open"), "false");
  EXPECT_EQ(member("deed_shell_ever_activated"), "false");
  // A stored latch keeps the shell reported as once activated whatever the clock.
  put_raw(std::string(state::kM4ShellLatchKey), m4_record(4, 10, static_cast<std::uint64_t>(dw::kShellAt)));
  EXPECT_EQ(member("deed_shell_gate_open"), "false");
  EXPECT_EQ(member("deed_shell_ever_activated"), "true");
  EXPECT_EQ(member("max_catchup_slots"), "48");
}

TEST_F(RpcDeedsLimitRecords, TheFloorRecordInItsElevenBytes) {
  struct Case {
    Bytes record;
    std::string answer;  // the member's text or the error message
  };
  Bytes ten = m4_record(4, 4, 86'400);
  ten.pop_back();
  const Case cases[] = {
      {m4_record(4, 4, 86'400), "86400"},
      {m4_record(4, 4, 3'155'760'000), "3155760000"},
      {m4_record(4, 4, 86'399), std::string(kM4) + "horizon floor outside 1 d ..= 100 y"},
      {m4_record(4, 4, 3'155'760'001), std::string(kM4) + "horizon floor outside 1 d ..= 100 y"},
      {m4_record(3, 4, 86'400), std::string(kM4) + "record version, kind or canonical encoding mismatch"},
      {m4_record(4, 10, 86'400), std::string(kM4) + "record version, kind or canonical encoding mismatch"},
      {ten, std::string(kM4) + "decoding: io error: unexpected end of file"},
      {Bytes{}, std::string(kM4) + "decoding: io error: unexpected end of file"},
  };
  EXPECT_EQ(member("deed_max_horizon_floor_secs"), "null");
  for (const Case& c : cases) {
    put_raw(std::string(kFloorKey), c.record);
    EXPECT_EQ(member("deed_max_horizon_floor_secs"), c.answer) << crypto::hex_encode(c.record);
  }
}

TEST_F(RpcDeedsLimitRecords, GovernedHorizonEdgesAndFees) {
  const auto horizon = [&](std::uint64_t value) {
    committed([&] { slot("reserved_u64_05", "deed_max_horizon_secs_v1", value); });
    return member("deed_max_horizon_secs") + " " + member("deed_max_horizon_source");
  };
  EXPECT_EQ(horizon(86'400), "86400 \"governed\"");
  EXPECT_EQ(horizon(3'155'760'000), "3155760000 \"governed\"");
  EXPECT_EQ(call("tesmir_getDeedLimits", "[]").find("\"error\""), std::string::npos);
  committed([&] { slot("reserved_u64_05", "deed_max_horizon_secs_v1", 3'155'760'001); });
  EXPECT_EQ(call("tesmir_getDeedLimits", "[]"),
            error_envelope(-32603, "native reference v2: deed_max_horizon_secs_v1 (reserved_u64_05) holds 3155760001 "
                                   "s, outside 86400..=3155760000; refusing rather than substituting a horizon nobody "
                                   "voted for"));
  // A claim for another purpose is no governed horizon.
  committed([&] { slot("reserved_u64_05", "another_purpose_v1", 5); });
  EXPECT_EQ(member("deed_max_horizon_secs") + " " + member("deed_max_horizon_source"), "31536000 \"default\"");

  // The fee schedule the deed engine charges by: a governed slot moves the base fee down.
  committed([&] { slot("reserved_u64_09", "signal_fee_foreign_velkins_v1", 2'500); });
  EXPECT_EQ(member("fill_fee_base_velkins"), "\"2500\"");
}

}  // namespace deed_limits_cases
}  // namespace
}  // namespace tesmir::rpc::test
