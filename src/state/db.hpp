#pragma once
// The state database: one ordered store in the data directory holding the node's named trees,
// the undo journal that makes one transaction's writes commit or roll back together, start-up
// recovery of a bracket a crash interrupted, the string-keyed meta tree and the state root.
// The store itself stays behind the handle; no store header is visible here.
#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {
struct Transaction;
}  // namespace tesmir

namespace tesmir::dag {
struct Vertex;
}  // namespace tesmir::dag

namespace tesmir::records {
struct Account;
}  // namespace tesmir::records

namespace tesmir::engine {
class SupplyTracker;
}  // namespace tesmir::engine

namespace rocksdb {
class Snapshot;
}

namespace tesmir::state {

using ByteView = std::span<const std::uint8_t>;

// A named tree of the store, numbered by its place in the tree list. The enumerators are in
// state/db_trees.hpp, which only the code that names a tree includes.
enum class Tree : std::uint8_t;

std::string_view tree_name(Tree t);
std::optional<Tree> tree_from_name(std::string_view name);
bool is_known_tree_name(std::string_view name);

// One journaled write: the tree and key about to be written, and what the key held before.
struct UndoEntry {
  Tree tree;
  Bytes key;
  std::optional<Bytes> prior;
  friend bool operator==(const UndoEntry&, const UndoEntry&) = default;
};

// The durable form of one journal entry: (tree name, key, prior) as u64-LE length-prefixed
// byte strings with a 0/1 tag before the prior.
Bytes encode_undo_entry(std::string_view tree, ByteView key, const std::optional<Bytes>& prior);
struct DecodedUndoEntry {
  Bytes tree_name;
  Bytes key;
  std::optional<Bytes> prior;
};
// Refuses short input, a tag other than 0/1 and bytes left over; the error is the codec's text.
std::expected<DecodedUndoEntry, std::string> decode_undo_entry(ByteView value);

// The answer of a reserved slot read for one expected purpose.
struct ReservedSlotRead {
  enum class State : std::uint8_t { Unclaimed, ClaimedFor, Dormant, Value };
  State state = State::Unclaimed;
  std::string claimed_for;   // ClaimedFor: the foreign purpose label
  std::uint64_t value = 0;   // Value: the slot's value
  friend bool operator==(const ReservedSlotRead&, const ReservedSlotRead&) = default;
};

// A reserved slot's claim and value as the store holds them, each read once.
struct ReservedSlotBytes {
  std::optional<Bytes> claim;
  std::optional<Bytes> value;
};
// What StateDb::get_reserved_slot_claim and StateDb::read_reserved_slot answer, from bytes
// already read: a caller that read the slot once (so that the store's failure is its error)
// resolves it from what it read, never by reading again through a reader of another answer.
Result<std::optional<std::string>> reserved_slot_claim_of(std::string_view slot, const std::optional<Bytes>& claim);
Result<ReservedSlotRead> reserved_slot_of(std::string_view slot, std::string_view purpose,
                                          const std::optional<std::string>& claim, const std::optional<Bytes>& value);

// Decimal text of an unsigned 64-bit integer: the byte form of governed numeric meta values.
Bytes encode_json_u64(std::uint64_t v);
// One JSON unsigned 64-bit number (surrounding JSON whitespace allowed) or nothing.
std::optional<std::uint64_t> decode_json_u64(ByteView bytes);
// One JSON string, or the JSON reader's refusal text.
std::expected<std::string, std::string> decode_json_string(ByteView bytes);

// The records that bear account positions, decided from the tree name and the key alone.
enum class PositionKind : std::uint8_t { TimeLock, Conditional, TypeKPendingSend, NativeReferenceDeed };
inline constexpr std::string_view kDeedKeyPrefix = "native_reference_m4:deed:";
std::optional<PositionKind> position_kind(std::string_view tree, ByteView key);
// What one answer may still fetch through the position index, shared by all its reads.
struct PositionReadBudget {
  std::uint64_t records_left = 50'000;
  std::uint64_t bytes_left = 67'108'864;  // storage key plus stored value bytes
};
// The account a stored record is filed under: absent when the key holds no value, or the
// refusal that makes the record unfilable.
Result<std::optional<AccountId>> decode_position_record(PositionKind kind, ByteView key,
                                                        const std::optional<Bytes>& value);

// Test hook: `inject` is consulted before every store write (insert, remove, batch, flush),
// `inject_read` before every point read of a tree and before each row a walk delivers;
// returning a text makes that operation fail with it, as a failing disk would.
struct StoreFault {
  enum class Op : std::uint8_t { Put, Remove, Batch, Flush };
  using Inject = std::function<std::optional<std::string>(Op, std::optional<Tree>, ByteView key)>;
  using InjectRead = std::function<std::optional<std::string>(Tree, ByteView key)>;
  StoreFault(Inject write = {}, InjectRead read = {}) : inject(std::move(write)), inject_read(std::move(read)) {}
  Inject inject;
  InjectRead inject_read;
};

// The failures of this node's own store on the calling thread since the mark was taken: every
// read or write the store could not carry out (a failing disk, a test's injected fault) counts
// once, when the store reports it, whatever the caller then makes of the error. A record that
// does not decode is no such failure: its bytes are the same on every node. A caller that must
// tell the two apart (a refusal every node shares from a fault of this node alone) or must know
// that no reader passed a failure over takes a mark before the call and asks it after.
class StoreHealth;

class StoreFaultMark {
 public:
  StoreFaultMark();
  // The store failed on this thread since the mark.
  bool moved() const;
  // The text of the latest failure on this thread (empty when there was none).
  std::string last_text() const;

 private:
  std::uint64_t at_;
};

// What an atomic transition's transform answers for the stored record.
struct AtomicRewrite {
  enum class Kind : std::uint8_t { Rewrite, NoLongerApplicable, Unreadable, Remove };
  Kind kind = Kind::NoLongerApplicable;
  Bytes bytes;  // Rewrite: the record's next bytes
  static AtomicRewrite rewrite(Bytes next) { return {Kind::Rewrite, std::move(next)}; }
  // The record is consumed by the transition (a queued instruction carried out).
  static AtomicRewrite remove() { return {Kind::Remove, {}}; }
  static AtomicRewrite no_longer_applicable() { return {Kind::NoLongerApplicable, {}}; }
  static AtomicRewrite unreadable() { return {Kind::Unreadable, {}}; }
};
using AtomicTransform = std::function<AtomicRewrite(ByteView stored)>;
using AtomicRewriteHook = std::function<Result<void>(ByteView prior, ByteView next)>;
// One balance change of an atomic transition: below zero a debit, else a credit.
struct AtomicDelta {
  AccountId account{};
  i128 amount = 0;
};

class PoisonMutex;

// What the operator sets of the store's memory.
struct StoreSettings {
  // The block cache every tree shares: the table files' data blocks read lately, every
  // index and filter block the trees' files need (held at high priority, so a stream of data
  // reads does not push them out), and the memtables of every tree, charged to it as they
  // grow. What the store holds beside it is each open file's reader, a few KiB a file. An
  // eighth of this size goes to the balance cache instead, and a quarter to the account row
  // cache (BlockCacheFigures).
  static constexpr std::size_t kDefaultBlockCacheBytes = std::size_t(128) << 20;
  static constexpr std::size_t kMostWriteBufferBytes = std::size_t(64) << 20;
  std::size_t block_cache_bytes = kDefaultBlockCacheBytes;
  // The memtables' share of the cache, past which the largest is flushed: half of it, and
  // never more than 64 MiB.
  std::size_t write_buffer_bytes() const { return std::min(block_cache_bytes / 2, kMostWriteBufferBytes); }
};

// The block cache as it stands: what it may hold, what is charged to it, and of that what
// the index and filter blocks take.
struct BlockCacheFigures {
  std::size_t capacity = 0;
  std::size_t usage = 0;
  std::size_t index_bytes = 0;
  std::size_t filter_bytes = 0;
  // What the memtables have charged to it.
  std::size_t write_buffer_bytes = 0;
  // The balance cache's share of the store's size and the account row cache's, held beside
  // the block cache: the three together are StoreSettings::block_cache_bytes. Of the row
  // cache's share, what its rows take now, and how many account reads it has answered since
  // the open.
  std::size_t balance_cache_bytes = 0;
  std::size_t row_cache_bytes = 0;
  std::size_t row_cache_held_bytes = 0;
  std::uint64_t row_cache_answers = 0;
};

// The answer types of what the store derives (StateDb::decoded, StateDb::figure): a
// derivation's function as written, its answer with a Result's refusal taken off.
namespace derivation {
template <class F>
struct Of;
template <class R, class... P>
struct Of<R (*)(P...)> {
  using Answer = R;
  static constexpr std::size_t arity = sizeof...(P);
};
template <class R, class... P>
struct Of<R (*)(P...) noexcept> : Of<R (*)(P...)> {};
template <class R>
struct Unrefused {
  using type = R;
  static constexpr bool refuses = false;
};
template <class X>
struct Unrefused<Result<X>> {
  using type = X;
  static constexpr bool refuses = true;
};
template <auto Fn>
using Answer = typename Of<decltype(Fn)>::Answer;
// A function of `n` stored values' bytes and nothing else.
template <auto Fn, std::size_t... I>
consteval bool takes_bytes_alone(std::index_sequence<I...>) {
  using F = decltype(Fn);
  if constexpr (!requires { Of<F>::arity; }) return false;
  else if constexpr (Of<F>::arity != sizeof...(I)) return false;
  else return std::is_same_v<F, Answer<Fn> (*)(decltype((void)I, std::declval<const std::optional<Bytes>&>())...)> ||
              std::is_same_v<F, Answer<Fn> (*)(decltype((void)I, std::declval<const std::optional<Bytes>&>())...) noexcept>;
}
template <auto Fn, std::size_t N>
concept FromBytes = N > 0 && takes_bytes_alone<Fn>(std::make_index_sequence<N>{});
}  // namespace derivation
template <auto Fn>
using DecodedOf = typename derivation::Unrefused<derivation::Answer<Fn>>::type;
template <auto Fn>
using FigureOf = typename derivation::Unrefused<derivation::Answer<Fn>>::type;

// Whether an account's key is its own: a single-signature policy whose key's BLAKE3 hash is
// `id`, the id the row is stored under (the account view shows the key only then).
bool own_single_key(const records::Account& account, const AccountId& id);

// What a store's readers log once, or once a while, and the passes of the fallback walks they
// count: kept with the store while it is open, never stored, so two stores open in one process
// (as the suites open them) report and count each on their own, and a store opened again starts
// with nothing reported. A reader through the store's const face reaches these and nothing else
// it could change: they are read by nothing the store answers and by nothing of the apply path
// (whose own once-lines are the owner's, StateDb::first_report), so a read that notes or counts
// changes at most which of the readers' lines are logged and what `passes` counts.
class ReaderNotes {
 public:
  ReaderNotes();
  ~ReaderNotes();
  ReaderNotes(const ReaderNotes&) = delete;
  ReaderNotes& operator=(const ReaderNotes&) = delete;
  // True the first time a lenient walk reports the undecodable row of this digest (of its
  // tree, key and bytes) on this store. The store remembers a few thousand; past them rows are
  // still passed over, just no longer named one by one.
  bool first_skipped_row_report(std::size_t digest) const;
  // True the first time `topic` is reported on this store; a few thousand topics are
  // remembered, past them nothing new is reported.
  bool first_report(std::string_view topic) const;
  // True when `topic` was not reported on this store within the last `window` of the steady
  // clock; it counts as reported from now.
  bool report_due(std::string_view topic, std::chrono::nanoseconds window) const;
  // One more pass of the walk named `name` over this store, and how many there were.
  void count_pass(std::string_view name) const;
  std::uint64_t passes(std::string_view name) const;

 private:
  struct Memory;
  std::unique_ptr<Memory> memory_;
};

class StateDb {
 public:
  struct Impl;
  // Opens (creating when absent) the store in `dir` with all its trees, rolls back a bracket
  // a crash left behind, rebuilds the account-position index and moves unreadable deposit
  // rows aside. A directory it creates is owner-only, and so is every file the store writes.
  // `dir` is the directory's path as text (a filesystem path converts to it), which keeps the
  // filesystem library out of every file that reads the store.
  static Result<std::unique_ptr<StateDb>> open(const std::string& dir, const StoreSettings& settings = {});
  // The block cache's figures as the tree `t` reads through it (every tree reads through the
  // one cache); the index and filter shares are those of the store's last count of what the
  // cache holds, which it may take again from a recent count.
  BlockCacheFigures block_cache(Tree t) const;
  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  // ---- plain reads of one tree (every write goes through journaled_put / journaled_remove)
  Result<std::optional<Bytes>> get(Tree t, ByteView key) const;
  Result<std::optional<std::pair<Bytes, Bytes>>> first(Tree t) const;
  // Walks the keys beginning with `prefix` in ascending byte order; the visitor gets views
  // valid for the call only and returns false to stop. Store failures end the walk.
  Result<void> scan_prefix(Tree t, ByteView prefix,
                           const std::function<bool(ByteView key, ByteView value)>& visit) const;
  // Walks the keys at or after `start` in ascending byte order until the visitor returns
  // false or the tree ends; views are valid for the call only. Store failures end the walk.
  Result<void> scan_from(Tree t, ByteView start,
                         const std::function<bool(ByteView key, ByteView value)>& visit) const;
  // Walks the keys in [`from`, `to`) (`to` empty: to the tree's end) in ascending byte order,
  // as a walk of a whole tree reads them: in large sequential reads ahead of the cursor, and
  // leaving the store's block cache to the reads it holds for the apply path (a walk of every
  // account would push all of them out). Otherwise as scan_from: views valid for the call,
  // false stops, store failures end the walk.
  Result<void> scan_range_ahead(Tree t, ByteView from, ByteView to,
                                const std::function<bool(ByteView key, ByteView value)>& visit) const;
  // Every (key, value) pair under the prefix, in key order; a row the store fails to
  // deliver fails the whole collection (a partial list would read as a complete one).
  Result<std::vector<std::pair<Bytes, Bytes>>> scan_prefix_collect(Tree t, ByteView prefix) const;
  // Makes every change of every tree durable.
  Result<void> flush();
  // The names of the trees the store holds in this directory, in the store's order.
  Result<std::vector<std::string>> list_tree_names() const;

  // ---- undo journal and atomic brackets
  Result<void> record_write(Tree t, ByteView key);
  // The same for a write whose caller holds the key's value now (absent: none stored), so the
  // journal need not read it back.
  Result<void> record_write(Tree t, ByteView key, std::optional<Bytes> held);
  Result<void> begin_atomic();
  Result<void> begin_settlement_atomic();
  Result<void> commit_atomic();
  // Closes the open bracket as commit_atomic does but leaves the store's log unsynced: the
  // bracket is in the log, in order after every earlier write, and becomes durable with the
  // next sync_commits (or any flush). A crash before that loses it together with every
  // later write, never alone: the store recovers a prefix of its log, so a bracket whose
  // journal removal did not survive is rolled back whole at the next open. Callers
  // acknowledge such a bracket only once sync_commits has succeeded.
  Result<void> commit_atomic_deferred();
  // Makes every bracket closed by commit_atomic_deferred durable; on failure whether they
  // reached the disk is uncertain.
  Result<void> sync_commits();
  Result<void> rollback_atomic();
  // A rollback the store failed (it refused a write, or was closed) leaves what the bracket
  // wrote owed: no bracket begins until it is put back, which the next writer asks for here
  // (the thread that opened the bracket need not be the one). A reopen puts it back itself,
  // before any use of the opened store. Both answer the store's failure when it fails again.
  bool undo_owed() const;
  Result<void> settle_owed_undo();
  Result<void> require_atomic_bracket();
  // The settlement hosts' quiescence check, made under the settlement barrier: refused while a
  // bracket is open or recovery holds the journal, while the durable journal holds an entry,
  // or when the journal mutex is poisoned.
  Result<void> ensure_settlement_quiescent() const;
  // The store's settlement barrier (state/settlement_barrier.hpp): taken by the apply path
  // through settlement_host_barrier_lock, and by the settlement readers of this store for one
  // read at a time through settlement_host_barrier_read; here for its holder to break.
  PoisonMutex& settlement_barrier();
  // What the store's owner logs once: true the first time `topic` is reported on this store
  // (a few thousand topics are remembered, past them nothing new is reported). Its readers
  // note theirs apart (reader_notes), so no read can silence a line of the apply path's.
  bool first_report(std::string_view topic);
  // What this store's readers log once, or once a while, and the fallback walks they count.
  const ReaderNotes& reader_notes() const;
  Result<void> clear_undo_durable();
  std::uint64_t write_generation() const;
  bool positions_dirty() const;
  // ---- what the store derives from its own rows
  // A value `Fn` derives from the stored bytes of a few meta values: `R Fn(const
  // std::optional<Bytes>&...)`, one argument for each key, in the order of the keys, absent
  // for a key the store does not hold. `decoded<&Fn>(keys...)` reads the keys, calls Fn on
  // what they hold and keeps the answer beside the store, under the function and the keys,
  // until one of the keys is written again (every put, removal and restore of it, rollbacks
  // included); until then it answers what it keeps and reads nothing. An answer Fn gives as
  // Result<X> is kept with its refusal, which is answered again without a read. A read the
  // store fails is returned and nothing is kept; an answer computed across a write of one of
  // the keys is never kept. A thread reading at a pinned snapshot neither uses nor adds to
  // what is kept. Nothing else is ever kept: the only values are Fn's over the store's bytes.
  template <auto Fn, class... Key>
  requires derivation::FromBytes<Fn, sizeof...(Key)>
  Result<std::shared_ptr<const DecodedOf<Fn>>> decoded(const Key&... keys) const;
  // A value Fn derives from what the store derives for each key by Each: `R Fn(const
  // std::shared_ptr<const DecodedOf<Each>>&...)`, handed decoded<&Each>(key) for each key, so
  // that the parts are shared with every other reader of them and a write of one key derives
  // that part alone again. Kept as decoded keeps, under the pair of functions and the keys; a
  // part's read failure or refusal is returned and nothing is kept.
  template <auto Fn, auto Each, class... Key>
  requires derivation::FromBytes<Each, 1>
  Result<std::shared_ptr<const DecodedOf<Fn>>> decoded_over(const Key&... keys) const;
  // What decoded<&Fn>(keys...) keeps now, or null (nothing kept, or a refusal kept): reads
  // nothing and keeps nothing.
  template <auto Fn, class... Key>
  requires derivation::FromBytes<Fn, sizeof...(Key)>
  std::shared_ptr<const DecodedOf<Fn>> decoded_if_derived(const Key&... keys) const;
  // Fn over the bytes read now, neither taken from nor added to what is kept: the reference
  // the kept answer stands for.
  template <auto Fn, class... Key>
  requires derivation::FromBytes<Fn, sizeof...(Key)>
  Result<DecodedOf<Fn>> decoded_afresh(const Key&... keys) const;
  // Writes the meta value `key` by changing Fn's answer for it: `Bytes Edit(D& d, const Bytes*
  // stored, args...)` is handed the answer decoded<&Fn>(key) keeps (or reads and derives
  // now), changes it into Fn's answer for the bytes it returns, and those bytes are written,
  // journaled. `stored` is the key's bytes when the store holds them beside the answer (the
  // bytes an earlier rewrite wrote), else null; held, they go to the journal as the value
  // before, never read back. The answer is changed in place when no reader holds it, a copy
  // otherwise, and is kept as Fn's answer for the bytes written. A refusal Fn derived for the
  // stored bytes is returned and nothing is written. Edit's contract is that what it leaves is
  // what Fn derives from what it returns: where edits are checked (checks_edits) and D has
  // ==, Fn is called on the returned bytes and a write that breaks it is refused with a
  // Storage error naming the key, nothing written.
  template <auto Fn, auto Edit, class... Args>
  requires derivation::FromBytes<Fn, 1>
  Result<std::shared_ptr<const DecodedOf<Fn>>> rewrite_meta(std::string_view key, Args&&... args);
  // The same for a value written whole: Edit is handed a value-initialised answer and no
  // stored bytes, so nothing stored is read or derived first (a stored value Fn refuses is
  // written over), and the journal reads the value before as for any write.
  template <auto Fn, auto Edit, class... Args>
  requires derivation::FromBytes<Fn, 1>
  Result<std::shared_ptr<const DecodedOf<Fn>>> replace_meta(std::string_view key, Args&&... args);
  // Whether rewrite_meta and replace_meta check each edit against Fn over the bytes it
  // returns (one more decode of the value a write): on in builds with assertions and in the
  // sanitizer tree, and in the stores the state suites open.
  void set_check_edits(bool on);
  // A figure `Fn` derives from the rows of the trees `Trees`: `Result<T> Fn(const StateDb&)`,
  // T trivially copyable in at most 8 bytes. `figure<&Fn, Trees...>()` answers the figure kept
  // while none of those trees was written since it was computed, else calls Fn on this store
  // and keeps its answer, so that a read finding it kept makes none of the reads it stands on.
  // Every put and removal of a row of those trees (journaled, restored by a rollback or
  // recovery, planted by a fixture) drops it once the store holds the change, and a figure
  // computed across such a write is never kept. A refusal is returned and never kept. A thread
  // reading at a pinned snapshot neither uses nor adds to what is kept. Lock-free for readers.
  template <auto Fn, Tree... Trees>
  requires std::is_same_v<decltype(Fn), derivation::Answer<Fn> (*)(const StateDb&)>
  Result<FigureOf<Fn>> figure() const;
  // Heard after every change of a row of one of `trees` (a put or a removal, journaled,
  // restored by a rollback or planted by a fixture), with the row's key, for as long as the
  // returned handle lives: a reader that keeps what it derived from some rows learns which
  // of them to read again. The listener runs on the writing thread once the store holds the
  // change; it must not call back into this handle.
  // The store's owner alone sets one (the listener runs on the apply path); the engine's
  // family memos reach it through FamilyMemos, never through a read.
  using RowListener = std::function<void(Tree, ByteView key)>;
  [[nodiscard]] std::shared_ptr<const void> listen_to_rows(std::vector<Tree> trees, RowListener listener);
  // While set, each journaled write flushes the store after its undo entry is persisted.
  void set_flush_each_undo_entry(bool on);
  // Every journaled change of the committed state, for a reader that keeps figures of that
  // state and moves them by what changed since (the supply tracker): the writes made outside
  // every bracket, each with the value its key held before it, and the journal of every
  // bracket that committed, in order. `follow_outside_writes` starts a new log and answers its
  // token; `take_outside_writes` answers the log started under `token` and starts the next
  // one. The log is complete only while every change is in it: a log started since under
  // another token, a change beyond the log's bound, a prior value that could not be read, a
  // commit or a rollback that failed part way leave it incomplete. A reader that moves its
  // figures by some rows only hands the store `keep`, which names them: the log holds, reads
  // the prior value of, and is bounded by only the changes `keep` answers true for, and the
  // logs started by `take_outside_writes` keep the same rows as the one taken. Both are the
  // owner's (the engine's supply tracker, start-up): a new log voids the token of the one
  // before, so no reader through the store's const face starts or takes one.
  using OutsideWriteFilter = bool (*)(Tree, ByteView key);
  struct OutsideWrites {
    bool complete = false;
    std::vector<UndoEntry> entries;
    std::uint64_t token = 0;  // the next log's
  };
  std::uint64_t follow_outside_writes(OutsideWriteFilter keep = nullptr);
  OutsideWrites take_outside_writes(std::uint64_t token);
  // The entries of the open bracket (absent when none is open); for inspection.
  std::optional<std::vector<UndoEntry>> undo_log_snapshot() const;
  // The entries of the open bracket, read in place by `read` under the journal's lock (false,
  // and `read` not run, when no bracket is open): no prior value is copied. `read` may read
  // the store but never write to it.
  bool read_undo_log(const std::function<void(std::span<const UndoEntry>)>& read) const;
  // Whether a bracket is open and how many entries its journal holds, without copying them:
  // two equal marks around a step prove the step journaled nothing.
  struct UndoMark {
    bool open = false;
    std::size_t entries = 0;
    bool operator==(const UndoMark&) const = default;
  };
  Result<UndoMark> undo_journal_mark() const;

  // Runs `read` under the committed-read guard: refused while a bracket is open or a durable
  // journal waits for recovery, and no bracket can open while it runs.
  template <class T>
  Result<T> committed_read(const std::function<Result<T>()>& read) {
    std::optional<Result<T>> out;
    if (auto g = committed_guard([&] { out.emplace(read()); }); !g) return std::unexpected(g.error());
    return std::move(*out);
  }
  Result<bool> genesis_target_is_empty();

  // A consistent view of every tree as it stood when the view was taken. While it lives,
  // the plain reads of this handle made on the thread that took it (get, first, the
  // scans, the strict walks and the typed readers built on them) read at that instant and
  // see no later write; other threads read the live store. A reader takes it inside one
  // validated step (no bracket open, nothing written while it was taken) and may then walk
  // for as long as it likes: its answer still belongs to that one committed state.
  // A pin is the owner's to take (the engine, the node, the RPC call that runs a body): kept
  // past its read, on the apply thread, it would hold every later read of that thread at its
  // instant. A reader through the store's const face reads at a view for one call instead
  // (read_at), which cannot outlive the call.
  class PinnedSnapshot {
   public:
    PinnedSnapshot(PinnedSnapshot&& o) noexcept;
    PinnedSnapshot& operator=(PinnedSnapshot&&) = delete;
    ~PinnedSnapshot();

   private:
    friend class StateDb;
    PinnedSnapshot(const Impl* impl, std::shared_ptr<const rocksdb::Snapshot> snapshot);
    const Impl* impl_;
    std::shared_ptr<const rocksdb::Snapshot> snapshot_;
    // The pin this one hides while it lives (pins nest on a thread).
    const Impl* prior_impl_;
    std::shared_ptr<const rocksdb::Snapshot> prior_snapshot_;
  };
  PinnedSnapshot pin_snapshot();
  // What the calling thread reads at (its pin, or a snapshot taken now when it has none),
  // for other threads to read the very same state: `pin_shared` there pins it on that
  // thread, and `read_at` for one call. The snapshot lives as long as the longest holder of
  // the view or its pins; holding a view pins no thread's reads.
  class SharedView {
   private:
    friend class StateDb;
    std::shared_ptr<const rocksdb::Snapshot> snapshot_;
  };
  SharedView shared_view() const;
  // A snapshot taken now, whatever the calling thread reads at: the view pin_snapshot pins.
  SharedView view_now() const;
  PinnedSnapshot pin_shared(const SharedView& view);
  // `read()` with this thread's reads at `view` for the call alone (a thread's pins nest, and
  // the one before is back when it returns or throws): what a reader through the store's
  // const face reads at one committed state with, and all it can do with a view.
  template <class F>
  std::invoke_result_t<F&> read_at(const SharedView& view, F&& read) const {
    const PinnedSnapshot pin(impl_.get(), view.snapshot_);
    return read();
  }
  // The state as it stood when the latest bracket opened: every bracket keeps a snapshot of
  // the store taken as it opens, before its first write, with no bracket open and no
  // recovery waiting, so the snapshot is a committed state (the one the bracket builds on).
  // None when that bracket opened before `not_before`: a reader takes it only when the state
  // is no older than its own start, so that the answer is a state committed while it ran.
  std::optional<PinnedSnapshot> pin_bracket_base(std::chrono::steady_clock::time_point not_before);
  // The same state as a view, for read_at.
  std::optional<SharedView> bracket_base(std::chrono::steady_clock::time_point not_before) const;

  // ---- position writer (serialises writers of position-bearing records)
  class PositionGuard {
   public:
    PositionGuard(PositionGuard&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    PositionGuard& operator=(PositionGuard&&) = delete;
    ~PositionGuard();

   private:
    friend class StateDb;
    explicit PositionGuard(StateDb* db) : db_(db) {}
    StateDb* db_;
  };
  Result<PositionGuard> lock_position_writer();
  Result<void> update_position_index(std::string_view tree, ByteView key,
                                     const std::optional<Bytes>& value);

  // Rebuilds the whole account-position index from the stored records.
  Result<void> rebuild_position_index();
  // The record keys of one kind filed under `account`, in key order; refused while a
  // position writer is active or the index moved during the read, and when a key of the
  // account's kind could not be filed.
  Result<std::vector<Bytes>> account_positions(PositionKind kind, const AccountId& account) const;
  // The (key, stored value) pairs of one kind filed under `account`, in key order, each
  // fetched by key, checked against the account and charged to `budget`. Never waits for a
  // lock: a position write in progress or under way during the read refuses as BUSY.
  Result<std::vector<std::pair<Bytes, Bytes>>> read_indexed_positions(PositionKind kind, const AccountId& account,
                                                                     PositionReadBudget& budget) const;

  // ---- account state tree cache hooks
  void mark_account_dirty(ByteView key);
  void invalidate_account_tree();

  // ---- accounts
  Result<std::optional<records::Account>> get_account(const AccountId& id) const;
  // The same read, and whether the row's key is its account's own (own_single_key of the row
  // read and `id`): kept beside the row's balance under the row's write counts, so that a row
  // read again with no write of it since is not hashed again. A read at a pinned snapshot, or
  // while store faults are injected, derives it afresh.
  Result<std::optional<records::Account>> get_account(const AccountId& id, bool& own_key) const;
  // How many verdicts that read derived from the row since the open (a hash, for a single key);
  // the others it took as kept.
  std::uint64_t own_key_hashes() const;
  // The balance get_account would show (none: no such account), kept from the last read of
  // it while no write of its row has come since; a read at a pinned snapshot, or while store
  // faults are injected, goes to the store.
  Result<std::optional<Balance>> account_balance(const AccountId& id) const;
  // The one typed account write path: dead-man shape check, journal, encode, insert.
  Result<void> put_account(const records::Account& account);
  // Already encoded bytes, unchecked (the start-up migration of stored accounts).
  Result<void> put_account_raw(ByteView key, ByteView value);
  // While sealed, both account writes above are refused: the transaction driver seals them
  // while actions run, so that an account reaches the store only through the staged merge
  // and no direct write can be undone by a staged copy merged over it.
  void set_account_writes_sealed(bool sealed);
  bool account_writes_sealed() const;
  // Every stored account in key order; the first unreadable row fails the walk.
  Result<std::vector<records::Account>> iter_all_accounts() const;
  // The number of rows in `accounts`, read from the tree itself: a row that does not decode
  // counts too.
  Result<std::uint64_t> account_entry_count() const;

  // ---- vertex store and DAG tips (types in dag/vertex.hpp)
  // Journaled; replaces a vertex already stored under the same id.
  Result<void> put_vertex(const dag::Vertex& vertex);
  Result<std::optional<dag::Vertex>> get_vertex(const TxId& id) const;
  bool has_vertex(const TxId& id) const;  // a store failure answers false
  Result<bool> vertex_exists(const TxId& id) const;
  // Every stored vertex, in key order. A value that does not decode ends the walk with a
  // Serialization error naming the vertex id (and is logged): no list without it is handed on
  // as the store's. A failure of the store's walk is the store's error.
  Result<std::vector<dag::Vertex>> load_all_vertices() const;
  // Stores the genesis vertex and makes it the first tip; returns its id.
  Result<TxId> store_genesis_vertex(Timestamp genesis_timestamp);
  Result<TxId> write_genesis_vertex(Timestamp genesis_timestamp) { return store_genesis_vertex(genesis_timestamp); }
  // Sets the committed genesis parameters root on every parentless vertex that lacks one;
  // refuses a vertex that already carries another root.
  struct GenesisStamp {
    std::size_t parentless = 0;
    std::size_t stamped = 0;
    friend bool operator==(const GenesisStamp&, const GenesisStamp&) = default;
  };
  Result<GenesisStamp> stamp_genesis_vertex_root(const Bytes32& committed_root);
  // The depth of a vertex with these parents: 0 without parents, else one more than the
  // deepest stored parent; a parent that cannot be read fails.
  Result<std::uint64_t> parent_depth(std::span<const TxId> parents) const;
  // The genesis_params_root an applied vertex records: present only when meta holds exactly
  // 32 bytes under it; a read that fails is the store's error.
  Result<std::optional<Bytes32>> vertex_genesis_params_root() const;
  Result<void> add_dag_tip(const TxId& id);
  Result<void> remove_dag_tip(const TxId& id);  // removing a key that is not a tip succeeds
  Result<std::vector<TxId>> get_dag_tips() const;

  // ---- chain time (the admission window is in state/chain_time.hpp)
  // The chain time of the latest applied vertex; 0 before the first. Any width but 8 bytes
  // is refused, never read as 0.
  Result<Timestamp> chain_time_high_water() const;
  // Journaled; writes only when `chain_time` is above the mark.
  Result<void> raise_chain_time_high_water(Timestamp chain_time);
  // The greatest of the mark, `parent_max` and `ts`.
  Result<Timestamp> effective_chain_time(Timestamp parent_max, Timestamp ts) const;
  // The transaction timestamps of the stored parents, in order; parents not stored are
  // skipped.
  Result<std::vector<Timestamp>> parent_timestamps(std::span<const TxId> parents) const;
  // The greatest parent timestamp, or the transaction's own when no parent is stored.
  Result<Timestamp> parent_max_timestamp(const Transaction& tx) const;

  // ---- journaled writes: the only way a tree is written from outside the store. Each
  // journals the prior value first, and a write to `accounts` also marks the account's leaf
  // changed for the state root. `on_store_error` maps a failure of the store write itself
  // (not of the journal) into the caller's own refusal.
  using StoreErrorMap = TesmirError (*)(TesmirError);
  Result<void> journaled_put(Tree t, ByteView key, ByteView value, StoreErrorMap on_store_error = nullptr);
  Result<void> journaled_remove(Tree t, ByteView key, StoreErrorMap on_store_error = nullptr);

  // ---- atomic transitions (db_atomic_transition.cpp): one record of `status_tree` and the
  // balances of some accounts change together or not at all. The transform sees the stored
  // bytes and answers the next bytes, NoLongerApplicable (the record moved on since the
  // caller read it: false, nothing written) or Unreadable (a Storage error naming the key).
  // Deltas apply in order, a negative amount being a debit; a credit to an unreleasable
  // destination, a debit beyond the balance and an overflow are refused. Every check runs
  // before the first write, so a refusal writes nothing; the writes go through the journal
  // of the open bracket (the record, then each account), with the position index and the
  // state-root marks kept. `before_write` runs once the checks have passed, with the prior
  // and the next bytes (the status tree's owner keeps its side records with them).
  Result<bool> atomic_transition(Tree status_tree, ByteView status_key, const AtomicTransform& transform,
                                 std::span<const AtomicDelta> deltas, const AtomicRewriteHook& before_write = {});

  // ---- meta tree
  Result<std::optional<Bytes>> get_meta(std::string_view key) const;
  Result<void> put_meta(std::string_view key, ByteView value);
  Result<void> remove_meta(std::string_view key);

  // ---- reserved slots
  Result<std::optional<std::string>> get_reserved_slot_claim(std::string_view slot) const;
  Result<ReservedSlotBytes> read_reserved_slot_bytes(std::string_view slot) const;
  Result<ReservedSlotRead> read_reserved_slot(std::string_view slot, std::string_view purpose) const;
  Result<std::optional<std::uint64_t>> read_reserved_slot_value(std::string_view slot,
                                                                std::string_view purpose) const;

  // ---- state root
  // SHA-256 over the enforced meta entries (every meta entry but four excluded keys).
  Result<Bytes32> enforced_meta_digest() const;
  // The digest hashes only from the first chunk of the text written since the last one (from
  // byte 0 when the entry count moved). With the full pass switched on, every digest hashes
  // the whole text: the reference the shortcut is measured and checked against.
  void set_meta_digest_full_pass(bool on);
  struct MetaDigestPasses {
    std::uint64_t full = 0;     // digests hashed from byte 0
    std::uint64_t resumed = 0;  // digests that kept a part of the last one
    std::uint64_t bytes_hashed = 0;
  };
  MetaDigestPasses meta_digest_passes() const;
  // The root of the account state tree; 32 zero bytes for an empty accounts tree.
  Result<Bytes32> account_root();
  Result<Bytes32> compute_state_root();
  // Builds what the state root keeps in memory (the account tree when none is held, and the
  // enforced-meta text) before the first computation needs it; `progress` hears the number
  // of accounts read after each block of them.
  Result<void> warm_state_root(const std::function<void(std::uint64_t accounts_read)>& progress);
  // Stores the account tree, synced, where every later open of this store takes it up in
  // place of a build from every account, however the process ended: from the save on, each
  // write of an account row marks the row in the same store write, and the open re-reads
  // only the marked rows. Refused while a bracket is open. False when there is no tree to
  // save (none is held, or the rows are not keyed by their accounts).
  Result<bool> save_account_tree_for_restart();
  // Lets go of the data blocks the cache holds that no read is using, for a stop: what the
  // last reads brought in is of no more use, and the save that follows needs the room.
  void release_cached_blocks();
  // Begins a save (with `only_when_due`, only when one is due: none stands yet, or many rows
  // were marked since the last save, which bounds what an open after a kill re-reads): takes
  // a copy of the tree in memory and starts the next epoch of marks, and leaves the bytes to
  // `write_account_tree_save`, which may run on any thread while the rows move on. True when
  // a save now waits to be written; false when none was due or there is no tree to save, a
  // save is still waiting or being written, or a bracket is open (a later call begins it).
  Result<bool> begin_account_tree_save(bool only_when_due);
  // Writes the save begun last, synced; false when none waits (a save for restart took its
  // place). Until it is in the store the save before it stands, with every mark since.
  Result<bool> write_account_tree_save();
  // Saves whose bytes did not reach the store since this open, and since the last that did.
  struct SaveFailures {
    std::uint64_t total = 0, in_a_row = 0;
  };
  SaveFailures account_tree_save_failures() const;
  // The distinct account rows written since the last save (what the next open re-reads).
  std::size_t account_rows_marked_since_save() const;
  // The distinct rows after which `begin_account_tree_save(true)` finds a save due (50,000
  // unless set; at least 1): fewer re-read by a start after a kill, against more saves.
  void set_account_tree_save_after(std::size_t rows);
  // The epoch of the save that stands in the store (written last, or taken up by this open);
  // none while no tree is saved.
  std::optional<std::uint64_t> saved_account_tree_epoch() const;
  // Whether this open took up a saved tree.
  bool took_saved_account_tree() const;
  // Where the state root may run its independent pieces side by side (the enforced-meta
  // digest beside the account tree, and the changed accounts' leaf runs); one after the
  // other on the caller's thread until this is set.
  void set_parallel(ParallelFor parallel);
  const ParallelFor& parallel() const;

  // Test hooks: see StoreFault; and breaking one of the handle's locks as a holder that
  // failed in the middle of its update would.
  void set_store_fault(StoreFault fault);
  // The store says it stopped taking writes, as its library does after a write it failed.
  void report_write_stop(std::string text);
  // What the node knows of this store's failures: every part of it that meets one says so
  // there (each holds the store itself), and the health answer reads it through const.
  StoreHealth& store_health();
  const StoreHealth& store_health() const;
  // Whether the store said it stopped taking writes after it failed one (a full disk, a read
  // its background work failed): it then refuses every write, whatever the disk does, until it
  // is opened again (reopen); the text of the latest stop, without local paths; and what is
  // told of each stop, on the store's own thread (it must not wait).
  bool writes_stopped() const;
  std::string write_stop_text() const;
  void on_write_stop(std::function<void()> heard);
  // Closes the store and opens it again in place, as a start opens it, for a store that
  // stopped taking writes: the caller holds every writer off (no bracket is open), and the
  // store waits up to `wait_for_uses` for the reads that hold it to end, refusing new ones.
  // The store opened again must hold what it held (the last write it took in, the state root
  // it stores, no bracket left in its journal but one whose undo is owed, which it then puts
  // back before any use): then every holder of this handle goes on with it, and what the store
  // derives beside its rows stands. Outcomes: opened; busy (reads still
  // held it, or a reopen runs): nothing changed; failed: it could not be closed or opened (the
  // disk does not answer yet), and when it was closed it stays closed, every use refused, until
  // a later call opens it; differs: it holds something else, and stays closed for good (its
  // health says only a restart brings it back). `text` says why for the last three.
  struct Reopen {
    enum class Outcome : std::uint8_t { opened, busy, failed, differs };
    Outcome outcome = Outcome::opened;
    std::string text;
  };
  Reopen reopen(std::chrono::milliseconds wait_for_uses);
  // The free space below which the store's disk is full (0: none watched): a bracket, and a
  // save of the account tree, is then refused before it writes, with the disk's text, and the
  // store's health says so. The disk is looked at here and whenever look_at_disk is called
  // (the node's watcher, off the callers' threads); a bracket reads what the last look saw and
  // never waits on a look.
  void set_disk_floor(std::uint64_t bytes);
  void look_at_disk();
  // The disk's free bytes when they are below the floor (or held full), as the last look saw.
  std::optional<std::uint64_t> disk_below_floor() const;
  // While the store's health says it fails: a read of its table files that reaches the file
  // system, past the store's cache. When it answers (and the store takes writes) the health
  // hears the disk answers; whether it did.
  bool test_read();

 private:
  friend class RawStore;
  // The suites' door to the hooks below (tests/support/store_test_hooks.hpp).
  friend class StoreTestHooks;
  // The supply tracker asks read_fault_set: under a test's read hook its own check (a walk of the
  // ledger) is left out, so as not to change the reads the test counts or fails.
  friend class engine::SupplyTracker;
  // Reads of the store's handles made outside a use (none, ever: for tests).
  std::uint64_t unguarded_handle_reads() const;
  // Whether a read hook is installed: a reader that would add reads of its own for checking
  // leaves them out while the test counts or fails reads.
  bool read_fault_set() const;
  // A lock of the store left poisoned, as a writer that failed holding it leaves it (for tests).
  enum class Lock : std::uint8_t { AccountTree, UndoLog, PositionIndex, PositionWriter };
  void poison_lock(Lock lock);

  friend struct SettlementReaders;  // the barrier for one settlement read (settlement_barrier.cpp)
  friend class HeldMetaWrite;  // the suites' and benches' door to put_meta_over (tests/support)
  // put_meta for a writer that holds what the key stores now, byte for byte (the value it
  // wrote last, kept beside the store since): the journal takes `held` as the key's prior
  // value, moved in, instead of reading the value back. A large value is then copied only
  // where the store itself copies it. Held bytes that are not the stored ones would be put
  // back by a rollback as if they were, so only the derivation writer, which keeps them
  // beside the answer it wrote, calls it (and HeldMetaWrite, for the suites and benches).
  Result<void> put_meta_over(std::string_view key, ByteView value, Bytes held);
  // Unjournaled, unmarked store operations: the store's own members only (recovery, the
  // journal, genesis probes), and RawStore for fixtures that must plant rows directly.
  Result<void> insert(Tree t, ByteView key, ByteView value);
  Result<void> remove(Tree t, ByteView key);

  explicit StateDb(std::unique_ptr<Impl> impl);
  Result<void> committed_guard(const std::function<void()>& read);
  PoisonMutex& barrier() const;
  Result<void> commit_impl(bool durable);
  // record_write's body; `held`, when given, is the key's value now, moved into the journal.
  Result<void> journal_write(Tree t, ByteView key, std::optional<Bytes>* held);
  Result<void> rollback_journal();
  Result<void> take_saved_account_tree();
  Result<void> recover_incomplete_atomic();
  Result<void> quarantine_unreadable_deposits();
  Result<void> begin_impl(std::string_view poisoned, std::string_view active);
  void release_position_writer();

  // What decoded, rewrite_meta and figure keep, behind the handle. A derivation is named by
  // the address of derivation_tag<Fn>, one for each function in every file; what is kept under
  // it is a std::shared_ptr<R> of Fn's own answer type R, and is read back only as that type.
  template <auto Fn>
  static constexpr char derivation_tag = 0;
  template <auto Fn, auto Each>
  static constexpr char composed_tag = 0;
  using DerivationId = const void*;
  std::any derivation(DerivationId fn, std::span<const std::string_view> keys) const;
  std::vector<std::uint64_t> derivation_writes(std::span<const std::string_view> keys) const;
  void keep_derivation(DerivationId fn, std::span<const std::string_view> keys, std::span<const std::uint64_t> writes,
                       std::any answer, const void* identity) const;
  struct TakenDerivation {
    std::any answer;
    std::optional<Bytes> stored;
    std::uint64_t writes = 0;
  };
  TakenDerivation take_derivation(DerivationId fn, std::string_view key);
  void keep_rewritten(DerivationId fn, std::string_view key, std::uint64_t writes_before, std::any answer,
                      const void* identity, std::optional<Bytes> stored);
  template <auto Fn, auto Edit, bool Whole, class... Args>
  Result<std::shared_ptr<const DecodedOf<Fn>>> write_derived(std::string_view key, Args&&... args);
  bool checks_edits() const;
  static TesmirError edit_mismatch(std::string_view key);
  static std::size_t claim_figure_slot();
  struct FigureBits {
    std::optional<std::uint64_t> bits;
    std::uint64_t writes = 0;
  };
  FigureBits figure_bits(std::size_t slot, std::span<const Tree> trees) const;
  void keep_figure_bits(std::size_t slot, std::uint64_t writes, std::uint64_t bits) const;

  std::unique_ptr<Impl> impl_;
};

// Unjournaled writes that bypass the undo journal and the cached account tree's marks (the
// saved tree's marks in the store are written all the same): only for test
// fixtures and tools that plant rows (a corrupt record, a leftover journal entry) the ledger's
// own writers would never produce. Ledger code writes through StateDb::journaled_put.
class RawStore {
 public:
  explicit RawStore(StateDb& db) : db_(db) {}
  Result<void> insert(Tree t, ByteView key, ByteView value);
  Result<void> remove(Tree t, ByteView key);

 private:
  StateDb& db_;
};
inline RawStore raw_store(StateDb& db) { return RawStore(db); }

// The join of the account root and the enforced-meta digest.
Bytes32 join_state_root(const Bytes32& account_root, const Bytes32& meta_digest);

}  // namespace tesmir::state
