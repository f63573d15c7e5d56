#pragma once
// Private to the state database's own sources: the store handles and in-memory fields.
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "core/state_tree.hpp"
#include "crypto/sha.hpp"
#include "state/db.hpp"
#include "state/store_health.hpp"
#include "state/db_trees.hpp"
#include "state/account_rows.hpp"
#include "state/balance_cache.hpp"
#include "state/poison_mutex.hpp"
#include "state/storage_error.hpp"

namespace tesmir::state {

// Committed reads run side by side; opening a bracket waits until the reads already running
// have finished and holds new ones back meanwhile, so a steady stream of reads cannot keep
// a bracket from ever opening. A read held back does not wait: it is refused at once (the
// caller answers it as busy), so that no reader's thread is parked behind a bracket that is
// itself waiting for a long read.
class ReadGate {
 public:
  class Reader {
   public:
    explicit Reader(ReadGate& g) : g_(g) {
      std::lock_guard l(g_.mu_);
      if (g_.writers_ != 0) return;
      ++g_.readers_;
      entered_ = true;
    }
    ~Reader() {
      if (!entered_) return;
      std::lock_guard l(g_.mu_);
      if (--g_.readers_ == 0) g_.cv_.notify_all();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // False when a bracket was waiting to open or open: the read must not run.
    bool entered() const { return entered_; }

   private:
    ReadGate& g_;
    bool entered_ = false;
  };
  class Writer {
   public:
    explicit Writer(ReadGate& g) : g_(g) {
      std::unique_lock l(g_.mu_);
      ++g_.writers_;
      g_.cv_.wait(l, [&] { return g_.readers_ == 0 && !g_.writing_; });
      g_.writing_ = true;
    }
    ~Writer() {
      std::lock_guard l(g_.mu_);
      g_.writing_ = false;
      --g_.writers_;
      g_.cv_.notify_all();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

   private:
    ReadGate& g_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t readers_ = 0;
  std::size_t writers_ = 0;  // waiting or opening
  bool writing_ = false;
};

template <class T>
using StoreResult = std::expected<T, std::string>;

// The store library's handles (the store, its trees and snapshots) are replaced while the node
// runs (StateDb::reopen): every use of them is made inside a StoreUse, opened before the first
// handle is read and held until the last is let go, and a snapshot holds one for its life. A
// reopen replaces them only once no use is open, and refuses new ones meanwhile. A use on a
// thread that already holds one of the same gate writes nothing shared; the count of the
// others is spread over lines, so that readers on many threads do not all write one.
class HandleGate {
 public:
  // Counts a use; false, counting nothing, while the handles are closed.
  bool enter();
  void leave();
  // Refuses new uses and waits until none is open: false, and open again, when some still
  // are at `deadline`.
  bool close(std::chrono::steady_clock::time_point deadline);
  void open() { closed_.store(false, std::memory_order_seq_cst); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kLines = 16;
  struct alignas(64) Line {
    std::atomic<std::int64_t> uses{0};
  };
  std::array<Line, kLines> lines_;
  std::atomic<bool> closed_{false};
};

class StoreUse {
 public:
  explicit StoreUse(const StateDb::Impl& m);
  ~StoreUse();
  StoreUse(const StoreUse&) = delete;
  StoreUse& operator=(const StoreUse&) = delete;
  // False while the handles are closed (or this thread reads at a view taken meanwhile): no
  // handle may be read.
  explicit operator bool() const { return held_; }

 private:
  HandleGate& gate_;
  bool held_ = false;
  bool counted_ = false;  // counted at the gate, not only nested in this thread's hold
  bool noted_ = false;    // in this thread's holds
};
// Whether this thread holds a use of `gate`.
bool holds_use(const HandleGate& gate);

bool valid_utf8(ByteView b);
// Big-endian 8-byte key of a journal sequence number.
std::array<std::uint8_t, 8> be64(std::uint64_t v);

struct Bytes32Hash {
  std::size_t operator()(const Bytes32& b) const noexcept {
    std::size_t h;
    std::memcpy(&h, b.data(), sizeof h);
    return h;
  }
};

// The positions of one kind: record key to account, the reverse association, and the keys
// whose stored record could not be filed.
struct PositionKindIndex {
  std::map<Bytes, Bytes32> account_of;
  std::map<Bytes32, std::set<Bytes>> keys_of;
  std::set<Bytes> unfilable;
};
using PositionIndex = std::map<PositionKind, PositionKindIndex>;

// Whether a meta key is covered by the state root's enforced-meta digest: every key but the
// root itself and the values that describe the chain rather than its state.
bool meta_key_in_digest(ByteView key);

// The text the enforced-meta digest hashes after its tag and entry count: every covered entry
// (key length, key, value length, value) in ascending key order, cut at entry boundaries into
// chunks of a few KiB. A write rewrites only the chunk that holds its key, whether it patches
// a value, changes its length, adds the key or removes it; the digest streams the header and
// then the chunks in order, so it hashes exactly the bytes of the text laid out whole.
// Snapshots share the chunks, and a chunk that a snapshot still holds is copied before it
// changes, so a snapshot keeps the text as it was when it was taken.
//
// Every chunk holds less than kSplitAt bytes or a single entry, so an entry larger than a chunk
// stands alone and a write beside it copies at most one ordinary chunk. Each chunk carries a
// stamp drawn afresh whenever its bytes change (or it is cut, joined or made): two chunks with
// one stamp hold the same bytes, in this text or any copy of it. A digest may therefore keep
// the hashing state at each chunk boundary (DigestResume) and the next one start from the
// state before the first chunk whose stamp is not the one hashed there, provided the entry
// count, which the header holds before every chunk, is the same.
//
// The text also keeps the index of the first chunk written (made, cut, joined or dropped)
// since the snapshot its last digest was taken from. A digest's own snapshot
// (snapshot_for_digest) then holds only the chunks from there on, and the digest resumes
// from the state kept before that chunk without comparing the stamps before it: its cost
// is bounded by the chunks written since, not by the number of chunks.
class MetaText {
 public:
  // The hashing states of one digest: `before[i]` has hashed the header and the chunks before
  // chunk i, and `before.back()` the whole text; `stamps[i]` is the stamp of chunk i.
  struct DigestResume {
    std::uint64_t count = 0;
    std::vector<std::uint64_t> stamps;
    std::vector<crypto::Sha256State> before;
    // `at[i]`: the byte of the text laid out whole where chunk i starts (`at.back()` its size).
    std::vector<std::size_t> at;
    std::optional<Bytes32> digest;
    // The mark of the snapshot these states were hashed from (0: a snapshot of no mark).
    std::uint64_t mark = 0;
  };
  // Where a resumed digest started hashing: the chunk and the byte of the text laid out whole
  // (0 for a full pass from the tag; the text's size when nothing had changed).
  struct ResumedAt {
    std::size_t chunk = 0;
    std::size_t byte = 0;
  };
  struct Snapshot {
    std::uint64_t count = 0;
    // The index in the text of chunks[0]: 0 for a whole snapshot; above it, the chunks before
    // are those the resume it was taken for holds as they stand.
    std::size_t first = 0;
    std::vector<std::shared_ptr<const Bytes>> chunks;
    std::vector<std::uint64_t> stamps;
    // Bytes of the text laid out whole: tag, count and entries.
    std::size_t size = 0;
    // Drawn afresh by snapshot_for_digest; 0 for snapshot().
    std::uint64_t mark = 0;
    // The full pass over the header and every chunk: the reference every shortcut must equal.
    // A whole snapshot only.
    Bytes32 digest() const;
    // The same digest, hashed only from the first chunk `resume` does not hold as it stands
    // here, or from byte 0 when the entry count differs or nothing of it matches; `resume`
    // then holds this snapshot's states. A snapshot that starts past chunk 0 resumes from
    // the state before its first chunk, the one snapshot_for_digest checked `resume` holds.
    Bytes32 digest_resumed(DigestResume& resume, ResumedAt* at = nullptr) const;
  };

  // For a load in ascending key order only: appends without looking the key up.
  void append_sorted(ByteView key, ByteView value);
  void put(ByteView key, ByteView value);
  void remove(ByteView key);
  // Resumed from the text's own last digest.
  const Bytes32& digest(ResumedAt* at = nullptr);
  // Every chunk, for a reader that keeps the text as it stands.
  Snapshot snapshot() const;
  // The snapshot a digest resumed with `resume` needs: only the chunks from the first one
  // written since the snapshot `resume` was hashed from, when `resume` holds the states of
  // this text's last such snapshot at the same entry count; every chunk otherwise. Marks the
  // text: the chunks written from now on are counted from this snapshot.
  Snapshot snapshot_for_digest(const DigestResume* resume);
  // Moves with every change of the text; a digest of the snapshot taken at a version may be
  // kept while the text is still at that version.
  std::uint64_t version() const { return version_; }
  std::optional<Bytes32> kept_digest() const { return digest_; }
  void keep_digest(std::uint64_t version, const Bytes32& digest) {
    if (version == version_) digest_ = digest;
  }
  // The hashing states of the last digest, taken out for the next one and handed back after
  // it (empty when none is kept or another digest holds them).
  std::unique_ptr<DigestResume> take_resume() { return std::move(resume_); }
  // Of two digests run side by side, the states of the later snapshot are kept.
  void keep_resume(std::unique_ptr<DigestResume> r) {
    if (!resume_ || !r || r->mark >= resume_->mark) resume_ = std::move(r);
  }

  std::uint64_t count() const { return count_; }
  // Bytes hashed by the digest: tag, count and entries.
  std::size_t text_size() const;
  std::size_t chunk_count() const { return chunks_.size(); }
  // Bytes copied so far because a snapshot held the chunk being written.
  std::uint64_t copied_bytes() const { return copied_bytes_; }
  // The whole text laid out in one piece, as the digest hashes it (for checks and benches).
  Bytes flat_text() const;
  // False when a chunk is empty, out of order with its neighbours, does not parse, or holds
  // more than one entry at kSplitAt bytes or more: for tests.
  bool well_formed() const;

  // A chunk grows to kSplitAt before it is cut in two; one below kMergeBelow joins its
  // successor when the two fit under kSplitAt.
  static constexpr std::size_t kSplitAt = 64 * 1024;
  static constexpr std::size_t kMergeBelow = 8 * 1024;

 private:
  struct Chunk {
    Bytes first_key;
    std::shared_ptr<Bytes> text;
    std::uint64_t stamp = 0;
  };
  // The chunk a key belongs in: the last whose first key is not above it (the first chunk
  // for a key below every chunk).
  std::size_t chunk_for(ByteView key) const;
  // The chunk's text, copied first when a snapshot shares it; its stamp is drawn afresh.
  Bytes& writable(std::size_t i);
  void split_if_large(std::size_t i);
  void merge_if_small(std::size_t i);
  void changed();
  void written(std::size_t i) { written_from_ = std::min(written_from_, i); }

  std::vector<Chunk> chunks_;
  // The first chunk written since the snapshot of mark_ (SIZE_MAX: none).
  std::size_t written_from_ = SIZE_MAX;
  std::uint64_t mark_ = 0;
  std::uint64_t count_ = 0;
  std::size_t entry_bytes_ = 0;
  std::uint64_t version_ = 0;
  std::uint64_t copied_bytes_ = 0;
  std::optional<Bytes32> digest_;
  std::unique_ptr<DigestResume> resume_;
};

struct StateDb::Impl {
  std::filesystem::path dir;
  // The store's word that it stopped taking writes after it failed one (a write of its log, a
  // flush, a compaction): each time it says so `reported` moves, and `cleared` is raised to
  // what was reported when a resume or the store's own recovery has it take writes again.
  struct WriteStops {
    std::atomic<std::uint64_t> reported{0};
    std::atomic<std::uint64_t> cleared{0};
    // The text of the latest stop, and what is told of each.
    std::mutex last_mu;
    std::string last;
    std::function<void()> heard;
    void report(std::string text) {
      std::function<void()> told;
      {
        std::lock_guard l(last_mu);
        last = std::move(text);
        told = heard;
      }
      reported.fetch_add(1);
      if (told) told();
    }
    void clear_up_to(std::uint64_t n) {
      std::uint64_t c = cleared.load();
      while (c < n && !cleared.compare_exchange_weak(c, n)) {
      }
    }
  };
  // Shared with the listener the store was opened with, which may outlive nothing of it.
  std::shared_ptr<WriteStops> write_stops = std::make_shared<WriteStops>();
  // See HandleGate: every read of `db`, `trees`, `other_trees`, `saved_cf` is made in a use.
  mutable HandleGate gate;
  // Reads of a handle made outside any use (cf() and store() count them): none, ever.
  mutable std::atomic<std::uint64_t> unguarded_handle_reads{0};
  // What the store is opened with, kept for an open in place (StateDb::reopen).
  rocksdb::DBOptions db_options;
  rocksdb::ColumnFamilyOptions account_options;
  // One reopen at a time (StateDb::reopen), and what it carries from the close to the open:
  // what the store held, the stops the closed store reported, the saved tree's name, and, once
  // a store opened again held something else, why it stays closed.
  struct HeldStore {
    std::uint64_t sequence = 0;
    std::optional<std::string> root;
  };
  std::mutex reopen_mu;
  std::optional<HeldStore> reopen_expects;
  std::uint64_t reopen_stops = 0;
  std::string saved_name;
  std::string reopen_refused;
  // The floor of free space on the store's disk below which it takes no writes of its own
  // (0: none watched), and when its free space was last looked at.
  std::atomic<std::uint64_t> disk_floor{0};
  mutable std::mutex disk_look_mu;
  std::atomic<std::size_t> test_read_turn{0};
  // What the node knows of this store's failures (store_health.hpp).
  mutable StoreHealth health{"state"};
  // Declared before the store, which releases its last blocks into it as it closes.
  std::shared_ptr<rocksdb::Cache> block_cache;
  // What a tree created after the open is made with: the other trees' settings, their cache.
  rocksdb::ColumnFamilyOptions tree_options;
  std::unique_ptr<rocksdb::DB> db;
  // Index = Tree value: the opened trees.
  std::vector<rocksdb::ColumnFamilyHandle*> trees;
  // Every other tree the store held at open or recovery opened (default, quarantine, retired).
  std::vector<rocksdb::ColumnFamilyHandle*> other_trees;
  std::mutex other_trees_mu;

  // account_tree: the cached account state tree and the accounts written since it was
  // last brought up to date. While `tree` is held it equals the tree of the stored accounts
  // except at the leaves of the dirty ids.
  PoisonMutex account_tree_mu;
  std::unordered_set<Bytes32, Bytes32Hash> dirty_accounts;
  std::optional<state_tree::StateTree> tree;
  bool took_saved_tree = false;

  // The saved account tree (db_account_saved.cpp): the tree's bytes stored beside the rows as
  // they stood at one instant, valid together with the mark of every account row written
  // since, each in one batch with the row it marks. Row writes hold `saved_mu` shared; a save
  // holds it exclusively while it takes the tree and moves on to the next epoch of marks, so
  // no row can be written between the tree it takes and the marks that follow it.
  std::shared_mutex saved_mu;
  rocksdb::ColumnFamilyHandle* saved_cf = nullptr;
  // The epoch whose marks the stored tree needs; none while no tree stands (nothing is marked).
  std::optional<std::uint64_t> saved_epoch;
  std::uint64_t saved_next_epoch = 1;
  // The rows marked in the current epoch, each written once.
  std::mutex saved_marked_mu;
  std::unordered_set<std::string> saved_marked;
  // A write of an account row, with its mark when a saved tree stands.
  StoreResult<void> write_account_row(ByteView key, const ByteView* value);
  // A save begun (its copy of the tree taken, its epoch started) whose bytes are not written
  // yet: StateDb::write_account_tree_save writes it on any thread. `saved_write_mu` is held
  // while a save's bytes are written, so saves reach the store one at a time, in the order of
  // their epochs; no save begins while one waits or is written.
  // A save begun: a copy of the tree as it stood, or, for a save written at once by the thread
  // that began it (the one at a stop), the tree itself, which the write reads under the locks
  // that keep it as it was.
  struct PendingSave {
    std::optional<state_tree::StateTree> tree;
    const state_tree::StateTree* live = nullptr;
    std::uint64_t epoch = 0;
    Bytes32 root{};
    rocksdb::ColumnFamilyHandle* cf = nullptr;
  };
  std::mutex saved_write_mu;
  std::mutex saved_pending_mu;
  std::optional<PendingSave> saved_pending;
  // Saves that did not reach the store: since the open, and since the last one that did.
  std::atomic<std::uint64_t> saved_failures{0}, saved_failures_in_a_row{0};
  // The rows marked in one epoch after which a save is due; the epoch of the save standing in
  // the store (0: none).
  std::atomic<std::size_t> save_after_marks{50'000};
  std::atomic<std::uint64_t> saved_stored_epoch{0};

  // StateDb::set_account_writes_sealed.
  std::atomic<bool> account_writes_sealed{false};

  PoisonMutex undo_mu;
  // StateDb::settlement_barrier: the outer lock, taken before undo_mu.
  mutable PoisonMutex settlement_barrier;
  // The owner's once-lines (StateDb::first_report), and the readers' notes apart from them.
  std::mutex owner_topics_mu;
  std::set<std::string, std::less<>> owner_topics;
  ReaderNotes reader_notes;
  // Held shared by each committed read for its whole length and exclusively while a bracket
  // opens (taken before undo_mu): no bracket opens while a committed read runs.
  ReadGate read_gate;
  std::optional<std::vector<UndoEntry>> undo_log;
  // The thread that opened the bracket in `undo_log`. Only it may journal into the bracket,
  // commit it or roll it back: a write from any other thread (a background sweep) would join
  // a transaction it is no part of and be undone with that transaction's rollback.
  std::thread::id bracket_owner;
  // True only while `undo_durable` is known to hold nothing: set once the journal was found
  // empty at open or removed whole, cleared before any entry is written to it. The read
  // guards look at the journal on every read, and a seek to its first entry must step over
  // the tombstones of every journal removed since the last compaction, which grows with the
  // ledger's history; while this holds they need not look.
  std::atomic<bool> undo_durable_known_empty{false};
  // Set when an undo entry of the open bracket failed to reach the durable journal. From then
  // on the bracket accepts no write (a later entry would leave a gap in the durable sequence
  // that recovery cannot replay) until it is rolled back.
  bool undo_broken = false;
  // Set when a rollback failed for the store itself (a write it refused, its handles closed):
  // the bracket in `undo_log` wrote rows that are not put back yet, and its owner has let it
  // go. It is put back by the next writer (StateDb::settle_owed_undo) or by a reopen before
  // any use; meanwhile no bracket begins. `undo_owed_text` is the failure that left it.
  bool undo_owed = false;
  std::string undo_owed_text;
  std::mutex owed_settle_mu;
  // The log of the committed state's journaled changes (StateDb::follow_outside_writes), under
  // undo_mu; once `complete` falls its entries are no longer kept. The bound counts only the
  // changes `keep` names (all of them without one): a pass of rows the reader does not count
  // neither fills the log nor leaves it incomplete.
  struct OutsideLog {
    bool on = false;
    bool complete = false;
    std::uint64_t token = 0;
    std::vector<UndoEntry> entries;
    StateDb::OutsideWriteFilter keep = nullptr;
    bool keeps(Tree t, ByteView key) const { return keep == nullptr || keep(t, key); }
  };
  static constexpr std::size_t kOutsideLogBound = 4096;
  OutsideLog outside;
  std::uint64_t outside_tokens = 0;

  mutable PoisonMutex position_index_mu;
  PositionIndex position_index;
  PoisonMutex position_writer_mu;
  std::unique_ptr<PoisonMutex::Guard> position_writer_guard;

  // One past the highest journal sequence number written since the journal was last
  // removed whole: a commit removes exactly these keys instead of walking the tree, whose
  // memtable keeps a tombstone of every journal entry removed since it was last written out.
  std::uint64_t undo_durable_high = 0;

  // The meta entries the state root's digest covers, kept beside the store so that each
  // transaction's digest is hashed from memory instead of from two scans of the tree. Loaded
  // at the first digest; every write of the meta tree passes through put_cf/del_cf, which
  // change the store and this copy together under meta_mu, so the two never disagree.
  std::mutex meta_mu;
  std::optional<MetaText> meta_mirror;
  // StateDb::set_meta_digest_full_pass and StateDb::meta_digest_passes, under meta_mu.
  bool meta_digest_full_pass = false;
  StateDb::MetaDigestPasses meta_digest_passes;
  // What the store derived from meta values (StateDb::decoded, StateDb::rewrite_meta), under
  // meta_mu: for each key asked about, the count of its writes since it was first asked about
  // and each derivation's answer kept under it, by the derivation; an answer derived from
  // several keys is kept under each of them, the same one (`identity`), by the derivation and
  // the key's place among its keys, so that it is found again only under the same keys in the
  // same places. A write of a key moves its count on and drops every answer kept under it.
  // `stored` is the key's bytes, held beside an answer a rewrite left.
  struct Derivation {
    std::any answer;
    const void* identity = nullptr;
    std::optional<Bytes> stored;
  };
  struct DerivedFrom {
    std::uint64_t writes = 0;
    // By the derivation and the key's place (0 for a derivation of one key).
    std::map<std::pair<const void*, std::size_t>, Derivation> derived;
  };
  std::map<std::string, DerivedFrom, std::less<>> derived_from;
  // StateDb::set_check_edits.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
  static constexpr bool kCheckEditsByDefault = true;
#else
  static constexpr bool kCheckEditsByDefault = false;
#endif
  std::atomic<bool> check_edits{kCheckEditsByDefault};
  void meta_key_written(ByteView key) {
    if (derived_from.empty()) return;
    auto it = derived_from.find(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (it == derived_from.end()) return;
    it->second.writes += 1;
    it->second.derived.clear();
  }
  // This thread reads this store at a pinned snapshot (StateDb::pin_snapshot): what it reads
  // may be older than what was kept, so it neither uses nor keeps a decoding.
  bool reads_pinned() const;

  ParallelFor parallel = serial_for;

  // StateDb::listen_to_rows: each listener with the trees it hears, dropped once its
  // handle is gone.
  struct RowListenerEntry {
    std::vector<Tree> trees;
    RowListener listener;
  };
  mutable std::mutex row_listeners_mu;
  mutable std::vector<std::weak_ptr<RowListenerEntry>> row_listeners;
  mutable std::atomic<bool> any_row_listener{false};
  void row_changed(rocksdb::ColumnFamilyHandle* h, ByteView key);

  // StateDb::figure: each figure's slot, by the index its function claimed, with the figure
  // kept and the count of its trees' writes it was computed at. `seq` is odd while a keep is
  // being written, so a reader that sees it move, or odd, reads nothing kept; `at` is the count
  // plus one (0: nothing kept). Functions past the slots are answered, never kept.
  struct FigureSlot {
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> at{0};
    std::atomic<std::uint64_t> value{0};
    std::mutex keep_mu;
  };
  static constexpr std::size_t kFigureSlots = 16;
  std::array<FigureSlot, kFigureSlots> figures;
  // The writes of each tree, by the tree's id in the store (set at the open, for the trees
  // opened then): a figure's count is the sum over its trees.
  std::unique_ptr<std::atomic<std::uint64_t>[]> tree_writes;
  std::size_t tree_write_ids = 0;
  void count_tree_writes() {
    std::size_t ids = 0;
    for (auto* h : trees)
      if (h) ids = std::max<std::size_t>(ids, h->GetID() + 1);
    tree_writes = std::make_unique<std::atomic<std::uint64_t>[]>(ids);
    tree_write_ids = ids;
  }
  std::uint64_t writes_of(Tree t) const {
    const std::size_t id = cf(t)->GetID();
    return id < tree_write_ids ? tree_writes[id].load() : 0;
  }
  // After a put or removal of a row of `h`, once the store holds it.
  void figure_trees_written(rocksdb::ColumnFamilyHandle* h) {
    if (const std::size_t id = h->GetID(); id < tree_write_ids) tree_writes[id].fetch_add(1);
  }

  // StateDb::account_balance and the key verdicts of get_account: every account row write
  // passes write_account_row, which tells it.
  BalanceCache balance_cache;
  // The rows of getAccount's reads (StateDb::get_account with the key's verdict), in the
  // balance cache's slots and under its counts.
  AccountRowCache account_rows;
  // The keys get_account hashed for their verdict (own_key_hashes), the others taken as kept.
  mutable std::atomic<std::uint64_t> own_key_hashes{0};

  std::atomic<std::uint64_t> write_generation{0};
  std::atomic<bool> positions_dirty{false};
  bool flush_each_undo_entry = false;

  StoreFault fault;

  ~Impl();

  rocksdb::ColumnFamilyHandle* cf(Tree t) const {
    if (!holds_use(gate)) unguarded_handle_reads.fetch_add(1, std::memory_order_relaxed);
    return trees[static_cast<std::size_t>(t)];
  }
  rocksdb::DB* store() const {
    if (!holds_use(gate)) unguarded_handle_reads.fetch_add(1, std::memory_order_relaxed);
    return db.get();
  }
  // The refusal of a use while the handles are closed.
  static std::unexpected<std::string> closed_fail();
  static TesmirError closed_error();
  // Opens the store in `dir` with the options kept, its trees as handles (every tree it holds,
  // and those of the table it lacks created): the open of a start, and the one in place.
  StoreResult<void> open_handles();
  // The below-floor refusal when the disk's free space, looked at now unless it was a moment
  // ago, is under the floor.
  std::optional<std::string> disk_full_now() const;
  std::optional<std::string> injected(StoreFault::Op op, std::optional<Tree> t, ByteView key) const {
    if (!fault.inject) return std::nullopt;
    return fault.inject(op, t, key);
  }
  // The store as the latest bracket found it (StateDb::pin_bracket_base), and when; readers
  // share it with the handle, which lets it go when the next bracket opens.
  mutable std::mutex bracket_base_mu;
  std::shared_ptr<const rocksdb::Snapshot> bracket_base;
  std::chrono::steady_clock::time_point bracket_base_taken{};
  std::shared_ptr<const rocksdb::Snapshot> shared_snapshot() const;

  // The options of a plain read: at the snapshot this thread pinned on this handle, if any.
  rocksdb::ReadOptions read_options() const;

  std::optional<std::string> injected_read(rocksdb::ColumnFamilyHandle* h, ByteView key) const {
    if (!fault.inject_read) return std::nullopt;
    auto t = tree_of(h);
    return t ? fault.inject_read(*t, key) : std::nullopt;
  }

  // Raw operations; a failure carries the store's own error text, which the callers wrap
  // (most as Storage with that text, the journal inside its own messages).
  StoreResult<std::optional<Bytes>> get(rocksdb::ColumnFamilyHandle* cf, ByteView key) const;
  // The value of `key` left where the store holds it (`value` pins it), for a reader that
  // decodes it at once and needs no copy; false when the key is absent.
  StoreResult<bool> get_pinned(rocksdb::ColumnFamilyHandle* cf, ByteView key, rocksdb::PinnableSlice& value) const;
  StoreResult<void> put_cf(rocksdb::ColumnFamilyHandle* cf, ByteView key, ByteView value);
  StoreResult<void> del_cf(rocksdb::ColumnFamilyHandle* cf, ByteView key);
  StoreResult<void> raw_put(rocksdb::ColumnFamilyHandle* cf, ByteView key, ByteView value);
  // One durable journal entry, its value the concatenation of `parts`, which the store joins
  // as it copies them in.
  StoreResult<void> put_undo_entry(ByteView key, std::span<const ByteView> parts);
  StoreResult<void> raw_del(rocksdb::ColumnFamilyHandle* cf, ByteView key);
  StoreResult<bool> has_first(rocksdb::ColumnFamilyHandle* cf) const;
  StoreResult<void> flush();
  StoreResult<void> clear_undo_durable();
  // Removes the journal keys below `undo_durable_high` in one batch: the same result as the
  // walk when only this process's open bracket has written to the journal.
  StoreResult<void> clear_undo_written();
  std::optional<Tree> tree_of(rocksdb::ColumnFamilyHandle* cf) const;
  // A tree that exists in the store, by name (the opened trees, then the others).
  StoreResult<rocksdb::ColumnFamilyHandle*> tree_by_name(const std::string& name);
};

inline rocksdb::Slice slice(ByteView b) {
  return rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}
inline ByteView view(const rocksdb::Slice& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline ByteView view(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// Counts one failure of the store on this thread (StoreFaultMark): every path by which the
// store reports an operation it could not carry out goes through one of the four below.
void note_store_fault(std::string_view text);
inline TesmirError store_fault(std::string text) {
  note_store_fault(text);
  return storage(std::move(text));
}
inline TesmirError storage(const rocksdb::Status& s) { return store_fault(s.ToString()); }
inline std::unexpected<std::string> store_fail(const rocksdb::Status& s) {
  note_store_fault(s.ToString());
  return std::unexpected(s.ToString());
}
inline std::unexpected<std::string> store_fail(std::string s) {
  note_store_fault(s);
  return std::unexpected(std::move(s));
}
// Turns a store failure into the Storage error carrying its text.
template <class T>
Result<T> as_storage(StoreResult<T> r) {
  if (!r) return fail(storage(std::move(r.error())));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace tesmir::state
