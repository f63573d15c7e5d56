// The kept account tree: the account state tree stored beside the rows, so that an open of
// the store takes it up instead of hashing every account again, after a clean stop and after
// a kill alike.
//
// A keep stores the tree's bytes as they stand at one instant and starts a new epoch of
// marks: from then on every write of an account row (by a bracket, a rollback, start-up
// recovery or a fixture) writes, in one batch with the row, the row's key under that epoch.
// The store recovers a prefix of its writes, so whatever a kill leaves, the stored tree plus
// the rows its epoch's marks name is the whole of what changed since the tree was taken: the
// open takes the tree and re-reads those rows at the first root. A later keep replaces the
// tree and drops the older epochs' marks in the same batch.
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/result.hpp"
#include "crypto/sha.hpp"
#include "state/db_impl.hpp"

namespace tesmir::state {

namespace {

// Under "p" the tree's bytes in pieces with an 8-byte index; under "k" the epoch whose marks
// they need, their length and SHA-256, and the tree's root; under "d" the marks, each the
// epoch (8 bytes) and the row's key. Outside the state root; read only by an open.
constexpr std::string_view kKeptTreeName = "account_tree_kept";
constexpr std::size_t kKeptPiece = 4u << 20;
const std::string kKeptRecord = "k";
// The record of the keep that held only for a store left exactly as it was kept.
const std::string kOldKeptRecord = "m";
const std::string kKeptPiecesFrom = "p", kKeptPiecesTo = "q";
const std::string kMarksFrom = "d", kMarksTo = "e";
// Rows marked in one epoch after which a keep is due: what an open after a kill re-reads.
constexpr std::size_t kKeepAfterMarks = 50'000;

std::uint64_t be64_at(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

void push_be64(std::string& out, std::uint64_t v) {
  const auto b = be64(v);
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string piece_key(std::uint64_t i) {
  std::string k = kKeptPiecesFrom;
  push_be64(k, i);
  return k;
}

std::string mark_key(std::uint64_t epoch, ByteView row_key) {
  std::string k = kMarksFrom;
  push_be64(k, epoch);
  k.append(reinterpret_cast<const char*>(row_key.data()), row_key.size());
  return k;
}

struct KeptRecord {
  std::uint64_t epoch = 0, size = 0;
  Bytes32 sha{}, root{};
};

std::string encode_record(const KeptRecord& k) {
  std::string out;
  push_be64(out, k.epoch);
  push_be64(out, k.size);
  out.append(reinterpret_cast<const char*>(k.sha.data()), 32);
  out.append(reinterpret_cast<const char*>(k.root.data()), 32);
  return out;
}

std::optional<KeptRecord> decode_record(std::string_view b) {
  if (b.size() != 16 + 64) return std::nullopt;
  KeptRecord k;
  k.epoch = be64_at(b.data());
  k.size = be64_at(b.data() + 8);
  std::copy_n(b.data() + 16, 32, reinterpret_cast<char*>(k.sha.data()));
  std::copy_n(b.data() + 48, 32, reinterpret_cast<char*>(k.root.data()));
  return k;
}

}  // namespace

StoreResult<void> StateDb::Impl::write_account_row(ByteView key, const ByteView* value) {
  if (auto e = injected(value ? StoreFault::Op::Put : StoreFault::Op::Remove, Tree::accounts, key)) return store_fail(*e);
  std::shared_lock k(kept_mu);
  const std::string row(reinterpret_cast<const char*>(key.data()), key.size());
  bool mark = false;
  if (kept_epoch) {
    std::lock_guard l(kept_marked_mu);
    mark = !kept_marked.contains(row);
  }
  rocksdb::WriteBatch batch;
  if (mark) batch.Put(kept_cf, mark_key(*kept_epoch, key), rocksdb::Slice());
  if (value) batch.Put(cf(Tree::accounts), slice(key), slice(*value));
  else batch.Delete(cf(Tree::accounts), slice(key));
  if (auto s = db->Write(rocksdb::WriteOptions(), &batch); !s.ok()) return store_fail(s);
  if (mark) {
    std::lock_guard l(kept_marked_mu);
    kept_marked.insert(row);
  }
  return {};
}

Result<bool> StateDb::keep_account_tree_for_restart() {
  auto& m = *impl_;
  {
    PoisonMutex::Guard g(m.undo_mu);
    if (g.poisoned()) return fail(storage("undo_log mutex poisoned"));
    if (m.undo_log) return fail(storage("refusing to keep the account tree while an atomic bracket is open"));
  }
  auto h = m.tree_by_name(std::string(kKeptTreeName));
  if (!h) return fail(storage(h.error()));
  std::vector<std::uint8_t> form;
  KeptRecord rec;
  {
    // No row is written from here until the next epoch has begun: the tree taken is the
    // rows' own, and every later write is marked in the epoch the record names.
    std::unique_lock k(m.kept_mu);
    rec.root = TESMIR_TRY(account_root());
    PoisonMutex::Guard g(m.account_tree_mu);
    if (g.poisoned()) return fail(storage("account_tree mutex poisoned"));
    // Only a tree that follows the rows leaf by leaf is worth keeping.
    if (!m.tree || !m.dirty_accounts.empty() || m.tree->root() != rec.root) return false;
    form = m.tree->kept_form();
    rec.epoch = m.kept_next_epoch++;
    m.kept_cf = *h;
    m.kept_epoch = rec.epoch;
    std::lock_guard l(m.kept_marked_mu);
    m.kept_marked.clear();
  }
  // Written while the rows move on: until this batch is in the store, the tree kept before
  // (if any) stands, and its epoch's marks include every mark of the new one.
  rec.size = form.size();
  rec.sha = crypto::sha256(form);
  rocksdb::WriteBatch batch;
  batch.DeleteRange(*h, kKeptPiecesFrom, kKeptPiecesTo);
  for (std::size_t at = 0, i = 0; at < form.size(); at += kKeptPiece, ++i) {
    const std::size_t n = std::min(kKeptPiece, form.size() - at);
    batch.Put(*h, piece_key(i), rocksdb::Slice(reinterpret_cast<const char*>(form.data() + at), n));
  }
  batch.DeleteRange(*h, mark_key(0, {}), mark_key(rec.epoch, {}));
  batch.Delete(*h, kOldKeptRecord);
  batch.Put(*h, kKeptRecord, encode_record(rec));
  rocksdb::WriteOptions synced;
  synced.sync = true;
  if (auto s = m.db->Write(synced, &batch); !s.ok()) return fail(storage("keeping the account tree: " + s.ToString()));
  return true;
}

Result<bool> StateDb::keep_account_tree_if_due() {
  auto& m = *impl_;
  {
    std::shared_lock k(m.kept_mu);
    if (m.kept_epoch) {
      std::lock_guard l(m.kept_marked_mu);
      if (m.kept_marked.size() < kKeepAfterMarks) return false;
    } else {
      // None stands: due as soon as there is a tree to keep.
      PoisonMutex::Guard g(m.account_tree_mu);
      if (g.poisoned() || !m.tree) return false;
    }
  }
  {
    PoisonMutex::Guard g(m.undo_mu);
    if (g.poisoned() || m.undo_log) return false;  // the next call keeps it
  }
  return keep_account_tree_for_restart();
}

Result<void> StateDb::take_kept_account_tree() {
  auto& m = *impl_;
  rocksdb::ColumnFamilyHandle* h = nullptr;
  {
    std::lock_guard l(m.other_trees_mu);
    for (auto* t : m.other_trees)
      if (t->GetName() == kKeptTreeName) h = t;
  }
  if (!h) return {};
  auto read_fail = [](const rocksdb::Status& s) { return fail(storage("reading the kept account tree: " + s.ToString())); };
  // Every epoch a mark was written under is below the next one.
  {
    std::unique_ptr<rocksdb::Iterator> it(m.db->NewIterator(rocksdb::ReadOptions(), h));
    it->SeekForPrev(kMarksTo);
    if (it->Valid() && it->key().starts_with(kMarksFrom) && it->key().size() >= 9)
      m.kept_next_epoch = std::max(m.kept_next_epoch, be64_at(it->key().data() + 1) + 1);
    if (!it->status().ok()) return read_fail(it->status());
  }
  std::string raw;
  auto s = m.db->Get(rocksdb::ReadOptions(), h, kKeptRecord, &raw);
  if (s.IsNotFound()) raw.clear();
  else if (!s.ok()) return read_fail(s);
  const auto rec = decode_record(raw);
  if (rec) m.kept_next_epoch = std::max(m.kept_next_epoch, rec->epoch + 1);
  std::optional<state_tree::StateTree> taken;
  std::vector<Bytes32> marked;
  std::unordered_set<std::string> marked_rows;
  if (rec) {
    Bytes form;
    form.reserve(rec->size);
    std::unique_ptr<rocksdb::Iterator> it(m.db->NewIterator(rocksdb::ReadOptions(), h));
    std::uint64_t next = 0;
    bool in_order = true;
    for (it->Seek(kKeptPiecesFrom); it->Valid() && it->key().compare(kKeptPiecesTo) < 0 && in_order; it->Next()) {
      in_order = it->key() == piece_key(next++) && form.size() + it->value().size() <= rec->size;
      if (in_order) form.insert(form.end(), it->value().data(), it->value().data() + it->value().size());
    }
    if (!it->status().ok()) return read_fail(it->status());
    if (in_order && form.size() == rec->size && crypto::sha256(form) == rec->sha) {
      taken = state_tree::StateTree::from_kept(form);
      if (taken && taken->root() != rec->root) taken.reset();
    }
    // The rows written since the tree was taken.
    const std::string from = mark_key(rec->epoch, {});
    for (it->Seek(from); taken && it->Valid() && it->key().compare(kMarksTo) < 0; it->Next()) {
      const auto key = it->key();
      marked_rows.emplace(key.data() + from.size(), key.size() - from.size());
      if (key.size() != from.size() + 32) {
        taken.reset();  // a row no account id names: only a build says what the tree holds
        break;
      }
      Bytes32 id;
      std::copy_n(key.data() + from.size(), 32, reinterpret_cast<char*>(id.data()));
      marked.push_back(id);
    }
    if (!it->status().ok()) return read_fail(it->status());
    if (!taken) spdlog::warn("[tesmir_state::db] the kept account tree does not read back; it is built again");
  }
  if (!taken) {
    // Nothing stands: the marks and pieces go, and rows are not marked until the next keep.
    rocksdb::WriteBatch drop;
    drop.DeleteRange(h, kKeptPiecesFrom, kKeptPiecesTo);
    drop.DeleteRange(h, kMarksFrom, kMarksTo);
    drop.Delete(h, kKeptRecord);
    drop.Delete(h, kOldKeptRecord);
    if (auto d = m.db->Write(rocksdb::WriteOptions(), &drop); !d.ok())
      return fail(storage("removing the kept account tree: " + d.ToString()));
    return {};
  }
  {
    std::unique_lock k(m.kept_mu);
    m.kept_cf = h;
    m.kept_epoch = rec->epoch;
    std::lock_guard l(m.kept_marked_mu);
    m.kept_marked = std::move(marked_rows);
  }
  PoisonMutex::Guard g(m.account_tree_mu);
  if (g.poisoned()) return fail(storage("account_tree mutex poisoned"));
  m.tree = std::move(taken);
  m.dirty_accounts.clear();
  m.dirty_accounts.insert(marked.begin(), marked.end());
  m.took_kept_tree = true;
  return {};
}

bool StateDb::took_kept_account_tree() const { return impl_->took_kept_tree; }

std::size_t StateDb::account_rows_marked_since_keep() const {
  std::lock_guard l(impl_->kept_marked_mu);
  return impl_->kept_marked.size();
}

}  // namespace tesmir::state
