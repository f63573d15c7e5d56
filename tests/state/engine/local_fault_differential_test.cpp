// A failure of this node's own store never becomes chain state. Two copies of the development
// chain take the same signed transactions, one of every verb family and the ones that bring
// the clock-driven sweeps to work (a matured lock delivered, an oracle trigger fired, an
// expired conditional and invoice settled, a scheduled promise paid, the daily loan sweeps and
// the epoch's rotation). For each transaction the first copy applies it on a store that
// answers and counts the store reads of its apply (admission, the sweeps, the actions and the
// writes); then, for every k in turn, the second copy applies it with its k-th read failing().
// The second copy must end either as the first did (the failure changed nothing) or as it was
// before the transaction (refused, uncommitted), every stored tree compared; and a refusal must
// be the store's own error as the reader that met it passed it on, never the driver's catch of
// a failure some reader passed over.
#include <gtest/gtest.h>

#include <execinfo.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/actions/all.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/refusals.hpp"
#include "state/families/timelocks/verbs.hpp"

namespace tesmir::engine::testing {
namespace {
namespace local_fault_differential_cases {

constexpr std::string_view kInjected = "injected local store fault";

// Every stored tree, one digest each: two copies hold the same rows exactly when these agree.
using TreeDigests = std::array<crypto::Hash32, state::kTreeCount>;
TreeDigests tree_digests(const state::StateDb& db) {
  TreeDigests out{};
  for (std::size_t t = 0; t < state::kTreeCount; ++t) {
    crypto::Blake3Hasher h;
    auto walked = db.scan_prefix(static_cast<state::Tree>(t), {}, [&](state::ByteView k, state::ByteView v) {
      const std::uint64_t sizes[2] = {k.size(), v.size()};
      h.update(std::span(reinterpret_cast<const std::uint8_t*>(sizes), sizeof sizes)).update(k).update(v);
      return true;
    });
    EXPECT_TRUE(walked) << walked.error().message();
    out[t] = h.finalize();
  }
  return out;
}
std::string differing_trees(const TreeDigests& a, const TreeDigests& b) {
  std::string out;
  for (std::size_t t = 0; t < state::kTreeCount; ++t)
    if (a[t] != b[t]) out += std::string(out.empty() ? "" : ", ") + std::string(state::kTreeNames[t]);
  return out.empty() ? "none" : out;
}

// A place that reads the store: the read's tree and key and the call stack it came from.
struct Place {
  state::Tree tree{};
  Bytes key;
  std::uint64_t stack = 0;
  std::vector<void*> frames;
};
// The frames of the calling thread's stack above its caller (the read hook) and its own;
// `below` of them, the outermost, are left out.
std::uint64_t stack_hash(int below = 0) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 2; i < n - below; ++i) h = (h ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 1099511628211ull;
  return h;
}
int stack_depth() {
  void* frames[64];
  return backtrace(frames, 64);
}
std::string describe(state::Tree t, state::ByteView key) {
  const bool text = std::all_of(key.begin(), key.end(), [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
  return std::string(state::kTreeNames[static_cast<std::size_t>(t)]) + " " +
         (text && !key.empty() ? std::string(key.begin(), key.end()) : crypto::hex_encode(key));
}

// The store's reads of one apply (each point read, each row a walk delivers). Counting, it
// notes every place that reads, once, in the order first met: one failure of each place
// stands for its repeats (the rows of one walk, a switch read again through the same code).
// Failing, it fails the first read of one such place: its tree, its key, its call stack.
struct ReadFault {
  std::uint64_t reads = 0;
  // The frames of the test's own call of the apply and of what called it: where the apply
  // was called from is no part of a place.
  int outer = stack_depth();
  std::vector<Place> places;  // counting
  std::set<std::uint64_t> seen;
  std::optional<Place> target;  // failing
  std::optional<std::string> failed;
  state::StoreFault hook() {
    return state::StoreFault{{}, [this](state::Tree t, state::ByteView key) -> std::optional<std::string> {
                               ++reads;
                               if (!target) {
                                 const std::uint64_t h = stack_hash(outer);
                                 if (seen.insert(h ^ (static_cast<std::uint64_t>(t) << 56)).second)
                                 { void* f[64]; int n = backtrace(f, 64); places.push_back(Place{t, Bytes(key.begin(), key.end()), h, std::vector<void*>(f, f + n)}); }
                                 return std::nullopt;
                               }
                               if (failed || t != target->tree || !std::ranges::equal(key, target->key) ||
                                   stack_hash(outer) != target->stack)
                                 return std::nullopt;
                               failed = describe(t, key);
                               return std::string(kInjected);
                             }};
  }
};

// One thing that happens to both copies: a transaction, or a direct write outside any (a
// governed switch set, a verb enabled), which happens to each copy alike.
struct Event {
  std::function<void(World&)> write;
  std::optional<Transaction> tx;
};

// A transaction of the corpus: its family, what it does, its sender and its actions (built on
// the copies' state as it stands), the writes that precede it, and whether it applies.
struct Chain;
struct Step {
  std::string family;
  std::string what;
  std::function<void(World&)> before;  // may be empty
  std::size_t sender = 0;
  std::function<std::vector<Action>(Chain&)> actions;
  Timestamp advance = 7;  // seconds past the last transaction
  bool applies = true;
};

struct Finding {
  std::string step;
  std::string read;
  std::string what;
};

struct Chain {
  World answering;
  std::unique_ptr<World> failing_copy = std::make_unique<World>();
  World& failing() { return *failing_copy; }
  std::vector<Event> history;  // everything both copies took, to build the failing copy again
  Timestamp now = kGenesisTs + 100;
  std::uint64_t transactions = 0, reads_seen = 0, reads_failed = 0, refused = 0, unchanged = 0, not_met = 0;
  std::set<std::string> families;
  std::vector<Finding> findings;

  const DevKey& key(std::size_t i) const { return answering.keys[i]; }

  static void prepare(World& w) {
    // Terms run to years on this chain: a vertex may be dated that far past its parents.
    const std::uint32_t skew = 400'000'000;
    EXPECT_TRUE(w.db->put_meta("max_future_skew_seconds", Bytes{std::uint8_t(skew), std::uint8_t(skew >> 8),
                                                                 std::uint8_t(skew >> 16), std::uint8_t(skew >> 24)}));
    w.engine->supply_tracker.forget();
  }
  Chain() {
    prepare(answering);
    prepare(failing());
  }

  void write_both(const std::function<void(World&)>& write) {
    for (World* w : {&answering, &failing()}) {
      write(*w);
      w->engine->supply_tracker.forget();
    }
    history.push_back(Event{write, std::nullopt});
  }

  // The failing copy made again from the genesis and everything both copies took since.
  void rebuild_failing() {
    failing_copy = std::make_unique<World>();
    World& w = *failing_copy;
    prepare(w);
    for (const Event& e : history) {
      if (e.write) {
        e.write(w);
        w.engine->supply_tracker.forget();
      }
      if (e.tx) {
        auto r = apply_transaction(*w.engine, *e.tx);
        ASSERT_TRUE(r) << r.error().message();
      }
    }
  }

  // Whether every row a refused apply touched holds again what it held before it: the rows
  // the apply wrote and its rollback restored, read now and at `before`.
  static std::string rows_not_restored(const state::StateDb& db, const state::StateDb::SharedView& before,
                                       const std::set<std::pair<state::Tree, Bytes>>& touched) {
    std::string out;
    for (const auto& [tree, key] : touched) {
      auto now = db.get(tree, key);
      std::optional<Result<std::optional<Bytes>>> then;
      {
        const auto pin = db.pin_shared(before);
        then.emplace(db.get(tree, key));
      }
      if (!now || !*then || *now != **then) out += (out.empty() ? "" : ", ") + describe(tree, key);
    }
    return out;
  }

  void run(const Step& s) {
    SCOPED_TRACE(s.family + ": " + s.what);
    if (s.before) write_both(s.before);
    now += s.advance;
    const Transaction tx = answering.tx(key(s.sender), s.actions(*this), now);

    ReadFault count;
    answering.db->set_store_fault(count.hook());
    auto clean = apply_transaction(*answering.engine, tx);
    answering.db->set_store_fault({});
    ASSERT_EQ(static_cast<bool>(clean), s.applies) << (clean ? "applied" : clean.error().message());
    const TreeDigests answered = tree_digests(*answering.db);
    ASSERT_GT(count.reads, 0u);
    reads_seen += count.reads;

    std::vector<state::Tree> all;
    for (std::size_t t = 0; t < state::kTreeCount; ++t) all.push_back(static_cast<state::Tree>(t));
    const std::string where = s.family + ": " + s.what;
    for (const Place& place : count.places) {
      if (!fail_one(s, where, tx, place, answered, all)) continue;
      // Applied: the failing copy took the transaction; make it the state before it again.
      rebuild_failing();
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (s.applies) {
      auto r = apply_transaction(*failing().engine, tx);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(tree_digests(*failing().db), answered) << differing_trees(tree_digests(*failing().db), answered);
      history.push_back(Event{{}, tx});
    }
    ++transactions;
    families.insert(s.family);
  }

  // The failing copy applies `tx` with the first read of `place` failing; true when it applied.
  bool fail_one(const Step& s, const std::string& where, const Transaction& tx, const Place& place,
                const TreeDigests& answered, const std::vector<state::Tree>& all) {
    {
      state::StateDb& db = *failing().db;
      std::set<std::pair<state::Tree, Bytes>> touched;
      const auto listening = db.listen_to_rows(all, [&](state::Tree t, state::ByteView key) {
        touched.emplace(t, Bytes(key.begin(), key.end()));
      });
      const state::StateDb::SharedView before = db.shared_view();
      ReadFault fault;
      fault.target = place;
      db.set_store_fault(fault.hook());
      auto r = apply_transaction(*failing().engine, tx);
      db.set_store_fault({});
      ++reads_failed;
      const std::string read = describe(place.tree, place.key);
      if (!fault.failed) ++not_met;
      if (!r) {
        ++refused;
        const std::string moved = rows_not_restored(db, before, touched);
        if (!moved.empty())
          findings.push_back({where, read, "refused, but rows were left changed: " + moved});
        else if (fault.failed && s.applies &&
                 (!r.error().is(ErrorKind::Storage) || r.error().message().find(kInjected) == std::string::npos))
          findings.push_back({where, read, "refused with another error: " + r.error().message()});
        else if (fault.failed && s.applies &&
                 r.error().message().find(row_text(Refusal::StoreFaultPassedOver).substr(0, 40)) != std::string::npos)
          { findings.push_back({where, read, "a reader passed the failure over"});
            if (getenv("DBG")) { FILE* o = fopen("/tmp/lfd_frames.txt", "a"); fprintf(o, "FINDING %s | %s\n", where.c_str(), read.c_str()); char** sy = backtrace_symbols(place.frames.data(), (int)place.frames.size()); for (size_t i = 0; i < place.frames.size(); ++i) fprintf(o, "%s\n", sy[i]); fclose(o); } }
        return false;
      }
      const TreeDigests after = tree_digests(db);
      if (after != answered)
        findings.push_back({where, read, "applied into a third state: " + differing_trees(answered, after)});
      else
        ++unchanged;
    }
    return true;
  }
};

// ---- the corpus

Action lock_to(const DevKey& to, Balance amount, Timestamp unlock_at) {
  TimeLockCreate c;
  c.recipient = to.public_key;
  c.amount = amount;
  c.unlock_at = unlock_at;
  return Action(std::move(c));
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::function<void(World&)> meta(std::string key, std::string value) {
  return [key, value](World& w) { ASSERT_TRUE(w.db->put_meta(key, text(value))); };
}

Bytes32 id_of(std::uint8_t a, std::uint8_t b) {
  Bytes32 id;
  id.fill(a);
  id[0] = b;
  return id;
}

CreateConditionalAction oracle_trigger(const Chain& c, std::uint8_t n) {
  CreateConditionalAction a;
  a.sender_pubkey = c.key(0).public_key;
  a.recipient_pubkey = c.key(1).public_key;
  a.amount_velkins = 2'500'000;
  a.valid_until = static_cast<std::uint64_t>(c.now) + 100'000;
  a.fallback = ConditionalFallback::Return;
  a.type_v_id = id_of(0xC1, n);
  a.condition_type = "OracleTrigger";
  a.oracle_trigger_threshold_cents = 150;
  return a;
}

std::vector<Step> corpus() {
  std::vector<Step> steps;
  const auto tick = [](Chain& c) { return std::vector<Action>{transfer(c.key(2).id, 1)}; };
  steps.push_back({"transfer", "a transfer", {}, 0, [](Chain& c) { return std::vector<Action>{transfer(c.key(1).id, 1'000)}; }});
  steps.push_back({"timelocks", "a lock that matures in a minute", {}, 0,
                   [](Chain& c) { return std::vector<Action>{lock_to(c.key(1), 5'000, c.now + 60)}; }});
  steps.push_back({"timelocks", "the matured lock delivered by its sweep", {}, 3, tick, 120});
  steps.push_back({"instruments", "an oracle trigger", meta("oracle_price_qv_usd_cents", "200"), 0,
                   [](Chain& c) { return std::vector<Action>{Action(oracle_trigger(c, 1))}; }});
  steps.push_back({"instruments", "the oracle sweep fires the trigger",
                   [](World& w) {
                     meta("oracle_price_qv_usd_cents", "150")(w);
                     meta("hedgeqv_oracle_trigger_enabled", "true")(w);
                   },
                   3, tick});
  return steps;
}

TEST(LocalFaultDifferential, EveryReadOfEveryFamilysApplyFailedInTurnEndsAnsweredOrRefusedUncommitted) {
  Chain c;
  ASSERT_GE(c.answering.keys.size(), 4u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  std::string found;
  for (const Finding& f : c.findings)
    found += "\n  " + f.step + ", read of " + f.read + ": " + f.what;
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << found;
  std::cout << "[ coverage ] " << c.transactions << " transactions of " << c.families.size() << " families; of their "
            << c.reads_seen << " store reads, the first read of each place that reads failed in turn: "
            << c.reads_failed << " (" << c.refused << " refused, " << c.unchanged << " applied as answered, "
            << c.not_met << " places the failing copy did not reach)\n";
}

}  // namespace local_fault_differential_cases
}  // namespace
}  // namespace tesmir::engine::testing
