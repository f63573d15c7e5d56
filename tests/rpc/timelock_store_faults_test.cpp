// A store that fails to deliver a row: every time-lock read answers the failure as its error,
// never as null, [] or a shorter list, except where the failure is data (the anchor members of
// a lock record, a verifier gate). And the listings that answer every lock of an account stop
// walking once they hold more than their answer could carry.
#include "core/actions/timelocks.hpp"
#include "dag/vertex.hpp"
#include "rpc/timelock_reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/verifiers/certificate_schemas.hpp"
#include "state/stores/timelocks/lock_side.hpp"

namespace tesmir::rpc::test {
namespace {
namespace timelock_store_fault_cases {

namespace st = records::timelock_status;
using state::Tree;
std::string arg(std::string_view s) { return "[" + jstr(s) + "]"; }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class RpcTimeLocksStoreFaults : public TimeLockReads {
 protected:
  // Every read of `tree` (or only of the row under `key`) fails with "disk gone".
  void fail_reads_of(Tree tree, std::optional<Bytes> key = std::nullopt) {
    db->set_store_fault(state::StoreFault({}, [tree, key](Tree t, state::ByteView k) -> std::optional<std::string> {
      if (t != tree) return std::nullopt;
      if (key && !std::ranges::equal(*key, k)) return std::nullopt;
      return "disk gone";
    }));
  }
  void heal() { db->set_store_fault(state::StoreFault()); }
};

TEST_F(RpcTimeLocksStoreFaults, EveryReadAnswersTheFailure) {
  const Bytes secret = text_bytes("the secret");
  auto pending_in = contract(1, kBob, kAlice, 5, 100, 1000);
  auto claimed = contract(2, kBob, kAlice, 6, 101, 1000);
  claimed.status = st::Claimed{150};
  auto email = contract(3, kAlice, kBob, 7, 102, 1000);
  email.email_recipient_hash = Bytes32{};
  auto promise = contract(4, kAlice, kBob, 8, 103, 1'789'040'500 + 7'776'001);
  promise.lock_type = "M";
  auto hash_lock = contract(5, kCarol, kBob, 9, 104, 1000);
  hash_lock.lock_marker = hash_lock_marker(secret);
  hash_lock.status = st::Claimed{160};
  put_all({pending_in, claimed, email, promise, hash_lock});
  const TxId claim_tx = nth_id(900);
  put_vertex(claim_tx, {}, 160,
             {Action(TimeLockClaimWithSecret{TimeLockId{TxId{hash_lock.id.bytes}}, crypto::hex_encode(secret)})});
  put_meta_bytes("lock_claim_tx:v1:" + id_text(5), Bytes(claim_tx.bytes.begin(), claim_tx.bytes.end()));
  put_vertex(nth_id(901), {}, 170, {Action(Transfer{kAlice, 3, std::nullopt})});

  Bytes32 cascade{};
  cascade.fill(0xCA);
  records::ClaimState cs;
  cs.lock_id = nth_id(1);
  records::ProviderRecord provider;
  provider.provider_id = kCarol;
  records::CertificateSchema schema;
  schema.schema_id = 1;
  records::VerifierRecord verifier;
  verifier.wallet_address = "w1";
  verifier.status = "Active";
  records::SignOfLifeRecord life;
  life.lock_id = id_text(1);
  committed([&] {
    ASSERT_TRUE(state::put_email_claim_hash(*db, nth_id(1).bytes, cascade));
    ASSERT_TRUE(state::put_claim_state(*db, cs));
    ASSERT_TRUE(state::put_provider(*db, provider));
    ASSERT_TRUE(state::put_schema(*db, schema));
    ASSERT_TRUE(state::put_verifier(*db, text_bytes("w1"), verifier));
    ASSERT_TRUE(state::put_sign_of_life(*db, text_bytes(id_text(1)), life));
  });

  const std::string alice = arg(b58(kAlice)), carol = arg(b58(kCarol));
  // Whatever the body made of the store's text, the client is told what failed, not the text.
  const std::string stored = "storage error: the node's store could not be read";
  const std::string mid_walk = stored;
  struct Case {
    const char* method;
    std::string params;
    Tree tree;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tesmir_getLocks", alice, Tree::timelocks, stored},
      {"tesmir_getPendingIncoming", alice, Tree::timelocks, stored},
      {"tesmir_getLocksPaged", "[" + jstr(b58(kAlice)) + ",0,5]", Tree::timelocks, stored},
      {"tesmir_searchLocks", R"([{"account_id":")" + b58(kAlice) + R"("}])", Tree::timelocks, stored},
      {"tesmir_getLocksByUnlockDate", "[0,2000]", Tree::timelocks, mid_walk},
      {"tesmir_getLockById", arg(id_text(1)), Tree::timelocks, stored},
      {"tesmir_getEmailLocks", arg(std::string(64, '0')), Tree::timelocks, mid_walk},
      {"tesmir_getLockStats", "", Tree::timelocks, mid_walk},
      {"tesmir_getInvestablePromises", "", Tree::timelocks, mid_walk},
      {"tesmir_getIncomingTransfers", alice, Tree::timelocks, stored},
      {"tesmir_getIncomingTransfers", alice, Tree::vertices, stored},
      {"tesmir_getOutgoingTransfers", alice, Tree::timelocks, stored},
      {"tesmir_getOutgoingTransfers", alice, Tree::vertices, stored},
      {"tesmir_getCascadeDetails", arg(crypto::hex_encode(cascade)), Tree::email_claim_hashes, stored},
      {"tesmir_getCascadeDetails", arg(crypto::hex_encode(cascade)), Tree::timelocks, stored},
      {"tesmir_getClaimState", arg(id_text(1)), Tree::timelocks, stored},
      {"tesmir_getClaimState", arg(id_text(1)), Tree::claims, stored},
      {"tesmir_getProviders", "", Tree::providers, stored},
      {"tesmir_getProvider", carol, Tree::providers, stored},
      {"tesmir_getSchemas", "", Tree::schemas, stored},
      {"tesmir_getVerifierRegistry", "", Tree::verifier_registry, stored},
      {"tesmir_getVerifierStatus", arg("w1"), Tree::verifier_registry, stored},
      {"tesmir_getSignOfLifeStatus", arg(id_text(1)), Tree::sign_of_life, stored},
      // The annotations of the claimed hash lock: its swap row and its claiming vertex.
      {"tesmir_getLocks", carol, Tree::meta, stored},
      {"tesmir_getLocks", carol, Tree::vertices, stored},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.params + " " + std::string(state::tree_name(k.tree)));
    const std::string healthy = call(k.method, k.params);
    ASSERT_NE(healthy.find(R"("result":)"), std::string::npos) << healthy;
    ASSERT_EQ(healthy.find(R"("result":null)"), std::string::npos) << healthy;
    ASSERT_EQ(healthy.find(R"("result":[])"), std::string::npos) << healthy;
    fail_reads_of(k.tree);
    EXPECT_EQ(call(k.method, k.params), error(-32603, k.message));
    heal();
  }

  // The anchor lookup and the verifier gates answer a failing row as the failure too, never as
  // no anchor or a closed gate.
  const std::string promise_id(64, 'a');
  put_meta_bytes("bound_anchor_by_lock:" + id_text(1), text_bytes(promise_id));
  put_meta("bound_anchor:" + promise_id, R"({"exit_rules":"refund_v1","refund_at":5,"refund_grace_secs":1})");
  put_meta("btc_verifier_enabled", "true");
  const std::string with_anchor = call("tesmir_getPendingIncoming", alice);
  ASSERT_NE(with_anchor.find(R"("anchor_refund_at":5)"), std::string::npos) << with_anchor;
  const std::string open_gate = call("tesmir_getVerifierStatus", arg("w1"));
  ASSERT_NE(open_gate.find(R"("btc_gate_enabled":true)"), std::string::npos) << open_gate;
  fail_reads_of(Tree::meta, text_bytes("bound_anchor:" + promise_id));
  EXPECT_EQ(call("tesmir_getPendingIncoming", alice), error(-32603, stored));
  fail_reads_of(Tree::meta, text_bytes("btc_verifier_enabled"));
  EXPECT_EQ(call("tesmir_getVerifierStatus", arg("w1")), error(-32603, stored));
  heal();
}

TEST_F(RpcTimeLocksStoreFaults, WholeAccountListingsStopOnceTheirAnswerCannotFit) {
  // Twelve locks of the account (and of one cascade), each more than 400 bytes written, then
  // a row the store cannot deliver: an answer limited to 4,000 bytes is refused for its size
  // without the read reaching that row, where one that held every lock would meet it. The
  // investable promises likewise, at 2,000 bytes for records of more than 200.
  std::vector<records::TimeLockContract> held;
  for (std::uint16_t i = 1; i <= 12; ++i) {
    held.push_back(contract(i, kBob, kAlice, i, i, 1'900'000'000));
    held.back().lock_type = "M";
  }
  held.push_back(contract(200, kBob, kAlice, 1, 1, 1));
  put_all(held);
  Bytes32 cascade{};
  cascade.fill(0xCA);
  committed([&] {
    for (const auto& c : held) ASSERT_TRUE(state::put_email_claim_hash(*db, c.id.bytes, cascade));
  });
  const std::string cascade_hex = crypto::hex_encode(cascade);
  const TxId unreadable = nth_id(200);
  fail_reads_of(Tree::timelocks, Bytes(unreadable.bytes.begin(), unreadable.bytes.end()));
  auto code_and_message = [](const auto& body) {
    return body ? std::pair(0, std::string()) : std::pair(body.error().code, body.error().message);
  };
  const std::pair<int, std::string> too_big{-32008, "Response is too big"};
  EXPECT_EQ(code_and_message(get_locks(*db, b58(kAlice), 4000)), too_big);
  EXPECT_EQ(code_and_message(get_pending_incoming(*db, b58(kAlice), 4000)), too_big);
  EXPECT_EQ(code_and_message(get_investable_promises(*db, *clock, 2000)), too_big);
  EXPECT_EQ(code_and_message(get_cascade_details(*db, cascade_hex, 4000)), too_big);
  // Within the limit the same row fails the listing: the failure is never a shorter list.
  const std::pair<int, std::string> failed{-32603, "storage error: disk gone"};
  EXPECT_EQ(code_and_message(get_locks(*db, b58(kAlice))), failed);
  EXPECT_EQ(code_and_message(get_pending_incoming(*db, b58(kAlice))), failed);
  EXPECT_EQ(code_and_message(get_cascade_details(*db, cascade_hex)), failed);
  EXPECT_EQ(code_and_message(get_investable_promises(*db, *clock)),
            std::pair(-32603, std::string("storage error: timelock scan failed mid-iteration: disk gone")));
}

}  // namespace timelock_store_fault_cases
}  // namespace
}  // namespace tesmir::rpc::test
