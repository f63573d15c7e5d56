// What this node disagrees with its peers on: a vertex a peer holds that spends a nonce another
// transaction spent here, and a vertex that descends from such a parent, are remembered as
// refused here (the status read names the transaction applied in its place, or the refused
// parent), the health answer carries a signal of its own with their count and the first of
// them, one line says it begins and one that it ends once no peer shows them any more, and a
// re-delivery says nothing new.
#include <gtest/gtest.h>

#include <chrono>

#include "core/refusals/refused_transactions.hpp"
#include "node/apply_fixture.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

using rpc::HealthSignal;
using rpc::RpcTransactionStatus;

const std::string kPeerA = "12D3KooWforkpeerA";
const std::string kPeerB = "12D3KooWforkpeerB";
constexpr std::int64_t kWall = 1'789'040'100;
constexpr const char* kBegins = "this node disagrees with its peers";
constexpr const char* kEnds = "this node no longer disagrees with its peers";

// A loop with a register on a wall clock of the test's own, and a steady clock of its own.
struct ForkLoop {
  LoopWorld w;
  std::int64_t wall = kWall;
  std::shared_ptr<RefusedTransactions> refused = std::make_shared<RefusedTransactions>();
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<ApplyLoop> loop;

  ForkLoop() {
    refused->set_wall_clock([this] { return wall; });
    ApplyLoopContext c = w.context();
    c.held_now = [this] { return now; };
    c.refused = refused;
    loop = std::make_unique<ApplyLoop>(std::move(c));
  }
  void wallet(const Transaction& tx) {
    loop->process(tx, std::nullopt, false, nullptr);
    loop->settle();
  }
  void peer(const Transaction& tx, const std::string& who = kPeerA) {
    loop->process(tx, VertexOrigin{who, "127.0.0.0/16"}, false, nullptr);
    loop->settle();
  }
  // `who` shows it stores `ids`: its tips name them.
  void shows(std::vector<TxId> ids, const std::string& who = kPeerA) { refused->shown(ids, who, "127.0.0.0/16"); }
  RpcTransactionStatus status(const TxId& id) {
    auto s = rpc::get_transaction_status(*w.world.db, id.to_hex(), refused.get());
    EXPECT_TRUE(s);
    return s ? *s : RpcTransactionStatus{};
  }
  HealthSignal agreement() {
    rpc::NodeDeps cx;
    cx.db = w.world.db.get();
    cx.refused = refused.get();
    for (const auto& s : rpc::get_node_health(cx).signals)
      if (s.id == "peer_agreement") return s;
    ADD_FAILURE() << "no peer_agreement signal";
    return {};
  }
};

// A nonce spent here by one transfer and offered by peers with another, and a child of the
// rival: in either order of arrival both are seen, named in the status reads and the health
// answer, said once when it begins, and cleared with one line once no peer offers them.
TEST(ForkSeenLoop, ARivalSpendAndItsChildOfferedByPeersAreToldUntilNoPeerOffersThem) {
  const struct {
    const char* name;
    bool child_first;
  } rows[] = {{"the rival, then its child", false}, {"the child, then the rival", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ForkLoop k;
    LoopWorld& w = k.w;
    const Nonce n = w.world.nonce_of(w.key(1).id);
    const std::vector<TxId> tips = w.world.tips();
    const Transaction mine = w.transfer_tx(1, n, kGenesisTs + 20, tips);
    const Transaction rival = w.transfer_tx(1, n, kGenesisTs + 20, tips, 2'000);
    const Transaction child =
        w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 21, std::vector<TxId>{rival.tx_id});
    LogCapture logs;
    k.wallet(mine);
    ASSERT_TRUE(w.stored(mine.tx_id));
    EXPECT_EQ(k.agreement().color, "green");
    // The peer's tips name the child: it holds the child and the rival it descends from.
    k.shows({child.tx_id});
    if (row.child_first) k.peer(child);
    k.peer(rival);
    if (!row.child_first) k.peer(child);

    const RpcTransactionStatus r = k.status(rival.tx_id);
    EXPECT_EQ(r.status, "refused");
    ASSERT_TRUE(r.refusal);
    EXPECT_TRUE(r.refusal->starts_with("invalid nonce")) << *r.refusal;
    ASSERT_TRUE(r.conflicting_tx_id);
    EXPECT_EQ(r.conflicting_tx_id->bytes, mine.tx_id.bytes);
    EXPECT_FALSE(r.refused_parent);
    const RpcTransactionStatus c = k.status(child.tx_id);
    EXPECT_EQ(c.status, "refused");
    ASSERT_TRUE(c.refused_parent);
    EXPECT_EQ(c.refused_parent->bytes, rival.tx_id.bytes);
    EXPECT_FALSE(c.conflicting_tx_id);
    EXPECT_EQ(k.status(mine.tx_id).status, "applied");

    const HealthSignal during = k.agreement();
    EXPECT_EQ(during.color, "red");
    // The rival is refused first either way: the child is remembered once its parent is refused.
    EXPECT_TRUE(during.detail.starts_with("this node disagrees with its peers: 2 vertices they hold are refused here, "
                                          "first " + rival.tx_id.to_hex()))
        << during.detail;

    // Offered again, by the same peer and another, whose tips still name the child: counted,
    // and no line.
    for (int i = 0; i < 4; ++i) {
      k.wall += 30;
      k.peer(rival, i % 2 ? kPeerA : kPeerB);
      k.shows({child.tx_id}, i % 2 ? kPeerA : kPeerB);
    }
    const auto entry = k.refused->find(rival.tx_id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->times, 5u);
    EXPECT_EQ(entry->peers, (std::vector<std::string>{kPeerA, kPeerB}));
    k.loop->watch_disagreement();
    // Still offered within the quiet time: it stands.
    k.wall += RefusedTransactions::kDefaultQuietSeconds - 1;
    k.now += 11s;
    k.loop->watch_disagreement();
    EXPECT_EQ(k.agreement().color, "red");
    // No peer showed either for the quiet time: cleared.
    k.wall += 2;
    k.loop->watch_disagreement();
    EXPECT_EQ(k.agreement().color, "green");
    k.loop->watch_disagreement();
    const std::string out = logs.take();
    EXPECT_EQ(lines_with(out, kBegins).size(), 1u) << out;
    const auto ended = lines_with(out, kEnds);
    ASSERT_EQ(ended.size(), 1u) << out;
    EXPECT_EQ(field_of(ended[0], "vertices"), "2");
    // It began with the child, the first refused here that the peer showed it holds: since
    // then, the four deliveries again.
    EXPECT_EQ(field_of(ended[0], "refusals"), "4");
  }
}

// What is refused here for what it is, and not because another transaction took its place, is
// no disagreement: a wallet's stale nonce (nothing of the peers'), a peer's nonce ahead of the
// account, and a peer's vertex with a forged id leave the signal green and say nothing.
TEST(ForkSeenLoop, ARefusalNoOtherTransactionExplainsIsNoDisagreement) {
  ForkLoop k;
  LoopWorld& w = k.w;
  const Nonce n1 = w.world.nonce_of(w.key(1).id);
  const std::vector<TxId> tips = w.world.tips();
  const Transaction mine = w.transfer_tx(1, n1, kGenesisTs + 20, tips);
  const Transaction wallet_rival = w.transfer_tx(1, n1, kGenesisTs + 20, tips, 2'000);
  const Transaction ahead = w.transfer_tx(3, w.world.nonce_of(w.key(3).id) + 4, kGenesisTs + 22);
  Transaction forged = w.transfer_tx(4, w.world.nonce_of(w.key(4).id), kGenesisTs + 23);
  forged.tx_id.bytes[0] ^= 1;
  LogCapture logs;
  k.wallet(mine);
  k.wallet(wallet_rival);
  k.peer(ahead);
  k.peer(forged);
  EXPECT_EQ(k.refused->size(), 3u);
  // The wallet's own rival still names what took its place.
  const RpcTransactionStatus s = k.status(wallet_rival.tx_id);
  ASSERT_TRUE(s.conflicting_tx_id);
  EXPECT_EQ(s.conflicting_tx_id->bytes, mine.tx_id.bytes);
  EXPECT_FALSE(k.status(ahead.tx_id).conflicting_tx_id);
  EXPECT_EQ(k.agreement().color, "green");
  const std::string out = logs.take();
  EXPECT_TRUE(lines_with(out, kBegins).empty()) << out;
}

}  // namespace
}  // namespace tesmir::node::test
