// The staging handle of one transaction.
#include <memory>
#include <set>
#include <string>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/engine/breaker_memo.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine {

struct Staging::Impl {
  std::vector<records::Account> staged_accounts;
  std::vector<KindEntry> kinds;
  std::vector<std::unique_ptr<PendingListBase>> owned;
  std::set<Bytes32> seen[3];
  std::set<std::string> lock_keys;
  BreakerMemo breaker_memo;
};

Staging::Staging(state::StateDb& db) : db_(db), impl_(new Impl) {}
Staging::~Staging() { delete impl_; }

void Staging::stage_account(records::Account account) { impl_->staged_accounts.push_back(std::move(account)); }
const std::vector<records::Account>& Staging::staged_accounts() const { return impl_->staged_accounts; }
std::vector<records::Account>& Staging::staged_accounts_mut() { return impl_->staged_accounts; }

bool Staging::first_use(Seen set, const Bytes32& id) {
  return impl_->seen[static_cast<std::size_t>(set)].insert(id).second;
}
bool Staging::used(Seen set, const Bytes32& id) const {
  return impl_->seen[static_cast<std::size_t>(set)].contains(id);
}
bool Staging::first_use_key(std::string_view key) { return impl_->lock_keys.emplace(key).second; }

Result<void> Staging::put_meta(std::string_view key, std::string_view text) {
  return db_.put_meta(key, text_bytes(text));
}
Result<void> Staging::put_meta_bytes(std::string_view key, std::span<const std::uint8_t> bytes) {
  return db_.put_meta(key, bytes);
}
Result<void> Staging::remove_meta(std::string_view key) { return db_.remove_meta(key); }
Result<void> Staging::require_bracket() const { return db_.require_atomic_bracket(); }

BreakerMemo& Staging::breaker_memo() { return impl_->breaker_memo; }

const std::vector<Staging::KindEntry>& Staging::kinds() const { return impl_->kinds; }

Staging::PendingListBase* Staging::find(const void* key) const {
  for (const KindEntry& k : impl_->kinds)
    if (k.key == key) return k.list;
  return nullptr;
}

Staging::PendingListBase* Staging::adopt(const void* key, PendingListBase* list) {
  impl_->owned.emplace_back(list);
  impl_->kinds.push_back({key, list});
  return list;
}

}  // namespace tesmir::engine
