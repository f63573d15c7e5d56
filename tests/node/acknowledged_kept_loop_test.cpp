// The apply loop's kept queue and its file, and what it refuses: one entry per transaction and
// none for a stored vertex, peers within their share, what is kept on disk before any stop and
// through a start that meets the fault again, and each refusal answered with its text.
#include <gtest/gtest.h>

#include <chrono>

#include "core/json/codec.hpp"
#include "core/refusals/refused_transactions.hpp"
#include "node/apply_fixture.hpp"
#include "node/kept_file_view.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "state/store_health.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPeer = "12D3KooWkeptpeer";

// Every read of `trees` fails, as a disk whose table files went bad does.
state::StoreFault failing_reads_of(std::vector<state::Tree> trees) {
  return state::StoreFault{{}, [trees](state::Tree t, state::ByteView) -> std::optional<std::string> {
                             if (std::find(trees.begin(), trees.end(), t) == trees.end()) return std::nullopt;
                             return std::string("IO error: While pread offset 0 len 9: /srv/data/000042.sst: Input/output error");
                           }};
}

// A loop with a kept file and a register of refusals, on a clock of the test's own.
struct KeptLoop {
  tesmir::test::TempDir dir{tesmir::test::kMemoryBacked, "acknowledged-kept"};
  fs::path file = dir.path / "kept-transactions.bin";
  LoopWorld w;
  std::shared_ptr<RefusedTransactions> refused = std::make_shared<RefusedTransactions>();
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::function<void(ApplyLoopContext&)> edit;
  std::unique_ptr<ApplyLoop> loop;

  explicit KeptLoop(std::function<void(ApplyLoopContext&)> e = {}) : edit(std::move(e)) { start(); }
  // A new loop on the same store and file, the old one dropped without a stop: what the next
  // start after a kill has.
  void start() {
    loop.reset();
    ApplyLoopContext c = w.context();
    c.held_now = [this] { return now; };
    c.kept_file = file;
    c.refused = refused;
    if (edit) edit(c);
    loop = std::make_unique<ApplyLoop>(std::move(c));
  }
  void fail(std::vector<state::Tree> trees) { w.world.db->set_store_fault(failing_reads_of(std::move(trees))); }
  void heal() { w.world.db->set_store_fault({}); }
  void retry() {
    now += 5s;
    loop->retry_kept();
    loop->settle();
  }
  void wallet(const Transaction& tx) { loop->process(tx, std::nullopt, false, nullptr); }
  void peer(const Transaction& tx) { loop->process(tx, VertexOrigin{kPeer, "127.0.0.0/16"}, false, nullptr); }
  state::StoreHealth& health() { return w.world.db->store_health(); }
  std::string status(const TxId& id) { return rpc::get_transaction_status(*w.world.db, id.to_hex(), refused.get())->status; }
};


// A transaction sent again while it is kept, from a wallet or relayed by a peer, is kept once;
// a copy of a vertex the node stores is never kept, whoever sends it.
TEST(AcknowledgedKeptOnce, ACopyOfAKeptOrAStoredTransactionIsNotKeptAgain) {
  KeptLoop k;
  LoopWorld& w = k.w;
  const Transaction stored = w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 20);
  k.wallet(stored);
  k.loop->settle();
  ASSERT_TRUE(w.stored(stored.tx_id));
  k.fail({state::Tree::accounts});
  const Transaction kept = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 21);
  for (int i = 0; i < 3; ++i) {
    k.wallet(kept);
    k.peer(kept);
    k.wallet(stored);
    k.peer(stored);
  }
  EXPECT_EQ(k.loop->kept_len(), 1u);
  k.loop->sync_kept_file();
  EXPECT_EQ(ids_kept_in(k.file), std::vector<TxId>{kept.tx_id});
  EXPECT_EQ(w.budget->rejections(kPeer), 0u);
  k.heal();
  k.retry();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_TRUE(w.stored(kept.tx_id));
}

// Whether a vertex is stored may itself be unreadable: a peer's is then dropped without a charge
// (the peer can send it again; kept, a replaying peer would fill the queue with copies of what
// is stored), and a wallet's is kept and applied once the store answers.
TEST(AcknowledgedKeptOnce, APeersVertexWhoseCopyCannotBeReadIsDroppedUnchargedAndAWalletsIsKept) {
  KeptLoop k;
  LoopWorld& w = k.w;
  const Transaction relayed = w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 20);
  const Transaction own = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 21);
  k.fail({state::Tree::accounts, state::Tree::vertices});
  k.peer(relayed);
  EXPECT_EQ(k.loop->kept_len(), 0u);
  k.wallet(own);
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_EQ(w.budget->rejections(kPeer), 0u);
  EXPECT_FALSE(k.health().gave_up_on(own.tx_id.bytes));
  k.heal();
  k.retry();
  EXPECT_TRUE(w.stored(own.tx_id));
  EXPECT_FALSE(w.stored(relayed.tx_id));
}

// Peers' vertices take at most half of the bound: what peers send during a fault never pushes
// out a wallet's transaction, which the bound would otherwise let go of first, being the newest.
TEST(AcknowledgedKeptOnce, PeersVerticesTakeAtMostHalfOfTheBound) {
  KeptLoop k([](ApplyLoopContext& c) { c.kept_max = 4; });
  LoopWorld& w = k.w;
  k.fail({state::Tree::accounts});
  std::vector<Transaction> relayed, own;
  for (std::size_t i = 0; i < 3; ++i) relayed.push_back(w.transfer_tx(i, w.world.nonce_of(w.key(i).id), kGenesisTs + 20));
  for (std::size_t i = 3; i < 6; ++i) own.push_back(w.transfer_tx(i, w.world.nonce_of(w.key(i).id), kGenesisTs + 20));
  for (const auto& tx : relayed) k.peer(tx);
  EXPECT_EQ(k.loop->kept_len(), 2u);
  EXPECT_TRUE(k.health().gave_up_on(relayed[2].tx_id.bytes));
  k.wallet(own[0]);
  k.wallet(own[1]);
  EXPECT_EQ(k.loop->kept_len(), 4u);
  EXPECT_FALSE(k.health().gave_up_on(own[1].tx_id.bytes));
  // The whole bound is taken now: the next one is let go, and said so.
  k.wallet(own[2]);
  EXPECT_EQ(k.loop->kept_len(), 4u);
  EXPECT_TRUE(k.health().gave_up_on(own[2].tx_id.bytes));
  k.heal();
}

// What is kept is on disk once the pass that kept it has synced it, before any stop; a start
// that meets the fault again keeps every record until its transaction applies, so a kill at
// any of these points loses nothing the node acknowledged.
TEST(AcknowledgedKeptKill, WhatIsKeptIsOnDiskBeforeAnyStopAndAStartThatMeetsTheFaultKeepsIt) {
  KeptLoop k;
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const Transaction first = w.transfer_tx(1, n, kGenesisTs + 20);
  const Transaction second = w.transfer_tx(1, n + 1, kGenesisTs + 21, std::vector<TxId>{first.tx_id});
  k.fail({state::Tree::accounts});
  k.wallet(first);
  k.peer(second);
  k.loop->sync_kept_file();
  const std::vector<TxId> both{first.tx_id, second.tx_id};
  EXPECT_EQ(ids_kept_in(k.file), both);
  // Killed, and started while the store still fails: kept again, and still on disk.
  k.start();
  k.loop->take_up_kept_file();
  EXPECT_EQ(k.loop->kept_len(), 2u);
  EXPECT_EQ(ids_kept_in(k.file), both);
  // Killed again, and started once the store answers: applied, in order, and then removed.
  k.heal();
  k.start();
  k.loop->take_up_kept_file();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_TRUE(w.stored(first.tx_id));
  EXPECT_TRUE(w.stored(second.tx_id));
  EXPECT_EQ(w.world.nonce_of(w.key(1).id), n + 2);
  EXPECT_TRUE(ids_kept_in(k.file).empty());
}

// The register on its own: the latest refusals within its bound, repeats counted with the peers
// that offered them (a few), and an entry gone once its transaction applies.
TEST(AcknowledgedKeptRefused, TheRegisterKeepsTheLatestRefusalsAndWhoOfferedThem) {
  RefusedTransactions r(3);
  std::int64_t clock = 1'789'040'100;
  r.set_wall_clock([&] { return clock; });
  const auto id = [](std::uint8_t b) {
    TxId t;
    t.bytes.fill(b);
    return t;
  };
  using O = RefusedTransactions::Origin;
  const auto refusal = [](TxId t, O origin, std::string peer, std::string text) {
    RefusedTransactions::Refusal f;
    f.id = t;
    f.origin = origin;
    f.peer = std::move(peer);
    f.kind = "InvalidNonce";
    f.text = std::move(text);
    return f;
  };
  for (std::uint8_t b = 1; b <= 3; ++b) r.record(refusal(id(b), O::wallet, {}, "refused " + std::to_string(b)));
  clock += 5;
  for (int p = 0; p < 6; ++p) r.record(refusal(id(1), O::peer, "peer-" + std::to_string(p % 5), "again"));
  // The 4th pushes out the one refused longest ago: the 2nd (the 1st was refused again since).
  r.record(refusal(id(4), O::wallet, "peer-x", "unknown parent"));
  EXPECT_EQ(r.size(), 3u);
  EXPECT_FALSE(r.find(id(2)));
  const auto e = r.find(id(1));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->from_wallet);
  EXPECT_TRUE(e->from_peer);
  EXPECT_EQ(e->times, 7u);
  EXPECT_EQ(e->peers, (std::vector<std::string>{"peer-0", "peer-1", "peer-2", "peer-3"}));
  EXPECT_EQ(e->text, "again");
  EXPECT_EQ(e->since, 1'789'040'100);
  EXPECT_EQ(e->last, 1'789'040'105);
  EXPECT_EQ(r.latest(2).front().id, id(4));
  EXPECT_TRUE(r.forget(id(1)));
  EXPECT_FALSE(r.find(id(1)));
  EXPECT_EQ(r.recorded(), 10u);
  // A text past the bound is kept cut, at a character's end.
  r.record(refusal(id(5), O::wallet, {}, std::string(RefusedTransactions::kMaxText - 1, 'a') + "\u00e9"));
  EXPECT_EQ(r.find(id(5))->text.size(), RefusedTransactions::kMaxText - 1);
}

// What peers offer never pushes out a wallet's answer: at the bound a peer's refusal takes the
// place of the oldest refusal of peers alone, or of none; a wallet's takes the oldest of all. A
// peer showing it holds a vertex refused here keeps its entry current.
TEST(AcknowledgedKeptRefused, PeersRefusalsNeverPushOutAWalletsAnswer) {
  RefusedTransactions r(3);
  std::int64_t clock = 1'789'040'100;
  r.set_wall_clock([&] { return clock; });
  const auto id = [](std::uint8_t b) {
    TxId t;
    t.bytes.fill(b);
    return t;
  };
  using O = RefusedTransactions::Origin;
  const auto refusal = [](TxId t, O origin) {
    RefusedTransactions::Refusal f;
    f.id = t;
    f.origin = origin;
    f.peer = origin == O::peer ? "peer-a" : "";
    f.kind = "InvalidNonce";
    f.text = "refused";
    return f;
  };
  r.record(refusal(id(1), O::wallet));
  r.record(refusal(id(2), O::peer));
  r.record(refusal(id(3), O::wallet));
  for (std::uint8_t b = 10; b < 20; ++b) r.record(refusal(id(b), O::peer));  // a flood of peers' refusals
  EXPECT_TRUE(r.find(id(1)));
  EXPECT_TRUE(r.find(id(3)));
  EXPECT_FALSE(r.find(id(2)));
  EXPECT_TRUE(r.find(id(19)));
  EXPECT_EQ(r.size(), 3u);
  r.record(refusal(id(4), O::wallet));  // the peer's goes first
  EXPECT_FALSE(r.find(id(19)));
  r.record(refusal(id(20), O::peer));  // nothing of peers alone is left: not kept
  EXPECT_FALSE(r.find(id(20)));
  r.record(refusal(id(5), O::wallet));  // a wallet's takes the oldest
  EXPECT_FALSE(r.find(id(1)));
  EXPECT_TRUE(r.find(id(3)) && r.find(id(4)) && r.find(id(5)));

  clock += 100;
  const TxId shown[] = {id(3), id(9)};
  r.shown(shown, "peer-b", "127.0.0.0/16");
  EXPECT_EQ(r.find(id(3))->last_held, clock);
  EXPECT_EQ(r.find(id(3))->peers, (std::vector<std::string>{"peer-b"}));
  EXPECT_FALSE(r.find(id(9)));
}

// Each transaction the apply refuses for what it is (from a wallet or a peer) is answered
// "refused" with the refusal's text; a copy of a stored vertex, one kept for the store's fault
// and a peer's vertex held for its parent are not refusals, and answer as before. Only a
// refused answer carries the new member.
TEST(AcknowledgedKeptRefused, WhatTheApplyRefusesIsAnsweredRefusedWithItsText) {
  KeptLoop k;
  LoopWorld& w = k.w;
  const Transaction stored = w.transfer_tx(0, w.world.nonce_of(w.key(0).id), kGenesisTs + 20);
  k.wallet(stored);
  k.loop->settle();
  const Transaction early = w.transfer_tx(1, w.world.nonce_of(w.key(1).id) + 5, kGenesisTs + 21);
  Transaction forged = w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 22);
  forged.tx_id.bytes[0] ^= 1;
  TxId missing;
  missing.bytes.fill(0x5a);
  const Transaction orphan = w.transfer_tx(3, w.world.nonce_of(w.key(3).id), kGenesisTs + 23, std::vector<TxId>{missing});
  const Transaction kept = w.transfer_tx(4, w.world.nonce_of(w.key(4).id), kGenesisTs + 24);
  k.wallet(early);
  k.peer(forged);
  k.peer(stored);
  k.peer(orphan);
  ASSERT_EQ(k.loop->held().len(), 1u);
  k.fail({state::Tree::accounts});
  k.wallet(kept);
  ASSERT_EQ(k.loop->kept_len(), 1u);
  k.heal();

  const struct {
    const char* name;
    const Transaction& tx;
    std::string status;
    std::string refusal;  // its start
  } rows[] = {
      {"a wallet's nonce ahead of the account", early, "refused", "invalid nonce"},
      {"a peer's vertex whose id is not its body's", forged, "refused", "invalid signature"},
      {"a copy of a stored vertex", stored, "applied", ""},
      {"a peer's vertex held for its parent", orphan, "unknown", ""},
      {"a wallet's kept for the store's fault", kept, "unknown", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = rpc::get_transaction_status(*w.world.db, row.tx.tx_id.to_hex(), k.refused.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status);
    EXPECT_EQ(answer->refusal.has_value(), !row.refusal.empty());
    if (answer->refusal) {
      EXPECT_TRUE(answer->refusal->starts_with(row.refusal)) << *answer->refusal;
    }
    const std::string json = json::encode(*answer);
    EXPECT_EQ(json.find("\"refusal\":") != std::string::npos, !row.refusal.empty()) << json;
  }
  const auto early_entry = k.refused->find(early.tx_id);
  ASSERT_TRUE(early_entry);
  EXPECT_TRUE(early_entry->from_wallet);
  EXPECT_EQ(early_entry->kind, "InvalidNonce");
  const auto forged_entry = k.refused->find(forged.tx_id);
  ASSERT_TRUE(forged_entry);
  EXPECT_TRUE(forged_entry->from_peer);
  EXPECT_EQ(forged_entry->peers, std::vector<std::string>{kPeer});
  EXPECT_EQ(k.refused->size(), 2u);
}

// Two transfers of one nonce, both acknowledged while the store failed and kept: once it
// answers the first applies and the second is refused, and that is answered with its text, by
// this run and, from the kept file, by the next.
TEST(AcknowledgedKeptRefused, AKeptTransactionRefusedAtApplyIsAnsweredSoAfterARestart) {
  KeptLoop k;
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const Transaction first = w.transfer_tx(1, n, kGenesisTs + 20);
  const Transaction rival = w.transfer_tx(1, n, kGenesisTs + 20, std::nullopt, 2'000);
  k.fail({state::Tree::accounts});
  k.wallet(first);
  k.wallet(rival);
  ASSERT_EQ(k.loop->kept_len(), 2u);
  k.heal();
  k.retry();
  k.loop->sync_kept_file();
  ASSERT_TRUE(w.stored(first.tx_id));
  EXPECT_EQ(k.status(rival.tx_id), "refused");
  const std::string text = k.refused->find(rival.tx_id)->text;
  EXPECT_TRUE(text.starts_with("invalid nonce")) << text;
  // It names the transaction that took its nonce, applied in the same group.
  const auto in_place = [&] {
    const auto s = rpc::get_transaction_status(*w.world.db, rival.tx_id.to_hex(), k.refused.get());
    return s && s->conflicting_tx_id ? std::optional<TxId>(TxId{s->conflicting_tx_id->bytes}) : std::nullopt;
  };
  EXPECT_EQ(in_place(), std::optional<TxId>(first.tx_id));
  // Refused is settled: its record is gone, and the next start does not try it again.
  EXPECT_TRUE(ids_kept_in(k.file).empty());

  // The next start has a register of its own, filled from the file.
  k.refused = std::make_shared<RefusedTransactions>();
  k.start();
  k.loop->take_up_kept_file();
  EXPECT_EQ(k.status(rival.tx_id), "refused");
  EXPECT_EQ(k.refused->find(rival.tx_id)->text, text);
  EXPECT_EQ(in_place(), std::optional<TxId>(first.tx_id));
  EXPECT_EQ(k.status(first.tx_id), "applied");
}

}  // namespace
}  // namespace tesmir::node::test
