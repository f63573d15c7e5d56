// The retrying read of the lock listings: busy while a bracket stays open past the retry
// window, waited out when it closes in time; on a large store that commits every few
// milliseconds the listings still answer (they walk a snapshot taken in the validated step),
// where the literal attempt, the whole walk inside the validated step, never validates; and
// the two give the same bytes on a quiet store of random locks.
#include <atomic>
#include <random>
#include <thread>

#include "core/json/value.hpp"
#include "rpc/timelock_reads_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc::test {
namespace {
namespace timelock_guards_cases {

namespace st = records::timelock_status;
using namespace std::chrono_literals;

class RpcTimeLocksGuards : public TimeLockReads {
 protected:
  void SetUp() override {
    TimeLockReads::SetUp();
    register_timelock_reads(reference, /*snapshot_walks=*/false);
  }
  std::string call_reference(std::string_view method, std::string_view params) {
    return call_blocking(server, *reference.find(method), "1", params).text;
  }
  // Rows planted without the journal, as a store that already holds them.
  void plant(const std::vector<records::TimeLockContract>& cs) {
    auto raw = state::raw_store(*db);
    for (const auto& c : cs) ASSERT_TRUE(raw.insert(state::Tree::timelocks, c.id.bytes, records::encode_timelock_contract(c)));
  }
  MethodRegistry reference;
};

const std::string kBusy =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"busy: a commit is in progress on this node, or its recovery is unfinished; retry the read","data":{"retryable":true}}})";

TEST_F(RpcTimeLocksGuards, BusyPastTheWindowWaitedOutWithin) {
  put_all({contract(1, kAlice, kBob, 5, 10, 20), contract(2, kBob, kAlice, 6, 11, 21)});
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"tesmir_getLocks", "[" + jstr(b58(kAlice)) + "]"},
      {"tesmir_getLockById", "[" + jstr(id_text(1)) + "]"},
      {"tesmir_getPendingIncoming", "[" + jstr(b58(kAlice)) + "]"},
      {"tesmir_getLocksPaged", "[" + jstr(b58(kAlice)) + ",0,5]"},
      {"tesmir_getLocksByUnlockDate", "[0,100]"},
  };
  for (const auto& [method, params] : calls) {
    SCOPED_TRACE(method);
    const std::string quiet = call(method, params);
    ASSERT_TRUE(quiet.find(R"("result":)") != std::string::npos) << quiet;
    std::string during;
    with_bracket_open(400ms, [&] { during = call(method, params); });
    EXPECT_EQ(during, kBusy);
    with_bracket_open(100ms, [&] { during = call(method, params); });
    EXPECT_EQ(during, quiet);
  }
}

TEST_F(RpcTimeLocksGuards, ListingsAnswerOnABusyLargeStore) {
  std::vector<records::TimeLockContract> all;
  all.reserve(100'000);
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    records::TimeLockContract c = contract(0, filled_id(0x40), filled_id(0x41), 1 + i, i % 977, i % 991);
    c.id.bytes[0] = static_cast<std::uint8_t>(i >> 16);
    c.id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    c.id.bytes[2] = static_cast<std::uint8_t>(i);
    if (i % 10'000 == 7) c.sender = kAlice;  // the account's ten locks, spread over the tree
    all.push_back(std::move(c));
  }
  plant(all);
  // The account's last lock backs an anchor; each commit rewrites the lock and the anchor
  // record together, so an answer from one committed state shows a memo and a refund time
  // of the same commit, while a read that spanned commits would mix them.
  records::TimeLockContract moving = all[90'007];
  const std::string moving_id = hex(moving.id);
  const std::string promise(64, 'b');
  auto write_pair = [&](std::uint64_t n) {
    moving.memo = "v" + std::to_string(n);
    ASSERT_TRUE(state::put_timelock(*db, moving));
    const std::string record = R"({"exit_rules":"refund_v1","refund_at":)" + std::to_string(n) + R"(,"refund_grace_secs":1})";
    ASSERT_TRUE(db->put_meta("bound_anchor:" + promise, Bytes(record.begin(), record.end())));
  };
  committed([&] {
    ASSERT_TRUE(db->put_meta("bound_anchor_by_lock:" + moving_id, Bytes(promise.begin(), promise.end())));
    write_pair(0);
  });
  const std::string params = "[" + jstr(b58(kAlice)) + "]";
  auto consistent = [&](const std::string& answer) {
    auto v = json::parse(answer);
    if (!v || v->find("result") == nullptr) return false;
    const auto& list = v->find("result")->as_array();
    if (list.size() != 10) return false;
    for (const json::Value& l : list) {
      if (l.find("lock_id")->as_string() != moving_id) continue;
      const json::Value* at = l.find("anchor_refund_at");
      return at != nullptr && l.find("memo")->as_string() == "v" + std::to_string(at->as_u64());
    }
    return false;
  };
  ASSERT_TRUE(consistent(call("tesmir_getLocks", params)));

  // A writer that rests 5 ms between brackets, then one that is never idle: the listing reads
  // a snapshot taken between brackets, or the base of the bracket open at the time.
  std::uint64_t n = 0;
  for (const auto pause : {5ms, 0ms}) {
    SCOPED_TRACE(pause.count());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> commits{0};
    std::thread committer([&] {
      while (!stop.load()) {
        ASSERT_TRUE(db->begin_atomic());
        write_pair(++n);
        ASSERT_TRUE(db->commit_atomic());
        commits.fetch_add(1);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
    while (commits.load() < 3) std::this_thread::sleep_for(1ms);
    std::vector<std::string> busy_snapshot;
    for (int i = 0; i < 3; ++i) busy_snapshot.push_back(call("tesmir_getLocks", params));
    const std::string busy_reference = call_reference("tesmir_getLocks", params);
    const std::uint64_t before = commits.load();
    while (commits.load() < before + 3) std::this_thread::sleep_for(1ms);
    stop = true;
    committer.join();
    for (const std::string& a : busy_snapshot) EXPECT_TRUE(consistent(a)) << a.substr(0, 400);
    EXPECT_EQ(busy_reference, kBusy);
  }
}

TEST_F(RpcTimeLocksGuards, SnapshotAndLiteralReadsGiveTheSameBytes) {
  const std::vector<AccountId> accounts = {kAlice, kBob, kCarol, filled_id(0x44)};
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    std::vector<records::TimeLockContract> cs;
    for (std::uint16_t i = 0; i < 150; ++i) {
      auto c = contract(static_cast<std::uint16_t>(seed * 1000 + i), accounts[pick(4)], accounts[pick(4)],
                        static_cast<Balance>(rng()), pick(20), pick(30) - 10);
      switch (pick(5)) {
        case 0: c.status = st::Claimed{1}; break;
        case 1: c.status = st::AnchorHeld{}; break;
        case 2: c.status = st::Cancelled{2}; break;
        default: break;
      }
      if (pick(4) == 0) c.lock_marker = marker(0xC6, 33, static_cast<std::uint8_t>(i));
      if (pick(6) == 0) c.tags = std::vector<std::string>{"t" + std::to_string(pick(3))};
      cs.push_back(std::move(c));
    }
    put_all(cs);
    for (std::size_t i = 0; i < cs.size(); i += 7)
      if (cs[i].lock_marker) put_meta_bytes("swap_rule:v2:" + hex(cs[i].id), Bytes{2});
    std::vector<std::pair<std::string, std::string>> calls;
    for (const AccountId& a : accounts) {
      calls.push_back({"tesmir_getLocks", "[" + jstr(b58(a)) + "]"});
      calls.push_back({"tesmir_getPendingIncoming", "[" + jstr(b58(a)) + "]"});
      calls.push_back({"tesmir_getLocksPaged", "[" + jstr(b58(a)) + "," + std::to_string(pick(5)) + ",7]"});
    }
    for (int i = 0; i < 4; ++i) {
      const int from = pick(30) - 15;
      calls.push_back({"tesmir_getLocksByUnlockDate", "[" + std::to_string(from) + "," + std::to_string(from + pick(20)) + "]"});
    }
    for (const auto& [method, params] : calls) {
      const std::string snap = call(method, params);
      EXPECT_TRUE(snap.find(R"("result":[)") != std::string::npos) << method << " " << snap.substr(0, 200);
      EXPECT_EQ(snap, call_reference(method, params)) << method << " " << params;
    }
  }
}

}  // namespace timelock_guards_cases
}  // namespace
}  // namespace tesmir::rpc::test
