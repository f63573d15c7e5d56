// The saved account tree: the account state tree stored beside the rows, so that an open of
// the store takes it up instead of hashing every account again, after a clean stop and after
// a kill alike.
//
// A save stores the tree's bytes as they stand at one instant and starts a new epoch of
// marks: from then on every write of an account row (by a bracket, a rollback, start-up
// recovery or a fixture) writes, in one batch with the row, the row's key under that epoch.
// The store recovers a prefix of its writes, so whatever a kill leaves, the stored tree plus
// the rows its epoch's marks name is the whole of what changed since the tree was taken: the
// open takes the tree and re-reads those rows at the first root. A later save replaces the
// tree and drops the older epochs' marks in the same batch.
#include <rocksdb/iterator.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/write_batch.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/result.hpp"
#include "crypto/sha.hpp"
#include "state/db_impl.hpp"
#include "state/store_texts.hpp"

namespace tesmir::state {

namespace {

// Under "p" the tree's bytes in pieces, each keyed by its save's epoch and an index (8 bytes
// each); under "k" the epoch of the save that stands (whose pieces and marks it needs), the
// bytes' length and SHA-256, and the tree's root; under "d" the marks, each the epoch (8
// bytes) and the row's key. Outside the state root; read only by an open.
constexpr std::string_view kSavedTreeName = "account_tree_kept";
// A piece is what a save holds of the tree's bytes at a time, as it writes them and as an open
// reads them back (an open takes pieces of any size).
constexpr std::size_t kSavedPiece = 1u << 20;
const std::string kSavedRecord = "k";
// Where binaries from before the marks kept their record (one that held only for a store
// left exactly as it was saved).
const std::string kOldSavedRecord = "m";
const std::string kSavedPiecesFrom = "p", kSavedPiecesTo = "q";
const std::string kMarksFrom = "d", kMarksTo = "e";
// The table file a save's pieces are laid out in before the store takes it in; one left by a
// kill is removed by the next open.
constexpr std::string_view kSavedTreeFile = "account-tree-kept.sst";
std::uint64_t be64_at(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

void push_be64(std::string& out, std::uint64_t v) {
  const auto b = be64(v);
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string piece_key(std::uint64_t epoch, std::uint64_t i) {
  std::string k = kSavedPiecesFrom;
  push_be64(k, epoch);
  push_be64(k, i);
  return k;
}

std::string mark_key(std::uint64_t epoch, ByteView row_key) {
  std::string k = kMarksFrom;
  push_be64(k, epoch);
  k.append(reinterpret_cast<const char*>(row_key.data()), row_key.size());
  return k;
}

struct SavedRecord {
  std::uint64_t epoch = 0, size = 0;
  Bytes32 sha{}, root{};
};

std::string encode_saved(const SavedRecord& k) {
  std::string out;
  push_be64(out, k.epoch);
  push_be64(out, k.size);
  out.append(reinterpret_cast<const char*>(k.sha.data()), 32);
  out.append(reinterpret_cast<const char*>(k.root.data()), 32);
  return out;
}

std::optional<SavedRecord> decode_saved(std::string_view b) {
  if (b.size() != 16 + 64) return std::nullopt;
  SavedRecord k;
  k.epoch = be64_at(b.data());
  k.size = be64_at(b.data() + 8);
  std::copy_n(b.data() + 16, 32, reinterpret_cast<char*>(k.sha.data()));
  std::copy_n(b.data() + 48, 32, reinterpret_cast<char*>(k.root.data()));
  return k;
}

}  // namespace

StoreResult<void> StateDb::Impl::write_account_row(ByteView key, const ByteView* value) {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  if (auto e = injected(value ? StoreFault::Op::Put : StoreFault::Op::Remove, Tree::accounts, key)) return store_fail(*e);
  std::shared_lock k(saved_mu);
  const std::string row(reinterpret_cast<const char*>(key.data()), key.size());
  bool mark = false;
  if (saved_epoch) {
    std::lock_guard l(saved_marked_mu);
    mark = !saved_marked.contains(row);
  }
  rocksdb::WriteBatch batch;
  if (mark) batch.Put(saved_cf, mark_key(*saved_epoch, key), rocksdb::Slice());
  if (value) batch.Put(cf(Tree::accounts), slice(key), slice(*value));
  else batch.Delete(cf(Tree::accounts), slice(key));
  // The balance cache's copy of the row is not handed out from before the write until the
  // store is done with it, taken or not.
  struct Written {
    BalanceCache& cache;
    ByteView key;
    ~Written() { cache.written(key.data(), key.size()); }
  };
  balance_cache.writing(key.data(), key.size());
  const Written written{balance_cache, key};
  if (auto s = store()->Write(rocksdb::WriteOptions(), &batch); !s.ok()) return store_fail(s);
  if (mark) {
    std::lock_guard l(saved_marked_mu);
    saved_marked.insert(row);
  }
  return {};
}

namespace {

// Takes the tree as the rows stand and starts the next epoch of marks; the caller holds
// `saved_write_mu`. With `if_due`, only when a save is due; with `defer`, an open bracket
// only defers it.
Result<bool> begin_save(StateDb& db, StateDb::Impl& m, bool if_due, bool defer, bool borrow = false) {
  {
    PoisonMutex::Guard g(m.undo_mu);
    if (g.poisoned()) return fail(storage("undo_log mutex poisoned"));
    if (m.undo_log) {
      if (defer) return false;  // the next call saves it
      return fail(storage("refusing to keep the account tree while an atomic bracket is open"));
    }
  }
  if (if_due) {
    std::shared_lock k(m.saved_mu);
    if (m.saved_epoch) {
      std::lock_guard l(m.saved_marked_mu);
      if (m.saved_marked.size() < m.save_after_marks.load()) return false;
    } else {
      // None stands: due as soon as there is a tree to save.
      PoisonMutex::Guard g(m.account_tree_mu);
      if (g.poisoned() || !m.tree) return false;
    }
  }
  // The handle the save names is this store's until a reopen, which lets a begun save go.
  const StoreUse u(m);
  if (!u) return fail(StateDb::Impl::closed_error());
  auto h = m.tree_by_name(std::string(kSavedTreeName));
  if (!h) return fail(storage(h.error()));
  // No row is written from here until the next epoch has begun: the tree taken is the rows'
  // own, and every later write is marked in the epoch the save names.
  std::unique_lock k(m.saved_mu);
  const Bytes32 root = TESMIR_TRY(db.account_root());
  PoisonMutex::Guard g(m.account_tree_mu);
  if (g.poisoned()) return fail(storage("account_tree mutex poisoned"));
  // Only a tree that follows the rows leaf by leaf is worth saving.
  if (!m.tree || !m.dirty_accounts.empty() || m.tree->root() != root) return false;
  // A copy of the tree as it stands for a save written beside the caller: it shares the
  // tree's nodes (a pointer a chunk), and the writes that follow hold twice only the chunks
  // they write until the save lets go of it. One the caller writes itself reads the tree in
  // place.
  StateDb::Impl::PendingSave p;
  if (borrow) p.live = &*m.tree;
  else p.tree = *m.tree;
  p.epoch = m.saved_next_epoch++;
  p.root = root;
  p.cf = *h;
  m.saved_cf = *h;
  m.saved_epoch = p.epoch;
  {
    std::lock_guard l(m.saved_marked_mu);
    m.saved_marked.clear();
  }
  std::lock_guard l(m.saved_pending_mu);
  m.saved_pending = std::move(p);
  return true;
}

// Writes the waiting save, if any; the caller holds `saved_write_mu`.
Result<bool> write_save(StateDb::Impl& m) {
  const StoreUse u(m);
  if (!u) return fail(StateDb::Impl::closed_error());
  std::optional<StateDb::Impl::PendingSave> p;
  {
    std::lock_guard l(m.saved_pending_mu);
    p.swap(m.saved_pending);
  }
  if (!p) return false;
  SavedRecord rec;
  rec.epoch = p->epoch;
  rec.root = p->root;
  rocksdb::ColumnFamilyHandle* h = p->cf;
  // A tree read in place is read while no row is written and nothing rehashes it, and only
  // while it is still the one the save began with, unchanged.
  std::unique_lock<std::shared_mutex> still;
  std::optional<PoisonMutex::Guard> held;
  const state_tree::StateTree* tree = p->tree ? &*p->tree : p->live;
  if (p->live) {
    still = std::unique_lock(m.saved_mu);
    held.emplace(m.account_tree_mu);
    if (held->poisoned()) return fail(storage("account_tree mutex poisoned"));
    if (!m.tree || &*m.tree != p->live || !m.dirty_accounts.empty() || m.tree->root() != p->root) return false;
  }
  // The tree's bytes go to the table file a piece at a time as they are laid out, their
  // length and digest counted on the way: the tree is never held twice over as bytes.
  auto failed = [&m](const std::string& what) {
    ++m.saved_failures;
    ++m.saved_failures_in_a_row;
    return fail(store_fault("keeping the account tree: " + what));
  };
  // The pieces first, under their own epoch (the record before this one names only its own),
  // in a table file that the store takes in whole: neither its log nor its memtables see them,
  // so the rows' writes never wait behind the tree. Written through the log, the tree's bytes
  // outgrew the memory and log bounds of every tree together and forced them all out at once.
  if (!tree->empty()) {
    const std::string file = (m.dir / kSavedTreeFile).string();
    std::error_code ec;
    std::filesystem::remove(file, ec);
    rocksdb::Options o;
    o.env = m.store()->GetEnv();
    o.compression = rocksdb::kNoCompression;
    rocksdb::SstFileWriter w(rocksdb::EnvOptions(), o, h);
    auto s = w.Open(file);
    crypto::Sha256Hasher sha;
    std::uint64_t i = 0;
    tree->saved_form(kSavedPiece, [&](std::span<const std::uint8_t> piece) {
      sha.update(piece);
      rec.size += piece.size();
      if (s.ok())
        s = w.Put(piece_key(rec.epoch, i++), rocksdb::Slice(reinterpret_cast<const char*>(piece.data()), piece.size()));
    });
    rec.sha = sha.finalize();
    if (s.ok()) s = w.Finish();
    if (s.ok()) {
      rocksdb::IngestExternalFileOptions in;
      in.move_files = true;
      in.write_global_seqno = false;
      s = m.store()->IngestExternalFile(h, {file}, in);
    }
    if (!s.ok()) {
      std::filesystem::remove(file, ec);
      return failed(s.ToString());
    }
  } else {
    rec.sha = crypto::sha256(std::span<const std::uint8_t>{});
  }
  p.reset();
  // Between the tree's pieces and the record that names them: a kill or a store error here
  // leaves the save before this one (or none) standing, with every mark since it.
  if (auto e = m.injected(StoreFault::Op::Batch, std::nullopt, view(kSavedTreeName))) return failed(*e);
  rocksdb::WriteBatch batch;
  batch.DeleteRange(h, piece_key(0, 0), piece_key(rec.epoch, 0));
  batch.DeleteRange(h, mark_key(0, {}), mark_key(rec.epoch, {}));
  // Found at its open by a binary from before the marks, this record makes it drop every
  // piece (it cannot read it): rows such a binary writes are never marked, and the next open
  // here then finds no tree to take and builds one.
  batch.Put(h, kOldSavedRecord, rocksdb::Slice());
  batch.Put(h, kSavedRecord, encode_saved(rec));
  rocksdb::WriteOptions synced;
  synced.sync = true;
  if (auto s = m.store()->Write(synced, &batch); !s.ok()) return failed(s.ToString());
  m.saved_failures_in_a_row = 0;
  m.saved_stored_epoch = rec.epoch;
  return true;
}

}  // namespace

namespace {
// A save is a write of the store's own, and a large one: none is begun below the disk's floor,
// nor on a store that stopped taking writes (its table ingest would not be refused in line with
// the writes that were).
std::optional<std::string> save_refused_for_disk(StateDb& db, StateDb::Impl& m) {
  if (auto full = m.disk_full_now()) return full;
  if (db.writes_stopped()) return store_message<StoreText::StoreWritesStopped>(db.write_stop_text());
  return std::nullopt;
}
}  // namespace

Result<bool> StateDb::save_account_tree_for_restart() {
  auto& m = *impl_;
  if (auto refused = save_refused_for_disk(*this, m)) return fail(store_fault(*refused));
  // After any save being written; one begun and not yet written gives way to this one.
  std::lock_guard w(m.saved_write_mu);
  {
    std::lock_guard l(m.saved_pending_mu);
    m.saved_pending.reset();
  }
  if (!TESMIR_TRY(begin_save(*this, m, false, false, true))) return false;
  return write_save(m);
}

Result<bool> StateDb::begin_account_tree_save(bool only_when_due) {
  auto& m = *impl_;
  // Not begun now, so not failed: the next call after the disk has room begins it.
  if (save_refused_for_disk(*this, m)) return false;
  std::unique_lock w(m.saved_write_mu, std::try_to_lock);
  if (!w) return false;  // one is being written
  {
    std::lock_guard l(m.saved_pending_mu);
    if (m.saved_pending) return false;
  }
  auto begun = begin_save(*this, m, only_when_due, true);
  if (!begun) {
    ++m.saved_failures;
    ++m.saved_failures_in_a_row;
  }
  return begun;
}

Result<bool> StateDb::write_account_tree_save() {
  auto& m = *impl_;
  if (auto refused = save_refused_for_disk(*this, m)) {
    std::lock_guard w(m.saved_write_mu);
    std::lock_guard l(m.saved_pending_mu);
    if (!m.saved_pending) return false;
    m.saved_pending.reset();
    ++m.saved_failures;
    ++m.saved_failures_in_a_row;
    return fail(store_fault(*refused));
  }
  std::lock_guard w(m.saved_write_mu);
  return write_save(m);
}

StateDb::SaveFailures StateDb::account_tree_save_failures() const {
  return {impl_->saved_failures.load(), impl_->saved_failures_in_a_row.load()};
}

Result<void> StateDb::take_saved_account_tree() {
  auto& m = *impl_;
  const StoreUse u(m);
  if (!u) return fail(Impl::closed_error());
  rocksdb::ColumnFamilyHandle* h = nullptr;
  {
    std::lock_guard l(m.other_trees_mu);
    for (auto* t : m.other_trees)
      if (t->GetName() == kSavedTreeName) h = t;
  }
  if (!h) return {};
  {
    std::error_code ec;
    std::filesystem::remove(m.dir / kSavedTreeFile, ec);
  }
  auto read_fail = [](const rocksdb::Status& s) { return fail(store_fault("reading the kept account tree: " + s.ToString())); };
  // Every epoch a mark or a piece was written under is below the next one.
  for (const auto& [from, to] : {std::pair{kMarksFrom, kMarksTo}, std::pair{kSavedPiecesFrom, kSavedPiecesTo}}) {
    std::unique_ptr<rocksdb::Iterator> it(m.store()->NewIterator(rocksdb::ReadOptions(), h));
    it->SeekForPrev(to);
    if (it->Valid() && it->key().starts_with(from) && it->key().size() >= 9)
      m.saved_next_epoch = std::max(m.saved_next_epoch, be64_at(it->key().data() + 1) + 1);
    if (!it->status().ok()) return read_fail(it->status());
  }
  std::string raw;
  auto s = m.store()->Get(rocksdb::ReadOptions(), h, kSavedRecord, &raw);
  if (s.IsNotFound()) raw.clear();
  else if (!s.ok()) return read_fail(s);
  const auto rec = decode_saved(raw);
  if (rec) m.saved_next_epoch = std::max(m.saved_next_epoch, rec->epoch + 1);
  std::optional<state_tree::StateTree> taken;
  std::vector<Bytes32> marked;
  std::unordered_set<std::string> marked_rows;
  if (rec) {
    // The pieces are read into the tree one at a time, their length and digest counted on
    // the way, and what they make stands only once every piece has been read in order and
    // the whole bears out the record: the bytes are never held whole, nor are they left in
    // the block cache, which they would empty of everything else.
    rocksdb::ReadOptions once;
    once.fill_cache = false;
    std::unique_ptr<rocksdb::Iterator> it(m.store()->NewIterator(once, h));
    std::uint64_t next = 0, size = 0;
    bool in_order = true, first = true;
    crypto::Sha256Hasher sha;
    const std::string pieces_to = piece_key(rec->epoch + 1, 0);
    it->Seek(piece_key(rec->epoch, 0));
    auto pull = [&]() -> std::span<const std::uint8_t> {
      if (!first && in_order && it->Valid()) it->Next();
      first = false;
      if (!in_order || !it->Valid() || it->key().compare(pieces_to) >= 0) return {};
      const rocksdb::Slice v = it->value();
      in_order = it->key() == piece_key(rec->epoch, next++) && size + v.size() <= rec->size;
      if (!in_order) return {};
      size += v.size();
      const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
      sha.update(piece);
      return piece;
    };
    taken = state_tree::StateTree::from_saved_pieces(pull);
    if (!it->status().ok()) return read_fail(it->status());
    if (!in_order || size != rec->size || sha.finalize() != rec->sha) taken.reset();
    if (taken && taken->root() != rec->root) taken.reset();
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
    // Nothing stands: the marks and pieces go, and rows are not marked until the next save.
    rocksdb::WriteBatch drop;
    drop.DeleteRange(h, kSavedPiecesFrom, kSavedPiecesTo);
    drop.DeleteRange(h, kMarksFrom, kMarksTo);
    drop.Delete(h, kSavedRecord);
    drop.Delete(h, kOldSavedRecord);
    if (auto d = m.store()->Write(rocksdb::WriteOptions(), &drop); !d.ok())
      return fail(storage("removing the kept account tree: " + d.ToString()));
    return {};
  }
  {
    std::unique_lock k(m.saved_mu);
    m.saved_cf = h;
    m.saved_epoch = rec->epoch;
    std::lock_guard l(m.saved_marked_mu);
    m.saved_marked = std::move(marked_rows);
  }
  PoisonMutex::Guard g(m.account_tree_mu);
  if (g.poisoned()) return fail(storage("account_tree mutex poisoned"));
  m.tree = std::move(taken);
  m.dirty_accounts.clear();
  m.dirty_accounts.insert(marked.begin(), marked.end());
  m.took_saved_tree = true;
  m.saved_stored_epoch = rec->epoch;
  return {};
}

bool StateDb::took_saved_account_tree() const { return impl_->took_saved_tree; }

std::size_t StateDb::account_rows_marked_since_save() const {
  std::lock_guard l(impl_->saved_marked_mu);
  return impl_->saved_marked.size();
}

void StateDb::set_account_tree_save_after(std::size_t rows) { impl_->save_after_marks = std::max<std::size_t>(rows, 1); }

std::optional<std::uint64_t> StateDb::saved_account_tree_epoch() const {
  const std::uint64_t e = impl_->saved_stored_epoch.load();
  if (e == 0) return std::nullopt;
  return e;
}

}  // namespace tesmir::state
