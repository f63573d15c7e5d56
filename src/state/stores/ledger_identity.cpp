/*
 * Stores ledger entries and promise chains by id, along with two lists of entry ids, one per
 * promise and one per wallet. Storing an entry also extends its promise's list, whereas the wallet
 * list grows only through a separate append. Reading a wallet's entries follows its list back to
 * the stored entries and orders them by time.
 */
#include "state/stores/ledger_identity.hpp"

#include <algorithm>

#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
// Binds one tree to one codec, so the two id lists share a record type yet stay in separate trees.
template <Tree T, class C>
struct Spec : SpecDefaults {
  static constexpr Tree tree = T;
  using Codec = C;
};
using Entries = IdStore<Spec<Tree::ledger_entries, BinaryCodec<records::LedgerEntryRecord>>>;
using PromiseIndex = IdStore<Spec<Tree::ledger_promise_index, BinaryCodec<records::EntryIdList>>>;
using PromiseChains = IdStore<Spec<Tree::promise_chains, BinaryCodec<records::PromiseChainRecord>>>;
using IdentityIndex = JournaledStore<Spec<Tree::identity_index, BinaryCodec<records::EntryIdList>>>;
}  // namespace

Result<void> put_ledger_entry(StateDb& db, const records::LedgerEntryRecord& entry) {
  if (auto w = Entries::put(db, entry.entry_id, entry); !w) return w;
  if (!entry.promise_id) return {};
  const Bytes32& promise = *entry.promise_id;
  // Read raw so that a store error returns here, while an undecodable row falls through to a fresh
  // list.
  auto raw = PromiseIndex::get_raw(db, promise);
  if (!raw) return fail(raw.error());
  records::EntryIdList ids;
  if (*raw)
    if (auto old = records::decode_entry_id_list(**raw)) ids = std::move(*old);
  ids.push_back(entry.entry_id);
  return PromiseIndex::put(db, promise, ids);
}

Result<std::optional<records::LedgerEntryRecord>> get_ledger_entry(const StateDb& db, const Bytes32& entry_id) {
  return Entries::get(db, entry_id);
}

Result<bool> has_ledger_entry(const StateDb& db, const Bytes32& entry_id) { return Entries::contains(db, entry_id); }

Result<std::optional<records::EntryIdList>> get_ledger_promise_index(const StateDb& db, const Bytes32& promise_id) {
  return PromiseIndex::get(db, promise_id);
}

Result<void> put_promise_chain(StateDb& db, const records::PromiseChainRecord& chain) {
  return PromiseChains::put(db, chain.promise_id, chain);
}
Result<std::optional<records::PromiseChainRecord>> get_promise_chain(const StateDb& db, const Bytes32& promise_id) {
  return PromiseChains::get(db, promise_id);
}

Result<void> append_identity_index(StateDb& db, ByteView wallet, const Bytes32& entry_id) {
  // This read decodes, so a bad list returns before the put and the stored row stays as it was.
  auto cur = IdentityIndex::get(db, wallet);
  if (!cur) return fail(cur.error());
  records::EntryIdList ids = *cur ? std::move(**cur) : records::EntryIdList{};
  ids.push_back(entry_id);
  return IdentityIndex::put(db, wallet, ids);
}

Result<std::vector<records::LedgerEntryRecord>> list_identity_entries(const StateDb& db, ByteView wallet) {
  std::vector<records::LedgerEntryRecord> out;
  auto list = IdentityIndex::get(db, wallet);
  if (!list || !*list) return out;
  for (const auto& id : **list) {
    // Unlike a failed list read, a failed entry read ends the call with its error.
    auto e = Entries::get(db, id);
    if (!e) return fail(e.error());
    if (*e) out.push_back(std::move(**e));
  }
  // Equal times keep list order: A, B, C at 5, 3, 5 become B, A, C.
  std::stable_sort(out.begin(), out.end(),
                   [](const records::LedgerEntryRecord& a, const records::LedgerEntryRecord& b) {
                     return a.timestamp < b.timestamp;
                   });
  return out;
}

}  // namespace tesmir::state
