// Sign-of-life supervision as stored, the linked-spring placeholder, the investable promises
// against the clock's horizon, and the verifier registry and status with the node's gates.
#include "rpc/timelock_reads_fixture.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/timelocks/lock_side.hpp"

namespace tesmir::rpc::test {
namespace {
namespace timelock_supervision_cases {

namespace st = records::timelock_status;
// Gives one string as positional params, a JSON array with a single element.
std::string arg(std::string_view s) { return "[" + jstr(s) + "]"; }
std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so each char passes through unsigned
  // char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class RpcTimeLocksSupervision : public TimeLockReads {};

TEST_F(RpcTimeLocksSupervision, SignOfLifeIsTheStoredRecord) {
  records::SignOfLifeRecord r;
  r.lock_id = id_text(1);
  r.interval_days = 30;
  r.grace_days = 7;
  r.last_attestation = 1'700'000'000;
  // The last attestation plus 30 days: 1,700,000,000 + 30 * 86,400. The grace days are not counted
  // in.
  r.next_due = 1'702'592'000;  // long overdue at the clock's now: the sweep has not run
  r.responsible = "Grantor";
  r.created_at = 1'699'000'000;
  committed([&] { ASSERT_TRUE(state::put_sign_of_life(*db, text_bytes(id_text(1)), r)); });
  // The read reports the record and does not weigh next_due against the clock, so the status stays
  // Active although the due time has passed.
  EXPECT_EQ(call("tesmir_getSignOfLifeStatus", arg(id_text(1))),
            result(R"({"lock_id":")" + id_text(1) +
                   R"(","interval_days":30,"grace_days":7,"last_attestation":1700000000,"next_due":1702592000,)"
                   R"("status":"Active","responsible":"Grantor","created_at":1699000000})"));
  // Ids match by exact text, so the upper-case spelling finds no record. An unknown lock answers
  // null, while a missing id is refused as invalid params.
  EXPECT_EQ(call("tesmir_getSignOfLifeStatus", R"({"lockId":")" + upper(id_text(1)) + R"("})"), result("null"));
  EXPECT_EQ(call("tesmir_getSignOfLifeStatus", "[]"), error(-32602, "Invalid params", R"("No more params")"));

  // The id may come by position or by name, and even an empty one is echoed rather than refused.
  for (const std::string& p : {std::string("[\"\"]"), std::string(R"({"instrumentId":"X-1"})")}) {
    const std::string id = p == "[\"\"]" ? "" : "X-1";
    EXPECT_EQ(call("tesmir_getLinkedSpringStatus", p),
              result(R"({"fired":false,"instrument_id":")" + id +
                     R"(","note":"Full LinkedSpring engine logic pending","status":"scaffold"})"));
  }
}

TEST_F(RpcTimeLocksSupervision, InvestablePromisesBeyondTheHorizon) {
  const Timestamp horizon = 1'789'040'500 + 7'776'000;  // the fixture clock's now plus 90 days
  auto typed = [&](std::uint16_t n, std::optional<std::string> type, Timestamp unlock) {
    auto c = contract(n, kAlice, kBob, 2'999'999, 1, unlock);
    c.lock_type = std::move(type);
    c.lock_metadata = "{\"plan\":" + std::to_string(n) + "}";
    return c;
  };
  // Contracts 6 and 7 have the right type and a late enough unlock, so only their status can keep
  // them out.
  auto claimed = typed(6, "M", horizon + 100);
  claimed.status = st::Claimed{1};
  auto held = typed(7, "M", horizon + 100);
  held.status = st::AnchorHeld{};
  // Only 3 and 8 qualify. 1 unlocks exactly at the horizon, which is not beyond it; 2 and 4 show
  // that the type must equal M in case and length; 5 has no type.
  put_all({typed(3, "M", horizon + 1), typed(1, "M", horizon), typed(2, "m", horizon + 50),
           typed(4, "MM", horizon + 50), typed(5, std::nullopt, horizon + 50), claimed, held,
           typed(8, "M", horizon + 2)});
  // 2,999,999 velkins show as 2 qv: the remainder is dropped, not rounded up. The metadata comes
  // back as an escaped string, not as a nested object.
  auto entry = [&](std::uint16_t n, Timestamp unlock) {
    return R"({"lock_id":")" + id_text(n) + R"(","sender":")" + b58(kAlice) +
           R"(","amount_velkins":"2999999","amount_qv":"2","unlock_at":)" + std::to_string(unlock) +
           R"(,"lock_type":"M","lock_metadata":"{\"plan\":)" + std::to_string(n) + R"(}"})";
  };
  EXPECT_EQ(call("tesmir_getInvestablePromises", "{not json"),
            result("[" + entry(3, horizon + 1) + "," + entry(8, horizon + 2) + "]"));
  // The same state later in the day gives a shorter list.
  clock->set(1'789'040'502);
  // The horizon has moved by two seconds too: 3, at the old horizon plus 1, is now inside it, and
  // 8, at plus 2, lies exactly on it.
  EXPECT_EQ(call("tesmir_getInvestablePromises", ""), result("[]"));
}

TEST_F(RpcTimeLocksSupervision, Verifiers) {
  // With no wallet in the params and no operator on the server, the reply is this short form
  // without record or wallet.
  const std::string unresolved = R"({"active":false,"configured":false,"ltc_gate_enabled":false})";
  EXPECT_EQ(call("tesmir_getVerifierStatus", ""), result(unresolved));
  EXPECT_EQ(call("tesmir_getVerifierStatus", "[]"), result(unresolved));

  auto verifier = [](std::string wallet, std::string status, std::uint64_t bond) {
    records::VerifierRecord v;
    v.verifier_name = "v-" + wallet;
    v.wallet_address = wallet;
    v.bond_amount_qv = bond;
    v.jurisdiction = "CH";
    v.role = "BondedFinder";
    v.approval_date = 1'789'000'000;
    v.status = std::move(status);
    return v;
  };
  committed([&] {
    // The status call below counts w1 as active, yet the registry lists w2 alone, so the two calls
    // do not share one test for a verifier.
    for (const auto& v : {verifier("w1", "ACTIVE", 1'000'000'000), verifier("w2", "Active", 1'000'000'001),
                          verifier("w3", "Exited", 5)})
      ASSERT_TRUE(state::put_verifier(*db, text_bytes(v.wallet_address), v));
  });
  put_meta("btc_verifier_enabled", "1");
  // The quote marks are part of the stored value here, and they keep the gate off; the bare 1
  // opens its gate.
  put_meta("ltc_verifier_enabled", "\"1\"");
  EXPECT_EQ(call("tesmir_getVerifierStatus", arg("w1")),
            result(R"({"active":true,"btc_gate_enabled":true,"configured":true,"ltc_gate_enabled":false,)"
                   R"("record":{"bond_amount_qv":1000000000,"status":"ACTIVE","verifier_name":"v-w1"},)"
                   R"("stake_qv":1000,"wallet":"w1"})"));
  EXPECT_EQ(call("tesmir_getVerifierRegistry", "7"),
            result(R"([{"verifier_name":"v-w2","wallet_address":"w2","bond_amount_qv":1000000001,"jurisdiction":"CH",)"
                   R"("role":"BondedFinder","approval_date":1789000000,"status":"Active"}])"));

  // Without a parameter: the configured operator wallet, else the operator key's account.
  put_meta("ltc_verifier_enabled", "true");
  put_meta("btc_verifier_enabled", "{}");
  // With no operator wallet set, the key's account is used. It has no verifier record, yet
  // configured is true because a wallet was found. stake_qv is 1000 here as for w1 and w3, so it
  // does not follow the bond.
  server->operator_key = std::make_shared<KeyMaterial>(KeyMaterial{{}, {}, kCarol});
  EXPECT_EQ(call("tesmir_getVerifierStatus", "[]"),
            result(R"({"active":false,"btc_gate_enabled":false,"configured":true,"ltc_gate_enabled":true,)"
                   R"("record":null,"stake_qv":1000,"wallet":")" + b58(kCarol) + R"("})"));
  // The key is still set, so this shows that the wallet goes before it. A null element counts as
  // no parameter.
  server->operator_wallet = "w3";
  EXPECT_EQ(call("tesmir_getVerifierStatus", "[null]"),
            result(R"({"active":false,"btc_gate_enabled":false,"configured":true,"ltc_gate_enabled":true,)"
                   R"("record":{"bond_amount_qv":5,"status":"Exited","verifier_name":"v-w3"},)"
                   R"("stake_qv":1000,"wallet":"w3"})"));
}

}  // namespace timelock_supervision_cases
}  // namespace
}  // namespace tesmir::rpc::test
