/*
 * Exercises the state database through real stores in temporary directories: opening and
 * reopening, cache accounting, the undo journal with its atomic brackets, start-up recovery, meta
 * rows and reserved slots. Most tests open a store, change it through the public calls or, past
 * the journal, through the raw store, then compare rows, journal entries, the write generation or
 * exact error texts. The write generation ties the journal tests together: it is odd while a
 * bracket is open and even once it is resolved. Failure tests inject a store fault, see which
 * state is left, and in some cases drop the handle and open again so that recovery finishes the
 * undo. A handle has to be gone before the same directory is opened for writing again, which is
 * why many tests use inner scopes or reset.
 */
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/table_properties.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "support/held_meta_write.hpp"
#include "support/store_test_hooks.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

TEST(StateDbOpen, FreshDirectoryHas93EmptyTreesAndOwnerOnlyDir) {
  TempDir tmp;
  // Neither "data" nor "node" exists yet, so the open has to create the parents as well as the
  // store's own directory.
  auto dir = tmp.path / "data" / "node";
  LogCapture log;
  auto db = open_ok(dir);
  EXPECT_TRUE(log.lines().empty());  // no recovery, no quarantine
  ASSERT_TRUE(db);
  EXPECT_EQ(db->write_generation(), 0u);
  EXPECT_TRUE(dump(*db).empty());
  auto names = db->list_tree_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), kTreeCount + 1);  // the opened trees and the store's default tree
  for (auto n : kTreeNames) EXPECT_NE(std::find(names->begin(), names->end(), n), names->end()) << n;
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto empty = db->genesis_target_is_empty();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(*empty);
  // The store's files lie directly in the directory, readable by the owner alone.
  EXPECT_TRUE(fs::exists(dir / "CURRENT"));
  // One row is written and flushed before the files are listed; the same row makes the second
  // genesis probe below answer false.
  ASSERT_TRUE(db->put_meta("k", v("1")));
  ASSERT_TRUE(db->flush());
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    ASSERT_EQ(stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
    ++files;
  }
  // A lower bound only, since how many files a store keeps is RocksDB's own choice.
  EXPECT_GE(files, 5u);
  empty = db->genesis_target_is_empty();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(StateDbOpen, TreeTableIsTheFixedList) {
  EXPECT_EQ(kTreeNames.front(), "accounts");
  EXPECT_EQ(kTreeNames[4], "meta");
  EXPECT_EQ(kTreeNames.back(), "undo_durable");
  // Sorted order is needed for the next check too: adjacent_find sees only neighbours, so it
  // proves there are no duplicates only in a sorted list.
  EXPECT_TRUE(std::is_sorted(KNOWN_TREE_NAMES.begin(), KNOWN_TREE_NAMES.end()));
  EXPECT_TRUE(std::adjacent_find(KNOWN_TREE_NAMES.begin(), KNOWN_TREE_NAMES.end()) == KNOWN_TREE_NAMES.end());
  EXPECT_TRUE(is_known_tree_name("deeds"));
  EXPECT_TRUE(is_known_tree_name("__deposits_quarantine"));
  EXPECT_FALSE(is_known_tree_name("nope"));
}

TEST(StateDbOpen, SecondProcessGetsStorageError) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db);
  pid_t pid = fork();
  // The child can't report through gtest, whose failures would stay in its own copy of the
  // process, so its exit status carries the verdict. It leaves by _exit, which runs no
  // destructors: its inherited copies of the open database and the temporary directory are not
  // torn down under the parent.
  if (pid == 0) {
    auto second = StateDb::open(tmp.path);
    bool ok = !second && second.error().is(ErrorKind::Storage) &&
              second.error().message().starts_with("storage error: ");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only for a child that exited by itself, so a child killed by a
  // signal has to be ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StateDbOpen, ReopenKeepsContentsAndOtherTrees) {
  TempDir tmp;
  {
    // This handle lives only in the inner scope; the store must be closed before the same
    // directory is opened again below.
    auto db = open_ok(tmp.path);
    ASSERT_TRUE(db->put_meta("k", v("1")));
    ASSERT_TRUE(db->flush());
  }
  auto db = open_ok(tmp.path);
  auto got = db->get_meta("k");
  // Two levels are checked: the read itself succeeded, and it found the key. A missing key is a
  // successful read that holds no value.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, b("1"));
  auto empty = db->genesis_target_is_empty();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// The table files of tree `name` in the store at `dir`, as the store itself reads them back.
rocksdb::TablePropertiesCollection tables_of(const fs::path& dir, const std::string& name) {
  std::vector<rocksdb::ColumnFamilyDescriptor> descs;
  // RocksDB wants the default column family named in every open, and hands the handles back in the
  // order of the descriptors. The tree asked for is therefore handles[1].
  descs.emplace_back(rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions());
  descs.emplace_back(name, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::TablePropertiesCollection out;
  // A read-only open takes no lock on the directory, so this works while the caller still has the
  // store open.
  const auto s = rocksdb::DB::OpenForReadOnly(rocksdb::DBOptions(), dir.string(), descs, &handles, &raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  // After a failed open there is nothing to close, and the caller gets an empty collection, which
  // it has to check before drawing anything from it.
  if (!s.ok()) return out;
  EXPECT_TRUE(raw->GetPropertiesOfAllTables(handles[1], &out).ok());
  // Column family handles must be released before the database they belong to is deleted. The
  // properties in the result are held by shared pointers and outlive both.
  for (auto* h : handles) raw->DestroyColumnFamilyHandle(h);
  delete raw;
  return out;
}

// The cache and the balance and account row caches beside it are the operator's size together, every tree reads
// through the one cache (one made after the open too), and the index and filter blocks of the
// table files are charged to it rather than held beside it. The accounts tree writes 4 KiB blocks and compresses none of them.
TEST(StateDbOpen, BlockCacheIsTheOperatorsAndHoldsIndexAndFilterBlocks) {
  TempDir tmp;
  {
    auto db = open_ok(tmp.path);
    const BlockCacheFigures f = db->block_cache(Tree::accounts);
    EXPECT_EQ(f.capacity + f.balance_cache_bytes + f.row_cache_bytes, StoreSettings::kDefaultBlockCacheBytes);
    for (int i = 0; i < 2000; ++i) {
      records::Account a;
      // The counter is spread over two bytes because one would repeat after 256 rows: i = 300
      // gives the bytes 44 and 1, so all 2000 ids differ.
      a.account_id.bytes[0] = static_cast<std::uint8_t>(i);
      a.account_id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      a.balance = 1'000 + static_cast<Balance>(i);
      ASSERT_TRUE(db->put_account(a));
      ASSERT_TRUE(db->put_meta("k" + std::to_string(i), v("1")));
    }
    ASSERT_TRUE(db->flush());
  }
  // 4 MiB: a block cache of about 2.7 MiB beside the balance and row caches' shares, room for the
  // blocks the reads below bring in.
  constexpr std::size_t kSet = std::size_t(4) << 20;
  auto opened = StateDb::open(tmp.path, StoreSettings{.block_cache_bytes = kSet});
  ASSERT_TRUE(opened) << opened.error().message();
  auto& db = **opened;
  AccountId some;
  // The id of the row written with i = 7, whose second byte is zero; its balance is therefore 1000
  // + 7.
  some.bytes[0] = 7;
  const auto a = db.get_account(some);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->balance, 1'007);
  // A read from the second tree as well, so that both trees have gone through the cache before
  // their figures are compared.
  ASSERT_TRUE(db.get_meta("k7") && *db.get_meta("k7"));
  const BlockCacheFigures accounts = db.block_cache(Tree::accounts), meta = db.block_cache(Tree::meta);
  EXPECT_EQ(accounts.capacity + accounts.balance_cache_bytes + accounts.row_cache_bytes, kSet);
  EXPECT_EQ(meta.capacity, accounts.capacity);
  // The two trees hold different rows, so their usage can only be expected to agree if both
  // figures come from one shared cache.
  EXPECT_EQ(meta.usage, accounts.usage) << "one cache, not one a tree";
  EXPECT_GT(accounts.index_bytes, 0u);
  EXPECT_GT(accounts.filter_bytes, 0u);
  // Not an equality, because usage also counts the data blocks and whatever else is charged to the
  // cache.
  EXPECT_GE(accounts.usage, accounts.index_bytes + accounts.filter_bytes);
  EXPECT_LE(accounts.usage, accounts.capacity);

  {
    // The open wrote the rows the log held into table files of each tree's own settings.
    const auto tables = tables_of(tmp.path, std::string(tree_name(Tree::accounts)));
    ASSERT_FALSE(tables.empty());
    for (const auto& [file, props] : tables) {
      SCOPED_TRACE(file);
      EXPECT_EQ(props->compression_name, "NoCompression");
      // The last block may be nearly empty and pulls the mean down. With five blocks, four of 4096
      // bytes and an empty fifth still average about 3277, above the 3072 asked for below; with
      // four blocks the mean could drop to 3072 and fail.
      ASSERT_GT(props->num_data_blocks, 4u);
      // A block is closed about when it reaches the size set (at most a row past it).
      const std::uint64_t mean = props->data_size / props->num_data_blocks;
      EXPECT_GT(mean, 3u << 10);
      // The 512 bytes leave room for the row that carries a block past its set size.
      EXPECT_LE(mean, (4u << 10) + 512);
    }
  }

  // The kept account tree is made by the first keep, after the open: the table file the keep
  // writes into it is read through the same cache, which so holds more than before it.
  ASSERT_TRUE(db.compute_state_root());
  // Measured after the state root is computed, so that blocks read for the root are not mistaken
  // for those the keep brings in.
  const std::size_t before = db.block_cache(Tree::meta).usage;
  // Two results are tested in one: value() needs the call to have succeeded, and what it returns
  // must itself be true.
  ASSERT_TRUE(db.save_account_tree_for_restart().value());
  const std::size_t after = db.block_cache(Tree::meta).usage;
  EXPECT_GT(after, before) << "the tree made after the open reads through a cache of its own";
  EXPECT_LE(after, kSet);
}

// The memtables are charged to the same cache, within their share of it: a store's memory
// is the one size set, not that size and the memtables beside it.
TEST(StateDbOpen, MemtablesAreChargedToTheBlockCache) {
  // Half of the cache size, capped at 64 MiB: 8 MiB gives 4, while 4 GiB would give 2 GiB and is
  // held at 64 MiB.
  EXPECT_EQ((StoreSettings{.block_cache_bytes = std::size_t(8) << 20}).write_buffer_bytes(), std::size_t(4) << 20);
  EXPECT_EQ(StoreSettings{}.write_buffer_bytes(), std::size_t(64) << 20);
  EXPECT_EQ((StoreSettings{.block_cache_bytes = std::size_t(4) << 30}).write_buffer_bytes(), std::size_t(64) << 20);
  TempDir tmp;
  constexpr std::size_t kSet = std::size_t(8) << 20;
  auto opened = StateDb::open(tmp.path, StoreSettings{.block_cache_bytes = kSet});
  ASSERT_TRUE(opened) << opened.error().message();
  auto& db = **opened;
  // No flush is called before the figures are read: the rows have to be in the memtables for their
  // memory to show up in the cache's accounts.
  for (int i = 0; i < 4000; ++i) {
    records::Account a;
    a.account_id.bytes[0] = static_cast<std::uint8_t>(i);
    a.account_id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    a.balance = 1'000 + static_cast<Balance>(i);
    ASSERT_TRUE(db.put_account(a));
  }
  const BlockCacheFigures held = db.block_cache(Tree::accounts);
  EXPECT_GT(held.write_buffer_bytes, 0u) << "the memtables' memory is not charged to the cache";
  // The memtables' charge is a part of usage and not a figure to add to it, so the bound on usage
  // below covers both.
  EXPECT_LE(held.write_buffer_bytes, held.usage);
  EXPECT_LE(held.usage, kSet);
}

// Adds an empty tree of that name straight through the store, as an older or foreign build
// might have left it.
void add_raw_tree(const fs::path& dir, const std::string& name) {
  // RocksDB refuses to open a store for writing unless every column family in it is named, so the
  // existing names are read first. The caller must have closed the store, as this open needs the
  // directory's lock. A failed ASSERT leaves only this helper; the test that called it goes on.
  std::vector<std::string> names;
  ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), dir.string(), &names).ok());
  std::vector<rocksdb::ColumnFamilyDescriptor> descs;
  for (const auto& n : names) descs.emplace_back(n, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(rocksdb::DBOptions(), dir.string(), descs, &handles, &raw).ok());
  rocksdb::ColumnFamilyHandle* h = nullptr;
  ASSERT_TRUE(raw->CreateColumnFamily(rocksdb::ColumnFamilyOptions(), name, &h).ok());
  // The new handle joins the others so that the one loop releases it too, before the database is
  // deleted.
  handles.push_back(h);
  for (auto* x : handles) raw->DestroyColumnFamilyHandle(x);
  delete raw;
}

TEST(StateDbOpen, GenesisProbeKnowsEveryTreeName) {
  TempDir tmp;
  { open_ok(tmp.path); }
  // The store was created and closed again just above, which gives the raw open a complete
  // directory that nobody holds.
  add_raw_tree(tmp.path, "deeds");  // retired, known
  {
    auto db = open_ok(tmp.path);
    // A known tree outside the opened set neither makes the probe fail nor counts as contents
    // while it is empty.
    EXPECT_TRUE(db->genesis_target_is_empty().value());
    // A journal may name a retired tree that this database holds.
    ASSERT_TRUE(raw_store(*db).insert(Tree::undo_durable, Bytes(8, 0), encode_undo_entry("deeds", v("k"), std::nullopt)));
  }
  {
    LogCapture log;
    // Recovery accepts the entry because the tree it names is present in this store; without the
    // tree the same name is refused, as the recovery cases further down show. The undo itself
    // removes key "k", since the entry has no prior value.
    auto db = open_ok(tmp.path);
    EXPECT_TRUE(log.contains("rolled_back=1"));
  }
  add_raw_tree(tmp.path, "whatever");
  // An unknown tree does not stop the store from opening. Only the genesis probe refuses it, and
  // it names the tree.
  auto db = open_ok(tmp.path);
  EXPECT_EQ(err(db->genesis_target_is_empty().error()), "storage error: genesis target has unknown tree 'whatever'");
}

// ---------------------------------------------------------------- journal and brackets

TEST(StateDbJournal, UnbracketedWriteOnlyMovesGeneration) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // Outside a bracket the call leaves nothing to undo, neither in memory nor on disk. It still
  // counts as a whole write, one step in and one step out, so the generation ends even.
  ASSERT_TRUE(db->record_write(Tree::meta, v("a")));
  EXPECT_EQ(db->write_generation(), 2u);
  EXPECT_FALSE(db->undo_log_snapshot());
  auto f = db->first(Tree::undo_durable);
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);
}

TEST(StateDbJournal, EmptyBracketCommitRaisesGenerationByTwo) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->begin_atomic());
  // Odd means open: begin adds one and commit adds the other, even though nothing was written in
  // between.
  EXPECT_EQ(db->write_generation() % 2, 1u);
  ASSERT_TRUE(db->commit_atomic());
  EXPECT_EQ(db->write_generation(), 2u);
}

TEST(StateDbJournal, DurableEntriesAreNumberedAndDecodable) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // Written through the raw store, so this row gets no journal entry and only supplies the prior
  // value for the bracketed write below.
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("old"), v("v0")));
  ASSERT_TRUE(db->begin_atomic());
  Bytes id(32, 7);
  // This only journals the coming write and puts no account row. As the tree has no such key, the
  // entry records that there was no prior value.
  ASSERT_TRUE(db->record_write(Tree::accounts, id));
  jput(*db, Tree::meta, "old", "v1");
  std::vector<std::pair<Bytes, Bytes>> rows = db->scan_prefix_collect(Tree::undo_durable, {}).value();
  ASSERT_EQ(rows.size(), 2u);
  // Sequence keys are eight bytes, big-endian, counted from zero, so the store's byte order is
  // also the order of the writes.
  EXPECT_EQ(rows[0].first, Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rows[1].first, Bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  // The tree name takes 8 bytes and the key 32, which leaves 17 for the framing; the last of those
  // is the tag that tells whether a prior value follows.
  EXPECT_EQ(rows[0].second.size(), 57u);  // new 32-byte key in accounts
  auto e0 = decode_undo_entry(rows[0].second);
  ASSERT_TRUE(e0);
  EXPECT_EQ(e0->tree_name, b("accounts"));
  EXPECT_EQ(e0->key, id);
  EXPECT_FALSE(e0->prior);
  auto e1 = decode_undo_entry(rows[1].second);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->tree_name, b("meta"));
  EXPECT_EQ(e1->prior, b("v0"));
  EXPECT_EQ(rows[1].second, encode_undo_entry("meta", v("old"), b("v0")));
  // A commit empties the durable journal; rows left there would be taken for an unfinished
  // transaction at the next open.
  ASSERT_TRUE(db->commit_atomic());
  EXPECT_TRUE(db->scan_prefix_collect(Tree::undo_durable, {}).value().empty());
}

// A writer that holds the key's value hands it to the journal: the entry, durable and in
// memory, is the one a read would have made, and a rollback puts it back.
TEST(StateDbJournal, AHeldValueIsJournaledAsAReadWouldHaveIt) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const Bytes before(70'000, 0x5a);
  ASSERT_TRUE(db->put_meta("held", before));
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(HeldMetaWrite(*db).put("held", v("next"), before));
  // The value handed over is the one the previous write stored, not the one from before the
  // bracket. Each entry undoes one write, so two writes to a key make two entries.
  ASSERT_TRUE(HeldMetaWrite(*db).put("held", v("last"), b("next")));
  auto rows = db->scan_prefix_collect(Tree::undo_durable, {}).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, encode_undo_entry("meta", v("held"), before));
  EXPECT_EQ(rows[1].second, encode_undo_entry("meta", v("held"), b("next")));
  const auto log = db->undo_log_snapshot();
  ASSERT_TRUE(log && log->size() == 2u);
  EXPECT_EQ((*log)[0].prior, before);
  // Undone newest first: the second entry puts "next" back, then the first puts the 70,000
  // original bytes back.
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_EQ(db->get_meta("held").value(), before);
}

TEST(StateDbJournal, DecodeRefusesTrailingAndBadTag) {
  Bytes good = encode_undo_entry("meta", v("k"), std::nullopt);
  EXPECT_TRUE(decode_undo_entry(good));
  Bytes extra = good;
  extra.push_back(0);
  auto r = decode_undo_entry(extra);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Slice had bytes remaining after deserialization");
  Bytes bad_tag = good;
  // With no prior value the tag is the entry's last byte, so this changes the tag and nothing
  // else.
  bad_tag.back() = 2;
  EXPECT_FALSE(decode_undo_entry(bad_tag));
  // Cutting the last byte removes the tag itself, and a short entry is refused just as a long one
  // is.
  EXPECT_FALSE(decode_undo_entry(Bytes(good.begin(), good.end() - 1)));
}

TEST(StateDbJournal, RollbackRestoresEveryTreeByteForByte) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("keep"), v("before")));
  ASSERT_TRUE(raw_store(*db).insert(Tree::dag_tips, v("gone"), v("")));
  ASSERT_TRUE(raw_store(*db).insert(Tree::timelocks, v("lock"), v("L0")));
  // Taken before the bracket opens and compared as a whole afterwards, so a stray row in any
  // dumped tree would show as well as a wrong value.
  auto before = dump(*db);
  const auto gen0 = db->write_generation();
  ASSERT_TRUE(db->begin_atomic());
  jput(*db, Tree::meta, "keep", "after1");
  jput(*db, Tree::meta, "keep", "after2");  // written twice: the first prior wins
  jput(*db, Tree::meta, "new", "x");
  jdel(*db, Tree::dag_tips, "gone");
  jput(*db, Tree::vertices, "vtx", "V");
  jput(*db, Tree::timelocks, "lock", "L1");
  // Makes sure the writes really landed; without this the comparison after the rollback could pass
  // with nothing to undo.
  EXPECT_NE(dump(*db), before);
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_EQ(dump(*db), before);
  EXPECT_FALSE(db->undo_log_snapshot());
  // begin +1, position writer +4, rollback +1
  EXPECT_EQ(db->write_generation(), gen0 + 6);
  ASSERT_TRUE(db->begin_atomic());  // journal resolved: a new bracket opens
  ASSERT_TRUE(db->commit_atomic());
}

TEST(StateDbJournal, BracketRefusals) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // A commit with no bracket is an error, whereas a rollback with no bracket and an empty journal
  // succeeds and does nothing.
  auto c = db->commit_atomic();
  ASSERT_FALSE(c);
  EXPECT_EQ(err(c.error()), "storage error: settlement atomic bracket is missing");
  EXPECT_EQ(err(db->require_atomic_bracket().error()),
            "storage error: native portfolio write requires its outer atomic bracket");
  ASSERT_TRUE(db->rollback_atomic());  // nothing open, empty journal: no change
  ASSERT_TRUE(db->begin_atomic());
  EXPECT_TRUE(db->require_atomic_bracket());
  // The refused second begin leaves the first bracket as it was: the commit further down still
  // succeeds.
  EXPECT_EQ(err(db->begin_atomic().error()),
            "storage error: begin_atomic: undo log already active — nested/concurrent atomic blocks are not "
            "supported");
  EXPECT_EQ(err(db->begin_settlement_atomic().error()), "storage error: atomic work or recovery already active");
  // Rows of an open bracket may yet be rolled back, so a read that promises committed state is
  // refused until the bracket is resolved.
  auto cr = db->committed_read<int>([] { return Result<int>(1); });
  ASSERT_FALSE(cr);
  EXPECT_EQ(err(cr.error()), "storage error: committed read: atomic work or recovery active");
  ASSERT_TRUE(db->commit_atomic());
  auto ok = db->committed_read<int>([] { return Result<int>(5); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
}

// A bracket belongs to the thread that opened it: a background writer on another thread is
// refused instead of joining a transaction whose rollback would undo its write.
TEST(EngineMendsBracketOwner, ForeignThreadCannotWriteIntoOrEndTheOpenBracket) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->begin_atomic());
  jput(*db, Tree::meta, "own", "1");
  // Read after the owner's own write, so any later difference could only come from the other
  // thread's refused calls.
  const std::uint64_t generation = db->write_generation();

  // A template: the two pairs of braces stand for the tree name and the key in hex, and the helper
  // below fills them in.
  const std::string joined =
      "storage error: refusing the write to {}/{}: the open atomic bracket belongs to another thread, and a write "
      "joined to it would be undone with that bracket's rollback";
  std::vector<std::string> refused;
  // The calls run on the other thread but are only compared on this one. The thread is joined
  // before the list is read, so the vector needs no lock.
  std::thread([&] {
    // A call that gets through is recorded as a marker text, so it shows up as a mismatch in the
    // list instead of being read for an error it does not have.
    auto text = [](const Result<void>& r) { return r ? std::string("<ok>") : err(r.error()); };
    refused.push_back(text(db->put_meta("sweep", v("2"))));
    refused.push_back(text(db->journaled_put(Tree::sign_of_life, v("TL:x"), v("3"))));
    refused.push_back(text(db->journaled_remove(Tree::meta, v("own"))));
    refused.push_back(text(db->record_write(Tree::meta, v("sweep"))));
    refused.push_back(text(db->require_atomic_bracket()));
    refused.push_back(text(db->commit_atomic()));
    refused.push_back(text(db->commit_atomic_deferred()));
    refused.push_back(text(db->rollback_atomic()));
  }).join();
  auto with = [&](std::string tree, std::string key) {
    std::string out = joined;
    out.replace(out.find("{}"), 2, tree);
    // The first replacement has used up the first pair of braces, so the same search now finds the
    // second. The key "own" appears as 6f776e.
    out.replace(out.find("{}"), 2, crypto::hex_encode(v(key)));
    return out;
  };
  // The expected texts stand in the order of the calls above. The three write paths and the bare
  // journal call name tree and key; the bracket operations have texts of their own.
  EXPECT_EQ(refused, (std::vector<std::string>{
                         with("meta", "sweep"),
                         with("sign_of_life", "TL:x"),
                         with("meta", "own"),
                         with("meta", "sweep"),
                         "storage error: refusing a bracketed write from a thread that does not own the open atomic "
                         "bracket",
                         "storage error: refusing to commit the open atomic bracket from a thread that does not own it",
                         "storage error: refusing to commit the open atomic bracket from a thread that does not own it",
                         "storage error: refusing to roll back the open atomic bracket from a thread that does not "
                         "own it",
                     }));
  // Nothing of the refused writes reached the trees or the journal, and the bracket is its
  // owner's as before.
  EXPECT_FALSE(db->get_meta("sweep").value());
  EXPECT_FALSE(db->get(Tree::sign_of_life, v("TL:x")).value());
  // The single entry is the owner's write to "own", made before the other thread ran.
  EXPECT_EQ(db->undo_log_snapshot()->size(), 1u);
  EXPECT_EQ(db->write_generation(), generation);
  ASSERT_TRUE(db->commit_atomic());

  // With no bracket open any thread writes, unjournaled.
  std::thread([&] { EXPECT_TRUE(db->put_meta("sweep", v("2"))); }).join();
  EXPECT_EQ(db->get_meta("sweep").value(), std::optional<Bytes>(b("2")));
  EXPECT_EQ(db->get_meta("own").value(), std::optional<Bytes>(b("1")));
}

TEST(StateDbJournal, ResidualJournalBlocksBeginAndRollback) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // Plants a journal row with no bracket behind it, as a process that stopped in mid-transaction
  // would leave one.
  ASSERT_TRUE(raw_store(*db).insert(Tree::undo_durable, Bytes(8, 0), encode_undo_entry("meta", v("k"), std::nullopt)));
  EXPECT_EQ(err(db->begin_atomic().error()), "storage error: unresolved durable undo evidence");
  EXPECT_EQ(err(db->begin_settlement_atomic().error()), "storage error: unresolved durable undo evidence");
  // The entries on disk do not belong to a bracket of this handle, so it may not undo them; that
  // is left to recovery at the next open.
  EXPECT_EQ(err(db->rollback_atomic().error()),
            "storage error: rollback lacks ownership of residual undo evidence");
}

TEST(StateDbJournal, FailedRollbackLatchesStuck) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->begin_atomic());
  jput(*db, Tree::meta, "a", "1");
  jput(*db, Tree::meta, "b", "2");
  jput(*db, Tree::meta, "c", "3");
  jput(*db, Tree::meta, "d", "4");
  // The third-newest entry ("b") cannot be restored.
  db->set_store_fault({[](StoreFault::Op op, std::optional<Tree> t, ByteView key) -> std::optional<std::string> {
    // Key "b" did not exist before the bracket, so undoing its write is a removal, and only that
    // one removal is made to fail.
    if (op == StoreFault::Op::Remove && t == Tree::meta && key.size() == 1 && key[0] == 'b')
      return std::string("disk gone");
    return std::nullopt;
  }});
  auto r = db->rollback_atomic();
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r.error()), "storage error: the store has not yet undone the writes of a transaction it refused: disk gone");
  auto left = db->undo_log_snapshot();
  ASSERT_TRUE(left);
  // The undo ran d, c, b. The first two succeeded and left the in-memory log; the failed entry
  // stays there together with the older one it never reached.
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].key, b("a"));
  EXPECT_EQ((*left)[1].key, b("b"));
  // On disk all four entries remain, since the journal is cleared only after the whole undo.
  // Recovery can replay them from the start: restoring d and c a second time gives the same rows.
  EXPECT_EQ(db->scan_prefix_collect(Tree::undo_durable, {}).value().size(), 4u);
  EXPECT_EQ(db->write_generation() % 2, 1u);  // stuck open
  EXPECT_FALSE(db->begin_atomic());
  EXPECT_FALSE(db->committed_read<int>([] { return Result<int>(0); }));
  // The bracket still counts as open for its owner, although no new one can begin and no committed
  // read is served.
  EXPECT_TRUE(db->require_atomic_bracket());
  // The next start-up resolves it: back to the state before the bracket.
  db->set_store_fault({});
  // The handle has to go before the directory can be opened again.
  db.reset();
  db = open_ok(tmp.path);
  // None of the four keys existed before the bracket, so complete recovery leaves no row at all.
  auto all = dump(*db);
  EXPECT_TRUE(all.empty());
}

TEST(StateDbJournal, RollbackWhoseFinalFlushFailsStaysStuckWithNothingToUndo) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->put_meta("a", v("0")));
  ASSERT_TRUE(db->begin_atomic());
  jput(*db, Tree::meta, "a", "1");
  jput(*db, Tree::meta, "b", "2");
  // Only batches are refused. The rows still get their old values back, and what fails is emptying
  // the journal afterwards.
  db->set_store_fault({[](StoreFault::Op op, std::optional<Tree>, ByteView) -> std::optional<std::string> {
    if (op == StoreFault::Op::Batch) return std::string("batch refused");
    return std::nullopt;
  }});
  auto r = db->rollback_atomic();
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r.error()), "storage error: the store has not yet undone the writes of a transaction it refused: batch refused");
  // Every key is restored, the journal stays on disk, and the bracket stays open, empty.
  EXPECT_EQ(*db->get_meta("a").value(), b("0"));
  EXPECT_FALSE(db->get_meta("b").value());
  // An empty list is not the same as no list: the bracket is still open but has nothing left to
  // undo, whereas a resolved bracket gives no snapshot.
  EXPECT_EQ(db->undo_log_snapshot(), std::vector<UndoEntry>{});
  EXPECT_EQ(db->scan_prefix_collect(Tree::undo_durable, {}).value().size(), 2u);
  EXPECT_EQ(db->write_generation() % 2, 1u);
  // A later begin reports the stored reason of the failed rollback, down to the fault's own text.
  EXPECT_EQ(err(db->begin_settlement_atomic().error()),
            "storage error: the store has not yet undone the writes of a transaction it refused: batch refused");
  db->set_store_fault({});
  db.reset();
  // The capture must be in place before the open, because recovery writes its log line while
  // opening. It counts both journal rows, although their keys had already been restored.
  LogCapture log;
  db = open_ok(tmp.path);
  EXPECT_TRUE(log.contains("recovered incomplete atomic transaction on startup rolled_back=2"));
  EXPECT_EQ(*db->get_meta("a").value(), b("0"));
  EXPECT_FALSE(db->get_meta("b").value());
}

TEST(StateDbJournal, PoisonedJournalLockRefusesEveryOperation) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // From here on each operation that needs the undo log must refuse, because a poisoned lock means
  // its contents can't be relied on. The texts differ by operation, and some share the settlement
  // wording.
  StoreTestHooks::poison_lock(*db, StoreTestHooks::Lock::UndoLog);
  EXPECT_EQ(err(db->record_write(Tree::meta, v("k")).error()),
            "storage error: FATAL: undo_log mutex poisoned in record_write — state integrity lost");
  EXPECT_EQ(err(db->begin_atomic().error()), "storage error: FATAL: undo_log mutex poisoned in begin_atomic");
  EXPECT_EQ(err(db->begin_settlement_atomic().error()), "storage error: settlement undo mutex poisoned");
  EXPECT_EQ(err(db->commit_atomic().error()), "storage error: settlement undo mutex poisoned");
  EXPECT_EQ(err(db->rollback_atomic().error()), "storage error: FATAL: undo_log mutex poisoned in rollback_atomic");
  EXPECT_EQ(err(db->require_atomic_bracket().error()), "storage error: settlement undo mutex poisoned");
  EXPECT_EQ(err(db->committed_read<int>([] { return Result<int>(1); }).error()),
            "storage error: committed read: undo mutex poisoned");
  // The probe does its work as a committed read and so fails with that read's text.
  EXPECT_EQ(err(db->genesis_target_is_empty().error()), "storage error: committed read: undo mutex poisoned");
  EXPECT_FALSE(db->put_meta("k", v("1")));  // nothing is written unjournaled
  // Shows that the refused put stored nothing, and that a plain read still works without the undo
  // log.
  EXPECT_FALSE(db->get_meta("k").value());
}

TEST(StateDbJournal, FailedCommitFlushKeepsBracketOpen) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->begin_atomic());
  jput(*db, Tree::meta, "a", "1");
  db->set_store_fault({[](StoreFault::Op op, std::optional<Tree>, ByteView) -> std::optional<std::string> {
    if (op == StoreFault::Op::Flush) return std::string("sync failed");
    return std::nullopt;
  }});
  auto r = db->commit_atomic();
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r.error()), "storage error: sync failed");
  // The undo entries are still held after the failed flush, so the writes have not become final
  // and the bracket is not lost.
  EXPECT_TRUE(db->undo_log_snapshot());
}

TEST(StateDbJournal, FlushEachUndoEntryReportsGenesisText) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // In this mode each journal entry is flushed before the write it covers, so a flush error
  // surfaces in the journaling call and not first at commit.
  db->set_flush_each_undo_entry(true);
  ASSERT_TRUE(db->begin_atomic());
  // Succeeds with its flush, as the fault is set only afterwards; the failure below is therefore
  // the second entry's.
  jput(*db, Tree::meta, "a", "1");
  db->set_store_fault({[](StoreFault::Op op, std::optional<Tree>, ByteView) -> std::optional<std::string> {
    if (op == StoreFault::Op::Flush) return std::string("no sync");
    return std::nullopt;
  }});
  auto r = db->record_write(Tree::meta, v("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r.error()), "storage error: genesis write-ahead flush failed: no sync");
}

TEST(StateDbJournal, PositionWriterMovesGenerationAndFlag) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  {
    // Taking the guard adds 2 to the generation and releasing it adds 2 more, so the count goes 0,
    // 2, 4. The dirty flag is set just for the time the guard is held.
    auto g = db->lock_position_writer();
    ASSERT_TRUE(g);
    EXPECT_EQ(db->write_generation(), 2u);
    EXPECT_TRUE(db->positions_dirty());
  }
  EXPECT_EQ(db->write_generation(), 4u);
  EXPECT_FALSE(db->positions_dirty());
  // A deed key takes the guard; another meta key does not.
  ASSERT_TRUE(db->put_meta("native_reference_m4:deed:x", v("1")));
  // The plain write adds 2 and the guard it takes adds 4, which brings 4 to 10.
  EXPECT_EQ(db->write_generation(), 4u + 2 + 4);
  ASSERT_TRUE(db->put_meta("native_reference_m4:horizon_floor", v("1")));
  // Only the plain write's 2 this time, from 10 to 12: the key shares the deed key's first part
  // but not its "deed:" part.
  EXPECT_EQ(db->write_generation(), 4u + 2 + 4 + 2);
}

// ---------------------------------------------------------------- recovery

struct JournalRow {
  // Key and value are raw bytes, so a case can plant a sequence key of the wrong length or an
  // entry that does not decode.
  Bytes key;
  Bytes value;
};

// Plants the given journal rows in a new store, closes it, and returns what the next open says:
// "ok" or the error text. The return value rules out ASSERT, which needs a void function, so the
// checks inside use EXPECT. An empty seed function is skipped.
std::string recover_with(const std::vector<JournalRow>& rows, std::function<void(StateDb&)> seed = {}) {
  TempDir tmp;
  {
    auto db = open_ok(tmp.path);
    if (seed) seed(*db);
    for (const auto& r : rows) EXPECT_TRUE(raw_store(*db).insert(Tree::undo_durable, r.key, r.value));
    EXPECT_TRUE(db->flush());
  }
  auto db = StateDb::open(tmp.path);
  return db ? std::string("ok") : db.error().message();
}

Bytes seq(std::uint64_t n, std::size_t len = 8) {
  Bytes out(len, 0);
  // Fills from the last byte backwards, which gives big-endian order: 258 ends in the bytes 1 and
  // 2. A length other than 8 makes a malformed key of otherwise correct form.
  for (std::size_t i = len; i-- > 0; n >>= 8) out[i] = static_cast<std::uint8_t>(n);
  return out;
}

TEST(StateDbRecovery, RefusesDoubtfulJournalsWithoutTouchingState) {
  auto row = [](std::string_view tree) { return encode_undo_entry(tree, v("k"), std::nullopt); };
  Bytes trailing = row("meta");
  trailing.push_back(9);
  // The length is given explicitly, so exactly these two bytes become the tree name; neither can
  // occur in valid UTF-8.
  Bytes bad_utf8 = encode_undo_entry(std::string_view("\xff\xfe", 2), v("k"), std::nullopt);
  struct Case {
    const char* name;
    std::vector<JournalRow> rows;
    std::string want;
  };
  // Each case has one fault, so the expected text can only come from the check it is meant for. An
  // entry that names the journal itself is refused like an unknown tree: undoing it would change
  // the very rows being replayed.
  std::vector<Case> cases = {
      {"gap", {{seq(0), row("meta")}, {seq(2), row("meta")}}, "storage error: undo journal sequence is incomplete"},
      {"not from zero", {{seq(1), row("meta")}}, "storage error: undo journal sequence is incomplete"},
      {"7-byte key", {{seq(0, 7), row("meta")}}, "storage error: undo journal has a malformed sequence key"},
      {"9-byte key", {{seq(0, 9), row("meta")}}, "storage error: undo journal has a malformed sequence key"},
      {"retired tree absent", {{seq(0), row("deeds")}}, "storage error: undo journal targets an unsupported tree"},
      {"journal itself", {{seq(0), row("undo_durable")}}, "storage error: undo journal targets an unsupported tree"},
      {"unknown", {{seq(0), row("whatever")}}, "storage error: undo journal targets an unsupported tree"},
      {"not utf8", {{seq(0), bad_utf8}}, "storage error: undo journal tree name is not UTF-8"},
      {"trailing", {{seq(0), trailing}},
       "storage error: invalid undo journal record: Slice had bytes remaining after deserialization"},
  };
  // Every case gets a store of its own inside the helper, so one refused journal can't affect the
  // next case.
  for (const auto& c : cases) EXPECT_EQ(recover_with(c.rows), c.want) << c.name;
}

TEST(StateDbRecovery, ReplaysNewestFirstAndEmptiesJournal) {
  TempDir tmp;
  {
    auto db = open_ok(tmp.path);
    ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("x"), v("orig")));
    ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("new"), v("n")));
    // Key "x" is journaled twice, at 0 with "orig" and at 2 with "mid". Newest first, it goes from
    // "last" to "mid", "new" is removed, and "x" ends at "orig". Oldest first would leave "mid".
    ASSERT_TRUE(raw_store(*db).insert(Tree::undo_durable, seq(0), encode_undo_entry("meta", v("x"), b("orig"))));
    ASSERT_TRUE(raw_store(*db).insert(Tree::undo_durable, seq(1), encode_undo_entry("meta", v("new"), std::nullopt)));
    ASSERT_TRUE(raw_store(*db).insert(Tree::undo_durable, seq(2), encode_undo_entry("meta", v("x"), b("mid"))));
    ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("x"), v("last")));
    ASSERT_TRUE(db->flush());
  }
  auto db = open_ok(tmp.path);
  EXPECT_EQ(*db->get_meta("x").value(), b("orig"));
  EXPECT_FALSE(db->get_meta("new").value());
  EXPECT_TRUE(db->scan_prefix_collect(Tree::undo_durable, {}).value().empty());
  // Undoing the journal at start-up is not counted as a write, so the handle starts at zero as for
  // a new store.
  EXPECT_EQ(db->write_generation(), 0u);
}

// ---------------------------------------------------------------- meta and reserved slots

TEST(StateDbMeta, ReadWriteRemoveAndRollback) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // A key that was never written reads as a success without a value, not as an error.
  EXPECT_FALSE(db->get_meta("never").value());
  ASSERT_TRUE(db->put_meta("old", v("1")));
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->put_meta("old", v("2")));
  ASSERT_TRUE(db->put_meta("new", v("3")));
  ASSERT_TRUE(db->remove_meta("absent"));  // journaled even though absent
  // Three calls, three entries. The removal of a missing key records that there was nothing, so
  // undoing it leaves the key missing.
  EXPECT_EQ(db->undo_log_snapshot()->size(), 3u);
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_EQ(*db->get_meta("old").value(), b("1"));
  EXPECT_FALSE(db->get_meta("new").value());
  EXPECT_FALSE(db->get_meta("absent").value());
  ASSERT_TRUE(db->remove_meta("old"));
  EXPECT_FALSE(db->get_meta("old").value());
}

TEST(StateDbMeta, JsonNumberForms) {
  EXPECT_EQ(encode_json_u64(0), b("0"));
  // The largest 64-bit value has to come out digit for digit; a way through a double would round
  // it.
  EXPECT_EQ(encode_json_u64(18446744073709551615ull), b("18446744073709551615"));
  // White space around the number is allowed, as in any JSON text, but other trailing characters
  // are not.
  EXPECT_EQ(decode_json_u64(v(" 42 ")), 42u);
  EXPECT_FALSE(decode_json_u64(v("42a")));
  EXPECT_FALSE(decode_json_u64(v("-1")));
  EXPECT_FALSE(decode_json_u64(v("1.5")));
  EXPECT_FALSE(decode_json_u64(v("\"5\"")));
}

TEST(StateDbReservedSlots, Reads) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  using S = ReservedSlotRead::State;
  // The number has one accepted spelling: 05 and 100 pass below, while a single digit, a padded
  // 005, 256 and a hex digit are refused. The error has its own kind, so callers can tell a bad
  // name from an unclaimed slot.
  for (auto bad : {"reserved_u64_7", "reserved_u64_005", "reserved_u64_256", "reserved_u64_1a"}) {
    auto r = db->read_reserved_slot(bad, "p");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrorKind::ReservedSlotNotResolvable)) << bad;
  }
  EXPECT_EQ(db->read_reserved_slot("reserved_u64_100", "p").value().state, S::Unclaimed);
  EXPECT_EQ(db->read_reserved_slot("reserved_u64_05", "p").value().state, S::Unclaimed);  // value key missing

  // A claim is stored as a JSON string, so its quotes are part of the stored bytes.
  ASSERT_TRUE(db->put_meta("reserved_u64_05_claim", v("\"a\"")));
  // The claim is looked at before the value: the slot has no value yet, but a stranger simply
  // learns who holds it, while the holder gets an error below.
  auto foreign = db->read_reserved_slot("reserved_u64_05", "b").value();
  EXPECT_EQ(foreign.state, S::ClaimedFor);
  EXPECT_EQ(foreign.claimed_for, "a");
  // The shorter call reports a slot claimed by somebody else as no value, without saying whose it
  // is.
  EXPECT_FALSE(db->read_reserved_slot_value("reserved_u64_05", "b").value());
  EXPECT_EQ(err(db->read_reserved_slot("reserved_u64_05", "a").error()),
            "storage error: reserved slot `reserved_u64_05` is claimed but was never seeded: present but "
            "unreadable; refusing to read it as absent");
  ASSERT_TRUE(db->put_meta("reserved_u64_05", v("4102444800")));
  // In this slot 4102444800 is an ordinary value; the same number in the activation slot below
  // reads as Dormant.
  EXPECT_EQ(db->read_reserved_slot("reserved_u64_05", "a").value(), (ReservedSlotRead{S::Value, {}, 4102444800u}));
  EXPECT_EQ(db->read_reserved_slot_value("reserved_u64_05", "a").value(), 4102444800u);

  ASSERT_TRUE(db->put_meta("reserved_activation_ts_02_claim", v("\"x\"")));
  for (auto dormant : {"4102444800", "18446744073709551615"}) {
    ASSERT_TRUE(db->put_meta("reserved_activation_ts_02", v(dormant)));
    EXPECT_EQ(db->read_reserved_slot("reserved_activation_ts_02", "x").value().state, S::Dormant);
  }
  // A quoted number and a negative one are both refused as unsigned numbers, and the slot reports
  // that as an error, never as dormant or absent.
  for (auto unreadable : {"\"5\"", "-5"}) {
    ASSERT_TRUE(db->put_meta("reserved_activation_ts_02", v(unreadable)));
    EXPECT_EQ(err(db->read_reserved_slot("reserved_activation_ts_02", "x").error()),
              "storage error: reserved slot `reserved_activation_ts_02`: present but unreadable; refusing to read "
              "it as absent");
  }
  // The stored claim matches the caller's name exactly and is still refused: a claim whose name is
  // not acceptable is an error, and the text shows the name.
  ASSERT_TRUE(db->put_meta("reserved_bps_00_claim", v("\"Upper\"")));
  EXPECT_EQ(err(db->read_reserved_slot("reserved_bps_00", "Upper").error()),
            "storage error: reserved-slot claim `reserved_bps_00_claim` = \"Upper\": present but unreadable; "
            "refusing to read it as absent");
  // This claim is a JSON number and not a string, so there is no name to show and the error text
  // leaves it out.
  ASSERT_TRUE(db->put_meta("reserved_bps_01_claim", v("7")));
  EXPECT_EQ(err(db->get_reserved_slot_claim("reserved_bps_01").error()),
            "storage error: reserved-slot claim `reserved_bps_01_claim`: present but unreadable; refusing to read "
            "it as absent");
}

}  // namespace
}  // namespace tesmir::state
