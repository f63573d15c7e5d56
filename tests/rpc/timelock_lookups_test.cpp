// One lock by id, the e-mail locks of a hash, the lock totals, cascades, claim states and the
// provider and schema registries: what each finds, what it echoes and its refusal texts; and
// the incoming and outgoing transfers of an account, from stored vertices and its locks.
#include "dag/vertex.hpp"
#include "rpc/timelock_reads_fixture.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/verifiers/certificate_schemas.hpp"
#include "state/stores/timelocks/lock_side.hpp"

namespace tesmir::rpc::test {
namespace {
namespace timelock_lookups_cases {

namespace st = records::timelock_status;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string arg(std::string_view s) { return "[" + jstr(s) + "]"; }

class RpcTimeLocksLookups : public TimeLockReads {};

TEST_F(RpcTimeLocksLookups, IdsHashesAndTheirTexts) {
  Bytes32 email{};
  email.fill(0xE7);
  auto pending_email = contract(1, kAlice, kBob, 5, 100);
  pending_email.email_recipient_hash = email;
  auto newer_email = contract(2, kCarol, kBob, 6, 300);
  newer_email.email_recipient_hash = email;
  auto claimed_email = contract(3, kAlice, kBob, 7, 200);
  claimed_email.email_recipient_hash = email;
  claimed_email.status = st::Claimed{250};
  auto cancelled_email = contract(4, kAlice, kBob, 8, 200);
  cancelled_email.email_recipient_hash = email;
  cancelled_email.status = st::Cancelled{260};
  put_all({pending_email, newer_email, claimed_email, cancelled_email});

  // A cascade: two pending locks, one claimed and one cancelled under one hash, and an id
  // registered under it whose lock is gone.
  Bytes32 cascade{};
  cascade.fill(0xCA);
  std::vector<records::TimeLockContract> members = {contract(20, kAlice, kBob, 1'000'000, 1, 900),
                                                    contract(21, kAlice, kCarol, 1'500'000, 1, 800),
                                                    contract(22, kAlice, kBob, 2'000'000, 1, 900),
                                                    contract(23, kAlice, kBob, 999'999, 1, 700)};
  members[2].status = st::Claimed{5};
  members[3].status = st::Cancelled{6};
  put_all(members);
  committed([&] {
    for (const auto& m : members) ASSERT_TRUE(state::put_email_claim_hash(*db, m.id.bytes, cascade));
    ASSERT_TRUE(state::put_email_claim_hash(*db, nth_id(24).bytes, cascade));
  });
  const std::string cascade_upper = upper(crypto::hex_encode(cascade));

  const std::string lock1 = call("tesmir_getLockById", arg(id_text(1)));
  ASSERT_TRUE(lock1.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"lock_id":")" + id_text(1) + "\"")) << lock1;
  struct Case {
    const char* method;
    std::string params;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"tesmir_getLockById", arg(std::string(63, 'a')), error(-32602, "invalid lock id: Odd number of digits")},
      {"tesmir_getLockById", arg(std::string(62, 'a')), error(-32602, "invalid lock id: Invalid string length")},
      {"tesmir_getLockById", arg("zz"), error(-32602, "invalid lock id: Invalid character 'z' at position 0")},
      {"tesmir_getLockById", arg(id_text(99)), result("null")},
      {"tesmir_getLockById", arg(upper(id_text(1))), lock1},
      {"tesmir_getEmailLocks", arg(std::string(62, 'e')),
       error(-32602, "email hash must be exactly 32 bytes (64 hex chars)")},
      {"tesmir_getEmailLocks", arg(std::string(63, 'e')), error(-32602, "invalid email hash hex: Odd number of digits")},
      {"tesmir_getCascadeDetails", arg(std::string(66, 'c')),
       error(-32602, "claim_secret_hash must be 64 hex chars (32 bytes)")},
      {"tesmir_getCascadeDetails", arg("0g"), error(-32602, "invalid hex: Invalid character 'g' at position 1")},
      {"tesmir_getClaimState", arg(std::string(62, 'a')), error(-32602, "invalid lock id: Invalid string length")},
      {"tesmir_getProvider", arg("0OIl"),
       error(-32602, "invalid provider id: " + AccountId::from_b58("0OIl").error().message())},
      {"tesmir_getProvider", arg(b58(kCarol)), result("null")},
      {"tesmir_getProviders", "", result("[]")},
      {"tesmir_getSchemas", "[1,2]", result("[]")},
      {"tesmir_getCascadeDetails", arg(std::string(64, '0')),
       result(R"({"claim_secret_hash":")" + std::string(64, '0') +
              R"(","lock_count":0,"total_velkins":"0","total_qv":"0","pending_count":0,"claimed_count":0,"locks":[]})")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.params);
    EXPECT_EQ(call(k.method, k.params), k.response);
  }

  // Only the pending e-mail locks of the hash, newest first.
  const std::string emails = call("tesmir_getEmailLocks", arg(crypto::hex_encode(email)));
  const auto at2 = emails.find(id_text(2)), at1 = emails.find(id_text(1));
  EXPECT_TRUE(at2 != std::string::npos && at1 != std::string::npos && at2 < at1) << emails;
  EXPECT_EQ(emails.find(id_text(3)), std::string::npos);
  EXPECT_EQ(emails.find(id_text(4)), std::string::npos);

  const std::string c = call("tesmir_getCascadeDetails", arg(cascade_upper));
  EXPECT_TRUE(c.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"claim_secret_hash":")" + cascade_upper +
                            R"(","lock_count":4,"total_velkins":"5499999","total_qv":"5","pending_count":2,)"
                            R"("claimed_count":1,"locks":[{"lock_id":")" + id_text(23)))
      << c;
  // Earliest unlock first, ties in registration order.
  const auto p21 = c.find(id_text(21)), p20 = c.find(id_text(20)), p22 = c.find(id_text(22));
  EXPECT_TRUE(p21 < p20 && p20 < p22) << c;
  EXPECT_EQ(c.find(id_text(24)), std::string::npos);
}

TEST_F(RpcTimeLocksLookups, LockStatsCountPendingLocksOnly) {
  EXPECT_EQ(call("tesmir_getLockStats", "not json at all"),
            result(R"({"active_lock_count":0,"total_locked_velkins":"0","total_locked_qv":"0"})"));
  auto held = contract(3, kAlice, kBob, 1'000'000);
  held.status = st::AnchorHeld{};
  auto notice = contract(4, kAlice, kBob, 1'000'000);
  notice.status = st::CancelNoticeGiven{1, 2};
  put_all({contract(1, kAlice, kBob, 1'500'000), contract(2, kBob, kAlice, 1'499'999), held, notice});
  EXPECT_EQ(call("tesmir_getLockStats", "[]"),
            result(R"({"active_lock_count":2,"total_locked_velkins":"2999999","total_locked_qv":"2"})"));
}

TEST_F(RpcTimeLocksLookups, ClaimStatesAndProviders) {
  auto open = contract(1, kAlice, kBob);
  open.status = st::ClaimOpen{10};
  auto held = contract(2, kAlice, kBob);
  held.status = st::AnchorHeld{};
  auto claimed = contract(3, kAlice, kBob);
  claimed.status = st::Claimed{10};
  put_all({open, held, claimed, contract(4, kAlice, kBob)});
  committed([&] {
    for (std::uint16_t n : {1, 2, 3, 4, 5}) {
      records::ClaimState cs;
      cs.lock_id = nth_id(n);
      cs.lane = static_cast<std::uint8_t>(n % 3);
      cs.v_claim_snapshot = 1000 + n;
      cs.opened_at = 1'789'000'000 + n;
      if (n == 1) cs.agent_id = kCarol;
      ASSERT_TRUE(state::put_claim_state(*db, cs));
    }
  });
  auto view = [](const std::string& id, int lane, int n, const std::string& agent, const std::string& status) {
    return result(R"({"lock_id":")" + id + R"(","lane":)" + std::to_string(lane) + R"(,"v_claim_usd_cents":)" +
                  std::to_string(1000 + n) + R"(,"opened_at":)" + std::to_string(1'789'000'000 + n) +
                  R"(,"agent_id":)" + agent + R"(,"status":")" + status + "\"}");
  };
  EXPECT_EQ(call("tesmir_getClaimState", arg(upper(id_text(1)))),
            view(upper(id_text(1)), 1, 1, jstr(b58(kCarol)), "ClaimOpen"));
  EXPECT_EQ(call("tesmir_getClaimState", arg(id_text(2))), view(id_text(2), 2, 2, "null", "AnchorHeld"));
  EXPECT_EQ(call("tesmir_getClaimState", arg(id_text(3))), view(id_text(3), 0, 3, "null", "Unknown"));
  EXPECT_EQ(call("tesmir_getClaimState", arg(id_text(4))), view(id_text(4), 1, 4, "null", "Unknown"));
  EXPECT_EQ(call("tesmir_getClaimState", arg(id_text(5))), view(id_text(5), 2, 5, "null", "Unknown"));  // no lock
  EXPECT_EQ(call("tesmir_getClaimState", arg(id_text(6))), result("null"));

  records::ProviderRecord active, revoked;
  active.provider_id = kAlice;
  active.provider_class = "court";
  active.jurisdictions = {"DE", "FR"};
  active.registered_at = 1'789'000'000;
  revoked = active;
  revoked.provider_id = kBob;
  revoked.provider_class = "kyc";
  revoked.jurisdictions = {};
  revoked.status = records::provider_status::Revoked{1'789'040'100};
  committed([&] {
    ASSERT_TRUE(state::put_provider(*db, revoked));
    ASSERT_TRUE(state::put_provider(*db, active));
  });
  const std::string a = R"({"provider_id":")" + b58(kAlice) +
                        R"(","provider_class":"court","jurisdictions":["DE","FR"],"status":"Active","registered_at":1789000000})";
  const std::string b = R"({"provider_id":")" + b58(kBob) +
                        R"x(","provider_class":"kyc","jurisdictions":[],"status":"Revoked(1789040100)","registered_at":1789000000})x";
  EXPECT_EQ(call("tesmir_getProvider", arg(b58(kBob))), result(b));
  const bool alice_first = crypto::hex_encode(kAlice.bytes) < crypto::hex_encode(kBob.bytes);
  EXPECT_EQ(call("tesmir_getProviders", "{}"), result("[" + (alice_first ? a + "," + b : b + "," + a) + "]"));

  records::CertificateSchema s;
  s.schema_id = 7;
  s.name = "OutcomeCertificate";
  s.version = 3;
  s.registered_at = -4;
  committed([&] { ASSERT_TRUE(state::put_schema(*db, s)); });
  EXPECT_EQ(call("tesmir_getSchemas", ""),
            result(R"([{"schema_id":7,"name":"OutcomeCertificate","version":3,"active":false,"registered_at":-4}])"));
}

// ---------------------------------------------------------------- transfers

class RpcTimeLocksTransfers : public TimeLockReads {
 protected:
  void put_tx(std::uint16_t n, const AccountId& from, Timestamp ts, std::vector<Action> actions) {
    Transaction tx;
    tx.tx_id = nth_id(n);
    tx.timestamp = ts;
    tx.from = from;
    tx.actions = std::move(actions);
    committed([&] { ASSERT_TRUE(db->put_vertex(dag::applied_vertex(tx, 1, ts, Bytes32{}, std::nullopt))); });
  }
  static Action pay(const AccountId& to, Balance amount, std::optional<std::string> memo = std::nullopt) {
    return Action(Transfer{to, amount, std::move(memo)});
  }
};

TEST_F(RpcTimeLocksTransfers, BothDirections) {
  const AccountId& X = kAlice;
  const AccountId& Y = kBob;
  put_tx(1, Y, 100, {pay(X, 7, "m")});
  put_tx(2, X, 110, {pay(X, 50), pay(Y, 3)});  // the payment to itself is in neither list
  put_tx(3, Y, 120, {pay(X, 1'500'000), pay(kCarol, 9), pay(X, 2)});
  auto self_lock = contract(10, X, X, 11, 130);
  auto pending_in = contract(11, Y, X, 12, 140);
  auto cancelled_in = contract(12, Y, X, 13, 140);
  cancelled_in.status = st::Cancelled{150};
  auto claimed_in = contract(13, Y, X, 14, 100);
  claimed_in.status = st::Claimed{5000};
  claimed_in.memo = "lock memo";
  auto email_out = contract(14, X, kCarol, 15, 90);
  email_out.email_recipient_hash = Bytes32{};
  auto email_in = contract(15, Y, X, 16, 80);
  email_in.email_recipient_hash = Bytes32{};
  email_in.status = st::Claimed{81};
  put_all({self_lock, pending_in, cancelled_in, claimed_in, email_out, email_in});

  auto in = [&](std::uint16_t n, const AccountId& from, std::string_view velkins, std::string_view qv, int ts,
                std::string_view type, std::string_view memo) {
    return R"({"tx_id":")" + id_text(n) + R"(","from":")" + b58(from) + R"(","amount_velkins":")" + std::string(velkins) +
           R"(","amount_qv":")" + std::string(qv) + R"(","timestamp":)" + std::to_string(ts) + R"(,"tx_type":")" +
           std::string(type) + R"(","memo":)" + std::string(memo) + "}";
  };
  // Transfers before locks at one timestamp; a claimed lock at its creation time.
  EXPECT_EQ(call("tesmir_getIncomingTransfers", arg(b58(X))),
            result("[" + in(3, Y, "1500000", "1.500000", 120, "transfer", "null") + "," +
                   in(3, Y, "2", "0.000002", 120, "transfer", "null") + "," +
                   in(1, Y, "7", "0.000007", 100, "transfer", R"("m")") + "," +
                   in(13, Y, "14", "0.000014", 100, "timelock_claim", R"("lock memo")") + "," +
                   in(15, Y, "16", "0.000016", 80, "email_claim", "null") + "]"));
  auto out = [&](std::uint16_t n, std::string to, std::string_view velkins, std::string_view qv, int ts,
                 std::string_view type) {
    return R"({"tx_id":")" + id_text(n) + R"(","to":")" + to + R"(","amount_velkins":")" + std::string(velkins) +
           R"(","amount_qv":")" + std::string(qv) + R"(","timestamp":)" + std::to_string(ts) + R"(,"tx_type":")" +
           std::string(type) + R"(","memo":null})";
  };
  EXPECT_EQ(call("tesmir_getOutgoingTransfers", R"({"accountId":")" + b58(X) + R"("})"),
            result("[" + out(10, b58(X), "11", "0.000011", 130, "promise_sent") + "," +
                   out(2, b58(Y), "3", "0.000003", 110, "transfer") + "," +
                   out(14, "", "15", "0.000015", 90, "email_send") + "]"));
  EXPECT_EQ(call("tesmir_getIncomingTransfers", arg("0OIl")),
            error(-32602, "invalid account id: " + AccountId::from_b58("0OIl").error().message()));
}

TEST_F(RpcTimeLocksTransfers, KeepTheNewest500) {
  const AccountId& X = kAlice;
  committed([&] {
    for (std::uint16_t i = 1; i <= 500; ++i) {
      Transaction tx;
      tx.tx_id = nth_id(static_cast<std::uint16_t>(2000 + i));
      tx.timestamp = i;
      tx.from = kBob;
      tx.actions = {pay(X, i)};
      ASSERT_TRUE(db->put_vertex(dag::applied_vertex(tx, 1, i, Bytes32{}, std::nullopt)));
    }
  });
  auto lock = contract(1, kBob, X, 1, 1);  // as old as the oldest transfer: it comes after it
  lock.status = st::Claimed{2};
  put(lock);
  auto v = json::parse(call("tesmir_getIncomingTransfers", arg(b58(X))));
  ASSERT_TRUE(v);
  const auto& list = v->find("result")->as_array();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().find("timestamp")->as_u64(), 500u);
  EXPECT_EQ(list.back().find("timestamp")->as_u64(), 1u);
  EXPECT_EQ(list.back().find("tx_type")->as_string(), "transfer");
}

}  // namespace timelock_lookups_cases
}  // namespace
}  // namespace tesmir::rpc::test
