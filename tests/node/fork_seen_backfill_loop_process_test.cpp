// Two nodes that applied different transactions for one account's nonce while cut off from each
// other stay divided after the heal, as they must, but stop paying for it: each refuses the
// other's spend once (and what descends from it), and then no announcement starts a back-fill
// round, for as long as the link is up.
#include <gtest/gtest.h>

#include <cstdio>

#include "node/network_nodes.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using net::kGenesis;
using net::lines_with;
using net::NodeSetup;
using tesmir::test::LinkState;

class ForkSeenBackfillLoopProcess : public net::ThreeNodes {};

TEST_F(ForkSeenBackfillLoopProcess, AFoughtNonceIsRefusedOnceAndStartsNoRoundsAfterTheHeal) {
  // One account's nonce spent twice, on the same tips: r1 to A, r2 to B; and two later transfers
  // of the account on A's side, each on the one before, r1 first.
  const auto chain = sign_transfer_chain(sealed(), tmp.path / "chain", 3, kGenesis + 60, 10);
  ASSERT_EQ(chain.size(), 3u);
  const SignedTransfer& r1 = chain[0];
  SignedTransfer r2;
  {
    const std::filesystem::path scratch = tmp.path / "rival";
    std::filesystem::copy(sealed(), scratch, std::filesystem::copy_options::recursive);
    Opened o = open(scratch);
    ASSERT_TRUE(o.db && o.engine);
    r2 = sign_transfer_on(*o.db, *o.engine, kGenesis + 61, 2'000);
  }
  ASSERT_EQ(r1.tx.nonce, r2.tx.nonce);
  ASSERT_NE(r1.id, r2.id);
  ASSERT_TRUE(start_three());

  // B cut off; each side takes its own spend.
  isolate(b, LinkState::Refusing);
  ASSERT_TRUE(pump_until([&] {
    return shows_active(a, b) == false && shows_active(b, a) == false && shows_active(c, b) == false &&
           shows_active(b, c) == false;
  }, 60s));
  EXPECT_EQ(send(a, r1), R"({"jsonrpc":"2.0","id":1,"result":")" + r1.id + R"("})");
  EXPECT_EQ(send(b, r2), R"({"jsonrpc":"2.0","id":1,"result":")" + r2.id + R"("})");
  for (const NodeSetup* n : {&a, &c})
    ASSERT_NE(wait_for(child(*n), "applied transaction tx_id=" + r1.id, 0, 60s), std::string::npos) << n->name;
  ASSERT_NE(wait_for(child(b), "applied transaction tx_id=" + r2.id, 0, 60s), std::string::npos);

  // The heal: each side is offered the other's spend and refuses it.
  std::map<std::string, std::size_t> healed_at;
  for (const NodeSetup* n : nodes()) healed_at[n->name] = child(*n).out.size();
  isolate(b, LinkState::Open);
  ASSERT_TRUE(pump_until([&] {
    return shows_active(a, b) == true && shows_active(b, a) == true && shows_active(c, b) == true &&
           shows_active(b, c) == true;
  }, 240s));
  const auto refuses = [](const SignedTransfer& t) {
    return "transaction rejected (not stored, not re-gossiped) tx_id=" + t.id;
  };
  // What the node shows of a refusal is its status answer: the line may give way to the budget
  // of lines that peers' input causes.
  const auto refused_at = [&](const NodeSetup& n, const SignedTransfer& t) {
    return pump_until([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return call(n, "tesmir_getTransactionStatus", R"([")" + t.id + R"("])").find(R"("status":"refused")") !=
             std::string::npos;
    }, 120s);
  };
  for (const auto& [n, t] : {std::pair<const NodeSetup*, const SignedTransfer*>{&a, &r2}, {&c, &r2}, {&b, &r1}})
    ASSERT_TRUE(refused_at(*n, *t)) << n->name << "\n" << child(*n).out.substr(healed_at[n->name]);

  // A's side goes on from its spend: B refuses each new vertex once, for its refused parent,
  // and asks for nothing. Then for a whole minute no node starts a round or refuses anything.
  std::map<std::string, std::size_t> later;
  for (const NodeSetup* n : nodes()) later[n->name] = child(*n).out.size();
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(send(a, chain[i]), R"({"jsonrpc":"2.0","id":1,"result":")" + chain[i].id + R"("})");
    ASSERT_NE(wait_for(child(c), "applied transaction tx_id=" + chain[i].id, 0, 60s), std::string::npos);
    ASSERT_TRUE(refused_at(b, chain[i])) << child(b).out.substr(later["b"]);
    pump_until([] { return false; }, 8s);
  }
  pump_until([] { return false; }, 12s);
  std::map<std::string, std::size_t> quiet_from;
  for (const NodeSetup* n : nodes()) quiet_from[n->name] = child(*n).out.size();
  pump_until([] { return false; }, 60s);
  const std::string& bout = child(b).out;
  const std::size_t from_b = later["b"];
  EXPECT_EQ(lines_with(bout, refuses(r1), from_b).size(), 0u) << bout.substr(from_b);
  for (std::size_t i : {1u, 2u}) EXPECT_LE(lines_with(bout, refuses(chain[i]), from_b).size(), 1u) << bout.substr(from_b);
  EXPECT_EQ(lines_with(bout, "backfill: asking peers for the missing parents", from_b).size(), 0u) << bout.substr(from_b);
  EXPECT_EQ(lines_with(bout, "backfill: sending BackfillRequest", from_b).size(), 0u) << bout.substr(from_b);
  for (const NodeSetup* n : nodes()) {
    const std::string& out = child(*n).out;
    const std::size_t from = quiet_from[n->name];
    EXPECT_EQ(lines_with(out, "backfill: sending BackfillRequest", from).size(), 0u) << n->name << "\n" << out.substr(from);
    EXPECT_EQ(lines_with(out, "transaction rejected", from).size(), 0u) << n->name << "\n" << out.substr(from);
    // And the links held all along.
    EXPECT_EQ(lines_with(out, "connection closed", healed_at[n->name]).size(), 0u) << n->name;
    const std::size_t rounds = lines_with(out, "backfill: sending BackfillRequest", healed_at[n->name]).size();
    const std::size_t refusals = lines_with(out, "transaction rejected", healed_at[n->name]).size();
    std::printf("node %s after the heal: %zu back-fill rounds, %zu refusals; none in the last 60 s\n", n->name.c_str(),
                rounds, refusals);
  }
  // Still divided: the nonce rule holds, each side keeps its own spend.
  EXPECT_NE(call(a, "tesmir_getStateRoot"), call(b, "tesmir_getStateRoot"));
  EXPECT_EQ(call(a, "tesmir_getStateRoot"), call(c, "tesmir_getStateRoot"));
  stop_all();
}

}  // namespace
}  // namespace tesmir::node::test
