// The undo journal, atomic brackets, the committed-read guard and the genesis-target probe.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/result.hpp"
#include "core/wire.hpp"
#include "crypto/encoding.hpp"
#include "state/db_impl.hpp"
#include "state/store_texts.hpp"
#include "state/stores/parked.hpp"

namespace tesmir::state {

namespace {
// A journal entry's bytes up to its prior value's own bytes, reserving room for `reserve` more.
Bytes undo_entry_head(std::string_view tree, ByteView key, const std::optional<Bytes>& prior, std::size_t reserve) {
  Bytes out;
  out.reserve(17 + tree.size() + key.size() + (prior ? 8 : 0) + reserve);
  auto put64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) out.push_back(static_cast<std::uint8_t>(v));
  };
  put64(tree.size());
  out.insert(out.end(), tree.begin(), tree.end());
  put64(key.size());
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(prior ? 1 : 0);
  if (prior) put64(prior->size());
  return out;
}
}  // namespace

Bytes encode_undo_entry(std::string_view tree, ByteView key, const std::optional<Bytes>& prior) {
  Bytes out = undo_entry_head(tree, key, prior, prior ? prior->size() : 0);
  if (prior) out.insert(out.end(), prior->begin(), prior->end());
  return out;
}

std::expected<DecodedUndoEntry, std::string> decode_undo_entry(ByteView value) {
  wire::Reader r(value);
  DecodedUndoEntry e;
  wire::decode_from(r, e.tree_name);
  wire::decode_from(r, e.key);
  wire::decode_from(r, e.prior);
  if (!r.ok()) return std::unexpected(r.error());
  if (r.remaining() != 0) return std::unexpected(std::string("Slice had bytes remaining after deserialization"));
  return e;
}

std::uint64_t StateDb::write_generation() const { return impl_->write_generation.load(); }

std::any StateDb::derivation(DerivationId fn, std::span<const std::string_view> keys) const {
  if (keys.empty() || impl_->reads_pinned()) return {};
  std::lock_guard l(impl_->meta_mu);
  // The one answer kept under every key in its place, or none. An answer is kept by one
  // keep_derivation over one list of keys, and the answer held at place i of a key was
  // derived with that key there: the same answer at every place is the answer of these keys
  // in this order.
  const std::any* found = nullptr;
  const void* identity = nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = impl_->derived_from.find(keys[i]);
    if (it == impl_->derived_from.end()) return {};
    auto d = it->second.derived.find({fn, i});
    if (d == it->second.derived.end() || (found && d->second.identity != identity)) return {};
    found = &d->second.answer;
    identity = d->second.identity;
  }
  return *found;
}

std::vector<std::uint64_t> StateDb::derivation_writes(std::span<const std::string_view> keys) const {
  std::vector<std::uint64_t> out;
  out.reserve(keys.size());
  if (impl_->reads_pinned()) return out;
  std::lock_guard l(impl_->meta_mu);
  for (std::string_view k : keys) out.push_back(impl_->derived_from.try_emplace(std::string(k)).first->second.writes);
  return out;
}

void StateDb::keep_derivation(DerivationId fn, std::span<const std::string_view> keys,
                              std::span<const std::uint64_t> writes, std::any answer, const void* identity) const {
  if (keys.empty() || keys.size() != writes.size() || impl_->reads_pinned()) return;
  std::lock_guard l(impl_->meta_mu);
  std::vector<Impl::DerivedFrom*> slots;
  slots.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = impl_->derived_from.find(keys[i]);
    if (it == impl_->derived_from.end() || it->second.writes != writes[i]) return;
    slots.push_back(&it->second);
  }
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i]->derived.insert_or_assign({fn, i}, Impl::Derivation{answer, identity, std::nullopt});
}

StateDb::TakenDerivation StateDb::take_derivation(DerivationId fn, std::string_view key) {
  TakenDerivation out;
  if (impl_->reads_pinned()) return out;
  std::lock_guard l(impl_->meta_mu);
  auto& from = impl_->derived_from.try_emplace(std::string(key)).first->second;
  out.writes = from.writes;
  auto d = from.derived.find({fn, 0});
  if (d == from.derived.end()) return out;
  out.answer = std::move(d->second.answer);
  out.stored = std::move(d->second.stored);
  from.derived.erase(d);
  return out;
}

void StateDb::keep_rewritten(DerivationId fn, std::string_view key, std::uint64_t writes_before, std::any answer,
                             const void* identity, std::optional<Bytes> stored) {
  if (impl_->reads_pinned()) return;
  std::lock_guard l(impl_->meta_mu);
  auto it = impl_->derived_from.find(key);
  // Kept only when the rewrite's own write is the one write of the key since it was taken.
  if (it == impl_->derived_from.end() || it->second.writes != writes_before + 1) return;
  it->second.derived.insert_or_assign({fn, 0}, Impl::Derivation{std::move(answer), identity, std::move(stored)});
}

bool StateDb::checks_edits() const { return impl_->check_edits.load(std::memory_order_relaxed); }

void StateDb::set_check_edits(bool on) { impl_->check_edits.store(on, std::memory_order_relaxed); }

TesmirError StateDb::edit_mismatch(std::string_view key) {
  return TesmirError::Storage(ErrorText(fmt::format(
      "the rewrite of meta `{}` left a value its written bytes do not derive; nothing written", key)));
}

std::size_t StateDb::claim_figure_slot() {
  static std::atomic<std::size_t> claimed{0};
  return claimed.fetch_add(1);
}

StateDb::FigureBits StateDb::figure_bits(std::size_t slot, std::span<const Tree> trees) const {
  FigureBits out;
  for (Tree t : trees) out.writes += impl_->writes_of(t);
  if (slot >= Impl::kFigureSlots || impl_->reads_pinned()) return out;
  const auto& s = impl_->figures[slot];
  const std::uint64_t seq = s.seq.load();
  if (seq & 1) return out;
  const std::uint64_t at = s.at.load();
  const std::uint64_t value = s.value.load();
  if (s.seq.load() != seq || at != out.writes + 1) return out;
  out.bits = value;
  return out;
}

void StateDb::keep_figure_bits(std::size_t slot, std::uint64_t writes, std::uint64_t bits) const {
  if (slot >= Impl::kFigureSlots || impl_->reads_pinned()) return;
  auto& s = impl_->figures[slot];
  std::lock_guard l(s.keep_mu);
  s.seq.fetch_add(1);
  s.at.store(writes + 1);
  s.value.store(bits);
  s.seq.fetch_add(1);
}

bool StateDb::positions_dirty() const { return impl_->positions_dirty.load(); }
void StateDb::set_flush_each_undo_entry(bool on) { impl_->flush_each_undo_entry = on; }

std::uint64_t StateDb::follow_outside_writes(OutsideWriteFilter keep) {
  PoisonMutex::Guard g(impl_->undo_mu);
  auto& o = impl_->outside;
  o.on = true;
  o.keep = keep;
  o.complete = !g.poisoned();
  o.token = ++impl_->outside_tokens;
  o.entries.clear();
  return o.token;
}

StateDb::OutsideWrites StateDb::take_outside_writes(std::uint64_t token) {
  PoisonMutex::Guard g(impl_->undo_mu);
  auto& o = impl_->outside;
  OutsideWrites out;
  out.complete = o.on && o.complete && o.token == token && !g.poisoned();
  if (out.complete) out.entries = std::move(o.entries);
  o.on = true;
  o.complete = !g.poisoned();
  o.token = out.token = ++impl_->outside_tokens;
  o.entries.clear();
  return out;
}

std::optional<std::vector<UndoEntry>> StateDb::undo_log_snapshot() const {
  PoisonMutex::Guard g(impl_->undo_mu);
  return impl_->undo_log;
}

bool StateDb::read_undo_log(const std::function<void(std::span<const UndoEntry>)>& read) const {
  PoisonMutex::Guard g(impl_->undo_mu);
  if (g.poisoned() || !impl_->undo_log) return false;
  read(*impl_->undo_log);
  return true;
}

Result<StateDb::UndoMark> StateDb::undo_journal_mark() const {
  PoisonMutex::Guard g(impl_->undo_mu);
  if (g.poisoned()) return fail(storage("undo journal mutex poisoned"));
  if (!impl_->undo_log) return UndoMark{};
  return UndoMark{true, impl_->undo_log->size()};
}

namespace {
// A bracket is open and another thread opened it.
bool foreign_to_bracket(const StateDb::Impl& m) {
  return m.undo_log && m.bracket_owner != std::this_thread::get_id();
}
}  // namespace

Result<void> StateDb::record_write(Tree t, ByteView key) { return journal_write(t, key, nullptr); }

Result<void> StateDb::record_write(Tree t, ByteView key, std::optional<Bytes> held) {
  return journal_write(t, key, &held);
}

Result<void> StateDb::journal_write(Tree t, ByteView key, std::optional<Bytes>* held) {
  auto& m = *impl_;
  const StoreUse u(m);
  if (!u) return fail(Impl::closed_error());
  PoisonMutex::Guard g(m.undo_mu);
  if (g.poisoned()) return fail(storage("FATAL: undo_log mutex poisoned in record_write — state integrity lost"));
  if (!m.undo_log) {
    if (m.outside.on && m.outside.complete && m.outside.keeps(t, key)) {
      std::optional<StoreResult<std::optional<Bytes>>> prior;
      if (m.outside.entries.size() < Impl::kOutsideLogBound)
        prior = held ? StoreResult<std::optional<Bytes>>(std::move(*held)) : m.get(m.cf(t), key);
      if (prior && *prior) {
        m.outside.entries.push_back(UndoEntry{t, Bytes(key.begin(), key.end()), std::move(**prior)});
      } else {
        m.outside.complete = false;
        m.outside.entries.clear();
      }
    }
    m.write_generation.fetch_add(2);
    return {};
  }
  if (foreign_to_bracket(m))
    return fail(storage(fmt::format(
        "refusing the write to {}/{}: the open atomic bracket belongs to another thread, and a write joined to it "
        "would be undone with that bracket's rollback",
        tree_name(t), crypto::hex_encode(key))));
  if (m.undo_broken)
    return fail(storage(fmt::format(
        "refusing the write to {}/{}: an earlier undo entry of this bracket could not be persisted, so the bracket "
        "can only be rolled back",
        tree_name(t), crypto::hex_encode(key))));
  auto prior = held ? StoreResult<std::optional<Bytes>>(std::move(*held)) : m.get(m.cf(t), key);
  if (!prior)
    return fail(storage(fmt::format(
        "cannot read the prior value of {}/{} to journal it ({}); refusing the write rather than performing one "
        "that cannot be undone",
        tree_name(t), crypto::hex_encode(key), prior.error())));
  const std::uint64_t seq = m.undo_log->size();
  // The entry must be on disk before the data write it undoes: the caller writes only after
  // this returns, and the log keeps the two in this order.
  // The prior value's bytes go to the store as they are, after the entry's head.
  const Bytes head = undo_entry_head(tree_name(t), key, *prior, 0);
  const auto seq_key = be64(seq);
  const ByteView parts[] = {head, *prior ? ByteView(**prior) : ByteView{}};
  if (auto r = m.put_undo_entry(seq_key, parts); !r) {
    // Refused, the entry is not in the journal, and the caller makes no write after a refused
    // entry: the row holds its prior value, and the rollback has nothing of it to put back (a
    // store that refuses every write, as a full disk does, rolls back a bracket that wrote
    // nothing without writing).
    m.undo_broken = true;
    return fail(storage(fmt::format(
        "cannot persist the undo entry for {} ({}); a crash-recovery replay would silently miss this row",
        crypto::hex_encode(key), r.error())));
  }
  m.undo_log->push_back(UndoEntry{t, Bytes(key.begin(), key.end()), std::move(*prior)});
  m.undo_durable_high = std::max(m.undo_durable_high, seq + 1);
  if (m.flush_each_undo_entry)
    if (auto r = m.flush(); !r) {
      m.undo_broken = true;
      return fail(storage(fmt::format("genesis write-ahead flush failed: {}", r.error())));
    }
  return {};
}

Result<void> StateDb::begin_impl(std::string_view poisoned, std::string_view active) {
  auto& m = *impl_;
  // Below the disk's floor no bracket begins: refused before its first write, the
  // transaction is kept whole, and nothing is left to put back.
  if (auto full = m.disk_full_now()) return fail(store_fault(*full));
  const StoreUse u(m);
  if (!u) return fail(Impl::closed_error());
  ReadGate::Writer opening(m.read_gate);
  PoisonMutex::Guard g(m.undo_mu);
  if (g.poisoned()) return fail(storage(std::string(poisoned)));
  if (m.undo_log && m.undo_owed) return fail(store_fault(store_message<StoreText::UndoOwed>(m.undo_owed_text)));
  if (m.undo_log) return fail(storage(std::string(active)));
  auto residual = m.has_first(m.cf(Tree::undo_durable));
  if (!residual) return fail(storage(residual.error()));
  if (*residual) return fail(storage("unresolved durable undo evidence"));
  {
    // Before the generation moves and before the first write: the last committed state,
    // for the readers that arrive while this bracket is open.
    auto base = m.shared_snapshot();
    std::lock_guard l(m.bracket_base_mu);
    m.bracket_base = std::move(base);
    m.bracket_base_taken = std::chrono::steady_clock::now();
  }
  m.undo_log.emplace();
  m.bracket_owner = std::this_thread::get_id();
  m.undo_broken = false;
  m.write_generation.fetch_add(1);
  return {};
}

Result<void> StateDb::begin_atomic() {
  return begin_impl("FATAL: undo_log mutex poisoned in begin_atomic",
                    "begin_atomic: undo log already active — nested/concurrent atomic blocks are not supported");
}

Result<void> StateDb::begin_settlement_atomic() {
  return begin_impl("settlement undo mutex poisoned", "atomic work or recovery already active");
}

Result<void> StateDb::commit_atomic() { return commit_impl(true); }
Result<void> StateDb::commit_atomic_deferred() { return commit_impl(false); }
Result<void> StateDb::sync_commits() { return as_storage(impl_->flush()); }

Result<void> StateDb::commit_impl(bool durable) {
  auto& m = *impl_;
  PoisonMutex::Guard g(m.undo_mu);
  if (g.poisoned()) return fail(storage("settlement undo mutex poisoned"));
  if (!m.undo_log) return fail(storage("settlement atomic bracket is missing"));
  if (foreign_to_bracket(m))
    return fail(storage("refusing to commit the open atomic bracket from a thread that does not own it"));
  if (m.undo_broken)
    return fail(storage("cannot commit: an undo entry of this bracket could not be persisted; roll it back"));
  // First every write and journal entry reaches disk, then the journal goes in one batch,
  // then that removal reaches disk: only from there is the transaction durable. Deferred,
  // every write is already in the log file, in this order, waiting for a sync.
  // Whether the bracket's writes stay is uncertain until the commit succeeds: the log of
  // changes is incomplete until then, and takes them once it has.
  const bool logged = m.outside.on && m.outside.complete;
  m.outside.complete = false;
  if (durable)
    if (auto r = m.flush(); !r) return fail(storage(r.error()));
  if (auto r = m.clear_undo_written(); !r) return fail(storage(r.error()));
  if (durable)
    if (auto r = m.flush(); !r) return fail(storage(r.error()));
  if (logged && m.outside.keep)
    std::erase_if(*m.undo_log, [&](const UndoEntry& e) { return !m.outside.keeps(e.tree, e.key); });
  if (logged && m.outside.entries.size() + m.undo_log->size() <= Impl::kOutsideLogBound) {
    m.outside.complete = true;
    if (m.outside.entries.empty()) m.outside.entries = std::move(*m.undo_log);
    else std::move(m.undo_log->begin(), m.undo_log->end(), std::back_inserter(m.outside.entries));
  } else {
    m.outside.entries.clear();
  }
  m.undo_log.reset();
  m.write_generation.fetch_add(1);
  return {};
}

Result<void> StateDb::rollback_atomic() {
  auto& m = *impl_;
  // The account rows the bracket wrote, each once.
  std::set<Bytes> accounts;
  {
    // Refused before anything is touched; checked again below under the lock that holds.
    PoisonMutex::Guard g(m.undo_mu);
    if (!g.poisoned() && foreign_to_bracket(m))
      return fail(storage("refusing to roll back the open atomic bracket from a thread that does not own it"));
    if (!g.poisoned() && m.undo_log)
      for (const UndoEntry& e : *m.undo_log)
        if (e.tree == Tree::accounts) accounts.insert(e.key);
  }
  // Held to the end: the position readers see a writer until the index is back as it was.
  auto writer = TESMIR_TRY(lock_position_writer());
  // The cached account tree is kept: the rows put back are marked, so the next root re-reads
  // exactly those and the tree ends as the restored rows say. Marked before the replay and
  // again after it, so that a root computed meanwhile cannot leave a leaf of a half-restored
  // row behind.
  for (const Bytes& k : accounts) mark_account_dirty(k);
  auto undone = rollback_journal();
  for (const Bytes& k : accounts) mark_account_dirty(k);
  return undone;
}

Result<void> StateDb::rollback_journal() {
  auto& m = *impl_;
  PoisonMutex::Guard g(m.undo_mu);
  if (g.poisoned()) return fail(storage("FATAL: undo_log mutex poisoned in rollback_atomic"));
  if (!m.undo_log) {
    const StoreUse u(m);
    if (!u) return fail(Impl::closed_error());
    auto residual = m.has_first(m.cf(Tree::undo_durable));
    if (!residual) return fail(storage(residual.error()));
    if (*residual) return fail(storage("rollback lacks ownership of residual undo evidence"));
    return {};
  }
  if (foreign_to_bracket(m))
    return fail(storage("refusing to roll back the open atomic bracket from a thread that does not own it"));
  // A failure of the store leaves the rest owed, for whoever writes next or for a reopen.
  auto owe = [&m](std::string text) {
    m.undo_owed = true;
    m.undo_owed_text = text;
    return fail(store_fault(store_message<StoreText::UndoOwed>(text)));
  };
  // Refused before the bracket is let go, which the next try finds as it was.
  const StoreUse u(m);
  if (!u) return owe(store_message<StoreText::StoreBeingReopened>());
  std::vector<UndoEntry> entries = std::move(*m.undo_log);
  m.undo_log.reset();
  m.undo_broken = false;
  for (std::size_t i = entries.size(); i-- > 0;) {
    const UndoEntry& e = entries[i];
    auto r = e.prior ? m.put_cf(m.cf(e.tree), e.key, *e.prior) : m.del_cf(m.cf(e.tree), e.key);
    Result<void> hook = r ? update_position_index(tree_name(e.tree), e.key, e.prior) : Result<void>{};
    if (!r || !hook) {
      // The state is neither the bracket's nor the one before it.
      m.outside.complete = false;
      m.outside.entries.clear();
      // What is not yet restored stays in the journal, in order, for the next attempt or the
      // next start-up.
      entries.resize(i + 1);
      m.undo_log = std::move(entries);
      if (!r) return owe(r.error());
      return fail(hook.error());
    }
  }
  // Nothing put back and no entry in the store: the bracket wrote nothing, and its rollback
  // writes nothing either.
  if (entries.empty() && m.undo_durable_high == 0) {
    m.undo_owed = false;
    m.write_generation.fetch_add(1);
    return {};
  }
  // The journal was empty when the bracket opened and only this bracket wrote to it since:
  // removing the keys it wrote is the walk's removal without its seek over old tombstones.
  StoreResult<void> fin = m.flush();
  if (fin) fin = m.clear_undo_written();
  if (fin) fin = m.flush();
  if (!fin) {
    m.undo_log.emplace();  // stuck open with nothing left to undo but the journal
    return owe(fin.error());
  }
  m.undo_owed = false;
  m.undo_owed_text.clear();
  m.write_generation.fetch_add(1);
  return {};
}

bool StateDb::undo_owed() const {
  PoisonMutex::Guard g(impl_->undo_mu);
  return !g.poisoned() && impl_->undo_owed;
}

Result<void> StateDb::settle_owed_undo() {
  auto& m = *impl_;
  // One at a time: the bracket changes hands below, and a second taker would find it foreign.
  std::lock_guard one(m.owed_settle_mu);
  {
    PoisonMutex::Guard g(m.undo_mu);
    if (g.poisoned()) return fail(store_fault("the undo journal's lock was poisoned while its undo was owed"));
    if (!m.undo_owed) return {};
    // Its owner let the bracket go when the rollback failed: whoever puts it back owns it.
    m.bracket_owner = std::this_thread::get_id();
  }
  // Whatever stops it, the undo stays owed and every writer is refused for this node's store:
  // what waits behind it is kept, never refused for what it is.
  const StoreFaultMark mark;
  auto undone = rollback_atomic();
  if (!undone && !mark.moved()) return fail(store_fault(store_message<StoreText::UndoOwed>(undone.error().message())));
  return undone;
}

Result<void> StateDb::require_atomic_bracket() {
  PoisonMutex::Guard g(impl_->undo_mu);
  if (g.poisoned()) return fail(storage("settlement undo mutex poisoned"));
  if (!impl_->undo_log) return fail(storage("native portfolio write requires its outer atomic bracket"));
  if (foreign_to_bracket(*impl_))
    return fail(storage("refusing a bracketed write from a thread that does not own the open atomic bracket"));
  return {};
}

Result<void> StateDb::clear_undo_durable() { return as_storage(impl_->clear_undo_durable()); }

// The one write path of the trees: journal first, then the store, and for `accounts` the
// changed-leaf mark the state root reads (before and after, so a failure in between costs at
// most one needless re-read, never a stale leaf).
Result<void> StateDb::journaled_put(Tree t, ByteView key, ByteView value, StoreErrorMap on_store_error) {
  if (t == Tree::accounts) mark_account_dirty(key);
  if (auto r = record_write(t, key); !r) return r;
  if (auto w = insert(t, key, value); !w) return fail(on_store_error ? on_store_error(std::move(w.error())) : w.error());
  if (t == Tree::accounts) mark_account_dirty(key);
  return follow_journaled_write(*this, t, key, false);
}

Result<void> StateDb::journaled_remove(Tree t, ByteView key, StoreErrorMap on_store_error) {
  if (t == Tree::accounts) mark_account_dirty(key);
  if (auto r = record_write(t, key); !r) return r;
  if (auto w = remove(t, key); !w) return fail(on_store_error ? on_store_error(std::move(w.error())) : w.error());
  if (t == Tree::accounts) mark_account_dirty(key);
  return follow_journaled_write(*this, t, key, true);
}

Result<void> RawStore::insert(Tree t, ByteView key, ByteView value) { return db_.insert(t, key, value); }
Result<void> RawStore::remove(Tree t, ByteView key) { return db_.remove(t, key); }

namespace {
// Steps shared by the committed-read guard and the genesis probe, under the journal lock.
Result<void> committed_checks(StateDb::Impl& m, const PoisonMutex::Guard& g) {
  if (g.poisoned()) return fail(storage("committed read: undo mutex poisoned"));
  if (m.undo_log) return fail(storage("committed read: atomic work or recovery active"));
  const StoreUse u(m);
  if (!u) return fail(StateDb::Impl::closed_error());
  auto residual = m.has_first(m.cf(Tree::undo_durable));
  if (!residual) return fail(storage(residual.error()));
  if (*residual) return fail(storage("committed read: atomic work or recovery active"));
  return {};
}
}  // namespace

Result<void> StateDb::committed_guard(const std::function<void()>& read) {
  // The gate, not the journal lock, is held across the read: committed reads do not wait
  // for each other, and no bracket can open until this one has finished.
  ReadGate::Reader reading(impl_->read_gate);
  if (!reading.entered()) return fail(storage("committed read: atomic work or recovery active"));
  {
    PoisonMutex::Guard g(impl_->undo_mu);
    if (auto r = committed_checks(*impl_, g); !r) return r;
  }
  read();
  return {};
}

Result<bool> StateDb::genesis_target_is_empty() {
  auto& m = *impl_;
  PoisonMutex::Guard g(m.undo_mu);
  TESMIR_TRY(committed_checks(m, g));
  auto names = TESMIR_TRY(list_tree_names());
  bool empty = true;
  for (const auto& n : names) {
    if (!valid_utf8(view(std::string_view(n)))) return fail(storage("genesis target has a non-UTF8 tree name"));
    if (!is_known_tree_name(n)) return fail(storage(fmt::format("genesis target has unknown tree '{}'", n)));
    const StoreUse u(m);
    if (!u) return fail(Impl::closed_error());
    auto h = m.tree_by_name(n);
    if (!h) return fail(storage(h.error()));
    auto any = m.has_first(*h);
    if (!any) return fail(storage(any.error()));
    if (*any) empty = false;  // keep going: every name is checked
  }
  return empty;
}

}  // namespace tesmir::state
