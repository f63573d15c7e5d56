// The real node killed (SIGKILL) at random moments while it starts and while it applies a
// chain of transactions, started again and handed the chain once more until every one is in:
// every start stands at the state root the run without a kill had at the same tips, it ends
// with that run's state root, tips and balances, and every start takes up the kept account
// tree instead of building it. The chain's transfers open hundreds of accounts and return to
// some of them, so a keep that loses a row or an open that misses one shows in the root; the
// killed node keeps its tree often, so the kills fall among the keeps of a running node.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include "crypto/sha.hpp"
#include "dev_transfer.hpp"
#include "node/process.hpp"
#include "node/startup.hpp"

namespace tesmir::node::test {
namespace kill_restart_process_cases {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kGenesis = 1789040036;
constexpr std::int64_t kClock = kGenesis + 90;
const std::string kToken = "kill-restart-token";

struct RpcNode {
  std::uint16_t port = free_port();
  std::unique_ptr<Child> child;
  explicit RpcNode(const fs::path& data, std::map<std::string, std::string> env = {}) {
    env.emplace("TESMIR_RPC_AUTH_TOKEN", kToken);
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", data.string(), "--genesis-params", kDevManifest, "--offline",
                     "--no-emitter", "--rpc-addr", "127.0.0.1:" + std::to_string(port)}),
        era_env_at(kClock, std::move(env)));
  }
  bool ready() { return child->wait_for_output("RPC server started", kNodeStartLimit); }
  std::string call(const std::string& method, const std::string& params = "[]") {
    return rpc_read(port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  std::string send(const SignedTransfer& t) {
    return call("tesmir_sendTransaction", R"([")" + t.hex + R"(",")" + kToken + R"("])");
  }
  // Sends the chain from its start: a transfer the node takes is waited for until applied; one
  // it already holds is answered otherwise and passed over.
  void send_all(const std::vector<SignedTransfer>& chain, std::size_t count, bool all_new = false) {
    for (std::size_t i = 0; i < count && i < chain.size(); ++i) {
      const std::string answer = send(chain[i]);
      if (all_new) {
        EXPECT_EQ(answer, accepted(chain[i].tx));
      }
      if (answer == accepted(chain[i].tx)) {
        EXPECT_TRUE(child->wait_for_output("applied transaction tx_id=" + chain[i].id, 120s)) << child->out;
      }
    }
  }
  void stop() {
    child->signal_when_handled(SIGTERM);
    EXPECT_EQ(child->wait(60s), 0) << child->err;
  }
  void kill() {
    child->signal(SIGKILL);
    EXPECT_EQ(child->wait(30s), -1);
  }
};

struct Ending {
  std::string root, tips;
  std::vector<Balance> balances;
  Bytes32 account_root{};
};

// What a stopped node's store holds: its account root, from the tree the open takes up and
// again from a build over every account row (the two must agree), and the balances of the
// development accounts and of `others`.
void read_store(const fs::path& data, const std::vector<AccountId>& others, Ending& e) {
  Opened o = open(data);
  ASSERT_TRUE(o.db);
  EXPECT_TRUE(o.db->took_saved_account_tree());
  e.account_root = o.db->account_root().value();
  o.db->invalidate_account_tree();
  EXPECT_EQ(o.db->account_root().value(), e.account_root) << "the kept tree against a build from the rows";
  for (const auto& k : o.keys) e.balances.push_back(o.db->get_account(k.id).value()->balance);
  for (const auto& id : others) {
    const auto row = o.db->get_account(id).value();
    e.balances.push_back(row ? row->balance : 0);
  }
}

// A chain of transactions from the first two development accounts in turn (each sender stays
// within its rate of transactions a minute), each on the one before, dated `ts`, `ts + 1`,
// ...; the i-th carries `fanout[i]` transfers. Two transfers in three open an account the
// chain has not paid yet (each a new account row); the third returns to an account it paid
// before, now and then another development account. A copy of `data` in `scratch` applies
// each one so that the next is built on it. `recipients` gets every account opened.
std::vector<SignedTransfer> sign_fanout_chain(const fs::path& data, const fs::path& scratch,
                                              const std::vector<std::size_t>& fanout, Timestamp ts,
                                              std::vector<AccountId>& recipients) {
  fs::remove_all(scratch);
  fs::copy(data, scratch, fs::copy_options::recursive);
  std::vector<SignedTransfer> out;
  Opened o = open(scratch);
  if (!o.db || !o.engine) return out;
  EXPECT_GE(o.keys.size(), 3u);
  if (o.keys.size() < 3) return out;
  std::size_t action = 0;
  for (std::size_t i = 0; i < fanout.size(); ++i) {
    std::vector<Action> transfers;
    for (std::size_t j = 0; j < fanout[i]; ++j, ++action) {
      AccountId to;
      if (action % 3 != 2 || recipients.empty()) {
        to.bytes = crypto::sha256("kill-restart recipient " + std::to_string(recipients.size()));
        recipients.push_back(to);
      } else if (action % 7 == 0) {
        to = o.keys[2 + action % (o.keys.size() - 2)].id;
      } else {
        to = recipients[(action * 7919) % recipients.size()];
      }
      transfers.push_back(engine::testing::transfer(to, 1'000 + action));
    }
    SignedTransfer t;
    t.tx = sign_actions_on(*o.db, *o.engine, o.keys[i % 2], std::move(transfers), ts + static_cast<Timestamp>(i));
    t.hex = hex_of(t.tx);
    t.id = crypto::hex_encode(t.tx.tx_id.bytes);
    auto applied = engine::apply_transaction(*o.engine, t.tx);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
    if (!applied) break;
    out.push_back(std::move(t));
  }
  return out;
}

void read_node(RpcNode& n, Ending& e) {
  e.root = n.call("tesmir_getStateRoot");
  e.tips = n.call("tesmir_getDagTips");
}

TEST(KillRestartProcess, RandomKillsEndInTheStateOfARunWithoutThem) {
  TempDir tmp("kill-restart");
  const fs::path sealed = tmp.path / "sealed";
  {
    RpcNode n(sealed);
    ASSERT_TRUE(n.ready()) << n.child->out << n.child->err;
    n.stop();
  }
  // Small transactions between large ones, so that a keep falls due after one transaction or
  // only after two or three: about 370 accounts opened, 180 returns.
  const std::vector<std::size_t> fanout{2, 90, 4, 70, 110, 3, 85, 120, 6, 60};
  std::vector<AccountId> recipients;
  const auto chain = sign_fanout_chain(sealed, tmp.path / "scratch", fanout, kGenesis + 60, recipients);
  ASSERT_EQ(chain.size(), fanout.size());

  Ending reference;
  // The reference run's state root at each of its tips: where every start of the killed run
  // must stand, whichever transfers it holds.
  std::map<std::string, std::string> root_at_tips;
  // And how many of the chain's transactions it held there.
  std::map<std::string, std::size_t> held_at_tips;
  const fs::path ref = tmp.path / "reference";
  fs::copy(sealed, ref, fs::copy_options::recursive);
  {
    RpcNode n(ref);
    ASSERT_TRUE(n.ready()) << n.child->out << n.child->err;
    for (std::size_t i = 0; i <= chain.size(); ++i) {
      if (i > 0) n.send_all({chain[i - 1]}, 1, true);
      const std::string tips = n.call("tesmir_getDagTips");
      root_at_tips[tips] = n.call("tesmir_getStateRoot");
      held_at_tips[tips] = i;
    }
    ASSERT_EQ(root_at_tips.size(), chain.size() + 1);
    read_node(n, reference);
    n.stop();
    ASSERT_EQ(reference.tips, R"({"jsonrpc":"2.0","id":1,"result":[")" + chain.back().id + R"("]})") << n.child->out;
  }
  read_store(ref, recipients, reference);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const fs::path killed = tmp.path / "killed";
  fs::copy(sealed, killed, fs::copy_options::recursive);
  // The killed run keeps the account tree on the runtime's keep lane once 100 rows
  // were written since the last keep, every transaction or two, so kills land while a keep is
  // begun, written or taken up, and while rows wait for the next keep.
  const std::map<std::string, std::string> keep_often{{kAccountTreeSaveRowsEnv, "100"}};
  std::size_t lane_keeps = 0;
  auto count_keeps = [&lane_keeps](const std::string& log) {
    for (std::size_t at = 0; (at = log.find("account state tree kept epoch=", at)) != std::string::npos; ++at)
      ++lane_keeps;
  };
  // The rows each start after a kill re-read over the tree it took up.
  std::size_t reread = 0;
  auto count_reread = [&reread](const std::string& log) {
    reread += std::stoull("0" + log_field(log, "state root caches ready", "rows_reread"));
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RpcNode n(killed, keep_often);
    if (rng() % 4 == 0) {
      // While it starts: opening the store, recovering, taking up the tree.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
      n.kill();
      continue;
    }
    ASSERT_TRUE(n.ready()) << n.child->out << n.child->err;
    EXPECT_NE(n.child->out.find(" kept_tree=true"), std::string::npos) << n.child->out;
    EXPECT_EQ(n.child->out.find("rebuilding the account state tree"), std::string::npos) << n.child->out;
    count_reread(n.child->out);
    const std::string tips = n.call("tesmir_getDagTips");
    ASSERT_TRUE(root_at_tips.contains(tips)) << tips;
    EXPECT_EQ(n.call("tesmir_getStateRoot"), root_at_tips[tips]) << "the start after a kill, at " << tips;
    // Up to one more transaction applied, the next one handed over on another thread and the
    // kill landing while it is taken or applied, or just after it was applied, while a keep it
    // made due may be written; with the whole chain in, while the node idles.
    const std::size_t held = held_at_tips[tips];
    if (held < chain.size()) {
      const std::size_t upto = held + rng() % std::min<std::size_t>(2, chain.size() - held);
      n.send_all(chain, upto);
      std::thread sending([&n, t = chain[upto]] { n.send(t); });
      if (rng() % 2 == 0) {
        n.child->wait_for_output("applied transaction tx_id=" + chain[upto].id, 120s);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25'000));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200'000));
      }
      n.kill();
      sending.join();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200'000));
      n.kill();
    }
    count_keeps(n.child->out);
  }
  Ending after;
  {
    RpcNode n(killed, keep_often);
    ASSERT_TRUE(n.ready()) << n.child->out << n.child->err;
    EXPECT_NE(n.child->out.find(" kept_tree=true"), std::string::npos) << n.child->out;
    count_reread(n.child->out);
    const std::string tips = n.call("tesmir_getDagTips");
    ASSERT_TRUE(root_at_tips.contains(tips)) << tips;
    EXPECT_EQ(n.call("tesmir_getStateRoot"), root_at_tips[tips]) << "the start after a kill, at " << tips;
    n.send_all(chain, chain.size());
    read_node(n, after);
    n.stop();
    count_keeps(n.child->out);
  }
  EXPECT_GT(lane_keeps, 0u) << "no keep ran in the killed run";
  EXPECT_GT(reread, 0u) << "no start after a kill re-read a row";
  read_store(killed, recipients, after);
  EXPECT_EQ(after.tips, reference.tips);
  EXPECT_EQ(after.root, reference.root);
  EXPECT_EQ(after.account_root, reference.account_root);
  EXPECT_EQ(after.balances, reference.balances);
}

// `count` transfers from the first development account, the i-th to the (i+2)-th account,
// each on the one before: every one writes a row the ones before it did not.
std::vector<SignedTransfer> transfers_to_each(const fs::path& data, const fs::path& scratch, std::size_t count,
                                              Timestamp ts) {
  fs::remove_all(scratch);
  fs::copy(data, scratch, fs::copy_options::recursive);
  std::vector<SignedTransfer> out;
  Opened o = open(scratch);
  if (!o.db || !o.engine) return out;
  EXPECT_GE(o.keys.size(), count + 1);
  for (std::size_t i = 0; i < count && i + 1 < o.keys.size(); ++i) {
    SignedTransfer t;
    t.tx = sign_actions_on(*o.db, *o.engine, o.keys[0], {engine::testing::transfer(o.keys[i + 1].id, 1'000)},
                           ts + static_cast<Timestamp>(i));
    t.hex = hex_of(t.tx);
    t.id = crypto::hex_encode(t.tx.tx_id.bytes);
    t.to = o.keys[i + 1].id;
    auto applied = engine::apply_transaction(*o.engine, t.tx);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
    if (!applied) break;
    out.push_back(std::move(t));
  }
  return out;
}

// Every value of the field `name` in the lines of `log` that hold `message`, in order.
std::vector<std::string> fields_of(const std::string& log, const std::string& message, const std::string& name) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = log.find(message, at)) != std::string::npos) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    out.push_back(log_field(line, message, name));
    at = end == std::string::npos ? log.size() : end;
  }
  return out;
}

// The keep the apply loop hands to the runtime's keep lane, in the real node: with a
// keep due every three rows, transfers to new accounts go in one at a time until the lane has
// written a keep; the next transfer marks its two rows past it, and the node is killed. The
// next start takes up the keep the lane wrote, re-reads only those two rows, and the root it
// reaches after one more transfer is the root of a build from every row.
TEST(KillRestartProcess, TheKeepWrittenOnTheLaneIsTakenUpAfterAKill) {
  TempDir tmp("kill-restart-lane");
  const fs::path data = tmp.path / "data";
  {
    RpcNode n(data);
    ASSERT_TRUE(n.ready()) << n.child->out << n.child->err;
    n.stop();
  }
  const auto chain = transfers_to_each(data, tmp.path / "scratch", 6, kGenesis + 60);
  ASSERT_EQ(chain.size(), 6u);
  const std::map<std::string, std::string> every_three_rows{{kAccountTreeSaveRowsEnv, "3"}};
  const std::string kept = "account state tree kept";
  std::string lane_epoch;
  std::size_t sent = 0;
  {
    RpcNode n(data, every_three_rows);
    ASSERT_TRUE(n.ready()) << n.child->out << n.child->err;
    const std::string at_start = log_field(n.child->out, "state root caches ready", "kept_epoch");
    // The loop begins a keep after it acknowledged the transfer that made one due.
    while (lane_epoch.empty() && sent + 1 < chain.size()) {
      const SignedTransfer& t = chain[sent++];
      EXPECT_EQ(n.send(t), accepted(t.tx));
      ASSERT_TRUE(n.child->wait_for_output("NewVertex enqueued tx_id=" + t.id, 120s)) << n.child->out;
      if (n.child->wait_for_output(kept + " epoch=", 5s)) lane_epoch = fields_of(n.child->out, kept, "epoch").back();
    }
    ASSERT_FALSE(lane_epoch.empty()) << n.child->out;
    EXPECT_GT(std::stoull(lane_epoch), std::stoull(at_start)) << n.child->out;
    const SignedTransfer& past = chain[sent++];
    EXPECT_EQ(n.send(past), accepted(past.tx));
    ASSERT_TRUE(n.child->wait_for_output("NewVertex enqueued tx_id=" + past.id, 120s)) << n.child->out;
    n.kill();
    EXPECT_EQ(n.child->end_text(), "signal " + std::to_string(SIGKILL));
    EXPECT_EQ(fields_of(n.child->out, kept, "epoch").back(), lane_epoch) << n.child->out;
  }
  std::string root;
  {
    RpcNode n(data, every_three_rows);
    ASSERT_TRUE(n.ready()) << n.child->out << n.child->err;
    EXPECT_EQ(n.child->out.find("rebuilding the account state tree"), std::string::npos) << n.child->out;
    EXPECT_EQ(log_field(n.child->out, "state root caches ready", "kept_tree"), "true") << n.child->out;
    EXPECT_EQ(log_field(n.child->out, "state root caches ready", "kept_epoch"), lane_epoch) << n.child->out;
    EXPECT_EQ(log_field(n.child->out, "state root caches ready", "rows_reread"), "2") << n.child->out;
    n.send_all(chain, sent + 1);
    root = n.call("tesmir_getStateRoot");
    n.kill();
  }
  Opened o = open(data);
  ASSERT_TRUE(o.db);
  o.db->invalidate_account_tree();
  const Bytes32 built = o.db->compute_state_root().value();
  EXPECT_NE(root.find(crypto::hex_encode(built)), std::string::npos) << root;
}

}  // namespace
}  // namespace kill_restart_process_cases
}  // namespace tesmir::node::test
