// The ids a transaction has used, one set for each tag a family declares: the staging handle
// names no family's idea, two families' sets never share an id, and a set is seen through the
// view as the transaction left it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "state/db_test_util.hpp"
#include "state/engine/source_text.hpp"
#include "state/engine/verb.hpp"
#include "state/families/offers/offers.hpp"
#include "state/families/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace own_derivation_seen_sets_cases {
namespace {

struct ARowOfThisSuite {};

TEST(OwnDerivationSeenSets, EachDeclaredSetHoldsItsOwnIds) {
  state::dbtest::TempDir dir;
  auto db = state::dbtest::open_ok(dir.path);
  Staging staging(*db);
  Id32 id{};
  id.fill(7);
  EXPECT_FALSE(staging.used<SettledLocks>(id));
  EXPECT_TRUE(staging.first_use<SettledLocks>(id));
  EXPECT_FALSE(staging.first_use<SettledLocks>(id));
  EXPECT_TRUE(staging.used<SettledLocks>(id));
  // The same id is new to every other set, a tag declared here among them.
  EXPECT_FALSE(staging.used<MatchedPaymentReferences>(id));
  EXPECT_TRUE(staging.first_use<MatchedPaymentReferences>(id));
  EXPECT_TRUE(staging.first_use<ARowOfThisSuite>(id));
  const Staging& seen = staging;
  EXPECT_TRUE(seen.used<ARowOfThisSuite>(id));
  // A new transaction's handle has seen nothing.
  Staging next(*db);
  EXPECT_TRUE(next.first_use<SettledLocks>(id));
}

TEST(OwnDerivationSeenSets, TheEngineNamesNoFamilysSet) {
  const std::filesystem::path root{TESMIR_SOURCE_DIR};
  for (const char* file : {"src/state/engine/verb.hpp", "src/state/engine/staging.cpp"}) {
    const std::string text = text_of(root / file);
    for (const char* name : {"SettledLock", "PaymentReference", "Offer\\b", "enum class Seen"})
      EXPECT_FALSE(std::regex_search(text, std::regex(name))) << file << " names " << name;
  }
}

}  // namespace
}  // namespace own_derivation_seen_sets_cases
}  // namespace tesmir::engine::testing
