/*
 * Stores ledger entries by id and keeps two lists of entry ids that point into them, one per
 * promise and one per wallet. Storing an entry extends its promise's list but leaves the wallet
 * list alone, so an entry counts towards an identity only after append_identity_index is called
 * for it. Identity reads go the other way: the wallet's list is loaded, its ids are resolved to
 * entries and sorted by time, and the newest one is judged against the verifier registry. No state
 * is held here; everything passes through the StateDb handed in.
 */
#include "state/stores/instruments/ledger_identity.hpp"

#include <algorithm>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::JournaledStore;
using stores::TreeSpec;
using stores::bytes_of;
using stores::text_of;
using stores::utf8_lossy;
using Entries = IdStore<TreeSpec<Tree::ledger_entries, BinaryCodec<records::LedgerEntryRecord>>>;
using PromiseIndex = IdStore<TreeSpec<Tree::ledger_promise_index, BinaryCodec<records::EntryIdList>>>;
using PromiseChains = IdStore<TreeSpec<Tree::promise_chains, BinaryCodec<records::PromiseChainRecord>>>;
using IdentityIndex = JournaledStore<TreeSpec<Tree::identity_index, BinaryCodec<records::EntryIdList>>>;
using AxiomConsents = JournaledStore<TreeSpec<Tree::axiom_consents, BinaryCodec<records::AxiomConsentRecord>>>;

// Decodes by hand so that two failures part: TESMIR_TRY returns a store error, while bytes that do
// not decode become an empty optional.
template <class Index>
Result<std::optional<records::EntryIdList>> listed_entries(const StateDb& db, ByteView key) {
  auto raw = TESMIR_TRY(Index::get_raw(db, key));
  if (!raw) return std::optional<records::EntryIdList>{};
  auto ids = records::decode_entry_id_list(*raw);
  if (!ids) return std::optional<records::EntryIdList>{};
  return std::optional<records::EntryIdList>(std::move(*ids));
}
}  // namespace

Result<void> put_ledger_entry(StateDb& db, const records::LedgerEntryRecord& entry) {
  // The entry goes first: if its write fails, the index is left untouched and gains no id without
  // an entry.
  if (auto w = Entries::put(db, entry.entry_id, entry); !w) return w;
  if (!entry.promise_id) return {};
  const Bytes32& promise = *entry.promise_id;
  // Raw bytes are read so that a row that does not decode can be replaced, while a store error
  // still returns here and leaves the row as it is.
  auto raw = TESMIR_TRY(PromiseIndex::get_raw(db, promise));
  records::EntryIdList ids;
  if (raw)
    if (auto old = records::decode_entry_id_list(*raw)) ids = std::move(*old);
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

Result<std::optional<records::EntryIdList>> listed_promise_entries(const StateDb& db, const Bytes32& promise_id) {
  return listed_entries<PromiseIndex>(db, promise_id);
}
Result<std::optional<records::EntryIdList>> listed_identity_entries(const StateDb& db, ByteView wallet) {
  return listed_entries<IdentityIndex>(db, wallet);
}

Result<std::optional<records::AxiomConsentRecord>> get_axiom_consent(const StateDb& db, ByteView key) {
  return AxiomConsents::get(db, key);
}

Result<void> put_promise_chain(StateDb& db, const records::PromiseChainRecord& chain) {
  return PromiseChains::put(db, chain.promise_id, chain);
}
Result<std::optional<records::PromiseChainRecord>> get_promise_chain(const StateDb& db, const Bytes32& promise_id) {
  return PromiseChains::get(db, promise_id);
}

// Reads through the codec, unlike put_ledger_entry, so a bad row stops the append before the put.
// Appending A to [A, B] gives [A, B, A]; that order later settles ties between equal timestamps.
Result<void> append_identity_index(StateDb& db, ByteView wallet, const Bytes32& entry_id) {
  auto cur = TESMIR_TRY(IdentityIndex::get(db, wallet));
  records::EntryIdList ids = cur ? std::move(*cur) : records::EntryIdList{};
  ids.push_back(entry_id);
  return IdentityIndex::put(db, wallet, ids);
}

Result<std::vector<records::LedgerEntryRecord>> list_identity_entries(const StateDb& db, ByteView wallet) {
  std::vector<records::LedgerEntryRecord> out;
  // A list that does not decode names no entry; one the store cannot read is its error, never
  // "no identity" (a sender refused as unverified on this node alone).
  const StoreFaultMark mark;
  // Kept out of TESMIR_TRY because only a failure that moved the mark is returned. The mark has to
  // be set before this read to tell the two apart.
  auto list = IdentityIndex::get(db, wallet);
  if (!list && mark.moved()) return fail(std::move(list.error()));
  if (!list || !*list) return out;
  for (const auto& id : **list) {
    // An id listed twice yields its entry twice, and one entry the store cannot read fails the
    // whole list.
    auto e = TESMIR_TRY(Entries::get(db, id));
    if (e) out.push_back(std::move(*e));
  }
  // Stability matters to get_verified_identity, which takes the last element: A, B, C at times 5,
  // 3, 5 become B, A, C, so the later listed C wins the tie.
  std::stable_sort(out.begin(), out.end(),
                   [](const records::LedgerEntryRecord& a, const records::LedgerEntryRecord& b) {
                     return a.timestamp < b.timestamp;
                   });
  return out;
}

namespace {
constexpr std::string_view kVerifiedType = "IdentityVerified";

// The pointer refers into `doc` and is valid only as long as it lives. A member of another type
// gives null, just as a missing one does.
const std::string* string_member(const json::Value& doc, std::string_view name) {
  const json::Value* m = doc.find(name);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Whether the entry's author is an active bonded verifier: its account (BLAKE3 of the key)
// in Base58 is its verifier-registry key.
Result<bool> author_is_active_verifier(const StateDb& db, const records::LedgerEntryRecord& e) {
  const AccountId author{crypto::blake3(e.author_pubkey)};
  const std::string wallet = author.to_b58();
  auto v = TESMIR_TRY(get_verifier(db, bytes_of(wallet)));
  // An author without a registry row gives false, not an error; only a failed registry read is
  // passed on.
  return v && records::is_active(*v);
}
}  // namespace

// Only the newest entry counts. With an "IdentityVerified" entry at 100 and one of another type at
// 200, the view describes the second and `verified` stays false.
Result<std::optional<VerifiedIdentity>> get_verified_identity(const StateDb& db, ByteView wallet, std::uint64_t now) {
  auto entries = TESMIR_TRY(list_identity_entries(db, wallet));
  if (entries.empty()) return std::optional<VerifiedIdentity>{};
  const records::LedgerEntryRecord& e = entries.back();

  VerifiedIdentity id;
  id.wallet = std::string(text_of(wallet));
  id.issuer_wallet = crypto::hex_encode(e.author_pubkey);
  id.entry_id = e.entry_id;
  id.issued_at = e.timestamp;
  auto doc = json::parse(utf8_lossy(e.content_summary));
  if (doc && doc->is_object()) {
    if (const auto* s = string_member(*doc, "display")) id.display_name = *s;
    if (const auto* s = string_member(*doc, "code")) id.badge_code = *s;
    if (const auto* s = string_member(*doc, "color")) id.badge_color = *s;
    if (const auto* s = string_member(*doc, "notes")) id.issuer_notes = *s;
    // A zero, a string or a negative number leaves `expires_at` absent, which the check below
    // treats as unexpired.
    const json::Value* exp = doc->find("expires");
    if (exp && exp->is_u64() && exp->as_u64() != 0) id.expires_at = exp->as_u64();
  }
  // The bound is inclusive: an expiry of 500 still holds at `now` 500 and fails at 501.
  const bool unexpired = !id.expires_at || *id.expires_at >= now;
  // The registry is read only once type and expiry pass, so a registry error cannot fail the view
  // of an entry that is already ruled out.
  if (e.entry_type == kVerifiedType && unexpired) {
    auto author = TESMIR_TRY(author_is_active_verifier(db, e));
    id.verified = author;
  }
  return std::optional(std::move(id));
}

}  // namespace tesmir::state
