// An invoice issued and rejected, a credit line opened and drawn, and a deposit made, matured
// and settled by signed transactions that a running node on the development chain applies
// (wall clock shifted near genesis, HTTP on 127.0.0.1 only), each read back after every step
// through its point read and the wallet listings of both parties. The day a deposit takes to
// mature passes on the closed data directory: one transfer dated past the maturity applied
// there, after which the node runs again at the new era.
#include <gtest/gtest.h>

#include <thread>

#include "core/actions/instruments.hpp"
#include "core/json/json.hpp"
#include "core/pow.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/db.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {
namespace credit_process_cases {

using namespace std::chrono_literals;
using node::test::Child;
using node::test::clean_env;
using node::test::node_binary;
using node::test::run;

constexpr Timestamp kEra = 1'789'040'036 + 124;
constexpr std::string_view kToken = "credit-token";

Bytes32 id_of(std::uint8_t b) {
  Bytes32 id;
  id.fill(b);
  return id;
}

class RpcCreditProcess : public ::testing::Test {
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
  static std::string one(const std::string& text) { return "[" + json::encode(text) + "]"; }

  // Seals the development genesis and opens the deposit verbs, as governance would.
  void boot() {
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
    for (const char* verb : {"CreateDeposit", "SettleDeposit"})
      ASSERT_TRUE((*db)->remove_meta(std::string("verb_disabled:") + verb));
    keys = engine::testing::dev_keys(**db, 10'000'000);
    auto root = (*db)->get_meta("genesis_params_root");
    ASSERT_TRUE(root && *root && (*root)->size() == 32);
    std::copy((*root)->begin(), (*root)->end(), domain.begin());
  }

  void start(Timestamp era) {
    auto env = node::test::era_env_at(era);
    env["TESMIR_RPC_AUTH_TOKEN"] = std::string(kToken);
    node = std::make_unique<Child>(node_args(), env);
    ASSERT_TRUE(node->wait_for_output("node ready", node::test::kNodeStartLimit)) << node->out << node->err;
    started = std::chrono::steady_clock::now();
    era_ = era;
  }
  void stop() {
    node->signal_when_handled(SIGTERM);
    EXPECT_EQ(node->wait(60s), 0) << node->err;
    node.reset();
  }

  // Signs `action` from `from` on the node's tips, submits it through `method` and waits
  // until the node has applied it.
  void send(const engine::testing::DevKey& from, Action action, const std::string& method = "tesmir_sendTransaction") {
    Transaction tx;
    const json::Value tips = result("tesmir_getDagTips", "[]");
    for (const auto& t : tips.as_array()) tx.parents.push_back(TxId::from_hex(t.as_string()).value());
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    tx.timestamp = era_ + 10 + elapsed.count() + ++sent;
    tx.nonce = result("tesmir_getAccount", one(from.id.to_b58())).find("nonce")->as_u64();
    tx.from = from.id;
    tx.actions = {std::move(action)};
    tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), 22));
    tx.tx_id = tx.compute_tx_id();
    const auto sig = crypto::mldsa44::sign(from.secret_key, tx.sighash(domain));
    ASSERT_TRUE(sig);
    tx.signatures = {TaggedSignature{1, from.public_key, Bytes(sig->begin(), sig->end())}};
    const std::string id = crypto::hex_encode(tx.tx_id.bytes);
    ASSERT_EQ(call(method, "[\"" + crypto::hex_encode(encode_transaction_wire(tx)) + "\",\"" + std::string(kToken) + "\"]"),
              R"({"jsonrpc":"2.0","id":1,"result":")" + id + "\"}");
    for (int i = 0; i < 600; ++i) {
      if (!result("tesmir_getTransaction", one(id)).is_null()) return;
      std::this_thread::sleep_for(100ms);
    }
    node->wait_for_output("a line no node writes", 1s);
  ADD_FAILURE() << "transaction " << id << " was not applied:\n" << node->out.substr(node->out.size() > 4000 ? node->out.size() - 4000 : 0);
  }

  // The point read of `id`, with `status`, and the listing of each party holding exactly it
  // (or nothing, for a status the listing leaves out).
  json::Value expect_at(const std::string& point, const Bytes32& id, const std::string& status,
                        const std::vector<std::pair<std::string, bool>>& listings) {
    const json::Value record = result(point, one(crypto::hex_encode(id)));
    EXPECT_TRUE(record.is_object()) << point;
    if (!record.is_object()) return record;
    EXPECT_EQ(record.find("status")->as_string(), status) << point;
    for (const auto& [method, listed] : listings)
      for (const auto* party : {&keys[0], &keys[1]}) {
        const json::Value list = result(method, one(party->id.to_b58()));
        if (!list.is_array()) {
          ADD_FAILURE() << method << " answered no list";
          continue;
        }
        if (listed) {
          EXPECT_EQ(list.as_array().size(), 1u) << method << " " << status;
          if (!list.as_array().empty()) {
            EXPECT_EQ(list.as_array()[0], record) << method;
          }
        } else {
          EXPECT_TRUE(list.as_array().empty()) << method << " " << status;
        }
      }
    return record;
  }

  tesmir::test::TempDir tmp{{}, "rpc-credit-node"};
  std::filesystem::path data = tmp.path / "data";
  int port = node::test::free_port();
  std::vector<engine::testing::DevKey> keys;
  Bytes32 domain{};
  std::unique_ptr<Child> node;
  std::chrono::steady_clock::time_point started;
  Timestamp era_ = kEra;
  int sent = 0;
};

TEST_F(RpcCreditProcess, AnInvoiceACreditLineAndADepositAtEachStep) {
  boot();
  ASSERT_GE(keys.size(), 2u);
  const auto& a = keys[0];  // issuer, grantor, depositor
  const auto& b = keys[1];  // payer, beneficiary, obligor
  start(kEra);

  // An invoice to a named payer, rejected by the payer through its own method.
  const Bytes32 invoice_id = id_of(0xC1);
  EXPECT_EQ(call("tesmir_getInvoice", one(crypto::hex_encode(invoice_id))), R"({"jsonrpc":"2.0","id":1,"result":null})");
  CreateInvoiceAction invoice;
  invoice.issuer_pubkey = a.public_key;
  invoice.payer_pubkey = b.public_key;
  invoice.amount_velkins = 1'500'000;
  invoice.invoice_id = invoice_id;
  invoice.expiry = static_cast<std::uint64_t>(kEra + 30 * 86'400);
  send(a, Action(invoice));
  const json::Value open = expect_at("tesmir_getInvoice", invoice_id, "Open", {{"tesmir_getOpenInvoices", true}});
  ASSERT_TRUE(open.is_object());
  EXPECT_EQ(open.find("payer_pubkey")->as_string(), crypto::hex_encode(b.public_key));
  EXPECT_EQ(open.find("amount_qv")->as_string(), "1");
  send(b, Action(RejectInvoice{invoice_id, std::string("not ordered")}), "tesmir_rejectInvoice");
  expect_at("tesmir_getInvoice", invoice_id, "Rejected", {{"tesmir_getOpenInvoices", false}});

  // A credit line, drawn once by its beneficiary.
  const Bytes32 credit_id = id_of(0xC2);
  CreateCreditAction credit;
  credit.grantor_pubkey = a.public_key;
  credit.beneficiary_pubkey = b.public_key;
  credit.ceiling_velkins = 2'500'000'000;  // the chain's least ceiling is 1,000 QV
  credit.expiry = static_cast<std::uint64_t>(kEra + 30 * 86'400);
  credit.credit_id = credit_id;
  send(a, Action(credit));
  const json::Value opened = expect_at("tesmir_getCreditAuthorization", credit_id, "Open", {{"tesmir_getOpenCredits", true}});
  ASSERT_TRUE(opened.is_object());
  EXPECT_EQ(opened.find("drawn_velkins")->as_string(), "0");
  EXPECT_TRUE(opened.find("per_draw_max_velkins")->is_null());
  send(b, Action(DrawCreditAction{b.public_key, credit_id, 1'999'999'999}));
  const json::Value drawn = expect_at("tesmir_getCreditAuthorization", credit_id, "Open", {{"tesmir_getOpenCredits", true}});
  ASSERT_TRUE(drawn.is_object());
  EXPECT_EQ(drawn.find("drawn_velkins")->as_string(), "1999999999");
  EXPECT_EQ(drawn.find("drawn_qv")->as_string(), "1999");
  EXPECT_EQ(drawn.find("ceiling_qv")->as_string(), "2500");

  // A deposit of a day's term.
  const Bytes32 deposit_id = id_of(0xC3);
  CreateDepositAction deposit;
  deposit.depositor_pubkey = a.public_key;
  deposit.obligor_pubkey = b.public_key;
  deposit.principal_velkins = 3'000'000;
  deposit.rate_basis_points = 500;
  deposit.term_seconds = 86'400;
  deposit.compounding = Compounding::Simple;
  deposit.deposit_id = deposit_id;
  send(a, Action(deposit));
  const json::Value active = expect_at("tesmir_getDeposit", deposit_id, "Active",
                                       {{"tesmir_getActiveDeposits", true}, {"tesmir_getDepositsByWallet", true}});
  ASSERT_TRUE(active.is_object());
  EXPECT_EQ(active.find("principal_velkins")->as_u64(), 3'000'000u);
  EXPECT_EQ(json::to_string(*active.find("principal_qv")), "3.0");
  const std::uint64_t maturity = active.find("maturity_timestamp")->as_u64();
  const std::uint64_t due = active.find("total_due_velkins")->as_u64();

  // A conditional payment released in two rounds: its release history lists both, in order.
  const Bytes32 conditional_id = id_of(0xC4);
  const std::string history_of = one(crypto::hex_encode(conditional_id));
  CreateConditionalAction conditional;
  conditional.sender_pubkey = a.public_key;
  conditional.recipient_pubkey = b.public_key;
  conditional.amount_velkins = 1'000'000;
  conditional.attestor_pubkeys = {b.public_key};
  conditional.min_attestors = 1;
  conditional.valid_until = static_cast<std::uint64_t>(kEra + 30 * 86'400);
  conditional.fallback = ConditionalFallback::Return;
  conditional.type_v_id = conditional_id;
  send(a, Action(conditional));
  EXPECT_EQ(result("tesmir_getPartialReleaseHistory", history_of).find("count")->as_u64(), 0u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rounds;  // release, remaining after
  std::uint64_t left = conditional.amount_velkins;
  for (const std::uint64_t release : {400'000u, 600'000u}) {
    send(b, Action(AttestConditionalAction{b.public_key, conditional_id, std::nullopt, release}));
    left -= release;
    rounds.emplace_back(release, left);
    const json::Value history = result("tesmir_getPartialReleaseHistory", history_of);
    ASSERT_TRUE(history.is_object());
    EXPECT_EQ(history.find("count")->as_u64(), rounds.size());
    const json::Value* releases = history.find("releases");
    ASSERT_TRUE(releases && releases->is_array());
    ASSERT_EQ(releases->as_array().size(), rounds.size());
    for (std::size_t i = 0; i < rounds.size(); ++i) {
      const json::Value& r = releases->as_array()[i];
      EXPECT_EQ(r.find("release_number")->as_u64(), i + 1);
      EXPECT_EQ(r.find("release_amount")->as_u64(), rounds[i].first);
      EXPECT_EQ(r.find("remaining")->as_u64(), rounds[i].second);
    }
  }
  EXPECT_EQ(result("tesmir_getConditionalPayment", history_of).find("status")->as_string(), "Released");
  stop();

  // The day passes on the closed directory: a transfer dated past the maturity, applied with
  // the future bound widened for it alone and then sealed back as it was.
  Timestamp matured_at = 0;
  {
    node::test::Opened o = node::test::open(data);
    ASSERT_TRUE(o.engine);
    const auto sealed = o.db->get_meta("max_future_skew_seconds");
    ASSERT_TRUE(sealed && *sealed);
    ASSERT_TRUE(o.db->put_meta("max_future_skew_seconds", Bytes{0x00, 0x00, 0x10, 0x00}));
    matured_at = static_cast<Timestamp>(maturity) + 5;
    const Transaction tx =
        node::test::sign_actions_on(*o.db, *o.engine, keys[2], {engine::testing::transfer(keys[3].id, 1)}, matured_at);
    auto applied = engine::apply_transaction(*o.engine, tx);
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_TRUE(o.db->put_meta("max_future_skew_seconds", **sealed));
  }
  start(matured_at);
  expect_at("tesmir_getDeposit", deposit_id, "Matured",
            {{"tesmir_getActiveDeposits", true}, {"tesmir_getDepositsByWallet", true}});
  send(b, Action(SettleDepositAction{b.public_key, deposit_id, due}));
  const json::Value settled = expect_at("tesmir_getDeposit", deposit_id, "Settled",
                                        {{"tesmir_getActiveDeposits", false}, {"tesmir_getDepositsByWallet", true}});
  ASSERT_TRUE(settled.is_object());
  EXPECT_FALSE(settled.find("settled_at")->is_null());
  stop();
}

}  // namespace credit_process_cases
}  // namespace
}  // namespace tesmir::rpc
