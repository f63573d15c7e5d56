// Back-fill and peer shares that a crowd of hostile address groups cannot stall, on the real
// binary near genesis on 127.0.0.1:
//  - a fresh node walks back from its peer's announced tip, parent by parent, while each of a
//    hundred address groups has sent it one vertex (with the chain's work) whose parent nobody
//    has; and a node missing one parent in mid-stream asks for it beside such a crowd;
//  - a peer a little behind (it asks for an id the node does not have yet, and a second later
//    for a stored one) is answered while three hundred groups ask for random ids.
// Every figure is compared with the same probe without the crowd in the same run, never with a
// time of its own. Every wait is bounded and waits for what the node shows. The crowd's size
// can be set for a manual run, e.g.
//   TESMIR_STALL_GROUPS=300 build/tests/node/node_tests --gtest_filter='StallFreeProcess.A*Nobody*'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "core/transaction_record.hpp"
#include "node/crowd_node.hpp"
#include "node/dev_transfer.hpp"
#include "node/orphan_crowd.hpp"
#include "node/parent_asker.hpp"
#include "node/request_crowd.hpp"
#include "p2p/rendezvous.hpp"

namespace tesmir::node::test {
namespace {
namespace stall_free_cases {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t kGenesis = 1789040036;

std::size_t stall_env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

double seconds_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A closed data directory on the development genesis (`dir`/sealed), and one with `count`
// transfers after it, each the only child of the one before (`dir`/chain); their ids in order.
struct SealedChain {
  fs::path sealed;
  fs::path data;
  std::vector<Transaction> txs;
};
SealedChain sealed_chain(const fs::path& dir, std::size_t count) {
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

// The ids of the parents the node asked its peers for, in its debug lines, from `from` on.
std::vector<std::string> asked_parents(const std::string& log, std::size_t from = 0) {
  const std::string line = "backfill: sending RequestVertex for the parent of a held vertex tx_id=";
  std::vector<std::string> out;
  for (auto at = log.find(line, from); at != std::string::npos; at = log.find(line, at + 1))
    out.push_back(log.substr(at + line.size(), 64));
  return out;
}

std::set<std::string> orphan_parents(std::span<const Transaction> orphans) {
  std::set<std::string> out;
  for (const auto& o : orphans) out.insert(o.parents.front().to_hex());
  return out;
}

std::size_t hostile_asks(const std::string& log, const std::set<std::string>& hostile, std::size_t from = 0) {
  std::size_t n = 0;
  for (const auto& id : asked_parents(log, from)) n += hostile.contains(id);
  return n;
}

// The crowd is in: every member has sent its vertex, and the node has asked for the parents of
// at least `asked` of them (it holds them and asks in turns). The asks it made.
std::size_t crowd_is_in(CrowdNode& node, const OrphanCrowd& crowd, std::size_t members,
                        const std::set<std::string>& hostile, std::size_t asked) {
  const auto start = SteadyClock::now();
  node.pump_while([&] {
    return (crowd.delivered() < members || hostile_asks(node.child->out, hostile) < asked) &&
           SteadyClock::now() < start + 180s;
  });
  EXPECT_EQ(crowd.delivered(), members) << "not every member of the crowd sent its vertex";
  const std::size_t n = hostile_asks(node.child->out, hostile);
  EXPECT_GE(n, asked) << "the node did not ask for the crowd's parents: it holds none of them";
  return n;
}

struct WalkRun {
  std::optional<double> secs;  // from the peer's start until the node applied its tip
  std::size_t hostile_asked = 0;  // asks for the crowd's parents meanwhile
  std::size_t honest_asked = 0;
  double node_cpu = 0;
};

// A node that holds the genesis alone and asks for no back-fill (metered) meets a peer holding
// `parents` + 1 transfers: the peer's tip announcement gives it the tip, and it walks back to the
// genesis asking for each parent in turn, while `groups` address groups have each sent it a
// vertex whose parent nobody has. How long from the peer's start until the node applied the
// tip, waiting at most `limit`.
WalkRun walk_back(const SealedChain& chain, std::size_t groups, std::chrono::seconds limit) {
  WalkRun run;
  TempDir tmp("stall-free-walk");
  const fs::path genesis_only = tmp.path / "h";
  fs::copy(chain.sealed, genesis_only, fs::copy_options::recursive);
  CrowdNode h("stall-free-walk-h", {{"TESMIR_LOG", "info,tesmir_node=debug"}}, genesis_only, {"--p2p-metered"});
  if (!h.ready()) {
    ADD_FAILURE() << h.child->out << h.child->err;
    return run;
  }
  const auto& orphans = orphan_vertices(groups, kGenesis + 100);
  const std::span<const Transaction> mine(orphans.data(), groups);
  const std::set<std::string> hostile = orphan_parents(mine);
  OrphanCrowd crowd(h.names, mine, 4);
  if (groups > 0) {
    crowd.start(h.address());
    crowd_is_in(h, crowd, groups, hostile, std::min<std::size_t>(groups, 8));
  }
  p2p::DhtSettings dht;
  dht.routers = "";
  dht.port = 0;
  auto router = p2p::DhtNode::create(dht, 1000ms);
  if (!router || (*router)->udp_port() == 0) {
    ADD_FAILURE() << "no DHT router";
    return run;
  }
  const double cpu_before = process_cpu_seconds(h.child->pid());
  const std::size_t log_from = h.child->out.size();
  const auto start = SteadyClock::now();
  CrowdNode m("stall-free-walk-m", {{"TESMIR_DHT_ROUTERS", "127.0.0.1:" + std::to_string((*router)->udp_port())}},
              chain.data, {"--bootstrap", h.multiaddr}, true);
  const std::string applied = "vertex applied — gossip NewVertex enqueued tx_id=" + chain.txs.back().tx_id.to_hex();
  while (h.child->out.find(applied, log_from) == std::string::npos && SteadyClock::now() < start + limit) {
    h.child->pump(25);
    m.child->pump(25);
  }
  const auto end = SteadyClock::now();
  if (h.child->out.find(applied, log_from) != std::string::npos) run.secs = seconds_between(start, end);
  run.node_cpu = (process_cpu_seconds(h.child->pid()) - cpu_before) / seconds_between(start, end);
  run.hostile_asked = hostile_asks(h.child->out, hostile, log_from);
  run.honest_asked = asked_parents(h.child->out, log_from).size() - run.hostile_asked;
  crowd.stop();
  std::printf("%zu hostile groups: the walk back %s (%zu asks for its parents, %zu for the crowd's meanwhile); the "
              "node used %.3f CPUs\n",
              groups, run.secs ? ("took " + std::to_string(*run.secs) + " s").c_str() : "did not end", run.honest_asked,
              run.hostile_asked, run.node_cpu);
  return run;
}

// The walk beside the crowd has at least as many of the node's asks as the crowd: every parent of
// it is one a peer named (the tip it announced, then the parents of what it answered), asked
// before the crowd's, which only a lone vertex names, but for one turn in kLesserAskTurn and the
// moments no step of it is due (an answer on its way). The times are printed, not compared.
TEST(StallFreeProcess, AWalkBackFromAPeersTipIsNotHeldBackByVerticesWhoseParentNobodyHas) {
  constexpr std::size_t kParents = 37;
  const std::size_t groups = stall_env_number("TESMIR_STALL_GROUPS", 100);
  TempDir tmp("stall-free-walk-chain");
  const SealedChain chain = sealed_chain(tmp.path, kParents + 1);
  ASSERT_EQ(chain.txs.size(), kParents + 1);
  const WalkRun alone = walk_back(chain, 0, 240s);
  ASSERT_TRUE(alone.secs) << "the walk did not end without a crowd";
  EXPECT_GE(alone.honest_asked, kParents);
  const WalkRun crowded = walk_back(chain, groups, std::chrono::seconds(static_cast<long>(4 * *alone.secs) + 10));
  ASSERT_TRUE(crowded.secs) << "the walk did not end beside the crowd within four times its time alone ("
                            << *alone.secs << " s)";
  EXPECT_GE(crowded.honest_asked, kParents);
  EXPECT_LE(crowded.hostile_asked, crowded.honest_asked)
      << "alone " << *alone.secs << " s, beside the crowd " << *crowded.secs << " s";
  // The premise: the node kept asking for the crowd's parents too.
  EXPECT_GT(crowded.hostile_asked, 0u);
}

// On the closed data directory `data`: `lost`, the next transfer on its tips, and `child`, the
// transfer after it, naming `lost` and `also` (stored) as its parents.
struct MidStream {
  Transaction lost;
  Transaction child;
};
MidStream lost_and_child(const fs::path& data, const fs::path& scratch, const TxId& also) {
  MidStream out;
  fs::remove_all(scratch);
  fs::copy(data, scratch, fs::copy_options::recursive);
  Opened o = open(scratch);
  if (!o.engine || o.keys.size() < 2) {
    ADD_FAILURE() << "the scratch store did not open";
    return out;
  }
  out.lost = sign_transfer_on(*o.db, *o.engine, kGenesis + 200).tx;
  auto applied = engine::apply_transaction(*o.engine, out.lost);
  EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
  Transaction& c = out.child = sign_transfer_on(*o.db, *o.engine, kGenesis + 210).tx;
  c.parents = {out.lost.tx_id, also};
  c.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(c.body_bytes(), o.engine->required_pow_difficulty(c.parents).value()));
  c.tx_id = c.compute_tx_id();
  auto sig = crypto::mldsa44::sign(o.keys[0].secret_key, c.sighash(o.engine->genesis_params_root_or_zero()));
  EXPECT_TRUE(sig);
  if (sig) c.signatures = {TaggedSignature{1, o.keys[0].public_key, Bytes(sig->begin(), sig->end())}};
  return out;
}

struct MidRun {
  std::optional<double> asked_after;  // from the child's sending until the node asked for the lost one
  bool applied = false;               // the child, once the lost one was sent
  std::size_t hostile_asked = 0;      // before it
  double node_cpu = 0;
};

// A node holding a stored vertex gets, from a peer, the child of one it never got (the child
// names the lost vertex and the stored one), while `groups` address groups have each sent it a
// vertex whose parent nobody has. How long until it asks for the lost vertex; and, once the
// peer sends it, whether the child is applied.
MidRun mid_stream(const SealedChain& chain, std::size_t groups) {
  MidRun run;
  TempDir tmp("stall-free-mid");
  const MidStream mid = lost_and_child(chain.data, tmp.path / "scratch", chain.txs.back().tx_id);
  fs::copy(chain.data, tmp.path / "d", fs::copy_options::recursive);
  CrowdNode node("stall-free-mid-node", {{"TESMIR_LOG", "info,tesmir_node=debug"}}, tmp.path / "d");
  if (!node.ready()) {
    ADD_FAILURE() << node.child->out << node.child->err;
    return run;
  }
  HonestPeer honest(node);
  if (!honest.ok()) {
    ADD_FAILURE() << "the honest peer could not open gossip";
    return run;
  }
  const auto& orphans = orphan_vertices(groups, kGenesis + 100);
  const std::span<const Transaction> mine(orphans.data(), groups);
  const std::set<std::string> hostile = orphan_parents(mine);
  OrphanCrowd crowd(node.names, mine, 4);
  if (groups > 0) {
    crowd.start(node.address());
    crowd_is_in(node, crowd, groups, hostile, std::min<std::size_t>(groups, 8));
  }
  const double cpu_before = process_cpu_seconds(node.child->pid());
  const std::size_t log_from = node.child->out.size();
  const std::string ask = "backfill: sending RequestVertex for the parent of a held vertex tx_id=" + mid.lost.tx_id.to_hex();
  const auto sent = SteadyClock::now();
  honest.send(p2p::NewVertex{encode_transaction_wire(mid.child)});
  node.pump_while([&] { return node.child->out.find(ask, log_from) == std::string::npos && SteadyClock::now() < sent + 150s; });
  const auto asked = SteadyClock::now();
  const std::size_t ask_at = node.child->out.find(ask, log_from);
  if (ask_at != std::string::npos) run.asked_after = seconds_between(sent, asked);
  // The crowd's asks the node gave before this one, in the order of its lines.
  run.hostile_asked = hostile_asks(node.child->out.substr(0, ask_at), hostile, log_from);
  run.node_cpu = (process_cpu_seconds(node.child->pid()) - cpu_before) / seconds_between(sent, asked);
  honest.send(p2p::NewVertex{encode_transaction_wire(mid.lost)});
  const std::string applied = "vertex applied — gossip NewVertex enqueued tx_id=" + mid.child.tx_id.to_hex();
  node.pump_while([&] { return node.child->out.find(applied, log_from) == std::string::npos && SteadyClock::now() < asked + 30s; });
  run.applied = node.child->out.find(applied, log_from) != std::string::npos;
  crowd.stop();
  std::printf("%zu hostile groups: the lost parent was %s (%zu asks for the crowd's parents meanwhile); the node used "
              "%.3f CPUs\n",
              groups, run.asked_after ? ("asked for after " + std::to_string(*run.asked_after) + " s").c_str() : "never asked for",
              run.hostile_asked, run.node_cpu);
  return run;
}

// The child names a vertex this node stores beside the lost one: the lost one is asked for
// beside the crowd after at most a lesser turn's asks for the crowd's parents (a second's wait
// for a parent still on its way, at the pace of an ask a second, then the next room but for one
// turn in kLesserAskTurn). The times are printed, not compared.
TEST(StallFreeProcess, AParentMissingInMidStreamIsAskedForBesideVerticesWhoseParentNobodyHas) {
  const std::size_t groups = stall_env_number("TESMIR_STALL_GROUPS", 100);
  TempDir tmp("stall-free-mid-chain");
  const SealedChain chain = sealed_chain(tmp.path, 1);
  ASSERT_EQ(chain.txs.size(), 1u);
  const MidRun alone = mid_stream(chain, 0);
  ASSERT_TRUE(alone.asked_after) << "the lost parent was not asked for without a crowd";
  EXPECT_TRUE(alone.applied);
  const MidRun crowded = mid_stream(chain, groups);
  ASSERT_TRUE(crowded.asked_after) << "the lost parent was never asked for beside the crowd";
  EXPECT_LE(crowded.hostile_asked, static_cast<std::size_t>(kLesserAskTurn))
      << "alone " << *alone.asked_after << " s, beside the crowd " << *crowded.asked_after << " s";
  EXPECT_TRUE(crowded.applied);
}

struct BehindRun {
  int answered = 0;
  int asks = 0;
  double sent_per_second = 0;  // by the crowd, while the peer asked
  double node_cpu = 0;
  bool gate_said = false;
};

// Of `asks` requests for stored vertices (a different one each time), each a second after a
// request for an id the node does not have, how many the peer a little behind saw answered
// within 5 s, while `groups` address groups each ask `rate` random ids a second (none: no crowd).
BehindRun behind_in_a_crowd(std::size_t groups, int rate, int asks) {
  BehindRun run;
  TempDir tmp("stall-free-behind-chain");
  const SealedChain chain = sealed_chain(tmp.path, static_cast<std::size_t>(asks) + 1);
  if (chain.txs.size() != static_cast<std::size_t>(asks) + 1) return run;
  CrowdNode node("stall-free-behind", {}, chain.data);
  if (!node.ready()) {
    ADD_FAILURE() << node.child->out << node.child->err;
    return run;
  }
  HonestPeer behind(node);
  if (!behind.ok()) {
    ADD_FAILURE() << "the peer could not open gossip";
    return run;
  }
  // The tip announcement after the connection (4 s) has come, so that it is not taken for an answer.
  const auto connected = SteadyClock::now();
  node.pump_while([&] { return !behind.got_since(chain.txs.back().tx_id, connected - 10s) && SteadyClock::now() < connected + 30s; });
  std::mt19937_64 rng(0xbe1d);
  const auto random_id = [&] {
    TxId id;
    for (std::size_t b = 0; b < id.bytes.size(); b += 8) {
      const std::uint64_t r = rng();
      std::memcpy(id.bytes.data() + b, &r, 8);
    }
    return id;
  };
  // One round: an id the node does not have, and a second later a stored one; whether the
  // stored one was answered within 5 s. The next round begins a second after the stored ask.
  const auto round = [&](const TxId& wanted) {
    behind.send(p2p::RequestVertex{random_id()});
    const auto missed = SteadyClock::now();
    node.pump_while([&] { return SteadyClock::now() < missed + 1s; });
    const auto asked = SteadyClock::now();
    behind.send(p2p::RequestVertex{wanted});
    node.pump_while([&] { return !behind.got_since(wanted, asked) && SteadyClock::now() < asked + 5s; });
    const bool answered = behind.got_since(wanted, asked);
    node.pump_while([&] { return SteadyClock::now() < asked + 1s; });
    return answered;
  };
  // The peer was a little behind before the crowd came: its rounds then, for the last of the
  // chain, are not counted.
  (void)round(chain.txs.back().tx_id);
  RequestCrowd crowd(node.names, groups, 4);
  const double cpu_before = process_cpu_seconds(node.child->pid());
  const auto start = SteadyClock::now();
  const std::string gate_line = "peer requests past their share dropped as they were read";
  if (groups > 0) {
    crowd.start(node.address(), rate);
    const std::size_t room = std::min<std::size_t>(groups, 240);
    node.pump_while([&] {
      return (crowd.connected() < room || node.child->out.find(gate_line) == std::string::npos) &&
             SteadyClock::now() < start + 120s;
    });
    EXPECT_GE(crowd.connected(), room) << "the crowd did not get in";
    run.gate_said = node.child->out.find(gate_line) != std::string::npos;
    EXPECT_TRUE(run.gate_said) << "the node never dropped what the crowd asked past its share";
  }
  const auto asking = SteadyClock::now();
  const std::uint64_t sent_before = crowd.sent();
  for (int i = 0; i < asks; ++i) {
    run.answered += round(chain.txs[static_cast<std::size_t>(i)].tx_id);
    ++run.asks;
  }
  const auto end = SteadyClock::now();
  run.node_cpu = (process_cpu_seconds(node.child->pid()) - cpu_before) / seconds_between(start, end);
  run.sent_per_second = static_cast<double>(crowd.sent() - sent_before) / seconds_between(asking, end);
  crowd.stop();
  std::printf("%zu address groups asking %d random ids a second each (%.0f a second in all): the peer a little behind "
              "was answered %d of %d times; the node used %.3f CPUs\n",
              groups, rate, run.sent_per_second, run.answered, run.asks, run.node_cpu);
  return run;
}

// The peer's misses put it among the groups that miss, but its reads of stored vertices keep its
// ordinary share: it is answered under the crowd nearly as often as alone.
TEST(StallFreeProcess, APeerALittleBehindIsAnsweredWhileAddressGroupsAskForRandomIds) {
  struct Row {
    int rate;
    int asks;
    int at_least;
  };
  const BehindRun alone = behind_in_a_crowd(0, 0, 13);
  EXPECT_GE(alone.answered, 12) << "the peer a little behind is not answered even alone";
  for (const Row row : {Row{5, 23, 20}, Row{50, 13, 10}}) {
    SCOPED_TRACE(row.rate);
    const BehindRun run = behind_in_a_crowd(300, row.rate, row.asks);
    ASSERT_EQ(run.asks, row.asks);
    // The crowd asked all along, at no less than half its pace.
    EXPECT_GE(run.sent_per_second, 0.5 * 300 * row.rate);
    EXPECT_GE(run.answered, row.at_least);
  }
}

}  // namespace stall_free_cases
}  // namespace
}  // namespace tesmir::node::test
