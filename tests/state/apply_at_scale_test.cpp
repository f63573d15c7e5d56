// The state root's shortcuts at scale, each against a full recomputation: the enforced-meta
// text kept in chunks (any write, any snapshot), the account tree kept across rolled-back
// brackets instead of rebuilt, rows that are not keyed by their account, and the start-up
// build of both caches, and the tree kept across a clean restart.
#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "crypto/sha.hpp"
#include "state/db.hpp"
#include "state/db_impl.hpp"
#include "state/db_test_util.hpp"
#include "state/records/account.hpp"
#include "state/state_root_recomputed.hpp"

namespace tesmir::state {
namespace {
namespace apply_at_scale_cases {

using namespace dbtest;

// ------------------------------------------------------------------ the meta text

using recomputed::AccountReads;
Bytes flat(const std::map<Bytes, Bytes>& entries) { return recomputed::meta_text(entries); }
Bytes32 recomputed_root(const StateDb& db) { return recomputed::state_root(db); }

void expect_same(MetaText& text, const std::map<Bytes, Bytes>& ref, const std::string& where) {
  const Bytes laid = flat(ref);
  ASSERT_TRUE(text.well_formed()) << where;
  ASSERT_EQ(text.count(), ref.size()) << where;
  ASSERT_EQ(text.text_size(), laid.size()) << where;
  ASSERT_EQ(text.flat_text(), laid) << where;
  ASSERT_EQ(text.digest(), crypto::sha256(laid)) << where;
}

Bytes key_of(std::uint32_t n) {
  // Keys of several lengths sharing prefixes, so that a proper prefix sorts first.
  std::string k = "rl:tx:" + std::to_string(n);
  if (n % 7 == 0) k.push_back('\0');
  if (n % 11 == 0) k += "\xff";
  return Bytes(k.begin(), k.end());
}

// Random writes of every kind on a text big enough for many chunks: values patched in place,
// values that change length, new keys (below the first key too), removals of present and
// absent keys, now and then a value larger than a chunk. After each step the text is the
// map's text byte for byte; snapshots taken on the way keep the digest of their moment.
TEST(ApplyAtScaleMetaText, EveryKindOfWriteKeepsTheTextOfTheSortedEntries) {
  std::mt19937 rng(32);
  std::map<Bytes, Bytes> ref;
  MetaText text;
  // Loaded in key order, as from the store.
  for (std::uint32_t n = 0; n < 6000; ++n) ref[key_of(n * 3 + 1)] = Bytes(1 + n % 40, static_cast<std::uint8_t>(n));
  for (const auto& [k, val] : ref) text.append_sorted(k, val);
  expect_same(text, ref, "loaded");
  ASSERT_GT(text.chunk_count(), 4u);

  std::vector<std::pair<MetaText::Snapshot, Bytes32>> snapshots;
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t n = rng() % 20000;
    const Bytes k = rng() % 50 == 0 ? Bytes{} : key_of(n);  // the empty key sorts below all
    const unsigned op = rng() % 10;
    if (op < 3) {
      text.remove(k);
      ref.erase(k);
    } else {
      Bytes val;
      if (op == 3 && ref.count(k)) val = Bytes(ref[k].size(), static_cast<std::uint8_t>(rng()));  // same length
      else if (rng() % 400 == 0) val = Bytes(MetaText::kSplitAt + 100 + rng() % 5000, 0x5A);      // past a chunk
      else val = Bytes(rng() % 60, static_cast<std::uint8_t>(rng()));
      text.put(k, val);
      ref[k] = val;
    }
    if (step % 97 == 0) expect_same(text, ref, "step " + std::to_string(step));
    if (step % 500 == 0) snapshots.emplace_back(text.snapshot(), crypto::sha256(flat(ref)));
  }
  expect_same(text, ref, "end");
  for (const auto& [snap, digest] : snapshots) EXPECT_EQ(snap.digest(), digest);
  // Chunks stay about their size however the writes fell.
  EXPECT_LT(text.chunk_count(), 2 + text.text_size() / MetaText::kMergeBelow);

  // Emptied key by key, down to the tag and a zero count.
  while (!ref.empty()) {
    text.remove(ref.begin()->first);
    ref.erase(ref.begin());
  }
  expect_same(text, ref, "emptied");
  EXPECT_EQ(text.chunk_count(), 0u);
}

// ------------------------------------------------------------------ the account tree

records::Account account(std::uint32_t n, Balance balance) {
  records::Account a;
  for (int i = 0; i < 4; ++i) a.account_id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  a.account_id.bytes[31] = 0xC3;
  a.balance = balance;
  a.nonce = n;
  a.auth_policy = auth_policy::SingleSig{Bytes(64, static_cast<std::uint8_t>(n))};
  return a;
}

ParallelFor threads(unsigned count) {
  return [count](std::size_t n, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < count; ++t)
      ts.emplace_back([&] {
        for (std::size_t i; (i = next++) < n;) job(i);
      });
    for (auto& t : ts) t.join();
  };
}

constexpr std::uint32_t kAccounts = 250;

void seed_accounts(StateDb& db) {
  for (std::uint32_t n = 0; n < kAccounts; ++n) ASSERT_TRUE(db.put_account(account(n, 1000 + n)));
  ASSERT_TRUE(db.put_meta("chain_time_high_water", Bytes(8, 1)));
}

// A store at `dir` with the seeded accounts, their tree built and kept, closed.
void seed_and_keep(const fs::path& dir) {
  auto db = open_ok(dir);
  seed_accounts(*db);
  ASSERT_TRUE(db->compute_state_root());
  ASSERT_TRUE(db->save_account_tree_for_restart().value());
}

// Brackets that change existing accounts, create new ones and remove others, some computing
// the root inside the bracket as the driver does, are rolled back or committed at random.
// The cached tree is never dropped: after a rollback the next root reads back only the rows
// the bracket wrote, and every root equals one computed from nothing.
TEST(ApplyAtScaleAccountTree, RolledBackBracketsKeepTheTreeAndEveryRootIsAFullRecomputation) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  seed_accounts(*db);
  db->set_parallel(threads(3));
  ASSERT_EQ(db->compute_state_root().value(), recomputed_root(*db));
  AccountReads reads(*db);
  std::mt19937 rng(3232);
  std::uint32_t next_new = kAccounts;
  int rolled_back = 0;
  for (int round = 0; round < 90; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Bytes32 before = db->compute_state_root().value();
    reads.take();
    ASSERT_TRUE(db->begin_atomic());
    std::set<Bytes32> touched;
    const int writes = 1 + static_cast<int>(rng() % 5);
    for (int w = 0; w < writes; ++w) {
      const unsigned kind = rng() % 6;
      if (kind == 0) {
        const records::Account a = account(next_new++, 5);
        touched.insert(a.account_id.bytes);
        ASSERT_TRUE(db->put_account(a));
      } else if (kind == 1) {
        const AccountId id = account(rng() % next_new, 0).account_id;
        touched.insert(id.bytes);
        ASSERT_TRUE(db->journaled_remove(Tree::accounts, id.bytes));
      } else {
        auto a = db->get_account(account(rng() % next_new, 0).account_id).value();
        if (!a) continue;
        a->balance += 1 + rng() % 9;
        touched.insert(a->account_id.bytes);
        ASSERT_TRUE(db->put_account(*a));
      }
      if (rng() % 3 == 0) {
        ASSERT_EQ(db->compute_state_root().value(), recomputed_root(*db));
      }
    }
    if (rng() % 2 == 0) {
      ASSERT_TRUE(db->rollback_atomic());
      ++rolled_back;
      reads.take();
      const Bytes32 after = db->compute_state_root().value();
      EXPECT_LE(reads.take(), touched.size()) << "a rollback must not send the next root to every account";
      ASSERT_EQ(after, before);
    } else {
      ASSERT_TRUE(db->commit_atomic());
    }
    ASSERT_EQ(db->compute_state_root().value(), recomputed_root(*db));
  }
  EXPECT_GT(rolled_back, 25);
}

// A row keyed by something other than its account's id (as only a damaged or hand-edited
// store holds): no tree can follow it leaf by leaf, so while such a row is stored every root
// is the full walk's, and once it is gone the tree is kept again.
TEST(ApplyAtScaleAccountTree, RowsNotKeyedByTheirAccountAreWalkedUntilTheyGo) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  seed_accounts(*db);
  ASSERT_EQ(db->compute_state_root().value(), recomputed_root(*db));
  AccountReads reads(*db);
  struct Case {
    const char* what;
    Bytes key;
  };
  const Bytes32 stored_id = account(5, 0).account_id.bytes;
  const std::vector<Case> cases = {
      {"another account's id", Bytes(32, 0x77)},
      {"the id of a stored account", Bytes(stored_id.begin(), stored_id.end())},
      {"a key of 20 bytes", Bytes(20, 0x42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's account is a new one, except where the key is a stored account's own: there
    // the row holds another account under it.
    ASSERT_TRUE(db->put_account_raw(c.key, records::encode_account(account(900'000, 1))));
    ASSERT_EQ(db->compute_state_root().value(), recomputed_root(*db));
    reads.take();
    ASSERT_TRUE(db->put_account(account(1, 77)));
    Bytes32 root = db->compute_state_root().value();
    EXPECT_GE(reads.take(), kAccounts) << "walked while the row is stored";
    ASSERT_EQ(root, recomputed_root(*db));
    // Gone: removed, or the stored account's own row written back over it.
    if (c.key == cases[1].key) ASSERT_TRUE(db->put_account(account(5, 1005)));
    else ASSERT_TRUE(db->journaled_remove(Tree::accounts, c.key));
    ASSERT_EQ(db->compute_state_root().value(), recomputed_root(*db));
    reads.take();
    ASSERT_TRUE(db->put_account(account(2, 88)));
    root = db->compute_state_root().value();
    EXPECT_LE(reads.take(), 1u) << "the tree is kept again";
    ASSERT_EQ(root, recomputed_root(*db));
  }
}

// After a reopen the caches are built once, ahead of the first root and on several threads,
// telling the accounts read as it goes; the first root then reads nothing and is the full
// recomputation's. A stored row that does not decode fails the build with its error.
TEST(ApplyAtScaleAccountTree, StartUpBuildOnThreadsIsTheFullWalksTree) {
  TempDir tmp;
  {
    auto db = open_ok(tmp.path);
    seed_accounts(*db);
    for (std::uint32_t n = 0; n < 20'000; n += 7) ASSERT_TRUE(db->put_meta("rl:tx:" + std::to_string(n), v("[1]")));
  }
  auto db = open_ok(tmp.path);
  db->set_parallel(threads(4));
  AccountReads reads(*db);
  std::vector<std::uint64_t> told;
  ASSERT_TRUE(db->warm_state_root([&](std::uint64_t n) { told.push_back(n); }));
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_EQ(told.back(), kAccounts);
  EXPECT_EQ(reads.take(), kAccounts);
  const Bytes32 root = db->compute_state_root().value();
  EXPECT_EQ(reads.take(), 0u);
  db->set_store_fault({});
  EXPECT_EQ(root, recomputed_root(*db));
  // Built again only when there is no tree: a second call reads nothing.
  reads = AccountReads(*db);
  ASSERT_TRUE(db->warm_state_root({}));
  EXPECT_EQ(reads.take(), 0u);
  db->set_store_fault({});

  ASSERT_TRUE(db->put_account_raw(Bytes(32, 0x01), Bytes{1, 2, 3}));
  db->invalidate_account_tree();
  auto broken = db->warm_state_root({});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(ErrorKind::Serialization));
}

// The rollback holds the position writer while it puts rows back, so that a position reader
// sampling the flag meanwhile knows a writer is at work.
TEST(ApplyAtScaleAccountTree, RollbackHoldsThePositionWriterWhileItRestores) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->put_account(account(1, 10)));
  ASSERT_TRUE(db->put_meta("k", v("1")));
  std::vector<bool> seen;
  db->set_store_fault(StoreFault([&](StoreFault::Op op, std::optional<Tree> t, ByteView) -> std::optional<std::string> {
    if ((op == StoreFault::Op::Put || op == StoreFault::Op::Remove) && t != Tree::undo_durable)
      seen.push_back(db->positions_dirty());
    return std::nullopt;
  }));
  ASSERT_TRUE(db->rollback_atomic());
  db->set_store_fault({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  EXPECT_FALSE(db->positions_dirty());
}

// ------------------------------------------------------------------ the tree kept across a restart

// The kept form reads back to a tree with the same root and leaves, that goes on to give the
// roots a tree built from the leaves gives; bytes cut, lengthened or with a branch whose sides
// do not split at its depth are not a tree.
TEST(ApplyAtScaleSavedTree, SavedFormReadsBackToTheSameTreeAndOnlyFromWholeBytes) {
  std::mt19937 rng(7);
  std::vector<state_tree::Leaf> leaves;
  for (int i = 0; i < 3000; ++i) {
    state_tree::Leaf l;
    for (auto& b : l.key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : l.value) b = static_cast<std::uint8_t>(rng());
    leaves.push_back(l);
  }
  auto built = state_tree::StateTree::from_leaves(leaves);
  const auto form = built.saved_form();
  auto back = state_tree::StateTree::from_saved(form);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->root(), built.root());
  EXPECT_EQ(back->leaf_count(), built.leaf_count());
  EXPECT_EQ(back->saved_form(), form);
  for (int i = 0; i < 200; ++i) {
    const auto& l = leaves[rng() % leaves.size()];
    const state_tree::Hash32 value = i % 3 == 0 ? state_tree::EMPTY_LEAF : crypto::sha256(l.value);
    built.set(l.key, value);
    back->set(l.key, value);
  }
  EXPECT_EQ(back->root(), built.root());
  EXPECT_EQ(state_tree::StateTree::from_saved({})->root(), state_tree::EMPTY_LEAF);

  auto cut = form;
  cut.pop_back();
  EXPECT_FALSE(state_tree::StateTree::from_saved(cut));
  auto longer = form;
  longer.push_back(0);
  EXPECT_FALSE(state_tree::StateTree::from_saved(longer));
  // The root branch's first child is a subtree; its leftmost leaf's key moved to the other side.
  auto swapped = built.saved_form();
  const std::size_t first_leaf = [&] {
    std::size_t pos = 0;
    while ((swapped[pos] << 8 | swapped[pos + 1]) != 256) pos += 2 + 64;
    return pos;
  }();
  swapped[first_leaf + 2] ^= 0x80;
  EXPECT_FALSE(state_tree::StateTree::from_saved(swapped));
}

// The store in `dir` opened by RocksDB alone, as another program would, each tree by name.
void with_raw_rocksdb(const fs::path& dir,
                      const std::function<void(rocksdb::DB&, std::map<std::string, rocksdb::ColumnFamilyHandle*>&)>& fn) {
  std::vector<std::string> names;
  ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), dir.string(), &names).ok());
  std::vector<rocksdb::ColumnFamilyDescriptor> descs;
  for (const auto& n : names) descs.emplace_back(n, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(rocksdb::DBOptions(), dir.string(), descs, &handles, &raw).ok());
  std::map<std::string, rocksdb::ColumnFamilyHandle*> by_name;
  for (std::size_t i = 0; i < names.size(); ++i) by_name[names[i]] = handles[i];
  fn(*raw, by_name);
  for (auto* h : handles) raw->DestroyColumnFamilyHandle(h);
  delete raw;
}

// Rewrites the kept tree's first piece straight through the store library, one bit flipped
// or as it was.
void rewrite_kept_piece(const fs::path& dir, bool flip) {
  with_raw_rocksdb(dir, [&](rocksdb::DB& raw, auto& trees) {
    ASSERT_TRUE(trees.count("account_tree_kept"));
    auto* h = trees["account_tree_kept"];
    std::unique_ptr<rocksdb::Iterator> it(raw.NewIterator(rocksdb::ReadOptions(), h));
    it->Seek("p");
    ASSERT_TRUE(it->Valid() && it->key().starts_with("p"));
    const std::string key = it->key().ToString();
    std::string piece = it->value().ToString();
    it.reset();
    if (flip) piece[piece.size() / 2] ^= 1;
    ASSERT_TRUE(raw.Put(rocksdb::WriteOptions(), h, key, piece).ok());
  });
}

// A keep stands for every later open, whatever was written after it: each open takes the tree
// up and its first root reads only the account rows written since the keep (through any
// path, a row planted behind the cached tree's back included), and every root is the full
// recomputation's.
TEST(ApplyAtScaleSavedTree, TakenByEveryOpenRereadingOnlyTheRowsWrittenSince) {
  struct Case {
    const char* what;
    std::function<void(StateDb&)> after_keep;  // on the same open, after the keep
    std::size_t rows;                          // account rows written after the keep
  };
  const std::vector<Case> cases = {
      {"nothing written", [](StateDb&) {}, 0},
      {"an account written", [](StateDb& db) { ASSERT_TRUE(db.put_account(account(3, 1))); }, 1},
      {"an account written twice and one added",
       [](StateDb& db) {
         ASSERT_TRUE(db.put_account(account(3, 1)));
         ASSERT_TRUE(db.put_account(account(3, 2)));
         ASSERT_TRUE(db.put_account(account(kAccounts + 5, 2)));
       },
       2},
      {"an account written behind the tree's back",
       [](StateDb& db) { ASSERT_TRUE(raw_store(db).insert(Tree::accounts, account(4, 0).account_id.bytes,
                                                          records::encode_account(account(4, 9)))); },
       1},
      {"an account removed",
       [](StateDb& db) { ASSERT_TRUE(raw_store(db).remove(Tree::accounts, account(5, 0).account_id.bytes)); }, 1},
      {"a meta key written", [](StateDb& db) { ASSERT_TRUE(db.put_meta("k", v("1"))); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    {
      auto db = open_ok(tmp.path);
      seed_accounts(*db);
      ASSERT_TRUE(db->compute_state_root());
      ASSERT_TRUE(db->save_account_tree_for_restart().value());
      c.after_keep(*db);
      EXPECT_EQ(db->account_rows_marked_since_save(), c.rows);
    }
    for (int open = 0; open < 2; ++open) {
      auto db = open_ok(tmp.path);
      EXPECT_TRUE(db->took_saved_account_tree());
      EXPECT_EQ(db->account_rows_marked_since_save(), c.rows);
      AccountReads reads(*db);
      const Bytes32 root = db->compute_state_root().value();
      EXPECT_EQ(reads.take(), c.rows);
      db->set_store_fault({});
      EXPECT_EQ(root, recomputed_root(*db));
    }
    // The tree taken goes on like one built: a change is one leaf, and a keep starts afresh.
    auto db = open_ok(tmp.path);
    ASSERT_TRUE(db->put_account(account(7, 4242)));
    EXPECT_EQ(db->compute_state_root().value(), recomputed_root(*db));
    ASSERT_TRUE(db->save_account_tree_for_restart().value());
    EXPECT_EQ(db->account_rows_marked_since_save(), 0u);
    db.reset();
    db = open_ok(tmp.path);
    AccountReads reads(*db);
    const Bytes32 root = db->compute_state_root().value();
    EXPECT_EQ(reads.take(), 0u);
    db->set_store_fault({});
    EXPECT_EQ(root, recomputed_root(*db));
  }
}

TEST(ApplyAtScaleSavedTree, DamagedOrRefusedKeepsAreNotTaken) {
  for (const bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "a bit flipped" : "rewritten as it was");
    TempDir tmp;
    {
      auto db = open_ok(tmp.path);
      seed_accounts(*db);
      ASSERT_TRUE(db->begin_atomic());
      EXPECT_FALSE(db->save_account_tree_for_restart()) << "not inside a bracket";
      ASSERT_TRUE(db->rollback_atomic());
      ASSERT_TRUE(db->save_account_tree_for_restart().value());
    }
    rewrite_kept_piece(tmp.path, flip);
    {
      auto db = open_ok(tmp.path);
      EXPECT_EQ(db->took_saved_account_tree(), !flip);
      EXPECT_EQ(db->compute_state_root().value(), recomputed_root(*db));
      // A tree that did not read back is gone, and no row is marked for it.
      ASSERT_TRUE(db->put_account(account(9, 1)));
      EXPECT_EQ(db->account_rows_marked_since_save(), flip ? 0u : 1u);
    }
    auto db = open_ok(tmp.path);
    EXPECT_EQ(db->took_saved_account_tree(), !flip);
    EXPECT_EQ(db->compute_state_root().value(), recomputed_root(*db));
  }
}

// A keep's record that names a length no pieces hold (a damaged record) is not taken, and the
// open asks for no more memory than the pieces themselves fill: it builds the tree instead.
TEST(ApplyAtScaleSavedTree, ARecordOfAnImpossibleLengthIsNotTaken) {
  TempDir tmp;
  seed_and_keep(tmp.path);
  ASSERT_FALSE(HasFatalFailure());
  with_raw_rocksdb(tmp.path, [](rocksdb::DB& raw, auto& trees) {
    auto* h = trees["account_tree_kept"];
    std::string record;
    ASSERT_TRUE(raw.Get(rocksdb::ReadOptions(), h, "k", &record).ok());
    ASSERT_EQ(record.size(), 80u);
    // The length, after the epoch: 2^62 bytes.
    for (int i = 0; i < 8; ++i) record[8 + static_cast<std::size_t>(i)] = i == 0 ? '\x40' : '\0';
    ASSERT_TRUE(raw.Put(rocksdb::WriteOptions(), h, "k", record).ok());
  });
  auto db = open_ok(tmp.path);
  EXPECT_FALSE(db->took_saved_account_tree());
  EXPECT_EQ(db->compute_state_root().value(), recomputed_root(*db));
}

bool is_keep_record_write(StoreFault::Op op, std::optional<Tree> t, ByteView key) {
  return op == StoreFault::Op::Batch && !t && std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) == "account_tree_kept";
}

// A keep whose record did not reach the store (a store error between its pieces and its
// record) leaves the keep before it standing, or none: rows written then and after are all
// re-read by the next open, which ends at the full recomputation's root. A keep begun and
// written later on its own (as the node writes it beside the apply loop) names the rows
// written in between.
TEST(KillRestartStore, AKeepThatStopsBeforeItsRecordLeavesTheOneBeforeStanding) {
  for (const bool kept_before : {false, true}) {
    SCOPED_TRACE(kept_before ? "a keep stands" : "none stands");
    TempDir tmp;
    {
      auto db = open_ok(tmp.path);
      seed_accounts(*db);
      ASSERT_TRUE(db->compute_state_root());
      if (kept_before) {
        ASSERT_TRUE(db->save_account_tree_for_restart().value());
        ASSERT_TRUE(db->put_account(account(1, 11)));
      }
      db->set_store_fault(StoreFault([](StoreFault::Op op, std::optional<Tree> t, ByteView key) -> std::optional<std::string> {
        if (is_keep_record_write(op, t, key)) return "disk full";
        return std::nullopt;
      }));
      EXPECT_FALSE(db->save_account_tree_for_restart());
      db->set_store_fault({});
      EXPECT_EQ(db->account_tree_save_failures().total, 1u);
      EXPECT_EQ(db->account_tree_save_failures().in_a_row, 1u);
      ASSERT_TRUE(db->put_account(account(2, 22)));
      ASSERT_TRUE(db->put_account(account(kAccounts + 3, 33)));
      EXPECT_EQ(db->compute_state_root().value(), recomputed_root(*db));
    }
    {
      auto db = open_ok(tmp.path);
      EXPECT_EQ(db->took_saved_account_tree(), kept_before);
      EXPECT_EQ(db->compute_state_root().value(), recomputed_root(*db));
      // Begun now, written later: the rows written in between are the next open's to read.
      // Due when none stands; with one standing, not until many rows were marked.
      EXPECT_EQ(db->begin_account_tree_save(true).value(), !kept_before);
      if (kept_before) {
        EXPECT_TRUE(db->begin_account_tree_save(false).value());
      }
      EXPECT_FALSE(db->begin_account_tree_save(false).value()) << "one is waiting";
      ASSERT_TRUE(db->put_account(account(4, 44)));
      EXPECT_TRUE(db->write_account_tree_save().value());
      EXPECT_FALSE(db->write_account_tree_save().value());
      ASSERT_TRUE(db->put_account(account(5, 55)));
      EXPECT_EQ(db->account_tree_save_failures().in_a_row, 0u);
    }
    auto db = open_ok(tmp.path);
    EXPECT_TRUE(db->took_saved_account_tree());
    EXPECT_EQ(db->account_rows_marked_since_save(), 2u);
    AccountReads reads(*db);
    const Bytes32 root = db->compute_state_root().value();
    EXPECT_EQ(reads.take(), 2u);
    db->set_store_fault({});
    EXPECT_EQ(root, recomputed_root(*db));
  }
}

// The account tree's root the standing save's record names, read straight through the store
// library.
Bytes32 saved_record_root(const fs::path& dir) {
  Bytes32 root{};
  with_raw_rocksdb(dir, [&](rocksdb::DB& raw, auto& trees) {
    std::string record;
    ASSERT_TRUE(raw.Get(rocksdb::ReadOptions(), trees["account_tree_kept"], "k", &record).ok());
    ASSERT_EQ(record.size(), 80u);
    std::copy_n(record.data() + 48, 32, reinterpret_cast<char*>(root.data()));
  });
  return root;
}

// A save written on another thread beside the writes, as the node writes it on its lane: it
// holds the tree as it stood when the save began, whatever the writes and roots done while it
// is written change. Its record names that root, and the next open takes the tree and re-reads
// exactly the rows written since the save began, ending at the full recomputation's root.
TEST(ApplyAtScaleSavedTree, ASaveWrittenBesideTheWritesHoldsTheTreeAsItBegan) {
  constexpr std::uint32_t kMany = 20'000;
  TempDir tmp;
  Bytes32 begun{};
  std::set<std::uint32_t> since;
  {
    auto db = open_ok(tmp.path);
    seed_accounts(*db);
    for (std::uint32_t n = kAccounts; n < kMany; ++n) ASSERT_TRUE(db->put_account(account(n, n)));
    ASSERT_TRUE(db->compute_state_root());
    begun = db->account_root().value();
    ASSERT_TRUE(db->begin_account_tree_save(false).value());
    std::atomic<bool> written{false};
    std::optional<Result<bool>> saved;
    std::thread lane([&] {
      saved = db->write_account_tree_save();
      written = true;
    });
    std::mt19937 rng(4242);
    for (int w = 0; w < 60 || (!written && w < 5000); ++w) {
      const std::uint32_t n = static_cast<std::uint32_t>(rng() % (kMany + 50));
      // Checked, not asserted: the lane is joined below whatever happens.
      EXPECT_TRUE(db->put_account(account(n, 70'000 + static_cast<std::uint64_t>(w))));
      since.insert(n);
      if (w % 4 == 0) {
        EXPECT_TRUE(db->compute_state_root());
      }
    }
    lane.join();
    ASSERT_TRUE(saved && *saved && **saved);
    EXPECT_EQ(db->account_rows_marked_since_save(), since.size());
    ASSERT_TRUE(db->compute_state_root());
    ASSERT_NE(db->account_root().value(), begun);
  }
  EXPECT_EQ(saved_record_root(tmp.path), begun);
  auto db = open_ok(tmp.path);
  EXPECT_TRUE(db->took_saved_account_tree());
  AccountReads reads(*db);
  const Bytes32 root = db->compute_state_root().value();
  EXPECT_EQ(reads.take(), since.size());
  db->set_store_fault({});
  EXPECT_EQ(root, recomputed_root(*db));
}

// A binary from before the marks opens the store as it did (it drops the pieces of a kept
// tree whose record it finds and cannot take) and writes an account row unmarked, then is
// killed: the next open here takes no tree and builds it from the rows.
TEST(KillRestartStore, AnOlderBinaryThatWritesUnmarkedRowsLeavesNoTreeToTake) {
  TempDir tmp;
  seed_and_keep(tmp.path);
  ASSERT_FALSE(HasFatalFailure());
  with_raw_rocksdb(tmp.path, [](rocksdb::DB& raw, auto& trees) {
    auto* kept = trees["account_tree_kept"];
    std::string old_record;
    ASSERT_TRUE(raw.Get(rocksdb::ReadOptions(), kept, "m", &old_record).ok());
    rocksdb::WriteBatch drop;
    drop.DeleteRange(kept, "p", "q");
    drop.Delete(kept, "m");
    ASSERT_TRUE(raw.Write(rocksdb::WriteOptions(), &drop).ok());
    const auto a = account(6, 6060);
    const Bytes value = records::encode_account(a);
    ASSERT_TRUE(raw.Put(rocksdb::WriteOptions(), trees[std::string(tree_name(Tree::accounts))],
                        rocksdb::Slice(reinterpret_cast<const char*>(a.account_id.bytes.data()), 32),
                        rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()))
                    .ok());
  });
  auto db = open_ok(tmp.path);
  EXPECT_FALSE(db->took_saved_account_tree());
  EXPECT_EQ(db->get_account(account(6, 0).account_id).value()->balance, Balance{6060});
  EXPECT_EQ(db->compute_state_root().value(), recomputed_root(*db));
}

// A process killed in the middle of its writes: a child opens the store, writes accounts in
// brackets (some committed, some rolled back, one left open), computes roots and keeps the
// tree now and then (every other child on a thread beside its writes, as the node's lane
// does), and is killed by SIGKILL at a random write, inside a bracket as often as not. The
// open that follows recovers the bracket, takes the saved tree and ends at the full
// recomputation's root. The child is this test binary run again (the store and the seed
// reach it through the environment).
constexpr const char* kKillDirVar = "TESMIR_KILL_RESTART_STORE";
constexpr const char* kKillSeedVar = "TESMIR_KILL_RESTART_SEED";

[[noreturn]] void write_until_killed(const fs::path& dir, unsigned seed) {
  std::mt19937 rng(seed);
  const int kill_at = static_cast<int>(seed % 300);
  auto opened = StateDb::open(dir.string());
  if (!opened) std::abort();
  auto& db = **opened;
  // Now and then the kill lands between a keep's pieces and its record instead.
  if (seed % 3 == 0)
    db.set_store_fault(StoreFault([](StoreFault::Op op, std::optional<Tree> t, ByteView key) -> std::optional<std::string> {
      if (is_keep_record_write(op, t, key)) std::raise(SIGKILL);
      return std::nullopt;
    }));
  // Every other child writes its saves as the node's lane does, on a thread of their own from
  // the tree taken as each began, while its writes go on: a kill lands in the middle of one as
  // often as not.
  const bool beside = (seed / 3) % 2 == 1;
  std::thread lane;
  auto save = [&] {
    if (!beside) return static_cast<bool>(db.save_account_tree_for_restart());
    if (lane.joinable()) lane.join();
    auto begun = db.begin_account_tree_save(false);
    if (!begun) return false;
    if (*begun)
      lane = std::thread([&db] {
        if (!db.write_account_tree_save()) std::abort();
      });
    return true;
  };
  for (int w = 0;; ++w) {
    if (w % 10 == 0 && !db.begin_atomic()) std::abort();
    if (w == kill_at) std::raise(SIGKILL);
    const std::uint32_t n = static_cast<std::uint32_t>(rng() % (kAccounts + 40));
    if (!db.journaled_put(Tree::accounts, account(n, 0).account_id.bytes,
                          records::encode_account(account(n, rng() % 100000))))
      std::abort();
    if (w % 10 == 9) {
      if (rng() % 3 == 0 ? !db.rollback_atomic() : !db.commit_atomic()) std::abort();
      if ((rng() % 4 == 0 || beside) && !db.compute_state_root()) std::abort();
      if (rng() % 5 == 0 && !save()) std::abort();
    }
  }
}

TEST(KillRestartStore, TheSavedTreeHoldsAfterAKillAtAnyWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* in_child = std::getenv(kKillDirVar);
  std::optional<TempDir> tmp;
  if (!in_child) {
    tmp.emplace();
    seed_and_keep(tmp->path);
    ASSERT_FALSE(HasFatalFailure());
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 pick(seed);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (!in_child) {
      setenv(kKillDirVar, tmp->path.c_str(), 1);
      setenv(kKillSeedVar, std::to_string(pick()).c_str(), 1);
    }
    EXPECT_EXIT(write_until_killed(std::getenv(kKillDirVar),
                                   static_cast<unsigned>(std::strtoul(std::getenv(kKillSeedVar), nullptr, 10))),
                ::testing::KilledBySignal(SIGKILL), "");
    if (in_child) continue;
    unsetenv(kKillDirVar);
    auto db = open_ok(tmp->path);
    EXPECT_TRUE(db->took_saved_account_tree());
    EXPECT_EQ(db->compute_state_root().value(), recomputed_root(*db));
  }
}

}  // namespace apply_at_scale_cases
}  // namespace
}  // namespace tesmir::state
