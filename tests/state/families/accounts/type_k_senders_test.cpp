// The senders' index of pending Type-K sends against the strict walk of every record it
// replaces in the account view: random histories on the development genesis (protected
// transfers, kills, records planted in either status or rewritten under another sender), with
// a bracket rolled back, a restart and a store written before the index existed; a row that
// does not read; and a process killed at a random write. After every step each sender's sends
// read through the index are the walk's, and no read fell back to the walk.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>

#include "core/actions/accounts.hpp"
#include "core/actions/transfer.hpp"
#include "state/db_trees.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/offers/type_k_senders.hpp"

namespace tesmir::engine::testing {
namespace {
namespace type_k_senders_cases {

std::vector<Bytes> encoded(const std::vector<records::TypeKRecord>& rs) {
  std::vector<Bytes> out;
  for (const auto& r : rs) out.push_back(records::encode_type_k_record(r));
  return out;
}

// What the view read before the index: every record walked, the sender's kept.
std::vector<Bytes> walked_sends_of(const state::StateDb& db, const AccountId& sender) {
  auto all = state::load_type_k_pending_sends(db);
  EXPECT_TRUE(all) << all.error().message();
  std::vector<records::TypeKRecord> mine;
  if (all)
    for (const auto& r : *all)
      if (r.sender == sender) mine.push_back(r);
  return encoded(mine);
}

// Every sender's indexed sends are the walk's; answers how many there were.
std::size_t expect_index_is_the_walk(const state::StateDb& db, const std::vector<AccountId>& senders) {
  std::size_t n = 0;
  for (const AccountId& a : senders) {
    auto kept = state::pending_type_k_sends_of(db, a);
    EXPECT_TRUE(kept) << kept.error().message();
    if (!kept) return n;
    EXPECT_EQ(encoded(*kept), walked_sends_of(db, a)) << a.to_b58();
    n += kept->size();
  }
  return n;
}

records::TypeKRecord planted(std::mt19937_64& rng, const std::vector<AccountId>& senders) {
  records::TypeKRecord r;
  r.record_id.fill(0x5a);
  r.record_id[0] = static_cast<std::uint8_t>(rng() % 40);  // a small pool: rows are rewritten
  r.sender = senders[rng() % senders.size()];
  r.recipient = senders[rng() % senders.size()];
  r.amount_velkins = 1 + rng() % 5'000;
  r.created_at = 100 + rng() % 100;
  r.settle_at = r.created_at + rng() % 1'000;
  r.status = rng() % 3 == 0 ? records::TypeKStatus::Killed : records::TypeKStatus::Pending;
  return r;
}

// Writes `r` through the store's writer in the open bracket; the pending value it adds or
// takes away comes from or goes to the first key's account, so the supply stays whole.
void plant(World& w, const records::TypeKRecord& r) {
  auto pending_of = [](const std::optional<records::TypeKRecord>& x) -> Balance {
    return x && x->status == records::TypeKStatus::Pending ? x->amount_velkins : 0;
  };
  const auto prior = state::get_type_k_pending_send(*w.db, r.record_id);
  ASSERT_TRUE(prior);
  auto a = w.db->get_account(w.keys[0].id);
  ASSERT_TRUE(a && *a);
  records::Account payer = **a;
  payer.balance = payer.balance + pending_of(*prior) - pending_of(r);
  ASSERT_TRUE(w.db->put_account(payer));
  ASSERT_TRUE(state::put_type_k_pending_send(*w.db, r));
}

void drop_index(state::StateDb& db) {
  auto rows = db.scan_prefix_collect(state::Tree::type_k_by_sender, {});
  ASSERT_TRUE(rows);
  for (const auto& [k, v] : *rows) ASSERT_TRUE(state::raw_store(db).remove(state::Tree::type_k_by_sender, k));
}

TEST(RpcScaleTypeKSenders, IndexedSendsAreTheWalkOverRandomHistories) {
  for (std::uint64_t seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    World w;
    ASSERT_GE(w.keys.size(), 4u);
    std::vector<AccountId> senders;
    for (const auto& k : w.keys) senders.push_back(k.id);
    senders.push_back(AccountId{Bytes32{0x77}});  // never sends
    ASSERT_TRUE(state::ensure_type_k_sender_index(*w.db));  // as the node's start-up does
    const std::uint64_t walks = state::type_k_sender_walks(*w.db);

    Timestamp now = kGenesisTs + 20;
    std::optional<std::vector<TxId>> parents;
    auto send = [&](const DevKey& from, Action a) {
      now += 1;
      const Transaction tx = w.tx(from, {std::move(a)}, now, parents);
      if (apply_transaction(*w.engine, tx)) parents = std::vector<TxId>{tx.tx_id};
      return tx.tx_id;
    };
    for (std::size_t i = 0; i + 1 < w.keys.size(); ++i) send(w.keys[i], Action(TypeKConfigure{true, 3'600}));
    std::vector<Bytes32> made;
    std::size_t seen = 0;
    for (int i = 0; i < 150; ++i) {
      const DevKey& from = w.keys[rng() % w.keys.size()];
      switch (rng() % 5) {
        case 0:
        case 1: {
          Transfer t;
          t.to = w.keys[rng() % w.keys.size()].id;
          t.amount = 1 + rng() % 10'000;
          made.push_back(state::type_k_record_id(send(from, Action(std::move(t))), 0));
          break;
        }
        case 2:
          if (!made.empty()) send(from, Action(TypeKKill{made[rng() % made.size()]}));
          break;
        default: {
          // Written by the store's writer, as the verbs write it, in a bracket that commits.
          ASSERT_TRUE(w.db->begin_atomic());
          plant(w, planted(rng, senders));
          ASSERT_TRUE(w.db->commit_atomic());
          w.engine->supply_tracker.forget();
          break;
        }
      }
      seen += expect_index_is_the_walk(*w.db, senders);
      if (::testing::Test::HasFailure()) return;

      if (i == 50) {
        ASSERT_TRUE(w.db->begin_atomic());
        for (int j = 0; j < 10; ++j) plant(w, planted(rng, senders));
        ASSERT_TRUE(w.db->rollback_atomic());
        expect_index_is_the_walk(*w.db, senders);
      }
      if (i == 80) {
        w.close();
        w.open();
        expect_index_is_the_walk(*w.db, senders);
      }
      if (i == 110) {
        // A store written before the index: the reads walk, counted, until the next write
        // builds it in its bracket.
        drop_index(*w.db);
        ASSERT_FALSE(*state::type_k_sender_index_built(*w.db));
        const std::uint64_t before = state::type_k_sender_walks(*w.db);
        expect_index_is_the_walk(*w.db, senders);
        EXPECT_EQ(state::type_k_sender_walks(*w.db), before + senders.size());
        ASSERT_TRUE(w.db->begin_atomic());
        plant(w, planted(rng, senders));
        ASSERT_TRUE(w.db->commit_atomic());
        w.engine->supply_tracker.forget();
        ASSERT_TRUE(*state::type_k_sender_index_built(*w.db));
        expect_index_is_the_walk(*w.db, senders);
      }
    }
    EXPECT_EQ(state::type_k_sender_walks(*w.db), walks + senders.size()) << "a read walked the records";
    EXPECT_GT(seen, 300u) << "the histories held pending sends";
  }
}

TEST(RpcScaleTypeKSenders, ARowThatDoesNotReadFailsTheReadAsTheWalk) {
  World w;
  std::mt19937_64 rng(3);
  const std::vector<AccountId> senders{w.keys[0].id, w.keys[1].id};
  ASSERT_TRUE(w.db->begin_atomic());
  for (int i = 0; i < 6; ++i) plant(w, planted(rng, senders));
  ASSERT_TRUE(w.db->commit_atomic());
  w.engine->supply_tracker.forget();
  // Bytes no record reads as, under one key and under a key of the wrong length.
  for (const Bytes& key : {Bytes(32, 0x5a), Bytes(31, 0x01)}) {
    SCOPED_TRACE(key.size());
    const auto prior = w.db->get(state::Tree::type_k_pending_sends, key).value();
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->journaled_put(state::Tree::type_k_pending_sends, key, Bytes{1, 2, 3}));
    std::optional<state::ByteView> before;
    if (prior) before = state::ByteView(*prior);
    ASSERT_TRUE(state::refile_type_k_sender(*w.db, key, before, state::ByteView(Bytes{1, 2, 3})));
    ASSERT_TRUE(w.db->commit_atomic());
    const auto walked = state::load_type_k_pending_sends(*w.db);
    ASSERT_FALSE(walked);
    for (const AccountId& a : {senders[0], AccountId{Bytes32{0x77}}}) {
      const auto kept = state::pending_type_k_sends_of(*w.db, a);
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().message(), walked.error().message());
    }
    // Written again as a record (or taken away), the row reads and so does every sender.
    ASSERT_TRUE(w.db->begin_atomic());
    if (key.size() == 32) {
      auto r = planted(rng, senders);
      r.record_id = Bytes32{};
      std::copy(key.begin(), key.end(), r.record_id.begin());
      r.status = records::TypeKStatus::Killed;  // no value: the bytes it replaces held none
      ASSERT_TRUE(state::put_type_k_pending_send(*w.db, r));
    } else {
      ASSERT_TRUE(w.db->journaled_remove(state::Tree::type_k_pending_sends, key));
      ASSERT_TRUE(state::refile_type_k_sender(*w.db, key, state::ByteView(Bytes{1, 2, 3}), std::nullopt));
    }
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
    expect_index_is_the_walk(*w.db, {senders[0], senders[1], AccountId{Bytes32{0x77}}});
  }
}

// The child: opens the store and writes sends in brackets (most committed, some rolled back)
// until it kills itself at a random write, inside a bracket as often as not. It is this test
// binary run again; the store and the seed reach it through the environment.
constexpr const char* kDirVar = "TESMIR_TYPE_K_KILL_STORE";
constexpr const char* kSeedVar = "TESMIR_TYPE_K_KILL_SEED";
const std::vector<AccountId> kSenders{AccountId{Bytes32{0x11}}, AccountId{Bytes32{0x22}}, AccountId{Bytes32{0x33}}};

[[noreturn]] void write_until_killed(const std::string& dir, unsigned seed) {
  std::mt19937_64 rng(seed);
  const int kill_at = static_cast<int>(seed % 200);
  auto opened = state::StateDb::open(dir);
  if (!opened) std::abort();
  auto& db = **opened;
  for (int w = 0;; ++w) {
    if (w % 8 == 0 && !db.begin_atomic()) std::abort();
    if (w == kill_at) std::raise(SIGKILL);
    if (!state::put_type_k_pending_send(db, planted(rng, kSenders))) std::abort();
    if (w % 8 == 7 && (rng() % 4 == 0 ? !db.rollback_atomic() : !db.commit_atomic())) std::abort();
  }
}

TEST(RpcScaleTypeKSenders, TheIndexHoldsAfterAKillAtAnyWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* in_child = std::getenv(kDirVar);
  std::optional<genesis::testing::ScratchDir> dir;
  if (!in_child) {
    dir.emplace();
    auto db = state::StateDb::open(dir->path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(state::ensure_type_k_sender_index(**db));
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 pick(seed);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (!in_child) {
      setenv(kDirVar, dir->path.c_str(), 1);
      setenv(kSeedVar, std::to_string(pick()).c_str(), 1);
    }
    EXPECT_EXIT(write_until_killed(std::getenv(kDirVar),
                                   static_cast<unsigned>(std::strtoul(std::getenv(kSeedVar), nullptr, 10))),
                ::testing::KilledBySignal(SIGKILL), "");
    if (in_child) continue;
    unsetenv(kDirVar);
    unsetenv(kSeedVar);
    auto db = state::StateDb::open(dir->path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(*state::type_k_sender_index_built(**db));
    expect_index_is_the_walk(**db, kSenders);
  }
}

}  // namespace type_k_senders_cases
}  // namespace
}  // namespace tesmir::engine::testing
