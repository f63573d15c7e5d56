// The account path, the strict deposit walk, the lenient prefix collector and the deposit
// quarantine at open.
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

records::Account account(std::uint8_t n) {
  records::Account a;
  a.account_id.bytes.fill(n);
  a.balance = n;
  a.auth_policy = auth_policy::SingleSig{Bytes(8, n)};
  return a;
}

TEST(StateDbAccounts, ReadWriteAndRollback) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const auto a = account(1);
  EXPECT_FALSE(db->get_account(a.account_id).value());
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->put_account(a));
  EXPECT_EQ(db->get_account(a.account_id).value(), a);  // the bracket sees its own write
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_FALSE(db->get_account(a.account_id).value());

  ASSERT_TRUE(raw_store(*db).insert(Tree::accounts, Bytes(32, 2), Bytes{9}));
  auto bad = db->get_account(account(2).account_id);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Serialization));  // refused, not read as absent
}

TEST(StateDbAccounts, DeadmanShapeIsCheckedBeforeAnyWrite) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  AccountId other;
  other.bytes.fill(7);
  struct Case {
    const char* name;
    std::optional<AccountId> principal;
    std::optional<std::uint64_t> period, cure;
    std::string want;  // empty: accepted
  };
  const AccountId self = account(1).account_id;
  const std::vector<Case> cases = {
      {"none", {}, {}, {}, ""},
      {"cure only", {}, {}, 5,
       "deadman_cure_window_secs set without deadman_period_secs: a cure window with no period is not a partial "
       "configuration, it is a fuse that never fires while appearing to be armed"},
      {"period only", {}, 10, {},
       "deadman_period_secs set without deadman_principal: a fuse with no revert destination has no permitted "
       "direction for the value to move, and no other direction exists on the wire"},
      {"principal only", other, {}, {}, "deadman_principal set without deadman_period_secs: a destination with no term is not a fuse"},
      {"zero period", other, 0, {}, "deadman_period_secs must be > 0: a zero period is claimable from birth"},
      {"self", self, 10, {},
       "deadman_principal must not be the account itself: reverting to oneself moves nothing and protects no one"},
      {"armed", other, 10, 3, ""},
  };
  for (const auto& c : cases) {
    auto a = account(1);
    a.deadman_principal = c.principal;
    a.deadman_period_secs = c.period;
    a.deadman_cure_window_secs = c.cure;
    const auto before = dump(*db);
    const auto gen = db->write_generation();
    auto r = db->put_account(a);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name;
      EXPECT_EQ(db->get_account(a.account_id).value(), a) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(ErrorKind::Other)) << c.name;
      EXPECT_EQ(err(r.error()), c.want) << c.name;
      EXPECT_EQ(dump(*db), before) << c.name;
      EXPECT_EQ(db->write_generation(), gen) << c.name;  // not even journaled
    }
  }
}

TEST(StateDbAccounts, RawWriteIsJournaled) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->begin_atomic());
  ASSERT_TRUE(db->put_account_raw(Bytes(20, 1), Bytes{1, 2}));
  EXPECT_EQ(db->undo_log_snapshot()->size(), 1u);
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_FALSE(db->get(Tree::accounts, Bytes(20, 1)).value());
}

// An account's row is found by the same read whether the store holds it in the memtable
// (which keeps a key filter in this tree alone), in a memtable being flushed or in a table
// file; a newer write or a removal in the memtable hides the row in a file, and a snapshot
// taken before them still reads the row.
TEST(StateDbAccounts, EveryRowIsFoundWhereverTheStoreHoldsIt) {
  TempDir tmp;
  const auto id_of = [](std::uint32_t n, std::uint8_t fill) {
    AccountId id;
    id.bytes.fill(fill);
    for (int i = 0; i < 4; ++i) id.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
  };
  const auto row = [&](std::uint32_t n, std::uint64_t balance) {
    records::Account a;
    a.account_id = id_of(n, 0xA5);
    a.balance = balance;
    a.nonce = n;
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, static_cast<std::uint8_t>(n))};
    return a;
  };
  // 8,000 rows of 1.4 KB: more than one memtable holds, so the store flushes part to a file.
  constexpr std::uint32_t kRows = 8000;
  using Rows = std::map<std::uint32_t, std::optional<records::Account>>;
  Rows want;
  const auto check = [&](const StateDb& db, const Rows& rows, const char* where) {
    for (const auto& [n, a] : rows) {
      const auto got = db.get_account(id_of(n, 0xA5));
      ASSERT_TRUE(got) << where << " " << n;
      EXPECT_EQ(*got, a) << where << " " << n;
    }
    for (std::uint32_t n = 0; n < 2000; ++n) {  // never written: an id beside each written one
      const auto got = db.get_account(id_of(n * 4, 0x5A));
      ASSERT_TRUE(got) << where;
      EXPECT_FALSE(*got) << where << " " << n;
    }
  };
  // The accounts tree answers a miss from its memtable's filter, on a tree the open created
  // and on one it found; a tree without the filter never counts one.
  const rocksdb::PerfLevel level = rocksdb::GetPerfLevel();
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
  const auto filter_misses = [](const std::function<void()>& read) {
    rocksdb::get_perf_context()->Reset();
    read();
    return rocksdb::get_perf_context()->bloom_memtable_miss_count;
  };
  {
    auto db = open_ok(tmp.path);
    ASSERT_TRUE(db->begin_atomic());
    for (std::uint32_t n = 0; n < kRows; ++n) {
      want[n] = row(n, 1'000'000 + n);
      ASSERT_TRUE(db->put_account(*want[n]));
    }
    ASSERT_TRUE(db->journaled_put(Tree::schemas, Bytes(32, 1), Bytes{1}));
    ASSERT_TRUE(db->commit_atomic());
    check(*db, want, "just written");
    // Waited for rather than assumed: a flush of the tree has begun.
    const auto has_file = [&] {
      for (const auto& e : fs::directory_iterator(tmp.path))
        if (e.path().extension() == ".sst") return true;
      return false;
    };
    for (int i = 0; i < 600 && !has_file(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(has_file());
    check(*db, want, "first open");
    EXPECT_GT(filter_misses([&] { ASSERT_FALSE(db->get_account(id_of(1, 0x5A)).value()); }), 0u);
    EXPECT_EQ(filter_misses([&] { ASSERT_FALSE(db->get(Tree::schemas, Bytes(32, 2)).value()); }), 0u);
  }
  // The open flushes what the log replays: every row is in a file now, and newer writes and
  // removals in the memtable stand over them.
  auto db = open_ok(tmp.path);
  check(*db, want, "reopened");
  const Rows before = want;
  const auto view = db->shared_view();
  ASSERT_TRUE(db->begin_atomic());
  for (std::uint32_t n = 0; n < kRows; n += 97) {
    want[n] = row(n, 7 + n);
    ASSERT_TRUE(db->put_account(*want[n]));
  }
  for (std::uint32_t n = 13; n < kRows; n += 101) {
    want[n] = std::nullopt;
    ASSERT_TRUE(db->journaled_remove(Tree::accounts, id_of(n, 0xA5).bytes));
  }
  ASSERT_TRUE(db->commit_atomic());
  check(*db, want, "written over");
  EXPECT_GT(filter_misses([&] { ASSERT_FALSE(db->get_account(id_of(1, 0x5A)).value()); }), 0u);
  {
    const auto pin = db->pin_shared(view);
    check(*db, before, "at the snapshot before");
  }
  rocksdb::SetPerfLevel(level);
}

records::DepositRecord deposit(std::uint8_t n) {
  records::DepositRecord d;
  d.deposit_id.fill(n);
  d.depositor_pubkey = {1, 2};
  d.obligor_pubkey = {3};
  d.compounding = "Daily";
  d.created_at = 100;
  return d;
}

TEST(StateDbWalks, StrictDepositWalkAndLenientCollector) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  EXPECT_TRUE(state::iter_all_deposits(*db).value().empty());
  EXPECT_TRUE(db->scan_prefix_collect(Tree::deposits, {}).value().empty());
  for (std::uint8_t n : {2, 1}) {
    const auto d = deposit(n);
    ASSERT_TRUE(db->journaled_put(Tree::deposits, d.deposit_id, v(records::encode_deposit_record_json(d))));
  }
  auto all = state::iter_all_deposits(*db).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], deposit(1));  // key order
  EXPECT_EQ(all[1], deposit(2));
  // A row written after the open that does not decode fails the walk with the JSON text.
  ASSERT_TRUE(raw_store(*db).insert(Tree::deposits, Bytes(32, 3), v("{}")));
  auto bad = state::iter_all_deposits(*db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(err(bad.error()), "serialization error: missing field `deposit_id` at line 1 column 2");

  // The collector takes exactly the keys that begin with the prefix.
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("ab"), v("short")));
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("abc1"), v("1")));
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("abc2"), v("2")));
  ASSERT_TRUE(raw_store(*db).insert(Tree::meta, v("abd"), v("x")));
  auto rows = db->scan_prefix_collect(Tree::meta, v("abc")).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::pair(b("abc1"), b("1")));
  EXPECT_EQ(rows[1], std::pair(b("abc2"), b("2")));
  EXPECT_EQ(db->scan_prefix_collect(Tree::meta, {}).value().size(), 4u);
}

// ---------------------------------------------------------------- quarantine at open

// Every row of one tree, read straight from the store (the node itself never reads it).
std::vector<std::pair<Bytes, Bytes>> read_tree(const fs::path& dir, const std::string& name) {
  std::vector<std::string> names;
  EXPECT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), dir.string(), &names).ok());
  std::vector<rocksdb::ColumnFamilyDescriptor> descs;
  for (const auto& n : names) descs.emplace_back(n, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  EXPECT_TRUE(rocksdb::DB::OpenForReadOnly(rocksdb::DBOptions(), dir.string(), descs, &handles, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  std::vector<std::pair<Bytes, Bytes>> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions(), handles[i]));
      for (it->SeekToFirst(); it->Valid(); it->Next())
        out.emplace_back(Bytes(it->key().data(), it->key().data() + it->key().size()),
                         Bytes(it->value().data(), it->value().data() + it->value().size()));
    }
  }
  for (auto* h : handles) db->DestroyColumnFamilyHandle(h);
  return out;
}

TEST(StateDbQuarantine, AllReadableRowsStayAndNoTreeIsCreated) {
  TempDir tmp;
  {
    auto db = open_ok(tmp.path);
    const auto d = deposit(1);
    ASSERT_TRUE(raw_store(*db).insert(Tree::deposits, d.deposit_id, v(records::encode_deposit_record_json(d))));
  }
  LogCapture log;
  auto db = open_ok(tmp.path);
  EXPECT_EQ(db->scan_prefix_collect(Tree::deposits, {}).value().size(), 1u);
  auto names = db->list_tree_names().value();
  EXPECT_EQ(std::find(names.begin(), names.end(), "__deposits_quarantine"), names.end());
  EXPECT_TRUE(log.lines().empty());
}

TEST(StateDbQuarantine, MovesExactlyTheUnreadableRows) {
  const std::string good = records::encode_deposit_record_json(deposit(1));
  auto without = [&](std::string_view member) {
    // Drops the member (and the comma that joins it) from the writer's compact object.
    std::string s = good;
    const auto at = s.find("\"" + std::string(member) + "\":");
    const auto end = s.find(",\"", at + 1);
    if (end == std::string::npos) s.erase(at - 1, s.size() - 1 - (at - 1));  // the last member
    else s.erase(at, end + 1 - at);
    return s;
  };
  std::string extra = good;
  extra.insert(1, "\"unknown\":[1,{\"x\":2}],");
  std::string status_twice = good;
  status_twice.insert(1, "\"status\":\"Active\",");
  struct Row {
    std::string value;
    bool moves;
  };
  const std::vector<Row> rows = {
      {"", true},
      {"null", true},
      {good + " x", true},
      {good + " \t\r\n", false},
      {without("created_at"), true},
      {without("auto_renew"), false},
      {without("renewal_count"), false},
      {without("accrued_yield_velkins"), false},
      {without("penalty_basis_points"), false},
      {without("settled_at"), false},
      {extra, false},
      {status_twice, true},
      {"\xff\xfe", true},
  };
  TempDir tmp;
  std::vector<std::pair<Bytes, Bytes>> moved, stayed;
  {
    auto db = open_ok(tmp.path);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Bytes key(32, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(raw_store(*db).insert(Tree::deposits, key, v(rows[i].value)));
      (rows[i].moves ? moved : stayed).emplace_back(key, b(rows[i].value));
    }
  }
  std::size_t n_moved = moved.size();
  {
    LogCapture log;
    auto db = open_ok(tmp.path);
    EXPECT_EQ(db->scan_prefix_collect(Tree::deposits, {}).value(), stayed);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("quarantined unparseable deposit records (moved to __deposits_quarantine)"),
              std::string::npos);
    EXPECT_NE(lines[0].find("quarantined=" + std::to_string(n_moved)), std::string::npos);
  }
  // The moved rows kept their keys and bytes. A row left in both trees by an interrupted
  // move is moved again, overwriting the older copy.
  {
    auto db = open_ok(tmp.path);
    ASSERT_TRUE(raw_store(*db).insert(Tree::deposits, moved[0].first, v("again")));
    moved[0].second = b("again");
  }
  {
    auto db = open_ok(tmp.path);
    EXPECT_EQ(db->scan_prefix_collect(Tree::deposits, {}).value(), stayed);
    EXPECT_TRUE(state::iter_all_deposits(*db));
  }
  EXPECT_EQ(read_tree(tmp.path, "__deposits_quarantine"), moved);
}

}  // namespace
}  // namespace tesmir::state
