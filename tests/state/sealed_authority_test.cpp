// The sealed authority readers: the founder pair, the halt sunset and the chain identity,
// read fail-closed.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "state/db_test_util.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

// The founder key row holds text, not raw bytes, so a key of one repeated byte is written as two
// hex digits per byte: a fill of 0xAB gives "abab...", 2624 digits for a 1312-byte key.
std::string key_hex(std::uint8_t fill) { return crypto::hex_encode(Bytes(kFounderKeyBytes, fill)); }

TEST(SealedAuthority, FounderPair) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // Before genesis: no pair, nothing to enforce.
  auto none = founder_authority(*db);
  // Success with an empty optional means there is no pair yet, which the test keeps apart from a
  // failed read.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The trailing space is deliberate: the sunset is decimal text, and the value read back below is
  // 1820662436 all the same.
  ASSERT_TRUE(db->put_meta("founder_authority_sunset_at", v("1820662436 ")));
  auto partial = founder_authority_pubkey(*db);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(),
            "storage error: sealed authority metadata `founder_authority_pubkey`: missing from partial founder pair");
  ASSERT_TRUE(db->put_meta("founder_authority_pubkey", v(key_hex(0xAB))));
  auto pair = founder_authority(*db);
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->sunset_at, 1820662436);
  EXPECT_EQ((*pair)->pubkey, Bytes(kFounderKeyBytes, 0xAB));
  // This key has the right length and readable hex, so only its being zero can refuse it. The
  // sunset reader is the one asked, which shows that reading one half also checks the other.
  ASSERT_TRUE(db->put_meta("founder_authority_pubkey", v(key_hex(0))));
  auto zero = founder_authority_sunset_at(*db);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(),
            "storage error: sealed authority metadata `founder_authority_pubkey`: expected a nonzero 1312-byte ML-DSA-44 "
            "key, got 1312 bytes");
  // A good key goes back first, so the failures in the loop can come from the sunset text alone.
  ASSERT_TRUE(db->put_meta("founder_authority_pubkey", v(key_hex(1))));
  for (std::string_view bad : {"1e9", "12a", "\"5\""}) {
    ASSERT_TRUE(db->put_meta("founder_authority_sunset_at", v(bad)));
    auto r = founder_authority_sunset_at(*db);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("storage error: sealed authority metadata `founder_authority_sunset_at`: "));
  }
}

TEST(SealedAuthority, AbsenceAfterGenesisIsAnError) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  auto halt = halt_authority_sunset_at(*db);
  ASSERT_TRUE(halt);
  EXPECT_FALSE(*halt);
  // This one row turns the same absence from an empty answer into an error, for the halt sunset
  // and the founder pair alike.
  ASSERT_TRUE(db->put_meta("genesis_timestamp", v("1789040036")));
  halt = halt_authority_sunset_at(*db);
  ASSERT_FALSE(halt);
  EXPECT_EQ(halt.error().message(),
            "storage error: sealed authority metadata `halt_authority_sunset_at`: missing after genesis initialization");
  auto founder = founder_authority(*db);
  ASSERT_FALSE(founder);
  EXPECT_EQ(founder.error().message(),
            "storage error: sealed authority metadata `founder_authority_sunset_at`: missing after genesis "
            "initialization");
  // A sunset before the epoch is a valid number and is returned as it stands.
  ASSERT_TRUE(db->put_meta("halt_authority_sunset_at", v("-7")));
  halt = halt_authority_sunset_at(*db);
  ASSERT_TRUE(halt && *halt);
  EXPECT_EQ(**halt, -7);
}

TEST(SealedAuthority, CommittedChainIdentity) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // Unlike the sunsets, the identity has no quiet answer before genesis: an empty store is already
  // an error.
  auto missing = committed_chain_identity(*db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "storage error: committed genesis chain identity is missing");
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(31, 1)));
  EXPECT_EQ(committed_chain_identity(*db).error().message(),
            "storage error: committed genesis chain identity must contain 32 bytes");
  // The length is right here, so this reaches the check after the length check.
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(32, 0)));
  EXPECT_EQ(committed_chain_identity(*db).error().message(),
            "storage error: committed genesis chain identity is the zero sentinel");
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(32, 9)));
  auto id = committed_chain_identity(*db);
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 9);
}

}  // namespace
}  // namespace tesmir::state
