// Operators' heartbeats as signed transactions on the development genesis: the legacy
// acceptance the development chain runs (one per operator per payload epoch, a self-reported
// time kept only when it is not ahead of the transaction), and the rail once its slot has
// fired (one per chain minute, 1440 a chain day, enrolled operators only once anyone is).
#include <gtest/gtest.h>

#include "core/actions/authority.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/json/json.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/records/node_rewards/heartbeat.hpp"

namespace tesmir::engine::testing {
namespace heartbeat_cases {
namespace {

struct HeartbeatsChain : ChildChainWorld {
  static records::HeartbeatRecord beat(const DevKey& k, std::uint64_t epoch, std::uint64_t ts) {
    records::HeartbeatRecord hb;
    hb.operator_wallet = k.id.bytes;
    hb.peer_id = "peer";
    hb.epoch = epoch;
    hb.binary_sha256 = "sha";
    hb.version = "9.5.0";
    hb.ts = ts;
    return hb;
  }
  static Action hb_record(const records::HeartbeatRecord& hb, std::string id = "hb") {
    return record("heartbeat", std::move(id), json::encode(hb));
  }
  std::uint64_t last_hb(const DevKey& k) const {
    auto t = meta_text("last_hb_ts:" + k.id.to_b58());
    EXPECT_TRUE(t && t->size() == 8);
    std::uint64_t v = 0;
    if (t)
      for (unsigned char c : *t) v = v << 8 | c;
    return v;
  }
};

TEST_F(HeartbeatsChain, LegacyOnePerEpochAndTheTimeIsNeverAhead) {
  const DevKey& k = keys[1];
  const Timestamp t1 = now + 7;
  ASSERT_EQ(outcome(send(k, {hb_record(beat(k, 5, 0))})), "ok");
  EXPECT_EQ(last_hb(k), static_cast<std::uint64_t>(t1));  // "ts" 0
  EXPECT_EQ(outcome(send(k, {hb_record(beat(k, 5, 1))})), "Heartbeat: duplicate record for this operator in this epoch");
  const Timestamp t2 = now + 7;
  ASSERT_EQ(outcome(send(k, {hb_record(beat(k, 6, static_cast<std::uint64_t>(t2) + 1))})), "ok");
  EXPECT_EQ(last_hb(k), static_cast<std::uint64_t>(t2));  // ahead of the transaction
  ASSERT_EQ(outcome(send(k, {hb_record(beat(k, 7, 1000))})), "ok");
  EXPECT_EQ(last_hb(k), 1000u);
  EXPECT_EQ(meta_text("hb_payload:7:" + k.id.to_b58()), json::encode(beat(k, 7, 1000)));
  EXPECT_EQ(meta_text("hb_epoch:7:" + k.id.to_b58()), std::string(1, '\x01'));
}

TEST_F(HeartbeatsChain, PayloadsAreReadStrictlyOnBothPaths) {
  const DevKey& k = keys[1];
  std::string eleven = json::encode(beat(k, 1, 0));
  eleven.insert(eleven.size() - 1, ",\"extra\":1");
  std::string missing = json::encode(beat(k, 1, 0));
  missing = missing.substr(0, missing.find(",\"ts\"")) + "}";
  const auto run_cases = [&](std::string_view path) {
    EXPECT_EQ(outcome(send(k, {record("heartbeat", "a", eleven)})).rfind("Heartbeat: invalid payload: ", 0), 0u) << path;
    EXPECT_EQ(outcome(send(k, {record("heartbeat", "b", missing)})).rfind("Heartbeat: invalid payload: ", 0), 0u) << path;
    EXPECT_EQ(outcome(send(k, {hb_record(beat(keys[2], 1, 0))})), "Heartbeat: operator_wallet does not match signer")
        << path;
  };
  run_cases("legacy");
  fire_slot("reserved_activation_ts_42", "heartbeat_rail_v1", static_cast<std::uint64_t>(now));
  run_cases("rail");
}

struct HeartbeatsRail : HeartbeatsChain {
  Timestamp minute0 = 0;  // a chain time at the start of a minute, ahead of the chain
  void SetUp() override {
    HeartbeatsChain::SetUp();
    fire_slot("reserved_activation_ts_42", "heartbeat_rail_v1", static_cast<std::uint64_t>(now));
    minute0 = (now + 600) / 60 * 60;
  }
};

TEST_F(HeartbeatsRail, OnePerChainMinute) {
  const DevKey& k = keys[1];
  EXPECT_EQ(outcome(send_at(k, {hb_record(beat(k, 1, 0), "a")}, minute0 + 59)), "ok");
  EXPECT_EQ(outcome(send_at(k, {hb_record(beat(k, 1, 0), "b")}, minute0 + 60)), "ok");  // same payload epoch
  EXPECT_EQ(outcome(send_at(k, {hb_record(beat(k, 1, 0), "c")}, minute0 + 120)), "ok");
  EXPECT_EQ(outcome(send_at(k, {hb_record(beat(k, 1, 0), "d")}, minute0 + 179)),
            "Heartbeat: duplicate record for this operator in this chain minute (the epoch is chain time, not the "
            "payload's)");
  // Another operator has its own minute.
  EXPECT_EQ(outcome(send_at(keys[2], {hb_record(beat(keys[2], 1, 0), "e")}, minute0 + 179)), "ok");
  EXPECT_EQ(last_hb(k), static_cast<std::uint64_t>(minute0 + 120));
}

TEST_F(HeartbeatsRail, LimitsOfTheRail) {
  const DevKey& k = keys[1];
  const std::uint64_t day = static_cast<std::uint64_t>(minute0) / 86'400;
  records::HeartbeatRecord long_peer = beat(k, 1, 0);
  long_peer.peer_id = std::string(65, 'p');
  long_peer.version = std::string(33, 'v');
  // Valid fields fill far less than the cap; blanks after the document make up the rest.
  const std::string base = json::encode(beat(k, 1, 0));
  const std::string padded = base + std::string(1024 - base.size(), ' ');
  ChildChainRecord linked = *hb_record(beat(k, 1, 0)).get_if<ChildChainRecord>();
  linked.previous_record_id = "earlier";
  Timestamp t = minute0;
  const struct {
    Action action;
    std::string want;
  } cases[] = {
      {hb_record(beat(k, 1, 0), std::string(97, 'i')), "Heartbeat: record_id is 97 bytes; the cap is 96"},
      {Action(linked), "Heartbeat: a heartbeat names no previous record"},
      {record("heartbeat", "p", padded + " "), "Heartbeat: payload is 1025 bytes; the cap is 1024"},
      {hb_record(long_peer), "Heartbeat: peer_id is 65 bytes; the cap is 64"},
      {record("heartbeat", "p", padded), "Payload exceeds maximum size"},
  };
  meta("child_chain_max_record_size_bytes", "1000");
  for (const auto& c : cases) EXPECT_EQ(outcome(send_at(k, {c.action}, t += 60)), c.want);
  meta("child_chain_max_record_size_bytes", "4096");
  EXPECT_EQ(outcome(send_at(k, {hb_record(beat(k, 1, 0), std::string(96, 'i'))}, t += 60)), "ok");

  // The 1441st of a chain day is refused; the day counter is at 1440 as 1440 beats leave it.
  std::string full(8, '\0');
  full[0] = static_cast<char>(1440 & 0xff);
  full[1] = static_cast<char>(1440 >> 8);
  meta("hb_day:" + std::to_string(day) + ":" + k.id.to_b58(), full);
  EXPECT_EQ(outcome(send_at(k, {hb_record(beat(k, 1, 0))}, t += 60)),
            "Heartbeat: this account's daily heartbeat cap (1440) is reached; other accounts and births are unaffected");
  EXPECT_EQ(outcome(send_at(keys[2], {hb_record(beat(keys[2], 1, 0))}, t)), "ok");
}

TEST_F(HeartbeatsRail, AfterTheFirstEnrolmentOnlyOperatorsSend) {
  const DevKey& op = keys[0];
  const DevKey& other = keys[1];
  Timestamp t = minute0;
  EXPECT_EQ(outcome(send_at(other, {hb_record(beat(other, 1, 0))}, t += 60)), "ok");  // nobody enrolled yet
  EnrollOperator e;
  e.bond_velkins = 1'000'000'000;
  ASSERT_EQ(outcome(send_at(op, {Action(e)}, t += 60)), "ok");
  EXPECT_EQ(outcome(send_at(other, {hb_record(beat(other, 1, 0))}, t += 60)),
            "Heartbeat: the sender is not an enrolled operator. The bootstrap exemption ended when the first operator "
            "enrolled; an unenrolled account's only heartbeat is the one that opens it");
  EXPECT_EQ(outcome(send_at(op, {hb_record(beat(op, 1, 0))}, t += 60)), "ok");
}

// Once an operator has enrolled, the one heartbeat an unenrolled key may send is the one that
// opens its account: admission opens it from the key the vertex carries, the rail accepts it,
// and the account's next heartbeat finds it and is refused.
TEST_F(HeartbeatsRail, TheHeartbeatThatOpensAnAccountIsAccepted) {
  EnrollOperator e;
  e.bond_velkins = 1'000'000'000;
  ASSERT_EQ(outcome(send_at(keys[0], {Action(e)}, minute0)), "ok");
  const DevKey newcomer = new_key(0x5b);
  ASSERT_FALSE(w.db->get_account(newcomer.id).value());
  const Timestamp at = now + 7;
  ASSERT_EQ(outcome(send_with_key(newcomer, {hb_record(beat(newcomer, 1, 0))})), "ok");
  auto opened = w.db->get_account(newcomer.id);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(std::get<auth_policy::SingleSig>((*opened)->auth_policy).public_key, newcomer.public_key);
  EXPECT_EQ((*opened)->balance, 0u);
  EXPECT_EQ((*opened)->nonce, 1u);
  EXPECT_EQ(last_hb(newcomer), static_cast<std::uint64_t>(at));
  const std::uint64_t day = static_cast<std::uint64_t>(at) / 86'400;
  EXPECT_TRUE(meta_text("hb_payload:" + std::to_string(day) + ":" + newcomer.id.to_b58()));
  now += 60;
  EXPECT_EQ(outcome(send_with_key(newcomer, {hb_record(beat(newcomer, 1, 0))})),
            "Heartbeat: the sender is not an enrolled operator. The bootstrap exemption ended when the first operator "
            "enrolled; an unenrolled account's only heartbeat is the one that opens it");
}

}  // namespace
}  // namespace heartbeat_cases
}  // namespace tesmir::engine::testing
