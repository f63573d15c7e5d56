/*
 * Rebuilds genesis from the sealed manifest in an empty scratch database and requires only that
 * this succeeds. No clock is passed, unlike minting, and a refusal prints its message.
 */
#include <gtest/gtest.h>

#include "ceremony_fixture.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/ceremony/mint.hpp"
#include "state/account_leaf.hpp"
#include "state/records/account.hpp"

namespace tesmir::genesis {
namespace {

using namespace testing;

TEST(CeremonyReproduce, SealedManifestOnEmptyDirectory) {
  ScratchDir dir;
  auto db = open_db(dir.path);
  ASSERT_TRUE(db);
  const json::Value manifest = sealed_copy();
  LogCapture log;
  auto r = reproduce_genesis(*db, manifest, params_of(manifest));
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace tesmir::genesis
