// The state root: SHA-256 over the join tag, the account root and the enforced-meta digest.
#include <rocksdb/iterator.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/result.hpp"
#include "crypto/sha.hpp"
#include "state/account_leaf.hpp"
#include "state/db_impl.hpp"
#include "state/records/account.hpp"

namespace tesmir::state {

namespace {
constexpr std::string_view kMetaTag = "tesmir.enforced-meta-digest.v1";
constexpr std::string_view kJoinTag = "tesmir.state-root-join.v1";
// Keys kept out of the digest, compared on the whole key: the root itself and the values
// that describe the chain rather than its state.
constexpr std::array<std::string_view, 4> kExcluded = {"latest_state_root", "genesis_manifesto",
                                                       "genesis_params_root", "kerta_x25519_pubkey"};

void append_be64(Bytes& out, std::uint64_t v) {
  const auto b = be64(v);
  out.insert(out.end(), b.begin(), b.end());
}
}  // namespace

bool meta_key_in_digest(ByteView key) {
  for (auto k : kExcluded)
    if (key.size() == k.size() && std::equal(k.begin(), k.end(), key.begin())) return false;
  return true;
}

Bytes32 join_state_root(const Bytes32& account_root, const Bytes32& meta_digest) {
  crypto::Sha256Hasher h;
  h.update(kJoinTag).update(account_root).update(meta_digest);
  return h.finalize();
}

namespace {

std::uint64_t be64_from(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// One entry of a chunk: where it starts, its key and where its value and the entry end.
struct EntryAt {
  std::size_t start = 0;
  ByteView key;
  std::size_t value_at = 0;  // of the value's bytes, after its length
  std::size_t end = 0;
};

EntryAt entry_at(const Bytes& text, std::size_t pos) {
  EntryAt e;
  e.start = pos;
  const std::uint64_t klen = be64_from(text.data() + pos);
  e.key = ByteView(text.data() + pos + 8, klen);
  const std::size_t vlen_at = pos + 8 + klen;
  e.value_at = vlen_at + 8;
  e.end = e.value_at + be64_from(text.data() + vlen_at);
  return e;
}

int compare(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0)
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Bytes encode_entry(ByteView key, ByteView value) {
  Bytes out;
  out.reserve(16 + key.size() + value.size());
  append_be64(out, key.size());
  out.insert(out.end(), key.begin(), key.end());
  append_be64(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The first entry of the chunk whose key is not below `key`, and whether it is `key` itself.
std::pair<EntryAt, bool> seek(const Bytes& text, ByteView key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    EntryAt e = entry_at(text, pos);
    const int c = compare(e.key, key);
    if (c >= 0) return {e, c == 0};
    pos = e.end;
  }
  EntryAt past;
  past.start = past.value_at = past.end = text.size();
  return {past, false};
}

crypto::Sha256State header_hashed(std::uint64_t count) {
  crypto::Sha256State h;
  Bytes header(kMetaTag.begin(), kMetaTag.end());
  append_be64(header, count);
  h.update(header);
  return h;
}

template <class Chunks>
Bytes32 digest_of_chunks(std::uint64_t count, const Chunks& chunks) {
  crypto::Sha256State h = header_hashed(count);
  for (const auto& c : chunks) h.update(*c);
  return h.finalize();
}

// Stamps are drawn from one sequence for every text, so that a stamp names one content
// wherever it is met: a copied text shares the stamps of the chunks it has not written since.
std::atomic<std::uint64_t> g_next_stamp{1};
std::uint64_t fresh_stamp() { return g_next_stamp.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void MetaText::changed() {
  digest_.reset();
  ++version_;
}

Bytes32 MetaText::Snapshot::digest() const {
  if (first != 0) throw std::logic_error("the full pass of a snapshot that lacks the text's head");
  return digest_of_chunks(count, chunks);
}

namespace {
bool states_fit(const MetaText::DigestResume& r) {
  return r.digest && r.before.size() == r.stamps.size() + 1 && r.at.size() == r.before.size();
}
}  // namespace

Bytes32 MetaText::Snapshot::digest_resumed(DigestResume& r, ResumedAt* at) const {
  // The chunks hashed last time exactly as they stand here, counted from the first; none
  // when the header moved, since it comes before every chunk. A snapshot that starts past
  // chunk 0 was taken for these very states: the chunks before it are theirs.
  const bool usable = r.digest && r.count == count && states_fit(r);
  if (first > 0 && (!usable || r.stamps.size() < first))
    throw std::logic_error("a resumed digest of a part of the text without the states before it");
  const std::size_t total = first + chunks.size();
  std::size_t kept = usable ? first : 0;
  if (usable) {
    const std::size_t n = std::min(total, r.stamps.size());
    while (kept < n && stamps[kept - first] == r.stamps[kept]) ++kept;
  }
  r.mark = mark;
  if (usable && kept == total && kept == r.stamps.size()) {
    if (at) *at = ResumedAt{kept, r.at[kept]};
    return *r.digest;
  }
  std::size_t byte = 0;
  if (kept == 0) {
    r.before.clear();
    r.at.clear();
    r.before.push_back(header_hashed(count));
    r.at.push_back(kMetaTag.size() + 8);
  } else {
    byte = r.at[kept];
    r.before.resize(kept + 1);
    r.at.resize(kept + 1);
  }
  r.count = count;
  // The stamps and states before the first changed chunk stand as they are.
  r.stamps.resize(kept);
  r.stamps.insert(r.stamps.end(), stamps.begin() + static_cast<std::ptrdiff_t>(kept - first), stamps.end());
  r.before.reserve(total + 1);
  r.at.reserve(total + 1);
  crypto::Sha256State h = r.before.back();
  std::size_t end = r.at.back();
  for (std::size_t i = kept - first; i < chunks.size(); ++i) {
    h.update(*chunks[i]);
    end += chunks[i]->size();
    r.before.push_back(h);
    r.at.push_back(end);
  }
  r.digest = h.finalize();
  if (at) *at = ResumedAt{kept, byte};
  return *r.digest;
}

std::size_t MetaText::chunk_for(ByteView key) const {
  // The last chunk whose first key is not above the key.
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), key,
                             [](ByteView k, const Chunk& c) { return compare(k, c.first_key) < 0; });
  return it == chunks_.begin() ? 0 : static_cast<std::size_t>(it - chunks_.begin()) - 1;
}

Bytes& MetaText::writable(std::size_t i) {
  auto& t = chunks_[i].text;
  // Only this object hands out references to its chunks, and only under the lock its owner
  // holds for every change, so a count of one cannot rise while the chunk is written.
  if (t.use_count() > 1) {
    copied_bytes_ += t->size();
    t = std::make_shared<Bytes>(*t);
  }
  chunks_[i].stamp = fresh_stamp();
  written(i);
  return *t;
}

void MetaText::append_sorted(ByteView key, ByteView value) {
  changed();
  const Bytes e = encode_entry(key, value);
  // A chunk is filled to half its bound, and never past it but by an entry of its own: an
  // entry larger than a chunk stands alone, and the one after it starts the next chunk.
  if (chunks_.empty() || chunks_.back().text->size() >= kSplitAt / 2 ||
      chunks_.back().text->size() + e.size() >= kSplitAt)
    chunks_.push_back(Chunk{Bytes(key.begin(), key.end()), std::make_shared<Bytes>(), 0});
  Bytes& t = writable(chunks_.size() - 1);
  t.insert(t.end(), e.begin(), e.end());
  ++count_;
  entry_bytes_ += e.size();
}

void MetaText::put(ByteView key, ByteView value) {
  changed();
  if (chunks_.empty()) {
    append_sorted(key, value);
    return;
  }
  const std::size_t i = chunk_for(key);
  auto [at, found] = seek(*chunks_[i].text, key);
  if (found) {
    Bytes& t = writable(i);
    const std::size_t old_len = at.end - at.value_at;
    if (old_len == value.size()) {
      std::copy(value.begin(), value.end(), t.begin() + static_cast<std::ptrdiff_t>(at.value_at));
      return;
    }
    // The value's length and bytes are replaced; only this chunk's tail moves.
    Bytes repl;
    repl.reserve(8 + value.size());
    append_be64(repl, value.size());
    repl.insert(repl.end(), value.begin(), value.end());
    const auto from = t.begin() + static_cast<std::ptrdiff_t>(at.value_at - 8);
    const auto to = t.begin() + static_cast<std::ptrdiff_t>(at.end);
    const auto pos = t.erase(from, to);
    t.insert(pos, repl.begin(), repl.end());
    entry_bytes_ = entry_bytes_ - old_len + value.size();
    split_if_large(i);
    return;
  }
  const Bytes e = encode_entry(key, value);
  Bytes& t = writable(i);
  t.insert(t.begin() + static_cast<std::ptrdiff_t>(at.start), e.begin(), e.end());
  // Only the first chunk takes keys below its first key.
  if (at.start == 0) chunks_[i].first_key.assign(key.begin(), key.end());
  ++count_;
  entry_bytes_ += e.size();
  split_if_large(i);
}

void MetaText::remove(ByteView key) {
  if (chunks_.empty()) return;
  const std::size_t i = chunk_for(key);
  auto [at, found] = seek(*chunks_[i].text, key);
  if (!found) return;
  changed();
  Bytes& t = writable(i);
  t.erase(t.begin() + static_cast<std::ptrdiff_t>(at.start), t.begin() + static_cast<std::ptrdiff_t>(at.end));
  --count_;
  entry_bytes_ -= at.end - at.start;
  if (t.empty()) {
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
    written(i);
    return;
  }
  if (at.start == 0) {
    const EntryAt first = entry_at(t, 0);
    chunks_[i].first_key.assign(first.key.begin(), first.key.end());
  }
  merge_if_small(i);
}

void MetaText::split_if_large(std::size_t i) {
  const Bytes& t = *chunks_[i].text;
  if (t.size() < kSplitAt) return;
  // Cut at a boundary of the entry that spans the middle; a chunk of one entry stays whole.
  EntryAt mid = entry_at(t, 0);
  while (mid.end <= t.size() / 2) mid = entry_at(t, mid.end);
  const std::size_t cut = mid.start > 0 ? mid.start : mid.end;
  if (cut >= t.size()) return;
  const EntryAt next = entry_at(t, cut);
  auto tail = std::make_shared<Bytes>(t.begin() + static_cast<std::ptrdiff_t>(cut), t.end());
  Chunk fresh{Bytes(next.key.begin(), next.key.end()), std::move(tail), fresh_stamp()};
  Bytes& head = writable(i);
  head.resize(cut);
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(fresh));
  written(i);
  split_if_large(i + 1);
  split_if_large(i);
}

void MetaText::merge_if_small(std::size_t i) {
  if (chunks_[i].text->size() >= kMergeBelow) return;
  // Joined with a neighbour, the successor first, when the two fit in one chunk.
  for (std::size_t a : {i, i == 0 ? i : i - 1}) {
    if (a + 1 >= chunks_.size()) continue;
    if (chunks_[a].text->size() + chunks_[a + 1].text->size() >= kSplitAt) continue;
    const Bytes tail = *chunks_[a + 1].text;
    Bytes& head = writable(a);
    head.insert(head.end(), tail.begin(), tail.end());
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(a) + 1);
    written(a);
    return;
  }
}

const Bytes32& MetaText::digest(ResumedAt* at) {
  if (!digest_) {
    if (!resume_) resume_ = std::make_unique<DigestResume>();
    digest_ = snapshot_for_digest(resume_.get()).digest_resumed(*resume_, at);
  } else if (at) {
    *at = ResumedAt{chunks_.size(), text_size()};
  }
  return *digest_;
}

MetaText::Snapshot MetaText::snapshot() const {
  Snapshot s;
  s.count = count_;
  s.size = text_size();
  s.chunks.reserve(chunks_.size());
  s.stamps.reserve(chunks_.size());
  for (const auto& c : chunks_) {
    s.chunks.push_back(c.text);
    s.stamps.push_back(c.stamp);
  }
  return s;
}

MetaText::Snapshot MetaText::snapshot_for_digest(const DigestResume* r) {
  // The chunks before the first one written since the snapshot `r` was hashed from are
  // those it hashed, at the same places, when `r` is the text's own from its last mark. A
  // mark is drawn from the stamps' sequence, so no other text's states carry it.
  std::size_t from = 0;
  if (r && mark_ != 0 && r->mark == mark_ && r->count == count_ && states_fit(*r))
    from = std::min({written_from_, chunks_.size(), r->stamps.size()});
  Snapshot s;
  s.count = count_;
  s.size = text_size();
  s.first = from;
  s.mark = mark_ = fresh_stamp();
  written_from_ = SIZE_MAX;
  s.chunks.reserve(chunks_.size() - from);
  s.stamps.reserve(chunks_.size() - from);
  for (std::size_t i = from; i < chunks_.size(); ++i) {
    s.chunks.push_back(chunks_[i].text);
    s.stamps.push_back(chunks_[i].stamp);
  }
  return s;
}

std::size_t MetaText::text_size() const { return kMetaTag.size() + 8 + entry_bytes_; }

Bytes MetaText::flat_text() const {
  Bytes out(kMetaTag.begin(), kMetaTag.end());
  append_be64(out, count_);
  out.reserve(text_size());
  for (const auto& c : chunks_) out.insert(out.end(), c.text->begin(), c.text->end());
  return out;
}

bool MetaText::well_formed() const {
  std::uint64_t n = 0;
  std::size_t bytes = 0;
  std::optional<Bytes> last;
  for (const auto& c : chunks_) {
    const Bytes& t = *c.text;
    if (t.empty()) return false;
    std::size_t entries = 0;
    for (std::size_t pos = 0; pos < t.size(); ++entries) {
      if (t.size() - pos < 8) return false;
      const std::uint64_t klen = be64_from(t.data() + pos);
      if (klen > t.size() - pos - 8 || t.size() - pos - 8 - klen < 8) return false;
      const std::uint64_t vlen = be64_from(t.data() + pos + 8 + klen);
      if (vlen > t.size() - pos - 16 - klen) return false;
      const EntryAt e = entry_at(t, pos);
      if (pos == 0 && compare(e.key, c.first_key) != 0) return false;
      if (last && compare(*last, e.key) >= 0) return false;
      last = Bytes(e.key.begin(), e.key.end());
      ++n;
      pos = e.end;
    }
    if (t.size() >= kSplitAt && entries > 1) return false;
    bytes += t.size();
  }
  return n == count_ && bytes == entry_bytes_;
}

Result<Bytes32> StateDb::enforced_meta_digest() const {
  auto& m = *impl_;
  MetaText::Snapshot text;
  std::unique_ptr<MetaText::DigestResume> resume;
  std::uint64_t version = 0;
  {
    std::lock_guard l(m.meta_mu);
    if (!m.meta_mirror) {
      // The store's iterator yields keys in ascending byte order, the digest's order. Writers
      // of the tree wait on meta_mu meanwhile, so the copy is the tree as it stands.
      MetaText mirror;
      const StoreUse u(m);
      if (!u) return fail(Impl::closed_error());
      std::unique_ptr<rocksdb::Iterator> it(m.store()->NewIterator(rocksdb::ReadOptions(), m.cf(Tree::meta)));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        auto k = view(it->key());
        if (meta_key_in_digest(k)) mirror.append_sorted(k, view(it->value()));
      }
      if (!it->status().ok()) return fail(store_fault("state-root meta scan: " + it->status().ToString()));
      m.meta_mirror = std::move(mirror);
    }
    if (auto kept = m.meta_mirror->kept_digest()) return *kept;
    version = m.meta_mirror->version();
    if (m.meta_digest_full_pass) {
      text = m.meta_mirror->snapshot();
    } else {
      // Only the chunks written since the last digest are taken when its states are at hand.
      resume = m.meta_mirror->take_resume();
      if (!resume) resume = std::make_unique<MetaText::DigestResume>();
      text = m.meta_mirror->snapshot_for_digest(resume.get());
    }
  }
  // Hashed outside the lock: the snapshot is the tree as it stood, and a writer meanwhile
  // copies the chunk it changes rather than waiting for the whole pass. Resumed from the
  // states of the last digest where they are at hand; without them (the first digest, or
  // another one holding them) the pass starts from byte 0 and is counted as a full one.
  Bytes32 digest{};
  MetaText::ResumedAt at;
  if (m.meta_digest_full_pass) {
    digest = text.digest();
  } else {
    digest = text.digest_resumed(*resume, &at);
  }
  std::lock_guard l(m.meta_mu);
  m.meta_mirror->keep_digest(version, digest);
  if (resume) m.meta_mirror->keep_resume(std::move(resume));
  auto& p = m.meta_digest_passes;
  ++(at.byte == 0 ? p.full : p.resumed);
  p.bytes_hashed += text.size - at.byte;
  return digest;
}

void StateDb::set_meta_digest_full_pass(bool on) {
  std::lock_guard l(impl_->meta_mu);
  impl_->meta_digest_full_pass = on;
}

StateDb::MetaDigestPasses StateDb::meta_digest_passes() const {
  std::lock_guard l(impl_->meta_mu);
  return impl_->meta_digest_passes;
}

void StateDb::set_parallel(ParallelFor parallel) { impl_->parallel = parallel ? std::move(parallel) : serial_for; }

namespace {

// Rows are read a block at a time, and each block's decoding and leaf hashing run side by
// side; only the leaves are kept.
constexpr std::size_t kBuildBlock = 8192;
constexpr std::size_t kBuildSlice = 256;

struct BuiltTree {
  // Absent when some row is not keyed by its account's id: the tree of such a store can
  // only be said by walking every row, so no tree is kept and every computation walks.
  std::optional<state_tree::StateTree> tree;
  Bytes32 root{};
};

// The tree of every stored account, as the full walk builds it: a leaf per row at the key of
// the account it decodes to (a later row wins a shared key), the first row the store fails
// to deliver or that does not decode ending the build with its error.
Result<BuiltTree> build_account_tree(const StateDb& db, const ParallelFor& parallel,
                                     const std::function<void(std::uint64_t)>& progress) {
  std::vector<state_tree::Leaf> leaves;
  std::vector<std::pair<Bytes, Bytes>> block;
  block.reserve(kBuildBlock);
  std::vector<state_tree::Leaf> block_leaves;
  std::vector<std::optional<records::CodecError>> block_errors;
  std::vector<char> block_mismatch;
  bool keyed_by_id = true;
  std::optional<TesmirError> bad;
  std::uint64_t read = 0;
  auto hash_block = [&]() {
    block_leaves.assign(block.size(), {});
    block_errors.assign(block.size(), std::nullopt);
    block_mismatch.assign(block.size(), 0);
    const std::size_t slices = (block.size() + kBuildSlice - 1) / kBuildSlice;
    parallel(slices, [&](std::size_t sl) {
      const std::size_t end = std::min(block.size(), (sl + 1) * kBuildSlice);
      for (std::size_t i = sl * kBuildSlice; i < end; ++i) {
        auto a = records::decode_account(block[i].second);
        if (!a) {
          block_errors[i] = a.error();
          continue;
        }
        const Bytes& key = block[i].first;
        block_mismatch[i] = key.size() != 32 || !std::equal(key.begin(), key.end(), a->account_id.bytes.begin());
        block_leaves[i] = state_tree::Leaf{state_tree::account_key(a->account_id), account_leaf(*a)};
      }
    });
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (block_errors[i]) {
        bad = records::serialization_error(*block_errors[i]);
        return false;
      }
      if (block_mismatch[i]) keyed_by_id = false;
      leaves.push_back(block_leaves[i]);
    }
    read += block.size();
    block.clear();
    if (progress) progress(read);
    return true;
  };
  // Read ahead and past the block cache: a walk of every row would otherwise fill the cache
  // with blocks no wallet asked for, beside the leaves and the tree being built.
  TESMIR_TRY(db.scan_range_ahead(Tree::accounts, {}, {}, [&](ByteView k, ByteView v) {
    block.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return block.size() < kBuildBlock || hash_block();
  }));
  if (!bad && !block.empty()) hash_block();
  if (bad) return fail(std::move(*bad));
  BuiltTree out;
  state_tree::StateTree t = state_tree::StateTree::from_leaves(std::move(leaves), parallel);
  out.root = t.root();
  if (keyed_by_id) out.tree = std::move(t);
  return out;
}

}  // namespace

Result<Bytes32> StateDb::account_root() {
  auto& m = *impl_;
  PoisonMutex::Guard g(m.account_tree_mu);
  if (g.poisoned()) return fail(storage("account_tree mutex poisoned"));
  if (m.tree) {
    // Only the accounts written since the last computation are read and rehashed.
    std::vector<Bytes32> dirty(m.dirty_accounts.begin(), m.dirty_accounts.end());
    m.dirty_accounts.clear();
    bool rebuild = false;
    std::vector<state_tree::Leaf> held, fresh;  // leaves the tree has a key for, and new ones
    std::vector<state_tree::Hash32> gone;       // keys of accounts no longer stored
    for (const auto& id : dirty) {
      auto a = get_account(AccountId{id});
      if (!a) {
        m.tree.reset();
        m.dirty_accounts.clear();
        return fail(a.error());
      }
      const state_tree::Hash32 key = state_tree::account_key(AccountId{id});
      if (!*a) {
        // While a tree is kept every row is keyed by its account's id, so the row that went
        // held the leaf at this key or none.
        gone.push_back(key);
        continue;
      }
      if ((*a)->account_id.bytes != id) {
        // A row keyed by another account's id: only the full walk says what the tree holds.
        rebuild = true;
        break;
      }
      const state_tree::Leaf leaf{key, account_leaf(**a)};
      (m.tree->get(leaf.key) ? held : fresh).push_back(leaf);
    }
    if (!rebuild) {
      for (const auto& l : fresh) m.tree->set(l.key, l.value);
      for (const auto& k : gone) m.tree->set(k, state_tree::EMPTY_LEAF);
      if (!m.tree->update_existing(held, m.parallel))
        for (const auto& l : held) m.tree->set(l.key, l.value);
      return m.tree->root();
    }
    m.tree.reset();
    m.dirty_accounts.clear();
  }
  auto built = TESMIR_TRY(build_account_tree(*this, m.parallel, {}));
  m.tree = std::move(built.tree);
  m.dirty_accounts.clear();
  return built.root;
}

Result<void> StateDb::warm_state_root(const std::function<void(std::uint64_t)>& progress) {
  auto& m = *impl_;
  {
    PoisonMutex::Guard g(m.account_tree_mu);
    if (g.poisoned()) return fail(storage("account_tree mutex poisoned"));
    if (!m.tree) {
      auto built = TESMIR_TRY(build_account_tree(*this, m.parallel, progress));
      m.tree = std::move(built.tree);
      m.dirty_accounts.clear();
    }
  }
  TESMIR_TRY(enforced_meta_digest());
  return {};
}

Result<Bytes32> StateDb::compute_state_root() {
  // The two halves read different trees under different locks: they run side by side.
  std::optional<Result<Bytes32>> acc, meta;
  impl_->parallel(2, [&](std::size_t i) {
    if (i == 0) acc.emplace(account_root());
    else meta.emplace(enforced_meta_digest());
  });
  if (!*acc) return fail(acc->error());
  if (!*meta) return fail(meta->error());
  return join_state_root(**acc, **meta);
}

}  // namespace tesmir::state
