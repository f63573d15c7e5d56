// The signal registry in the running node on 127.0.0.1, once its activation slot has fired: the
// RPC submission refuses a malformed signal record with the envelope check's text, and an entry
// declared by the governance authority is applied and stored under its transaction's id.
#include <gtest/gtest.h>

#include "core/actions/child_chains.hpp"
#include "crypto/blake3.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/families/signals/signals.hpp"
#include "state/signals/records.hpp"

namespace tesmir::node::test {
namespace {
namespace signal_registry_process_cases {

using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
constexpr std::int64_t kLiveAt = kGenesis + 60;
const std::string kToken = "signal-registry-token";

Action signal_record(std::string record_id, std::string payload) {
  ChildChainRecord r;
  r.namespace_ = "signal";
  r.record_id = std::move(record_id);
  r.payload_hash = crypto::blake3(std::string_view(payload));
  r.payload = std::move(payload);
  return Action(std::move(r));
}

TEST(SignalRegistryProcess, TheLiveRegistryChecksSubmissionsAndStoresAnEntry) {
  TempDir tmp("signal-registry");
  const auto data = tmp.path / "data";
  {
    OfflineRpcNode boot(data, kGenesis + 30, kToken);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  engine::signal::ProtocolAdd add;
  add.name.text = "ltc.usdc";
  add.value_type = 1;
  add.scale = 8;
  add.valid_min = 1;
  add.valid_max = 1'000'000;
  add.slots_per_day = 24;
  add.deadline_secs_after_slot = 900;
  add.consumption_lifetime_slots = 48;
  add.schema_rev = 1;
  const std::string payload = engine::signal::encode_signal_envelope(add).value();
  Transaction malformed, declare;
  {
    Opened o = open(data);
    ASSERT_GE(o.keys.size(), 1u);
    auto put = [&](std::string_view key, std::string_view value) {
      ASSERT_TRUE(o.db->put_meta(key, Bytes(value.begin(), value.end())));
    };
    put("reserved_activation_ts_01_claim", "\"signal_registry_activation_v1\"");
    put("reserved_activation_ts_01", std::to_string(kLiveAt));
    put("governance_authority", o.keys[0].id.to_b58());
    malformed = sign_actions_on(*o.db, *o.engine, o.keys[0], {signal_record("signal:sample", "0100")}, kLiveAt + 5);
    declare = sign_actions_on(*o.db, *o.engine, o.keys[0], {signal_record("signal:protocol_add", payload)}, kLiveAt + 5);
  }
  {
    OfflineRpcNode node(data, kLiveAt + 30, kToken);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    const std::string refused = node.send(hex_of(malformed));
    EXPECT_NE(refused.find("signal: envelope shorter than its version and kind"), std::string::npos) << refused;
    EXPECT_EQ(node.send(hex_of(declare)), accepted(declare));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(declare.tx_id.bytes), 120s))
        << node.child->out;
  }
  Opened o = open(data);
  auto entry = state::signals::load_signal_entry(*o.db, declare.tx_id.bytes);
  ASSERT_TRUE(entry) << entry.error().message();
  ASSERT_TRUE(*entry);
  EXPECT_EQ((*entry)->name.text, "ltc.usdc");
  EXPECT_EQ((*entry)->schema_rev, 1u);
}

}  // namespace signal_registry_process_cases
}  // namespace
}  // namespace tesmir::node::test
