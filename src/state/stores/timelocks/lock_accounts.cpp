#include "state/stores/timelocks/lock_accounts.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/store_helpers.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/stores/typed_store.hpp"
#include "state/db_derived.hpp"

namespace tesmir::state {

namespace {

using stores::append_be;

constexpr Tree kByAccount = Tree::timelock_by_account;
using LockCodec = stores::BinaryCodec<records::TimeLockContract>;

constexpr std::uint8_t kLockFiled = 0x00;
constexpr std::uint8_t kLockUnreadable = 0x01;
constexpr std::uint8_t kFigures = 0x02;
constexpr std::size_t kFigureBytes = 8 + 16 + 8;
constexpr std::uint8_t kReceived = 0;
constexpr std::uint8_t kSent = 1;
constexpr std::size_t kLockHead = 1 + 32 + 8 + 1;  // tag, account, time, role

// Ascending keys meet the greatest creation time first.
std::uint64_t newest_first(Timestamp t) { return ~(static_cast<std::uint64_t>(t) ^ (std::uint64_t{1} << 63)); }
Timestamp time_of(std::uint64_t k) { return static_cast<Timestamp>(~k ^ (std::uint64_t{1} << 63)); }

Bytes account_prefix(const AccountId& account) {
  Bytes k;
  k.reserve(kLockHead + 32);
  k.push_back(kLockFiled);
  k.insert(k.end(), account.bytes.begin(), account.bytes.end());
  return k;
}

Bytes filed_key(const AccountId& account, Timestamp created_at, std::uint8_t role, ByteView row) {
  Bytes k = account_prefix(account);
  const std::uint64_t t = newest_first(created_at);
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
  k.push_back(role);
  k.insert(k.end(), row.begin(), row.end());
  return k;
}

Bytes unreadable_key(ByteView row) {
  Bytes k{kLockUnreadable};
  k.insert(k.end(), row.begin(), row.end());
  return k;
}

// One stored row as the index sees it: absent, a lock, or bytes that do not decode.
struct FiledLock {
  std::optional<records::TimeLockContract> lock;
  bool unreadable = false;
};
FiledLock read_filed_lock(const std::optional<ByteView>& value) {
  FiledLock f;
  if (!value) return f;
  auto c = LockCodec::decode(*value);
  if (c) f.lock = std::move(*c);
  else f.unreadable = true;
  return f;
}

// The keys one stored row is filed under.
std::vector<Bytes> keys_of(ByteView row, const FiledLock& f) {
  std::vector<Bytes> out;
  if (f.unreadable) out.push_back(unreadable_key(row));
  if (!f.lock) return out;
  const auto& c = *f.lock;
  out.push_back(filed_key(c.recipient_account_id, c.created_at, kReceived, row));
  if (c.sender != c.recipient_account_id) out.push_back(filed_key(c.sender, c.created_at, kSent, row));
  return out;
}

Bytes figures_key(const AccountId& account) {
  Bytes k{kFigures};
  k.insert(k.end(), account.bytes.begin(), account.bytes.end());
  return k;
}
const Bytes kFiguresMark{kFigures};

std::uint64_t read_be_at(ByteView in, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | in[at + i];
  return v;
}
Bytes encode_figures(const SentLockFigures& f) {
  Bytes out;
  out.reserve(kFigureBytes);
  append_be(out, f.pending_count);
  append_be(out, static_cast<std::uint64_t>(f.pending_velkins >> 64));
  append_be(out, static_cast<std::uint64_t>(f.pending_velkins));
  append_be(out, f.carry);
  return out;
}
std::optional<SentLockFigures> decode_figures(ByteView in) {
  if (in.size() != kFigureBytes) return std::nullopt;
  SentLockFigures f;
  f.pending_count = read_be_at(in, 0);
  f.pending_velkins = (static_cast<u128>(read_be_at(in, 8)) << 64) | read_be_at(in, 16);
  f.carry = read_be_at(in, 24);
  // An account without pending sent locks has no entry, and a count of none holds nothing.
  if (f.pending_count == 0) return std::nullopt;
  return f;
}
Bytes encode_unreadable_count(std::uint64_t n) {
  Bytes out;
  append_be(out, n);
  return out;
}

TesmirError figures_fault() {
  return TesmirError::Storage(state::store_message<state::StoreText::SentLockFiguresMismatch>());
}

constexpr std::string_view kFigureWalks = "sent lock figures";

TesmirError entry_fault(ByteView row) {
  return TesmirError::Storage(
      state::store_message<state::StoreText::LockAccountIndexMismatch>(crypto::hex_encode(row)));
}

// The refusal of the strict walk at the first row filed as undecodable (the first in key
// order, as the walk meets it): that row's decoding error. A mark without its row, or over a
// row that decodes, is the index's fault.
Result<void> fail_at_first_unreadable(const StateDb& db) {
  std::optional<Bytes> unreadable;
  TESMIR_TRY(db.scan_prefix(kByAccount, Bytes{kLockUnreadable}, [&](ByteView k, ByteView) {
    unreadable.emplace(k.begin() + 1, k.end());
    return false;
  }));
  if (!unreadable) return {};
  auto raw = TESMIR_TRY(db.get(Tree::timelocks, *unreadable));
  if (!raw) return fail(entry_fault(*unreadable));
  auto c = LockCodec::decode(*raw);
  if (c) return fail(entry_fault(*unreadable));
  return fail(std::move(c.error()));
}

// Adds (`sign` +1) or takes away (-1) one pending lock from its sender's kept entry.
Result<void> move_figures(StateDb& db, const records::TimeLockContract& lock, int sign) {
  const Bytes key = figures_key(lock.sender);
  auto raw = TESMIR_TRY(db.get(kByAccount, key));
  SentLockFigures f;
  if (raw) {
    auto kept = decode_figures(*raw);
    if (!kept) return fail(figures_fault());
    f = *kept;
  }
  if (sign > 0) {
    count_sent_lock(f, lock.sender, lock);
  } else {
    if (f.pending_count == 0) return fail(figures_fault());
    const bool borrow = f.pending_velkins < lock.amount;
    if (borrow && f.carry == 0) return fail(figures_fault());
    f.pending_velkins -= lock.amount;  // modulo 2^128; the borrow comes from the bits above
    if (borrow) --f.carry;
    --f.pending_count;
  }
  if (f.pending_count == 0) {
    if (f.pending_velkins != 0 || f.carry != 0) return fail(figures_fault());
    return db.journaled_remove(kByAccount, key);
  }
  return db.journaled_put(kByAccount, key, encode_figures(f));
}

bool is_pending_lock(const std::optional<records::TimeLockContract>& c) {
  return c && std::holds_alternative<records::timelock_status::Pending>(c->status);
}

// Builds the figures from every row, replacing whatever a build cut short left. The mark is
// written last, so a build that stops midway is built again.
Result<void> build_figures(StateDb& db) {
  std::map<AccountId, SentLockFigures> sent;
  std::uint64_t unreadable = 0;
  TESMIR_TRY(db.scan_from(Tree::timelocks, ByteView{}, [&](ByteView, ByteView v) {
    const FiledLock f = read_filed_lock(v);
    if (f.unreadable) ++unreadable;
    if (is_pending_lock(f.lock)) count_sent_lock(sent[f.lock->sender], f.lock->sender, *f.lock);
    return true;
  }));
  std::vector<Bytes> stale;
  TESMIR_TRY(db.scan_prefix(kByAccount, kFiguresMark, [&](ByteView k, ByteView) {
    stale.emplace_back(k.begin(), k.end());
    return true;
  }));
  for (const Bytes& k : stale) TESMIR_TRY(db.journaled_remove(kByAccount, k));
  for (const auto& [account, f] : sent) TESMIR_TRY(db.journaled_put(kByAccount, figures_key(account), encode_figures(f)));
  return db.journaled_put(kByAccount, kFiguresMark, encode_unreadable_count(unreadable));
}

}  // namespace

void count_sent_lock(SentLockFigures& f, const AccountId& account, const records::TimeLockContract& lock) {
  if (lock.sender != account || !std::holds_alternative<records::timelock_status::Pending>(lock.status)) return;
  ++f.pending_count;
  const u128 before = f.pending_velkins;
  f.pending_velkins += lock.amount;
  if (f.pending_velkins < before) ++f.carry;
}

Result<bool> sent_lock_figures_built(const StateDb& db) {
  return TESMIR_TRY(db.get(kByAccount, kFiguresMark)).has_value();
}

Result<SentLockFigures> walk_sent_lock_figures(const StateDb& db, const AccountId& account) {
  SentLockFigures f;
  TESMIR_TRY(walk_timelocks(db, [&](records::TimeLockContract&& c) {
    count_sent_lock(f, account, c);
    return true;
  }));
  return f;
}

std::uint64_t sent_lock_figure_walks(const StateDb& db) { return db.reader_notes().passes(kFigureWalks); }

namespace {

// What the index's mark says, derived from its row: absent (the index is not built), built and
// counting no undecodable row, or counting some.
enum class SentLockMark : std::uint8_t { absent, clean, counting };

Result<SentLockMark> sent_lock_mark(const StateDb& db) {
  auto mark = TESMIR_TRY(db.get(kByAccount, kFiguresMark));
  if (!mark) return SentLockMark::absent;
  if (mark->size() != 8) return fail(figures_fault());
  return read_be_at(*mark, 0) != 0 ? SentLockMark::counting : SentLockMark::clean;
}

}  // namespace

Result<SentLockFigures> sent_lock_figures(const StateDb& db, const AccountId& account) {
  // The mark is read again only after the index was written: a mark of its shape that counts no
  // undecodable row says the account's entry is the one to read.
  switch (TESMIR_TRY(db.figure<&sent_lock_mark, kByAccount>())) {
    case SentLockMark::absent:
      db.reader_notes().count_pass(kFigureWalks);
      return walk_sent_lock_figures(db, account);
    case SentLockMark::counting:
      TESMIR_TRY(fail_at_first_unreadable(db));
      return fail(figures_fault());  // counted, but none filed
    case SentLockMark::clean:
      break;
  }
  auto raw = TESMIR_TRY(db.get(kByAccount, figures_key(account)));
  if (!raw) return SentLockFigures{};
  auto f = decode_figures(*raw);
  if (!f) return fail(figures_fault());
  return *f;
}

Result<bool> lock_account_index_built(const StateDb& db) { return index_built(db, kByAccount); }

Result<void> ensure_lock_account_index(StateDb& db) {
  if (TESMIR_TRY(index_built(db, kByAccount))) {
    if (TESMIR_TRY(sent_lock_figures_built(db))) return {};
    return build_figures(db);
  }
  std::optional<TesmirError> failed;
  TESMIR_TRY(db.scan_from(Tree::timelocks, ByteView{}, [&](ByteView k, ByteView v) {
    for (const Bytes& key : keys_of(k, read_filed_lock(v)))
      if (auto w = db.journaled_put(kByAccount, key, ByteView{}); !w) {
        failed = std::move(w.error());
        return false;
      }
    return true;
  }));
  if (failed) return fail(std::move(*failed));
  TESMIR_TRY(build_figures(db));
  return mark_index_built(db, kByAccount);
}

Result<void> refile_lock_accounts(StateDb& db, ByteView key, const std::optional<ByteView>& prior,
                                  const std::optional<ByteView>& next) {
  TESMIR_TRY(ensure_lock_account_index(db));
  const FiledLock before = read_filed_lock(prior);
  const FiledLock after = read_filed_lock(next);
  const std::vector<Bytes> was = keys_of(key, before);
  const std::vector<Bytes> now = keys_of(key, after);
  for (const Bytes& k : was)
    if (std::ranges::find(now, k) == now.end()) TESMIR_TRY(db.journaled_remove(kByAccount, k));
  for (const Bytes& k : now)
    if (std::ranges::find(was, k) == was.end()) TESMIR_TRY(db.journaled_put(kByAccount, k, ByteView{}));

  // The sender's figures move only when the row's pending part does.
  const bool same = is_pending_lock(before.lock) && is_pending_lock(after.lock) && before.lock->sender == after.lock->sender &&
                    before.lock->amount == after.lock->amount;
  if (!same) {
    if (is_pending_lock(before.lock)) TESMIR_TRY(move_figures(db, *before.lock, -1));
    if (is_pending_lock(after.lock)) TESMIR_TRY(move_figures(db, *after.lock, +1));
  }
  if (before.unreadable != after.unreadable) {
    auto mark = TESMIR_TRY(db.get(kByAccount, kFiguresMark));
    if (!mark || mark->size() != 8) return fail(figures_fault());
    std::uint64_t n = read_be_at(*mark, 0);
    if (after.unreadable) ++n;
    else if (n == 0) return fail(figures_fault());
    else --n;
    TESMIR_TRY(db.journaled_put(kByAccount, kFiguresMark, encode_unreadable_count(n)));
  }
  return {};
}

Result<void> walk_account_locks(const StateDb& db, const AccountId& account,
                                const std::function<bool(records::TimeLockContract&&)>& visit) {
  // A row that does not decode could be this account's: the listing fails as the strict walk
  // does at its first such row (the first in key order, as here), with the same text.
  TESMIR_TRY(fail_at_first_unreadable(db));

  std::optional<TesmirError> bad;
  TESMIR_TRY(db.scan_prefix(kByAccount, account_prefix(account), [&](ByteView k, ByteView) {
    const ByteView row = k.size() > kLockHead ? k.subspan(kLockHead) : ByteView{};
    if (row.empty() || k[kLockHead - 1] > kSent) {
      bad = entry_fault(row);
      return false;
    }
    std::uint64_t t = 0;
    for (std::size_t i = 33; i < 41; ++i) t = (t << 8) | k[i];
    const std::uint8_t role = k[kLockHead - 1];
    auto raw = db.get(Tree::timelocks, row);
    if (!raw) {
      bad = std::move(raw.error());
      return false;
    }
    std::optional<records::TimeLockContract> c;
    if (*raw)
      if (auto d = LockCodec::decode(**raw)) c = std::move(*d);
    const bool matches = c && c->created_at == time_of(t) &&
                         (role == kReceived ? c->recipient_account_id == account
                                            : c->sender == account && c->recipient_account_id != account);
    if (!matches) {
      bad = entry_fault(row);
      return false;
    }
    return visit(std::move(*c));
  }));
  if (bad) return fail(std::move(*bad));
  return {};
}

}  // namespace tesmir::state
