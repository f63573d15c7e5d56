// The sweeps that park what they cannot settle against the same sweeps retrying every due
// record on every transaction: random histories of signed transactions on two copies of the
// development genesis create locks (e-mail locks among them), conditionals and relics whose
// destinations are absent or could never release (forward targets and fresh keys with no
// account, escrows with no vault, success wallets and oracle recipients keyed to zeros, relic
// owners and the senders of locks and conditionals re-keyed), and later unblock them in every
// way there is (a transfer opens the account of a lock target, a success wallet or the vault,
// a re-key through the store's account write, the vault address set or moved, the oracle
// switched on, the clock), with the oracle sweep switched on throughout or, as on the
// development genesis, off. Every stored byte but the indexes, every balance among them, must
// be the same after every step, also across a node killed while it holds parked records.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/actions/all.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/engine/due_indexes.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/instrument_due.hpp"
#include "state/stores/parked.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "support/self_child.hpp"

namespace tesmir::engine::testing {
namespace {
namespace hostile_differential_cases {

Bytes pool_key(std::size_t n) { return Bytes(1312, static_cast<std::uint8_t>(0x90 + n)); }

struct Pair {
  World parking, retrying;
  std::vector<World*> both() { return {&parking, &retrying}; }
};

class HostileRecordsDifferential : public ::testing::Test {
 protected:
  static constexpr std::size_t kPool = 6;
  Pair p;
  std::mt19937_64 rng;
  Timestamp now = kGenesisTs + 100;
  std::optional<std::vector<TxId>> parents;
  bool k1_zero = false, k0_zero = false;
  std::uint32_t made = 0;
  // The conditionals that named a wallet of their own.
  std::vector<std::uint32_t> own_wallets;
  std::size_t applied = 0, refused = 0, parked_seen = 0, jumps = 0, oracle_expiries_parked = 0, email_locks_parked = 0;
  // Whether the oracle switch is set and cleared, and the price removed, among the steps.
  bool switch_moves = false;
  // Whether some locks are e-mail locks, whose unclaimed value is credited once their claim
  // window closes.
  bool email_locks = false;

  const DevKey& k(int i) { return p.parking.keys[static_cast<std::size_t>(i)]; }
  AccountId pool(std::size_t n) { return AccountId{crypto::blake3(pool_key(n))}; }
  // A success wallet of its own for conditional `n`, with no account until a transfer opens
  // it: the opening is what a conditional whose sender cannot be paid may wait for.
  static AccountId wallet(std::uint32_t n) {
    return AccountId{crypto::blake3(std::string_view("hostile success wallet " + std::to_string(n)))};
  }
  std::uint64_t r(std::uint64_t n) { return rng() % n; }

  void SetUp() override {
    ASSERT_GE(p.parking.keys.size(), 4u);
    p.retrying.engine->sweep_retry_blocked = true;
    for (World* w : p.both()) {
      for (std::string_view verb : ACTION_VERB_NAMES)
        if (verb.find("Relic") != std::string_view::npos) {
          ASSERT_TRUE(w->db->remove_meta("verb_disabled:" + std::string(verb)));
        }
      ASSERT_TRUE(w->db->put_meta("oracle_price_qv_usd_cents", text("200")));
      ASSERT_TRUE(w->db->put_meta("hedgeqv_oracle_trigger_enabled", text("true")));
      w->engine->supply_tracker.forget();
    }
  }
  static Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

  // The same direct write in both copies, outside any transaction.
  template <class F>
  void in_both(F&& write) {
    for (World* w : p.both()) {
      write(*w);
      w->engine->supply_tracker.forget();
    }
  }
  void rekey(const AccountId& id, bool zero, const Bytes& key) {
    in_both([&](World& w) {
      auto a = w.db->get_account(id);
      ASSERT_TRUE(a);
      records::Account acc;
      if (*a) acc = **a;
      else acc.account_id = id;
      acc.auth_policy = auth_policy::SingleSig{zero ? Bytes(1312, 0) : key};
      ASSERT_TRUE(w.db->put_account(acc));
    });
  }

  // The time of the next transaction: a few seconds on, or further through a vertex no
  // account sends.
  void advance() {
    now += 1 + static_cast<Timestamp>(r(40));
    if (r(4) == 0) {
      Transaction jump;
      jump.tx_id = TxId{crypto::blake3(std::string_view("hostile differential jump"))};
      ++jumps;
      jump.tx_id.bytes[0] = static_cast<std::uint8_t>(jumps);
      jump.tx_id.bytes[1] = static_cast<std::uint8_t>(jumps >> 8);
      jump.timestamp = now;
      jump.parents = parents ? *parents : p.parking.tips();
      dag::Vertex v;
      v.transaction = jump;
      for (World* w : p.both()) ASSERT_TRUE(w->db->put_vertex(v));
      parents = std::vector<TxId>{jump.tx_id};
      now += 1 + static_cast<Timestamp>(r(200));
    }
  }
  void send(const DevKey& from, std::vector<Action> actions) {
    const Transaction tx = p.parking.tx(from, std::move(actions), now, parents);
    auto a = apply_transaction(*p.parking.engine, tx);
    auto b = apply_transaction(*p.retrying.engine, tx);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      ASSERT_EQ(a.error().message(), b.error().message());
      ++refused;
      return;
    }
    ++applied;
    parents = std::vector<TxId>{tx.tx_id};
  }

  // The key that sends locks and conditionals: the first, or the second while the first is
  // keyed to zeros (and now and then anyway, so that conditionals have more than one sender).
  const DevKey& sender() {
    if (!k1_zero && (k0_zero || r(3) == 0)) return k(1);
    return k(0);
  }

  Action lock() {
    TimeLockCreate c;
    c.amount = 1 + r(5'000);
    const Timestamp at = now;
    c.unlock_at = at + static_cast<Timestamp>(r(80));
    const bool fresh = r(2) == 0;
    c.recipient = fresh ? pool_key(r(kPool)) : k(1).public_key;
    const std::uint64_t w = 1 + r(150);
    if (r(2) == 0) c.maturity_acceptance_window_secs = w;
    if (r(2) == 0) {
      // A claim window from the time to unlock to the end of the acceptance window after it.
      const std::uint64_t d = static_cast<std::uint64_t>(c.unlock_at - at);
      const std::uint64_t window = c.maturity_acceptance_window_secs.value_or(2'592'000);
      c.claim_window_secs = std::max<std::uint64_t>(1, d + r(std::min<std::uint64_t>(window, 100) + 1));
      c.unclaimed_action = unclaimed_action::ForwardTo{pool(r(kPool))};
    }
    if (email_locks && r(3) == 0) {
      Bytes marker(33, 0);
      marker[0] = 0xC5;
      for (std::size_t i = 1; i < marker.size(); ++i) marker[i] = static_cast<std::uint8_t>(rng());
      c.lock_marker = marker;
      c.claim_window_secs = 1 + r(120);
      c.unclaimed_action = unclaimed_action::ForwardTo{pool(r(kPool))};
    }
    return Action(c);
  }
  Action conditional(std::uint32_t n, const DevKey& from) {
    CreateConditionalAction a;
    a.sender_pubkey = from.public_key;
    a.recipient_pubkey = r(2) ? pool_key(r(kPool)) : k(1).public_key;
    a.amount_velkins = r(5) == 0 ? 0 : 1 + r(10'000);
    a.attestor_pubkeys = {k(2).public_key};
    a.min_attestors = 1;
    a.valid_until = static_cast<std::uint64_t>(now) + 1 + r(300);
    const std::uint64_t f = r(3);
    a.fallback = f == 0 ? ConditionalFallback::Void : f == 1 ? ConditionalFallback::Return : ConditionalFallback::Escrow;
    a.type_v_id = crypto::blake3(std::string_view("hostile conditional"));
    a.type_v_id[0] = static_cast<std::uint8_t>(n);
    a.type_v_id[1] = static_cast<std::uint8_t>(n >> 8);
    if (r(2) == 0 && a.amount_velkins > 0) {
      if (r(3) == 0) {
        a.success_payment_wallet = pool(r(kPool)).to_b58();
      } else {
        a.success_payment_wallet = wallet(n).to_b58();
        own_wallets.push_back(n);
      }
      // Now and then the whole amount: once the wallet's account is opened nothing is left
      // for the sender, whatever becomes of the sender's key.
      a.success_payment_velkins = r(2) == 0 ? a.amount_velkins : 1 + r(a.amount_velkins);
    }
    if (r(4) == 0) {
      a.attestor_pubkeys = {};
      a.min_attestors = 0;
      a.condition_type = "OracleTrigger";
      a.oracle_trigger_threshold_cents = 100 + 50 * r(5);
      if (r(2)) a.oracle_trigger_direction = "Above";
    }
    return Action(a);
  }
  Action relic(std::uint32_t n) {
    RelicMintAction m;
    m.relic_id = crypto::blake3(std::string_view("hostile relic"));
    m.relic_id[0] = static_cast<std::uint8_t>(n);
    m.relic_id[1] = static_cast<std::uint8_t>(n >> 8);
    m.backing = relic_backing::Backed{1 + r(5)};
    m.denomination = "testnet";
    m.expiry_at = static_cast<std::uint64_t>(now) + 1 + r(300);
    m.expiry_payee = r(2) ? ExpiryPayee::Gift : ExpiryPayee::Clawback;
    return Action(m);
  }

  // The first stored row the copies disagree on, named by tree and key.
  static std::string first_difference(const genesis::testing::TreeDump& a, const genesis::testing::TreeDump& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
      const auto& row = i < a.size() ? a[i] : b[i];
      std::string out = std::string(state::kTreeNames[std::get<0>(row)]) + " " + crypto::hex_encode(std::get<1>(row));
      if (i < a.size() && i < b.size() && std::get<1>(a[i]) == std::get<1>(b[i]))
        out += ": " + crypto::hex_encode(std::get<2>(a[i])) + " against " + crypto::hex_encode(std::get<2>(b[i]));
      else
        out += i < a.size() ? " only where records are parked (or first there)" : " only where they are retried";
      return out;
    }
    return "none";
  }
  // The stored rows but the due indexes, with the relics' expiry index as filed: the entries
  // a sweep parked are filed there still, only set aside.
  static genesis::testing::TreeDump filed_rows(const state::StateDb& db) {
    auto rows = records_but_indexes(db);
    auto parked = state::parked_entries(db);
    EXPECT_TRUE(parked);
    if (!parked) return rows;
    for (const auto& [tree, key] : *parked)
      if (tree == state::Tree::relic_expiry_index) rows.emplace_back(static_cast<std::size_t>(tree), key, Bytes{});
    std::ranges::sort(rows);
    return rows;
  }
  void compare(int step) {
    const auto a = filed_rows(*p.parking.db), b = filed_rows(*p.retrying.db);
    ASSERT_TRUE(a == b) << "after step " << step << ": " << first_difference(a, b);
    auto parked = state::parked_entries(*p.parking.db);
    ASSERT_TRUE(parked);
    parked_seen += parked->size();
    for (const auto& [tree, key] : *parked) {
      if (tree != state::Tree::instrument_due || key.size() != 41 ||
          key[0] != static_cast<std::uint8_t>(state::InstrumentDue::ConditionalExpiry))
        continue;
      Bytes32 id;
      std::copy(key.end() - 32, key.end(), id.begin());
      auto c = state::get_conditional(*p.parking.db, id);
      ASSERT_TRUE(c && *c);
      if ((*c)->condition_type == "OracleTrigger") ++oracle_expiries_parked;
    }
    for (const auto& [tree, key] : *parked) {
      if (tree != state::Tree::timelock_due || key.size() < 32) continue;
      Bytes32 id;
      std::copy(key.end() - 32, key.end(), id.begin());
      auto l = state::get_timelock(*p.parking.db, id);
      ASSERT_TRUE(l && *l);
      if ((*l)->lock_marker && !(*l)->lock_marker->empty() && (*l)->lock_marker->front() == 0xC5) ++email_locks_parked;
    }
    auto none = state::parked_entries(*p.retrying.db);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "the retrying copy parks nothing";
  }

  void run(std::uint64_t seed, int steps) {
    rng.seed(seed);
    for (int step = 0; step < steps; ++step) {
      advance();
      if (HasFatalFailure()) return;
      // The first sender keyed to zeros signs nothing: it gets its key back after a while.
      if (k0_zero && r(12) == 0) {
        rekey(k(0).id, false, k(0).public_key);
        k0_zero = false;
      }
      switch (r(9)) {
        case 0:
        case 1: {
          const DevKey& from = k0_zero && !k1_zero ? k(1) : k(0);
          std::vector<Action> batch;
          for (std::uint64_t i = 0, n = 1 + r(6); i < n; ++i) batch.push_back(lock());
          send(from, std::move(batch));
          break;
        }
        case 2: {
          const DevKey& from = sender();
          std::vector<Action> batch;
          for (std::uint64_t i = 0, n = 1 + r(5); i < n; ++i) batch.push_back(conditional(made++, from));
          send(from, std::move(batch));
          break;
        }
        case 3:
          if (k1_zero) break;
          send(k(1), {relic(made++), relic(made++)});
          break;
        case 4:  // a transfer opens (or pays) a pool account or a success wallet
          // The wallet of one of the conditionals that named one of its own.
          send(k(3), {transfer(r(3) == 0 || own_wallets.empty() ? pool(r(kPool)) : wallet(own_wallets[r(own_wallets.size())]),
                               1 + r(3))});
          break;
        case 5: {  // a re-key through the store's account write
          const std::size_t n = r(kPool + 2);
          const bool zero = r(2) == 0;
          if (n == kPool) {
            rekey(k(1).id, zero, k(1).public_key);
            k1_zero = zero;
          } else if (n == kPool + 1) {
            rekey(k(0).id, zero, k(0).public_key);
            k0_zero = zero;
          } else {
            rekey(pool(n), zero, pool_key(n));
          }
          break;
        }
        case 6: {  // the vault address set, moved or removed
          const std::uint64_t v = r(kPool + 2);
          in_both([&](World& w) {
            if (v == kPool) ASSERT_TRUE(w.db->remove_meta("quorbel_vault_address"));
            else if (v == kPool + 1) ASSERT_TRUE(w.db->put_meta("quorbel_vault_address", text("not an address")));
            else ASSERT_TRUE(w.db->put_meta("quorbel_vault_address", text(pool(v).to_b58())));
          });
          break;
        }
        case 7: {  // the oracle price moves (or the switch is set or cleared, or the price removed)
          if (switch_moves && r(2) == 0) {
            const std::uint64_t m = r(3);
            in_both([&](World& w) {
              if (m == 0) ASSERT_TRUE(w.db->put_meta("hedgeqv_oracle_trigger_enabled", text("true")));
              else if (m == 1) ASSERT_TRUE(w.db->remove_meta("hedgeqv_oracle_trigger_enabled"));
              else ASSERT_TRUE(w.db->remove_meta("oracle_price_qv_usd_cents"));
            });
            break;
          }
          const std::string price = std::to_string(100 + 50 * r(5));
          in_both([&](World& w) { ASSERT_TRUE(w.db->put_meta("oracle_price_qv_usd_cents", text(price))); });
          break;
        }
        default:
          send(k(3), {transfer(k(2).id, 1)});
          break;
      }
      if (HasFatalFailure()) return;
      compare(step);
      if (HasFatalFailure()) return;
    }
  }
};

TEST_F(HostileRecordsDifferential, RandomHistoriesWriteWhatTheRetryingSweepsWrite) {
  run(701, 260);
  if (HasFatalFailure()) return;
  // The histories reached what they are about: records parked, and transactions applied.
  EXPECT_GT(parked_seen, 100u);
  EXPECT_GT(applied, 100u);
}

TEST_F(HostileRecordsDifferential, ASecondHistory) {
  run(702, 260);
  if (HasFatalFailure()) return;
  EXPECT_GT(parked_seen, 100u);
}

// As on the development genesis, the oracle sweep switched off: the expiry sweep alone meets
// expired oracle triggers, and parks those it passes over.
TEST_F(HostileRecordsDifferential, HistoriesWithTheOracleSwitchedOff) {
  in_both([](World& w) {
    ASSERT_TRUE(w.db->remove_meta("hedgeqv_oracle_trigger_enabled"));
    ASSERT_TRUE(w.db->remove_meta("verb_disabled:TimeLockClaimWithSecret"));
  });
  email_locks = true;
  run(703, 260);
  if (HasFatalFailure()) return;
  EXPECT_GT(parked_seen, 100u);
  EXPECT_GT(oracle_expiries_parked, 0u);
  EXPECT_GT(email_locks_parked, 0u);
}

TEST_F(HostileRecordsDifferential, HistoriesWhereTheOracleSwitchAndPriceMove) {
  in_both([](World& w) { ASSERT_TRUE(w.db->remove_meta("hedgeqv_oracle_trigger_enabled")); });
  switch_moves = true;
  run(704, 320);
  if (HasFatalFailure()) return;
  EXPECT_GT(parked_seen, 100u);
  EXPECT_GT(oracle_expiries_parked, 0u);
}

// Where a history stands between two steps, as a child process hands it to its parent.
struct Standing {
  Timestamp now = 0;
  std::uint32_t made = 0;
  std::uint64_t jumps = 0;
  bool k0_zero = false, k1_zero = false, has_parent = false, failed = false;
  TxId parent{};
  std::uint64_t parked = 0;
};

class OutsideFaultsParkingRestart : public HostileRecordsDifferential {
 protected:
  Standing standing() const {
    Standing s;
    s.now = now;
    s.made = made;
    s.jumps = jumps;
    s.k0_zero = k0_zero;
    s.k1_zero = k1_zero;
    s.has_parent = parents.has_value() && !parents->empty();
    if (s.has_parent) s.parent = parents->front();
    s.failed = HasFailure();
    if (auto parked = state::parked_entries(*p.parking.db)) s.parked = parked->size();
    return s;
  }
  void resume(const Standing& s) {
    now = s.now;
    made = s.made;
    jumps = s.jumps;
    k0_zero = s.k0_zero;
    k1_zero = s.k1_zero;
    if (s.has_parent) parents = std::vector<TxId>{s.parent};
  }
  void reopen() {
    for (World* w : p.both()) w->open();
    p.retrying.engine->sweep_retry_blocked = true;
  }
};

constexpr const char* kChildParkingEnv = "TESMIR_PARKING_RESTART_PARKING";
constexpr const char* kChildRetryingEnv = "TESMIR_PARKING_RESTART_RETRYING";
constexpr const char* kChildStandingEnv = "TESMIR_PARKING_RESTART_STANDING";
constexpr const char* kChildFdEnv = "TESMIR_PARKING_RESTART_FD";

// The child's half of the test below, run only as its child (a fresh process of this binary):
// it opens both copies where the parent left them, goes on from where the parent stood until
// the parking copy holds parked records after a step, reports where it stands and waits to be
// killed while it holds both stores open.
TEST_F(OutsideFaultsParkingRestart, DISABLED_ChildRunsUntilParked) {
  const char* parking = std::getenv(kChildParkingEnv);
  const char* retrying = std::getenv(kChildRetryingEnv);
  const char* standing_hex = std::getenv(kChildStandingEnv);
  const char* fd_text = std::getenv(kChildFdEnv);
  if (!parking || !retrying || !standing_hex || !fd_text) GTEST_SKIP() << "run only as the restart test's child";
  const int fd = std::atoi(fd_text);
  Standing s;
  auto from = crypto::hex_decode(standing_hex);
  if (!from || from->size() != sizeof s) _exit(2);
  std::memcpy(&s, from->data(), sizeof s);
  for (World* w : p.both()) w->close();
  p.parking.store_at = parking;
  p.retrying.store_at = retrying;
  reopen();
  resume(s);
  std::uint64_t seed = 706;
  for (int round = 0; round < 20; ++round) {
    run(seed++, 20);
    s = standing();
    if (s.failed || s.parked > 0) break;
  }
  // The kill runs no destructor: what this process made for itself (its worlds' directories,
  // its copy of the genesis store, all in memory) goes before it reports.
  std::error_code ec;
  for (World* w : p.both()) std::filesystem::remove_all(w->dir.path, ec);
  std::filesystem::remove_all(genesis_template(), ec);
  if (write(fd, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(3);
  for (;;) pause();
}

// Both copies are closed, a child process (this binary run afresh, nothing of this one's
// memory with it) opens them, runs a history until records are parked, reports where it
// stands and is killed (SIGKILL) while it holds them open; the copies are opened again and the
// history goes on. What was parked before the kill is still parked (the parking is in the
// store, not in the process), and the two copies stay the same.
TEST_F(OutsideFaultsParkingRestart, AKilledNodeHoldingParkedRecordsRestartsWhereTheRetryingOneIs) {
  run(705, 40);
  ASSERT_FALSE(HasFatalFailure());
  const Standing before = standing();
  for (World* w : p.both()) w->close();

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = tesmir::test::spawn_self_on(
      "OutsideFaultsParkingRestart.DISABLED_ChildRunsUntilParked",
      {{kChildParkingEnv, p.parking.store_path().string()},
       {kChildRetryingEnv, p.retrying.store_path().string()},
       {kChildStandingEnv,
        crypto::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(&before), sizeof before))},
       {kChildFdEnv, std::to_string(fds[1])}},
      {fds[0]});
  close(fds[1]);
  if (pid <= 0) {
    close(fds[0]);
    FAIL() << "the child could not be started";
  }
  pollfd poll_fd{fds[0], POLLIN, 0};
  Standing s;
  const bool answered = poll(&poll_fd, 1, 300'000) == 1 && read(fds[0], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
  close(fds[0]);
  // Reported or not, the child is killed now: it waits for that once it has reported.
  kill(pid, SIGKILL);
  const auto status = tesmir::test::wait_self_child(pid, std::chrono::minutes(1));
  ASSERT_TRUE(answered) << "the child never reported";
  ASSERT_TRUE(status) << "the child did not end";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  ASSERT_FALSE(s.failed) << "the copies differed in the child";
  ASSERT_GT(s.parked, 0u) << "the child parked nothing";
  ASSERT_GT(s.made, before.made) << "the child made no records of its own";

  reopen();
  resume(s);
  compare(-1);
  ASSERT_FALSE(HasFatalFailure());
  auto parked = state::parked_entries(*p.parking.db);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->size(), s.parked);
  parked_seen = 0;
  run(707, 200);
  if (HasFatalFailure()) return;
  EXPECT_GT(parked_seen, 50u);
}

}  // namespace hostile_differential_cases
}  // namespace
}  // namespace tesmir::engine::testing
