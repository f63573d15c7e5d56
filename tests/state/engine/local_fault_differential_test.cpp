// A failure of this node's own store never becomes chain state. Two copies of the development
// chain take the same signed transactions: transactions of every verb family (the refusals'
// one refused), and the ones that bring the clock-driven sweeps to work (a matured lock
// delivered, an oracle trigger fired, an expired conditional and invoice settled, a scheduled
// promise paid, a new day's loan sweeps, rewards and epoch rotation). For each transaction the
// first copy applies it on a store that answers, noting its reads (admission, the sweeps, the
// actions, the writes and the totals: every point read and every row a walk delivers). Then the
// second copy applies it again and again, the k-th read of its apply failing for k = 1, 2, ...,
// until an apply makes fewer than k reads; that last apply met no failure and must end as the
// first copy's did. The engine keeps some answers across applies (a read made before a refused
// apply's failure is not always made again), so a read of the first copy that the second made
// at another number is then failed by itself, where it comes. Each failing apply must end either
// as the first copy's did or as the copy was before the transaction (refused, uncommitted), every
// row the apply touched compared; and a refusal must carry the store's own error as the reader
// that met it passed it on, never the driver's catch of a failure some reader passed over, nor a
// refusal of another kind.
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
#include "core/binding_message.hpp"
#include "crypto/sha.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "support/checked.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/services.hpp"
#include "state/engine/deed_registry_world.hpp"
#include "state/families/succession/succession.hpp"
#include "state/sealed_authority.hpp"
#include "state/families/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace local_fault_differential_cases {

constexpr std::string_view kInjected = "injected local store fault";
constexpr std::size_t kGov = 100;
constexpr std::size_t kRichest = 101;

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

// The frames of the calling thread's stack above its caller (the read hook) and its own;
// `below` of them, the outermost, are left out: a place that reads the store.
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

// A read of the store: its tree and key as one digest, and how many reads of the same row came
// before it in the same apply. Two applies make the same read when these agree.
struct ReadId {
  std::uint64_t row = 0;
  std::uint32_t repeat = 0;
  auto operator<=>(const ReadId&) const = default;
};
std::uint64_t row_digest(state::Tree t, state::ByteView key) {
  std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(t);
  for (std::uint8_t b : key) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The store's reads of one apply (each point read, each row a walk delivers), counted and kept
// in order. One read fails: the read of number `nth` (from 1), or the read `id`; the place it
// came from (its tree and call stack, the frames of the test's own call of the apply left out)
// is noted.
struct ReadFault {
  int outer = stack_depth();
  std::vector<std::uint64_t> rows;  // each read's row, in order
  std::map<std::uint64_t, std::uint32_t> repeats;
  std::optional<std::uint64_t> nth;
  std::optional<ReadId> id;
  std::optional<std::string> failed;
  std::optional<ReadId> failed_id;
  std::uint64_t place = 0;
  std::uint64_t reads() const { return rows.size(); }
  // The reads of the apply as ids, in order.
  std::vector<ReadId> ids() const {
    std::map<std::uint64_t, std::uint32_t> seen;
    std::vector<ReadId> out;
    for (std::uint64_t r : rows) out.push_back(ReadId{r, seen[r]++});
    return out;
  }
  state::StoreFault hook() {
    return state::StoreFault{{}, [this](state::Tree t, state::ByteView key) -> std::optional<std::string> {
                               const std::uint64_t row = row_digest(t, key);
                               rows.push_back(row);
                               if (failed) return std::nullopt;
                               if (nth ? rows.size() != *nth : !id || row != id->row) return std::nullopt;
                               const ReadId here{row, static_cast<std::uint32_t>(std::count(rows.begin(), rows.end() - 1, row))};
                               if (id && here != *id) return std::nullopt;
                               failed = describe(t, key);
                               failed_id = here;
                               place = stack_hash(outer) ^ (static_cast<std::uint64_t>(t) << 56);
                               return std::string(kInjected);
                             }};
  }
};

// The store's own failure as a reader passes it on: a Storage error with its text, or the
// text-less "database error" some stores give their failures.
bool is_store_error(const TesmirError& e) {
  return (e.is(ErrorKind::Storage) && e.message().find(kInjected) != std::string::npos) ||
         e.is(ErrorKind::DatabaseError);
}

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
  std::optional<std::size_t> cosigner;  // a second signer of the transaction
};

struct Finding {
  std::string step;
  std::string read;
  std::string what;
};

// The funded seat with the greatest balance: it can post a namespace bond of its own funds.
std::size_t richest(const World& w) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < w.keys.size(); ++i)
    if (w.balance_of(w.keys[i].id) > w.balance_of(w.keys[best].id)) best = i;
  return best;
}

struct Chain {
  World answering;
  std::unique_ptr<World> failing_copy = std::make_unique<World>();
  World& failing() { return *failing_copy; }
  std::vector<Event> history;  // everything both copies took, to build the failing copy again
  Timestamp now = kGenesisTs + 100;
  TxId last_tx{};
  std::map<std::string, TxId> applied;  // each applied transaction of the corpus, by what it does
  const TxId& tx_of(const std::string& what) const { return applied.at(what); }
    // reads_met: those of the failing copy's applies that met no failure; reads_failed_by_row: the
  // answering copy's reads the failing copy made at another number; reads_not_made: those it no
  // longer made at all.
  std::uint64_t transactions = 0, reads_seen = 0, reads_met = 0, reads_failed = 0, reads_failed_by_row = 0,
                reads_not_made = 0, refused = 0, unchanged = 0;
  std::set<std::uint64_t> places;  // the places the failed reads came from
  std::set<std::string> families;
  std::vector<Finding> findings;

  // The funded development seats, then the governance seat (kGov).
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
    Transaction tx = answering.tx(key(s.sender), s.actions(*this), now);
    tx.sender_public_key = key(s.sender).public_key;
    answering.sign(tx, key(s.sender));
    if (s.cosigner) {
      const DevKey& co = key(*s.cosigner);
      auto sig = crypto::mldsa44::sign(co.secret_key, tx.sighash(answering.engine->genesis_params_root_or_zero()));
      ASSERT_TRUE(sig);
      tx.signatures.push_back(TaggedSignature{1, co.public_key, Bytes(sig->begin(), sig->end())});
    }

    ReadFault count;
    answering.db->set_store_fault(count.hook());
    auto clean = apply_transaction(*answering.engine, tx);
    answering.db->set_store_fault({});
    ASSERT_EQ(static_cast<bool>(clean), s.applies) << (clean ? "applied" : clean.error().message());
    const TreeDigests answered = tree_digests(*answering.db);
    ASSERT_GT(count.reads(), 0u);
    reads_seen += count.reads();

    std::vector<state::Tree> all;
    for (std::size_t t = 0; t < state::kTreeCount; ++t) all.push_back(static_cast<state::Tree>(t));
    const std::string where = s.family + ": " + s.what;
    std::set<ReadId> failed;
    // The k-th read failing, for k = 1, 2, ..., until an apply makes fewer than k reads: that
    // apply met no failure and the copy keeps it. A bound far past the reads the answering copy
    // made ends a walk whose applies read more with each failure.
    const std::uint64_t bound = 4 * count.reads() + 100;
    std::optional<std::uint64_t> kept;
    for (std::uint64_t k = 1; !kept; ++k) {
      ASSERT_LE(k, bound) << "the failing copy's reads do not come to an end";
      ReadFault fault;
      fault.nth = k;
      kept = fail_one(s, where, tx, fault, answered, all);
      if (::testing::Test::HasFatalFailure()) return;
      if (fault.failed_id) failed.insert(*fault.failed_id);
    }
    // Every read the answering copy made is failed once, by its number or else by itself: a read
    // the failing copy makes at another number (one the copy remembers from an earlier refused
    // apply is not made again, and those after it come one sooner) is failed where it comes.
    std::vector<ReadId> missed;
    for (const ReadId& id : count.ids())
      if (!failed.contains(id)) missed.push_back(id);
    if (!missed.empty() && s.applies) rebuild_failing();  // the state before the transaction again
    if (::testing::Test::HasFatalFailure()) return;
    for (const ReadId& id : missed) {
      if (failed.contains(id)) continue;
      ReadFault fault;
      fault.id = id;
      const auto unfailed = fail_one(s, where, tx, fault, answered, all);
      if (::testing::Test::HasFatalFailure()) return;
      if (fault.failed_id) {
        failed.insert(*fault.failed_id);
        ++reads_failed_by_row;
      } else {
        ++reads_not_made;  // the failing copy does not make this read: its engine kept the answer
      }
      if (unfailed && s.applies) rebuild_failing();  // it applied, meeting no failure
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (!missed.empty() && s.applies) {
      auto r = apply_transaction(*failing().engine, tx);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(tree_digests(*failing().db), answered) << differing_trees(tree_digests(*failing().db), answered);
    }
    if (s.applies) {
      history.push_back(Event{{}, tx});
      last_tx = tx.tx_id;
      applied[s.what] = tx.tx_id;
    }
    reads_met += *kept;
    ++transactions;
    families.insert(s.family);
  }

  // The failing copy applies `tx` with the read `fault` names failing. When no read failed (the
  // apply made fewer reads), the number of reads it made: it must end as the answering copy
  // did. Else nothing: it must be refused with the copy as it was, or end as the answering copy
  // did (then the copy is made again as it was).
  std::optional<std::uint64_t> fail_one(const Step& s, const std::string& where, const Transaction& tx,
                                        ReadFault& fault, const TreeDigests& answered,
                                        const std::vector<state::Tree>& all) {
    {
      state::StateDb& db = *failing().db;
      std::set<std::pair<state::Tree, Bytes>> touched;
      const auto listening = db.listen_to_rows(all, [&](state::Tree t, state::ByteView key) {
        touched.emplace(t, Bytes(key.begin(), key.end()));
      });
      const state::StateDb::SharedView before = db.shared_view();
      db.set_store_fault(fault.hook());
      auto r = apply_transaction(*failing().engine, tx);
      db.set_store_fault({});
      if (!fault.failed) {
        EXPECT_EQ(static_cast<bool>(r), s.applies) << (r ? "applied" : r.error().message());
        if (r) {
          EXPECT_EQ(tree_digests(db), answered) << differing_trees(tree_digests(db), answered);
        }
        return fault.reads();
      }
      ++reads_failed;
      places.insert(fault.place);
      const std::string read = "read " + std::to_string(fault.reads()) + " (" + *fault.failed + ")";
      if (!r) {
        ++refused;
        const std::string moved = rows_not_restored(db, before, touched);
        if (!moved.empty())
          findings.push_back({where, read, "refused, but rows were left changed: " + moved});
        else if (s.applies && !is_store_error(r.error()))
          findings.push_back({where, read, "refused with another error: " + r.error().message()});
        else if (s.applies &&
                 r.error().message().find(row_text(Refusal::StoreFaultPassedOver).substr(0, 40)) != std::string::npos)
          findings.push_back({where, read, "a reader passed the failure over"});
        return std::nullopt;
      }
      const TreeDigests after = tree_digests(db);
      if (after != answered)
        findings.push_back({where, read, "applied into a third state: " + differing_trees(answered, after)});
      else
        ++unchanged;
    }
    // Applied with a read failing: the copy is made again as it was before the transaction.
    rebuild_failing();
    return std::nullopt;
  }
};

// ---- the corpus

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

// The offer a relic transfer opens: BLAKE3(tx id ‖ "relic_transfer_offer" ‖ relic id).
Bytes32 relic_offer_of(const TxId& tx_id, const Bytes32& relic_id) {
  crypto::Blake3Hasher h;
  h.update(tx_id.bytes).update(std::string_view("relic_transfer_offer")).update(relic_id);
  return h.finalize();
}

std::vector<Action> one(Action a) {
  std::vector<Action> v;
  v.push_back(std::move(a));
  return v;
}

Action lock_to(const DevKey& to, Balance amount, Timestamp unlock_at) {
  TimeLockCreate c;
  c.recipient = to.public_key;
  c.amount = amount;
  c.unlock_at = unlock_at;
  return Action(std::move(c));
}

CreateConditionalAction conditional(const Chain& c, std::uint8_t n, std::uint64_t valid_for) {
  CreateConditionalAction a;
  a.sender_pubkey = c.key(0).public_key;
  a.recipient_pubkey = c.key(1).public_key;
  a.amount_velkins = 2'500'000;
  a.attestor_pubkeys = {c.key(2).public_key};
  a.min_attestors = 1;
  a.valid_until = static_cast<std::uint64_t>(c.now) + valid_for;
  a.fallback = ConditionalFallback::Return;
  a.type_v_id = id_of(0xC1, n);
  return a;
}
CreateConditionalAction oracle_trigger(const Chain& c, std::uint8_t n) {
  CreateConditionalAction a = conditional(c, n, 100'000);
  a.attestor_pubkeys = {};
  a.min_attestors = 0;
  a.condition_type = "OracleTrigger";
  a.oracle_trigger_threshold_cents = 150;
  return a;
}

Action invoice(const Chain& c, std::uint8_t n) {
  CreateInvoiceAction a;
  a.issuer_pubkey = c.key(0).public_key;
  a.amount_velkins = 10;
  a.invoice_id = id_of(0x1A, n);
  a.expiry = static_cast<std::uint64_t>(c.now) + 3'600;
  return Action(std::move(a));
}

constexpr Bytes32 kGroup = {0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81,
                            0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81};
constexpr Bytes32 kFaucet = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                             0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

const Bytes kAnchorSecret{'k', 'e', 'y'};
constexpr Bytes32 kAnchor = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
                             0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F};
constexpr std::string_view kLoanToken = "0123456789abcdef0123456789abcdef";

// A namespace bond of 1,000,000 QV held by `owner`, as a lock the owner made.
records::TimeLockContract namespace_bond(const DevKey& owner) {
  records::TimeLockContract l;
  l.id.bytes = crypto::blake3(std::string_view("local fault namespace bond"));
  l.sender = owner.id;
  l.recipient_key = owner.public_key;
  l.recipient_account_id = owner.id;
  l.amount = Balance{1'000'000} * 1'000'000;
  l.unlock_at = kGenesisTs + 10'000'000;
  l.created_at = kGenesisTs;
  l.status = records::timelock_status::Pending{};
  return l;
}

// The funding intent of the corpus's reference deed, on the chain of `w`.
records::FundingIntent deed_intent(const World& w) {
  records::FundingIntent intent = deedworld::world_intent(tesmir::test::checked(state::committed_chain_identity(*w.db), "chain identity"));
  intent.mandate.grantor = w.keys[0].id;
  intent.mandate.beneficiary = w.keys[1].id;
  intent.mandate.created_at = kGenesisTs;
  intent.mandate.maturity = kGenesisTs + 20'000'000;
  return intent;
}

std::vector<Step> corpus() {
  std::vector<Step> steps;
  const auto tick = [](Chain&) { return one(Action(SetSpendLock{false})); };
  const auto add = [&](std::string family, std::string what, std::size_t sender,
                       std::function<std::vector<Action>(Chain&)> actions, Timestamp advance = 7) {
    Step s;
    s.family = std::move(family);
    s.what = std::move(what);
    s.sender = sender;
    s.actions = std::move(actions);
    s.advance = advance;
    steps.push_back(std::move(s));
    return &steps.back();
  };

  add("transfer", "a transfer", 0, [](Chain& c) { return one(transfer(c.key(1).id, 1'000)); });
  add("accounts", "a receive policy", 3, [](Chain&) {
    SetReceivePolicy p;
    p.new_policy = 1;
    return one(Action(p));
  });
  add("timelocks", "a lock that matures in a minute", 0,
      [](Chain& c) { return one(lock_to(c.key(1), 5'000, c.now + 60)); });
  add("instruments", "an invoice, a conditional that expires and an oracle trigger", 0, [](Chain& c) {
    std::vector<Action> v;
    v.push_back(invoice(c, 1));
    v.push_back(Action(conditional(c, 1, 100)));
    v.push_back(Action(oracle_trigger(c, 2)));
    return v;
  });
  add("groups", "a wallet group and its faucet", 0, [](Chain& c) {
    CreateGroupAction g;
    g.group_id = kGroup;
    for (std::size_t i = 0; i < 3; ++i) g.members.push_back(c.key(i).public_key);
    g.spend_threshold = g.admin_threshold = 1;
    g.dissolvable = true;
    GroupFaucetCreate f;
    f.faucet_id = kFaucet;
    f.owner_pubkey = c.key(0).public_key;
    f.membership_group = kGroup;
    f.per_member_ration_velkins = 25;
    f.ration_epoch_seconds = 300;
    std::vector<Action> v;
    v.push_back(Action(g));
    v.push_back(Action(f));
    v.push_back(Action(GroupFaucetFund{kFaucet, 100}));
    return v;
  });
  add("groups", "a faucet claim", 1, [](Chain&) {
    GroupFaucetClaim claim;
    claim.faucet_id = kFaucet;
    claim.amount_velkins = 10;
    return one(Action(claim));
  });
  add("promises", "a scheduled promise", 0, [](Chain& c) {
    ScheduledPromise p;
    p.promise_id = id_of(0xC0, 1);
    p.total_amount_velkins = 30;
    p.num_distributions = 3;
    p.period_secs = 20;
    p.first_distribution_epoch = static_cast<std::uint64_t>(c.now + 10);
    p.recipient = c.key(1).id;
    p.residual = c.key(0).id;
    return one(Action(p));
  });
  add("offers", "a value offer", 0, [](Chain& c) {
    return one(Action(OfferValue{c.key(1).id, 400, static_cast<std::uint64_t>(c.now) + 100'000, std::nullopt}));
  });
  add("offers", "the offer accepted", 1,
      [](Chain& c) { return one(Action(AcceptOffer{receive_consent_offer_id(c.last_tx, 0)})); });
  add("succession", "an inheritance directive", 2, [](Chain& c) {
    return one(Action(SetInheritanceDirective{{{c.key(1).id, 5}}, c.key(0).id, false}));
  });
  add("node_rewards", "an operator enrolment", 2, [](Chain&) { return one(Action(EnrollOperator{1'000'000'000, {}})); });
  add("groups", "a contract both parties sign", 0, [](Chain& c) {
    ContractOpen o;
    o.counterparty = c.key(1).id;
    o.max_exposure = 40;
    o.collateral_mode = CollateralMode::Full;
    o.collateral = o.max_exposure;
    o.settlement_bond = 5;
    o.close_by = c.now + 100'000;
    return one(Action(o));
  })->cosigner = 1;
  add("bound_anchors", "an anchor that matures in a minute", 1, [](Chain& c) {
    BoundAnchorCreate a;
    a.creator_pubkey = c.key(1).public_key;
    a.release_condition = release_condition::Time{static_cast<std::uint64_t>(c.now + 60)};
    a.anchor_kind = AnchorKind::None;
    const auto h = crypto::sha256(kAnchorSecret);
    std::copy(h.begin(), h.end(), a.anchor_hash.begin());
    a.secret_custody = SecretCustody{1, 1, {"v"}, 0};
    a.release_currency = ReleaseCurrency::Qv;
    a.beneficiary.address = c.key(2).id;
    a.promise_id = kAnchor;
    a.income_delivery = IncomeDelivery::OnChainQV;
    a.proof_deadline = static_cast<std::uint64_t>(c.now + 10);
    const auto message = tesmir::test::checked(bound_anchor_binding_message(a), "binding message");
    const Bytes32 domain = c.answering.engine->genesis_params_root_or_zero();
    Bytes signed_bytes(domain.begin(), domain.end());
    signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
    const auto sig = tesmir::test::checked(crypto::mldsa44::sign(c.key(1).secret_key, signed_bytes), "signing");
    a.pq_binding_sig = Bytes(sig.begin(), sig.end());
    return one(Action(a));
  });
  add("relics", "a backed relic that expires in a minute", 0, [](Chain& c) {
    RelicMintAction m;
    m.relic_id = id_of(0x5E, 1);
    m.backing = relic_backing::Backed{700};
    m.denomination = "testnet";
    m.expiry_at = static_cast<std::uint64_t>(c.now + 60);
    return one(Action(m));
  });
  add("loans", "a friendly loan", 0, [](Chain& c) {
    FriendlyLoanCreate f;
    f.borrower_email_hash.fill(0xE1);
    f.borrower_wallet = c.key(1).id;
    f.principal_anchor_cents = 1;
    f.locked_qv_anchor_rate_cents = 7;
    f.term_days = 5;
    f.escrow_velkins = 214'286;
    f.repayment_base_address = "0xrepay";
    f.claim_token = std::string(kLoanToken);
    return one(Action(f));
  });
  add("loans", "the friendly loan accepted", 1, [](Chain& c) {
    FriendlyLoanAccept a;
    a.loan_id = c.last_tx.bytes;
    a.claim_token = std::string(kLoanToken);
    a.disbursement_election = disbursement_election::Usdc{"0x" + std::string(40, 'a')};
    return one(Action(a));
  });
  add("governance", "the governance seat funded", 0, [](Chain& c) { return one(transfer(c.gov.id, 10'000'000)); });
  Step& seat = *add("governance", "a parameter update", kGov, [](Chain&) {
    return one(Action(GovernanceParamUpdate{"max_group_members", 20, std::nullopt}));
  });
  seat.before = [](World& w) {
    const DevKey g = seat_key("governance_wallet");
    ASSERT_TRUE(w.db->begin_atomic());
    auto a = w.db->get_account(g.id);
    ASSERT_TRUE(a && *a);
    (*a)->auth_policy = auth_policy::SingleSig{g.public_key};
    (*a)->key_scheme = 1;
    ASSERT_TRUE(w.db->put_account(**a));
    ASSERT_TRUE(w.db->commit_atomic());
  };
  add("governance", "a verb disabled", kGov,
      [](Chain&) { return one(Action(GovernanceVerbDisable{"ChannelOpen", std::nullopt})); });
  add("verifiers", "a bonded verifier", kGov, [](Chain& c) {
    VerifierRegister r;
    r.verifier_name = "Aldhaven Notaries";
    r.wallet_address = c.key(2).id.to_b58();
    r.bond_amount_qv = 1'000;
    r.dilithium2_public_key_hex = "ab01";
    r.jurisdiction = "DE";
    r.role = "BondedFinder";
    return one(Action(r));
  })->before = meta("verifier_stake_velkins", "1000");
  add("authority", "an account's authority set again", 3, [](Chain& c) {
    ChangeAccountAuthority a;
    a.account_id = c.key(3).id;
    a.new_auth_policy = auth_policy::SingleSig{c.key(3).public_key};
    a.new_key_scheme = 1;
    return one(Action(a));
  });
  add("instruments", "a deposit, an invoice and a conditional its attestor will release", 0, [](Chain& c) {
    CreateDepositAction d;
    d.depositor_pubkey = c.key(0).public_key;
    d.obligor_pubkey = c.key(1).public_key;
    d.principal_velkins = 1'000'000;
    d.rate_basis_points = 1'000;
    d.term_seconds = 86'400;
    d.compounding = Compounding::Annually;
    d.deposit_id = id_of(0xD0, 1);
    std::vector<Action> v;
    v.push_back(Action(d));
    v.push_back(invoice(c, 2));
    v.push_back(Action(conditional(c, 3, 100'000)));
    return v;
  });
  add("instruments", "the invoice paid", 1,
      [](Chain& c) { return one(Action(FulfillInvoiceAction{c.key(1).public_key, id_of(0x1A, 2), 10})); });
  add("instruments", "the conditional released by its attestor", 2, [](Chain& c) {
    return one(Action(AttestConditionalAction{c.key(2).public_key, id_of(0xC1, 3), std::nullopt, std::nullopt}));
  });
  add("timelocks", "a lock its sender may cancel", 0, [](Chain& c) {
    TimeLockCreate l;
    l.recipient = c.key(2).public_key;
    l.amount = 3'000;
    l.unlock_at = c.now + 100'000;
    l.cancellation_window_secs = 600;
    return one(Action(std::move(l)));
  });
  add("timelocks", "the lock cancelled", 0, [](Chain& c) {
    return one(Action(CancelTimeLock{TimeLockId{TxId{time_lock_id(c.tx_of("a lock its sender may cancel"), 0)}}}));
  });
  add("groups", "a member added", 0, [](Chain& c) {
    AddGroupMemberAction a;
    a.owner_pubkey = c.key(0).public_key;
    a.group_id = kGroup;
    a.new_member = c.key(3).public_key;
    return one(Action(a));
  });
  add("groups", "the contract settled", 0, [](Chain& c) {
    return one(Action(ContractSettle{c.tx_of("a contract both parties sign"), c.key(0).id, 3}));
  })->cosigner = 1;
  add("offers", "an offer to decline", 0, [](Chain& c) {
    return one(Action(OfferValue{c.key(2).id, 300, static_cast<std::uint64_t>(c.now) + 100'000, std::nullopt}));
  });
  add("offers", "the offer declined", 2, [](Chain& c) {
    return one(Action(DeclineOffer{receive_consent_offer_id(c.tx_of("an offer to decline"), 0), std::nullopt}));
  });
  add("accounts", "a receive policy that asks consent", 2, [](Chain&) {
    SetReceivePolicy p;
    p.new_policy = 2;
    return one(Action(p));
  });
  add("relics", "a relic minted and offered on", 0, [](Chain& c) {
    RelicMintAction m;
    m.relic_id = id_of(0x5E, 2);
    m.backing = relic_backing::Backed{900};
    m.denomination = "testnet";
    std::vector<Action> v;
    v.push_back(Action(m));
    v.push_back(Action(RelicTransferOffer{id_of(0x5E, 2), c.key(2).id, std::nullopt, std::nullopt}));
    return v;
  });
  add("relics", "the relic accepted", 2, [](Chain& c) {
    return one(Action(AcceptRelicTransfer{relic_offer_of(c.tx_of("a relic minted and offered on"), id_of(0x5E, 2))}));
  });
  add("relics", "the relic melted", 2, [](Chain&) { return one(Action(RelicMelt{id_of(0x5E, 2)})); });
  add("succession", "the directive amended", 2, [](Chain& c) {
    const std::vector<std::pair<AccountId, std::uint64_t>> terms = {{c.key(1).id, 5}};
    const Bytes32 prior = inheritance_directive_hash(c.key(2).id, terms, c.key(0).id, false);
    return one(Action(AmendInheritanceDirective{prior, {{c.key(1).id, 7}}, c.key(0).id, false}));
  });
  add("node_rewards", "the enrolment withdrawn", 2, [](Chain&) { return one(Action(WithdrawOperatorEnrollment{})); });
  add("instruments", "an identity entry by the bonded verifier", 2, [](Chain& c) {
    CreateLedgerEntryAction a;
    a.author_pubkey = c.key(2).public_key;
    a.entry_type = LedgerEntryType::IdentityVerified;
    const std::string about = "{\"display\":\"Bee\",\"wallet\":\"" + c.key(1).id.to_b58() + "\"}";
    a.content_summary = Bytes(about.begin(), about.end());
    a.entry_id = id_of(0x1E, 1);
    return one(Action(a));
  });
  add("authority", "a verified key's account moved to a one-of-one multi-signature", 1, [](Chain& c) {
    ChangeAccountAuthority a;
    a.account_id = c.key(1).id;
    a.new_auth_policy = auth_policy::MultiSig{1, 1, {c.key(1).public_key}};
    a.require_identity_verified = true;
    return one(Action(a));
  });
  Step& ns = *add("child_chains", "a namespace application on its bond", kRichest, [](Chain& c) {
    const DevKey& owner = c.key(kRichest);
    ChildChainRegister a;
    a.namespace_ = "@faults";
    a.display_name = "Display";
    a.description = "Description";
    a.owner_pubkey = owner.public_key;
    a.bond_lock_id = namespace_bond(owner).id.bytes;
    const Bytes32 digest = tesmir::test::checked(namespace_application_digest(*c.answering.db, a), "digest");
    auto sig = crypto::mldsa44::sign(owner.secret_key, digest);
    EXPECT_TRUE(sig);
    if (sig) a.applicant_signature = Bytes(sig->begin(), sig->end());
    return one(Action(a));
  });
  ns.before = [](World& w) {
    const records::TimeLockContract l = namespace_bond(w.keys[richest(w)]);
    ASSERT_TRUE(w.db->begin_atomic());
    auto a = w.db->get_account(l.sender);
    ASSERT_TRUE(a && *a && (*a)->balance >= l.amount);
    (*a)->balance -= l.amount;
    ASSERT_TRUE(w.db->put_account(**a));
    ASSERT_TRUE(state::put_timelock(*w.db, l));
    ASSERT_TRUE(w.db->commit_atomic());
  };
  add("bound_anchors", "the matured anchor released", 2, [](Chain& c) {
    return one(Action(BoundAnchorRelease{kAnchor, kAnchorSecret, c.key(2).id}));
  }, 60);
  // A reference deed: the deed shell and the signal registry opened, the registry side of the
  // deed planted, its posting and its funding (a native settlement, in its own bracket).
  Step& post = *add("deeds", "a deed posted", 0, [](Chain& c) {
    return one(deedworld::strategy_action(deedworld::command(Bytes32{}, deedworld::ov::Post{deed_intent(c.answering)})));
  });
  post.before = [](World& w) {
    ASSERT_TRUE(w.db->begin_atomic());
    for (auto [slot, purpose] : {std::pair{"reserved_activation_ts_02", "deed_shell_activation_v1"},
                                 std::pair{"reserved_activation_ts_01", "signal_registry_activation_v1"}}) {
      const std::string claim = std::string("\"") + purpose + "\"";
      const std::string at = std::to_string(kGenesisTs);
      ASSERT_TRUE(w.db->put_meta(std::string(slot) + "_claim", Bytes(claim.begin(), claim.end())));
      ASSERT_TRUE(w.db->put_meta(slot, Bytes(at.begin(), at.end())));
    }
    for (std::uint8_t n : {0x31, 0x32, 0x41}) {
      records::Account a;
      a.account_id = state::deedtest::account(n);
      a.auth_policy = auth_policy::SingleSig{Bytes(1312, n)};
      ASSERT_TRUE(w.db->put_account(a));
    }
    deedworld::plant_registry(*w.db, deed_intent(w), deedworld::hourly_entry());
    ASSERT_TRUE(w.db->commit_atomic());
  };
  add("deeds", "the deed funded", 0, [](Chain& c) {
    const records::FundingIntent intent = deed_intent(c.answering);
    return one(Action(NativeQvDeedFund{NativeQvDeedFunding{intent.mandate.beneficiary, intent.principal_velkins,
                                                           intent.mandate.maturity, c.last_tx.bytes}}));
  });
  add("timelocks", "the matured lock delivered, the promise paid, the conditional returned", 3, tick, 120);
  add("refusals", "a verb that refuses every instance", 0, [](Chain&) {
    FinderCommit f;
    f.bond_amount = 1;
    return one(Action(f));
  })->applies = false;
  add("instruments", "the invoice lapsed by the expiry sweep", 3, tick, 3'600);
  add("timelocks", "a new day: the epoch rotates, the daily loan sweeps and the rewards run", 3, tick, 86'400);
  Step& fire = *add("instruments", "the oracle sweep fires the trigger", 3, tick);
  fire.before = [](World& w) {
    meta("oracle_price_qv_usd_cents", "150")(w);
    meta("hedgeqv_oracle_trigger_enabled", "true")(w);
  };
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
  std::cout << "[ coverage ] " << c.transactions << " transactions of " << c.families.size() << " families; "
            << c.reads_seen << " store reads on the answering copy, " << c.reads_met
            << " on the failing copy's applies that met no failure; " << c.reads_failed << " applies with one read failed ("
            << c.reads_failed - c.reads_failed_by_row << " by number, " << c.reads_failed_by_row
            << " of the answering copy's reads by row where the failing copy made them at another number), from "
            << c.places.size() << " places that read: " << c.refused << " refused uncommitted, " << c.unchanged
            << " applied as answered; " << c.reads_not_made
            << " reads the failing copy did not make (its engine kept their answer)\n";
}

}  // namespace local_fault_differential_cases
}  // namespace
}  // namespace tesmir::engine::testing
