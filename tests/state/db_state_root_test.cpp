// The state root: the account state tree kept incrementally beside the accounts tree, joined
// with the enforced-meta digest, against an independent computation.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "state/account_leaf.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "support/store_test_hooks.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

records::Account fixture_account(std::uint8_t n) {
  records::Account a;
  a.account_id.bytes.fill(n);
  a.balance = 1000u * n;
  a.nonce = n;
  a.auth_policy = auth_policy::SingleSig{Bytes(1312, n)};
  return a;
}

// The three accounts of the reference script.
std::vector<records::Account> fixture_accounts() {
  auto a1 = fixture_account(1);
  auto a2 = fixture_account(2);
  AccountId x, y;
  x.bytes.fill(9);
  y.bytes.fill(3);
  a2.authorized_claim_agents = {x, y};
  a2.lock_marker = Bytes{1};
  a2.created_at = -5;
  a2.xqv_amount = u128{0};
  auto a3 = fixture_account(3);
  a3.balance = ~u128{0};
  AccountId p;
  p.bytes.fill(1);
  a3.deadman_principal = p;
  a3.deadman_period_secs = 86400;
  return {a1, a2, a3};
}

std::vector<std::string> reference_roots() {
  const std::string script = std::string(TESMIR_SOURCE_DIR) + "/tests/state/state_root_reference.py";
  FILE* p = popen(("python3 " + script).c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::vector<std::string> out;
  char buf[256] = {};
  while (p && fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  return out;
}

TEST(StateDbStateRoot, MatchesIndependentComputation) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // Only excluded keys: n = 0, and no accounts: an account root of 32 zero bytes.
  ASSERT_TRUE(db->put_meta("latest_state_root", Bytes(32, 1)));
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(32, 2)));
  auto empty_root = db->compute_state_root();
  ASSERT_TRUE(empty_root) << empty_root.error().message();
  EXPECT_EQ(db->account_root().value(), Bytes32{});
  ASSERT_TRUE(db->put_meta("genesis_manifesto", v("m")));
  ASSERT_TRUE(db->put_meta("kerta_x25519_pubkey", v("k")));
  EXPECT_EQ(db->compute_state_root().value(), *empty_root);  // excluded keys do not count

  ASSERT_TRUE(db->put_meta("b", v("2")));
  ASSERT_TRUE(db->put_meta("a", v("1")));
  ASSERT_TRUE(db->put_meta("ab", Bytes{0, 255}));
  ASSERT_TRUE(db->put_meta("latest_state_rootx", v("")));     // only begins with an excluded name
  ASSERT_TRUE(db->put_meta(std::string_view("\xff\x01", 2), v("bin")));  // not UTF-8: hashed
  auto meta_root = db->compute_state_root();
  ASSERT_TRUE(meta_root);
  EXPECT_NE(*meta_root, *empty_root);
  EXPECT_EQ(db->compute_state_root().value(), *meta_root);

  for (const auto& a : fixture_accounts()) ASSERT_TRUE(db->put_account(a));
  auto full_root = db->compute_state_root();
  ASSERT_TRUE(full_root);

  auto ref = reference_roots();
  ASSERT_EQ(ref.size(), 3u);
  EXPECT_EQ(ref[0], crypto::hex_encode(*empty_root));
  EXPECT_EQ(ref[1], crypto::hex_encode(*meta_root));
  EXPECT_EQ(ref[2], crypto::hex_encode(*full_root));
}

TEST(StateDbStateRoot, CachedTreeFollowsWritesRollbackAndRemoval) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  auto accts = fixture_accounts();
  for (const auto& a : accts) ASSERT_TRUE(db->put_account(a));
  auto built = db->account_root();  // first computation: built from every stored account
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, account_state_tree(accts).root());

  // Incremental refresh equals a fresh build over the same accounts.
  accts[1].balance += 7;
  ASSERT_TRUE(db->put_account(accts[1]));
  auto refreshed = db->account_root().value();
  EXPECT_EQ(refreshed, account_state_tree(accts).root());
  EXPECT_EQ(db->account_root().value(), refreshed);  // nothing dirty: the same root

  // A written account rolled back: the rollback drops the cache and the root is the old one.
  ASSERT_TRUE(db->begin_atomic());
  auto extra = fixture_account(4);
  ASSERT_TRUE(db->put_account(extra));
  EXPECT_NE(db->account_root().value(), refreshed);
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_EQ(db->account_root().value(), refreshed);

  // An account written and then removed behind the cache's back: full rebuild without it.
  ASSERT_TRUE(db->put_account(extra));
  ASSERT_TRUE(db->journaled_remove(Tree::accounts, extra.account_id.bytes));
  EXPECT_EQ(db->account_root().value(), refreshed);

  // A row keyed by something other than an account id drops the cache too.
  ASSERT_TRUE(db->put_account_raw(Bytes(20, 5), records::encode_account(extra)));
  auto with_odd_row = db->account_root();
  ASSERT_TRUE(with_odd_row);
  auto all = db->iter_all_accounts().value();
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(*with_odd_row, account_state_tree(all).root());
}

TEST(StateDbStateRoot, UnreadableAccountsAndPoisonedCacheFail) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  ASSERT_TRUE(db->put_account(fixture_account(1)));
  ASSERT_TRUE(db->account_root());
  // A dirty account that no longer decodes: the error, and the cache is dropped.
  ASSERT_TRUE(db->put_account_raw(Bytes(32, 1), Bytes{1, 2, 3}));
  auto r = db->compute_state_root();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Serialization));
  // And the full walk refuses it as well, without skipping.
  EXPECT_TRUE(db->iter_all_accounts().error().is(ErrorKind::Serialization));
  ASSERT_TRUE(db->put_account(fixture_account(1)));
  ASSERT_TRUE(db->compute_state_root());

  StoreTestHooks::poison_lock(*db, StoreTestHooks::Lock::AccountTree);
  db->mark_account_dirty(Bytes(32, 1));  // does nothing
  db->invalidate_account_tree();         // does nothing
  EXPECT_EQ(err(db->compute_state_root().error()), "storage error: account_tree mutex poisoned");
  EXPECT_EQ(err(db->compute_state_root().error()), "storage error: account_tree mutex poisoned");
}

TEST(StateDbStateRoot, OnlyExcludedMetaHashesZeroEntries) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  for (auto k : {"latest_state_root", "genesis_manifesto", "genesis_params_root", "kerta_x25519_pubkey"})
    ASSERT_TRUE(db->put_meta(k, v("x")));
  Bytes text(30 + 8, 0);
  const std::string_view tag = "tesmir.enforced-meta-digest.v1";
  std::copy(tag.begin(), tag.end(), text.begin());
  EXPECT_EQ(db->enforced_meta_digest().value(), crypto::sha256(text));
}

// The digest as the tree stands, read straight from the store: the tag, the count, then every
// covered entry with its lengths, in key order.
Bytes32 digest_from_store(const StateDb& db) {
  const std::vector<std::string_view> excluded = {"latest_state_root", "genesis_manifesto", "genesis_params_root",
                                                  "kerta_x25519_pubkey"};
  std::vector<std::pair<Bytes, Bytes>> covered;
  const auto collected = db.scan_prefix_collect(Tree::meta, ByteView{}).value();
  for (auto& [k, val] : collected)
    if (std::find(excluded.begin(), excluded.end(), std::string_view(reinterpret_cast<const char*>(k.data()), k.size())) ==
        excluded.end())
      covered.emplace_back(k, val);
  const std::string_view tag = "tesmir.enforced-meta-digest.v1";
  Bytes text(tag.begin(), tag.end());
  auto be = [&](std::uint64_t n) {
    for (int i = 7; i >= 0; --i) text.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  be(covered.size());
  for (auto& [k, val] : covered) {
    be(k.size());
    text.insert(text.end(), k.begin(), k.end());
    be(val.size());
    text.insert(text.end(), val.begin(), val.end());
  }
  return crypto::sha256(text);
}

// The digest is hashed from a copy of the meta tree kept in memory; whatever writes the tree
// (new keys, values of the same or another length, removals, excluded keys, a rolled-back
// bracket, a reopen), the digest stays the one of the tree as stored.
TEST(StateDbStateRoot, MetaDigestFollowsEveryKindOfWriteOfTheTree) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  std::mt19937 rng(7);
  const std::vector<std::string> keys = {"a", "ab", "b", "chain_time_high_water", "latest_state_root",
                                         "genesis_params_root", "z", std::string("\xff\x00", 2)};
  auto random_value = [&] { return Bytes(rng() % 3 == 0 ? 8 : rng() % 20, static_cast<std::uint8_t>(rng())); };
  for (int round = 0; round < 400; ++round) {
    const std::string& k = keys[rng() % keys.size()];
    switch (rng() % 5) {
      case 0: ASSERT_TRUE(db->remove_meta(k)); break;
      case 1: {
        // A bracket that writes and is rolled back leaves the digest as it was.
        const Bytes32 before = db->enforced_meta_digest().value();
        ASSERT_TRUE(db->begin_atomic());
        ASSERT_TRUE(db->put_meta(k, random_value()));
        ASSERT_TRUE(db->remove_meta(keys[rng() % keys.size()]));
        ASSERT_TRUE(db->rollback_atomic());
        ASSERT_EQ(db->enforced_meta_digest().value(), before) << "round " << round;
        break;
      }
      default: ASSERT_TRUE(db->put_meta(k, random_value())); break;
    }
    if (rng() % 3 == 0) {
      ASSERT_EQ(db->enforced_meta_digest().value(), digest_from_store(*db)) << "round " << round;
    }
  }
  const Bytes32 last = db->enforced_meta_digest().value();
  ASSERT_EQ(last, digest_from_store(*db));
  db.reset();
  db = open_ok(tmp.path);
  EXPECT_EQ(db->enforced_meta_digest().value(), last);
}

}  // namespace
}  // namespace tesmir::state
