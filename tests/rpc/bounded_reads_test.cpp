// What one unauthenticated read can make the node hold or do: every listing over 100,000
// records naming one account holds no more than about its answer, the child-record window
// read from 0 reads about as many index keys as one read from a time of the stored digit
// count, and the walks of the whole state run one at a time, on the blocking pool's
// low-priority lane.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "node/runtime.hpp"
#include "rpc/bodies/bounded_answer.hpp"
#include "rpc/bodies/foreign.hpp"
#include "rpc/bodies/governance_relics.hpp"
#include "rpc/bodies/loan_reads.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads_methods.hpp"
#include "rpc/bodies/registry_signals.hpp"
#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/records/child_chains/child_chain_record.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/loans/loan_events.hpp"
#include "state/records/relics/relic.hpp"
#include "state/records/relics/relic_vow.hpp"
#include "state/stores/loans/loan_records.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "support/allocation_probe.hpp"

namespace tesmir::rpc::test {
namespace {
namespace bounded_reads_cases {

state::ByteView view_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The i-th record's id: distinct for every i below 2^32.
Bytes32 nth_id(std::uint32_t i) {
  Bytes32 id;
  id.fill(0x11);
  for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
  return id;
}

class BoundedReadsDb : public ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
  }
  std::string call(std::string_view method, std::string_view params) {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    if (m == nullptr) return {};
    return call_blocking(server, *m, "1", params).text;
  }
  // `n` writes, a few thousand to a bracket.
  template <class Write>
  void in_brackets(std::uint32_t n, Write&& write) {
    for (std::uint32_t from = 0; from < n; from += 5'000)
      committed([&] {
        for (std::uint32_t i = from; i < std::min(n, from + 5'000); ++i) write(i);
      });
  }
  void plant(state::Tree tree, state::ByteView key, state::ByteView value) {
    ASSERT_TRUE(state::raw_store(*db).insert(tree, key, value));
  }

  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

// ---------------------------------------------------------------- listings

constexpr std::uint32_t kRecords = 100'000;
const AccountId kVictimId = filled_id(0x5a);
const std::string kVictim = kVictimId.to_b58();

class BoundedReadsListings : public BoundedReadsDb {
 protected:
  void SetUp() override {
    BoundedReadsDb::SetUp();
    register_loan_reads(reg);
    register_governance_relics(reg);
  }

  // Every family a listing reads, each with 100,000 records that name the victim.
  void plant_everything() {
    const std::string padding(120, 'p');
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      const Bytes32 id = nth_id(i);
      const std::string doc = R"({"borrower_wallet":")" + kVictim + R"(","current_owner":")" + kVictim +
                              R"(","lender_wallet":"lender","loan_id":")" + crypto::hex_encode(id) + R"(","memo":")" +
                              padding + R"(","status":"pending"})";
      plant(state::Tree::loans, id, view_of(doc));
      const std::string escrow =
          R"({"amount_velkins":"1000000","expires_at":1789040036,"lender_wallet":")" + kVictim + "\"}";
      plant(state::Tree::escrow_deposits, id, view_of(escrow));
      const std::string instrument =
          R"({"instrument_id":")" + crypto::hex_encode(id) + R"(","memo":")" + padding + R"(","pool_id":")" + kVictim + "\"}";
      plant(state::Tree::hedge_instruments, id, view_of(instrument));
    }
    in_brackets(kRecords, [&](std::uint32_t i) {
      records::ChargeOffRecord c;
      c.loan_id = nth_id(i);
      c.charged_off_amount_qv_velkins = 2'500'000;
      c.reason = charge_off_reason::BorrowerDeceased{};
      c.lender_wallet = kVictim;
      c.charged_off_at = 1'789'040'700;
      c.tx_id = std::string(64, 'c');
      ASSERT_TRUE(state::put_charge_off(*db, c));

      records::FriendlyLoanRecord f;
      f.loan_id = nth_id(i);
      f.lender = kVictim;
      f.status = "Active";
      ASSERT_TRUE(state::put_friendly_loan(*db, f));

      records::TwapOrderRecord t;
      t.order_id = nth_id(i);
      t.wallet = kVictim;
      t.qv_total = 9'000'000;
      t.proceeds_address = "proceeds";
      t.status = "Active";
      ASSERT_TRUE(state::put_twap_order(*db, t));

      records::HedgeTwapOrderRecord h;
      h.order_id = nth_id(i);
      h.wallet = kVictim;
      h.status = "Active";
      ASSERT_TRUE(state::put_hedge_twap_order(*db, h));

      records::RelicVowRecord v;
      v.vow_id = nth_id(i);
      v.relic_id = nth_id(i);
      v.keeper = kVictimId;
      v.terms_version = 1;
      ASSERT_TRUE(state::put_relic_vow(*db, v));

      records::RelicRecord r;
      r.relic_id = nth_id(i);
      r.minter = kVictim;
      r.holder = kVictim;
      r.denomination = "relic";
      r.tx_id = std::string(64, 'a');
      ASSERT_TRUE(state::put_relic(*db, r));
    });
  }
};

TEST_F(BoundedReadsListings, EachHoldsAtMostAboutItsAnswerOverManyRecordsNamingOneAccount) {
  plant_everything();
  const std::string one = "[\"" + kVictim + "\"]";
  const struct {
    const char* method;
    std::string params;
    bool fits = false;  // the whole answer is within the limit
  } listings[] = {
      {"tesmir_getLoansByWallet", one},
      {"tesmir_getLoanEscrowBalance", one},
      {"tesmir_getObligationsByOwner", one, true},
      {"tesmir_getLoansByStatus", "[\"" + kVictim + "\",\"pending\"]"},
      {"tesmir_getLoanOffers", one},
      {"tesmir_getLoanChargeOffs", one},
      {"tesmir_getFriendlyLoansByWallet", one},
      {"tesmir_getActiveFriendlyLoans", one},
      {"tesmir_getTwapOrdersByWallet", one},
      {"tesmir_getActiveTwapOrders", one},
      {"tesmir_getHedgeTwapOrdersByWallet", one},
      {"tesmir_getHedgeInstruments", one},
      {"tesmir_getKeeperVows", one},
      {"tesmir_getWalletRelics", one},
  };
  for (const auto& l : listings) {
    SCOPED_TRACE(l.method);
    // Once, so that the blocks the walk reads are already in the store's cache: what the
    // second call holds is the listing's own.
    (void)call(l.method, l.params);
    std::string answer;
    std::size_t peak = 0;
    {
      tesmir::test::PeakProbe probe;
      answer = call(l.method, l.params);
      peak = probe.peak();
    }
    EXPECT_NE(answer.find(l.fits ? R"("result":)" : R"("code":-32008)"), std::string::npos) << answer.substr(0, 200);
    EXPECT_LE(peak, 2 * kAnswerLimit) << peak;
    std::printf("%-36s peak %zu KiB for an answer limit of %zu KiB\n", l.method, peak / 1024, kAnswerLimit / 1024);
  }
  // Under the limit the same listing answers in full.
  EXPECT_EQ(call("tesmir_getLoanOffers", R"(["nobody"])"), R"({"jsonrpc":"2.0","id":1,"result":[]})");
}

// A written list that just fits its limit holds its text and about one chunk more: its chunks
// are filled to their size, and an element that runs past one goes on in the next.
TEST(BoundedReadsWrittenList, OneThatJustFitsHoldsItsTextAndAboutOneChunkMore) {
  for (const std::size_t element : {2'000u, 9'000u}) {
    SCOPED_TRACE(element);
    const json::Value text(std::string(element, 'p'));
    std::size_t peak = 0, written = 0;
    {
      tesmir::test::PeakProbe probe;
      ListWriter list(kAnswerLimit);
      while (list.count() < kAnswerLimit * 965 / 1000 / (element + 3)) ASSERT_TRUE(list.add(text));
      auto taken = std::move(list).take();
      ASSERT_TRUE(taken);
      written = taken->bytes();
      peak = probe.peak();
    }
    EXPECT_GT(written, kAnswerLimit * 95 / 100);
    EXPECT_LE(peak, written + 3 * 64 * 1024) << peak << " for a list of " << written;
  }
}

// The written list is the frame's own writing of the elements, byte for byte.
TEST(BoundedReadsWrittenList, WritesWhatTheFrameWouldAndRefusesPastItsLimit) {
  std::vector<json::Value> elements;
  for (int i = 0; i < 3000; ++i) {
    json::Object o;
    o.set("z", json::Value(static_cast<std::uint64_t>(i)));
    o.set("a", json::Value(std::string(40, static_cast<char>('a' + i % 26))));
    elements.emplace_back(std::move(o));
  }
  std::string framed;
  ResultWriter(framed, kAnswerLimit).write(elements);

  ListWriter w(kAnswerLimit);
  for (const auto& e : elements) ASSERT_TRUE(w.add(e));
  auto list = std::move(w).take();
  ASSERT_TRUE(list);
  std::string written;
  ResultWriter(written, kAnswerLimit).write(*list);
  EXPECT_EQ(written, framed);
  EXPECT_EQ(list->count(), elements.size());

  // An answer one byte too long for its limit is refused; one that fits is not.
  for (const std::size_t limit : {framed.size() - 1, framed.size()}) {
    ListWriter bounded(limit);
    bool kept = true;
    for (const auto& e : elements) kept = bounded.add(e) && kept;
    EXPECT_EQ(kept, limit == framed.size()) << limit;
    auto taken = std::move(bounded).take();
    EXPECT_EQ(taken.has_value(), limit == framed.size()) << limit;
    if (!taken) {
      EXPECT_EQ(taken.error(), response_too_big(limit));
    }
  }
}

// ---------------------------------------------------------------- child records

class BoundedReadsChildRecords : public BoundedReadsDb {
 protected:
  void SetUp() override {
    BoundedReadsDb::SetUp();
    register_registry_signal_reads(reg);
  }
  void plant_child(std::uint64_t stored_at, const std::string& id) {
    plant(state::Tree::child_index, view_of("child_idx:hb:" + std::to_string(stored_at) + ":" + id), view_of(id));
    records::ChildChainRecordEntry e;
    e.name_space = "hb";
    e.record_id = id;
    e.stored_at = stored_at;
    plant(state::Tree::child_records, view_of("child:hb:" + id), view_of(json::encode(e)));
  }
  // The index keys one listing reads.
  std::size_t keys_read(std::uint64_t from, std::string* answer = nullptr) {
    auto visited = std::make_shared<std::atomic<std::size_t>>(0);
    db->set_store_fault(state::StoreFault({}, [visited](state::Tree t, state::ByteView) -> std::optional<std::string> {
      if (t == state::Tree::child_index) ++*visited;
      return std::nullopt;
    }));
    const std::string got = call("tesmir_getChildRecords", "[\"hb\"," + std::to_string(from) + ",18446744073709551615,1000]");
    db->set_store_fault(state::StoreFault());
    if (answer) *answer = got;
    return visited->load();
  }
};

TEST_F(BoundedReadsChildRecords, FromZeroReadsAboutAsManyKeysAsFromATimeOfTheStoredDigits) {
  // 200,000 heartbeats, one a second, from the chain's first day on: their times run through
  // 20,000 prefixes of nine digits, which a walk by digit count would seek once each.
  constexpr std::uint64_t kFirst = 1'789'040'036;
  for (std::uint32_t i = 0; i < 200'000; ++i) plant_child(kFirst + i, "beat" + std::to_string(1'000'000 + i));

  std::string from_zero, from_first;
  const std::size_t zero = keys_read(0, &from_zero);
  const std::size_t first = keys_read(kFirst, &from_first);
  // The same thousand records, the first of the chain.
  EXPECT_EQ(from_zero, from_first);
  auto v = json::parse(from_zero);
  ASSERT_TRUE(v && v->find("result") && v->find("result")->is_array()) << from_zero.substr(0, 200);
  EXPECT_EQ(v->find("result")->as_array().size(), 1000u);
  EXPECT_GE(first, 1000u);
  EXPECT_LE(zero, 2 * first) << zero << " keys from 0, " << first << " from " << kFirst;
  std::printf("keys read: %zu from 0, %zu from %llu\n", zero, first, static_cast<unsigned long long>(kFirst));
}

// ---------------------------------------------------------------- whole-state reads

class BoundedReadsWholeState : public BoundedReadsDb {
 protected:
  void SetUp() override {
    BoundedReadsDb::SetUp();
    register_node_chain(reg);
    register_reads(reg);
    put_account(filled_id(0x42), 1'000);
    auto rt = node::Runtime::build(2);
    ASSERT_TRUE(rt) << rt.error();
    runtime = std::move(*rt);
    server->run_low_priority = [rt = runtime.get()](std::function<void()> job) {
      return rt->post_low_priority(std::move(job));
    };
  }
  void TearDown() override {
    if (runtime) runtime->shutdown();
  }
  std::unique_ptr<node::Runtime> runtime;
};

TEST_F(BoundedReadsWholeState, TwoSupplyChecksAtOnceOneAnswersOneIsBusy) {
  // The first check is held inside its walk of the accounts until the second has answered.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    int nice = 0;
    std::thread::id thread;
  };
  auto gate = std::make_shared<Gate>();
  db->set_store_fault(state::StoreFault({}, [gate](state::Tree t, state::ByteView) -> std::optional<std::string> {
    if (t != state::Tree::accounts) return std::nullopt;
    std::unique_lock l(gate->mu);
    if (gate->entered) return std::nullopt;
    gate->entered = true;
    errno = 0;
    gate->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    gate->thread = std::this_thread::get_id();
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->released; });
    return std::nullopt;
  }));
  std::string first;
  std::thread caller([&] { first = call("tesmir_verifySupplyInvariant", "[]"); });
  const std::thread::id caller_id = caller.get_id();
  {
    std::unique_lock l(gate->mu);
    gate->cv.wait(l, [&] { return gate->entered; });
  }
  const std::string second = call("tesmir_verifySupplyInvariant", "[]");
  // Every whole-state read waits its turn behind the one permit, not only the same method.
  const std::string other = call("tesmir_getStateRoot", "[]");
  {
    std::lock_guard l(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  }
  caller.join();
  db->set_store_fault(state::StoreFault());

  EXPECT_EQ(second, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"busy: another whole-state read is )"
                    R"(running on this node; retry","data":{"retryable":true}}})");
  EXPECT_EQ(other, second);
  EXPECT_NE(first.find(R"("result":{)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("total_spendable_velkins":"1000")"), std::string::npos) << first;
  // The walk ran on the low-priority lane, not on the caller's thread.
  EXPECT_EQ(gate->nice, node::kLowPriorityNice);
  EXPECT_NE(gate->thread, caller_id);
  // The permit is back: the next check answers.
  EXPECT_NE(call("tesmir_verifySupplyInvariant", "[]").find(R"("result":{)"), std::string::npos);
}

TEST(BoundedReadsWholeStateRows, AWholeStateBodyRunsOnTheBlockingPoolAndFromNoPin) {
  for (const BodyOptions o : {BodyOptions{.blocking = false, .whole_state = true},
                              BodyOptions{.blocking = true, .snapshot = true, .whole_state = true}}) {
    MethodRegistry r{MethodRegistry::AnyRow{}};
    r.group(&no_deps).add<>(Method::tesmir_getVersion, [](const NoDeps&) -> RpcResult<bool> { return true; }, o);
    EXPECT_EQ(r.faults().size(), 1u);
    EXPECT_EQ(r.find(Method::tesmir_getVersion), nullptr);
  }
}

// ---------------------------------------------------------------- lock pages without a cap

class BoundedReadsLockPages : public BoundedReadsDb {
 protected:
  void SetUp() override {
    BoundedReadsDb::SetUp();
    register_timelock_reads(reg);
    // Received and sent, two of them at one time.
    const std::pair<std::uint8_t, std::int64_t> locks[] = {{1, 30}, {2, 10}, {3, 20}, {4, 20}, {5, 40}};
    for (const auto& [id, at] : locks) {
      records::TimeLockContract c;
      c.id.bytes.fill(id);
      c.sender = id % 2 ? kAlice : filled_id(0x77);
      c.recipient_account_id = id % 2 ? filled_id(0x77) : kAlice;
      c.amount = 1'000;
      c.created_at = at;
      committed([&] { ASSERT_TRUE(state::put_timelock(*db, c)); });
    }
  }
  void drop_index() {
    std::vector<Bytes> keys;
    ASSERT_TRUE(db->scan_prefix(state::Tree::timelock_by_account, {}, [&](state::ByteView k, state::ByteView) {
      keys.emplace_back(k.begin(), k.end());
      return true;
    }));
    for (const Bytes& k : keys) ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::timelock_by_account, k));
    ASSERT_FALSE(*state::lock_account_index_built(*db));
  }
  std::string paged(std::uint64_t offset, std::uint32_t limit) {
    return call("tesmir_getLocksPaged", "[\"" + kAlice.to_b58() + "\"," + std::to_string(offset) + "," +
                                            std::to_string(limit) + "]");
  }
  std::string search(std::uint32_t offset) {
    return call("tesmir_searchLocks", R"([{"account_id":")" + kAlice.to_b58() + R"(","limit":2,"offset":)" +
                                          std::to_string(offset) + "}]");
  }
  const AccountId kAlice = filled_id(0x41);
};

TEST_F(BoundedReadsLockPages, WithoutTheIndexEveryPageIsTheIndexedOneAndAFailedPinIsBusy) {
  struct Asked {
    std::uint64_t offset;
    std::uint32_t limit;
  } const pages[] = {{0, 10}, {0, 2}, {1, 2}, {3, 2}, {4, 10}, {5, 10}, {4294967295, 4294967295}};
  std::vector<std::string> indexed;
  for (const auto& p : pages) indexed.push_back(paged(p.offset, p.limit));
  const std::string searched[] = {search(0), search(1), search(3), search(9)};
  drop_index();
  for (std::size_t i = 0; i < std::size(pages); ++i)
    EXPECT_EQ(paged(pages[i].offset, pages[i].limit), indexed[i]) << pages[i].offset << "+" << pages[i].limit;
  EXPECT_EQ(search(0), searched[0]);
  EXPECT_EQ(search(1), searched[1]);
  EXPECT_EQ(search(3), searched[2]);
  EXPECT_EQ(search(9), searched[3]);
  EXPECT_NE(indexed[0].find(R"("result":[{)"), std::string::npos) << indexed[0];

  // A journal waiting for recovery: no committed state can be pinned, and the search does not
  // read the live store in its place.
  const Bytes residual{1, 2, 3};
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::undo_durable, residual, Bytes{0}));
  EXPECT_EQ(search(0), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"busy: a commit is in progress on )"
                       R"(this node, or its recovery is unfinished; retry the read","data":{"retryable":true}}})");
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::undo_durable, residual));
  EXPECT_EQ(search(0), searched[0]);
}

// Without the index a deep page is walked for only while what it holds stays within an answer:
// past as many locks as an answer could carry, or past an answer's bytes of heavy locks, it is
// refused as busy, and the walk has held no more than about that meanwhile.
TEST_F(BoundedReadsLockPages, WithoutTheIndexADeepPageHoldsNoMoreThanAnAnswer) {
  const struct {
    std::uint8_t account;
    std::uint32_t locks;
    std::size_t memo;
    std::uint32_t offset;
    std::size_t most_held;
  } cases[] = {
      // More than most_records(kAnswerLimit, 400) = 26,215 can reach the page.
      {0x51, 52'500, 0, 26'250, kAnswerLimit},
      // A thousand can reach it, but they weigh more than an answer.
      {0x52, 2'000, 12'000, 1'000, 2 * kAnswerLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locks);
    const AccountId account = filled_id(c.account);
    in_brackets(c.locks, [&](std::uint32_t i) {
      records::TimeLockContract l;
      l.id.bytes.fill(c.account);
      for (int b = 0; b < 4; ++b) l.id.bytes[b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
      l.sender = account;
      l.recipient_account_id = filled_id(0x77);
      l.amount = 1'000;
      l.created_at = 100 + i;
      if (c.memo) l.memo = std::string(c.memo, 'm');
      ASSERT_TRUE(state::put_timelock(*db, l));
    });
  }
  drop_index();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locks);
    const std::string params = "[\"" + filled_id(c.account).to_b58() + "\"," + std::to_string(c.offset) + ",10]";
    (void)call("tesmir_getLocksPaged", params);  // the store's cache warmed, as in every later call
    std::string answer;
    std::size_t peak = 0;
    {
      tesmir::test::PeakProbe probe;
      answer = call("tesmir_getLocksPaged", params);
      peak = probe.peak();
    }
    EXPECT_TRUE(answer == R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"busy: the index of locks by )"
                          R"(account is not built yet; retry","data":{"retryable":true}}})")
        << answer.substr(0, 300);
    EXPECT_LE(peak, c.most_held) << peak;
    std::printf("deep page of %u locks: peak %zu KiB\n", c.locks, peak / 1024);
  }
}

// ---------------------------------------------------------------- the daemon probe

TEST(BoundedReadsDaemonProbe, AProbingCallHoldsOneOfFewPlacesAndOneThatDoesNotProbeNone) {
  auto held = std::make_shared<PermitPool>(2);
  PermitPool& places = *held;
  std::map<std::string, std::string> vars;
  int posted = 0;
  ForeignDeps d;
  d.env = [&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  d.post = [&](const OutboundPost&) {
    ++posted;
    return std::optional<OutboundReply>(OutboundReply{200, R"({"result":{},"error":null})"});
  };
  d.probe_permits = held;
  // Two probes under way elsewhere.
  ASSERT_TRUE(places.try_acquire());
  ASSERT_TRUE(places.try_acquire());
  auto quiet = ltc_get_info_method(d);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, ltc_get_info(d).value());
  vars["TESMIR_LITECOIND_RPC_URL"] = "http://127.0.0.1:9";
  auto refused = ltc_get_info_method(d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), busy_daemon_probe_error());
  EXPECT_EQ(refused.error().data, std::optional<std::string>(R"({"retryable":true})"));
  EXPECT_EQ(posted, 0);
  places.release();
  auto probed = ltc_get_info_method(d);
  ASSERT_TRUE(probed);
  EXPECT_TRUE(probed->find("daemon_connected")->as_bool());
  EXPECT_EQ(posted, 1);
  // The place is given back: the one left is free again.
  EXPECT_TRUE(places.try_acquire());
  EXPECT_FALSE(places.try_acquire());
}

}  // namespace bounded_reads_cases
}  // namespace
}  // namespace tesmir::rpc::test
