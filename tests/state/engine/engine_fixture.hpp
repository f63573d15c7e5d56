#pragma once
// The engine's test world: a data directory holding the development genesis (booted once per
// process into a template directory and copied for each test), the engine built on it with
// its sealed parameters, the funded development accounts with their secret keys from the
// fixtures, and a builder of signed transactions on the current tips.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "core/pow.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/ceremony_fixture.hpp"
#include "state/db.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/records/account.hpp"
#include "state/supply.hpp"

namespace tesmir::engine::testing {

namespace fs = std::filesystem;
inline constexpr Timestamp kGenesisTs = 1789040036;

struct DevKey {
  std::string seat;
  AccountId id;
  Bytes public_key;
  crypto::mldsa44::SecretKey secret_key{};
};

// The development genesis booted once per process; each world copies it. The directory is
// removed when the process exits: it lives in memory, and every test process makes one.
inline const fs::path& genesis_template() {
  static const genesis::testing::ScratchDir dir;
  [[maybe_unused]] static const bool booted = [] {
    auto db = state::StateDb::open(dir.path);
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    FixedClock clock(kGenesisTs + 10);
    auto root = genesis::genesis_boot(**db, std::optional<json::Value>(genesis::testing::sealed_copy()), clock);
    EXPECT_TRUE(root) << (root ? "" : root.error().display());
    return true;
  }();
  return dir.path;
}

// Every development seat whose genesis account is a single key it holds, with its balance.
inline std::vector<DevKey> dev_keys(const state::StateDb& db, Balance min_balance) {
  std::vector<DevKey> out;
  const fs::path dir = fs::path(TESMIR_SOURCE_DIR) / "tests/genesis/fixtures/dev-keys";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::parse(ss.str());
    if (!v || !v->is_object()) continue;
    const auto* pk = v->as_object().find("public_key");
    const auto* sk = v->as_object().find("secret_key");
    if (!pk || !sk || !pk->is_string() || !sk->is_string()) continue;
    auto pub = crypto::hex_decode(pk->as_string());
    auto sec = crypto::hex_decode(sk->as_string());
    if (!pub || !sec || sec->size() != crypto::mldsa44::kSecretKeyBytes) continue;
    DevKey k;
    k.seat = f.stem().string();
    k.public_key = *pub;
    k.id = AccountId{crypto::blake3(*pub)};
    std::copy(sec->begin(), sec->end(), k.secret_key.begin());
    auto a = db.get_account(k.id);
    if (!a || !*a || (*a)->balance < min_balance) continue;
    const auto* single = std::get_if<auth_policy::SingleSig>(&(*a)->auth_policy);
    if (!single || single->public_key != k.public_key || (*a)->key_scheme != 1) continue;
    out.push_back(std::move(k));
  }
  return out;
}

struct World {
  genesis::testing::ScratchDir dir;
  std::shared_ptr<state::StateDb> db;
  std::optional<StateEngine> engine;
  std::vector<DevKey> keys;
  // Every transaction applied in this world keeps its supply totals without a walk of the
  // whole state, and the totals the tracker answers before and after each one are a walk's,
  // bucket by bucket (the tracker's own test switch): both checked whenever a transaction is
  // built and when the world closes, where the kept totals are held against a walk once more.
  // A test of the walks themselves turns the first off.
  bool expect_no_supply_walks = true;

  // Where the store is opened: the world's own directory, or another world's (a child process
  // opening the store its parent left).
  std::optional<std::filesystem::path> store_at;

  World() {
    genesis::testing::copy_dir(genesis_template(), dir.path);
    open();
    keys = dev_keys(*db, 100'000'000);
  }
  ~World() { check_supply_tracking(); }
  const std::filesystem::path& store_path() const { return store_at ? *store_at : dir.path; }
  void open() {
    auto d = state::StateDb::open(store_path());
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    db = std::shared_ptr<state::StateDb>(std::move(*d));
    auto e = read_sealed_admission_params(StateEngine(db, true));
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    engine.emplace(std::move(*e));
    // The proof of work has its own tests; elsewhere it would only cost time.
    engine->skip_pow_requirement = true;
    // The node takes its totals at start-up; so does the world, outside any transaction.
    engine->supply_tracker.verify_with_walks = true;
    EXPECT_TRUE(engine->supply_tracker.prime(*db));
  }
  void close() {
    check_supply_tracking();
    engine.reset();
    db.reset();
  }
  // The walk counter and the tracker's comparisons with the walk, so far.
  void check_supply_walks() const {
    if (!engine || supply_reported) return;
    const SupplyTracker& t = engine->supply_tracker;
    if (expect_no_supply_walks && t.walks() != 0) {
      supply_reported = true;
      ADD_FAILURE() << "the apply path walked the whole state " << t.walks() << " times; the last: " << t.last_walk_cause();
    }
    if (t.verify_mismatches() != 0) {
      supply_reported = true;
      ADD_FAILURE() << "the supply tracker differed from the walk " << t.verify_mismatches()
                    << " times; the first: " << t.first_mismatch();
    }
  }
  // The same, and the kept totals brought up to the store against a walk of it.
  void check_supply_tracking() {
    check_supply_walks();
    if (!engine || supply_reported) return;
    auto kept = engine->supply_tracker.kept_breakdown(*db);
    auto walked = state::compute_qv_supply_breakdown(*db);
    auto xqv = compute_total_xqv_in_existence(*db);
    // Kept only from a state that walked clean.
    if (kept && walked && xqv && kept->has_value() && ((*kept)->first != *walked || (*kept)->second != *xqv)) {
      supply_reported = true;
      ADD_FAILURE() << "the supply totals kept differ from a walk: kept " << state::supply_breakdown_summary((*kept)->first)
                    << " xqv " << to_decimal((*kept)->second) << ", walked " << state::supply_breakdown_summary(*walked)
                    << " xqv " << to_decimal(*xqv);
    }
  }
  mutable bool supply_reported = false;

  std::vector<TxId> tips() const {
    auto t = db->get_dag_tips();
    EXPECT_TRUE(t);
    return t ? *t : std::vector<TxId>{};
  }
  Nonce nonce_of(const AccountId& id) const {
    auto a = db->get_account(id);
    return a && *a ? (*a)->nonce : 0;
  }
  Balance balance_of(const AccountId& id) const {
    auto a = db->get_account(id);
    return a && *a ? (*a)->balance : 0;
  }

  // A signed transaction of `from` on the current tips with its stored nonce.
  Transaction tx(const DevKey& from, std::vector<Action> actions, Timestamp ts,
                 std::optional<std::vector<TxId>> parents = std::nullopt, std::uint8_t difficulty = 0) const {
    check_supply_walks();
    Transaction t;
    t.parents = parents ? *parents : tips();
    t.timestamp = ts;
    t.nonce = nonce_of(from.id);
    t.from = from.id;
    t.actions = std::move(actions);
    t.pow_witness = PowWitness::blake3_nonce(difficulty ? find_pow_nonce(t.body_bytes(), difficulty) : 0);
    sign(t, from);
    return t;
  }
  void sign(Transaction& t, const DevKey& from) const {
    t.tx_id = t.compute_tx_id();
    const Bytes msg = t.sighash(engine->genesis_params_root_or_zero());
    auto sig = crypto::mldsa44::sign(from.secret_key, msg);
    EXPECT_TRUE(sig);
    t.signatures = {TaggedSignature{1, from.public_key, Bytes(sig->begin(), sig->end())}};
  }
};

inline Action transfer(const AccountId& to, Balance amount) {
  Transfer t;
  t.to = to;
  t.amount = amount;
  return Action(std::move(t));
}

}  // namespace tesmir::engine::testing
