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

void append_be64(Bytes& out, std::uint64_t v) {
  const auto b = be64(v);
  out.insert(out.end(), b.begin(), b.end());
}
}  // namespace

bool meta_key_in_digest(ByteView key) {
  for (auto k : kExcluded)
    if (key.size() == k.size() && std::equal(k.begin(), k.end(), key.begin())) return false;
  return true;
}

Bytes32 join_state_root(const Bytes32& account_root, const Bytes32& meta_digest) {
  crypto::Sha256Hasher h;
  h.update(kJoinTag).update(account_root).update(meta_digest);
  return h.finalize();
}

void MetaMirror::put(ByteView key, ByteView value) {
  digest.reset();
  auto [it, added] = entries.try_emplace(Bytes(key.begin(), key.end()));
  Entry& e = it->second;
  // A value of unchanged length is patched where it stands; anything else moves what follows.
  if (!added && text_valid && e.value.size() == value.size())
    std::copy(value.begin(), value.end(), text.begin() + static_cast<std::ptrdiff_t>(e.offset));
  else
    text_valid = false;
  e.value.assign(value.begin(), value.end());
}

void MetaMirror::remove(ByteView key) {
  auto it = entries.find(Bytes(key.begin(), key.end()));
  if (it == entries.end()) return;
  entries.erase(it);
  digest.reset();
  text_valid = false;
}

const Bytes32& MetaMirror::compute() {
  if (digest) return *digest;
  if (!text_valid) {
    // The hashed text: the tag, the entry count, then each entry's key and value, each with
    // its length, in ascending byte order of the keys.
    text.assign(kMetaTag.begin(), kMetaTag.end());
    append_be64(text, entries.size());
    for (auto& [k, e] : entries) {
      append_be64(text, k.size());
      text.insert(text.end(), k.begin(), k.end());
      append_be64(text, e.value.size());
      e.offset = text.size();
      text.insert(text.end(), e.value.begin(), e.value.end());
    }
    text_valid = true;
  }
  digest = crypto::sha256(text);
  return *digest;
}

Result<Bytes32> StateDb::enforced_meta_digest() const {
  auto& m = *impl_;
  std::lock_guard l(m.meta_mu);
  if (!m.meta_mirror) {
    // The store's iterator yields keys in ascending byte order, the digest's order. Writers of
    // the tree wait on meta_mu meanwhile, so the copy is the tree as it stands.
    MetaMirror mirror;
    std::unique_ptr<rocksdb::Iterator> it(m.db->NewIterator(rocksdb::ReadOptions(), m.cf(Tree::meta)));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto k = view(it->key());
      if (!meta_key_in_digest(k)) continue;
      auto v = view(it->value());
      mirror.entries.try_emplace(Bytes(k.begin(), k.end()), MetaMirror::Entry{Bytes(v.begin(), v.end()), 0});
    }
    if (!it->status().ok()) return fail(storage("state-root meta scan: " + it->status().ToString()));
    m.meta_mirror = std::move(mirror);
  }
  return m.meta_mirror->compute();
}

void StateDb::set_parallel(ParallelFor parallel) { impl_->parallel = parallel ? std::move(parallel) : serial_for; }

Result<Bytes32> StateDb::account_root() {
  auto& m = *impl_;
  PoisonMutex::Guard g(m.account_tree_mu);
  if (g.poisoned()) return fail(storage("account_tree mutex poisoned"));
  if (m.tree) {
    // Only the accounts written since the last computation are read and rehashed.
    std::vector<Bytes32> dirty(m.dirty_accounts.begin(), m.dirty_accounts.end());
    m.dirty_accounts.clear();
    bool rebuild = false;
    std::vector<state_tree::Leaf> held;  // accounts the tree already has a leaf for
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
      const state_tree::Leaf leaf{state_tree::account_key(AccountId{id}), account_leaf(**a)};
      if (m.tree->get(leaf.key)) held.push_back(leaf);
      else m.tree->set(leaf.key, leaf.value);
    }
    if (!rebuild) {
      if (!m.tree->update_existing(held, m.parallel))
        for (const auto& l : held) m.tree->set(l.key, l.value);
      return m.tree->root();
    }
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
  // The two halves read different trees under different locks: they run side by side.
  std::optional<Result<Bytes32>> acc, meta;
  impl_->parallel(2, [&](std::size_t i) {
    if (i == 0) acc.emplace(account_root());
    else meta.emplace(enforced_meta_digest());
  });
  if (!*acc) return fail(acc->error());
  if (!*meta) return fail(meta->error());
  return join_state_root(**acc, **meta);
}

}  // namespace tesmir::state
