// The account rows the store keeps for getAccount's reads: a kept row answers exactly what a
// read of the store answers (the record and the key's verdict) for every shape of account, a
// write of the row in any form is seen by the next read, rows past the store's share are let
// go, and readers under a writer never see a row that was not written.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/random_value.hpp"
#include "crypto/blake3.hpp"
#include "state/balance_cache.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/records/account.hpp"

namespace tesmir::state {
namespace {
namespace rooms_and_costs_account_rows {

using namespace dbtest;

Bytes random_key(std::mt19937_64& g, std::size_t size) {
  Bytes key(size);
  for (auto& b : key) b = static_cast<std::uint8_t>(g());
  return key;
}

// What a read answers, as one text: its refusal, none, or the record's bytes and the verdict.
std::string seen(const Result<std::optional<records::Account>>& a, bool own) {
  if (!a) return "error " + a.error().message();
  if (!*a) return "none";
  const Bytes b = records::encode_account(**a);
  return std::string(b.begin(), b.end()) + (own ? " own" : " other");
}
std::string read_kept(const StateDb& db, const AccountId& id) {
  bool own = false;
  const auto a = db.get_account(id, own);
  return seen(a, own);
}
// The store's own answer: a read at a pinned snapshot neither takes nor keeps a row, and the
// verdict is the plain derivation.
std::string read_plain(StateDb& db, const AccountId& id) {
  const auto pin = db.pin_snapshot();
  const auto a = db.get_account(id);
  return seen(a, a && *a && own_single_key(**a, id));
}
std::uint64_t answers(const StateDb& db) { return db.block_cache(Tree::accounts).row_cache_answers; }

// Accounts of every shape the record takes (random fields and variants), a third of them
// holding their own key (1,312 bytes or of another length) and some stored under another id.
struct Shapes {
  std::vector<AccountId> ids;
  std::vector<records::Account> rows;
};
Shapes write_shapes(StateDb& db, std::uint64_t seed, std::size_t count) {
  tesmir::test::Rng rng(seed);
  std::mt19937_64 g(seed);
  Shapes out;
  for (std::size_t i = 0; i < count; ++i) {
    auto a = tesmir::test::random_value<records::Account>(rng);
    if (i % 3 == 0) {
      Bytes key = random_key(g, i % 2 ? 1312 : g() % 64);
      a.account_id = AccountId{crypto::blake3(key)};
      a.auth_policy = auth_policy::SingleSig{std::move(key)};
    }
    AccountId under = a.account_id;
    if (i % 10 == 7) under.bytes[0] ^= 1;
    EXPECT_TRUE(raw_store(db).insert(Tree::accounts, under.bytes, records::encode_account(a)));
    out.ids.push_back(under);
    out.rows.push_back(std::move(a));
  }
  return out;
}

TEST(RoomsAndCostsAccountRows, AKeptRowAnswersWhatTheStoreAnswersForEveryShape) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const Shapes s = write_shapes(*db, 41, 300);
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    const std::string plain = read_plain(*db, s.ids[i]);
    ASSERT_NE(plain, "none") << i;
    EXPECT_EQ(read_kept(*db, s.ids[i]), plain) << "account " << i << ", read from the store";
    const std::uint64_t before = answers(*db);
    EXPECT_EQ(read_kept(*db, s.ids[i]), plain) << "account " << i << ", read again";
    EXPECT_EQ(answers(*db), before + 1) << "account " << i << ": the second read is the kept row's";
  }
  // An id with no row is never answered from memory.
  AccountId none;
  none.bytes.fill(0xEE);
  const std::uint64_t before = answers(*db);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read_kept(*db, none), "none");
  EXPECT_EQ(answers(*db), before);
}

// Each write of a kept row, in every form the store takes one, and a write of another id of
// the same slot: the next read answers the store's row, and the one after it is kept again.
TEST(RoomsAndCostsAccountRows, TheReadAfterAWriteAnswersTheNewRow) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  std::mt19937_64 g(5);
  const Bytes key = random_key(g, 1312);
  const AccountId id{crypto::blake3(key)};
  const auto row = [&](Balance balance, const Bytes& k) {
    records::Account a;
    a.account_id = id;
    a.balance = balance;
    a.auth_policy = auth_policy::SingleSig{k};
    return a;
  };
  // Another id whose row shares the slot of `id`'s.
  const BalanceCache slots(db->block_cache(Tree::accounts).balance_cache_bytes / BalanceCache::kSlotBytes);
  AccountId neighbour;
  for (std::uint64_t n = 0;; ++n) {
    neighbour.bytes = crypto::blake3(Bytes(reinterpret_cast<const std::uint8_t*>(&n),
                                           reinterpret_cast<const std::uint8_t*>(&n) + sizeof n));
    if (slots.slot_index(neighbour.bytes.data()) == slots.slot_index(id.bytes.data())) break;
  }
  struct Write {
    const char* name;
    std::function<void()> write;
    bool kept_after;  // whether the row read next is kept (a row that does not decode is not)
  };
  Balance next = 100;
  const Write writes[] = {
      {"a new balance", [&] { ASSERT_TRUE(db->put_account(row(++next, key))); }, true},
      {"another's key", [&] { ASSERT_TRUE(db->put_account(row(next, random_key(g, 1312)))); }, true},
      {"its own key again", [&] { ASSERT_TRUE(db->put_account(row(next, key))); }, true},
      {"the very same bytes",
       [&] { ASSERT_TRUE(raw_store(*db).insert(Tree::accounts, id.bytes, records::encode_account(row(next, key)))); },
       true},
      {"a row that does not decode", [&] { ASSERT_TRUE(raw_store(*db).insert(Tree::accounts, id.bytes, Bytes{9})); },
       false},
      {"put back", [&] { ASSERT_TRUE(db->put_account(row(++next, key))); }, true},
      {"removed", [&] { ASSERT_TRUE(db->journaled_remove(Tree::accounts, id.bytes)); }, false},
      {"written again", [&] { ASSERT_TRUE(db->put_account(row(++next, key))); }, true},
      {"a bracket's write, rolled back",
       [&] {
         ASSERT_TRUE(db->begin_atomic());
         ASSERT_TRUE(db->put_account(row(7, key)));
         EXPECT_EQ(read_kept(*db, id), read_plain(*db, id)) << "inside the bracket";
         ASSERT_TRUE(db->rollback_atomic());
       },
       true},
      {"a bracket's write, committed",
       [&] {
         ASSERT_TRUE(db->begin_atomic());
         ASSERT_TRUE(db->put_account(row(++next, key)));
         ASSERT_TRUE(db->commit_atomic());
       },
       true},
      {"the slot's other id written", [&] { ASSERT_TRUE(raw_store(*db).insert(Tree::accounts, neighbour.bytes, Bytes{1})); },
       true},
  };
  ASSERT_TRUE(db->put_account(row(next, key)));
  ASSERT_EQ(read_kept(*db, id), read_plain(*db, id));
  for (const auto& w : writes) {
    const std::string before = read_kept(*db, id);
    ASSERT_EQ(before, read_plain(*db, id)) << w.name;
    w.write();
    const std::string plain = read_plain(*db, id);
    const std::uint64_t at = answers(*db);
    EXPECT_EQ(read_kept(*db, id), plain) << w.name;
    EXPECT_EQ(answers(*db), at) << w.name << ": the first read after the write went to the store";
    EXPECT_EQ(read_kept(*db, id), plain) << w.name << ", read again";
    EXPECT_EQ(answers(*db), at + (w.kept_after ? 1 : 0)) << w.name;
  }
}

// A store of a small size keeps no more rows than its share holds, and every read still
// answers the store's row.
TEST(RoomsAndCostsAccountRows, RowsPastTheShareAreLetGo) {
  TempDir tmp;
  auto opened = StateDb::open(tmp.path, StoreSettings{.block_cache_bytes = std::size_t(2) << 20});
  ASSERT_TRUE(opened) << opened.error().message();
  auto& db = **opened;
  const BlockCacheFigures sizes = db.block_cache(Tree::accounts);
  ASSERT_EQ(sizes.row_cache_bytes, std::size_t(512) << 10);
  std::mt19937_64 g(9);
  std::vector<AccountId> ids;
  for (int i = 0; i < 1000; ++i) {
    Bytes key = random_key(g, 1312);
    records::Account a;
    a.account_id = AccountId{crypto::blake3(key)};
    a.balance = static_cast<Balance>(i);
    a.auth_policy = auth_policy::SingleSig{std::move(key)};
    ASSERT_TRUE(db.put_account(a));
    ids.push_back(a.account_id);
  }
  for (int round = 0; round < 2; ++round)
    for (const auto& id : ids) {
      ASSERT_EQ(read_kept(db, id), read_plain(db, id));
      ASSERT_LE(db.block_cache(Tree::accounts).row_cache_held_bytes, sizes.row_cache_bytes);
    }
  const BlockCacheFigures after = db.block_cache(Tree::accounts);
  // Some 330 rows of 1.4 KiB fit; the ones read last are among them.
  EXPECT_GT(after.row_cache_held_bytes, sizes.row_cache_bytes / 2);
  const std::uint64_t before = after.row_cache_answers;
  EXPECT_EQ(read_kept(db, ids.back()), read_plain(db, ids.back()));
  EXPECT_EQ(answers(db), before + 1);
}

// A writer gives one account rows of two keys in turn, each with its own balance, while
// readers on three threads read it: every row read is one the writer wrote whole (its balance
// says which key it holds) with its own verdict, never one older than the last write the
// writer had finished when the read began, and once the writer stops the row read is its last.
TEST(RoomsAndCostsAccountRows, ReadersUnderAWriterSeeOnlyRowsItWrote) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  std::mt19937_64 g(13);
  const Bytes keys[2] = {random_key(g, 1312), random_key(g, 1312)};
  const AccountId id{crypto::blake3(keys[0])};
  const auto row = [&](int i) {
    records::Account a;
    a.account_id = id;
    a.balance = static_cast<Balance>(i);
    a.auth_policy = auth_policy::SingleSig{keys[i % 2]};
    return a;
  };
  ASSERT_TRUE(db->put_account(row(0)));
  std::atomic<bool> done{false};
  std::atomic<long> wrong{0}, stale{0}, reads{0};
  // The balance of the last row whose write had returned.
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      do {
        const int at_least = finished.load();
        bool own = false;
        const auto a = db->get_account(id, own);
        const bool whole = a && *a && **a == row(static_cast<int>((*a)->balance)) && own == ((*a)->balance % 2 == 0);
        if (!whole) ++wrong;
        else if ((*a)->balance < static_cast<Balance>(at_least)) ++stale;
        ++reads;
      } while (!done.load());
    });
  constexpr int kWrites = 20'000;
  bool wrote = true;
  for (int i = 1; wrote && i <= kWrites; ++i) {
    wrote = db->put_account(row(i)).has_value();
    finished.store(i);
  }
  done = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(wrote);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << reads.load() << " reads";
  EXPECT_EQ(stale.load(), 0) << reads.load() << " reads";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read_kept(*db, id), read_plain(*db, id));
  bool own = false;
  EXPECT_EQ((*db->get_account(id, own))->balance, Balance{kWrites});
}

}  // namespace rooms_and_costs_account_rows
}  // namespace
}  // namespace tesmir::state
