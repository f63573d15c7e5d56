/*
 * Stores relics as serialized text and keeps a holder index and an expiry index in step with each
 * write. A write goes record first, then holder entry, then expiry entry, and each step journals
 * its key before touching the tree. Listing by holder runs the other way: ids are scanned from the
 * index, then each record is loaded by id. The first step that fails ends the call with its error.
 */
#include "state/stores/relic_records.hpp"

#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {

Bytes holder_key(std::string_view holder, const Bytes32& id) {
  Bytes k(holder.begin(), holder.end());
  k.push_back(':');
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

Bytes expiry_key(std::uint64_t expiry_at, const Bytes32& id) {
  const auto be = stores::be64_bytes(expiry_at);
  Bytes k(be.begin(), be.end());
  k.insert(k.end(), id.begin(), id.end());
  return k;
}

bool is_live(const records::RelicStatus& s) { return std::holds_alternative<records::relic_status::Live>(s); }
// Statuses for which put_relic removes the holder entry; a status that is neither live nor named
// here leaves the entry as it stands.
bool leaves_holder_index(const records::RelicStatus& s) {
  return std::holds_alternative<records::relic_status::Expired>(s) ||
         std::holds_alternative<records::relic_status::Melted>(s) ||
         std::holds_alternative<records::relic_status::TerminalStub>(s);
}

// A journal failure returns before the tree is touched, so no insert goes through without its
// journal entry.
Result<void> journaled_insert(StateDb& db, Tree t, ByteView key, ByteView value) {
  if (auto j = db.record_write(t, key); !j) return j;
  return db.insert(t, key, value);
}
Result<void> journaled_erase(StateDb& db, Tree t, ByteView key) {
  if (auto j = db.record_write(t, key); !j) return j;
  return db.remove(t, key);
}

}  // namespace

Result<std::optional<records::RelicRecord>> get_relic(const StateDb& db, const Bytes32& relic_id) {
  auto raw = db.get(Tree::relics, relic_id);
  if (!raw) return fail(raw.error());
  // A missing row is a success holding an empty optional; errors are kept for store failures and
  // unreadable values.
  if (!*raw) return std::optional<records::RelicRecord>{};
  auto rec = records::RelicRecord::deserialize(**raw);
  if (!rec) return fail(TesmirError::Storage(ErrorText(rec.error().to_string())));
  return std::optional<records::RelicRecord>(std::move(*rec));
}

Result<void> put_relic(StateDb& db, const records::RelicRecord& relic) {
  const Bytes32& id = relic.relic_id;
  if (auto j = db.record_write(Tree::relics, id); !j) return j;
  const std::string doc = relic.serialize();
  if (auto w = db.insert(Tree::relics, id, stores::bytes_of(doc)); !w) return w;
  // Without a holder the key would be just ":" and the id, an entry under nobody, so the index is
  // left alone.
  if (!relic.holder.empty()) {
    const Bytes hk = holder_key(relic.holder, id);
    if (is_live(relic.status)) {
      if (auto w = journaled_insert(db, Tree::relic_holder_index, hk, id); !w) return w;
    } else if (leaves_holder_index(relic.status)) {
      if (auto w = journaled_erase(db, Tree::relic_holder_index, hk); !w) return w;
    }
  }
  const Bytes ek = expiry_key(relic.expiry_at, id);
  // An expiry of 0 is not filed; its key would start with eight zero bytes and sort ahead of every
  // real expiry.
  if (is_live(relic.status) && relic.expiry_at != 0) return journaled_insert(db, Tree::relic_expiry_index, ek, ByteView{});
  return journaled_erase(db, Tree::relic_expiry_index, ek);
}

Result<void> unindex_relic_holder(StateDb& db, std::string_view holder, const Bytes32& relic_id) {
  return journaled_erase(db, Tree::relic_holder_index, holder_key(holder, relic_id));
}

Result<std::vector<records::RelicRecord>> relics_by_holder(const StateDb& db, std::string_view holder) {
  std::string prefix(holder);
  prefix.push_back(':');
  std::vector<Bytes32> ids;
  auto r = db.scan_prefix(Tree::relic_holder_index, stores::bytes_of(prefix), [&](ByteView, ByteView v) {
    if (v.size() == 32) {
      Bytes32 id{};
      std::copy(v.begin(), v.end(), id.begin());
      ids.push_back(id);
    }
    return true;
  });
  if (!r) return fail(r.error());
  std::vector<records::RelicRecord> out;
  for (const Bytes32& id : ids) {
    auto rec = get_relic(db, id);
    if (!rec) return fail(rec.error());
    // An index entry whose record is gone is skipped, while an unreadable record fails the whole
    // listing.
    if (*rec) out.push_back(std::move(**rec));
  }
  return out;
}

}  // namespace tesmir::state
