// The account-position index: which time locks, conditionals, pending Type-K sends and
// native reference deeds belong to an account. The position writer serialises the writers
// of these records; the hook files one record's new state; the rebuild files them all.
#include <rocksdb/iterator.h>

#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db_impl.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::state {

namespace {
bool starts_with(ByteView key, std::string_view prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

bool key_is(ByteView key, const Bytes32& id) { return key.size() == 32 && std::equal(key.begin(), key.end(), id.begin()); }

// How each kind's record names its account.
using Filer = Result<AccountId> (*)(ByteView key, ByteView value);

Result<AccountId> file_timelock(ByteView key, ByteView value) {
  auto c = records::decode_timelock_contract(value);
  if (!c) return fail(records::serialization_error(c.error()));
  if (!key_is(key, c->id.bytes)) return fail(records::position_identity_error());
  return c->sender;
}

Result<AccountId> file_conditional(ByteView key, ByteView value) {
  auto c = records::decode_conditional_record(value);
  if (!c) return fail(records::serialization_error(c.error()));
  if (!key_is(key, c->type_v_id)) return fail(records::position_identity_error());
  return AccountId{crypto::blake3(c->sender_pubkey)};  // the sender's account id
}

Result<AccountId> file_type_k(ByteView key, ByteView value) {
  auto r = TESMIR_TRY(records::decode_type_k_record(key, value));
  return r.sender;
}

Result<AccountId> file_deed(ByteView key, ByteView value) {
  // "native_reference_m4:deed:" {chain domain hex} ":" {deed id hex}, both exactly 32 bytes.
  if (!valid_utf8(key) || !starts_with(key, kDeedKeyPrefix)) return fail(records::position_identity_error());
  std::string_view rest(reinterpret_cast<const char*>(key.data()) + kDeedKeyPrefix.size(),
                        key.size() - kDeedKeyPrefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return fail(records::position_identity_error());
  auto domain = crypto::hex_decode_array<32>(rest.substr(0, colon));
  auto deed_id = crypto::hex_decode_array<32>(rest.substr(colon + 1));
  if (!domain || !deed_id) return fail(records::position_identity_error());
  auto d = TESMIR_TRY(records::decode_deed_state_m4(value));
  if (d.mandate.chain_domain != *domain) return fail(records::position_identity_error());
  return d.mandate.beneficiary;
}

constexpr Filer filer_of(PositionKind k) {
  switch (k) {
    case PositionKind::TimeLock: return &file_timelock;
    case PositionKind::Conditional: return &file_conditional;
    case PositionKind::TypeKPendingSend: return &file_type_k;
    case PositionKind::NativeReferenceDeed: return &file_deed;
  }
  return &file_type_k;
}

Bytes32 id32(const AccountId& a) { return a.bytes; }

void apply_filing(PositionKindIndex& ix, ByteView key_view, const Result<std::optional<AccountId>>& filed) {
  Bytes key(key_view.begin(), key_view.end());
  ix.unfilable.erase(key);
  auto drop_association = [&] {
    auto it = ix.account_of.find(key);
    if (it == ix.account_of.end()) return;
    auto rev = ix.keys_of.find(it->second);
    if (rev != ix.keys_of.end()) {
      rev->second.erase(key);
      if (rev->second.empty()) ix.keys_of.erase(rev);
    }
    ix.account_of.erase(it);
  };
  if (!filed) {
    drop_association();
    ix.unfilable.insert(std::move(key));
    return;
  }
  if (!*filed) {
    drop_association();
    return;
  }
  const Bytes32 account = id32(**filed);
  auto it = ix.account_of.find(key);
  if (it != ix.account_of.end() && it->second == account) return;
  drop_association();
  ix.keys_of[account].insert(key);
  ix.account_of.emplace(std::move(key), account);
}
}  // namespace

std::optional<PositionKind> position_kind(std::string_view tree, ByteView key) {
  if (tree == "timelocks") return PositionKind::TimeLock;
  if (tree == "conditionals") return PositionKind::Conditional;
  if (tree == "type_k_pending_sends") return PositionKind::TypeKPendingSend;
  if (tree == "meta" && starts_with(key, kDeedKeyPrefix)) return PositionKind::NativeReferenceDeed;
  return std::nullopt;
}

Result<std::optional<AccountId>> decode_position_record(PositionKind kind, ByteView key,
                                                        const std::optional<Bytes>& value) {
  if (!value) return std::optional<AccountId>{};
  auto r = TESMIR_TRY(filer_of(kind)(key, *value));
  return std::optional<AccountId>(r);
}

// ---------------------------------------------------------------- position writer

Result<StateDb::PositionGuard> StateDb::lock_position_writer() {
  auto& m = *impl_;
  auto g = std::make_unique<PoisonMutex::Guard>(m.position_writer_mu);
  if (g->poisoned()) return fail(storage("position writer mutex poisoned"));
  // The flag goes up before the counter moves and comes down after it moves again, so a
  // reader that samples both before and after its read sees any writer in between.
  m.positions_dirty.store(true);
  m.write_generation.fetch_add(2);
  m.position_writer_guard = std::move(g);
  return PositionGuard(this);
}

void StateDb::release_position_writer() {
  auto& m = *impl_;
  m.write_generation.fetch_add(2);
  m.positions_dirty.store(false);
  m.position_writer_guard.reset();
}

StateDb::PositionGuard::~PositionGuard() {
  if (db_) db_->release_position_writer();
}

Result<void> StateDb::update_position_index(std::string_view tree, ByteView key, const std::optional<Bytes>& value) {
  auto kind = position_kind(tree, key);
  if (!kind) return {};
  // Decoded before the lock, which is then held only for the map update.
  auto filed = decode_position_record(*kind, key, value);
  PoisonMutex::Guard g(impl_->position_index_mu);
  if (g.poisoned()) return fail(storage("position index mutex poisoned"));
  apply_filing(impl_->position_index[*kind], key, filed);
  return {};
}

Result<void> StateDb::rebuild_position_index() {
  auto& m = *impl_;
  PositionIndex fresh;
  auto file_all = [&](Tree t, PositionKind kind, ByteView prefix) -> Result<void> {
    auto& ix = fresh[kind];
    const StoreUse u(m);
    if (!u) return fail(Impl::closed_error());
    std::unique_ptr<rocksdb::Iterator> it(m.store()->NewIterator(rocksdb::ReadOptions(), m.cf(t)));
    for (it->Seek(slice(prefix)); it->Valid(); it->Next()) {
      auto k = view(it->key());
      if (!starts_with(k, std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()))) break;
      auto v = view(it->value());
      apply_filing(ix, k, decode_position_record(kind, k, Bytes(v.begin(), v.end())));
    }
    if (!it->status().ok()) return fail(storage(it->status()));
    return {};
  };
  if (auto r = file_all(Tree::timelocks, PositionKind::TimeLock, {}); !r) return r;
  if (auto r = file_all(Tree::conditionals, PositionKind::Conditional, {}); !r) return r;
  if (auto r = file_all(Tree::type_k_pending_sends, PositionKind::TypeKPendingSend, {}); !r) return r;
  if (auto r = file_all(Tree::meta, PositionKind::NativeReferenceDeed, view(kDeedKeyPrefix)); !r) return r;
  PoisonMutex::Guard g(m.position_index_mu);
  if (g.poisoned()) return fail(storage("position index mutex poisoned"));
  m.position_index = std::move(fresh);
  return {};
}

Result<std::vector<Bytes>> StateDb::account_positions(PositionKind kind, const AccountId& account) const {
  auto& m = *impl_;
  const auto gen0 = m.write_generation.load();
  if (m.positions_dirty.load()) return fail(storage("account positions BUSY: indexed write in progress"));
  std::vector<Bytes> out;
  {
    PoisonMutex::Guard g(m.position_index_mu);
    if (g.poisoned()) return fail(storage("position index mutex poisoned"));
    auto ix = m.position_index.find(kind);
    if (ix != m.position_index.end()) {
      // A record that could not be filed may belong to this account: a list without it
      // would understate what the account holds.
      if (!ix->second.unfilable.empty())
        return fail(storage("account positions unavailable: malformed canonical position record"));
      auto keys = ix->second.keys_of.find(account.bytes);
      if (keys != ix->second.keys_of.end()) out.assign(keys->second.begin(), keys->second.end());
    }
  }
  if (m.write_generation.load() != gen0 || m.positions_dirty.load())
    return fail(storage("account positions BUSY: indexed state changed"));
  return out;
}

}  // namespace tesmir::state
