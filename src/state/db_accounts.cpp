// The account read and write path and the account-state-tree cache it keeps current.
#include <rocksdb/iterator.h>

#include <optional>
#include <span>

#include "core/auth_policy.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "state/db_impl.hpp"
#include "state/records/account.hpp"

namespace tesmir::state {

void StateDb::mark_account_dirty(ByteView key) {
  auto& m = *impl_;
  PoisonMutex::Guard g(m.account_tree_mu);
  if (g.poisoned()) return;
  if (key.size() != 32) {
    // A row no account id names: only a full rebuild can say what the tree holds now.
    m.tree.reset();
    m.dirty_accounts.clear();
    return;
  }
  if (!m.tree) return;  // the next computation builds the tree from every stored account
  Bytes32 id;
  std::copy(key.begin(), key.end(), id.begin());
  m.dirty_accounts.insert(id);
}

void StateDb::invalidate_account_tree() {
  auto& m = *impl_;
  PoisonMutex::Guard g(m.account_tree_mu);
  if (g.poisoned()) return;
  m.tree.reset();
  m.dirty_accounts.clear();
}

Result<std::optional<records::Account>> StateDb::get_account(const AccountId& id) const {
  // Decoded from the store's own buffer: a row from a table file is not copied, one from the
  // memtable once instead of twice (its public key alone is 1.3 KB). The use is held while
  // the row is pinned there.
  const StoreUse u(*impl_);
  if (!u) return fail(Impl::closed_error());
  rocksdb::PinnableSlice raw;
  if (!TESMIR_TRY(as_storage(impl_->get_pinned(impl_->cf(Tree::accounts), id.bytes, raw))))
    return std::optional<records::Account>{};
  auto a = records::decode_account(view(raw));
  if (!a) return fail(records::serialization_error(a.error()));
  // Moved once, into the answer's own optional (an account is many fields and a key).
  return Result<std::optional<records::Account>>(std::in_place, std::in_place, std::move(*a));
}

bool own_single_key(const records::Account& a, const AccountId& id) {
  const auto* single = std::get_if<auth_policy::SingleSig>(&a.auth_policy);
  return single != nullptr && crypto::blake3(single->public_key) == id.bytes;
}

Result<std::optional<records::Account>> StateDb::get_account(const AccountId& id, bool& own_key) const {
  auto& m = *impl_;
  own_key = false;
  // Held for a kept row too: while the handles are closed the read is refused, kept or not.
  const StoreUse u(m);
  if (!u) return fail(Impl::closed_error());
  const bool keep = !m.reads_pinned() && !m.fault.inject_read;
  const std::size_t slot = m.balance_cache.slot_index(id.bytes.data());
  if (keep) {
    // The row as the last read of it found it, no write of it begun since: decoded from the
    // same bytes, with the same verdict, as a read of the store would give now.
    std::optional<records::Account> kept;
    bool kept_own = false;
    m.account_rows.find(id.bytes, slot, m.balance_cache, [&](std::span<const std::uint8_t> bytes, bool own) {
      if (auto a = records::decode_account(bytes)) {
        kept.emplace(std::move(*a));
        kept_own = own;
      }
    });
    if (kept) {
      own_key = kept_own;
      return Result<std::optional<records::Account>>(std::in_place, std::move(kept));
    }
  }
  const auto ticket = keep ? m.balance_cache.ticket(id.bytes) : BalanceCache::Ticket{};
  rocksdb::PinnableSlice raw;
  if (!TESMIR_TRY(as_storage(m.get_pinned(m.cf(Tree::accounts), id.bytes, raw)))) {
    m.balance_cache.keep(id.bytes, ticket, std::nullopt);
    return std::optional<records::Account>{};
  }
  auto a = records::decode_account(view(raw));
  if (!a) return fail(records::serialization_error(a.error()));
  // Looked at after the read: a verdict kept under this read's own count is that of these bytes.
  if (const auto kept = m.balance_cache.own_key(id.bytes, ticket); kept != BalanceCache::OwnKey::unknown) {
    own_key = kept == BalanceCache::OwnKey::own;
  } else {
    own_key = own_single_key(*a, id);
    m.own_key_hashes.fetch_add(1, std::memory_order_relaxed);
    m.balance_cache.keep(id.bytes, ticket, a->balance,
                         own_key ? BalanceCache::OwnKey::own : BalanceCache::OwnKey::other);
  }
  m.account_rows.keep(id.bytes, slot, ticket, view(raw), own_key);
  return Result<std::optional<records::Account>>(std::in_place, std::in_place, std::move(*a));
}

std::uint64_t StateDb::own_key_hashes() const { return impl_->own_key_hashes.load(std::memory_order_relaxed); }

Result<std::optional<Balance>> StateDb::account_balance(const AccountId& id) const {
  auto& m = *impl_;
  const bool keep = !m.reads_pinned() && !m.fault.inject_read;
  if (keep)
    if (auto kept = m.balance_cache.find(id.bytes)) return *kept;
  const auto ticket = keep ? m.balance_cache.ticket(id.bytes) : BalanceCache::Ticket{};
  // The whole record is decoded, so that one that does not decode is refused as get_account
  // refuses it, and is never kept.
  auto a = TESMIR_TRY(get_account(id));
  std::optional<Balance> balance;
  if (a) balance = a->balance;
  m.balance_cache.keep(id.bytes, ticket, balance);
  return balance;
}

namespace {
TesmirError sealed_account_write(ByteView key) {
  return TesmirError::Storage(ErrorText(
      "account " + AccountId{[&] {
        Bytes32 b{};
        std::copy_n(key.begin(), std::min<std::size_t>(key.size(), 32), b.begin());
        return b;
      }()}.to_b58() +
      " written directly while actions run; an action stages the accounts it changes and the driver writes them"));
}
}  // namespace

void StateDb::set_account_writes_sealed(bool sealed) { impl_->account_writes_sealed.store(sealed); }
bool StateDb::account_writes_sealed() const { return impl_->account_writes_sealed.load(); }

Result<void> StateDb::put_account(const records::Account& a) {
  if (account_writes_sealed()) return fail(sealed_account_write(a.account_id.bytes));
  if (auto r = validate_deadman_shape(a.account_id, a.deadman_principal, a.deadman_period_secs,
                                      a.deadman_cure_window_secs);
      !r)
    return r;
  return journaled_put(Tree::accounts, a.account_id.bytes, records::encode_account(a));
}

Result<void> StateDb::put_account_raw(ByteView key, ByteView value) {
  if (account_writes_sealed()) return fail(sealed_account_write(key));
  return journaled_put(Tree::accounts, key, value);
}

Result<std::vector<records::Account>> StateDb::iter_all_accounts() const {
  std::vector<records::Account> out;
  std::optional<TesmirError> bad;
  TESMIR_TRY(scan_prefix(Tree::accounts, {}, [&](ByteView, ByteView v) {
    auto a = records::decode_account(v);
    if (!a) {
      bad = records::serialization_error(a.error());
      return false;
    }
    out.push_back(std::move(*a));
    return true;
  }));
  if (bad) return fail(std::move(*bad));
  return out;
}

Result<std::uint64_t> StateDb::account_entry_count() const {
  std::uint64_t n = 0;
  TESMIR_TRY(scan_prefix(Tree::accounts, {}, [&](ByteView, ByteView) {
    ++n;
    return true;
  }));
  return n;
}

}  // namespace tesmir::state
