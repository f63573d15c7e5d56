// A loan offered, accepted and paid off by signed transactions sent to a running node on the
// development chain (wall clock shifted near genesis, HTTP on 127.0.0.1 only), read back
// through the loan reads after every step.
#include <gtest/gtest.h>

#include <thread>

#include "core/json/json.hpp"
#include "core/pow.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "node/process.hpp"
#include "state/db.hpp"
#include "state/families/loans/loans.hpp"
#include "state/families/loans/loan_world.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {
namespace loan_process_cases {

using namespace std::chrono_literals;
using node::test::Child;
using node::test::clean_env;
using node::test::node_binary;
using node::test::run;

constexpr Timestamp kEra = 1'789'040'036 + 124;

class RpcLoansProcess : public ::testing::Test {
 protected:
  std::vector<std::string> node_args() const {
    return node::test::on_loopback({node_binary(), "--data-dir", data.string(), "--offline", "--no-emitter",
                                    "--rpc-addr", "127.0.0.1:" + std::to_string(port)});
  }
  // Asked again on a "busy" answer (a commit under way), never read as the answer.
  std::string call(const std::string& method, const std::string& params) const {
    return node::test::rpc_read(port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  json::Value result(const std::string& method, const std::string& params) const {
    const std::string text = call(method, params);
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    const json::Value* r = v ? v->find("result") : nullptr;
    EXPECT_NE(r, nullptr) << text;
    return r ? *r : json::Value();
  }

  // Boots the development genesis and opens the loan verbs, as governance would.
  void boot_with_loans() {
    std::vector<std::string> args = node_args();
    args.insert(args.end(), {"--genesis-params", node::test::kDevManifest});
    {
      Child c(args, node::test::era_env_at(kEra));
      ASSERT_TRUE(c.wait_for_output("node ready", node::test::kNodeStartLimit)) << c.out << c.err;
      c.signal_when_handled(SIGTERM);
      ASSERT_EQ(c.wait(60s), 0) << c.err;
    }
    auto db = state::StateDb::open(data);
    ASSERT_TRUE(db) << db.error().message();
    for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
      if (engine::testing::is_loan_family_verb(o)) {
        ASSERT_TRUE((*db)->remove_meta("verb_disabled:" + std::string(ACTION_VERB_NAMES[o])));
      }
    }
    keys = engine::testing::dev_keys(**db, 10'000'000);
    auto root = (*db)->get_meta("genesis_params_root");
    ASSERT_TRUE(root && *root && (*root)->size() == 32);
    std::copy((*root)->begin(), (*root)->end(), domain.begin());
  }

  // Signs `actions` from `from` on the node's tips and waits until the node has applied it.
  void send(const engine::testing::DevKey& from, std::vector<Action> actions) {
    Transaction tx;
    const json::Value tips = result("tesmir_getDagTips", "[]");
    for (const auto& t : tips.as_array()) tx.parents.push_back(TxId::from_hex(t.as_string()).value());
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    tx.timestamp = kEra + 10 + elapsed.count() + ++sent;
    tx.nonce = result("tesmir_getAccount", "[\"" + from.id.to_b58() + "\"]").find("nonce")->as_u64();
    tx.from = from.id;
    tx.actions = std::move(actions);
    tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), 22));
    tx.tx_id = tx.compute_tx_id();
    const auto sig = crypto::mldsa44::sign(from.secret_key, tx.sighash(domain));
    ASSERT_TRUE(sig);
    tx.signatures = {TaggedSignature{1, from.public_key, Bytes(sig->begin(), sig->end())}};
    const std::string id = crypto::hex_encode(tx.tx_id.bytes);
    ASSERT_EQ(call("tesmir_sendTransaction", "[\"" + crypto::hex_encode(encode_transaction_wire(tx)) + "\",\"loans-token\"]"),
              R"({"jsonrpc":"2.0","id":1,"result":")" + id + "\"}");
    for (int i = 0; i < 600; ++i) {
      if (!result("tesmir_getTransaction", "[\"" + id + "\"]").is_null()) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "transaction " << id << " was not applied";
  }

  std::string counts(std::uint64_t active, std::uint64_t early_payoff) const {
    return R"({"jsonrpc":"2.0","id":1,"result":{"active":)" + std::to_string(active) +
           R"(,"defaulted":0,"completed":0,"written_off":0,"early_payoff":)" + std::to_string(early_payoff) +
           R"(,"reinstated":0,"closed":0,"charged_off":0}})";
  }
  // The listing of `wallet` holds exactly the one loan, as tesmir_getLoan shows it.
  void expect_listed(const engine::testing::DevKey& party, const json::Value& loan) const {
    const json::Value listed = result("tesmir_getLoansByWallet", "[\"" + party.id.to_b58() + "\"]");
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(listed.as_array()[0], loan);
  }

  tesmir::test::TempDir tmp{{}, "rpc-loans-node"};
  std::filesystem::path data = tmp.path / "data";
  int port = node::test::free_port();
  std::vector<engine::testing::DevKey> keys;
  Bytes32 domain{};
  std::chrono::steady_clock::time_point started;
  int sent = 0;
};

TEST_F(RpcLoansProcess, AnOfferedAcceptedAndRepaidLoanAtEachStep) {
  boot_with_loans();
  ASSERT_GE(keys.size(), 2u);
  const auto& lender = keys[0];
  const auto& borrower = keys[1];
  auto env = node::test::era_env_at(kEra);
  env["TESMIR_RPC_AUTH_TOKEN"] = "loans-token";
  started = std::chrono::steady_clock::now();
  Child c(node_args(), env);
  ASSERT_TRUE(c.wait_for_output("node ready", node::test::kNodeStartLimit)) << c.out << c.err;

  const Bytes32 loan_id = engine::testing::loan_id_of(1);
  const std::string id = "[\"" + crypto::hex_encode(loan_id) + "\"]";
  EXPECT_EQ(call("tesmir_getActiveLoanCount", "[]"), counts(0, 0));
  EXPECT_EQ(call("tesmir_getLoan", id), R"({"jsonrpc":"2.0","id":1,"result":null})");

  LoanOffer offer;
  offer.loan_id = loan_id;
  offer.lender_wallet = lender.id;
  offer.borrower_wallet = borrower.id;
  offer.principal_velkins = 1'000'000;
  offer.interest_rate = interest_rate::Fixed{0};
  offer.loan_type = loan_type::FixedSchedule{};
  offer.payment_source_policy = payment_source_policy::Open{};
  offer.maturity = MaturityMode::Perpetual;

  struct Step {
    const engine::testing::DevKey* from;
    Action action;
    std::string status;  // the document's status as compact JSON text, its time left out
    std::uint64_t active, early_payoff;
  };
  LoanAcceptance accept;
  accept.loan_id = loan_id;
  accept.age_confirmed = true;
  const Step steps[] = {
      {&lender, Action(offer), "\"pending\"", 0, 0},
      {&borrower, Action(accept), "\"active\"", 1, 0},
      {&borrower, Action(LoanEarlyPayoff{loan_id, 1, std::string("repaid")}), "{\"EarlyPayoff\":", 0, 1},
  };
  for (const Step& s : steps) {
    send(*s.from, {s.action});
    const json::Value loan = result("tesmir_getLoan", id);
    ASSERT_TRUE(loan.is_object()) << s.status;
    EXPECT_EQ(loan.find("loan_id_hex")->as_string(), crypto::hex_encode(loan_id));
    EXPECT_TRUE(json::to_string(*loan.find("status")).starts_with(s.status)) << json::to_string(loan);
    expect_listed(lender, loan);
    expect_listed(borrower, loan);
    EXPECT_EQ(call("tesmir_getLoanPaymentHistory", id), R"({"jsonrpc":"2.0","id":1,"result":[]})");
    EXPECT_EQ(call("tesmir_getActiveLoanCount", "{}"), counts(s.active, s.early_payoff)) << s.status;
  }
  c.signal_when_handled(SIGTERM);
  EXPECT_EQ(c.wait(60s), 0) << c.err;
}

}  // namespace loan_process_cases
}  // namespace
}  // namespace tesmir::rpc
