// The lock reads through the running node on 127.0.0.1: a hash lock created, then claimed with
// its secret by signed transactions; both accounts' listings and the lookup show the revealed
// secret and the claiming transaction, the recipient's incoming transfers list the lock once
// claimed, and named and positional parameters give the same bytes. The paged listing and the
// search find the lock through the index of locks by account, which the lock verbs keep and a
// start on a store without it builds.
#include <gtest/gtest.h>

#include "core/actions/timelocks.hpp"
#include "crypto/sha.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/db_trees.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"

namespace tesmir::node::test {
namespace {
namespace timelock_reads_process_cases {

using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
constexpr std::int64_t kCreateAt = kGenesis + 60;
constexpr std::int64_t kUnlockAt = kGenesis + 200;
const std::string kToken = "timelock-reads-token";

std::string read(OfflineRpcNode& node, std::string_view method, std::string_view params) {
  return rpc_read(node.port, R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" +
                                 std::string(params) + "}");
}

TEST(RpcTimeLocksProcess, AHashLockCreatedAndClaimedWithItsSecretReadsBackEverywhere) {
  TempDir tmp("timelock-reads");
  const auto data = tmp.path / "data";
  {
    OfflineRpcNode boot(data, kGenesis + 30, kToken);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0x40 + i);
  const auto hash = crypto::sha256(secret);
  Bytes marker{0xC6};
  marker.insert(marker.end(), hash.begin(), hash.end());
  const std::string secret_hex = crypto::hex_encode(secret);

  Transaction create, claim;
  AccountId sender, recipient;
  {
    Opened o = open(data);
    ASSERT_GE(o.keys.size(), 2u);
    sender = o.keys[0].id;
    recipient = o.keys[1].id;
    TimeLockCreate lock;
    lock.recipient = o.keys[1].public_key;
    lock.amount = 700'000;
    lock.unlock_at = kUnlockAt;
    lock.memo = "for the swap";
    lock.lock_marker = marker;
    lock.claim_window_secs = 100'000;
    create = sign_actions_on(*o.db, *o.engine, o.keys[0], {Action(lock)}, kCreateAt);
  }
  const std::string lock_id = crypto::hex_encode(create.tx_id.bytes);
  {
    OfflineRpcNode node(data, kCreateAt + 30, kToken);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(hex_of(create)), accepted(create));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + lock_id, 120s)) << node.child->out;
  }
  {
    Opened o = open(data);
    // The creation filed the lock for both accounts; the index is taken away, as a store written
    // before it existed, and the next start builds it again.
    auto filed = o.db->scan_prefix_collect(state::Tree::timelock_by_account, {});
    ASSERT_TRUE(filed);
    const Bytes id(create.tx_id.bytes.begin(), create.tx_id.bytes.end());
    EXPECT_EQ(std::ranges::count_if(*filed, [&](const auto& row) { return row.first.size() > 32 && std::ranges::equal(
                                                                              std::span(row.first).last(32), id); }),
              2)
        << "the lock under each account";
    for (const auto& [k, v] : *filed) ASSERT_TRUE(state::raw_store(*o.db).remove(state::Tree::timelock_by_account, k));
    // The lock transition model, which records the claiming transaction of a lock, is active
    // from before the claim.
    auto put = [&](std::string_view key, std::string_view value) {
      ASSERT_TRUE(o.db->put_meta(key, Bytes(value.begin(), value.end())));
    };
    put("reserved_activation_ts_40_claim", "\"lock_transition_model_v1\"");
    put("reserved_activation_ts_40", std::to_string(kCreateAt + 60));
    claim = sign_actions_on(*o.db, *o.engine, o.keys[1],
                            {Action(TimeLockClaimWithSecret{TimeLockId{create.tx_id}, secret_hex})}, kUnlockAt);
  }
  OfflineRpcNode node(data, kUnlockAt + 10, kToken);
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  EXPECT_NE(node.child->out.find("time-lock account index built"), std::string::npos) << node.child->out;
  EXPECT_EQ(node.send(hex_of(claim)), accepted(claim));
  ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(claim.tx_id.bytes), 120s))
      << node.child->out;

  const std::string claim_members = R"(,"claim_secret":")" + secret_hex +
                                    R"(","swap_lock_version":1,"claim_secret_status":"revealed","claim_tx_id":")" +
                                    crypto::hex_encode(claim.tx_id.bytes) + "\"";
  const std::string by_id = read(node, "tesmir_getLockById", R"([")" + lock_id + R"("])");
  ASSERT_NE(by_id.find(R"("result":{"lock_id":")" + lock_id + "\""), std::string::npos) << by_id;
  EXPECT_NE(by_id.find(R"("status":"Claimed")"), std::string::npos) << by_id;
  EXPECT_NE(by_id.find(claim_members), std::string::npos) << by_id;
  EXPECT_EQ(read(node, "tesmir_getLockById", R"({"lockId":")" + lock_id + R"("})"), by_id);
  const std::string record = by_id.substr(by_id.find(R"({"lock_id")"), by_id.size() - 1 - by_id.find(R"({"lock_id")"));
  for (const AccountId& who : {sender, recipient}) {
    const std::string positional = read(node, "tesmir_getLocks", R"([")" + who.to_b58() + R"("])");
    EXPECT_NE(positional.find(record), std::string::npos) << positional;
    EXPECT_EQ(read(node, "tesmir_getLocks", R"({"account_id":")" + who.to_b58() + R"("})"), positional);
  }
  for (const AccountId& who : {sender, recipient}) {
    const std::string paged = read(node, "tesmir_getLocksPaged", R"([")" + who.to_b58() + R"(",0,10])");
    EXPECT_NE(paged.find(record), std::string::npos) << paged;
    EXPECT_EQ(read(node, "tesmir_getLocksPaged", R"({"accountId":")" + who.to_b58() + R"(","offset":0,"limit":10})"),
              paged);
    const std::string found = read(node, "tesmir_searchLocks",
                                   R"([{"account_id":")" + who.to_b58() + R"(","status":"Claimed","tags":[]}])");
    EXPECT_NE(found.find(R"("result":[{"lock_id":")" + lock_id + "\""), std::string::npos) << found;
    EXPECT_EQ(found.find(R"("claim_secret")"), std::string::npos) << "the search annotates nothing: " << found;
    EXPECT_EQ(read(node, "tesmir_searchLocks", R"([{"account_id":")" + who.to_b58() + R"(","status":"Pending"}])"),
              R"({"jsonrpc":"2.0","id":1,"result":[]})");
  }
  const std::string incoming = read(node, "tesmir_getIncomingTransfers", R"([")" + recipient.to_b58() + R"("])");
  const std::string entry = R"({"tx_id":")" + lock_id + R"(","from":")" + sender.to_b58() +
                            R"(","amount_velkins":"700000","amount_qv":"0.700000","timestamp":)" +
                            std::to_string(kCreateAt) + R"(,"tx_type":"timelock_claim","memo":"for the swap"})";
  EXPECT_NE(incoming.find(entry), std::string::npos) << incoming;
  EXPECT_EQ(incoming.find(entry), incoming.rfind(entry)) << incoming;
  EXPECT_EQ(read(node, "tesmir_getIncomingTransfers", R"({"accountId":")" + recipient.to_b58() + R"("})"), incoming);
}

}  // namespace timelock_reads_process_cases
}  // namespace
}  // namespace tesmir::node::test
