// The signal of a division with the peers tells the truth: it rests only on what a peer shows it
// stores (its tips naming a vertex or a descendant, a back-fill answer carrying it), never on a
// gossiped copy; only on refusals a holder could have applied (a signed spend of a nonce
// another transaction spent here, and the signed vertices that descend from one); it survives a
// restart of the loop on the same store; and a flood of children of a refused vertex neither
// pushes it out of the refused set nor goes uncharged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>

#include "core/refusals/refused_transactions.hpp"
#include "core/refusals/refused_vertices.hpp"
#include "dag/vertex.hpp"
#include "node/apply_fixture.hpp"
#include "p2p/rejection_budget.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads.hpp"
#include "state/stores/applied_nonces.hpp"
#include "state/stores/due_index.hpp"

namespace tesmir::node::test {
namespace peer_agreement_cases {
namespace {

using rpc::HealthSignal;
using rpc::RpcTransactionStatus;

const std::string kHolder = "12D3KooWagreeholder";
const std::string kGroup = "10.1.0.0/16";
constexpr std::int64_t kWall = 1'789'040'100;
constexpr std::string_view kBegins = "this node disagrees with its peers";
constexpr std::string_view kConflict = "a conflicting spend was offered and refused";

// A loop over a store, with the registers a node hands it, on a wall clock of the test's own.
// `restart()` stands a new loop and new registers on the same store, as a new process would.
struct AgreementLoop {
  LoopWorld w;
  std::int64_t wall = kWall;
  std::size_t bound = RefusedTransactions::kDefaultMax;
  std::shared_ptr<RefusedTransactions> refused;
  std::shared_ptr<RefusedVertexIds> refused_ids;
  std::unique_ptr<ApplyLoop> loop;

  explicit AgreementLoop(std::size_t b = RefusedTransactions::kDefaultMax) : bound(b) { restart(); }
  void restart() {
    loop.reset();
    refused = std::make_shared<RefusedTransactions>(bound);
    refused->set_wall_clock([this] { return wall; });
    refused_ids = std::make_shared<RefusedVertexIds>(bound);
    ApplyLoopContext c = w.context();
    c.refused = refused;
    c.refused_vertices = refused_ids;
    loop = std::make_unique<ApplyLoop>(std::move(c));
  }
  void wallet(const Transaction& tx) {
    loop->process(tx, std::nullopt, false, nullptr);
    loop->settle();
  }
  // Delivered by gossip (or a back-fill answer) from `who`, and what it made ready.
  void peer(const Transaction& tx, const std::string& who = kHolder, const std::string& group = kGroup) {
    loop->process(tx, VertexOrigin{who, group}, false, nullptr);
    loop->settle();
    while (loop->step_ready()) loop->settle();
  }
  // `who` shows it stores `ids`: its tips name them, or its back-fill answer carries them.
  void shows(std::vector<TxId> ids, const std::string& who = kHolder) { refused->shown(ids, who, kGroup); }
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
  // A body anyone can write: an account no key opened, no signature, on `parents`.
  Transaction keyless(std::uint8_t seed, std::vector<TxId> parents, Timestamp ts) const {
    Transaction t;
    t.parents = std::move(parents);
    t.timestamp = ts;
    t.nonce = 0;
    t.from.bytes.fill(seed);
    t.from.bytes[31] = 0xA5;
    t.actions = {transfer(w.key(0).id, 1)};
    t.tx_id = t.compute_tx_id();
    return t;
  }
};

std::size_t disconnects_of(LoopWorld& w, const std::string& peer) {
  std::size_t n = 0;
  while (auto c = w.ch.commands.receiver.try_receive())
    if (c->peer == peer) ++n;
  return n;
}

// A keyless pair (a body of an unknown account and a child of it, signed or not), in either
// order, even named among a peer's tips, divides nothing: no count, no line of a division, and
// the child is not remembered as waiting on a refused parent.
TEST(PeerAgreementKeyless, AKeylessPairLeavesTheSignalGreenInEitherOrder) {
  for (const bool child_first : {false, true}) {
    SCOPED_TRACE(child_first ? "the child first" : "the parent first");
    AgreementLoop k;
    LoopWorld& w = k.w;
    const Transaction parent = k.keyless(7, w.world.tips(), kGenesisTs + 20);
    const Transaction unsigned_child = k.keyless(8, {parent.tx_id}, kGenesisTs + 21);
    const Transaction signed_child =
        w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 22, std::vector<TxId>{parent.tx_id});
    LogCapture logs;
    k.shows({unsigned_child.tx_id, signed_child.tx_id, parent.tx_id});
    if (child_first) {
      k.peer(unsigned_child);
      k.peer(signed_child);
    }
    k.peer(parent);
    if (!child_first) {
      k.peer(unsigned_child);
      k.peer(signed_child);
    }
    EXPECT_EQ(k.status(parent.tx_id).status, "refused");
    for (const Transaction* c : {&unsigned_child, &signed_child}) {
      const auto e = k.refused->find(c->tx_id);
      EXPECT_FALSE(e && e->refused_parent) << e->text;
    }
    const HealthSignal s = k.agreement();
    EXPECT_EQ(s.color, "green") << s.detail;
    const std::string out = logs.take();
    EXPECT_TRUE(lines_with(out, kBegins).empty()) << out;
    EXPECT_TRUE(lines_with(out, kConflict).empty()) << out;
  }
}

// A signed second spend of a used nonce that peers only relay is told once, as a conflicting
// spend, and leaves the signal green however often it comes; once a peer shows it stores it (a
// back-fill answer carries it), the division is told.
TEST(PeerAgreementSignedSpend, ARefusedDoubleSpendNobodyHoldsIsOneLineAndGreenUntilAPeerShowsIt) {
  AgreementLoop k;
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const std::vector<TxId> tips = w.world.tips();
  const Transaction mine = w.transfer_tx(1, n, kGenesisTs + 20, tips);
  const Transaction rival = w.transfer_tx(1, n, kGenesisTs + 20, tips, 2'000);
  LogCapture logs;
  k.wallet(mine);
  for (int i = 0; i < 3; ++i) k.peer(rival, i % 2 ? kHolder : "12D3KooWrelayer");
  EXPECT_EQ(k.agreement().color, "green");
  const RpcTransactionStatus r = k.status(rival.tx_id);
  ASSERT_TRUE(r.conflicting_tx_id);
  EXPECT_EQ(r.conflicting_tx_id->bytes, mine.tx_id.bytes);
  std::string out = logs.take();
  const auto told = lines_with(out, kConflict);
  ASSERT_EQ(told.size(), 1u) << out;
  EXPECT_EQ(field_of(told[0], "held_by_a_peer"), "false");
  EXPECT_TRUE(lines_with(out, kBegins).empty()) << out;

  LogCapture again;
  k.shows({rival.tx_id});
  k.loop->watch_disagreement();
  const HealthSignal s = k.agreement();
  EXPECT_EQ(s.color, "red");
  EXPECT_TRUE(s.detail.starts_with("this node disagrees with its peers: 1 vertices they hold are refused here, first " +
                                   rival.tx_id.to_hex()))
      << s.detail;
  out = again.take();
  EXPECT_EQ(lines_with(out, kBegins).size(), 1u) << out;
}

// The signed vertices that descend from a refused spend are counted when a peer's tips name the
// last of them, and each answers the parent it was refused with; an unsigned child answers its
// refused parent too, and is not counted.
TEST(PeerAgreementDescendants, SignedDescendantsAreCountedAndEachAnswersItsRefusedParent) {
  for (const bool shown_first : {true, false}) {
    SCOPED_TRACE(shown_first ? "the tips named before the vertices came" : "the tips named after");
    AgreementLoop k;
    LoopWorld& w = k.w;
    const Nonce n = w.world.nonce_of(w.key(1).id);
    const std::vector<TxId> tips = w.world.tips();
    const Transaction mine = w.transfer_tx(1, n, kGenesisTs + 20, tips);
    const Transaction rival = w.transfer_tx(1, n, kGenesisTs + 20, tips, 2'000);
    const Transaction child =
        w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 21, std::vector<TxId>{rival.tx_id});
    const Transaction grandchild =
        w.transfer_tx(3, w.world.nonce_of(w.key(3).id), kGenesisTs + 22, std::vector<TxId>{child.tx_id});
    const Transaction unsigned_child = k.keyless(9, {rival.tx_id}, kGenesisTs + 23);
    k.wallet(mine);
    if (shown_first) k.shows({grandchild.tx_id, unsigned_child.tx_id});
    for (const Transaction* t : {&grandchild, &rival, &child, &unsigned_child}) k.peer(*t);
    if (!shown_first) k.shows({grandchild.tx_id, unsigned_child.tx_id});

    const struct {
      const Transaction* tx;
      const Transaction* parent;
    } rows[] = {{&child, &rival}, {&grandchild, &child}, {&unsigned_child, &rival}};
    for (const auto& row : rows) {
      const RpcTransactionStatus st = k.status(row.tx->tx_id);
      EXPECT_EQ(st.status, "refused");
      ASSERT_TRUE(st.refused_parent) << row.tx->tx_id.to_hex();
      EXPECT_EQ(st.refused_parent->bytes, row.parent->tx_id.bytes);
    }
    const HealthSignal s = k.agreement();
    EXPECT_EQ(s.color, "red");
    EXPECT_TRUE(s.detail.starts_with("this node disagrees with its peers: 3 vertices they hold are refused here, first " +
                                     rival.tx_id.to_hex()))
        << s.detail;
  }
}

// A restart forgets this run's memory, not the store's: the rival spend a peer's back-fill answer
// carries after the restart names the transaction applied in its place and counts, as do its
// descendants.
TEST(PeerAgreementRestart, ADivisionCountsAndNamesItsConflictAfterARestart) {
  AgreementLoop k;
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const std::vector<TxId> tips = w.world.tips();
  const Transaction mine = w.transfer_tx(1, n, kGenesisTs + 20, tips);
  const Transaction rival = w.transfer_tx(1, n, kGenesisTs + 20, tips, 2'000);
  const Transaction child =
      w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 21, std::vector<TxId>{rival.tx_id});
  k.wallet(mine);
  // Later applies of the account, so that the spend is not the last thing the loop did.
  for (Nonce later = n + 1; later < n + 4; ++later) k.wallet(w.transfer_tx(1, later, kGenesisTs + 20 + later, {}));
  k.restart();
  k.shows({rival.tx_id, child.tx_id});
  k.peer(rival);
  k.peer(child);
  const RpcTransactionStatus r = k.status(rival.tx_id);
  ASSERT_TRUE(r.conflicting_tx_id);
  EXPECT_EQ(r.conflicting_tx_id->bytes, mine.tx_id.bytes);
  const HealthSignal s = k.agreement();
  EXPECT_EQ(s.color, "red");
  EXPECT_TRUE(s.detail.starts_with("this node disagrees with its peers: 2 vertices they hold are refused here"))
      << s.detail;
}

// The index the conflict is named from is the store's own: built from a walk of the stored
// vertices it is the index the applies wrote, entry for entry, and it names every stored
// vertex's sender and nonce; a refused spend leaves nothing in it.
TEST(PeerAgreementRestart, TheAppliedNonceIndexBuiltFromTheStoreIsTheOneTheAppliesWrote) {
  AgreementLoop k;
  LoopWorld& w = k.w;
  std::mt19937 rng(117);
  std::vector<Nonce> first, next;
  for (std::size_t i = 0; i < 4; ++i) first.push_back(w.world.nonce_of(w.key(i).id));
  next = first;
  for (int i = 0; i < 16; ++i) {
    const std::size_t from = rng() % next.size();
    const Transaction t = w.transfer_tx(from, next[from], kGenesisTs + 20 + i, {}, 100 + rng() % 900);
    // Now and then a rival of the sender's last spend, refused.
    if (next[from] > first[from] && rng() % 3 == 0) k.peer(w.transfer_tx(from, next[from] - 1, kGenesisTs + 20 + i, {}, 7));
    k.wallet(t);
    ASSERT_TRUE(w.stored(t.tx_id));
    ++next[from];
  }
  state::StateDb& db = *w.world.db;
  const auto scan = [&] {
    std::vector<std::tuple<AccountId, Nonce, TxId>> out;
    EXPECT_TRUE(state::scan_applied_nonces(db, [&](const state::AppliedNonce& e) {
      out.emplace_back(e.sender, e.nonce, e.id);
      return true;
    }));
    return out;
  };
  const auto written = scan();
  // A walk of the stored vertices: the smallest id of each sender and nonce.
  std::map<std::pair<AccountId, Nonce>, TxId> walked;
  auto all = db.load_all_vertices();
  ASSERT_TRUE(all);
  for (const dag::Vertex& v : *all) {
    const auto key = std::pair{v.transaction.from, v.transaction.nonce};
    if (auto [it, fresh] = walked.emplace(key, v.transaction.tx_id); !fresh) it->second = std::min(it->second, v.transaction.tx_id);
  }
  std::vector<std::tuple<AccountId, Nonce, TxId>> expected;
  for (const auto& [key, id] : walked) expected.emplace_back(key.first, key.second, id);
  EXPECT_EQ(written, expected);
  ASSERT_TRUE(state::clear_index(db, state::Tree::applied_nonces));
  EXPECT_FALSE(*state::applied_nonces_built(db));
  EXPECT_FALSE(*state::applied_for_nonce(db, w.key(0).id, 0));
  ASSERT_TRUE(state::ensure_applied_nonces(db));
  EXPECT_EQ(scan(), written);
}

// A store an older binary stored vertices in after this one had built the index (a downgrade and
// back) holds a mark with entries missing behind it: it is built again at start, not taken as
// built, so the spends that binary applied still name what a rival conflicts with.
TEST(PeerAgreementRestart, AStoreAnOlderBinaryWroteAfterTheIndexIsBuiltAgain) {
  AgreementLoop k;
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const Transaction first = w.transfer_tx(1, n, kGenesisTs + 20, {});
  const Transaction later = w.transfer_tx(1, n + 1, kGenesisTs + 21, {});
  k.wallet(first);
  k.wallet(later);
  ASSERT_TRUE(w.stored(later.tx_id));
  state::StateDb& db = *w.world.db;
  ASSERT_TRUE(*state::applied_nonces_built(db));
  // What such a binary leaves: `later` stored (the depth index counts it), nothing filed here.
  Bytes key(later.from.bytes.begin(), later.from.bytes.end());
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(later.nonce) >> shift));
  const auto mark = db.get(state::Tree::applied_nonces, state::ByteView{});
  ASSERT_TRUE(mark && *mark);
  ASSERT_TRUE(state::raw_store(db).remove(state::Tree::applied_nonces, key));
  // The mark as it stood before `later` was stored (a count of what was filed).
  if (Bytes behind = **mark; behind.size() == 8) {
    ASSERT_NE(behind.back(), 0);
    --behind.back();
    ASSERT_TRUE(state::raw_store(db).insert(state::Tree::applied_nonces, state::ByteView{}, behind));
  }
  EXPECT_FALSE(*state::applied_nonces_built(db));
  ASSERT_TRUE(state::ensure_applied_nonces(db));
  EXPECT_TRUE(*state::applied_nonces_built(db));
  const auto named = state::applied_for_nonce(db, later.from, later.nonce);
  ASSERT_TRUE(named && *named);
  EXPECT_EQ(**named, later.tx_id);
  EXPECT_EQ(**state::applied_for_nonce(db, first.from, first.nonce), first.tx_id);
}

// A flood of unsigned children of a refused spend from one source costs that source as any
// refused vertex does (it is cut by its budget), and takes only its own share of the refused set
// and of the register: the spend stays refused, named and counted.
TEST(PeerAgreementFlood, AFloodOfChildrenOfARefusedSpendIsChargedAndCannotPushItOut) {
  AgreementLoop k(64);
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const std::vector<TxId> tips = w.world.tips();
  const Transaction mine = w.transfer_tx(1, n, kGenesisTs + 20, tips);
  const Transaction rival = w.transfer_tx(1, n, kGenesisTs + 20, tips, 2'000);
  k.wallet(mine);
  k.peer(rival);
  k.shows({rival.tx_id});
  ASSERT_TRUE(k.refused_ids->refused(rival.tx_id));
  const std::string flooder = "12D3KooWflooder";
  LogCapture logs;
  std::size_t cut = 0;
  for (int i = 0; i < 3 * 64; ++i) {
    Transaction c = k.keyless(static_cast<std::uint8_t>(i), {rival.tx_id}, kGenesisTs + 30);
    c.from.bytes[30] = static_cast<std::uint8_t>(i >> 8);
    c.tx_id = c.compute_tx_id();
    k.peer(c, flooder, "10.9.0.0/16");
    cut += disconnects_of(w, flooder);
  }
  (void)logs.take();
  EXPECT_TRUE(k.refused_ids->refused(rival.tx_id));
  const auto e = k.refused->find(rival.tx_id);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->applied_in_place);
  EXPECT_EQ(*e->applied_in_place, mine.tx_id);
  EXPECT_LE(k.refused_ids->size(), 64u);
  EXPECT_EQ(k.agreement().color, "red");
  EXPECT_GE(w.budget->rejections(flooder), w.budget->limit());
  EXPECT_GT(cut, 0u);
}

}  // namespace
}  // namespace peer_agreement_cases
}  // namespace tesmir::node::test
