#pragma once
// The read-fault differential: a failure of this node's own store never becomes chain state,
// and the engine a failure met goes on as if it had never met it. Two copies of the
// development chain take the same signed transactions (a corpus, built on the copies' state as
// it stands). For each transaction the answering copy applies it on a store that answers,
// noting each read (every point read and every row a walk delivers) with the place it came
// from: its tree and call stack, the test's own frames left out. Then the failing copy applies
// it again and again, one read failing each time: the first, the second and the last read of
// every place (a walk broken at its first row, at the next and at its end; failing every read
// of a whole-state walk would cost minutes and find nothing the three do not), and once more
// on a store that answers. A faulted try must be refused with the store's own error as the
// reader that met it passed it on (never the driver's catch of a failure a reader passed over,
// nor a refusal of another kind), every row it touched holding again what it held; or end as
// the answering copy did. Each try, the last included, runs on the engine as the tries before
// it left it (its keeps, latches and totals), never on a copy made again: the try after a
// refused one is the same transaction; after one that applied, the next transaction of the
// corpus. Whatever ends applied is held against the answering copy, which never saw a
// failure: every stored row, the state root among them.
#include <gtest/gtest.h>

#include <execinfo.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/actions/all.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/verb_table.hpp"

namespace tesmir::engine::testing::store_fault_differential {

inline constexpr std::string_view kInjected = "injected local store fault";
// Seats a step names beside the funded development seats (0, 1, ...): the governance seat of
// the fixtures, and the funded seat with the greatest balance.
inline constexpr std::size_t kGov = 100;
inline constexpr std::size_t kRichest = 101;

// Every stored tree, one digest each: two copies hold the same rows exactly when these agree.
using TreeDigests = std::array<crypto::Hash32, state::kTreeCount>;
inline TreeDigests tree_digests(const state::StateDb& db) {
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
inline std::string differing_trees(const TreeDigests& a, const TreeDigests& b) {
  std::string out;
  for (std::size_t t = 0; t < state::kTreeCount; ++t)
    if (a[t] != b[t]) out += std::string(out.empty() ? "" : ", ") + std::string(state::kTreeNames[t]);
  return out.empty() ? "none" : out;
}

// The calling thread's stack: how deep it is, and a digest of its frames above the hook, the
// `below` outermost left out (those of the test that called the apply).
constexpr int kMaxFrames = 256;
[[gnu::noinline]] inline int stack_depth() {
  void* frames[kMaxFrames];
  return backtrace(frames, kMaxFrames);
}
[[gnu::noinline]] inline std::uint64_t stack_hash(int below) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 2; i < n - below; ++i) h = (h ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 1099511628211ull;
  return h;
}
inline std::uint64_t row_digest(state::Tree t, state::ByteView key) {
  std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(t);
  for (std::uint8_t b : key) h = (h ^ b) * 1099511628211ull;
  return h;
}
inline std::string describe(state::Tree t, state::ByteView key) {
  const bool text = std::all_of(key.begin(), key.end(), [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
  return std::string(state::kTreeNames[static_cast<std::size_t>(t)]) + " " +
         (text && !key.empty() ? std::string(key.begin(), key.end()) : crypto::hex_encode(key));
}

// One read of an apply: the place that made it (its tree and stack), its row, and how many
// reads of the same row that place made before it.
struct Read {
  std::uint64_t place = 0;
  std::uint64_t row = 0;
  std::uint32_t repeat = 0;
  std::string what;  // the row, for the findings
};

// The reads of one apply. Without a target, each read is noted with its place; with one, the
// target's read fails (its row read from its place for the `repeat`-th time after the first).
// Both ways a place is worked out by the same calls, so that it is the same digest in either.
struct WatchedReads {
  int outer = 0;
  std::uint64_t reads = 0;
  std::vector<Read> log;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> repeats;
  std::optional<Read> target;
  std::uint32_t target_seen = 0;
  bool failed = false;

  state::StoreFault hook() {
    return state::StoreFault{{}, [this](state::Tree t, state::ByteView key) { return on_read(t, key); }};
  }
  [[gnu::noinline]] std::uint64_t place_of(state::Tree t) const {
    return stack_hash(outer) ^ (static_cast<std::uint64_t>(t) << 56);
  }
  [[gnu::noinline]] std::optional<std::string> on_read(state::Tree t, state::ByteView key) {
    ++reads;
    const std::uint64_t row = row_digest(t, key);
    if (target && (failed || row != target->row)) return std::nullopt;
    const std::uint64_t place = place_of(t);
    if (target) {
      if (place != target->place || target_seen++ != target->repeat) return std::nullopt;
      failed = true;
      return std::string(kInjected);
    }
    log.push_back(Read{place, row, repeats[{place, row}]++, describe(t, key)});
    return std::nullopt;
  }

  // The reads a failure is tried at: each place's first, second and last read (a walk broken
  // at its first row, at the next, and at its end), each once.
  std::vector<Read> tried() const {
    std::vector<std::uint64_t> order;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_place;
    for (std::size_t i = 0; i < log.size(); ++i) {
      auto& reads = by_place[log[i].place];
      if (reads.empty()) order.push_back(log[i].place);
      reads.push_back(i);
    }
    std::vector<Read> out;
    for (std::uint64_t place : order) {
      const auto& reads = by_place.at(place);
      std::set<std::size_t> picked{reads.front(), reads.back()};
      if (reads.size() > 1) picked.insert(reads[1]);
      for (std::size_t i : picked) out.push_back(log[i]);
    }
    return out;
  }
};

// An apply of `tx` with its reads watched: the frames of this call and of its callers are the
// ones every place leaves out, so a place is the same whoever called.
[[gnu::noinline]] inline Result<void> apply_watched(World& w, const Transaction& tx, WatchedReads& watched) {
  watched.outer = stack_depth() - 1;
  w.db->set_store_fault(watched.hook());
  auto r = apply_transaction(*w.engine, tx);
  w.db->set_store_fault({});
  return r;
}

// The store's own failure as a reader passes it on: a Storage error with its text, or the
// text-less "database error" some stores give their failures.
inline bool is_store_error(const TesmirError& e) {
  return (e.is(ErrorKind::Storage) && e.message().find(kInjected) != std::string::npos) ||
         e.is(ErrorKind::DatabaseError);
}
inline bool passed_over(const TesmirError& e) {
  return e.message().find(row_text(Refusal::StoreFaultPassedOver).substr(0, 40)) != std::string::npos;
}

// One thing that happens to every copy: a transaction, or a direct write outside any (a
// governed switch set, a record planted as a vote or a ceremony would leave it).
struct Event {
  std::function<void(World&)> write;
  std::optional<Transaction> tx;
};

// A transaction of a corpus: its family, what it does, its sender and its actions (built on
// the copies' state as it stands), the writes that precede it, and whether it applies.
struct Chain;
struct Step {
  std::string family;
  std::string what;
  std::function<void(World&)> before;  // may be empty
  // A write made from the chain as it stands (a record planted under the id an earlier step
  // gave it): worked out once, then made to every copy alike.
  std::function<std::function<void(World&)>(Chain&)> plant;
  std::size_t sender = 0;
  std::string seat;  // or the funded seat of this name
  std::function<std::vector<Action>(Chain&)> actions;
  Timestamp advance = 7;  // seconds past the last transaction
  std::function<Timestamp(const Chain&)> at;  // or a time of its own, past the last transaction's
  bool applies = true;
  std::vector<std::size_t> cosigners;  // further signers of the transaction
};
using Corpus = std::deque<Step>;  // a step stays where it is as more are added

// Appends steps to a corpus; each returns the step, for its optional members.
struct CorpusBuilder {
  Corpus steps;
  Step& add(std::string family, std::string what, std::size_t sender, std::function<std::vector<Action>(Chain&)> actions,
            Timestamp advance = 7) {
    Step s;
    s.family = std::move(family);
    s.what = std::move(what);
    s.sender = sender;
    s.actions = std::move(actions);
    s.advance = advance;
    steps.push_back(std::move(s));
    return steps.back();
  }
};

struct Finding {
  std::string step;
  std::string read;
  std::string what;
};

// The funded seat with the greatest balance: it can post a bond of its own funds.
inline std::size_t richest(const World& w) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < w.keys.size(); ++i)
    if (w.balance_of(w.keys[i].id) > w.balance_of(w.keys[best].id)) best = i;
  return best;
}

inline std::optional<Bytes> stored_root(const World& w) {
  auto r = w.db->get_meta("latest_state_root");
  return r && *r ? std::optional<Bytes>(**r) : std::nullopt;
}

struct Chain {
  // With `faults` off the chain is the answering copy alone, each step applied once: the
  // corpus's own run, for the tests of what it reaches.
  explicit Chain(bool faults = true) : faults(faults) {
    prepare(answering);
    if (faults) failing_copy = fresh();
  }

  bool faults;
  World answering;
  std::unique_ptr<World> failing_copy;
  // Copies that applied the last transaction with a failure passed over: each takes the next
  // transaction as it stands and is then let go.
  std::vector<std::unique_ptr<World>> after_a_fault;
  World& failing() { return *failing_copy; }
  std::vector<Event> history;  // everything the copies took, to make a copy again
  Timestamp now = kGenesisTs + 100;
  TxId last_tx{};
  std::map<std::string, TxId> applied;  // each applied transaction of the corpus, by what it does
  const TxId& tx_of(const std::string& what) const { return applied.at(what); }

  // What the run reached and what the tries came to.
  std::uint64_t transactions = 0, reads_seen = 0, places_seen = 0, tries = 0, refused = 0, unchanged = 0,
                not_reached = 0, copies_made = 0, next_after_applied = 0;
  std::set<std::string> families;
  std::set<std::size_t> verbs_applied, verbs_refused;
  // Each refused step, its error and the verbs of its transaction.
  struct Refused {
    std::string step, error;
    std::vector<std::size_t> verbs;
  };
  std::vector<Refused> refusals;
  std::vector<Finding> findings;
  std::chrono::steady_clock::duration spent{};

  DevKey gov = seat_key("governance_wallet");
  const DevKey& key(std::size_t i) const {
    return i == kGov ? gov : answering.keys[i == kRichest ? richest(answering) : i];
  }

  static void prepare(World& w) {
    // Terms run to years on this chain: a vertex may be dated that far past its parents.
    const std::uint32_t skew = 400'000'000;
    EXPECT_TRUE(w.db->put_meta("max_future_skew_seconds", Bytes{std::uint8_t(skew), std::uint8_t(skew >> 8),
                                                                 std::uint8_t(skew >> 16), std::uint8_t(skew >> 24)}));
    // Every verb the corpus sends is let through its breaker.
    for (std::string_view verb : ACTION_VERB_NAMES)
      EXPECT_TRUE(w.db->remove_meta("verb_disabled:" + std::string(verb)));
    EXPECT_TRUE(w.db->put_meta("bound_anchor_activation_ts", Bytes{'1'}));
    // A conditional records the price it was made at.
    EXPECT_TRUE(w.db->put_meta("oracle_price_qv_usd_cents", Bytes{'2', '0', '0'}));
    w.engine->supply_tracker.forget();
  }

  // The first transaction after the genesis settles what is due from it (the genesis locks
  // that matured, the first day's sweeps) on every copy, with no failure: a corpus of other
  // verbs starts past it, where each of its tries would do that work again.
  void settle_genesis() {
    now += 7;
    const Transaction tx = answering.tx(key(3), {Action(SetSpendLock{false})}, now);
    for (World* w : all_copies()) {
      auto r = apply_transaction(*w->engine, tx);
      ASSERT_TRUE(r) << r.error().message();
    }
    history.push_back(Event{{}, tx});
    last_tx = tx.tx_id;
  }

  std::vector<World*> all_copies() {
    std::vector<World*> out{&answering};
    if (failing_copy) out.push_back(failing_copy.get());
    for (auto& c : after_a_fault) out.push_back(c.get());
    return out;
  }

  void write_all(const std::function<void(World&)>& write) {
    for (World* w : all_copies()) {
      write(*w);
      w->engine->supply_tracker.forget();
    }
    history.push_back(Event{write, std::nullopt});
  }

  // A copy made from the genesis and everything the copies took since.
  std::unique_ptr<World> fresh() {
    ++copies_made;
    auto w = std::make_unique<World>();
    prepare(*w);
    for (const Event& e : history) {
      if (e.write) {
        e.write(*w);
        w->engine->supply_tracker.forget();
      }
      if (e.tx) {
        auto r = apply_transaction(*w->engine, *e.tx);
        EXPECT_TRUE(r) << r.error().message();
      }
    }
    return w;
  }

  // Whether every row a refused apply touched holds again what it held before it: the rows
  // the apply wrote and its rollback restored, read now and at `before`.
  static std::string rows_not_restored(const state::StateDb& db, const state::StateDb::SharedView& before,
                                       const std::set<std::pair<state::Tree, Bytes>>& touched) {
    std::string out;
    for (const auto& [tree, key] : touched) {
      auto now = db.get(tree, key);
      std::optional<Result<std::optional<Bytes>>> then;
      db.read_at(before, [&] { then.emplace(db.get(tree, key)); });
      if (!now || !*then || *now != **then) out += (out.empty() ? "" : ", ") + describe(tree, key);
    }
    return out;
  }

  const DevKey& seat(std::string_view name) const {
    for (const DevKey& k : answering.keys)
      if (k.seat == name) return k;
    ADD_FAILURE() << "no funded seat " << name;
    return answering.keys.front();
  }
  Transaction signed_tx(const Step& s) {
    const DevKey& from = s.seat.empty() ? key(s.sender) : seat(s.seat);
    Transaction tx = answering.tx(from, s.actions(*this), now);
    tx.sender_public_key = from.public_key;
    answering.sign(tx, from);
    for (std::size_t co : s.cosigners) {
      const DevKey& k = key(co);
      auto sig = crypto::mldsa44::sign(k.secret_key, tx.sighash(answering.engine->genesis_params_root_or_zero()));
      EXPECT_TRUE(sig);
      if (sig) tx.signatures.push_back(TaggedSignature{1, k.public_key, Bytes(sig->begin(), sig->end())});
    }
    return tx;
  }

  void run(const Step& s) {
    const auto started = std::chrono::steady_clock::now();
    SCOPED_TRACE(s.family + ": " + s.what);
    const std::string where = s.family + ": " + s.what;
    if (s.before) write_all(s.before);
    if (s.plant) write_all(s.plant(*this));
    if (::testing::Test::HasFatalFailure()) return;
    now = s.at ? s.at(*this) : now + s.advance;
    const Transaction tx = signed_tx(s);
    if (::testing::Test::HasFatalFailure()) return;

    WatchedReads log;
    auto clean = apply_watched(answering, tx, log);
    if (!faults && static_cast<bool>(clean) != s.applies) {
      // The corpus's own run names every step that did not go as written, and goes on.
      ADD_FAILURE() << where << ": " << (clean ? "applied" : clean.error().message());
      return;
    }
    ASSERT_EQ(static_cast<bool>(clean), s.applies) << (clean ? "applied" : clean.error().message());
    ASSERT_GT(log.reads, 0u);
    for (const Action& a : tx.actions) (s.applies ? verbs_applied : verbs_refused).insert(a.tag());
    if (!s.applies) {
      std::vector<std::size_t> tags;
      for (const Action& a : tx.actions) tags.push_back(a.tag());
      refusals.push_back({where, clean.error().message(), std::move(tags)});
    }
    ++transactions;
    families.insert(s.family);
    reads_seen += log.reads;
    const std::vector<Read> tried_reads = log.tried();
    std::set<std::uint64_t> distinct;
    for (const Read& r : log.log) distinct.insert(r.place);
    places_seen += distinct.size();
    if (s.applies) {
      history.push_back(Event{{}, tx});
      last_tx = tx.tx_id;
      applied[s.what] = tx.tx_id;
    }
    if (!faults) return;
    const TreeDigests answered = tree_digests(*answering.db);

    // The copies that applied the transaction before with a failure passed over take this one
    // as they stand.
    for (auto& copy : after_a_fault) {
      ++next_after_applied;
      auto r = apply_transaction(*copy->engine, tx);
      if (static_cast<bool>(r) != s.applies)
        findings.push_back({where, "the transaction after an apply that passed a failure over",
                            r ? "applied" : "refused: " + r.error().message()});
      else if (tree_digests(*copy->db) != answered)
        findings.push_back({where, "the transaction after an apply that passed a failure over",
                            "ended elsewhere: " + differing_trees(tree_digests(*copy->db), answered)});
    }
    after_a_fault.clear();

    for (const Read& p : tried_reads) {
      try_with_failure(s, where, tx, p, answered);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // The transaction once more on the store that answers, on the engine as the tries left it.
    auto r = apply_transaction(*failing().engine, tx);
    if (static_cast<bool>(r) != s.applies)
      findings.push_back({where, "the apply after the tries", r ? "applied" : "refused: " + r.error().message()});
    else if (s.applies && tree_digests(*failing().db) != answered)
      findings.push_back({where, "the apply after the tries",
                          "ended elsewhere: " + differing_trees(tree_digests(*failing().db), answered) +
                              (stored_root(failing()) != stored_root(answering) ? " (another state root)" : "")});
    spent += std::chrono::steady_clock::now() - started;
  }

  // The failing copy applies `tx` with the read `p` failing.
  void try_with_failure(const Step& s, const std::string& where, const Transaction& tx, const Read& p,
                        const TreeDigests& answered) {
    ++tries;
    state::StateDb& db = *failing().db;
    std::vector<state::Tree> every;
    for (std::size_t t = 0; t < state::kTreeCount; ++t) every.push_back(static_cast<state::Tree>(t));
    std::set<std::pair<state::Tree, Bytes>> touched;
    const auto listening =
        db.listen_to_rows(every, [&](state::Tree t, state::ByteView key) { touched.emplace(t, Bytes(key.begin(), key.end())); });
    const state::StateDb::SharedView before = db.shared_view();
    WatchedReads fault;
    fault.target = p;
    auto r = apply_watched(failing(), tx, fault);
    const std::string read = "the read of " + p.what;
    if (!fault.failed) {
      // The copy's engine kept what this place read on an earlier try: the apply met no failure
      // and must end as the answering copy's did.
      ++not_reached;
      if (static_cast<bool>(r) != s.applies)
        findings.push_back({where, read, "not reached, and " + (r ? std::string("applied") : "refused: " + r.error().message())});
      else if (r && tree_digests(db) != answered)
        findings.push_back({where, read, "not reached, and ended elsewhere: " + differing_trees(tree_digests(db), answered)});
      if (r) step_past(s);
      return;
    }
    if (!r) {
      ++refused;
      const std::string moved = rows_not_restored(db, before, touched);
      if (!moved.empty())
        findings.push_back({where, read, "refused, but rows were left changed: " + moved});
      else if (s.applies && !is_store_error(r.error()))
        findings.push_back({where, read, "refused with another error: " + r.error().message()});
      else if (s.applies && passed_over(r.error()))
        findings.push_back({where, read, "a reader passed the failure over"});
      return;
    }
    if (!s.applies) {
      findings.push_back({where, read, "applied with the failure, where the answering copy refused it"});
    } else if (tree_digests(db) != answered) {
      findings.push_back({where, read, "applied into a third state: " + differing_trees(answered, tree_digests(db))});
    } else {
      ++unchanged;
    }
    step_past(s);
  }

  // The failing copy applied the transaction during its tries: it takes the next one as it
  // stands, and the tries go on from a copy made again as the state was before this one.
  void step_past(const Step& s) {
    if (!s.applies) {
      failing_copy = fresh();  // a finding already: that copy holds a state no copy should
      return;
    }
    after_a_fault.push_back(std::move(failing_copy));
    Event taken = std::move(history.back());
    history.pop_back();
    failing_copy = fresh();
    history.push_back(std::move(taken));
  }

  std::string report(std::string_view name) const {
    return fmt::format(
        "[ coverage ] {}: {} transactions of {} families, {} verbs applied and {} refused; {} store reads on the "
        "answering copy from {} places (each transaction's own); {} tries with one read failed (each place's first, "
        "second and last): {} refused uncommitted, {} applied as answered, {} not reached (the copy's engine kept "
        "what the place read); {} "
        "transactions taken by a copy after it applied one with a failure passed over; {} copies made; {:.1f} s",
        name, transactions, families.size(), verbs_applied.size(), verbs_refused.size(), reads_seen, places_seen, tries,
        refused, unchanged, not_reached, next_after_applied, copies_made, std::chrono::duration<double>(spent).count());
  }
  std::string found() const {
    std::string out;
    for (const Finding& f : findings) out += "\n  " + f.step + ", " + f.read + ": " + f.what;
    return out;
  }
};

// ---- what the corpora share

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A write of one meta value, as a governed setting or a vote would leave it.
inline std::function<void(World&)> meta(std::string key, std::string value) {
  return [key, value](World& w) { ASSERT_TRUE(w.db->put_meta(key, text(value))); };
}

// An id of 32 bytes: `b` then `a` repeated.
inline Bytes32 id_of(std::uint8_t a, std::uint8_t b) {
  Bytes32 id;
  id.fill(a);
  id[0] = b;
  return id;
}

inline std::vector<Action> one(Action a) {
  std::vector<Action> v;
  v.push_back(std::move(a));
  return v;
}

// The governance seat of the fixtures holds its single key, as a seated authority would (the
// genesis opens its account with no key); a funded seat must first send it something.
inline void seat_the_governance_key(World& w) {
  const DevKey g = seat_key("governance_wallet");
  ASSERT_TRUE(w.db->begin_atomic());
  auto a = w.db->get_account(g.id);
  ASSERT_TRUE(a && *a);
  (*a)->auth_policy = auth_policy::SingleSig{g.public_key};
  (*a)->key_scheme = 1;
  ASSERT_TRUE(w.db->put_account(**a));
  ASSERT_TRUE(w.db->commit_atomic());
}

// The corpora, each a chain of its own from the genesis (store_fault_recovery_*_test.cpp).
Corpus mixed_corpus();
Corpus timelocks_corpus();
Corpus loans_corpus();
Corpus instruments_corpus();
Corpus groups_corpus();
Corpus governance_corpus();
Corpus verifiers_corpus();
Corpus relics_corpus();
Corpus settings_corpus();
Corpus child_chains_corpus();
Corpus signals_corpus();
Corpus refusals_corpus();
Corpus deeds_corpus();

}  // namespace tesmir::engine::testing::store_fault_differential
