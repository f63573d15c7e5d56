// The reads of escalations, attestor failures, pool scores, authority grants and the QVGC
// reserve's capacity through the method frame over a scratch store: stored JSON passed on as
// it is, what is not JSON, the text keys taken byte for byte, and the store's fault hook.
#include "rpc/credit_reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/stores/raw_values.hpp"

namespace tesmir::rpc::test {
namespace {
namespace credit_grants_cases {

using namespace credit_fixture;

const std::string kId = "ab12cd";  // an escalated conditional's id as its verb named it

// ---- escalations, attestor failures and pools

class Escalations : public CreditReadsDb {
 protected:
  void escalation(std::string_view key, std::string_view value) {
    write([&](state::StateDb& d) { return state::put_escalation(d, view_of(key), view_of(value)); });
  }
  void attestor_failure(std::string_view key, std::string_view value) {
    write([&](state::StateDb& d) { return state::put_attestor_failure(d, view_of(key), view_of(value)); });
  }
};
using RpcCreditEscalations = Escalations;

TEST_F(RpcCreditEscalations, AnEscalationIsFoundByTheTextItWasStoredUnder) {
  escalation(kId, R"({"z":1,"reason":"court"})");
  escalation("bad", "not json");
  EXPECT_EQ(call1("tesmir_getEscalationStatus", kId),
            result(R"({"conditional_id":"ab12cd","escalation":{"reason":"court","z":1}})"));
  EXPECT_EQ(call1("tesmir_getEscalationStatus", upper(kId)), result(R"({"conditional_id":"AB12CD","escalation":null})"));
  EXPECT_EQ(call1("tesmir_getEscalationStatus", "bad"), result(R"({"conditional_id":"bad","escalation":null})"));
  EXPECT_EQ(call("tesmir_getEscalationStatus", R"({"conditionalId":"ab12cd"})"), call1("tesmir_getEscalationStatus", kId));
  fail_reads_of(state::Tree::escalations);
  EXPECT_EQ(call1("tesmir_getEscalationStatus", kId), error(-32603, "storage error: the node's store could not be read"));
}

TEST_F(RpcCreditEscalations, AffectedPoliciesListTheAttestorFailureFirstThenTheEscalation) {
  escalation(kId, R"({"e":1})");
  attestor_failure(kId, R"({"a":1})");
  attestor_failure("only-failure-not-json", "{");
  EXPECT_EQ(call1("tesmir_getAffectedPolicies", kId),
            result(R"({"affected_records":[{"record":{"a":1},"type":"attestor_failure"},)"
                   R"({"record":{"e":1},"type":"escalation"}],"count":2,"group_id":"ab12cd"})"));
  EXPECT_EQ(call1("tesmir_getAffectedPolicies", "none"), result(R"({"affected_records":[],"count":0,"group_id":"none"})"));
  EXPECT_EQ(call1("tesmir_getAffectedPolicies", "only-failure-not-json"),
            result(R"({"affected_records":[],"count":0,"group_id":"only-failure-not-json"})"));
  for (state::Tree t : {state::Tree::attestor_failures, state::Tree::escalations}) {
    fail_reads_of(t);
    EXPECT_EQ(call1("tesmir_getAffectedPolicies", kId), error(-32603, "storage error: the node's store could not be read"));
  }
}

TEST_F(RpcCreditEscalations, EveryAttestorFailureIsListedEvenOneThatIsNotJson) {
  EXPECT_EQ(call("tesmir_getAttestorFailures", "[]"), result(R"({"count":0,"failures":[]})"));
  attestor_failure("g1", R"({"failure_type":"collusion"})");
  attestor_failure(std::string_view("g\xff", 2), "not json");
  // Any params text at all: the method takes none.
  EXPECT_EQ(call("tesmir_getAttestorFailures", "{\"x\""),
            result(R"({"count":2,"failures":[{"group_id":"g1","record":{"failure_type":"collusion"}},)"
                   "{\"group_id\":\"g\xEF\xBF\xBD\",\"record\":null}]}"));
  fail_reads_of(state::Tree::attestor_failures);
  EXPECT_EQ(call("tesmir_getAttestorFailures", "[]"), error(-32603, "storage error: the node's store could not be read"));
}

TEST_F(RpcCreditEscalations, APoolWithoutAScoreCarriesTheNoteAndOneNotJsonDoesNot) {
  plant(state::Tree::pool_health_scores, "p1", R"({"score":88})");
  plant(state::Tree::pool_health_scores, "p2", "eighty");
  EXPECT_EQ(call1("tesmir_getPoolHealthScore", "p1"), result(R"({"health_score":{"score":88},"pool_id":"p1"})"));
  EXPECT_EQ(call1("tesmir_getPoolHealthScore", "p2"), result(R"({"health_score":null,"pool_id":"p2"})"));
  EXPECT_EQ(call1("tesmir_getPoolHealthScore", "p3"),
            result(R"({"health_score":null,"note":"Not yet populated by KERTA","pool_id":"p3"})"));
  fail_reads_of(state::Tree::pool_health_scores);
  EXPECT_EQ(call1("tesmir_getPoolHealthScore", "p3"), error(-32603, "storage error: the node's store could not be read"));
}

// ---- authority grants

class Grants : public CreditReadsDb {
 protected:
  void grant(std::uint8_t id, std::string_view document) {
    write([&](state::StateDb& d) { return state::put_authority_grant(d, filled32(id), view_of(document)); });
  }
  static std::string doc(std::string_view grantor, std::string_view grantee, std::string_view status = "Active",
                         std::string_view tail = R"("max_obligations_qv":100)") {
    return R"({"status":")" + std::string(status) + R"(",)" + std::string(tail) + R"(,"grantor_wallet":")" +
           std::string(grantor) + R"(","grantee_wallet":")" + std::string(grantee) + R"("})";
  }
  static std::string sorted(std::string_view document) { return json::to_string(*json::parse(document), json::Order::Sorted); }
};
using RpcCreditGrants = Grants;

TEST_F(RpcCreditGrants, TheGrantsNamingTheTextAsGrantorOrGranteeEachOnce) {
  const std::string a = filled_id(0x41).to_b58(), b = filled_id(0x42).to_b58();
  grant(0x01, doc(a, a));
  grant(0x02, doc(b, a));
  grant(0x03, doc(b, b));
  grant(0x04, "not json");
  grant(0x05, R"({"grantor_wallet":7,"status":"Active"})");
  grant(0x06, R"([1,2])");
  EXPECT_EQ(call1("tesmir_getAuthorityGrants", a),
            result(R"({"count":2,"grants":[)" + sorted(doc(a, a)) + "," + sorted(doc(b, a)) + R"(],"wallet":")" + a +
                   R"("})"));
  // The empty text names every grant that lacks a party text, or holds another kind there.
  EXPECT_EQ(call1("tesmir_getAuthorityGrants", ""),
            result(R"({"count":2,"grants":[{"grantor_wallet":7,"status":"Active"},[1,2]],"wallet":""})"));
  EXPECT_EQ(call1("tesmir_getAuthorityGrants", "not base58 0OIl"),
            result(R"({"count":0,"grants":[],"wallet":"not base58 0OIl"})"));
  EXPECT_EQ(call("tesmir_getAuthorityGrants", R"({"walletB58":")" + a + R"("})"), call1("tesmir_getAuthorityGrants", a));
  fail_reads_of(state::Tree::authority_grants);
  EXPECT_EQ(call1("tesmir_getAuthorityGrants", a), error(-32603, "storage error: the node's store could not be read"));
}

// ---- reserve capacity

class Reserve : public Grants {
 protected:
  std::string capacity() { return call("tesmir_getQVGCCapacity", "[1,2,3]"); }
  std::string bond = filled_id(0x51).to_b58();
};
using RpcCreditReserve = Reserve;

TEST_F(RpcCreditReserve, TheCoverOfTheGrantsInForceAsATable) {
  EXPECT_EQ(capacity(), result(R"({"active_grant_count":0,"active_grants":[],"available_capacity_qv":0,)"
                               R"("qvgc_balance_qv":0,"qvgc_wallet":"","reserve_ratio":0.0,)"
                               R"("total_granted_obligations_qv":0,"warning_level":"GREEN"})"));
  put_meta("qvgc_bond_wallet", bond);  // bare Base58, as the genesis seal writes it
  struct Case {
    u128 balance;
    std::vector<std::uint64_t> grants;  // max_obligations_qv of Active grants
    std::string tail;                   // from `qvgc_balance_qv` on
  };
  const auto tail = [&](const char* balance, const char* ratio, const char* total, const char* level) {
    return std::string(R"("qvgc_balance_qv":)") + balance + R"(,"qvgc_wallet":")" + bond + R"(","reserve_ratio":)" +
           ratio + R"(,"total_granted_obligations_qv":)" + total + R"(,"warning_level":")" + level + "\"}";
  };
  const Case cases[] = {
      {1'000'000'000, {}, tail("1000", "-1.0", "0", "GREEN")},
      {999'999, {}, tail("0", "0.0", "0", "GREEN")},
      {600'000'000, {400, 600}, tail("600", "0.6", "1000", "YELLOW")},
      {500'000'000, {1000}, tail("500", "0.5", "1000", "YELLOW")},
      {499'999'999, {1000}, tail("499", "0.499", "1000", "RED")},
      {1'000'000'000, {1000}, tail("1000", "1.0", "1000", "GREEN")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    for (std::uint8_t i = 0; i < 0x10; ++i)
      ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::authority_grants, filled32(i)));
    put_account(filled_id(0x51), c.balance);
    std::uint8_t id = 0x01;
    for (std::uint64_t g : c.grants) grant(id++, doc("G", "E", "Active", R"("max_obligations_qv":)" + std::to_string(g)));
    const std::string got = capacity();
    EXPECT_TRUE(got.ends_with(c.tail + "}")) << got;
    const std::uint64_t whole = static_cast<std::uint64_t>(c.balance / 1'000'000);
    std::uint64_t total = 0;
    for (std::uint64_t g : c.grants) total += g;
    EXPECT_NE(got.find(R"("available_capacity_qv":)" + std::to_string(whole > total ? whole - total : 0) + ","),
              std::string::npos)
        << got;
  }
}

TEST_F(RpcCreditReserve, OnlyGrantsInForceCountAndACeilingThatIsNoNumberCountsZero) {
  put_meta("qvgc_bond_wallet", "\"" + bond + "\"");  // the JSON string form reads the same
  put_account(filled_id(0x51), 2'000'000'000);
  grant(0x01, doc("G", "E", "Active", R"("max_obligations_qv":300)"));
  grant(0x02, doc("G", "E", "PendingRevocation", R"("max_obligations_qv":"700")"));
  grant(0x03, doc("G", "E", "Revoked", R"("max_obligations_qv":5000)"));
  grant(0x04, doc("G", "E", "Expired", R"("max_obligations_qv":5000)"));
  grant(0x05, R"({"status":7,"max_obligations_qv":5000})");
  grant(0x06, "not json");
  EXPECT_EQ(capacity(), result(R"({"active_grant_count":2,"active_grants":[)" +
                               sorted(doc("G", "E", "Active", R"("max_obligations_qv":300)")) + "," +
                               sorted(doc("G", "E", "PendingRevocation", R"("max_obligations_qv":"700")")) +
                               R"(],"available_capacity_qv":1700,"qvgc_balance_qv":2000,"qvgc_wallet":")" + bond +
                               R"(","reserve_ratio":6.666666666666667,"total_granted_obligations_qv":300,)"
                               R"("warning_level":"GREEN"})"));
}

TEST_F(RpcCreditReserve, WhatCannotBeReadFailsTheCallWhatIsNotThereCountsAsMissing) {
  put_meta("qvgc_bond_wallet", "not an account 0OIl");
  EXPECT_NE(capacity().find(R"("qvgc_balance_qv":0,"qvgc_wallet":"not an account 0OIl")"), std::string::npos);
  put_meta("qvgc_bond_wallet", bond);  // no account yet
  EXPECT_NE(capacity().find(R"("qvgc_balance_qv":0,)"), std::string::npos);
  put_account(filled_id(0x51), 5'000'000);
  grant(0x01, doc("G", "E"));
  for (state::Tree t : {state::Tree::meta, state::Tree::accounts, state::Tree::authority_grants}) {
    fail_reads_of(t);
    EXPECT_EQ(capacity(), error(-32603, "storage error: the node's store could not be read")) << state::tree_name(t);
  }
}

}  // namespace credit_grants_cases
}  // namespace
}  // namespace tesmir::rpc::test
