// The genesis boot end to end: the sealed genesis reproduced into an empty data directory,
// the state it writes and the proofs it passes, and every later start checked against the
// chain identity without a write.
#include <gtest/gtest.h>

#include <algorithm>

#include "genesis/ceremony_fixture.hpp"
#include "crypto/blake3.hpp"
#include "dag/vertex.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/ceremony/mint.hpp"
#include "genesis/ceremony/model_a.hpp"
#include "genesis/ceremony/roles.hpp"
#include "state/account_leaf.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/supply.hpp"

namespace tesmir::genesis {
namespace {

using namespace testing;

// One sealed reproduction through the boot, shared by the tests that read what it wrote;
// each test works on its own copy of the closed directory.
class CeremonyBoot : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    sealed_dir_ = new ScratchDir();
    LogCapture log;
    auto db = open_db(sealed_dir_->path);
    ASSERT_TRUE(db);
    auto root = genesis_boot(*db, std::optional<json::Value>(sealed_copy()));
    ASSERT_TRUE(root) << root.error().display();
    boot_root_ = new Bytes32(*root);
    boot_log_ = new std::vector<std::string>(log.lines());
  }
  static void TearDownTestSuite() {
    delete sealed_dir_;
    delete boot_root_;
    delete boot_log_;
  }

 protected:
  std::unique_ptr<state::StateDb> copy_of_sealed(const ScratchDir& dir) {
    copy_dir(sealed_dir_->path, dir.path);
    return open_db(dir.path);
  }
  static std::size_t log_count(std::string_view needle) {
    return static_cast<std::size_t>(
        std::count_if(boot_log_->begin(), boot_log_->end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

  static ScratchDir* sealed_dir_;
  static Bytes32* boot_root_;
  static std::vector<std::string>* boot_log_;
};
ScratchDir* CeremonyBoot::sealed_dir_ = nullptr;
Bytes32* CeremonyBoot::boot_root_ = nullptr;
std::vector<std::string>* CeremonyBoot::boot_log_ = nullptr;

Bytes le(std::uint64_t v, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}
Bytes raw(const state::StateDb& db, std::string_view key) {
  auto v = db.get_meta(key);
  return v && *v ? **v : Bytes{};
}

TEST_F(CeremonyBoot, SealedReproductionWritesTheSealedStateAndItsProofsPass) {
  ScratchDir dir;
  auto db = copy_of_sealed(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(hex_root(*boot_root_), SEALED_GENESIS_PARAMS_ROOT_HEX);

  auto accounts = db->iter_all_accounts();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->size(), 23u);
  EXPECT_EQ(hex_root(state::account_state_root(*accounts)), SEALED_GENESIS_STATE_ROOT_HEX);
  auto locks = state::iter_all_timelocks(*db);
  ASSERT_TRUE(locks);
  EXPECT_EQ(locks->size(), 328u);

  // The supply walk attributes the whole supply to balances and live locks.
  auto supply = state::compute_qv_supply_breakdown(*db);
  ASSERT_TRUE(supply) << supply.error().message();
  EXPECT_EQ(supply->total, TOTAL_SUPPLY_VELKINS);
  EXPECT_EQ(supply->buckets.size(), state::kSupplyBucketCount);
  EXPECT_EQ(state::describe_supply_breakdown(*supply),
            "total=8270000000000000 [account_balances=5918000000000000, timelocks_non_terminal=2352000000000000]");

  // The proofs passed, each logged once, and the reproduction was reported with both roots.
  EXPECT_EQ(log_count("BLOCKER 1 PASS: Actual DB state conservation verified — 8.27B QV exact total_velkins_actual_db="
                      "8270000000000000 breakdown=total=8270000000000000 ["),
            1u);
  EXPECT_EQ(log_count("BLOCKER 1b PROVED NOTHING"), 1u);
  EXPECT_EQ(log_count("genesis supply verified (Model A — 8.27B exact, residual matched, account count exact) "
                      "total_velkins=8270000000000000 public_sale_velkins=5385968771245441 account_count=23 "
                      "governance_ventures=true"),
            1u);
  EXPECT_EQ(log_count("[tesmir_genesis] reproducing sealed Tesmir genesis (no ceremony clock)"), 1u);
  EXPECT_EQ(log_count("[tesmir_genesis] sealed genesis durably reproduced — both roots match genesis_params_root=" +
                      std::string(SEALED_GENESIS_PARAMS_ROOT_HEX) + " state_root=" +
                      std::string(SEALED_GENESIS_STATE_ROOT_HEX)),
            1u);
  EXPECT_EQ(log_count("reserved parameter block seeded (all dormant) slots=2000 keys=2732"), 1u);
  // A complete manifest leaves no gap: no WARN and no default-marker event of the genesis library.
  for (const auto& l : *boot_log_) {
    if (l.find("[tesmir_genesis]") == std::string::npos) continue;
    EXPECT_FALSE(l.starts_with("warning")) << l;
    EXPECT_EQ(l.find("(compiled default"), std::string::npos) << l;
  }

  // The chain identity, its preimage and the one stamped genesis vertex.
  EXPECT_EQ(raw(*db, "genesis_params_root"), Bytes(boot_root_->begin(), boot_root_->end()));
  EXPECT_EQ(crypto::blake3(raw(*db, "genesis_manifesto")), *boot_root_);
  auto tips = db->get_dag_tips();
  ASSERT_TRUE(tips);
  ASSERT_EQ(tips->size(), 1u);
  auto loaded = db->load_all_vertices();
  ASSERT_TRUE(loaded) << loaded.error().message();
  const std::vector<dag::Vertex>& vertices = *loaded;
  ASSERT_EQ(vertices.size(), 1u);
  EXPECT_EQ(vertices[0].id(), tips->front());
  EXPECT_TRUE(vertices[0].transaction.parents.empty());
  EXPECT_EQ(vertices[0].genesis_params_root, *boot_root_);

  // Sealed values in their stored forms.
  EXPECT_EQ(raw(*db, "network_magic"), le(1414350682, 4));
  EXPECT_EQ(meta_text(*db, "unit_name"), "QV");
  EXPECT_EQ(meta_text(*db, "subunit_name"), "Velkins");
  EXPECT_EQ(raw(*db, "unit_precision"), Bytes{6});
  EXPECT_EQ(raw(*db, "chain_time_day_seconds"), le(86400, 4));
  EXPECT_EQ(meta_text(*db, "chain_time_leap_second_policy"), "ignore");
  EXPECT_EQ(raw(*db, "storage_rate_v1_velkins_per_mb_year"), le(2500, 8));
  EXPECT_EQ(raw(*db, "pow_difficulty_floor"), Bytes{16});
  EXPECT_EQ(raw(*db, "max_group_members"), le(16, 8));
  EXPECT_EQ(raw(*db, "max_future_skew_seconds"), le(300, 4));
  EXPECT_EQ(raw(*db, "max_past_drift_seconds"), le(600, 4));
  EXPECT_EQ(meta_text(*db, "balance_tier_thresholds_velkins"), "[1000000,100000000,10000000000]");
  EXPECT_EQ(meta_text(*db, "sig_schemes"), R"({"1":"ml-dsa-44","2":"ed25519+ml-dsa-44"})");
  EXPECT_EQ(meta_text(*db, "signal_schemes"), "{}");
  EXPECT_EQ(meta_text(*db, "anchor_allowlist"),
            R"([{"asset":"","binding_scheme":1,"chain_id":2,"network":1},{"asset":"","binding_scheme":1,"chain_id":1,"network":1}])");
  EXPECT_EQ(meta_text(*db, "reserved_activation_ts_05"), "4102444800");
  EXPECT_EQ(meta_text(*db, "reserved_u64_00"), "18446744073709551615");
  EXPECT_EQ(meta_text(*db, "emission_curve_v1_family"), "\"BELL\"");
  EXPECT_EQ(meta_text(*db, "emission_curve_v1_params"), "[2,3,6,3]");
  EXPECT_EQ(meta_text(*db, "emission_curve_v1_version"), "1");
  EXPECT_EQ(meta_text(*db, "emission_curve_v1_weight_scale"), "1000000000000");
  EXPECT_EQ(meta_text(*db, "kerta_executor_pubkey").size(), 2624u);
  EXPECT_EQ(meta_text(*db, "whitepaper_one_sha256"), "<absent>");
  EXPECT_EQ(meta_text(*db, "genesis_timestamp"), "1789040036");
  EXPECT_EQ(meta_text(*db, "governance_registry_sunset_ts"), "1946720036");
  EXPECT_EQ(meta_text(*db, "founder_authority_sunset_at"), std::to_string(1789040036 + 86400 * 1825));
  EXPECT_EQ(meta_text(*db, "halt_authority_sunset_at"), std::to_string(1789040036 + 86400 * 3650));
  const auto params = params_of(sealed_copy());
  const AccountId seat = key_account_id(params.node_rewards_key);
  EXPECT_EQ(raw(*db, "node_rewards_seat_account_id"), Bytes(seat.bytes.begin(), seat.bytes.end()));
  for (const auto& verb : params.genesis_disabled_verbs) EXPECT_EQ(meta_text(*db, "verb_disabled:" + verb), "1") << verb;

  // Role records: four membership sets, the succession account under its group, the office relic.
  for (const auto& g : params.genesis_groups) {
    auto set = state::get_group(*db, genesis_group_id(g.name));
    ASSERT_TRUE(set && *set) << g.name;
    EXPECT_EQ((*set)->members, std::vector<Bytes>{params.founder_key});
    EXPECT_EQ((*set)->dissolvable, g.dissolvable);
  }
  auto succession = db->get_account(genesis_role_account_id("keeper_succession"));
  ASSERT_TRUE(succession && *succession);
  EXPECT_EQ((*succession)->auth_policy, AuthPolicy(auth_policy::Group{genesis_group_id("promise_keeper_queue")}));
  auto relic = state::get_relic(*db, genesis_relic_id("keeper_office"));
  ASSERT_TRUE(relic && *relic);
  EXPECT_EQ((*relic)->expiry_at, 1789040036u + 6311520000u);
  EXPECT_EQ((*relic)->holder, genesis_role_account_id("keeper_office").to_b58());
  EXPECT_TRUE((*relic)->sealed);

  // The lock summaries reach the account leaves: the treasury sends and receives its 110 locks.
  auto treasury = db->get_account(key_account_id(params.treasury_key));
  ASSERT_TRUE(treasury && *treasury);
  EXPECT_EQ((*treasury)->outgoing_locks_count, 110u);
  EXPECT_EQ((*treasury)->incoming_locks_count, 110u);
  EXPECT_EQ((*treasury)->total_locked_outgoing_velkins, u128{1'100'000'000'000'000});
}

TEST_F(CeremonyBoot, LaterStartsCheckTheIdentityAndWriteNothing) {
  ScratchDir dir;
  auto db = copy_of_sealed(dir);
  ASSERT_TRUE(db);
  const TreeDump before = dump(*db);
  {
    LogCapture log;
    auto root = genesis_boot(*db, std::nullopt);
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(*root, *boot_root_);
    EXPECT_EQ(log.with("no --genesis-params supplied; relying on the stored chain identity").size(), 1u);
    EXPECT_EQ(log.with("existing database identity checked without reinitialization").size(), 1u);
    EXPECT_EQ(log.with("[tesmir_node::genesis_boot] existing genesis identity checked genesis_params_root=" +
                       hex_root(*boot_root_))
                  .size(),
              1u);
  }
  {
    LogCapture log;
    auto root = genesis_boot(*db, std::optional<json::Value>(sealed_copy()));
    ASSERT_TRUE(root);
    EXPECT_TRUE(log.with("no --genesis-params supplied").empty());
  }
  EXPECT_EQ(dump(*db), before);
}

TEST_F(CeremonyBoot, AnotherManifestOnAStoredChainIsFatal) {
  ScratchDir dir;
  auto db = copy_of_sealed(dir);
  ASSERT_TRUE(db);
  json::Value other = sealed_copy();
  set(other, "unit_name", R"("QX")");
  auto r = genesis_boot(*db, std::optional<json::Value>(other));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "FATAL: supplied genesis manifesto fingerprint " + hex_root(compute_params_root(other)) +
                                     " does not match committed " + hex_root(*boot_root_));
  set(other, "params_root_hash_algorithm", R"("sha3-256")");
  r = genesis_boot(*db, std::optional<json::Value>(other));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "genesis manifest invalid (must be ASCII-only, no floats in hashed set): manifest names params-root hash "
            "algorithm `sha3-256`; this binary implements only `blake3-256`. This is the migration path working: a "
            "binary that cannot compute the root the document describes must REFUSE rather than compute a different "
            "one.");
}

TEST_F(CeremonyBoot, AlteredSealedAccountsAreFatal) {
  ScratchDir dir;
  auto db = copy_of_sealed(dir);
  ASSERT_TRUE(db);
  const auto params = params_of(sealed_copy());
  auto founder = db->get_account(key_account_id(params.founder_key));
  ASSERT_TRUE(founder && *founder);
  records::Account changed = **founder;
  changed.balance += 1;
  ASSERT_TRUE(db->put_account(changed));
  auto r = genesis_boot(*db, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "FATAL: existing genesis-only state does not reproduce the sealed account root; preserve this datadir for "
            "verification");
}

TEST_F(CeremonyBoot, ReproductionRefusesAnyOtherManifestAndANonEmptyDatabase) {
  ScratchDir dir;
  auto db = open_db(dir.path);
  ASSERT_TRUE(db);
  json::Value other = sealed_copy();
  set(other, "unit_name", R"("QX")");
  auto r = reproduce_genesis(*db, other, params_of(other));
  EXPECT_EQ(refusal(r), "genesis reproduction failed: manifest fingerprints to " + hex_root(compute_params_root(other)) +
                            " but the sealed chain's genesis_params_root is " +
                            std::string(SEALED_GENESIS_PARAMS_ROOT_HEX) + ". This manifest describes a different chain.");
  EXPECT_TRUE(db_is_empty(*db));
  ASSERT_TRUE(db->put_meta("stray", Bytes{1}));
  r = reproduce_genesis(*db, sealed_copy(), params_of(sealed_copy()));
  EXPECT_EQ(refusal(r), "genesis already applied: initialization requires every database tree to be empty");
}


// Stored chains of another identity, built by hand: the shape checks of a genesis-only
// database and the acceptance of one with history.
struct StoredShape : ::testing::Test {
  ScratchDir dir;
  std::unique_ptr<state::StateDb> db = open_db(dir.path);
  Bytes32 identity = [] {
    Bytes32 id{};
    id.fill(0x11);
    return id;
  }();
  dag::Vertex genesis = dag::genesis_vertex(SEALED_GENESIS_EPOCH);
  void SetUp() override { ASSERT_TRUE(db->put_meta("genesis_params_root", identity)); }
  std::string boot_error() {
    auto r = genesis_boot(*db, std::nullopt);
    return r ? "<accepted>" : r.error().display();
  }
};

TEST_F(StoredShape, GenesisOnlyChecks) {
  ASSERT_TRUE(db->add_dag_tip(genesis.id()));
  EXPECT_EQ(boot_error(), "FATAL: DAG tips exist without stored vertices");
  ASSERT_TRUE(db->put_vertex(genesis));
  EXPECT_EQ(boot_error(), "<accepted>");  // a genesis vertex without a root passes
  dag::Vertex other_root = genesis;
  other_root.genesis_params_root = Bytes32{};
  other_root.genesis_params_root->fill(0x22);
  ASSERT_TRUE(db->put_vertex(other_root));
  EXPECT_EQ(boot_error(), "FATAL: genesis vertex and metadata name different chains");
  ASSERT_TRUE(db->put_vertex(genesis));
  TxId missing{};
  missing.bytes.fill(0xEE);
  ASSERT_TRUE(db->add_dag_tip(missing));
  EXPECT_EQ(boot_error(), "FATAL: DAG tip has no stored vertex");
}

TEST_F(StoredShape, TipsThatAreNotTheGenesisVertex) {
  // The one stored vertex sits under a key that is not its id: the tip finds it, but it is
  // not the vertex the tip names.
  TxId key{};
  key.bytes.fill(0x33);
  ASSERT_TRUE(db->journaled_put(state::Tree::vertices, key.bytes, dag::encode_vertex_wire(genesis)));
  ASSERT_TRUE(db->add_dag_tip(key));
  EXPECT_EQ(boot_error(), "FATAL: genesis-only database has inconsistent tips");
  dag::Vertex child = genesis;
  child.transaction.parents = {genesis.id()};
  ASSERT_TRUE(db->journaled_put(state::Tree::vertices, key.bytes, dag::encode_vertex_wire(child)));
  EXPECT_EQ(boot_error(), "FATAL: singleton stored vertex is not genesis; its parent history is missing");
}

TEST_F(StoredShape, HistoryIsAcceptedUnlessItsBoundaryDoesNotDecode) {
  ASSERT_TRUE(db->put_vertex(genesis));
  dag::Vertex child = genesis;
  child.transaction.tx_id.bytes.fill(0xF0);
  child.transaction.parents = {genesis.id()};
  ASSERT_TRUE(db->put_vertex(child));
  ASSERT_TRUE(db->add_dag_tip(child.id()));
  EXPECT_EQ(boot_error(), "<accepted>");
  ASSERT_TRUE(db->journaled_put(state::Tree::vertices, Bytes(32, 0), Bytes{9}));
  EXPECT_TRUE(boot_error().starts_with("reading stored genesis/history boundary: storage error: a stored vertex does "
                                       "not decode: "))
      << boot_error();
}

}  // namespace
}  // namespace tesmir::genesis
