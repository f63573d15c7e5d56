// A division with the peers outlives a restart: two sides that applied different spends of one
// account's nonce while cut off are healed and each tells the division; the minority is then
// restarted, and it tells it again from what its store and its peers show (the transaction
// applied in the rival's place, the other side's later vertex counted as a descendant), while
// the others go on telling it.
#include <gtest/gtest.h>

#include <cstdio>

#include "node/network_nodes.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using net::kGenesis;
using net::NodeSetup;
using tesmir::test::LinkState;

class PeerAgreementRestartProcess : public net::ThreeNodes {
 protected:
  // The peer_agreement signal of `n`'s health answer: its colour and detail ("" when absent).
  std::pair<std::string, std::string> agreement(const NodeSetup& n) {
    auto doc = json::parse(call(n, "tesmir_getNodeHealth"));
    if (!doc) return {};
    const json::Value* result = doc->find("result");
    const json::Value* signals = result ? result->find("signals") : nullptr;
    if (!signals || !signals->is_array()) return {};
    for (const json::Value& s : signals->as_array()) {
      const json::Value* id = s.find("id");
      const json::Value* color = s.find("color");
      const json::Value* detail = s.find("detail");
      if (id && id->is_string() && id->as_string() == "peer_agreement" && color && color->is_string())
        return {color->as_string(), detail && detail->is_string() ? detail->as_string() : std::string()};
    }
    return {};
  }
  bool red(const NodeSetup& n) { return agreement(n).first == "red"; }
  std::string status(const NodeSetup& n, const SignedTransfer& t) {
    return call(n, "tesmir_getTransactionStatus", R"([")" + t.id + R"("])");
  }
  bool links_up() {
    for (const NodeSetup* n : nodes())
      for (const NodeSetup* p : nodes())
        if (n != p && shows_active(*n, *p) != true) return false;
    return true;
  }
};

TEST_F(PeerAgreementRestartProcess, TheMinorityRestartedTellsTheDivisionAgainAndTheOthersKeepTellingIt) {
  // One account's nonce spent twice on the same tips: r1 to A, r2 to B; and the account's next
  // transfer on A's side, on r1.
  const auto chain = sign_transfer_chain(sealed(), tmp.path / "chain", 2, kGenesis + 60, 10);
  ASSERT_EQ(chain.size(), 2u);
  const SignedTransfer& r1 = chain[0];
  const SignedTransfer& later = chain[1];
  SignedTransfer r2;
  {
    const std::filesystem::path scratch = tmp.path / "rival";
    std::filesystem::copy(sealed(), scratch, std::filesystem::copy_options::recursive);
    Opened o = open(scratch);
    ASSERT_TRUE(o.db && o.engine);
    r2 = sign_transfer_on(*o.db, *o.engine, kGenesis + 61, 2'000);
  }
  ASSERT_EQ(r1.tx.nonce, r2.tx.nonce);
  ASSERT_TRUE(start_three());
  for (const NodeSetup* n : nodes()) ASSERT_EQ(agreement(*n).first, "green") << n->name;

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

  isolate(b, LinkState::Open);
  ASSERT_TRUE(pump_until([&] { return links_up(); }, 240s));
  const auto all_red = [&] { return red(a) && red(b) && red(c); };
  ASSERT_TRUE(pump_until(all_red, 120s)) << agreement(a).second << "\n"
                                         << agreement(b).second << "\n"
                                         << agreement(c).second;
  // A's side goes on from its spend; B refuses the new vertex for its refused parent.
  EXPECT_EQ(send(a, later), R"({"jsonrpc":"2.0","id":1,"result":")" + later.id + R"("})");
  ASSERT_NE(wait_for(child(c), "applied transaction tx_id=" + later.id, 0, 60s), std::string::npos);
  ASSERT_TRUE(pump_until([&] { return status(b, later).find(R"("status":"refused")") != std::string::npos; }, 120s))
      << status(b, later);

  // The restart: B's memory of this run is gone, its store and its peers are not.
  const auto restarted = std::chrono::steady_clock::now();
  Child& nb = restart(b);
  ASSERT_NE(wait_for(nb, "node ready", 0, 120s), std::string::npos) << nb.out << nb.err;
  ASSERT_TRUE(pump_until([&] { return links_up(); }, 240s));
  ASSERT_TRUE(pump_until([&] { return red(b); }, 180s)) << agreement(b).second << "\n" << nb.out;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  std::printf("the restarted node tells the division again %.1f s after its restart\n", secs);
  const std::string r1_on_b = status(b, r1);
  EXPECT_NE(r1_on_b.find(R"("conflicting_tx_id":")" + r2.id + R"(")"), std::string::npos) << r1_on_b;
  ASSERT_TRUE(pump_until([&] { return status(b, later).find(R"("refused_parent":")" + r1.id) != std::string::npos; },
                         120s))
      << status(b, later);
  EXPECT_TRUE(pump_until([&] { return agreement(b).second.starts_with("this node disagrees with its peers: 2 vertices"); },
                         60s))
      << agreement(b).second;
  // And it stays told, on every node, while the peers hold what each refuses.
  pump_until([] { return false; }, 20s);
  for (const NodeSetup* n : nodes()) EXPECT_TRUE(red(*n)) << n->name << ": " << agreement(*n).second;
  EXPECT_NE(status(a, r2).find(R"("conflicting_tx_id":")" + r1.id + R"(")"), std::string::npos) << status(a, r2);
  EXPECT_NE(call(a, "tesmir_getStateRoot"), call(b, "tesmir_getStateRoot"));
  stop_all();
}

}  // namespace
}  // namespace tesmir::node::test
