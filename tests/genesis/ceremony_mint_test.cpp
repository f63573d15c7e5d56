// Minting a new chain from a supplied manifest: the ceremony clock near the manifest's
// genesis timestamp, the refusals outside the window and before the epoch, the chain
// identity checked on the next start, and the manifest that would have committed a chain no
// node can start.
#include <gtest/gtest.h>

#include "genesis/ceremony_fixture.hpp"
#include "core/clock.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/ceremony/manifesto.hpp"
#include "genesis/ceremony/mint.hpp"
#include "genesis/validate.hpp"
#include "state/db_trees.hpp"

namespace tesmir::genesis {
namespace {

using namespace testing;

constexpr std::int64_t kGenesis = SEALED_GENESIS_EPOCH;  // 1789040036

// A manifest of another chain: the sealed one with one sealed text changed.
json::Value other_chain() {
  json::Value m = sealed_copy();
  set(m, "subunit_name", R"("Velkin")");
  return m;
}

TEST(CeremonyMint, NewChainWithTheClockNearItsTimestamp) {
  ScratchDir dir;
  const json::Value manifest = other_chain();
  const Bytes32 expected = compute_params_root(manifest);
  ASSERT_NE(hex_root(expected), SEALED_GENESIS_PARAMS_ROOT_HEX);
  {
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    FixedClock clock(kGenesis + 1234);
    LogCapture log;
    auto root = genesis_boot(*db, std::optional<json::Value>(manifest), clock);
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(*root, expected);
    EXPECT_TRUE(log.with("reproducing sealed Tesmir genesis").empty());
    EXPECT_EQ(meta_text(*db, "subunit_name"), "Velkin");
  }
  // The next start, with or without the manifest, binds to the same identity; the sealed
  // manifest names another chain.
  auto db = open_db(dir.path);
  ASSERT_TRUE(db);
  auto again = genesis_boot(*db, std::nullopt);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, expected);
  auto same = genesis_boot(*db, std::optional<json::Value>(manifest));
  ASSERT_TRUE(same);
  auto sealed = genesis_boot(*db, std::optional<json::Value>(sealed_copy()));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().display(), "FATAL: supplied genesis manifesto fingerprint " +
                                          std::string(SEALED_GENESIS_PARAMS_ROOT_HEX) + " does not match committed " +
                                          hex_root(expected));
}

TEST(CeremonyMint, ClockAtTheEdgesOfTheWindow) {
  const json::Value manifest = other_chain();
  // Exactly one day either way is inside the window.
  for (std::int64_t now : {kGenesis - 86'400, kGenesis + 86'400}) {
    ScratchDir dir;
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    FixedClock clock(now);
    auto root = genesis_boot(*db, std::optional<json::Value>(manifest), clock);
    EXPECT_TRUE(root) << now << " " << (root ? "" : root.error().display());
  }
  // One second more is refused, the bracket rolled back and the directory left empty.
  for (std::int64_t now : {kGenesis - 86'401, kGenesis + 86'401}) {
    ScratchDir dir;
    auto db = open_db(dir.path);
    ASSERT_TRUE(db);
    FixedClock clock(now);
    auto root = genesis_boot(*db, std::optional<json::Value>(manifest), clock);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().display(),
              "minting and committing genesis: genesis manifest invalid (must be ASCII-only, no floats in hashed set): "
              "genesis_timestamp validation failed: timestamp 1789040036 is 86401 seconds from ceremony time " +
                  std::to_string(now) +
                  ", exceeds tolerance 86400s. Genesis timestamp must be set to the actual ceremony moment to prevent "
                  "chain deadlock. (See GENESIS_TIMESTAMP_DEADLOCK_ANALYSIS.md)");
    EXPECT_TRUE(db_is_empty(*db));
    EXPECT_TRUE(db->begin_atomic());  // nothing of the refused bracket is left open
    EXPECT_TRUE(db->rollback_atomic());
  }
}

TEST(CeremonyMint, ClockBeforeTheEpochIsRefusedBeforeAnyWrite) {
  ScratchDir dir;
  auto db = open_db(dir.path);
  ASSERT_TRUE(db);
  const json::Value manifest = other_chain();
  FixedClock clock(-5);
  auto r = mint_genesis(*db, manifest, params_of(manifest), clock);
  EXPECT_EQ(refusal(r), "failed to get current time: the system clock reads 5 seconds before the Unix epoch");
  EXPECT_TRUE(db_is_empty(*db));
}

TEST(CeremonyMint, ReproducingTheSealedChainNeedsNoClock) {
  // The sealed manifest takes the reproduction road whatever the clock says: years later, it
  // rebuilds the same two roots.
  ScratchDir dir;
  auto db = open_db(dir.path);
  ASSERT_TRUE(db);
  FixedClock far_later(kGenesis + 40 * 31'556'952LL);
  auto root = genesis_boot(*db, std::optional<json::Value>(sealed_copy()), far_later);
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(hex_root(*root), SEALED_GENESIS_PARAMS_ROOT_HEX);
}

// Read as the node reads it at every start, a manifest that does not state these keys would
// commit a genesis whose meta lacks them, and every start after it would be refused. The
// manifest passes validation (it is not a final cut, which would have to be complete), so
// the refusal has to come before the bracket opens.
TEST(CeremonyMint, ManifestWithoutTheStartUpKeysIsRefusedBeforeAnythingIsWritten) {
  json::Value m = sealed_copy();
  set(m, "genesis_cut", "false");
  erase(m, "founder_message_commitment");
  for (std::string_view key : {"pow_difficulty_floor", "pow_difficulty_ceiling", "pow_max_step_per_epoch",
                               "balance_tier_thresholds_velkins", "pow_in_lieu_multiplier_k",
                               "account_creation_work_multiple"})
    erase(m, key);
  ASSERT_TRUE(validate_manifest(m)) << validate_manifest(m).error().message();
  ScratchDir dir;
  auto db = open_db(dir.path);
  ASSERT_TRUE(db);
  FixedClock clock(kGenesis);
  auto r = genesis_boot(*db, std::optional<json::Value>(m), clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "minting and committing genesis: genesis manifest invalid (must be ASCII-only, no floats in hashed set): "
            "manifest does not seal `pow_difficulty_floor` as an unsigned integer. Every start of a node reads this "
            "anti-DoS parameter from the committed meta and refuses to run when it is absent; the ceremony would leave "
            "it unwritten, committing a chain that no node can ever start. Refusing before anything is written.");
  EXPECT_TRUE(db_is_empty(*db));
  EXPECT_TRUE(db->scan_prefix_collect(state::Tree::undo_durable, {}).value().empty());

  // Each key on its own, and a thresholds list with no usable element.
  struct Case {
    std::string_view key;
    std::string_view value;  // empty: absent
  };
  for (const Case& c : {Case{"max_group_members", ""}, Case{"pow_max_step_per_epoch", R"("2")"},
                        Case{"balance_tier_thresholds_velkins", R"(["a", -1, 1.5])"}}) {
    json::Value one = sealed_copy();
    if (c.value.empty()) erase(one, c.key);
    else set(one, c.key, c.value);
    auto refused = require_startup_sealed_keys(one);
    ASSERT_FALSE(refused) << c.key;
    EXPECT_NE(refusal(refused).find("manifest does not seal `" + std::string(c.key) + "`"), std::string::npos);
  }
  EXPECT_TRUE(require_startup_sealed_keys(sealed_copy()));
}

TEST(CeremonyMint, EmptyDirectoryRefusals) {
  ScratchDir dir;
  auto db = open_db(dir.path);
  ASSERT_TRUE(db);
  auto none = genesis_boot(*db, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "FATAL: no --genesis-params file provided; genesis_params_root and chain_domain are uncommitted. Pass "
            "--genesis-params <path> for a fresh database");
  EXPECT_TRUE(db_is_empty(*db));
  for (std::string_view text : {R"("manifest")", "7", "true", "null"}) {
    auto r = genesis_boot(*db, std::optional<json::Value>(J(text)));
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().display().starts_with("decoding supplied genesis parameters: ")) << r.error().display();
  }
  json::Value algo = other_chain();
  set(algo, "params_root_hash_algorithm", R"("sha3-256")");
  auto a = genesis_boot(*db, std::optional<json::Value>(algo));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().display().find("manifest names params-root hash algorithm `sha3-256`") != std::string::npos);
  // State without tips is refused whether or not a manifest is supplied, and not written.
  ASSERT_TRUE(db->put_meta("leftover", Bytes{1}));
  for (const auto& supplied : {std::optional<json::Value>{}, std::optional<json::Value>(sealed_copy())}) {
    auto r = genesis_boot(*db, supplied);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "FATAL: database has state but no DAG tips; incomplete or inconsistent initialization. Preserve this "
              "datadir for verification; refusing to reapply genesis");
  }
  EXPECT_EQ(dump(*db).size(), 1u);
}

}  // namespace
}  // namespace tesmir::genesis
