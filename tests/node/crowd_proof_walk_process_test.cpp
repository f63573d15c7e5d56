// A walk back from a peer's tip that no shape of crowd lifts itself above, on the real binary near
// genesis on 127.0.0.1: a fresh metered node H walks back, ask by ask, from the tip its honest
// peer M announced, while hostile address groups connected to H have sent it vertices whose
// parents nobody has, in each shape a crowd can take for free: a lone vertex; a vertex that links
// to a tip H stores and the missing parent announced as the group's tip; a chain that answers
// its own asks (each vertex linking to a stored tip and to the next one down, sent top first, so
// that each is the answer to the want the one above it made); and a mix of them. And a node that
// missed one vertex mid-stream, whose child names only it, beside a crowd of lone vertices.
// Every row counts asks in the node's own lines (the walk's against the crowd's, the crowd's
// before the lost parent), never a time; every wait is bounded and waits for what the node shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "core/transaction_record.hpp"
#include "node/crowd_node.hpp"
#include "node/dev_transfer.hpp"
#include "node/orphan_crowd.hpp"
#include "node/parent_asker.hpp"
#include "p2p/rendezvous.hpp"

namespace tesmir::node::test {
namespace {
namespace crowd_proof_walk_cases {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t kGenesis = 1789040036;
constexpr std::size_t kParents = 37;

struct SealedChain {
  fs::path sealed;  // the genesis alone
  fs::path data;    // and `count` transfers on it, each the only child of the one before
  std::vector<Transaction> txs;
};
SealedChain crowd_proof_chain(const fs::path& dir, std::size_t count) {
  SealedChain out;
  out.sealed = dir / "sealed";
  {
    Child c(on_loopback({node_binary(), "--data-dir", out.sealed.string(), "--genesis-params", kDevManifest, "--offline"}),
            era_env_at(kGenesis + 30));
    EXPECT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(60s), 0) << c.out << c.err;
  }
  out.data = dir / "chain";
  for (auto& t : sign_transfer_chain(out.sealed, out.data, count, kGenesis + 60, 10)) out.txs.push_back(std::move(t.tx));
  EXPECT_EQ(out.txs.size(), count);
  return out;
}

std::vector<std::string> crowd_proof_asks(const std::string& log, std::size_t from = 0, std::size_t to = std::string::npos) {
  const std::string line = "backfill: sending RequestVertex for the parent of a held vertex tx_id=";
  std::vector<std::string> out;
  for (auto at = log.find(line, from); at != std::string::npos && at < to; at = log.find(line, at + 1))
    out.push_back(log.substr(at + line.size(), 64));
  return out;
}

std::size_t crowd_proof_count(const std::vector<std::string>& asks, const std::set<std::string>& ids) {
  std::size_t n = 0;
  for (const auto& id : asks) n += ids.contains(id);
  return n;
}

enum class Shape : std::uint8_t { Lone, AnnouncedX, Chain, Mixed };

// What each member of a crowd sends, and every id of it the node may ask for.
struct CrowdPlan {
  std::vector<std::vector<p2p::P2pMessage>> messages;
  std::set<std::string> ids;
};

TxId crowd_proof_random_id(std::mt19937_64& rng) {
  TxId id;
  for (std::size_t b = 0; b < id.bytes.size(); b += 8) {
    const std::uint64_t r = rng();
    std::memcpy(id.bytes.data() + b, &r, 8);
  }
  return id;
}

// A vertex on `parents` with the work of a vertex whose parents the node does not all store.
Transaction crowd_proof_vertex(std::vector<TxId> parents, std::mt19937_64& rng) {
  Transaction tx;
  tx.parents = std::move(parents);
  tx.timestamp = kGenesis + 100;
  for (auto& b : tx.from.bytes) b = static_cast<std::uint8_t>(rng());
  tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), kOrphanDifficulty));
  tx.tx_id = tx.compute_tx_id();
  return tx;
}

// `groups` members of `shape` (chains of `chain` vertices), linking to `stored` where the shape
// does; mined on a few threads.
CrowdPlan crowd_proof_plan(Shape shape, std::size_t groups, unsigned chain, const TxId& stored) {
  CrowdPlan plan;
  plan.messages.resize(groups);
  std::vector<std::vector<TxId>> asked(groups);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> miners;
  for (unsigned t = 0; t < threads; ++t) {
    miners.emplace_back([&, t] {
      for (std::size_t g = t; g < groups; g += threads) {
        std::mt19937_64 rng(0xc0de + g);
        Shape s = shape == Shape::Mixed ? static_cast<Shape>(g % 3) : shape;
        const TxId nobody = crowd_proof_random_id(rng);
        asked[g].push_back(nobody);
        auto& out = plan.messages[g];
        if (s == Shape::Lone) {
          out.push_back(p2p::NewVertex{encode_transaction_wire(crowd_proof_vertex({nobody}, rng))});
        } else if (s == Shape::AnnouncedX) {
          out.push_back(p2p::NewVertex{encode_transaction_wire(crowd_proof_vertex({stored, nobody}, rng))});
          out.push_back(p2p::SyncTips{{nobody}});
        } else {
          // Mined from the bottom up; sent from the top down.
          std::vector<Transaction> links;
          TxId below = nobody;
          for (unsigned k = 0; k < std::max(chain, 2u); ++k) {
            links.push_back(crowd_proof_vertex({stored, below}, rng));
            below = links.back().tx_id;
            if (k + 1 < std::max(chain, 2u)) asked[g].push_back(below);
          }
          for (auto l = links.rbegin(); l != links.rend(); ++l) out.push_back(p2p::NewVertex{encode_transaction_wire(*l)});
        }
      }
    });
  }
  for (auto& m : miners) m.join();
  for (const auto& a : asked)
    for (const auto& id : a) plan.ids.insert(id.to_hex());
  return plan;
}

struct CrowdWalkRun {
  bool ended = false;
  std::size_t honest = 0;   // asks for the walk's parents, from M's start until H applied its tip
  std::size_t hostile = 0;  // asks for the crowd's ids meanwhile
};

// H holds the genesis alone and is metered (it asks for no back-fill); M holds the chain and
// announces its tip; the crowd is in before M starts.
CrowdWalkRun crowd_proof_walk_back(const SealedChain& chain, const CrowdPlan& plan, std::chrono::seconds limit) {
  CrowdWalkRun run;
  TempDir tmp("crowd-proof-walk");
  fs::copy(chain.sealed, tmp.path / "h", fs::copy_options::recursive);
  CrowdNode h("crowd-proof-walk-h", {{"TESMIR_LOG", "info,tesmir_node=debug"}}, tmp.path / "h", {"--p2p-metered"});
  if (!h.ready()) {
    ADD_FAILURE() << h.child->out << h.child->err;
    return run;
  }
  OrphanCrowd crowd(h.names, plan.messages, 4);
  crowd.start(h.address());
  // The premise: every member sent its messages, and the node asks for what they lack.
  const auto crowd_start = SteadyClock::now();
  const std::size_t want_asked = std::min<std::size_t>(plan.messages.size(), 8);
  h.pump_while([&] {
    return (crowd.delivered() < plan.messages.size() ||
            crowd_proof_count(crowd_proof_asks(h.child->out), plan.ids) < want_asked) &&
           SteadyClock::now() < crowd_start + 180s;
  });
  EXPECT_EQ(crowd.delivered(), plan.messages.size()) << "not every member of the crowd sent its messages";
  EXPECT_GE(crowd_proof_count(crowd_proof_asks(h.child->out), plan.ids), want_asked)
      << "the node did not ask for what the crowd's vertices lack";
  p2p::DhtSettings dht;
  dht.routers = "";
  dht.port = 0;
  // The router's start waits on a loaded machine: tried a few times.
  auto router = p2p::DhtNode::create(dht, 1000ms);
  for (int tries = 1; tries < 5 && (!router || (*router)->udp_port() == 0); ++tries) router = p2p::DhtNode::create(dht, 3000ms);
  if (!router || (*router)->udp_port() == 0) {
    ADD_FAILURE() << "no DHT router";
    return run;
  }
  const std::size_t log_from = h.child->out.size();
  const auto start = SteadyClock::now();
  CrowdNode m("crowd-proof-walk-m", {{"TESMIR_DHT_ROUTERS", "127.0.0.1:" + std::to_string((*router)->udp_port())}},
              chain.data, {"--bootstrap", h.multiaddr}, true);
  const std::string applied = "vertex applied — gossip NewVertex enqueued tx_id=" + chain.txs.back().tx_id.to_hex();
  while (h.child->out.find(applied, log_from) == std::string::npos && SteadyClock::now() < start + limit) {
    h.child->pump(25);
    m.child->pump(25);
  }
  const std::size_t end = h.child->out.find(applied, log_from);
  run.ended = end != std::string::npos;
  const auto asks = crowd_proof_asks(h.child->out, log_from, end);
  run.hostile = crowd_proof_count(asks, plan.ids);
  run.honest = asks.size() - run.hostile;
  crowd.stop();
  std::printf("%zu hostile groups: the walk back %s with %zu asks for its parents and %zu for the crowd's meanwhile\n",
              plan.messages.size(), run.ended ? "ended" : "did not end", run.honest, run.hostile);
  return run;
}

// The walk has at least as many of the node's asks as the crowd: whatever the shape, the crowd's
// wants stay below the level of a walk from a tip its peer announced and sent, and have one ask
// in kLesserAskTurn and the moments no step of the walk is due (an answer on its way).
void crowd_proof_expect_walk(Shape shape, std::size_t groups, unsigned chain) {
  TempDir tmp("crowd-proof-walk-chain");
  const SealedChain sealed = crowd_proof_chain(tmp.path, kParents + 1);
  ASSERT_EQ(sealed.txs.size(), kParents + 1);
  // The first transfer's parents are the genesis tips the fresh node stores.
  const CrowdPlan plan = crowd_proof_plan(shape, groups, chain, sealed.txs.front().parents.front());
  const CrowdWalkRun run = crowd_proof_walk_back(sealed, plan, 300s);
  ASSERT_TRUE(run.ended) << "the walk back did not reach the peer's tip beside the crowd";
  EXPECT_GE(run.honest, kParents);
  EXPECT_LE(run.hostile, run.honest)
      << run.honest << " asks for the walk, " << run.hostile << " for the crowd's ids";
}

TEST(CrowdProofWalkProcess, AWalkBackKeepsItsAsksBesideAGroupsAnnouncingTheParentTheyLack) {
  crowd_proof_expect_walk(Shape::AnnouncedX, 100, 0);
}

TEST(CrowdProofWalkProcess, AWalkBackKeepsItsAsksBesideChainsThatAnswerThemselves) {
  struct Row {
    std::size_t groups;
    unsigned chain;
  };
  // About a hundred mined vertices a row.
  for (const Row row : {Row{50, 2}, Row{25, 4}, Row{15, 7}}) {
    SCOPED_TRACE(row.chain);
    crowd_proof_expect_walk(Shape::Chain, row.groups, row.chain);
  }
}

TEST(CrowdProofWalkProcess, AWalkBackKeepsItsAsksBesideAMixedCrowd) { crowd_proof_expect_walk(Shape::Mixed, 60, 4); }

// A node holding the chain gets, from a peer, the child of a vertex it never got, the child naming
// the lost vertex alone (built on it as the one tip), while a hundred groups have sent it lone
// vertices: the lost vertex is asked for before all but a few of the crowd's asks (a second's
// wait for a parent on its way, at the pace of an ask a second, then at most one ask of the groups
// served before), and the child is applied once the peer sends it.
TEST(CrowdProofWalkProcess, AParentMissedMidStreamWhoseChildNamesOnlyItIsAskedBeforeTheCrowd) {
  TempDir tmp("crowd-proof-mid");
  const SealedChain chain = crowd_proof_chain(tmp.path, 1);
  ASSERT_EQ(chain.txs.size(), 1u);
  fs::copy(chain.data, tmp.path / "scratch", fs::copy_options::recursive);
  Transaction lost, child;
  {
    Opened o = open(tmp.path / "scratch");
    ASSERT_TRUE(o.engine && o.keys.size() >= 2);
    lost = sign_transfer_on(*o.db, *o.engine, kGenesis + 200).tx;
    ASSERT_TRUE(engine::apply_transaction(*o.engine, lost));
    child = sign_transfer_on(*o.db, *o.engine, kGenesis + 210).tx;
    // On the lost vertex alone, the one tip once it joined them.
    child.parents = {lost.tx_id};
    child.pow_witness = PowWitness::blake3_nonce(
        find_pow_nonce(child.body_bytes(), o.engine->required_pow_difficulty(child.parents).value()));
    child.tx_id = child.compute_tx_id();
    auto sig = crypto::mldsa44::sign(o.keys[0].secret_key, child.sighash(o.engine->genesis_params_root_or_zero()));
    ASSERT_TRUE(sig);
    child.signatures = {TaggedSignature{1, o.keys[0].public_key, Bytes(sig->begin(), sig->end())}};
  }
  fs::copy(chain.data, tmp.path / "d", fs::copy_options::recursive);
  CrowdNode node("crowd-proof-mid-node", {{"TESMIR_LOG", "info,tesmir_node=debug"}}, tmp.path / "d");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  HonestPeer honest(node);
  ASSERT_TRUE(honest.ok()) << "the honest peer could not open gossip";
  const CrowdPlan plan = crowd_proof_plan(Shape::Lone, 100, 0, TxId{});
  OrphanCrowd crowd(node.names, plan.messages, 4);
  crowd.start(node.address());
  const auto crowd_start = SteadyClock::now();
  node.pump_while([&] {
    return (crowd.delivered() < plan.messages.size() || crowd_proof_count(crowd_proof_asks(node.child->out), plan.ids) < 8) &&
           SteadyClock::now() < crowd_start + 180s;
  });
  ASSERT_EQ(crowd.delivered(), plan.messages.size()) << "not every member of the crowd sent its vertex";
  ASSERT_GE(crowd_proof_count(crowd_proof_asks(node.child->out), plan.ids), 8u) << "the node asks for none of the crowd's";
  const std::size_t log_from = node.child->out.size();
  const std::string ask = "backfill: sending RequestVertex for the parent of a held vertex tx_id=" + lost.tx_id.to_hex();
  const auto sent = SteadyClock::now();
  honest.send(p2p::NewVertex{encode_transaction_wire(child)});
  node.pump_while([&] { return node.child->out.find(ask, log_from) == std::string::npos && SteadyClock::now() < sent + 240s; });
  const std::size_t ask_at = node.child->out.find(ask, log_from);
  ASSERT_NE(ask_at, std::string::npos) << "the lost parent was never asked for beside the crowd";
  const std::size_t before = crowd_proof_count(crowd_proof_asks(node.child->out, log_from, ask_at), plan.ids);
  std::printf("the lost parent was asked for after %zu asks for the crowd's parents\n", before);
  EXPECT_LE(before, 3u);
  honest.send(p2p::NewVertex{encode_transaction_wire(lost)});
  const std::string applied = "vertex applied — gossip NewVertex enqueued tx_id=" + child.tx_id.to_hex();
  node.pump_while([&] { return node.child->out.find(applied, log_from) == std::string::npos && SteadyClock::now() < sent + 300s; });
  EXPECT_NE(node.child->out.find(applied, log_from), std::string::npos) << "the child was not applied";
  crowd.stop();
}

}  // namespace crowd_proof_walk_cases
}  // namespace
}  // namespace tesmir::node::test
