// The state root: SHA-256 over the join tag, the account root and the enforced-meta digest.
#include <rocksdb/iterator.h>

#include "core/result.hpp"
#include "crypto/sha.hpp"
#include "state/account_leaf.hpp"
#include "state/db_impl.hpp"
#include "state/records/account.hpp"

namespace tesmir::state {

namespace {
constexpr std::string_view kMetaTag = "tesmir.enforced-meta-digest.v1";
constexpr std::string_view kJoinTag = "tesmir.state-root-join.v1";
// Keys kept out of the digest, compared on the whole key: the root itself and the values
// that describe the chain rather than its state.
constexpr std::array<std::string_view, 4> kExcluded = {"latest_state_root", "genesis_manifesto",
                                                       "genesis_params_root", "kerta_x25519_pubkey"};

bool excluded(ByteView key) {
  for (auto k : kExcluded)
    if (key.size() == k.size() && std::equal(k.begin(), k.end(), key.begin())) return true;
  return false;
}
}  // namespace

Bytes32 join_state_root(const Bytes32& account_root, const Bytes32& meta_digest) {
  crypto::Sha256Hasher h;
  h.update(kJoinTag).update(account_root).update(meta_digest);
  return h.finalize();
}

Result<Bytes32> StateDb::enforced_meta_digest() const {
  // The store's iterator yields keys in ascending byte order, which is the digest's order, so
  // entries are hashed as they stream by, never copied or sorted. The entry count stands
  // before the entries in the hashed text: one pass over a snapshot counts, a second over the
  // same snapshot hashes.
  auto& m = *impl_;
  const rocksdb::Snapshot* snap = m.db->GetSnapshot();
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  auto release = [&] { m.db->ReleaseSnapshot(snap); };
  std::uint64_t n = 0;
  {
    std::unique_ptr<rocksdb::Iterator> it(m.db->NewIterator(ro, m.cf(Tree::meta)));
    for (it->SeekToFirst(); it->Valid(); it->Next())
      if (!excluded(view(it->key()))) ++n;
    if (!it->status().ok()) {
      release();
      return fail(storage("state-root meta scan: " + it->status().ToString()));
    }
  }
  crypto::Sha256Hasher h;
  h.update(kMetaTag).update(be64(n));
  {
    std::unique_ptr<rocksdb::Iterator> it(m.db->NewIterator(ro, m.cf(Tree::meta)));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto k = view(it->key());
      if (excluded(k)) continue;
      auto v = view(it->value());
      h.update(be64(k.size())).update(k).update(be64(v.size())).update(v);
    }
    if (!it->status().ok()) {
      release();
      return fail(storage("state-root meta scan: " + it->status().ToString()));
    }
  }
  release();
  return h.finalize();
}

Result<Bytes32> StateDb::account_root() {
  auto& m = *impl_;
  PoisonMutex::Guard g(m.account_tree_mu);
  if (g.poisoned()) return fail(storage("account_tree mutex poisoned"));
  if (m.tree) {
    // Only the accounts written since the last computation are read and rehashed.
    std::vector<Bytes32> dirty(m.dirty_accounts.begin(), m.dirty_accounts.end());
    m.dirty_accounts.clear();
    bool rebuild = false;
    for (const auto& id : dirty) {
      auto a = get_account(AccountId{id});
      if (!a) {
        m.tree.reset();
        m.dirty_accounts.clear();
        return fail(a.error());
      }
      if (!*a) {
        // The account was removed (or never committed): its leaf cannot be taken out by id
        // alone here, so the tree is rebuilt from what is stored.
        rebuild = true;
        break;
      }
      upsert_account(*m.tree, **a);
    }
    if (!rebuild) return m.tree->root();
    m.tree.reset();
    m.dirty_accounts.clear();
    auto all = TESMIR_TRY(iter_all_accounts());
    m.tree = account_state_tree(all);
    return m.tree->root();
  }
  auto all = TESMIR_TRY(iter_all_accounts());
  state_tree::StateTree t;
  for (const auto& a : all) upsert_account(t, a);
  m.tree = std::move(t);
  m.dirty_accounts.clear();
  return m.tree->root();
}

Result<Bytes32> StateDb::compute_state_root() {
  auto acc = TESMIR_TRY(account_root());
  auto meta = TESMIR_TRY(enforced_meta_digest());
  return join_state_root(acc, meta);
}

}  // namespace tesmir::state
