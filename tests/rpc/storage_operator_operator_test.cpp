// The operator reads through the method frame on a scratch store: the node's status and the
// overview of any account, built from one gathering of the account's operator facts and
// written each in its own item shape; the pending rewards of a payee; the earnings query's
// path, status and answer through an injected gate.
#include <gtest/gtest.h>

#include <limits>

#include "rpc/storage_operator_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc::test::storage_operator_fixture {
namespace {

class RpcStorageOperatorOperator : public StorageOperatorDb {
 protected:
  const AccountId wallet = filled_id(0x0A);
  const AccountId payee_id = filled_id(0x0B);
  const std::string W = wallet.to_b58();

  template <class T>
  static std::string written(const T& v) {
    std::string s;
    json::Writer w(s, json::Order::ValuesSorted);
    json::Codec<T>::write(w, v);
    return s;
  }
  // The seeded operator: every record the facts read.
  void seed_operator() {
    records::Account a;
    a.account_id = wallet;
    a.balance = 1'500'000;
    a.type_k_enabled = true;
    a.type_k_delay_secs = 3600;
    a.auth_policy = auth_policy::SingleSig{Bytes(8, 0x0A)};
    store(a);
    node_rewards(wallet);
    storer(0x0A, 0xA1, 4096);
    verifier(W, "ACTIVE");
    payee(wallet, payee_id);
    reward(payee_id, 0x31, 1'500'000, wallet, 1'789'040'200);
    reward(wallet, 0x32, 9, wallet, 1'789'040'300);  // the wallet's own: not listed while it has a payee
    put_type_k(0x41, wallet, 1'500'000);
    payout(0x61, 5, wallet, 2'000'000);
  }
  std::string status(std::optional<std::string> configured, std::uint64_t uptime = 42, bool telemetry = true) {
    auto r = get_operator_status(OperatorStatusDeps{*db, std::move(configured), telemetry, uptime});
    return r ? written(*r) : "error " + r.error().message;
  }
};

TEST_F(RpcStorageOperatorOperator, GoldenBytesOfTheStatusAndTheOverviewOfOneAccount) {
  seed_operator();
  const std::string P = payee_id.to_b58(), R = filled_id(0x99).to_b58();
  const std::string shared_head = R"({"balance_qv":1.5,"balance_velkins":"1500000",)";
  const std::string flags = R"("enrolled_node_rewards":true,"enrollment_bond_qv":1000,"is_operator":true,"payee":")" +
                            P + R"(","payee_entered":true,)";
  const std::string reward_tail = R"(","reward_id":")" + hex(filled32(0x31)) + R"(","source":"storage"}],)";
  const std::string middle = R"("pending_rewards_qv":1.5,"pending_rewards_velkins":"1500000","provider_bond_qv":10000,)"
                             R"("storage_bond_qv":10000,"storage_provider_enrolled":true,)";
  const std::string type_k = R"("type_k_delay_secs":3600,"type_k_enabled":true,"type_k_pending_out_qv":1.5,)"
                             R"("type_k_pending_out_velkins":"1500000","type_k_pending_sends":[{"amount_qv":"1",)"
                             R"("amount_velkins":"1500000","created_at":10,"record_id":")" +
                             hex(filled32(0x41)) + R"(","recipient":")" + R + R"(","sender":")" + W +
                             R"(","settle_at":20,"status":"Pending"}],)";
  EXPECT_EQ(status(W),
            shared_head + R"("earnings":[{"amount_velkins":"2000000","epoch_or_day":5,"source":"Storage"}],)" + flags +
                R"("pending_rewards":[{"amount_velkins":"1500000","attributed_at":1789040200,"attributed_to":")" + W +
                reward_tail + middle + R"("telemetry_enabled":true,)" + type_k +
                R"("uptime_s":42,"verifier_enrolled":true,"verifier_stake_qv":1000,"wallet":")" + W +
                R"(","wallet_configured":true})");
  EXPECT_EQ(call1("tesmir_getOperatorEnrollment", W),
            result(shared_head + flags +
                   R"("pending_rewards":[{"amount_velkins":"1500000","attributed_at":1789040200,"attributed_by":")" + W +
                   reward_tail + middle + type_k + R"("verifier_enrolled":true,"verifier_stake_qv":1000,"wallet":")" +
                   W + R"("})"));

  // Through the frame the status is the configured wallet's, with the node's own settings.
  server->operator_wallet = W;
  server->telemetry_enabled = false;
  server->started_at = std::chrono::steady_clock::now() - std::chrono::seconds(100);
  const json::Value s = result_of(call("tesmir_getOperatorStatus"));
  EXPECT_FALSE(s.find("telemetry_enabled")->as_bool());
  EXPECT_GE(s.find("uptime_s")->as_u64(), 100u);
  EXPECT_EQ(s.find("wallet")->as_string(), W);
}

TEST_F(RpcStorageOperatorOperator, AnAccountWithoutRecordsAndANodeWithoutAWallet) {
  const AccountId nobody = filled_id(0x5C);
  const std::string N = nobody.to_b58();
  const std::string empty = R"({"balance_qv":0.0,"balance_velkins":"0","enrolled_node_rewards":false,)"
                            R"("enrollment_bond_qv":1000,"is_operator":false,"payee":null,"payee_entered":false,)"
                            R"("pending_rewards":[],"pending_rewards_qv":0.0,"pending_rewards_velkins":"0",)"
                            R"("provider_bond_qv":10000,"storage_bond_qv":0,"storage_provider_enrolled":false,)"
                            R"("type_k_delay_secs":0,"type_k_enabled":false,"type_k_pending_out_qv":0.0,)"
                            R"("type_k_pending_out_velkins":"0","type_k_pending_sends":[],"verifier_enrolled":false,)"
                            R"("verifier_stake_qv":1000,"wallet":")" + N + R"("})";
  for (const std::string& p : {"[\"" + N + "\"]", R"({"account_id":")" + N + "\"}", R"({"accountId":")" + N + "\"}"})
    EXPECT_EQ(call("tesmir_getOperatorEnrollment", p), result(empty)) << p;
  EXPECT_EQ(call1("tesmir_getOperatorEnrollment", crypto::base58_encode(Bytes(31, 5))),
            invalid("invalid account id: buffer provided to decode base58 encoded string into was too small"));

  // No wallet: exactly the five members, all false, and nothing read.
  fail_reads_of(state::Tree::accounts);
  EXPECT_EQ(call("tesmir_getOperatorStatus"),
            result(R"({"enrolled_node_rewards":false,"is_operator":false,"storage_provider_enrolled":false,)"
                   R"("verifier_enrolled":false,"wallet_configured":false})"));
  heal();

  // An unknown wallet: zeros, nulls, empty lists and the fixed bonds.
  EXPECT_EQ(status(N, 0, false),
            R"({"balance_qv":0.0,"balance_velkins":"0","earnings":[],"enrolled_node_rewards":false,)"
            R"("enrollment_bond_qv":1000,"is_operator":false,"payee":null,"payee_entered":false,)"
            R"("pending_rewards":[],"pending_rewards_qv":0.0,"pending_rewards_velkins":"0",)"
            R"("provider_bond_qv":10000,"storage_bond_qv":0,"storage_provider_enrolled":false,)"
            R"("telemetry_enabled":false,"type_k_delay_secs":0,"type_k_enabled":false,"type_k_pending_out_qv":0.0,)"
            R"("type_k_pending_out_velkins":"0","type_k_pending_sends":[],"uptime_s":0,"verifier_enrolled":false,)"
            R"("verifier_stake_qv":1000,"wallet":")" + N + R"(","wallet_configured":true})");
  EXPECT_EQ(status("not base58 0OIl"),
            "error invalid account id: provided string contained invalid character ' ' at byte 3");
}

TEST_F(RpcStorageOperatorOperator, EnrolmentsVerifierAndPayee) {
  auto overview = [&](const AccountId& id) { return result_of(call1("tesmir_getOperatorEnrollment", id.to_b58())); };
  const AccountId provider = filled_id(0x21), active = filled_id(0x22), inactive = filled_id(0x23),
                  with_payee = filled_id(0x24), to = filled_id(0x25);
  storer(0x21, 0xF1, 10);
  verifier(active.to_b58(), "ACTIVE");
  verifier(inactive.to_b58(), "inactive");
  payee(with_payee, to);
  reward(with_payee, 0x01, 5, with_payee, 1);
  reward(to, 0x02, 7, with_payee, 2);
  EXPECT_EQ(overview(provider).find("storage_bond_qv")->as_u64(), 10000u);
  EXPECT_TRUE(overview(provider).find("storage_provider_enrolled")->as_bool());
  EXPECT_TRUE(overview(active).find("verifier_enrolled")->as_bool());
  EXPECT_FALSE(overview(inactive).find("verifier_enrolled")->as_bool());
  const json::Value p = overview(with_payee);
  EXPECT_EQ(p.find("payee")->as_string(), to.to_b58());
  ASSERT_EQ(p.find("pending_rewards")->as_array().size(), 1u);
  EXPECT_EQ(p.find("pending_rewards")->as_array()[0].find("reward_id")->as_string(), hex(filled32(0x02)));
  EXPECT_EQ(p.find("pending_rewards_velkins")->as_string(), "7");
}

TEST_F(RpcStorageOperatorOperator, EarningsFromThePayouts) {
  const AccountId other = filled_id(0x0C);
  payout(0x01, 5, wallet, 2'000'000);
  payout(0x02, 6, wallet, 0);             // a zero payout is not shown
  payout(0x03, 0xFFFFFFFF, wallet, 3);   // the epoch is signed
  payout(0x04, 5, other, 8);             // another wallet's
  journaled(state::Tree::storage_payouts, Bytes(67, 0x05), Bytes(16, 1));  // a key too short to name an earner
  auto earnings = [&] {
    auto v = json::parse(status(W));
    EXPECT_TRUE(v);
    return v ? json::to_string(*v->find("earnings")) : std::string();
  };
  EXPECT_EQ(earnings(), R"([{"amount_velkins":"2000000","epoch_or_day":5,"source":"Storage"},)"
                        R"({"amount_velkins":"3","epoch_or_day":-1,"source":"Storage"}])");
  // A 15-byte payout anywhere empties the list for every wallet; the call still answers.
  payout(0x09, 1, other, 1, 15);
  EXPECT_EQ(earnings(), "[]");
  // A store that fails to deliver a payout fails the call.
  fail_reads_of(state::Tree::storage_payouts);
  EXPECT_EQ(status(W), "error storage error: disk gone");
}

TEST_F(RpcStorageOperatorOperator, PendingRewardsOfAPayee) {
  const std::string P = payee_id.to_b58(), by = filled_id(0x0E).to_b58();
  EXPECT_EQ(call1("tesmir_getPendingRewards", P),
            result(R"({"count":0,"payee":")" + P +
                   R"(","pending_rewards_qv":0.0,"pending_rewards_velkins":"0","rewards":[]})"));
  reward(payee_id, 0x02, 1'500'000, filled_id(0x0E), 1'789'040'100, records::RewardSource::Other);
  reward(payee_id, 0x01, 250'000, filled_id(0x0E), -4, records::RewardSource::NodeRewards);
  EXPECT_EQ(call("tesmir_getPendingRewards", R"({"payee":")" + P + "\"}"),
            result(R"({"count":2,"payee":")" + P + R"(","pending_rewards_qv":1.75,"pending_rewards_velkins":"1750000",)"
                   R"("rewards":[{"amount_qv":0.25,"amount_velkins":"250000","attributed_at":-4,"attributed_by":")" + by +
                   R"(","reward_id":")" + hex(filled32(0x01)) + R"(","source":"node_rewards"},)"
                   R"({"amount_qv":1.5,"amount_velkins":"1500000","attributed_at":1789040100,"attributed_by":")" + by +
                   R"(","reward_id":")" + hex(filled32(0x02)) + R"(","source":"other"}]})"));
  // The total saturates.
  const u128 max = std::numeric_limits<u128>::max();
  reward(payee_id, 0x03, max, filled_id(0x0E), 0);
  EXPECT_EQ(result_of(call1("tesmir_getPendingRewards", P)).find("pending_rewards_velkins")->as_string(),
            to_decimal(max));

  EXPECT_EQ(call1("tesmir_getPendingRewards", crypto::base58_encode(Bytes(31, 5))),
            invalid("invalid payee: buffer provided to decode base58 encoded string into was too small"));
  // A reward that does not decode, or a store that fails, is an error, never a shorter list.
  Bytes key(payee_id.bytes.begin(), payee_id.bytes.end());
  key.resize(64, 0x09);
  journaled(state::Tree::pending_rewards, key, Bytes(10, 1));
  EXPECT_EQ(call1("tesmir_getPendingRewards", P), internal("PendingReward: need 122 bytes, got 10"));
  fail_reads_of(state::Tree::pending_rewards);
  EXPECT_EQ(call1("tesmir_getPendingRewards", P), internal("storage error: the node's store could not be read"));
}

// Every read of the gathering, failing, fails both writers with the store's text.
TEST_F(RpcStorageOperatorOperator, AFailedReadOfAnyFactFailsTheAnswer) {
  seed_operator();
  for (state::Tree t : {state::Tree::node_rewards_enrollments, state::Tree::storage_storer_enrollments,
                        state::Tree::verifier_registry, state::Tree::operator_payees, state::Tree::accounts,
                        state::Tree::type_k_pending_sends, state::Tree::pending_rewards}) {
    SCOPED_TRACE(state::tree_name(t));
    fail_reads_of(t);
    const std::string e = call1("tesmir_getOperatorEnrollment", W);
    EXPECT_NE(e.find(R"("code":-32603,"message":")"), std::string::npos) << e;
    EXPECT_NE(e.find("the node's store could not be read"), std::string::npos) << e;
    EXPECT_EQ(status(W).rfind("error ", 0), 0u);
    heal();
  }
}

TEST_F(RpcStorageOperatorOperator, EarningsThroughTheGate) {
  std::vector<std::string> asked;
  OutboundReply reply{200, R"({"z":1,"a":[true]})"};
  std::optional<std::string> refusal;
  EarningsGet get = [&](const std::string& path) -> std::expected<OutboundReply, std::string> {
    asked.push_back(path);
    if (refusal) return std::unexpected(*refusal);
    return reply;
  };
  server->earnings_get = get;
  EXPECT_EQ(call("tesmir_getOperatorEarnings"), internal("operator wallet not configured"));
  EXPECT_TRUE(asked.empty());

  server->operator_wallet = W;
  EXPECT_EQ(call("tesmir_getOperatorEarnings"), result(R"({"a":[true],"z":1})"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "/api/earnings.php?wallet=" + W);
  // The wallet travels as one query value, whatever it holds.
  server->operator_wallet = "a b&c=d#e/é~._-";
  EXPECT_NE(call("tesmir_getOperatorEarnings").find("\"result\""), std::string::npos);
  EXPECT_EQ(asked.back(), "/api/earnings.php?wallet=a%20b%26c%3Dd%23e%2F%C3%A9~._-");

  struct Case {
    long status;
    std::string body;
    std::string answer;
  } cases[] = {
      {204, "[]", result("[]")},
      {500, R"({"error":"down"})", internal("earnings service answered HTTP status 500")},
      {302, R"({"a":1})", internal("earnings service answered HTTP status 302")},
      {200, "<html>hi</html>", ""},
  };
  for (const Case& c : cases) {
    reply = OutboundReply{c.status, c.body};
    const std::string a = call("tesmir_getOperatorEarnings");
    if (c.answer.empty()) EXPECT_NE(a.find(R"("code":-32603,"message":"earnings answer is not JSON: )"), std::string::npos) << a;
    else EXPECT_EQ(a, c.answer);
  }
  refusal = "outbound suppressed";
  EXPECT_EQ(call("tesmir_getOperatorEarnings"), internal("outbound suppressed"));
  server->earnings_get = nullptr;
  EXPECT_EQ(call("tesmir_getOperatorEarnings"), internal("earnings client not connected"));
}

}  // namespace
}  // namespace tesmir::rpc::test::storage_operator_fixture
