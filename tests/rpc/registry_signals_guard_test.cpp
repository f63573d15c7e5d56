// The committed-read guard around the registry, receiving-keys and signal reads: its
// refusal while a bracket is open or recovery waits, a bracket that opens and commits while a
// listing walks its snapshot (and is not in the answer), and the snapshot path and the seeking
// source listing answering byte for byte as the literal reads do over random registries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "rpc/registry_signals_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc::test::registry_signals {
namespace {
namespace guard_cases {

using namespace std::chrono_literals;

const std::string kRefusal =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage error: committed read: atomic work or recovery active"}})";

sig::SignalEntry small_entry(std::string quantity, std::string name, std::uint32_t per_day = 24) {
  sig::SignalEntry e;
  e.name.text = std::move(name);
  e.quantity.text = std::move(quantity);
  e.provider.text = "p";
  e.value_type = 1;
  e.valid_min = -1;
  e.valid_max = 1;
  e.slots_per_day = per_day;
  e.deadline_secs_after_slot = 900;
  e.consumption_lifetime_slots = 48;
  e.schema_rev = 1;
  e.schema_history = {{1, 1}};
  return e;
}
Bytes32 entry_id(std::uint32_t n) {
  Bytes32 b{};
  for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  b[0] = 0xe0;
  return b;
}

class RpcRegistrySignalsGuards : public RegistrySignalsDb {
 public:
  std::vector<std::pair<std::string, std::string>> guarded_calls() const { return guarded(); }

 protected:
  // The guarded methods with well-formed parameters.
  std::vector<std::pair<std::string, std::string>> guarded() const {
    const std::string e = jtext(hex_of(b32(0xe1))), a = jtext(filled_id(0x21).to_b58());
    return {{"tesmir_listSignalEntries", "[]"},
            {"tesmir_getSignalSource", "[" + e + "," + a + "]"},
            {"tesmir_getSignalSamples", "[" + e + "," + a + ",0,5]"},
            {"tesmir_listSignalSources", "[" + e + "]"},
            {"tesmir_getReceivingKeys", "[" + a + "]"},
            {"tesmir_getReceivingKeysHistory", "[" + a + "]"},
            {"tesmir_getRegistryRow", R"(["kyc","m"])"},
            {"tesmir_getRegistryRowByAccount", R"(["kyc",)" + a + "]"},
            {"tesmir_getRegistryDefinition", R"(["kyc"])"}};
  }
  // Entries 0 ..< n, written in one bracket.
  void plant_entries(std::uint32_t n) {
    committed([&] {
      for (std::uint32_t i = 0; i < n; ++i) {
        auto v = sig::encode_signal_value(small_entry("q" + std::to_string(i % 7), "n" + std::to_string(i)));
        ASSERT_TRUE(v);
        ASSERT_TRUE(db->put_meta(sig::signal_entry_key(entry_id(i)), *v));
      }
    });
  }
};

class RpcRegistrySignalsLiteralGuards : public RpcRegistrySignalsGuards {
 protected:
  bool snapshot_reads() const override { return false; }
};

TEST_F(RpcRegistrySignalsGuards, EveryGuardedReadIsRefusedWhileABracketIsOpen) {
  for (const auto& [m, p] : guarded()) EXPECT_EQ(call(m, p).find("\"error\""), std::string::npos) << m;
  ASSERT_TRUE(db->begin_atomic());
  for (const auto& [m, p] : guarded()) EXPECT_EQ(call(m, p), kRefusal) << m;
  // The unguarded reads go on beside the bracket.
  EXPECT_EQ(call("tesmir_getChildRecord", R"(["a","b"])"), result("null"));
  ASSERT_TRUE(db->rollback_atomic());
  // A journal left by an interrupted bracket refuses them too, until recovery has run.
  plant_raw(state::Tree::undo_durable, view_of("entry"),
            state::encode_undo_entry("meta", view_of("k"), std::nullopt));
  for (const auto& [m, p] : guarded()) EXPECT_EQ(call(m, p), kRefusal) << m;
}

// The snapshot a call reads is released with the call, whatever it answered: the calling
// thread's next plain read sees the store as it now stands.
TEST_F(RpcRegistrySignalsGuards, NoSnapshotOutlivesTheCall) {
  plant_entries(3);
  const std::string e = jtext(hex_of(b32(0xe1)));
  const struct {
    std::string method, params;
    bool open_bracket;
  } calls[] = {
      {"tesmir_listSignalEntries", "[]", false},                         // answered
      {"tesmir_getSignalSource", "[" + e + R"(,"0"])", false},           // the body's own refusal
      {"tesmir_listSignalSources", "[" + e + ",null,0]", false},         // refused after the snapshot
      {"tesmir_getRegistryRow", R"(["kyc","m"])", true},                 // the guard's refusal
  };
  std::uint8_t n = 0;
  for (const auto& c : calls) {
    if (c.open_bracket) {
      ASSERT_TRUE(db->begin_atomic());
    }
    (void)call(c.method, c.params);
    if (c.open_bracket) {
      ASSERT_TRUE(db->rollback_atomic());
    }
    put_meta_bytes("written after the call", Bytes{++n});
    auto now = db->get_meta("written after the call");
    ASSERT_TRUE(now && *now) << c.method;
    EXPECT_EQ(**now, Bytes{n}) << c.method;
  }
}

TEST_F(RpcRegistrySignalsLiteralGuards, TheLiteralReadsAreRefusedAlike) {
  ASSERT_TRUE(db->begin_atomic());
  for (const auto& [m, p] : guarded()) EXPECT_EQ(call(m, p), kRefusal) << m;
  ASSERT_TRUE(db->rollback_atomic());
}

// A parameter the method refuses is refused first, also while the guard would refuse the
// read; a call whose parameters pass still meets the guard.
void parameters_before_the_guard(RpcRegistrySignalsGuards& t, state::StateDb& db,
                                 const std::function<std::string(std::string_view, std::string_view)>& call) {
  const std::string e = jtext(hex_of(b32(0xe1))), a = jtext(filled_id(0x21).to_b58());
  const struct {
    std::string method, params, message;
  } cases[] = {
      {"tesmir_getRegistryRow", R"(["Kyc","m"])", "Invalid registry key segment"},
      {"tesmir_getRegistryRow", R"(["kyc",""])", "Invalid registry key segment"},
      {"tesmir_getRegistryRowByAccount", R"(["kyc","0OIl"])", "Invalid registry account"},
      {"tesmir_getRegistryDefinition", R"(["a/b"])", "Invalid registry key segment"},
      {"tesmir_getReceivingKeys", R"(["0OIl"])", "account: "},
      {"tesmir_getReceivingKeysHistory", "[" + a + ",null,0]", "limit must be at least 1"},
      {"tesmir_getSignalSource", R"(["abc",)" + a + "]", "invalid entry id: Odd number of digits"},
      {"tesmir_getSignalSource", "[" + e + R"(,"0"])", "invalid publisher account id: "},
      {"tesmir_getSignalSamples", "[" + e + "," + a + ",0,400]", "at most 400 slots per call"},
      {"tesmir_getSignalSamples", "[" + e + "," + a + ",5,4]", "from_slot is after to_slot"},
      {"tesmir_listSignalSources", "[" + e + ",null,101]", "at most 100 sources per page"},
      {"tesmir_listSignalSources", "[" + e + R"(,""])", "invalid `after` publisher: "},
  };
  std::vector<std::string> unlocked;
  for (const auto& c : cases) unlocked.push_back(call(c.method, c.params));
  ASSERT_TRUE(db.begin_atomic());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string answer = call(c.method, c.params);
    EXPECT_EQ(answer.rfind(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")" + c.message, 0), 0u)
        << c.method << " " << c.params << ": " << answer;
    // The same refusal as with no bracket open: the check is the body's own.
    EXPECT_EQ(answer, unlocked[i]) << c.method;
  }
  for (const auto& [m, p] : t.guarded_calls()) EXPECT_EQ(call(m, p), kRefusal) << m;
  ASSERT_TRUE(db.rollback_atomic());
}

TEST_F(RpcRegistrySignalsGuards, ParametersAreRefusedBeforeTheGuard) {
  parameters_before_the_guard(*this, *db, [&](std::string_view m, std::string_view p) { return call(m, p); });
}
TEST_F(RpcRegistrySignalsLiteralGuards, ParametersAreRefusedBeforeTheGuard) {
  parameters_before_the_guard(*this, *db, [&](std::string_view m, std::string_view p) { return call(m, p); });
}

// While the listing walks, a writer on another thread opens, writes and commits a bracket.
// Through the snapshot it finishes during the walk and its entry is not in the answer; under
// the literal guard it cannot open until the listing is done.
struct WriterDuringWalk {
  std::atomic<bool> started{false};
  std::future<void> writer;
  bool finished_during_walk = false;

  void arm(state::StateDb& db, std::chrono::milliseconds wait) {
    const std::thread::id reader = std::this_thread::get_id();
    db.set_store_fault(state::StoreFault({}, [&db, this, reader, wait](state::Tree t, state::ByteView k) -> std::optional<std::string> {
      const std::string_view key(reinterpret_cast<const char*>(k.data()), k.size());
      if (t != state::Tree::meta || !key.starts_with("signal_entry:v1:") || std::this_thread::get_id() != reader ||
          started.exchange(true))
        return std::nullopt;
      writer = std::async(std::launch::async, [&db] {
        if (!db.begin_atomic()) return;
        auto v = sig::encode_signal_value(small_entry("q", "written during the walk"));
        if (v && db.put_meta(sig::signal_entry_key(b32(0x01)), *v)) (void)db.commit_atomic();
        else (void)db.rollback_atomic();
      });
      finished_during_walk = writer.wait_for(wait) == std::future_status::ready;
      return std::nullopt;
    }));
  }
};

TEST_F(RpcRegistrySignalsGuards, ABracketCommitsWhileTheListingWalksItsSnapshot) {
  plant_entries(200);
  WriterDuringWalk w;
  w.arm(*db, 60s);
  const std::string answer = call("tesmir_listSignalEntries", "[]");
  ASSERT_TRUE(w.started);
  // The writer's store calls go through the fault hook too: it ends before the hook is taken away.
  w.writer.wait();
  heal();
  EXPECT_TRUE(w.finished_during_walk);
  EXPECT_EQ(answer.find("written during the walk"), std::string::npos) << "the answer is the state the call found";
  EXPECT_NE(call("tesmir_listSignalEntries", "[]").find("written during the walk"), std::string::npos);
}

TEST_F(RpcRegistrySignalsLiteralGuards, UnderTheLiteralGuardTheBracketWaitsForTheListing) {
  plant_entries(200);
  WriterDuringWalk w;
  w.arm(*db, 300ms);
  const std::string answer = call("tesmir_listSignalEntries", "[]");
  ASSERT_TRUE(w.started);
  EXPECT_FALSE(w.finished_during_walk);
  w.writer.wait();
  heal();
  EXPECT_EQ(answer.find("written during the walk"), std::string::npos);
}

TEST_F(RpcRegistrySignalsGuards, TenThousandEntriesAnswerBesideABracketEveryFiveMilliseconds) {
  plant_entries(10'000);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> commits{0};
  std::thread apply([&] {
    std::uint64_t n = 0;
    while (!stop) {
      ASSERT_TRUE(db->begin_atomic());
      ASSERT_TRUE(db->put_meta("apply_loop_counter", Bytes{static_cast<std::uint8_t>(++n)}));
      ASSERT_TRUE(db->commit_atomic());
      ++commits;
      std::this_thread::sleep_for(5ms);
    }
  });
  int answered = 0;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (answered < 5 && std::chrono::steady_clock::now() < give_up) {
    const std::string a = call("tesmir_listSignalEntries", "[]");
    if (a == kRefusal) {  // a call that lands inside a bracket is refused, as the guard always was
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ASSERT_TRUE(a.starts_with(R"({"jsonrpc":"2.0","id":1,"result":[{"entry":")")) << a.substr(0, 200);
    ++answered;
  }
  const std::uint64_t during = commits.load();
  stop = true;
  apply.join();
  EXPECT_EQ(answered, 5);
  EXPECT_GT(during, 0u);
}

// Random registries: entries of a few quantities and names, each with bindings of random
// publishers, some backed by a live deposit lock; every page of every entry compared.
class RpcRegistrySignalsDifferential : public RegistrySignalsDb {};

TEST_F(RpcRegistrySignalsDifferential, SnapshotAndSeekAnswerAsTheLiteralReads) {
  MethodRegistry literal;
  register_registry_signal_reads(literal, false);
  const auto both = [&](std::string_view method, const std::string& params) {
    const std::string a = call(method, params);
    const std::string b = call_blocking(server, *literal.find(method), "1", params).text;
    EXPECT_EQ(a, b) << method << " " << params;
    return a;
  };
  std::mt19937_64 rng(51);
  for (int round = 0; round < 4; ++round) {
    const int entries = 1 + static_cast<int>(rng() % 6);
    std::vector<Bytes32> ids;
    std::vector<std::string> publishers_seen;
    committed([&] {
      for (int i = 0; i < entries; ++i) {
        const Bytes32 id = entry_id(static_cast<std::uint32_t>(round * 100 + i));
        ids.push_back(id);
        if (rng() % 5 != 0) {
          auto v = sig::encode_signal_value(small_entry(std::string(1, static_cast<char>('a' + rng() % 2)),
                                                        std::string(1, static_cast<char>('A' + rng() % 3)),
                                                        static_cast<std::uint32_t>(1 + rng() % 24)));
          ASSERT_TRUE(db->put_meta(sig::signal_entry_key(id), *v));
        }
        const int bindings = static_cast<int>(rng() % 40);
        for (int b = 0; b < bindings; ++b) {
          AccountId p;
          for (auto& byte : p.bytes) byte = static_cast<std::uint8_t>(rng());
          publishers_seen.push_back(p.to_b58());
          Bytes32 lock;
          for (auto& byte : lock) byte = static_cast<std::uint8_t>(rng());
          const std::optional<AccountId> guardian = rng() % 3 == 0 ? std::optional(p) : std::nullopt;
          auto v = sig::encode_signal_value(sig::SignalBinding{lock, guardian, rng() % 1'000'000, rng() % 4 == 0});
          ASSERT_TRUE(db->put_meta(sig::signal_bind_key(id, p), *v));
          if (rng() % 2 == 0) {
            records::TimeLockContract l;
            l.id.bytes = lock;
            l.amount = rng();
            l.unlock_at = static_cast<Timestamp>(rng() % 2'000'000'000);
            ASSERT_TRUE(state::put_timelock(*db, l));
          }
        }
        if (rng() % 2 == 0) {
          auto o = sig::encode_orientation_record({{"LTC"}, {"USDC"}});
          ASSERT_TRUE(db->put_meta(sig::signal_orientation_key(id), *o));
        }
      }
    });
    both("tesmir_listSignalEntries", "[]");
    for (const Bytes32& id : ids) {
      const std::string e = jtext(hex_of(id));
      const std::uint32_t limit = 1 + static_cast<std::uint32_t>(rng() % 12);
      // Every page from the start, the cursor of each the next's.
      std::optional<std::string> after;
      for (int pages = 0; pages < 100; ++pages) {
        const std::string params = "[" + e + "," + (after ? jtext(*after) : "null") + "," + std::to_string(limit) + "]";
        auto v = json::parse(both("tesmir_listSignalSources", params));
        ASSERT_TRUE(v && v->find("result")) << params;
        const json::Value* next = v->find("result")->find("next_after");
        if (next->is_null()) break;
        after = next->as_string();
      }
      // A cursor that is no binding of this entry, before, among or past them.
      for (int k = 0; k < 3 && !publishers_seen.empty(); ++k) {
        const std::string cursor = publishers_seen[rng() % publishers_seen.size()];
        both("tesmir_listSignalSources", "[" + e + "," + jtext(cursor) + "]");
      }
      both("tesmir_listSignalSources", "[" + e + "," + jtext(filled_id(0).to_b58()) + ",100]");
      both("tesmir_listSignalSources", "[" + e + "," + jtext(filled_id(0xff).to_b58()) + ",1]");
      both("tesmir_getSignalSource", "[" + e + "," + jtext(publishers_seen.empty() ? filled_id(1).to_b58() : publishers_seen.back()) + "]");
    }
  }
}

}  // namespace guard_cases
}  // namespace
}  // namespace tesmir::rpc::test::registry_signals
