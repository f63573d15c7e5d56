// The key verdict the store keeps beside an account row: a read of the row again with no
// write of it since takes the verdict the last read derived instead of hashing the key, and
// every answer is the one the plain derivation (own_single_key of the row the read returned)
// gives, through rewrites, removals, brackets, rows that do not decode, a pinned snapshot,
// injected faults, ids that share a slot, and a writer changing the key under readers.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/blake3.hpp"
#include "state/balance_cache.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/records/account.hpp"

namespace tesmir::state {
namespace {
namespace house_in_order_account_read {

using namespace dbtest;
using OwnKey = BalanceCache::OwnKey;

Bytes key_of(std::uint64_t n, std::size_t size = 1312) {
  std::mt19937_64 g(n * 0x9E3779B97F4A7C15ull + 7);
  Bytes key(size);
  for (auto& b : key) b = static_cast<std::uint8_t>(g());
  return key;
}

AccountId id_of(const Bytes& key) { return AccountId{crypto::blake3(key)}; }

records::Account single(const AccountId& id, const Bytes& key, Balance balance = 5) {
  records::Account a;
  a.account_id = id;
  a.balance = balance;
  a.auth_policy = auth_policy::SingleSig{key};
  return a;
}

// What the read answers, as text: its error, none, or the balance and the verdict; beside it the
// plain derivation on the very row the read returned.
struct Seen {
  std::string fast, plain;
};
Seen read_both(const StateDb& db, const AccountId& id) {
  bool own = false;
  const auto a = db.get_account(id, own);
  if (!a) return {"error " + a.error().message(), "error " + a.error().message()};
  if (!*a) return {"none", "none"};
  const std::string head = to_decimal((*a)->balance) + " ";
  return {head + (own ? "own" : "other"), head + (own_single_key(**a, id) ? "own" : "other")};
}

// Two ids whose rows share one slot of the store's balance cache, each its own key's hash, and
// their keys.
struct SharedSlot {
  std::vector<Bytes> keys;
  std::vector<AccountId> ids;
};
SharedSlot two_in_one_slot(const StateDb& db) {
  const BalanceCache slots(db.block_cache(Tree::accounts).balance_cache_bytes / BalanceCache::kSlotBytes);
  SharedSlot out;
  out.keys.push_back(key_of(1, 40));
  out.ids.push_back(id_of(out.keys[0]));
  const std::size_t slot = slots.slot_index(out.ids[0].bytes.data());
  for (std::uint64_t n = 2; out.ids.size() < 2; ++n) {
    Bytes k = key_of(n, 40);
    const AccountId id = id_of(k);
    if (slots.slot_index(id.bytes.data()) != slot) continue;
    out.keys.push_back(std::move(k));
    out.ids.push_back(id);
  }
  return out;
}

// The slots alone: a verdict is taken only by a read whose ticket holds the count it was kept
// under, with no write of the slot under way or done since.
TEST(HouseInOrderAccountRead, AVerdictIsTakenOnlyUnderTheCountItWasKeptUnder) {
  const Bytes32 key = id_of(key_of(3)).bytes;
  const auto write = [&](BalanceCache& c) {
    c.writing(key.data(), key.size());
    c.written(key.data(), key.size());
  };
  struct Case {
    const char* name;
    bool write_before_keep;   // a write done after the reader's ticket, before another read keeps
    bool keep_unknown;        // the keeping read derived no verdict (a balance read)
    bool write_after_keep;    // a write done after the keep
    bool under_way_at_look;   // a write begun and not done when the reader looks
    OwnKey taken;
  };
  const Case cases[] = {
      {"kept under the reader's own count", false, false, false, false, OwnKey::own},
      // The reader's row is the one from before the write: a verdict kept after it is another row's.
      {"kept after a write the reader's ticket came before", true, false, false, false, OwnKey::unknown},
      {"kept by a read that derived none", false, true, false, false, OwnKey::unknown},
      {"a write done since the keep", false, false, true, false, OwnKey::unknown},
      {"a write under way as the reader looks", false, false, false, true, OwnKey::unknown},
  };
  for (const auto& c : cases) {
    BalanceCache cache;
    const auto reader = cache.ticket(key);
    if (c.write_before_keep) write(cache);
    cache.keep(key, cache.ticket(key), Balance{7}, c.keep_unknown ? OwnKey::unknown : OwnKey::own);
    if (c.write_after_keep) write(cache);
    if (c.under_way_at_look) cache.writing(key.data(), key.size());
    EXPECT_EQ(cache.own_key(key, reader), c.taken) << c.name;
    // The balance beside it is kept as before: found whenever the slot holds.
    const bool holds = !c.write_after_keep && !c.under_way_at_look;
    EXPECT_EQ(cache.find(key).has_value(), holds) << c.name;
    if (holds) EXPECT_EQ(*cache.find(key), std::optional<Balance>(7)) << c.name;
  }
  // A ticket taken while a write was under way takes nothing, whatever is kept later.
  BalanceCache cache;
  cache.writing(key.data(), key.size());
  const auto during = cache.ticket(key);
  cache.written(key.data(), key.size());
  cache.keep(key, cache.ticket(key), Balance{7}, OwnKey::other);
  EXPECT_EQ(cache.own_key(key, during), OwnKey::unknown);
  EXPECT_EQ(cache.own_key(key, cache.ticket(key)), OwnKey::other);
  // Another id of the slot takes nothing of it.
  const auto other = id_of(key_of(4)).bytes;
  EXPECT_EQ(cache.own_key(other, cache.ticket(other)), OwnKey::unknown);
}

// Many accounts, each read twice after every change: both reads answer the plain derivation on
// the row returned, and only the first read after a change of the row hashes.
TEST(HouseInOrderAccountRead, EveryReadIsThePlainDerivationAndAnUnchangedRowIsHashedOnce) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  constexpr std::uint64_t kAccounts = 300;
  // Each in a slot of its own, so that what one read keeps no other read of the list takes away.
  const BalanceCache slots(db->block_cache(Tree::accounts).balance_cache_bytes / BalanceCache::kSlotBytes);
  std::vector<bool> taken(slots.slots());
  std::vector<Bytes> keys;
  std::vector<AccountId> ids;
  for (std::uint64_t n = 0; ids.size() < kAccounts; ++n) {
    const std::uint64_t i = ids.size();
    Bytes key = key_of(n, i % 7 == 0 ? 1 + i % 50 : 1312);
    const AccountId id = id_of(key);
    if (taken[slots.slot_index(id.bytes.data())]) continue;
    taken[slots.slot_index(id.bytes.data())] = true;
    keys.push_back(std::move(key));
    ids.push_back(id);
    records::Account a = single(id, keys.back(), i);
    if (i % 5 == 1) a.auth_policy = auth_policy::SingleSig{key_of(n + 100'000)};  // another's key
    if (i % 5 == 2) a.auth_policy = auth_policy::MultiSig{1, 1, {keys.back()}};
    if (i % 11 == 3) a.auth_policy = auth_policy::SingleSig{Bytes{}};
    ASSERT_TRUE(db->put_account(a));
  }
  // first_hashes: how many derivations the first read of each account makes (none given: any).
  const auto check_all = [&](const std::string& step, std::optional<std::uint64_t> first_hashes) {
    for (std::uint64_t n = 0; n < kAccounts; ++n) {
      const std::uint64_t before = db->own_key_hashes();
      const Seen first = read_both(*db, ids[n]);
      EXPECT_EQ(first.fast, first.plain) << step << " account " << n;
      if (first_hashes) EXPECT_EQ(db->own_key_hashes(), before + *first_hashes) << step << " account " << n;
      const std::uint64_t kept = db->own_key_hashes();
      const Seen again = read_both(*db, ids[n]);
      EXPECT_EQ(again.fast, again.plain) << step << " account " << n << ", again";
      EXPECT_EQ(again.fast, first.fast) << step << " account " << n;
      EXPECT_EQ(db->own_key_hashes(), kept) << step << " account " << n << ": an unchanged row hashed again";
    }
  };
  check_all("first reads", 1);
  check_all("no writes", 0);
  // A balance read keeps no verdict, and takes nothing away from one kept.
  for (const auto& id : ids) ASSERT_TRUE(db->account_balance(id));
  check_all("after balance reads", 0);

  std::mt19937_64 g(11);
  for (int step = 0; step < 600; ++step) {
    const std::uint64_t n = g() % kAccounts;
    const AccountId& id = ids[n];
    switch (g() % 7) {
      case 0:  // the key changed to another's, or by one byte
      {
        Bytes k = keys[n];
        if (!k.empty()) k[g() % k.size()] ^= 1;
        ASSERT_TRUE(db->put_account(single(id, g() % 2 ? k : key_of(g()))));
        break;
      }
      case 1:  // the row rewritten with its own key, or the very same bytes again
        ASSERT_TRUE(db->put_account(single(id, keys[n], g())));
        break;
      case 2:
        ASSERT_TRUE(db->journaled_remove(Tree::accounts, id.bytes));
        break;
      case 3: {
        // A bracket's write is read while it is open, and undone by its rollback.
        ASSERT_TRUE(db->begin_atomic());
        ASSERT_TRUE(db->put_account(single(id, g() % 2 ? keys[n] : key_of(g()))));
        const Seen inside = read_both(*db, id);
        EXPECT_EQ(inside.fast, inside.plain) << "step " << step << " in a bracket";
        if (g() % 2) ASSERT_TRUE(db->rollback_atomic());
        else ASSERT_TRUE(db->commit_atomic());
        break;
      }
      case 4:  // a row that does not decode is refused, verdict or not
        ASSERT_TRUE(raw_store(*db).insert(Tree::accounts, id.bytes, Bytes{9}));
        break;
      case 5:  // the row's bytes written through the store's raw insert (the same one row write)
        ASSERT_TRUE(raw_store(*db).insert(Tree::accounts, id.bytes, records::encode_account(single(id, keys[n]))));
        break;
      case 6:
        break;  // reads only
    }
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t before = db->own_key_hashes();
      const Seen seen = read_both(*db, id);
      EXPECT_EQ(seen.fast, seen.plain) << "step " << step << " read " << i;
      if (i == 1) EXPECT_EQ(db->own_key_hashes(), before) << "step " << step;
    }
  }
  check_all("after the writes", std::nullopt);
  check_all("and read again", 0);
}

// A pinned snapshot reads the row it shows, whatever verdict is kept for the row written since;
// under injected faults every read hashes; ids sharing a slot take only their own.
TEST(HouseInOrderAccountRead, SnapshotsFaultsAndSharedSlotsDeriveTheirOwn) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const SharedSlot s = two_in_one_slot(*db);
  ASSERT_TRUE(db->put_account(single(s.ids[0], s.keys[0])));
  EXPECT_EQ(read_both(*db, s.ids[0]).fast, "5 own");
  {
    const auto pin = db->pin_snapshot();
    // Another thread gives the account another key and keeps its verdict; the pinned reads
    // still show the old row, with its own verdict.
    std::thread([&] {
      ASSERT_TRUE(db->put_account(single(s.ids[0], s.keys[1], 6)));
      EXPECT_EQ(read_both(*db, s.ids[0]).fast, "6 other");
      EXPECT_EQ(read_both(*db, s.ids[0]).fast, "6 other");
    }).join();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(read_both(*db, s.ids[0]).fast, "5 own");
  }
  EXPECT_EQ(read_both(*db, s.ids[0]).fast, "6 other");

  // Under injected faults (of another tree: the read itself answers) every read derives afresh.
  ASSERT_TRUE(db->put_account(single(s.ids[0], s.keys[0])));
  EXPECT_EQ(read_both(*db, s.ids[0]).fast, "5 own");
  db->set_store_fault(StoreFault({}, [](Tree t, ByteView) -> std::optional<std::string> {
    if (t == Tree::meta) return "meta gone";
    return std::nullopt;
  }));
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t before = db->own_key_hashes();
    EXPECT_EQ(read_both(*db, s.ids[0]).fast, "5 own");
    EXPECT_EQ(db->own_key_hashes(), before + 1);
  }
  db->set_store_fault({});

  // Two ids of one slot read in turn: each read after the other's derives its own verdict.
  ASSERT_TRUE(db->put_account(single(s.ids[1], s.keys[0])));  // not its own key
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint64_t before = db->own_key_hashes();
      const Seen seen = read_both(*db, s.ids[i]);
      EXPECT_EQ(seen.fast, seen.plain) << round << " " << i;
      EXPECT_EQ(seen.fast, i == 0 ? "5 own" : "5 other") << round << " " << i;
      EXPECT_EQ(db->own_key_hashes(), before + 1) << round << " " << i;
    }
}

// A writer gives one account its own key and another's in turn, and another account of the same
// slot its balance, while readers on three threads read both: every verdict is the plain
// derivation on the very row the read returned.
TEST(HouseInOrderAccountRead, ReadersUnderAWriterTakeTheVerdictOfTheRowTheyRead) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const SharedSlot s = two_in_one_slot(*db);
  ASSERT_TRUE(db->put_account(single(s.ids[0], s.keys[0])));
  ASSERT_TRUE(db->put_account(single(s.ids[1], s.keys[1])));
  std::atomic<bool> done{false};
  std::atomic<long> wrong{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      do {
        const Seen seen = read_both(*db, s.ids[r == 2 ? 1 : 0]);
        if (seen.fast != seen.plain || seen.fast.starts_with("error")) ++wrong;
        ++reads;
      } while (!done.load());
    });
  bool wrote = true;
  for (int i = 0; wrote && i < 20'000; ++i) {
    wrote = db->put_account(single(s.ids[0], s.keys[i % 2], i)).has_value();
    if (i % 3 == 0) wrote = wrote && db->put_account(single(s.ids[1], s.keys[1], i)).has_value();
  }
  done = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(wrote);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << reads.load() << " reads";
}

}  // namespace house_in_order_account_read
}  // namespace
}  // namespace tesmir::state
