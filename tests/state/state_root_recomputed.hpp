#pragma once
// The state root computed from nothing, for checking the shortcuts the store takes: every
// stored account upserted one by one into a new tree, joined with the digest of the meta
// tree's text laid out whole from a scan of the store. Also a counter of the account rows
// the store hands out, by point read or walk.
#include <atomic>
#include <map>
#include <memory>
#include <string_view>

#include "crypto/sha.hpp"
#include "state/account_leaf.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"

namespace tesmir::state::recomputed {

// The text the enforced-meta digest hashes, laid out from the covered entries in key order.
inline Bytes meta_text(const std::map<Bytes, Bytes>& entries) {
  const std::string_view tag = "tesmir.enforced-meta-digest.v1";
  Bytes text(tag.begin(), tag.end());
  auto be = [&](std::uint64_t n) {
    for (int i = 7; i >= 0; --i) text.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  be(entries.size());
  for (const auto& [k, val] : entries) {
    be(k.size());
    text.insert(text.end(), k.begin(), k.end());
    be(val.size());
    text.insert(text.end(), val.begin(), val.end());
  }
  return text;
}

inline bool excluded(const Bytes& k) {
  const std::string_view s(reinterpret_cast<const char*>(k.data()), k.size());
  return s == "latest_state_root" || s == "genesis_manifesto" || s == "genesis_params_root" ||
         s == "kerta_x25519_pubkey";
}

inline Bytes32 meta_digest(const StateDb& db) {
  std::map<Bytes, Bytes> covered;
  const auto rows = db.scan_prefix_collect(Tree::meta, ByteView{}).value();
  for (const auto& [k, val] : rows)
    if (!excluded(k)) covered.emplace(k, val);
  return crypto::sha256(meta_text(covered));
}

inline Bytes32 state_root(const StateDb& db) {
  return join_state_root(account_state_tree(db.iter_all_accounts().value()).root(), meta_digest(db));
}

struct AccountReads {
  std::shared_ptr<std::atomic<std::size_t>> n = std::make_shared<std::atomic<std::size_t>>(0);
  explicit AccountReads(StateDb& db) {
    db.set_store_fault(StoreFault({}, [n = n](Tree t, ByteView) -> std::optional<std::string> {
      if (t == Tree::accounts) ++*n;
      return std::nullopt;
    }));
  }
  std::size_t take() { return n->exchange(0); }
};

}  // namespace tesmir::state::recomputed
