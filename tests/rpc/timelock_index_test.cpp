// The paged listing and the search read the index of locks by account: the same bytes as the
// whole walk on random lock sets (both roles, locks to oneself, equal creation times, every
// status, offsets past the end, each filter), after status changes, sales, removals, a rollback
// and a rebuild of the index midway; the index kept by the writers is the one a fresh build
// gives; an entry whose lock is missing or another is a storage error, a row that does not
// decode fails the listing as the walk does; and on a store that commits continuously both read
// one committed state (the search, which has no guard, too).
#include <atomic>
#include <random>
#include <thread>

#include "core/json/value.hpp"
#include "rpc/records/timelock.hpp"
#include "rpc/timelock_reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"

namespace tesmir::rpc::test {
namespace {
namespace timelock_index_cases {

using state::Tree;
using namespace std::chrono_literals;

template <std::size_t... I>
records::TimeLockStatus nth_status(std::size_t n, std::index_sequence<I...>) {
  records::TimeLockStatus out;
  ((n == I ? (out = records::TimeLockStatus(std::in_place_index<I>), 0) : 0), ...);
  return out;
}
constexpr std::size_t kStatuses = std::variant_size_v<records::TimeLockStatus>;
records::TimeLockStatus status_number(std::size_t n) { return nth_status(n, std::make_index_sequence<kStatuses>{}); }

class RpcTimeLocksIndex : public TimeLockReads {
 protected:
  void SetUp() override {
    TimeLockReads::SetUp();
    register_timelock_reads(reference, true, AccountListing::Walk);
  }
  std::string call_reference(std::string_view method, std::string_view params) {
    return call_blocking(server, *reference.find(method), "1", params).text;
  }
  std::vector<std::pair<Bytes, Bytes>> index_rows() {
    auto rows = db->scan_prefix_collect(Tree::timelock_by_account, {});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<std::pair<Bytes, Bytes>>{};
  }
  // Removes every entry and the built mark, as a store written before the index existed.
  void drop_index() {
    for (const auto& [k, v] : index_rows()) ASSERT_TRUE(state::raw_store(*db).remove(Tree::timelock_by_account, k));
  }
  // What a build from the stored rows files, the index as kept left in place afterwards.
  std::vector<std::pair<Bytes, Bytes>> fresh_build() {
    const auto kept = index_rows();
    drop_index();
    EXPECT_TRUE(state::ensure_lock_account_index(*db));
    auto built = index_rows();
    drop_index();
    for (const auto& [k, v] : kept) EXPECT_TRUE(state::raw_store(*db).insert(Tree::timelock_by_account, k, v));
    return built;
  }
  MethodRegistry reference;
};

// ---------------------------------------------------------------- the same bytes

class Lockset {
 public:
  explicit Lockset(std::uint32_t seed) : rng_(seed), seed_(seed) {}
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  const AccountId& account() { return accounts_[static_cast<std::size_t>(pick(4))]; }
  const std::vector<AccountId>& accounts() const { return accounts_; }

  records::TimeLockContract fresh(std::uint16_t i) {
    auto c = contract(static_cast<std::uint16_t>(seed_ * 1000 + i), account(), account(), 1 + static_cast<Balance>(rng_()),
                      pick(12), pick(40) - 10);
    if (pick(6) == 0) c.recipient_account_id = c.sender;
    c.status = status_number(static_cast<std::size_t>(pick(static_cast<int>(kStatuses))));
    if (pick(3) == 0) {
      std::vector<std::string> tags;
      for (const char* t : {"x", "y", "z"})
        if (pick(2) == 0) tags.emplace_back(t);
      c.tags = std::move(tags);
    }
    if (pick(5) == 0) c.lock_marker = marker(0xC6, 33, static_cast<std::uint8_t>(i));
    return c;
  }
  // One change a writer makes: a new status, a sale, a lock turned to oneself, another creation
  // time, other tags.
  void change(records::TimeLockContract& c) {
    switch (pick(5)) {
      case 0: c.status = status_number(static_cast<std::size_t>(pick(static_cast<int>(kStatuses)))); break;
      case 1: c.recipient_account_id = account(); break;
      case 2: c.recipient_account_id = c.sender; break;
      case 3: c.created_at = pick(12); break;
      default: c.tags = std::vector<std::string>{pick(2) == 0 ? "x" : "y"}; break;
    }
  }

  std::vector<std::pair<std::string, std::string>> calls(const std::vector<std::string>& status_names) {
    std::vector<AccountId> who = accounts_;
    who.push_back(filled_id(0x55));  // holds nothing
    std::vector<std::pair<std::string, std::string>> out;
    for (const AccountId& a : who) {
      const std::string acct = "\"" + a.to_b58() + "\"";
      for (const auto& [offset, limit] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
               {0, 200}, {0, 4294967295}, {0, 1}, {3, 5}, {static_cast<std::uint64_t>(pick(60)), 7}, {1000, 10},
               {4294967295, 4294967295}})
        out.push_back({"tesmir_getLocksPaged",
                       "[" + acct + "," + std::to_string(offset) + "," + std::to_string(limit) + "]"});
      for (int q = 0; q < 10; ++q) {
        std::string query = R"({"account_id":)" + acct;
        if (pick(3) == 0)
          query += R"(,"status":")" + status_names[static_cast<std::size_t>(pick(static_cast<int>(status_names.size())))] + "\"";
        if (pick(3) == 0) query += std::vector<std::string>{R"(,"tags":[])", R"(,"tags":["x"])", R"(,"tags":["x","y"])"}
            [static_cast<std::size_t>(pick(3))];
        if (pick(3) == 0) query += R"(,"unlock_from":)" + std::to_string(pick(40) - 10);
        if (pick(3) == 0) query += R"(,"unlock_to":)" + std::to_string(pick(40) - 10);
        if (pick(2) == 0) query += R"(,"offset":)" + std::to_string(std::vector<int>{0, 1, pick(20), 500}[static_cast<std::size_t>(pick(4))]);
        if (pick(2) == 0) query += R"(,"limit":)" + std::to_string(std::vector<int>{1, 3, 500}[static_cast<std::size_t>(pick(3))]);
        out.push_back({"tesmir_searchLocks", "[" + query + "}]"});
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::uint32_t seed_;
  std::vector<AccountId> accounts_ = {kAlice, kBob, kCarol, filled_id(0x44)};
};

TEST_F(RpcTimeLocksIndex, IndexedAndWalkedListingsGiveTheSameBytes) {
  std::vector<std::string> status_names = {"pending", "Nope"};
  for (std::size_t s = 0; s < kStatuses; ++s) {
    records::TimeLockContract c;
    c.status = status_number(s);
    status_names.push_back(time_lock_status_name(c));
  }
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Lockset set(seed);
    std::vector<records::TimeLockContract> locks;
    for (std::uint16_t i = 0; i < 160; ++i) locks.push_back(set.fresh(i));
    put_all(locks);
    for (std::size_t i = 0; i < locks.size(); i += 9)
      if (locks[i].lock_marker) put_meta_bytes("swap_rule:v2:" + hex(locks[i].id), Bytes{2});

    std::size_t answered = 0;
    auto same_bytes = [&](std::string_view phase) {
      SCOPED_TRACE(phase);
      for (const auto& [method, params] : set.calls(status_names)) {
        const std::string indexed = call(method, params);
        if (indexed.find(R"("result":[{)") != std::string::npos) ++answered;
        ASSERT_NE(indexed.find(R"("result":[)"), std::string::npos) << method << " " << params << " " << indexed;
        ASSERT_EQ(indexed, call_reference(method, params)) << method << " " << params;
      }
    };
    auto index_as_built = [&] { EXPECT_EQ(index_rows(), fresh_build()); };
    same_bytes("as written");
    index_as_built();

    // The writers' changes, in brackets: rewrites through both write paths and removals.
    auto change_some = [&](int n) {
      for (int k = 0; k < n; ++k) {
        const std::size_t i = static_cast<std::size_t>(set.pick(static_cast<int>(locks.size())));
        records::TimeLockContract next = locks[i];
        set.change(next);
        const int how = set.pick(4);
        if (how == 0) {
          ASSERT_TRUE(state::put_timelock(*db, next));
        } else {
          const bool remove = how == 1;
          const Bytes bytes = records::encode_timelock_contract(next);
          auto moved = state::transition_timelock(*db, locks[i].id.bytes, [&](state::ByteView) {
            return remove ? state::AtomicRewrite::remove() : state::AtomicRewrite::rewrite(bytes);
          });
          if (!moved && moved.error().message().find("status key not found") != std::string::npos) {
            ASSERT_TRUE(state::put_timelock(*db, next));  // removed earlier: written again
          } else {
            ASSERT_TRUE(moved) << moved.error().message();
            if (remove) continue;
          }
        }
        locks[i] = next;
      }
    };
    committed([&] { change_some(60); });
    same_bytes("after changes");
    index_as_built();

    // A bracket rolled back leaves the answers and the index as they were.
    std::vector<std::string> before;
    const auto calls = set.calls(status_names);
    for (const auto& [method, params] : calls) before.push_back(call(method, params));
    const auto index_before = index_rows();
    const auto kept_locks = locks;
    ASSERT_TRUE(db->begin_atomic());
    change_some(40);
    ASSERT_TRUE(db->rollback_atomic());
    locks = kept_locks;
    for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(call(calls[i].first, calls[i].second), before[i]);
    EXPECT_EQ(index_rows(), index_before);
    same_bytes("after a rollback");

    // An older store without the index reads the walk; the next lock write builds it.
    drop_index();
    ASSERT_FALSE(*state::lock_account_index_built(*db));
    same_bytes("without the index");
    committed([&] { change_some(30); });
    ASSERT_TRUE(*state::lock_account_index_built(*db));
    same_bytes("rebuilt midway");
    index_as_built();

    // Start the next seed on an empty store.
    committed([&] {
      for (const auto& c : locks)
        ASSERT_TRUE(state::transition_timelock(*db, c.id.bytes, [](state::ByteView) { return state::AtomicRewrite::remove(); })
                        .value_or(true));
    });
    auto left = db->first(Tree::timelocks);
    ASSERT_TRUE(left && !*left);
    EXPECT_EQ(index_rows().size(), 2u) << "only the built marks of the index and of its figures";
    EXPECT_GT(answered, 100u);
  }
}

// ---------------------------------------------------------------- entries held to their rows

TEST_F(RpcTimeLocksIndex, AnEntryThatIsNotItsRowIsAStorageError) {
  auto to_bob = contract(1, kAlice, kBob, 5, 10, 20);
  auto to_alice = contract(2, kBob, kAlice, 6, 11, 21);
  auto mine = contract(3, kAlice, kAlice, 7, 12, 22);
  put_all({to_bob, to_alice, mine});
  const std::string paged = "[" + jstr(b58(kAlice)) + ",0,10]";
  const std::string search = R"([{"account_id":")" + b58(kAlice) + R"("}])";
  auto fault = [&](std::uint16_t n) {
    return error(-32603, "storage error: time-lock account index entry for " + id_text(n) + " does not match its lock");
  };
  auto raw = state::raw_store(*db);

  // The row of an entry is gone, or is another account's lock, or was created at another time.
  ASSERT_TRUE(raw.remove(Tree::timelocks, to_bob.id.bytes));
  EXPECT_EQ(call("tesmir_getLocksPaged", paged), fault(1));
  EXPECT_EQ(call("tesmir_searchLocks", search), fault(1));
  put(to_bob);
  auto sold = to_alice;
  sold.recipient_account_id = kCarol;
  ASSERT_TRUE(raw.insert(Tree::timelocks, sold.id.bytes, records::encode_timelock_contract(sold)));
  EXPECT_EQ(call("tesmir_getLocksPaged", paged), fault(2));
  EXPECT_EQ(call("tesmir_searchLocks", search), fault(2));
  auto later = to_alice;
  later.created_at = 99;
  ASSERT_TRUE(raw.insert(Tree::timelocks, later.id.bytes, records::encode_timelock_contract(later)));
  EXPECT_EQ(call("tesmir_getLocksPaged", paged), fault(2));
  put(to_alice);
  // A lock to oneself filed as sent too would be listed twice.
  auto self_sent = mine;
  self_sent.recipient_account_id = kBob;
  committed([&] { ASSERT_TRUE(state::put_timelock(*db, self_sent)); });
  ASSERT_TRUE(raw.insert(Tree::timelocks, mine.id.bytes, records::encode_timelock_contract(mine)));
  EXPECT_EQ(call("tesmir_getLocksPaged", paged), fault(3));
  ASSERT_TRUE(raw.insert(Tree::timelocks, mine.id.bytes, records::encode_timelock_contract(self_sent)));
  put(mine);
  const std::string healthy = call("tesmir_getLocksPaged", paged);
  EXPECT_EQ(healthy, call_reference("tesmir_getLocksPaged", paged));
  EXPECT_NE(healthy.find(id_text(3)), std::string::npos) << healthy;

  // A row that does not decode, however it came, fails every listing with the walk's text,
  // until a writer replaces it.
  ASSERT_TRUE(raw.insert(Tree::timelocks, nth_id(4).bytes, Bytes{1, 2, 3}));
  for (int rebuilt = 0; rebuilt < 2; ++rebuilt) {
    const std::string walked = call_reference("tesmir_getLocksPaged", paged);
    ASSERT_TRUE(walked.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error)"))
        << walked;
    if (rebuilt == 0) {
      drop_index();  // a build meets it
      committed([&] { ASSERT_TRUE(state::ensure_lock_account_index(*db)); });
    } else {
      // A writer makes it: the index is built over a readable row, which a rewrite then spoils.
      ASSERT_TRUE(raw.insert(Tree::timelocks, nth_id(4).bytes, records::encode_timelock_contract(contract(4, kCarol, kCarol))));
      drop_index();
      committed([&] {
        ASSERT_TRUE(state::ensure_lock_account_index(*db));
        ASSERT_TRUE(state::transition_timelock(*db, nth_id(4).bytes, [](state::ByteView) {
          return state::AtomicRewrite::rewrite(Bytes{1, 2, 3});
        }));
      });
      ASSERT_EQ(call_reference("tesmir_getLocksPaged", paged), walked);
    }
    EXPECT_EQ(call("tesmir_getLocksPaged", paged), walked);
    EXPECT_EQ(call("tesmir_searchLocks", search), call_reference("tesmir_searchLocks", search));
  }
  put(contract(4, kCarol, kBob));
  EXPECT_EQ(call("tesmir_getLocksPaged", paged), healthy);
  EXPECT_EQ(index_rows(), fresh_build());

  // A store that fails to deliver the index is the store's error.
  db->set_store_fault(state::StoreFault({}, [](Tree t, state::ByteView) -> std::optional<std::string> {
    if (t == Tree::timelock_by_account) return "disk gone";
    return std::nullopt;
  }));
  EXPECT_EQ(call("tesmir_getLocksPaged", paged), error(-32603, "storage error: the node's store could not be read"));
  EXPECT_EQ(call("tesmir_searchLocks", search), error(-32603, "storage error: the node's store could not be read"));
  db->set_store_fault(state::StoreFault());
}

// ---------------------------------------------------------------- one committed state

TEST_F(RpcTimeLocksIndex, ReadOneCommittedStateWhileTheStoreCommits) {
  std::vector<records::TimeLockContract> held;
  for (std::uint16_t i = 1; i <= 2000; ++i) held.push_back(contract(i, i % 2 ? kAlice : kBob, i % 2 ? kBob : kAlice, i, i));
  put_all(held);
  // Each commit moves the newest lock between Alice and Bob and numbers its memo: an answer of
  // one committed state lists it for Alice only under an even number, while entries read from
  // one state and rows from another would not agree.
  auto moving = contract(5000, kCarol, kAlice, 1, 10'000);
  moving.memo = "0";
  put(moving);
  const std::string paged = "[" + jstr(b58(kAlice)) + ",0,200]";
  const std::string search = R"([{"account_id":")" + b58(kAlice) + R"(","limit":200}])";
  auto consistent = [&](const std::string& answer) {
    auto v = json::parse(answer);
    if (!v || v->find("result") == nullptr) return false;
    const auto& list = v->find("result")->as_array();
    if (list.size() != 200) return false;
    const auto& first = list.front();
    if (first.find("lock_id")->as_string() != hex(moving.id)) return true;
    return std::stoull(first.find("memo")->as_string()) % 2 == 0;
  };
  ASSERT_TRUE(consistent(call("tesmir_getLocksPaged", paged)));

  // The search has no guard: a bracket held open does not make it wait or refuse.
  const std::string quiet = call("tesmir_searchLocks", search);
  std::string during;
  with_bracket_open(400ms, [&] { during = call("tesmir_searchLocks", search); });
  EXPECT_EQ(during, quiet);

  for (const auto pause : {2ms, 0ms}) {
    SCOPED_TRACE(pause.count());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> commits{0};
    std::thread committer([&] {
      auto c = moving;
      for (std::uint64_t n = 1; !stop.load(); ++n) {
        c.recipient_account_id = n % 2 ? kBob : kAlice;
        c.memo = std::to_string(n);
        ASSERT_TRUE(db->begin_atomic());
        ASSERT_TRUE(state::put_timelock(*db, c));
        ASSERT_TRUE(db->commit_atomic());
        commits.fetch_add(1);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
    while (commits.load() < 3) std::this_thread::sleep_for(1ms);
    std::vector<std::string> answers;
    for (int i = 0; i < 40; ++i) {
      answers.push_back(call("tesmir_getLocksPaged", paged));
      answers.push_back(call("tesmir_searchLocks", search));
    }
    stop = true;
    committer.join();
    for (const std::string& a : answers) EXPECT_TRUE(consistent(a)) << a.substr(0, 300);
  }
}

}  // namespace timelock_index_cases
}  // namespace
}  // namespace tesmir::rpc::test
