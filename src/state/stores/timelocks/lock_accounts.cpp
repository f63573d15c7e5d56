#include "state/stores/timelocks/lock_accounts.hpp"

#include <algorithm>
#include <vector>

#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/engine/refusals.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {

constexpr Tree kByAccount = Tree::timelock_by_account;
using LockCodec = stores::BinaryCodec<records::TimeLockContract>;

constexpr std::uint8_t kFiled = 0x00;
constexpr std::uint8_t kUnreadable = 0x01;
constexpr std::uint8_t kReceived = 0;
constexpr std::uint8_t kSent = 1;
constexpr std::size_t kHead = 1 + 32 + 8 + 1;  // tag, account, time, role

// Ascending keys meet the greatest creation time first.
std::uint64_t newest_first(Timestamp t) { return ~(static_cast<std::uint64_t>(t) ^ (std::uint64_t{1} << 63)); }
Timestamp time_of(std::uint64_t k) { return static_cast<Timestamp>(~k ^ (std::uint64_t{1} << 63)); }

Bytes account_prefix(const AccountId& account) {
  Bytes k;
  k.reserve(kHead + 32);
  k.push_back(kFiled);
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
  Bytes k{kUnreadable};
  k.insert(k.end(), row.begin(), row.end());
  return k;
}

// The keys one stored row is filed under.
std::vector<Bytes> keys_of(ByteView row, const std::optional<ByteView>& value) {
  std::vector<Bytes> out;
  if (!value) return out;
  auto c = LockCodec::decode(*value);
  if (!c) {
    out.push_back(unreadable_key(row));
    return out;
  }
  out.push_back(filed_key(c->recipient_account_id, c->created_at, kReceived, row));
  if (c->sender != c->recipient_account_id) out.push_back(filed_key(c->sender, c->created_at, kSent, row));
  return out;
}

TesmirError entry_fault(ByteView row) {
  return TesmirError::Storage(
      engine::refusal_message<engine::Refusal::LockAccountIndexMismatch>(crypto::hex_encode(row)));
}

}  // namespace

Result<bool> lock_account_index_built(const StateDb& db) { return index_built(db, kByAccount); }

Result<void> ensure_lock_account_index(StateDb& db) {
  if (TESMIR_TRY(index_built(db, kByAccount))) return {};
  std::optional<TesmirError> failed;
  TESMIR_TRY(db.scan_from(Tree::timelocks, ByteView{}, [&](ByteView k, ByteView v) {
    for (const Bytes& key : keys_of(k, v))
      if (auto w = db.journaled_put(kByAccount, key, ByteView{}); !w) {
        failed = std::move(w.error());
        return false;
      }
    return true;
  }));
  if (failed) return fail(std::move(*failed));
  return mark_index_built(db, kByAccount);
}

Result<void> refile_lock_accounts(StateDb& db, ByteView key, const std::optional<ByteView>& prior,
                                  const std::optional<ByteView>& next) {
  TESMIR_TRY(ensure_lock_account_index(db));
  const std::vector<Bytes> was = keys_of(key, prior);
  const std::vector<Bytes> now = keys_of(key, next);
  for (const Bytes& k : was)
    if (std::ranges::find(now, k) == now.end()) TESMIR_TRY(db.journaled_remove(kByAccount, k));
  for (const Bytes& k : now)
    if (std::ranges::find(was, k) == was.end()) TESMIR_TRY(db.journaled_put(kByAccount, k, ByteView{}));
  return {};
}

Result<void> walk_account_locks(const StateDb& db, const AccountId& account,
                                const std::function<bool(records::TimeLockContract&&)>& visit) {
  // A row that does not decode could be this account's: the listing fails as the strict walk
  // does at its first such row (the first in key order, as here), with the same text.
  std::optional<Bytes> unreadable;
  TESMIR_TRY(db.scan_prefix(kByAccount, Bytes{kUnreadable}, [&](ByteView k, ByteView) {
    unreadable.emplace(k.begin() + 1, k.end());
    return false;
  }));
  if (unreadable) {
    auto raw = TESMIR_TRY(db.get(Tree::timelocks, *unreadable));
    if (!raw) return fail(entry_fault(*unreadable));
    auto c = LockCodec::decode(*raw);
    if (c) return fail(entry_fault(*unreadable));
    return fail(std::move(c.error()));
  }

  std::optional<TesmirError> bad;
  TESMIR_TRY(db.scan_prefix(kByAccount, account_prefix(account), [&](ByteView k, ByteView) {
    const ByteView row = k.size() > kHead ? k.subspan(kHead) : ByteView{};
    if (row.empty() || k[kHead - 1] > kSent) {
      bad = entry_fault(row);
      return false;
    }
    std::uint64_t t = 0;
    for (std::size_t i = 33; i < 41; ++i) t = (t << 8) | k[i];
    const std::uint8_t role = k[kHead - 1];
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
