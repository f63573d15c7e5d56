// The staging handle of one transaction.
#include <memory>
#include <map>
#include <set>
#include <string>

#include "core/error.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/breaker_memo.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/records/verifiers/certificates.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/verifiers/certificate_schemas.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

#define TESMIR_CURRENT_VIEW(T, field, reader)                                                      \
  const CurrentView<T>::Id& CurrentView<T>::id_of(const T& record) { return record.field; }          \
  Result<std::optional<T>> CurrentView<T>::read(const state::StateDb& db, const Id& id) { return reader(db, id); }
TESMIR_CURRENT_VIEW(records::TimeLockContract, id.bytes, state::get_timelock)
TESMIR_CURRENT_VIEW(records::ClaimState, lock_id.bytes, state::get_claim_state)
TESMIR_CURRENT_VIEW(records::ProviderRecord, provider_id, state::get_provider)
TESMIR_CURRENT_VIEW(records::CertificateSchema, schema_id, state::get_schema)
TESMIR_CURRENT_VIEW(records::OfferRecord, offer_id, state::get_receive_consent_offer)
TESMIR_CURRENT_VIEW(records::TypeKRecord, record_id, state::get_type_k_pending_send)
#undef TESMIR_CURRENT_VIEW

const std::string& CurrentView<PendingSignOfLife>::id_of(const PendingSignOfLife& s) { return s.key; }
Result<std::optional<PendingSignOfLife>> CurrentView<PendingSignOfLife>::read(const state::StateDb& db, const Id& key) {
  auto r = TESMIR_TRY(state::get_sign_of_life(db, state::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())));
  if (!r) return std::optional<PendingSignOfLife>();
  return std::optional<PendingSignOfLife>(PendingSignOfLife{key, std::move(*r)});
}

const Bytes32& CurrentView<PendingEmailClaimHash>::id_of(const PendingEmailClaimHash& e) { return e.lock_id; }
Result<std::optional<PendingEmailClaimHash>> CurrentView<PendingEmailClaimHash>::read(const state::StateDb& db,
                                                                                      const Id& lock_id) {
  auto h = TESMIR_TRY(state::get_email_claim_hash(db, lock_id));
  if (!h) return std::optional<PendingEmailClaimHash>();
  return std::optional<PendingEmailClaimHash>(PendingEmailClaimHash{*h, lock_id});
}

struct Staging::Impl {
  std::vector<records::Account> staged_accounts;
  std::vector<KindEntry> kinds;
  std::vector<std::unique_ptr<PendingListBase>> owned;
  std::map<const void*, std::set<Bytes32>> seen;  // by the tag of each set a family declares
  std::set<std::string> lock_keys;
  BreakerMemo breaker_memo;
};

Staging::Staging(state::StateDb& db) : db_(db), impl_(new Impl) {}
Staging::~Staging() { delete impl_; }

void Staging::stage_account_at_end(records::Account account) { impl_->staged_accounts.push_back(std::move(account)); }
void Staging::restage_account_at_end(records::Account account) {
  std::erase_if(impl_->staged_accounts, [&](const records::Account& a) { return a.account_id == account.account_id; });
  impl_->staged_accounts.push_back(std::move(account));
}
const std::vector<records::Account>& Staging::staged_accounts() const { return impl_->staged_accounts; }

Result<bool> Staging::debit_with_funding_policy(records::Account& account, u128 amount,
                                               const state::DebitRoute& route) {
  auto deferred = TESMIR_TRY(state::debit_with_funding_policy(db_, account, amount, route));
  if (!deferred) return false;
  stage_at_end(std::move(*deferred));
  return true;
}

Result<void> Staging::debit_commons_bond(records::Account& account, std::int64_t now) {
  const state::debit_route::ToParty route{"a commons bond", now};
  TESMIR_TRY(debit_with_funding_policy(account, state::COMMONS_BOND_VELKINS, route));
  return {};
}

bool Staging::first_use_in(const void* set, const Bytes32& id) {
  return impl_->seen[set].insert(id).second;
}
bool Staging::used_in(const void* set, const Bytes32& id) const {
  const auto it = impl_->seen.find(set);
  return it != impl_->seen.end() && it->second.contains(id);
}
bool Staging::first_use_key(std::string_view key) { return impl_->lock_keys.emplace(key).second; }

Result<void> Staging::put_meta_now(std::string_view key, std::string_view text) {
  return db_.put_meta(key, text_bytes(text));
}
Result<void> Staging::put_meta_bytes_now(std::string_view key, std::span<const std::uint8_t> bytes) {
  return db_.put_meta(key, bytes);
}
Result<void> Staging::remove_meta_now(std::string_view key) { return db_.remove_meta(key); }
namespace {
Result<void> grow_figure(u128& figure, u128 by, std::string_view what) {
  u128 sum = 0;
  if (__builtin_add_overflow(figure, by, &sum)) return fail(TesmirError::ArithmeticOverflow(ErrorText(what)));
  figure = sum;
  return {};
}
}  // namespace
Result<void> Staging::add_burned(u128 velkins) { return grow_figure(burned_, velkins, "burned velkins"); }
Result<void> Staging::add_minted(u128 velkins) { return grow_figure(minted_, velkins, "minted velkins"); }
Result<void> Staging::add_xqv_burned(u128 amount) { return grow_figure(xqv_burned_, amount, "burned xQV"); }
Result<void> Staging::add_xqv_minted(u128 amount) { return grow_figure(xqv_minted_, amount, "minted xQV"); }

Result<void> Staging::require_bracket() const { return db_.require_atomic_bracket(); }

Result<Id32> View::typed_signing_digest(std::string_view domain,
                                        std::initializer_list<std::span<const std::uint8_t>> values) const {
  return engine::typed_signing_digest(db_, domain, values);
}

Result<void> Staging::check_breaker_gates(const Action& action, std::int64_t now) {
  return engine::check_breaker_gates(db_, action, now, &impl_->breaker_memo);
}

const std::vector<Staging::KindEntry>& Staging::kinds() const { return impl_->kinds; }

Staging::PendingListBase* Staging::find(const void* key) const {
  // `owned` holds the lists in the order `kinds` names them (adopt appends to both).
  for (std::size_t i = 0; i < impl_->kinds.size(); ++i)
    if (impl_->kinds[i].key == key) return impl_->owned[i].get();
  return nullptr;
}

Staging::PendingListBase* Staging::adopt(const void* key, PendingListBase* list) {
  impl_->owned.emplace_back(list);
  impl_->kinds.push_back({key, list});
  return list;
}

}  // namespace tesmir::engine
