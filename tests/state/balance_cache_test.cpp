// The balance cache beside the store: account_balance answers what get_account shows after
// every kind of account write, at a pinned snapshot, under injected faults, and while a
// writer changes the row under readers on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/balance_cache.hpp"
#include "state/records/account.hpp"
#include "support/proc_status.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

records::Account account_of(const AccountId& id, Balance balance) {
  records::Account a;
  a.account_id = id;
  a.balance = balance;
  a.auth_policy = auth_policy::SingleSig{Bytes(8, id.bytes[0])};
  return a;
}

AccountId numbered_id(std::uint64_t n) {
  AccountId id;
  std::mt19937_64 g(n);
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(g());
  return id;
}

// Two ids of one slot of a cache of `slot_count` slots, and one of another.
std::vector<AccountId> ids_with_a_shared_slot(std::size_t slot_count = BalanceCache::kFewestSlots) {
  const BalanceCache slots(slot_count);
  const AccountId first = numbered_id(1);
  const std::size_t slot = slots.slot_index(first.bytes.data());
  std::vector<AccountId> out{first};
  for (std::uint64_t n = 2; out.size() < 2; ++n)
    if (slots.slot_index(numbered_id(n).bytes.data()) == slot) out.push_back(numbered_id(n));
  for (std::uint64_t n = 2;; ++n)
    if (slots.slot_index(numbered_id(n).bytes.data()) != slot) {
      out.push_back(numbered_id(n));
      break;
    }
  return out;
}

// The balance cache's slots in `db`.
std::size_t slots_of(const StateDb& db) {
  return db.block_cache(Tree::accounts).balance_cache_bytes / BalanceCache::kSlotBytes;
}

// What get_account shows as a balance, or its error's kind.
std::string shown(const Result<std::optional<records::Account>>& a) {
  if (!a) return "error " + std::to_string(static_cast<int>(a.error().kind()));
  return *a ? to_decimal((*a)->balance) : "none";
}
std::string shown(const Result<std::optional<Balance>>& b) {
  if (!b) return "error " + std::to_string(static_cast<int>(b.error().kind()));
  return *b ? to_decimal(**b) : "none";
}

// Read twice, so that the second answer is the kept one whenever one is kept.
void expect_same(const StateDb& db, const std::vector<AccountId>& ids, const std::string& step) {
  for (const auto& id : ids) {
    const std::string want = shown(db.get_account(id));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(shown(db.account_balance(id)), want) << step << " read " << i;
  }
}

// The slots alone, one step at a time: what a write under way or done since a read's ticket
// does to what that read keeps.
TEST(BalanceCache, AWriteUnderWayOrDoneSinceTheTicketIsNeverHandedOut) {
  const AccountId id = numbered_id(7);
  const Bytes32& key = id.bytes;
  struct Case {
    const char* name;
    bool write_done_before_ticket;  // writing() and written() both before the ticket
    bool write_before_ticket_ends;  // writing() before the ticket, written() after it
    bool write_after_ticket;        // writing() and written() between the ticket and the keep
    bool write_after_keep;          // writing() after the keep (written() at the end)
    bool found;
  };
  const Case cases[] = {
      {"no write", false, false, false, false, true},
      // Once a write is done the slot holds again: the read after it is kept.
      {"a write done before the ticket", true, false, false, false, true},
      {"a write under way at the ticket", false, true, false, false, false},
      {"a write between the ticket and the keep", false, false, true, false, false},
      {"a write begun after the keep", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    BalanceCache cache;
    EXPECT_FALSE(cache.find(key)) << c.name;
    if (c.write_done_before_ticket) {
      cache.writing(key.data(), key.size());
      cache.written(key.data(), key.size());
    }
    if (c.write_before_ticket_ends) cache.writing(key.data(), key.size());
    const auto t = cache.ticket(key);
    if (c.write_before_ticket_ends) cache.written(key.data(), key.size());
    if (c.write_after_ticket) {
      cache.writing(key.data(), key.size());
      cache.written(key.data(), key.size());
    }
    cache.keep(key, t, Balance{5});
    if (c.write_after_keep) cache.writing(key.data(), key.size());
    const auto got = cache.find(key);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(*got, std::optional<Balance>(5)) << c.name;
    }
    if (c.write_after_keep) {
      cache.written(key.data(), key.size());
      EXPECT_FALSE(cache.find(key)) << c.name << ", once done";
    }
  }
  // An account found absent is kept as absent; another id of the slot finds nothing.
  BalanceCache cache;
  cache.keep(key, cache.ticket(key), std::nullopt);
  EXPECT_EQ(cache.find(key), std::optional<std::optional<Balance>>(std::optional<Balance>{}));
  const auto ids = ids_with_a_shared_slot();
  cache.keep(ids[0].bytes, cache.ticket(ids[0].bytes), Balance{3});
  EXPECT_FALSE(cache.find(ids[1].bytes));
  EXPECT_EQ(cache.find(ids[0].bytes), std::optional<std::optional<Balance>>(Balance{3}));
}

// Its size is an eighth of the store's, in whole 72-byte slots, never fewer than 4,096; the
// account row cache takes a quarter and the block cache the rest.
TEST(BalanceCache, ItsShareOfTheStoreSizeIsAnEighthInWholeSlots) {
  struct Case {
    std::size_t setting_mib;
    std::size_t slots;
  };
  for (const Case c : {Case{1, 4096}, Case{48, 87'381}, Case{128, 233'016}, Case{2048, 3'728'270},
                       Case{9216, 16'777'216}, Case{std::size_t{1} << 30, 16'777'216}}) {
    const std::size_t slots = BalanceCache::slots_for((c.setting_mib << 20) / 8);
    EXPECT_EQ(slots, c.slots) << c.setting_mib << " MiB";
    EXPECT_EQ(BalanceCache(slots).bytes(), c.slots * 72) << c.setting_mib << " MiB";
  }
  TempDir tmp;
  auto db = StateDb::open(tmp.path.string(), StoreSettings{.block_cache_bytes = std::size_t(128) << 20});
  ASSERT_TRUE(db) << db.error().message();
  const BlockCacheFigures f = (*db)->block_cache(Tree::accounts);
  EXPECT_EQ(f.balance_cache_bytes, std::size_t{233'016} * 72);
  EXPECT_EQ(f.row_cache_bytes, std::size_t(32) << 20);
  EXPECT_EQ(f.capacity + f.balance_cache_bytes + f.row_cache_bytes, std::size_t(128) << 20);
  // The largest setting the node takes opens, and takes no memory for slots not yet used.
  db->reset();
  TempDir big;
  const std::size_t most = std::size_t{17'592'186'044'415} << 20;
  const std::size_t before = ::tesmir::test::rss_bytes();
  auto large = StateDb::open(big.path.string(), StoreSettings{.block_cache_bytes = most});
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ((*large)->block_cache(Tree::accounts).balance_cache_bytes, BalanceCache::kMostSlots * 72);
  EXPECT_LT(::tesmir::test::rss_bytes(), before + (std::size_t{64} << 20)) << "resident bytes after the open, from " << before;
}

// Any count of slots: the ids of 20,000 accounts fall over every part of caches of 4,096, 4,097
// and 233,016 slots, and a balance is kept in the slot its id falls in.
TEST(BalanceCache, EverySlotOfACountThatIsNoPowerOfTwoIsUsed) {
  for (const std::size_t count : {std::size_t{4096}, std::size_t{4097}, std::size_t{233'016}}) {
    BalanceCache cache(count);
    std::vector<int> used(count);
    for (std::uint64_t n = 0; n < 20'000; ++n) {
      const AccountId id = numbered_id(n);
      const std::size_t at = cache.slot_index(id.bytes.data());
      ASSERT_LT(at, count);
      ++used[at];
    }
    // 20,000 ids over the slots: the last and the first tenth are used as much as the middle.
    const auto share = [&](std::size_t from, std::size_t to) {
      long n = 0;
      for (std::size_t i = from; i < to; ++i) n += used[i];
      return n;
    };
    const long first = share(0, count / 10), last = share(count - count / 10, count);
    EXPECT_GT(first, 1500) << count;
    EXPECT_GT(last, 1500) << count;
    const AccountId id = numbered_id(3);
    cache.keep(id.bytes, cache.ticket(id.bytes), Balance{9});
    EXPECT_EQ(cache.find(id.bytes), std::optional<std::optional<Balance>>(Balance{9})) << count;
  }
}

TEST(BalanceCache, EveryReadShowsTheStoreThroughPutsRemovalsBracketsAndBadRows) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const auto ids = ids_with_a_shared_slot(slots_of(*db));
  std::mt19937_64 g(97);
  expect_same(*db, ids, "empty");
  for (int step = 0; step < 400; ++step) {
    const AccountId& id = ids[g() % ids.size()];
    const Balance value = static_cast<Balance>(g()) << (g() % 64);
    switch (g() % 6) {
      case 0:
      case 1:
        ASSERT_TRUE(db->put_account(account_of(id, value)));
        break;
      case 2:
        ASSERT_TRUE(db->journaled_remove(Tree::accounts, id.bytes));
        break;
      case 3: {
        // A bracket's writes are read while it is open, and undone by its rollback.
        ASSERT_TRUE(db->begin_atomic());
        ASSERT_TRUE(db->put_account(account_of(id, value)));
        expect_same(*db, ids, "in a bracket");
        if (g() % 2) ASSERT_TRUE(db->rollback_atomic());
        else ASSERT_TRUE(db->commit_atomic());
        break;
      }
      case 4:
        // A row that does not decode is refused as get_account refuses it, kept or not.
        ASSERT_TRUE(raw_store(*db).insert(Tree::accounts, id.bytes, Bytes{9}));
        break;
      case 5:
        break;  // reads only: what is kept stays kept
    }
    expect_same(*db, ids, "step " + std::to_string(step));
  }
}

TEST(BalanceCache, APinnedSnapshotAndInjectedFaultsReadTheStore) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const AccountId id = numbered_id(5);
  ASSERT_TRUE(db->put_account(account_of(id, 10)));
  EXPECT_EQ(db->account_balance(id).value(), Balance{10});
  {
    const auto pin = db->pin_snapshot();
    // Another thread writes and keeps the new balance; the pinned reads still show the old.
    std::thread([&] {
      ASSERT_TRUE(db->put_account(account_of(id, 11)));
      EXPECT_EQ(db->account_balance(id).value(), Balance{11});
      EXPECT_EQ(db->account_balance(id).value(), Balance{11});
    }).join();
    EXPECT_EQ(db->account_balance(id).value(), Balance{10});  // the snapshot's, not what is kept
    EXPECT_EQ(db->account_balance(id).value(), Balance{10});
  }
  EXPECT_EQ(db->account_balance(id).value(), Balance{11});
  EXPECT_EQ(db->account_balance(id).value(), Balance{11});

  // A failing read is reported even where a balance is kept.
  db->set_store_fault(StoreFault({}, [](Tree t, ByteView) -> std::optional<std::string> {
    if (t == Tree::accounts) return "disk gone";
    return std::nullopt;
  }));
  const auto failed = db->account_balance(id);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("disk gone"), std::string::npos) << failed.error().message();
  db->set_store_fault({});
  EXPECT_EQ(db->account_balance(id).value(), Balance{11});
}

// A writer raises two balances sharing a slot while readers on three threads read them through
// the balance cache and the store in turn. Balances only grow, so each reader's answers must
// grow too: a cached balance older than a store read before it is a stale one.
TEST(BalanceCache, ReadersNeverSeeABalanceOlderThanOneTheStoreShowedThem) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const auto ids = ids_with_a_shared_slot(slots_of(*db));
  for (const auto& id : ids) ASSERT_TRUE(db->put_account(account_of(id, 0)));
  constexpr Balance kLast = 20'000;
  std::atomic<bool> done{false};
  std::atomic<long> backwards{0}, kept_reads{0};  // rounds read, for the failure text
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      const AccountId& id = ids[r % 2];
      Balance seen = 0;
      auto note = [&](Balance b) {
        if (b < seen) ++backwards;
        seen = std::max(seen, b);
      };
      do {
        auto kept = db->account_balance(id);
        auto stored = db->get_account(id);
        if (!kept || !*kept || !stored || !*stored) {
          ++backwards;
          return;
        }
        note(**kept);
        note((*stored)->balance);
        note(db->account_balance(id).value().value());
        ++kept_reads;
      } while (!done.load());
    });
  bool wrote = true;
  for (Balance b = 1; wrote && b <= kLast; ++b)
    for (const auto& id : {ids[0], ids[1]}) wrote = wrote && db->put_account(account_of(id, b)).has_value();
  done = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(backwards.load(), 0) << kept_reads.load() << " rounds";
  for (const auto& id : ids) {
    const Balance want = id == ids[2] ? 0 : kLast;
    EXPECT_EQ(db->account_balance(id).value(), want);
    EXPECT_EQ(db->account_balance(id).value(), want);
  }
}

}  // namespace
}  // namespace tesmir::state
