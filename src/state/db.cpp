// The state database handle: the tree table, opening the store, and the plain operations on
// one tree that every accessor is built from.
#include "state/db.hpp"

#include <rocksdb/cache.h>
#include <rocksdb/write_buffer_manager.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/iterator.h>
#include <rocksdb/listener.h>
#include <rocksdb/metadata.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/result.hpp"
#include "core/utf8.hpp"
#include "state/db_impl.hpp"
#include "state/store_texts.hpp"

namespace tesmir::state {

const std::array<std::string_view, kTreeCount> kTreeNames = {
#define TESMIR_TREE(name) #name,
#include "state/db_trees.inc"
#undef TESMIR_TREE
};

namespace {
constexpr std::string_view kDefaultTreeName = "default";  // the store's own default tree

std::array<std::string_view, kKnownTreeNameCount> make_known_names() {
  std::array<std::string_view, kKnownTreeNameCount> out{};
  std::size_t i = 0;
  for (auto n : kTreeNames) out[i++] = n;
  out[i++] = "__deposits_quarantine";
  out[i++] = kDefaultTreeName;
  out[i++] = "deeds";
  out[i++] = "hourglasses";
  out[i++] = "account_tree_kept";
  std::sort(out.begin(), out.end());
  return out;
}

// The accounts tree's rows are mostly a 1,312-byte public key, as random as a key is. Measured
// on a store of 1,000,000 such accounts: compression saves nothing of them (1,485 MiB of table
// files with the store's default compression, 1,483 MiB without), so none is attempted; and of
// 4, 8 and 16 KiB blocks, a read of an account at random costs about the same from a cache that
// holds the tree (6 to 8 us on one thread for each), where one that misses the cache costs least
// with 4 KiB (10 us, against 12 with 8 KiB and 13 with 16 KiB): the smallest block is read and
// a cache of any size holds the most of the accounts read.
constexpr std::size_t kAccountBlockBytes = 4096;
constexpr rocksdb::CompressionType kAccountCompression = rocksdb::kNoCompression;
}  // namespace

const std::array<std::string_view, kKnownTreeNameCount> KNOWN_TREE_NAMES = make_known_names();

std::string_view tree_name(Tree t) { return kTreeNames[static_cast<std::size_t>(t)]; }

std::optional<Tree> tree_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTreeNames.size(); ++i)
    if (kTreeNames[i] == name) return static_cast<Tree>(i);
  return std::nullopt;
}

bool valid_utf8(ByteView b) { return utf8::is_valid(b); }

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

bool is_known_tree_name(std::string_view name) {
  return std::binary_search(KNOWN_TREE_NAMES.begin(), KNOWN_TREE_NAMES.end(), name);
}

// ---------------------------------------------------------------- Impl raw operations

StateDb::Impl::~Impl() {
  if (!db) return;
  bracket_base.reset();
  for (auto* h : trees)
    if (h) db->DestroyColumnFamilyHandle(h);
  for (auto* h : other_trees)
    if (h) db->DestroyColumnFamilyHandle(h);
  db->Close();
}

namespace {
// The snapshot a thread reads at, and the handle it belongs to (StateDb::pin_snapshot).
thread_local const StateDb::Impl* t_pinned_impl = nullptr;
thread_local std::shared_ptr<const rocksdb::Snapshot> t_pinned_snapshot;
}  // namespace

bool StateDb::Impl::reads_pinned() const { return t_pinned_impl == this; }

// ---------------------------------------------------------------- the handles' gate

namespace {
// The gates this thread holds a use of, each with the depth of its nesting; a use past the
// last slot is counted at its gate like a first one.
struct GateHold {
  const HandleGate* gate = nullptr;
  std::uint32_t depth = 0;
};
constexpr std::size_t kGateHolds = 4;
thread_local std::array<GateHold, kGateHolds> t_gate_holds{};

GateHold* gate_hold_of(const HandleGate& gate) {
  for (auto& h : t_gate_holds)
    if (h.gate == &gate && h.depth > 0) return &h;
  return nullptr;
}

// Notes this thread's first use of `gate` in a free slot: none when every slot is taken.
GateHold* note_gate_hold(const HandleGate& gate) {
  for (auto& h : t_gate_holds)
    if (h.depth == 0) {
      h = GateHold{&gate, 1};
      return &h;
    }
  return nullptr;
}

// The line of the gates' counts this thread writes.
std::size_t gate_line() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t line = next.fetch_add(1, std::memory_order_relaxed);
  return line;
}
}  // namespace

bool holds_use(const HandleGate& gate) { return gate_hold_of(gate) != nullptr; }

namespace {
// A use of the handles for the thread that closed their gate (a reopen): its own uses inside
// this are held, while every other thread's is still refused.
class ClosingThreadUse {
 public:
  explicit ClosingThreadUse(const HandleGate& gate) : hold_(note_gate_hold(gate)) {}
  ~ClosingThreadUse() {
    if (hold_) *hold_ = GateHold{};
  }
  ClosingThreadUse(const ClosingThreadUse&) = delete;
  ClosingThreadUse& operator=(const ClosingThreadUse&) = delete;
  explicit operator bool() const { return hold_ != nullptr; }

 private:
  GateHold* hold_ = nullptr;
};
}  // namespace

bool HandleGate::enter() {
  // With the close's store of `closed_` and its reads of the counts, seq_cst on both sides: a
  // use counted before the close looked is waited for, and one counted after it sees the close.
  auto& line = lines_[gate_line() % kLines].uses;
  line.fetch_add(1, std::memory_order_seq_cst);
  if (!closed_.load(std::memory_order_seq_cst)) return true;
  line.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

void HandleGate::leave() { lines_[gate_line() % kLines].uses.fetch_sub(1, std::memory_order_seq_cst); }

bool HandleGate::close(std::chrono::steady_clock::time_point deadline) {
  closed_.store(true, std::memory_order_seq_cst);
  for (;;) {
    // A use counted on one thread may be let go on another (a snapshot): only the sum counts.
    std::int64_t open = 0;
    for (const auto& l : lines_) open += l.uses.load(std::memory_order_seq_cst);
    if (open == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      closed_.store(false, std::memory_order_seq_cst);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

StoreUse::StoreUse(const StateDb::Impl& m) : gate_(m.gate) {
  if (GateHold* h = gate_hold_of(gate_)) {
    ++h->depth;
    held_ = noted_ = true;
    return;
  }
  // A view taken while the handles were closed holds no snapshot: reading at it would read
  // the store as it is now, not as it was.
  if (t_pinned_impl == &m && !t_pinned_snapshot) return;
  if (!gate_.enter()) return;
  held_ = counted_ = true;
  noted_ = note_gate_hold(gate_) != nullptr;
}

StoreUse::~StoreUse() {
  if (!held_) return;
  if (noted_)
    if (GateHold* h = gate_hold_of(gate_)) --h->depth;
  if (counted_) gate_.leave();
}

std::unexpected<std::string> StateDb::Impl::closed_fail() {
  return store_fail(store_message<StoreText::StoreBeingReopened>());
}
TesmirError StateDb::Impl::closed_error() { return store_fault(store_message<StoreText::StoreBeingReopened>()); }

namespace {
// The failures of any store handle met on this thread, and the text of the latest.
thread_local std::uint64_t t_store_faults = 0;
thread_local std::string t_last_store_fault;
}  // namespace

void note_store_fault(std::string_view text) {
  ++t_store_faults;
  t_last_store_fault.assign(text);
}

StoreFaultMark::StoreFaultMark() : at_(t_store_faults) {}
bool StoreFaultMark::moved() const { return t_store_faults != at_; }
std::string StoreFaultMark::last_text() const { return moved() ? t_last_store_fault : std::string(); }

rocksdb::ReadOptions StateDb::Impl::read_options() const {
  rocksdb::ReadOptions o;
  if (t_pinned_impl == this) o.snapshot = t_pinned_snapshot.get();
  return o;
}

std::shared_ptr<const rocksdb::Snapshot> StateDb::Impl::shared_snapshot() const {
  // The snapshot holds a use of the handles until it is let go, on whichever thread: none
  // while they are closed, and a view taken then reads nothing.
  const StoreUse u(*this);
  if (!u || !gate.enter()) return nullptr;
  rocksdb::DB* lib = store();
  HandleGate* g = &gate;
  return std::shared_ptr<const rocksdb::Snapshot>(lib->GetSnapshot(), [lib, g](const rocksdb::Snapshot* s) {
    lib->ReleaseSnapshot(s);
    g->leave();
  });
}

StateDb::PinnedSnapshot::PinnedSnapshot(const Impl* impl, std::shared_ptr<const rocksdb::Snapshot> snapshot)
    : impl_(impl), snapshot_(std::move(snapshot)), prior_impl_(t_pinned_impl), prior_snapshot_(t_pinned_snapshot) {
  t_pinned_impl = impl_;
  t_pinned_snapshot = snapshot_;
}

StateDb::PinnedSnapshot::PinnedSnapshot(PinnedSnapshot&& o) noexcept
    : impl_(std::exchange(o.impl_, nullptr)),
      snapshot_(std::move(o.snapshot_)),
      prior_impl_(o.prior_impl_),
      prior_snapshot_(std::move(o.prior_snapshot_)) {}

StateDb::PinnedSnapshot::~PinnedSnapshot() {
  if (impl_ == nullptr) return;
  t_pinned_impl = prior_impl_;
  t_pinned_snapshot = std::move(prior_snapshot_);
}

StateDb::PinnedSnapshot StateDb::pin_snapshot() { return PinnedSnapshot(impl_.get(), impl_->shared_snapshot()); }

StateDb::SharedView StateDb::shared_view() const {
  SharedView v;
  v.snapshot_ = impl_->reads_pinned() ? t_pinned_snapshot : impl_->shared_snapshot();
  return v;
}

StateDb::SharedView StateDb::view_now() const {
  SharedView v;
  v.snapshot_ = impl_->shared_snapshot();
  return v;
}

StateDb::PinnedSnapshot StateDb::pin_shared(const SharedView& view) {
  return PinnedSnapshot(impl_.get(), view.snapshot_);
}

std::optional<StateDb::SharedView> StateDb::bracket_base(std::chrono::steady_clock::time_point not_before) const {
  std::lock_guard l(impl_->bracket_base_mu);
  if (!impl_->bracket_base || impl_->bracket_base_taken < not_before) return std::nullopt;
  SharedView v;
  v.snapshot_ = impl_->bracket_base;
  return v;
}

std::optional<StateDb::PinnedSnapshot> StateDb::pin_bracket_base(std::chrono::steady_clock::time_point not_before) {
  auto base = bracket_base(not_before);
  if (!base) return std::nullopt;
  return PinnedSnapshot(impl_.get(), std::move(base->snapshot_));
}

StoreResult<bool> StateDb::Impl::get_pinned(rocksdb::ColumnFamilyHandle* h, ByteView key,
                                            rocksdb::PinnableSlice& value) const {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  if (auto e = injected_read(h, key)) return store_fail(*e);
  auto s = store()->Get(read_options(), h, slice(key), &value);
  if (s.IsNotFound()) return false;
  if (!s.ok()) return store_fail(s);
  return true;
}

StoreResult<std::optional<Bytes>> StateDb::Impl::get(rocksdb::ColumnFamilyHandle* h, ByteView key) const {
  // Held while the value is pinned where the store keeps it.
  const StoreUse u(*this);
  if (!u) return closed_fail();
  rocksdb::PinnableSlice v;
  if (!TESMIR_TRY(get_pinned(h, key, v))) return std::optional<Bytes>{};
  auto b = view(v);
  return std::optional<Bytes>(Bytes(b.begin(), b.end()));
}

std::optional<Tree> StateDb::Impl::tree_of(rocksdb::ColumnFamilyHandle* h) const {
  for (std::size_t i = 0; i < trees.size(); ++i)
    if (trees[i] == h) return static_cast<Tree>(i);
  return std::nullopt;
}

StoreResult<void> StateDb::Impl::raw_put(rocksdb::ColumnFamilyHandle* h, ByteView key, ByteView value) {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  if (auto e = injected(StoreFault::Op::Put, tree_of(h), key)) return store_fail(*e);
  auto s = store()->Put(rocksdb::WriteOptions(), h, slice(key), slice(value));
  if (!s.ok()) return store_fail(s);
  return {};
}

StoreResult<void> StateDb::Impl::put_undo_entry(ByteView key, std::span<const ByteView> parts) {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  auto* h = cf(Tree::undo_durable);
  undo_durable_known_empty.store(false);
  if (auto e = injected(StoreFault::Op::Put, Tree::undo_durable, key)) return store_fail(*e);
  std::vector<rocksdb::Slice> slices;
  slices.reserve(parts.size());
  for (ByteView p : parts) slices.push_back(slice(p));
  const rocksdb::Slice k = slice(key);
  rocksdb::WriteBatch batch;
  if (auto s = batch.Put(h, rocksdb::SliceParts(&k, 1), rocksdb::SliceParts(slices.data(), static_cast<int>(slices.size())));
      !s.ok())
    return store_fail(s);
  if (auto s = store()->Write(rocksdb::WriteOptions(), &batch); !s.ok()) return store_fail(s);
  if (any_row_listener.load(std::memory_order_relaxed)) row_changed(h, key);
  return {};
}

StoreResult<void> StateDb::Impl::raw_del(rocksdb::ColumnFamilyHandle* h, ByteView key) {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  if (auto e = injected(StoreFault::Op::Remove, tree_of(h), key)) return store_fail(*e);
  auto s = store()->Delete(rocksdb::WriteOptions(), h, slice(key));
  if (!s.ok()) return store_fail(s);
  return {};
}

StoreResult<void> StateDb::Impl::put_cf(rocksdb::ColumnFamilyHandle* h, ByteView key, ByteView value) {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  // Before the write: a reader that could see the entry must not skip the look for it.
  if (h == cf(Tree::undo_durable)) undo_durable_known_empty.store(false);
  // After it, failed or not: a figure read before the store held the change is not kept.
  struct Written {
    Impl& m;
    rocksdb::ColumnFamilyHandle* h;
    ~Written() { m.figure_trees_written(h); }
  } written{*this, h};
  if (h == cf(Tree::accounts)) {
    TESMIR_TRY(write_account_row(key, &value));
  } else if (h != cf(Tree::meta)) {
    TESMIR_TRY(raw_put(h, key, value));
  } else {
    // The mirror changes with the store under one lock, so two writers of one key cannot
    // leave them holding different values.
    std::lock_guard l(meta_mu);
    meta_key_written(key);
    TESMIR_TRY(raw_put(h, key, value));
    if (meta_mirror && meta_key_in_digest(key)) meta_mirror->put(key, value);
  }
  if (any_row_listener.load(std::memory_order_relaxed)) row_changed(h, key);
  return {};
}

StoreResult<void> StateDb::Impl::del_cf(rocksdb::ColumnFamilyHandle* h, ByteView key) {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  struct Written {
    Impl& m;
    rocksdb::ColumnFamilyHandle* h;
    ~Written() { m.figure_trees_written(h); }
  } written{*this, h};
  if (h == cf(Tree::accounts)) {
    TESMIR_TRY(write_account_row(key, nullptr));
  } else if (h != cf(Tree::meta)) {
    TESMIR_TRY(raw_del(h, key));
  } else {
    std::lock_guard l(meta_mu);
    meta_key_written(key);
    TESMIR_TRY(raw_del(h, key));
    if (meta_mirror && meta_key_in_digest(key)) meta_mirror->remove(key);
  }
  if (any_row_listener.load(std::memory_order_relaxed)) row_changed(h, key);
  return {};
}

void StateDb::Impl::row_changed(rocksdb::ColumnFamilyHandle* h, ByteView key) {
  const auto t = tree_of(h);
  if (!t) return;
  std::lock_guard l(row_listeners_mu);
  std::erase_if(row_listeners, [](const auto& w) { return w.expired(); });
  if (row_listeners.empty()) any_row_listener.store(false);
  for (const auto& w : row_listeners)
    if (auto e = w.lock(); e && std::find(e->trees.begin(), e->trees.end(), *t) != e->trees.end()) e->listener(*t, key);
}

std::shared_ptr<const void> StateDb::listen_to_rows(std::vector<Tree> trees, RowListener listener) {
  auto entry = std::make_shared<Impl::RowListenerEntry>(Impl::RowListenerEntry{std::move(trees), std::move(listener)});
  std::lock_guard l(impl_->row_listeners_mu);
  impl_->row_listeners.push_back(entry);
  impl_->any_row_listener.store(true);
  return entry;
}

StoreResult<bool> StateDb::Impl::has_first(rocksdb::ColumnFamilyHandle* h) const {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  if (h == cf(Tree::undo_durable) && undo_durable_known_empty.load()) return false;
  std::unique_ptr<rocksdb::Iterator> it(store()->NewIterator(rocksdb::ReadOptions(), h));
  it->SeekToFirst();
  if (it->Valid()) return true;
  if (!it->status().ok()) return store_fail(it->status());
  return false;
}

StoreResult<void> StateDb::Impl::flush() {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  if (auto e = injected(StoreFault::Op::Flush, std::nullopt, {})) return store_fail(*e);
  // The write-ahead log holds every tree's writes in order, so syncing it is the whole-store
  // flush; flushing memtables would write a small file per tree on every commit. It is synced
  // by an empty write that asks for it, in line with the other writes: once one has failed,
  // the store refuses it with its stop, where a sync asked of the log directly (FlushWAL) is
  // made on the log's writer that failed, which the store library (7.8, built with its
  // assertions) answers by stopping the process.
  rocksdb::WriteOptions synced;
  synced.sync = true;
  rocksdb::WriteBatch nothing;
  auto s = store()->Write(synced, &nothing);
  if (!s.ok()) return store_fail(s);
  return {};
}

StoreResult<void> StateDb::Impl::clear_undo_durable() {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  // One batch: the journal is never left partly removed.
  rocksdb::WriteBatch batch;
  auto* h = cf(Tree::undo_durable);
  std::unique_ptr<rocksdb::Iterator> it(store()->NewIterator(rocksdb::ReadOptions(), h));
  for (it->SeekToFirst(); it->Valid(); it->Next()) batch.Delete(h, it->key());
  if (!it->status().ok()) return store_fail(it->status());
  if (auto e = injected(StoreFault::Op::Batch, Tree::undo_durable, {})) return store_fail(*e);
  auto s = store()->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return store_fail(s);
  // Every entry there was is gone; the journal's writers hold the journal lock, as this does.
  undo_durable_known_empty.store(true);
  undo_durable_high = 0;
  return {};
}

StoreResult<void> StateDb::Impl::clear_undo_written() {
  const StoreUse u(*this);
  if (!u) return closed_fail();
  rocksdb::WriteBatch batch;
  auto* h = cf(Tree::undo_durable);
  for (std::uint64_t seq = 0; seq < undo_durable_high; ++seq) {
    const auto k = be64(seq);
    batch.Delete(h, slice(k));
  }
  if (auto e = injected(StoreFault::Op::Batch, Tree::undo_durable, {})) return store_fail(*e);
  auto s = store()->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return store_fail(s);
  undo_durable_known_empty.store(true);
  undo_durable_high = 0;
  return {};
}

StoreResult<rocksdb::ColumnFamilyHandle*> StateDb::Impl::tree_by_name(const std::string& name) {
  // The handle answered is the caller's to use inside a use of its own.
  const StoreUse u(*this);
  if (!u) return closed_fail();
  if (auto t = tree_from_name(name)) return cf(*t);
  std::lock_guard l(other_trees_mu);
  for (auto* h : other_trees)
    if (h->GetName() == name) return h;
  if (name == kDefaultTreeName) return store()->DefaultColumnFamily();
  rocksdb::ColumnFamilyHandle* h = nullptr;
  auto s = store()->CreateColumnFamily(tree_options, name, &h);
  if (!s.ok()) return store_fail(s);
  other_trees.push_back(h);
  return h;
}

// ---------------------------------------------------------------- open

namespace {
// The store's own log, in its directory where the store keeps it, written so that a disk that
// refuses writes (a full one) loses the lines it refuses and nothing more: the store's own
// writer of this file stops the process at the first line after one it could not write.
class StoreLog final : public rocksdb::Logger {
 public:
  explicit StoreLog(int fd) : fd_(fd) {}
  ~StoreLog() override { StoreLog::CloseImpl().PermitUncheckedError(); }
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    std::tm t{};
    ::localtime_r(&secs, &t);
    char head[64];
    const int h = std::snprintf(head, sizeof head, "%04d/%02d/%02d-%02d:%02d:%02d.%06lld ", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long long>(micros));
    std::va_list measure;
    va_copy(measure, ap);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (h < 0 || n < 0) return;
    std::string line(static_cast<std::size_t>(h) + static_cast<std::size_t>(n) + 1, '\0');
    std::memcpy(line.data(), head, static_cast<std::size_t>(h));
    std::vsnprintf(line.data() + h, static_cast<std::size_t>(n) + 1, format, ap);
    line.resize(static_cast<std::size_t>(h) + static_cast<std::size_t>(n));
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One write of the whole line, appended: a line the disk refuses is lost, not retried.
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
  }

 protected:
  rocksdb::Status CloseImpl() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return rocksdb::Status::OK();
  }

 private:
  int fd_;
};

// The store creates its files world-readable by default; chain state and the journal are
// the node's own, so every file it creates is narrowed to the owner as it is made.
class OwnerOnlyFileSystem : public rocksdb::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  static const char* kClassName() { return "TesmirOwnerOnlyFileSystem"; }
  const char* Name() const override { return kClassName(); }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return restrict(f, target()->NewWritableFile(f, o, r, d));
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* d) override {
    return restrict(f, target()->ReopenWritableFile(f, o, r, d));
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* d) override {
    return restrict(f, target()->ReuseWritableFile(f, old, o, r, d));
  }
  rocksdb::IOStatus NewRandomRWFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSRandomRWFile>* r, rocksdb::IODebugContext* d) override {
    return restrict(f, target()->NewRandomRWFile(f, o, r, d));
  }
  rocksdb::IOStatus NewLogger(const std::string& f, const rocksdb::IOOptions&, std::shared_ptr<rocksdb::Logger>* r,
                              rocksdb::IODebugContext*) override {
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return rocksdb::IOStatus::IOError("cannot open the store's log " + f, std::strerror(errno));
    *r = std::make_shared<StoreLog>(fd);
    return restrict(f, rocksdb::IOStatus::OK());
  }
  rocksdb::IOStatus LockFile(const std::string& f, const rocksdb::IOOptions& o, rocksdb::FileLock** l,
                             rocksdb::IODebugContext* d) override {
    return restrict(f, target()->LockFile(f, o, l, d));
  }

 private:
  static rocksdb::IOStatus restrict(const std::string& f, rocksdb::IOStatus s) {
    if (s.ok() && ::chmod(f.c_str(), S_IRUSR | S_IWUSR) != 0)
      return rocksdb::IOStatus::IOError("cannot make " + f + " owner-only", std::strerror(errno));
    return s;
  }
};

// Hears the store say it stopped taking writes, and keeps it from taking them again by itself.
// Its own recovery (when it finds the disk's free space enough) clears the stop without a new
// log when no memtable holds a write, and the next write is made on the log's writer that
// failed, which the store library (7.8, built with its assertions) answers by stopping the
// process; a stop is ended by opening the store again instead (StateDb::reopen).
class WriteStopListener final : public rocksdb::EventListener {
 public:
  explicit WriteStopListener(std::shared_ptr<StateDb::Impl::WriteStops> stops) : stops_(std::move(stops)) {}
  const char* Name() const override { return "WriteStopListener"; }
  void OnBackgroundError(rocksdb::BackgroundErrorReason, rocksdb::Status* error) override {
    if (!error || error->ok()) return;
    stops_->report(error->ToString());
  }
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status, bool* auto_recovery) override {
    if (auto_recovery) *auto_recovery = false;
  }

 private:
  std::shared_ptr<StateDb::Impl::WriteStops> stops_;
};

rocksdb::Env* owner_only_env() {
  static const std::unique_ptr<rocksdb::Env> env =
      rocksdb::NewCompositeEnv(std::make_shared<OwnerOnlyFileSystem>(rocksdb::FileSystem::Default()));
  return env.get();
}
}  // namespace

StateDb::StateDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {
constexpr std::size_t kRememberedTopics = 4'096;
}  // namespace

struct ReaderNotes::Memory {
  std::mutex skipped_rows_mu;
  std::unordered_set<std::size_t> skipped_rows_reported;
  std::mutex mu;
  std::set<std::string, std::less<>> reported_topics;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_reported;
  std::map<std::string, std::uint64_t, std::less<>> pass_counts;
};

ReaderNotes::ReaderNotes() : memory_(std::make_unique<Memory>()) {}
ReaderNotes::~ReaderNotes() = default;

bool ReaderNotes::first_skipped_row_report(std::size_t digest) const {
  std::lock_guard l(memory_->skipped_rows_mu);
  auto& seen = memory_->skipped_rows_reported;
  return seen.size() < kRememberedTopics && seen.insert(digest).second;
}

bool ReaderNotes::first_report(std::string_view topic) const {
  std::lock_guard l(memory_->mu);
  auto& seen = memory_->reported_topics;
  if (seen.size() >= kRememberedTopics || seen.find(topic) != seen.end()) return false;
  seen.emplace(topic);
  return true;
}

bool ReaderNotes::report_due(std::string_view topic, std::chrono::nanoseconds window) const {
  constexpr std::size_t kRemembered = 256;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(memory_->mu);
  auto& last = memory_->last_reported;
  auto it = last.find(topic);
  if (it == last.end()) {
    if (last.size() < kRemembered) last.emplace(std::string(topic), now);
    return true;
  }
  if (now - it->second < window) return false;
  it->second = now;
  return true;
}

void ReaderNotes::count_pass(std::string_view name) const {
  std::lock_guard l(memory_->mu);
  auto it = memory_->pass_counts.find(name);
  if (it == memory_->pass_counts.end()) it = memory_->pass_counts.emplace(std::string(name), 0).first;
  ++it->second;
}

std::uint64_t ReaderNotes::passes(std::string_view name) const {
  std::lock_guard l(memory_->mu);
  auto it = memory_->pass_counts.find(name);
  return it == memory_->pass_counts.end() ? 0 : it->second;
}

bool StateDb::first_report(std::string_view topic) {
  std::lock_guard l(impl_->owner_topics_mu);
  auto& seen = impl_->owner_topics;
  if (seen.size() >= kRememberedTopics || seen.find(topic) != seen.end()) return false;
  seen.emplace(topic);
  return true;
}

const ReaderNotes& StateDb::reader_notes() const { return impl_->reader_notes; }
StateDb::~StateDb() = default;

StoreHealth& StateDb::store_health() { return impl_->health; }
const StoreHealth& StateDb::store_health() const { return impl_->health; }

// What the disk's watcher last saw: a bracket or a submission never looks itself, so a disk
// whose look hangs stalls none of them (a disk another process fills between two looks is met
// as a failed write).
std::optional<std::string> StateDb::Impl::disk_full_now() const {
  if (disk_floor.load(std::memory_order_relaxed) == 0) return std::nullopt;
  if (!health.disk_full()) return std::nullopt;
  return store_message<StoreText::DiskFull>(std::to_string(health.disk_free_bytes() >> 20));
}

void StateDb::set_disk_floor(std::uint64_t bytes) {
  impl_->disk_floor.store(bytes, std::memory_order_relaxed);
  if (bytes == 0) impl_->health.disk_seen(impl_->health.disk_free_bytes(), 0);
  look_at_disk();
}

void StateDb::look_at_disk() {
  // Only the lookers wait on each other here; what they see is read without this lock.
  std::lock_guard l(impl_->disk_look_mu);
  const std::uint64_t floor = impl_->disk_floor.load(std::memory_order_relaxed);
  if (floor == 0) return;
  struct statvfs fs {};
  // A disk that cannot be asked is not taken for full: its writes say what it does.
  if (::statvfs(impl_->dir.c_str(), &fs) == 0)
    impl_->health.disk_seen(static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize), floor);
}

std::optional<std::uint64_t> StateDb::disk_below_floor() const {
  if (!impl_->disk_full_now()) return std::nullopt;
  return impl_->health.disk_free_bytes();
}

namespace {
// A test read asks this many table files at most, each at its head and its tail: enough to
// meet a disk that fails every read, few enough to be cheap once a second.
constexpr std::size_t kTestReadFiles = 16;
constexpr std::size_t kTestReadBytes = 4096;

// One read of `path` at `offset` that reaches the file system: its cached pages are dropped
// first, so that the read is the disk's answer where the file system keeps it on one.
std::optional<std::string> test_read_one(const std::string& path, std::uint64_t size, bool& gone) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    gone = errno == ENOENT;  // compacted away meanwhile: no answer either way
    return std::string("cannot open a table file for a test read: ") + std::strerror(errno);
  }
  std::optional<std::string> failed;
  std::string buf(kTestReadBytes, '\0');
  // The whole file's cached pages go: the kernel drops only the pages (and the larger folios a
  // read-ahead filled) wholly inside the range it is given, so a range of one read leaves the
  // page it reads cached, to answer it, at the head of a file. Only while the store fails.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const std::uint64_t tail = size > kTestReadBytes ? size - kTestReadBytes : 0;
  for (const std::uint64_t at : {std::uint64_t{0}, tail}) {
    if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) < 0) {
      failed = std::string("a test read of a table file failed: ") + std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return failed;
}
}  // namespace

bool StateDb::test_read() {
  // While the store takes no writes, what it can read proves nothing of what it was stopped for.
  if (writes_stopped()) return false;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  {
    const StoreUse u(*impl_);
    if (!u) return false;
    std::vector<rocksdb::LiveFileMetaData> meta;
    impl_->store()->GetLiveFilesMetaData(&meta);
    // A different sample each time, so that every file is asked in a while.
    const std::size_t from = meta.empty() ? 0 : impl_->test_read_turn++ % meta.size();
    for (std::size_t i = 0; i < meta.size() && files.size() < kTestReadFiles; ++i) {
      const auto& m = meta[(from + i) % meta.size()];
      files.emplace_back(m.directory + "/" + m.relative_filename, m.size);
    }
  }
  std::size_t answered = 0;
  for (const auto& [path, size] : files) {
    bool gone = false;
    if (auto failed = test_read_one(path, size, gone)) {
      if (gone) continue;
      return false;
    }
    ++answered;
  }
  // A store with no table file yet answers every read from memory and its log.
  if (answered == 0 && !files.empty()) return false;
  impl_->health.answered("test read", StoreHealth::Answer::test_read);
  return true;
}

std::uint64_t StateDb::unguarded_handle_reads() const { return impl_->unguarded_handle_reads.load(); }

bool StateDb::writes_stopped() const {
  const auto& w = *impl_->write_stops;
  return w.reported.load() > w.cleared.load();
}

std::string StateDb::write_stop_text() const {
  std::lock_guard l(impl_->write_stops->last_mu);
  return impl_->health.without_paths(impl_->write_stops->last);
}

void StateDb::on_write_stop(std::function<void()> heard) {
  std::lock_guard l(impl_->write_stops->last_mu);
  impl_->write_stops->heard = std::move(heard);
}

StoreResult<void> StateDb::Impl::open_handles() {
  std::vector<std::string> existing;
  auto ls = rocksdb::DB::ListColumnFamilies(db_options, dir.string(), &existing);
  if (!ls.ok()) existing.clear();  // a new directory: nothing to list yet

  // Every tree the store already holds is opened (the store refuses to open otherwise); the
  // missing ones of the table are created afterwards in one call, which records the store's
  // options once instead of once per tree.
  const std::string account_tree(kTreeNames[static_cast<std::size_t>(Tree::accounts)]);
  const auto options_of = [&](const std::string& name) -> const rocksdb::ColumnFamilyOptions& {
    return name == account_tree ? account_options : tree_options;
  };
  std::vector<rocksdb::ColumnFamilyDescriptor> descs;
  descs.emplace_back(std::string(kDefaultTreeName), tree_options);
  for (const auto& n : existing)
    if (n != kDefaultTreeName) descs.emplace_back(n, options_of(n));

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(db_options, dir.string(), descs, &handles, &raw);
  if (!s.ok()) return store_fail(s);

  // The handles are this open's alone until it returns: a start's open holds none out yet,
  // and one in place holds every use off (StateDb::reopen).
  db.reset(raw);
  trees.assign(kTreeCount, nullptr);
  std::lock_guard l(other_trees_mu);
  other_trees.clear();
  // handles[0] is the default tree, which the DB object owns.
  db->DestroyColumnFamilyHandle(handles[0]);
  for (std::size_t i = 1; i < handles.size(); ++i) {
    if (auto t = tree_from_name(descs[i].name)) trees[static_cast<std::size_t>(*t)] = handles[i];
    else other_trees.push_back(handles[i]);
  }
  std::vector<rocksdb::ColumnFamilyDescriptor> missing;
  for (std::size_t i = 0; i < kTreeCount; ++i)
    if (!trees[i]) missing.emplace_back(std::string(kTreeNames[i]), options_of(std::string(kTreeNames[i])));
  if (!missing.empty()) {
    std::vector<rocksdb::ColumnFamilyHandle*> created;
    auto c = db->CreateColumnFamilies(missing, &created);
    for (std::size_t i = 0; i < created.size(); ++i)
      trees[static_cast<std::size_t>(*tree_from_name(missing[i].name))] = created[i];
    if (!c.ok()) return store_fail(c);
  }
  return {};
}

namespace {
constexpr std::string_view kStoredRootKey = "latest_state_root";

// What a reopen finds of the store through its own handles, held off every other use: the
// sequence of its last write taken in and the state root it stores; refused when the undo
// journal holds a bracket (a bracket not undone: the store holds more than whole transactions)
// but for one whose undo is owed, which the reopen puts back.
StoreResult<StateDb::Impl::HeldStore> held_store_of(StateDb::Impl& m, bool undo_owed) {
  StateDb::Impl::HeldStore h;
  h.sequence = m.db->GetLatestSequenceNumber();
  std::string v;
  auto s = m.db->Get(rocksdb::ReadOptions(), m.trees[static_cast<std::size_t>(Tree::meta)],
                     rocksdb::Slice(kStoredRootKey.data(), kStoredRootKey.size()), &v);
  if (s.ok()) h.root = std::move(v);
  else if (!s.IsNotFound()) return store_fail(s);
  std::unique_ptr<rocksdb::Iterator> it(
      m.db->NewIterator(rocksdb::ReadOptions(), m.trees[static_cast<std::size_t>(Tree::undo_durable)]));
  it->SeekToFirst();
  if (!it->status().ok()) return store_fail(it->status());
  if (it->Valid() && !undo_owed)
    return std::unexpected(std::string("its undo journal holds a bracket that was not undone"));
  return h;
}

// Whether the disk answers what a reopen needs of it: a write made and synced beside the store
// (the open writes a new log, its manifest and the memtables it recovers), and a read of the
// end of its table files (the open reads each one's footer there). The store is closed only
// when both answer; else it stays as it is, read-only, and the reopen tries again later.
constexpr std::size_t kProbedTables = 64;
constexpr std::size_t kProbeBytes = 4096;

std::optional<std::string> disk_refuses_reopen(const StateDb::Impl& m) {
  const std::filesystem::path probe = m.dir / ".store-probe";
  const std::string path = probe.string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::string("a write beside the store: ") + std::strerror(errno);
  const std::string bytes(kProbeBytes, '\0');
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fdatasync(fd) == 0;
  const int err = errno;
  ::close(fd);
  ::unlink(path.c_str());
  if (!written) return std::string("a write beside the store: ") + std::strerror(err);
  // A store left closed by an open that failed has no list of its files: its open is the read.
  std::vector<rocksdb::LiveFileMetaData> files;
  if (m.db) {
    const StoreUse u(m);
    if (!u) return std::string("the store is closed");
    m.store()->GetLiveFilesMetaData(&files);
  }
  std::vector<char> block(kProbeBytes);
  for (std::size_t i = 0; i < files.size() && i < kProbedTables; ++i) {
    const auto& f = files[i];
    const std::string name = f.directory + "/" + f.relative_filename;
    const int t = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (t < 0) return std::string("a read of a table file: ") + std::strerror(errno);
    const auto at = static_cast<off_t>(f.size > kProbeBytes ? f.size - kProbeBytes : 0);
    const ssize_t n = ::pread(t, block.data(), block.size(), at);
    const int rerr = errno;
    ::close(t);
    if (n < 0) return std::string("a read of a table file: ") + std::strerror(rerr);
  }
  return std::nullopt;
}

// Every handle of the open store let go and the store closed, without the sync of its log
// that a store stopped by a failed write cannot make (its close asks for none).
void close_handles(StateDb::Impl& m) {
  for (auto*& h : m.trees)
    if (h) {
      m.db->DestroyColumnFamilyHandle(h);
      h = nullptr;
    }
  {
    std::lock_guard l(m.other_trees_mu);
    for (auto* h : m.other_trees)
      if (h) m.db->DestroyColumnFamilyHandle(h);
    m.other_trees.clear();
  }
  (void)m.db->Close();
  m.db.reset();
}
}  // namespace

StateDb::Reopen StateDb::reopen(std::chrono::milliseconds wait_for_uses) {
  using Outcome = Reopen::Outcome;
  auto& m = *impl_;
  std::unique_lock once(m.reopen_mu, std::try_to_lock);
  if (!once) return {Outcome::busy, {}};
  if (!m.reopen_refused.empty()) return {Outcome::differs, m.reopen_refused};
  m.health.resumed();
  // Owed or not, a bracket changes only in a use of the handles or under the caller's hold.
  bool owed = false;
  {
    PoisonMutex::Guard g(m.undo_mu);
    owed = !g.poisoned() && m.undo_owed;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait_for_uses;
  if (auto refused = disk_refuses_reopen(m))
    return {Outcome::failed, store_message<StoreText::ReopenFailed>(*refused)};
  if (m.db) {
    // The bracket's base is a snapshot, which holds the handles. Readers that come for it
    // meanwhile find none and read the store as it is, the same: no bracket opens while the
    // caller holds the writers off.
    {
      std::lock_guard l(m.bracket_base_mu);
      m.bracket_base.reset();
    }
    if (!m.gate.close(deadline))
      return {Outcome::busy, store_message<StoreText::ReopenWaitedForReaders>(std::to_string(wait_for_uses.count()))};
    // No use is open: this thread alone reaches the handles until the gate opens again.
    bool bracket = false;
    {
      PoisonMutex::Guard g(m.undo_mu);
      bracket = g.poisoned() || (m.undo_log.has_value() && !owed);
    }
    auto held = bracket ? StoreResult<Impl::HeldStore>(std::unexpected(std::string("a bracket is open")))
                        : held_store_of(m, owed);
    if (!held) {
      m.gate.open();
      return {Outcome::failed, store_message<StoreText::ReopenFailed>(m.health.without_paths(held.error()))};
    }
    m.reopen_expects = std::move(*held);
    // A save begun names a tree handle of this store; the one standing stays, with its marks.
    {
      std::lock_guard w(m.saved_write_mu);
      std::lock_guard l(m.saved_pending_mu);
      m.saved_pending.reset();
    }
    {
      std::unique_lock k(m.saved_mu);
      m.saved_name = m.saved_cf ? m.saved_cf->GetName() : std::string();
      m.saved_cf = nullptr;
    }
    close_handles(m);
    // Closed, the store reports nothing more: these are all the stops it had.
    m.reopen_stops = m.write_stops->reported.load();
  }
  // From here every use is refused until an open succeeds: a later call tries again.
  if (auto opened = m.open_handles(); !opened) {
    if (m.db) close_handles(m);
    return {Outcome::failed, store_message<StoreText::ReopenFailed>(m.health.without_paths(opened.error()))};
  }
  auto found = held_store_of(m, owed);
  std::string differs;
  if (!found) differs = found.error();
  else if (m.reopen_expects && found->sequence != m.reopen_expects->sequence)
    differs = "its last write is " + std::to_string(found->sequence) + " where it was " +
              std::to_string(m.reopen_expects->sequence);
  else if (m.reopen_expects && found->root != m.reopen_expects->root)
    differs = "the state root it stores is not the one it stored";
  if (!differs.empty()) {
    // Left closed for good: what the node keeps beside the store (the account tree, the meta
    // text, the balances) follows rows the store no longer holds, and nothing may be written
    // or answered from the two.
    m.reopen_refused = store_message<StoreText::ReopenedStoreDiffers>(m.health.without_paths(differs));
    m.health.restart_needed(m.reopen_refused);
    return {Outcome::differs, m.reopen_refused};
  }
  {
    std::unique_lock k(m.saved_mu);
    std::lock_guard l(m.other_trees_mu);
    for (auto* h : m.other_trees)
      if (!m.saved_name.empty() && h->GetName() == m.saved_name) m.saved_cf = h;
  }
  m.reopen_expects.reset();
  m.write_stops->clear_up_to(m.reopen_stops);
  // The rows of a bracket whose undo was owed go back before any other use sees them. Should
  // the store fail that too, the undo stays owed, for the next writer or the next reopen.
  Result<void> settled;
  if (owed) {
    const ClosingThreadUse use(m.gate);
    settled = use ? settle_owed_undo() : fail(storage("no room for the reopen's own use of the store"));
  }
  m.gate.open();
  if (!settled) return {Outcome::failed, store_message<StoreText::ReopenFailed>(m.health.without_paths(settled.error().message()))};
  return {Outcome::opened, {}};
}

Result<std::unique_ptr<StateDb>> StateDb::open(const std::string& dir_text, const StoreSettings& settings) {
  const std::filesystem::path dir(dir_text);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(storage(ec.message()));
    // Chain state and the node's keys live here: owner only.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return fail(storage(ec.message()));
  }


  rocksdb::DBOptions options;
  options.env = owner_only_env();
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  // The undo journal is only worth anything if an entry can never be lost while the data
  // write made after it survives. The write-ahead log keeps every write in order across all
  // trees, and point-in-time recovery replays it up to the first damaged record and no
  // further, so a recovered store is always a prefix of the writes made.
  options.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
  // 95 trees each with their own memtable: bound the log they may hold together (their
  // memory is bounded with the cache, below).
  options.max_total_wal_size = 128u << 20;
  // The open loads each tree's table files with up to this many threads, started and joined
  // for each of the 95 trees in turn: the store's default of 16 started well over a thousand
  // threads at every start, for trees that mostly hold a file or two. The few large trees
  // still open theirs a few at a time.
  options.max_file_opening_threads = 4;
  // A failed write of the log or of a flush stops the store's writes until it recovers by
  // itself or is resumed (resume_writes): the node hears of each stop.
  auto write_stops = std::make_shared<Impl::WriteStops>();
  options.listeners.push_back(std::make_shared<WriteStopListener>(write_stops));
  // Nor does it resume by itself after a failed write it deems passing (see the listener).
  options.max_bgerror_resume_count = 0;

  rocksdb::ColumnFamilyOptions cf_options;
  cf_options.write_buffer_size = 8u << 20;
  // Every transaction asks for keys that are not there (a new sender's account and rate-limit
  // window, the many meta keys the sweeps look for), and in a large store a miss otherwise
  // reads a block of every file it passes: a bloom filter per file answers most of them from
  // memory. Only how the store finds a key changes, never what it answers.
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  // One cache of the operator's size for every tree: without one each tree's reads share the
  // store's own 8 MB, and the index and filter blocks live outside any bound, in each open
  // file's reader, growing with the store. Charged to the cache, they are held in its
  // high-priority part, which data blocks cannot push out (a read that misses its index block
  // costs a disk read more than one that misses its data block), and each file's reader holds
  // its own while the file is open: a point read then takes them from its reader instead of
  // looking each up in the cache, where every read of a file looked up the same two entries
  // under the same shard's lock. Measured over 1,000,000 accounts drawn at random from a cache
  // that holds the tree, that is about a tenth of a read (4.9 against 5.3 us of processor on one
  // thread, medians of seven runs side by side). They count against the cache's size
  // as before, but data blocks no longer push them out: at 1,000,000 accounts they take about
  // 6 MiB (some 6 bytes an account), which the size docs/operating.md gives a production node leaves
  // room for.
  // The balance cache and the account row cache take their shares of the operator's size
  // first (an eighth and a quarter: see balance_cache.hpp, account_rows.hpp), and the block
  // cache the rest, so that the three together are the size set.
  BalanceCache balances(BalanceCache::slots_for(settings.block_cache_bytes / 8));
  const std::size_t balance_bytes = balances.bytes();
  if (!balances.held())
    return fail(TesmirError::Storage(
        store_message<StoreText::BalanceCacheUnmapped>(std::to_string(balance_bytes >> 20), std::string(std::strerror(errno)))));
  // The account row cache a quarter (account_rows.hpp), in the balance cache's slots; where
  // the system refused its mapping it keeps nothing and its share stays the block cache's.
  AccountRowCache rows(balances.slots(), settings.block_cache_bytes / 4);
  const std::size_t beside = balance_bytes + rows.bytes();
  std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(
      settings.block_cache_bytes > 2 * beside ? settings.block_cache_bytes - beside : settings.block_cache_bytes / 2);
  // The memtables of every tree together are charged to the same cache, so that the store's
  // memory is the one size the operator set: what they hold pushes data blocks out, and past
  // their share (half the size set, at most 64 MiB) the largest is flushed.
  options.write_buffer_manager =
      std::make_shared<rocksdb::WriteBufferManager>(settings.write_buffer_bytes(), cache);
  table.block_cache = cache;
  table.cache_index_and_filter_blocks = true;
  table.cache_index_and_filter_blocks_with_high_priority = true;
  table.metadata_cache_options.unpartitioned_pinning = rocksdb::PinningTier::kAll;
  cf_options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  // The accounts tree is read by every transaction and by most wallet calls, and its memtable
  // holds the accounts written lately: an account that is not among them (most, in a large
  // store) was found only after a descent of the memtable's skip list. A filter over the
  // memtable's keys answers that miss from one cache line. It takes write_buffer_size * 2%
  // (about 164 KiB) out of each memtable of this tree alone, which so flushes a little sooner;
  // the other trees, mostly small or rarely read, keep none.
  rocksdb::ColumnFamilyOptions account_options = cf_options;
  account_options.memtable_prefix_bloom_size_ratio = 0.02;
  account_options.memtable_whole_key_filtering = true;
  {
    rocksdb::BlockBasedTableOptions account_table = table;
    account_table.block_size = kAccountBlockBytes;
    account_options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(account_table));
    account_options.compression = kAccountCompression;
  }

  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->write_stops = std::move(write_stops);
  impl->db_options = std::move(options);
  impl->tree_options = cf_options;
  impl->account_options = std::move(account_options);
  impl->block_cache = std::move(cache);
  impl->balance_cache = std::move(balances);
  impl->account_rows = std::move(rows);
  if (auto opened = impl->open_handles(); !opened) return fail(storage(opened.error()));
  {
    std::vector<std::string> paths{dir.string()};
    std::error_code abs_ec;
    if (auto abs = std::filesystem::absolute(dir, abs_ec); !abs_ec && abs.string() != dir.string())
      paths.push_back(abs.string());
    impl->health.set_local_paths(std::move(paths));
  }
  impl->count_tree_writes();

  std::unique_ptr<StateDb> out(new StateDb(std::move(impl)));
  // Before anything here writes: a saved tree holds only for the store exactly as it was left.
  TESMIR_TRY(out->take_saved_account_tree());
  TESMIR_TRY(out->recover_incomplete_atomic());
  TESMIR_TRY(out->rebuild_position_index());
  TESMIR_TRY(out->quarantine_unreadable_deposits());
  return out;
}

void StateDb::release_cached_blocks() {
  if (impl_->block_cache) impl_->block_cache->EraseUnRefEntries();
}

BlockCacheFigures StateDb::block_cache(Tree t) const {
  BlockCacheFigures f;
  const StoreUse u(*impl_);
  if (!u) return f;
  rocksdb::ColumnFamilyHandle* cf = impl_->cf(t);
  std::uint64_t n = 0;
  if (impl_->store()->GetIntProperty(cf, rocksdb::DB::Properties::kBlockCacheCapacity, &n)) f.capacity = n;
  f.balance_cache_bytes = impl_->balance_cache.bytes();
  f.row_cache_bytes = impl_->account_rows.bytes();
  f.row_cache_held_bytes = impl_->account_rows.held_bytes();
  f.row_cache_answers = impl_->account_rows.answers();
  if (impl_->store()->GetIntProperty(cf, rocksdb::DB::Properties::kBlockCacheUsage, &n)) f.usage = n;
  std::map<std::string, std::string> stats;
  if (!impl_->store()->GetMapProperty(cf, rocksdb::DB::Properties::kBlockCacheEntryStats, &stats)) return f;
  const auto bytes = [&](rocksdb::CacheEntryRole role) -> std::size_t {
    const auto it = stats.find(rocksdb::BlockCacheEntryStatsMapKeys::UsedBytes(role));
    return it == stats.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
  };
  f.index_bytes = bytes(rocksdb::CacheEntryRole::kIndexBlock);
  f.filter_bytes = bytes(rocksdb::CacheEntryRole::kFilterBlock) + bytes(rocksdb::CacheEntryRole::kFilterMetaBlock);
  f.write_buffer_bytes = bytes(rocksdb::CacheEntryRole::kWriteBuffer);
  return f;
}

// ---------------------------------------------------------------- plain tree operations

Result<std::optional<Bytes>> StateDb::get(Tree t, ByteView key) const {
  const StoreUse u(*impl_);
  if (!u) return fail(Impl::closed_error());
  return as_storage(impl_->get(impl_->cf(t), key));
}

Result<void> StateDb::insert(Tree t, ByteView key, ByteView value) {
  const StoreUse u(*impl_);
  if (!u) return fail(Impl::closed_error());
  return as_storage(impl_->put_cf(impl_->cf(t), key, value));
}

Result<void> StateDb::remove(Tree t, ByteView key) {
  const StoreUse u(*impl_);
  if (!u) return fail(Impl::closed_error());
  return as_storage(impl_->del_cf(impl_->cf(t), key));
}

Result<std::optional<std::pair<Bytes, Bytes>>> StateDb::first(Tree t) const {
  if (t == Tree::undo_durable && impl_->undo_durable_known_empty.load()) return std::optional<std::pair<Bytes, Bytes>>{};
  const StoreUse u(*impl_);
  if (!u) return fail(Impl::closed_error());
  std::unique_ptr<rocksdb::Iterator> it(impl_->store()->NewIterator(impl_->read_options(), impl_->cf(t)));
  it->SeekToFirst();
  if (!it->Valid()) {
    if (!it->status().ok()) return fail(storage(it->status()));
    return std::optional<std::pair<Bytes, Bytes>>{};
  }
  auto k = view(it->key());
  if (auto e = impl_->injected_read(impl_->cf(t), k)) return fail(store_fault(*e));
  auto v = view(it->value());
  return std::optional(std::pair(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end())));
}

Result<void> StateDb::scan_prefix(Tree t, ByteView prefix,
                                  const std::function<bool(ByteView, ByteView)>& visit) const {
  // Bounded at the first key past the prefix, so that a walk whose prefix holds nothing more
  // stops there instead of stepping over the markers of removed keys beyond it until the next
  // live one (a due index whose entries were settled or set aside holds many).
  rocksdb::ReadOptions options = impl_->read_options();
  Bytes bound(prefix.begin(), prefix.end());
  while (!bound.empty() && bound.back() == 0xFF) bound.pop_back();
  if (!bound.empty()) ++bound.back();
  const rocksdb::Slice upper(reinterpret_cast<const char*>(bound.data()), bound.size());
  if (!bound.empty()) options.iterate_upper_bound = &upper;
  const StoreUse u(*impl_);
  if (!u) return fail(Impl::closed_error());
  std::unique_ptr<rocksdb::Iterator> it(impl_->store()->NewIterator(options, impl_->cf(t)));
  for (it->Seek(slice(prefix)); it->Valid(); it->Next()) {
    auto k = view(it->key());
    if (k.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), k.begin())) break;
    if (auto e = impl_->injected_read(impl_->cf(t), k)) return fail(store_fault(*e));
    if (!visit(k, view(it->value()))) return {};
  }
  if (!it->status().ok()) return fail(storage(it->status()));
  return {};
}

Result<void> StateDb::scan_from(Tree t, ByteView start,
                                const std::function<bool(ByteView, ByteView)>& visit) const {
  const StoreUse u(*impl_);
  if (!u) return fail(Impl::closed_error());
  std::unique_ptr<rocksdb::Iterator> it(impl_->store()->NewIterator(impl_->read_options(), impl_->cf(t)));
  for (it->Seek(slice(start)); it->Valid(); it->Next()) {
    if (auto e = impl_->injected_read(impl_->cf(t), view(it->key()))) return fail(store_fault(*e));
    if (!visit(view(it->key()), view(it->value()))) return {};
  }
  if (!it->status().ok()) return fail(storage(it->status()));
  return {};
}

Result<void> StateDb::scan_range_ahead(Tree t, ByteView from, ByteView to,
                                      const std::function<bool(ByteView, ByteView)>& visit) const {
  // Large enough that a cursor reads a file in a few reads, small beside the memory of a walk
  // run in a few ranges side by side.
  constexpr std::size_t kReadAhead = 2u << 20;
  rocksdb::ReadOptions options = impl_->read_options();
  options.fill_cache = false;
  options.readahead_size = kReadAhead;
  const rocksdb::Slice upper = slice(to);
  if (!to.empty()) options.iterate_upper_bound = &upper;
  const StoreUse u(*impl_);
  if (!u) return fail(Impl::closed_error());
  std::unique_ptr<rocksdb::Iterator> it(impl_->store()->NewIterator(options, impl_->cf(t)));
  for (it->Seek(slice(from)); it->Valid(); it->Next()) {
    if (auto e = impl_->injected_read(impl_->cf(t), view(it->key()))) return fail(store_fault(*e));
    if (!visit(view(it->key()), view(it->value()))) return {};
  }
  if (!it->status().ok()) return fail(storage(it->status()));
  return {};
}

Result<std::vector<std::pair<Bytes, Bytes>>> StateDb::scan_prefix_collect(Tree t, ByteView prefix) const {
  std::vector<std::pair<Bytes, Bytes>> out;
  TESMIR_TRY(scan_prefix(t, prefix, [&](ByteView k, ByteView v) {
    out.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return true;
  }));
  return out;
}

Result<void> StateDb::flush() { return as_storage(impl_->flush()); }

Result<std::vector<std::string>> StateDb::list_tree_names() const {
  std::vector<std::string> names;
  auto s = rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), impl_->dir.string(), &names);
  if (!s.ok()) return fail(storage(s));
  return names;
}

const ParallelFor& StateDb::parallel() const { return impl_->parallel; }

void StateDb::set_store_fault(StoreFault fault) { impl_->fault = std::move(fault); }
void StateDb::report_write_stop(std::string text) { impl_->write_stops->report(std::move(text)); }
bool StateDb::read_fault_set() const { return static_cast<bool>(impl_->fault.inject_read); }

void StateDb::poison_lock(Lock lock) {
  switch (lock) {
    case Lock::AccountTree: impl_->account_tree_mu.poison(); break;
    case Lock::UndoLog: impl_->undo_mu.poison(); break;
    case Lock::PositionIndex: impl_->position_index_mu.poison(); break;
    case Lock::PositionWriter: impl_->position_writer_mu.poison(); break;
  }
}

}  // namespace tesmir::state
