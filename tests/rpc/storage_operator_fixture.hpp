#pragma once
// A scratch store with the storage and operator methods registered, calls through the
// method frame, and the records those methods read, written through their stores' own
// writers or planted as bytes where no verb writes them yet (payouts, proofs, a short
// enrolment).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/storage_operator.hpp"
#include "rpc/call.hpp"
#include "rpc/comms_policy.hpp"
#include "rpc/context.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/records/node_rewards/storage_commitment.hpp"
#include "state/records/node_rewards/storage_lifecycle.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
#include "state/stores/verifiers/storer_enrollments.hpp"

namespace tesmir::rpc::test::storage_operator_fixture {

inline Bytes32 filled32(std::uint8_t b) {
  Bytes32 id;
  id.fill(b);
  return id;
}
inline std::string hex(const Bytes32& id) { return crypto::hex_encode(id); }
inline state::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string json_text(std::string_view s) { return json::encode(std::string(s)); }

class StorageOperatorDb : public ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    register_storage_operator(reg);
  }

  std::string call(std::string_view method, std::string_view params = "[]") {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    if (m == nullptr) return {};
    return call_blocking(server, *m, "1", params).text;
  }
  std::string call1(std::string_view method, std::string_view text) { return call(method, "[" + json_text(text) + "]"); }
  static std::string result(std::string_view json_text) {
    return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(json_text) + "}";
  }
  static std::string error(int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" + json_text(message) +
           "}}";
  }
  static std::string invalid(std::string_view message) { return error(-32602, message); }
  static std::string internal(std::string_view message) { return error(-32603, message); }
  // The result member of an answer, parsed; null (and a failure) for an error answer.
  static json::Value result_of(const std::string& answer) {
    auto v = json::parse(answer);
    EXPECT_TRUE(v) << answer;
    const json::Value* r = v ? v->find("result") : nullptr;
    EXPECT_NE(r, nullptr) << answer;
    return r ? *r : json::Value();
  }

  // ---- storage commitments
  records::StorageCommitmentRecord commitment(std::uint8_t id_byte, const AccountId& owner,
                                              std::uint64_t size_ceiling = 1'048'576, u128 escrow = 730) {
    records::StorageCommitmentRecord r;
    r.subject_id = filled32(id_byte);
    r.owner = owner;
    r.size_ceiling_bytes = size_ceiling;
    r.escrow_velkins = escrow;
    r.content_root = filled32(0xC0);
    r.retention_depth = 0;
    r.erasure_k = 4;
    r.erasure_n = 8;
    r.funding_term_years = 2;
    committed([&] { ASSERT_TRUE(state::put_storage_commitment(*db, r.subject_id, r)); });
    return r;
  }
  void lifecycle(std::uint8_t id_byte, const std::vector<std::pair<std::uint64_t, std::uint8_t>>& retained,
                 const std::vector<std::int64_t>& grace_ends) {
    records::CommitmentLifecycleState s;
    for (const auto& [bytes, root] : retained) s.retained_versions.push_back({filled32(root), bytes, 7});
    for (std::int64_t ends : grace_ends) s.grace_entries.push_back({filled32(0xEE), 9, static_cast<std::uint64_t>(ends)});
    committed([&] { ASSERT_TRUE(state::put_storage_lifecycle(*db, filled32(id_byte), s)); });
  }
  void rate(std::uint64_t velkins_per_mb_year) {
    Bytes le(8);
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(velkins_per_mb_year >> (8 * i));
    put_meta_bytes("storage_rate_v1_velkins_per_mb_year", le);
  }

  // ---- storer enrolments, proofs and payouts, laid out as their readers take them
  void storer(std::uint8_t key_byte, std::uint8_t operator_byte, std::uint64_t capacity) {
    records::StorerEnrollment e;
    e.id = filled32(operator_byte);
    e.first = capacity;
    committed([&] { ASSERT_TRUE(state::put_storage_storer_enrollment(*db, filled32(key_byte), e)); });
  }
  void journaled(state::Tree tree, const Bytes& key, const Bytes& value) {
    committed([&] { ASSERT_TRUE(db->journaled_put(tree, key, value)); });
  }
  static void be(Bytes& out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void proof(std::uint8_t commitment_byte, std::uint32_t epoch, std::uint8_t nth) {
    Bytes key(32, commitment_byte);
    be(key, epoch, 4);
    key.push_back(nth);
    journaled(state::Tree::storage_proofs, key, Bytes{1, 2, 3});
  }
  void payout(std::uint8_t id_byte, std::uint32_t epoch_bits, const AccountId& earner, u128 amount,
              std::size_t value_bytes = 24) {
    Bytes key(32, id_byte);
    be(key, epoch_bits, 4);
    key.insert(key.end(), earner.bytes.begin(), earner.bytes.end());
    Bytes value;
    be(value, static_cast<std::uint64_t>(amount >> 64), 8);
    be(value, static_cast<std::uint64_t>(amount), 8);
    value.resize(value_bytes, 0xAB);
    journaled(state::Tree::storage_payouts, key, value);
  }

  // ---- operator records
  void reward(const AccountId& payee, std::uint8_t reward_byte, u128 amount, const AccountId& by, Timestamp at,
              records::RewardSource source = records::RewardSource::Storage) {
    records::PendingReward r;
    r.payee = payee;
    r.reward_id = filled32(reward_byte);
    r.amount_velkins = amount;
    r.attributed_by = by;
    r.attributed_at = at;
    r.source = source;
    committed([&] { ASSERT_TRUE(state::put_pending_reward(*db, r)); });
  }
  void verifier(const std::string& wallet, std::string status) {
    records::VerifierRecord v;
    v.wallet_address = wallet;
    v.status = std::move(status);
    committed([&] { ASSERT_TRUE(state::put_verifier(*db, view_of(wallet), v)); });
  }
  void payee(const AccountId& op, const AccountId& to) {
    committed([&] { ASSERT_TRUE(state::put_operator_payee(*db, op, to)); });
  }
  void node_rewards(const AccountId& op) {
    committed([&] { ASSERT_TRUE(state::enroll_node_rewards(*db, op, 1'789'040'100)); });
  }

  // Every read of `tree` fails with `text`; the other trees read normally.
  void fail_reads_of(state::Tree tree, std::string text = "disk gone") {
    db->set_store_fault(state::StoreFault({}, [tree, text](state::Tree t, state::ByteView) -> std::optional<std::string> {
      if (t == tree) return text;
      return std::nullopt;
    }));
  }
  void heal() { db->set_store_fault(state::StoreFault()); }

  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

}  // namespace tesmir::rpc::test::storage_operator_fixture
