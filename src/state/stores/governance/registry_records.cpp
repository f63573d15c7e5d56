#include "state/stores/governance/registry_records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/result.hpp"
#include "core/wire.hpp"

#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
using Grants = IdStore<TreeSpec<Tree::grants, BinaryCodec<records::GrantRecord>>>;
using Groups = IdStore<TreeSpec<Tree::groups, BinaryCodec<records::GroupRecord>>>;
using Agents = JournaledStore<TreeSpec<Tree::agent_registry, BinaryCodec<records::AgentRecord>>>;
using Custody = JournaledStore<TreeSpec<Tree::agent_custody_records, BinaryCodec<records::AgentCustodyRecord>>>;
using Loans = IdStore<TreeSpec<Tree::loans, RawCodec>>;
using Providers = IdStore<TreeSpec<Tree::providers, BinaryCodec<records::ProviderRecord>>>;
using Verifiers = JournaledStore<TreeSpec<Tree::verifier_registry, BinaryCodec<records::VerifierRecord>>>;
using Claims = IdStore<TreeSpec<Tree::claims, BinaryCodec<records::ClaimState>>>;

constexpr std::string_view kVaultAddressKey = "quorbel_vault_address";
constexpr std::string_view kVaultRole = "QuorbelVault";
}  // namespace

Result<std::optional<records::ProviderRecord>> get_provider(const StateDb& db, const AccountId& provider_id) {
  return Providers::get(db, provider_id.bytes);
}
Result<void> put_provider(StateDb& db, const records::ProviderRecord& provider) {
  return Providers::put(db, provider.provider_id.bytes, provider);
}

Result<std::optional<records::VerifierRecord>> get_verifier(const StateDb& db, ByteView wallet) {
  return Verifiers::get(db, wallet);
}
Result<void> put_verifier(StateDb& db, ByteView wallet, const records::VerifierRecord& verifier) {
  return Verifiers::put(db, wallet, verifier);
}

Result<std::optional<std::string>> quorbel_vault_address(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kVaultAddressKey));
  if (raw && !raw->empty()) {
    if (auto e = wire::utf8_error(*raw)) return fail(TesmirError::Serialization(ErrorText(*e)));
    return std::optional<std::string>(text_of(*raw));
  }
  std::vector<std::string> vaults;
  TESMIR_TRY(Verifiers::walk(db, {}, [&](ByteView, records::VerifierRecord&& v) {
    if (v.role == kVaultRole && records::is_active(v)) vaults.push_back(std::move(v.wallet_address));
    return true;
  }));
  if (vaults.empty()) return std::optional<std::string>{};
  if (vaults.size() > 1)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "the verifier registry holds {} active QuorbelVault rows; refusing to pick one as the vault address by key "
        "order (set quorbel_vault_address)",
        vaults.size()))));
  return std::optional<std::string>(std::move(vaults.front()));
}

Result<std::optional<records::ClaimState>> get_claim_state(const StateDb& db, const Bytes32& lock_id) {
  return Claims::get(db, lock_id);
}
Result<void> put_claim_state(StateDb& db, const records::ClaimState& claim) {
  return Claims::put(db, claim.lock_id.bytes, claim);
}

Result<std::optional<records::GrantRecord>> get_grant(const StateDb& db, const Bytes32& grant_id) {
  return Grants::get(db, grant_id);
}
Result<void> put_grant(StateDb& db, const records::GrantRecord& grant) { return Grants::put(db, grant.grant_id, grant); }

Result<std::optional<records::GroupRecord>> get_group(const StateDb& db, const Bytes32& group_id) {
  return Groups::get(db, group_id);
}
Result<void> put_group(StateDb& db, const records::GroupRecord& group) { return Groups::put(db, group.group_id, group); }

Result<bool> is_group_member(const StateDb& db, const Bytes32& group_id, ByteView member_key) {
  auto g = TESMIR_TRY(Groups::get(db, group_id));
  if (!g || g->status == records::GroupStatus::Dissolved) return false;
  return std::any_of(g->members.begin(), g->members.end(), [&](const Bytes& m) {
    return std::equal(m.begin(), m.end(), member_key.begin(), member_key.end());
  });
}

Result<std::optional<records::AgentRecord>> get_agent(const StateDb& db, ByteView key) { return Agents::get(db, key); }
Result<void> put_agent(StateDb& db, ByteView key, const records::AgentRecord& agent) {
  return Agents::put(db, key, agent);
}

Result<std::optional<records::AgentCustodyRecord>> get_agent_custody_record(const StateDb& db, ByteView key) {
  return Custody::get(db, key);
}
Result<void> put_agent_custody_record(StateDb& db, ByteView key, const records::AgentCustodyRecord& record) {
  return Custody::put(db, key, record);
}

Result<std::optional<Bytes>> get_loan_bytes(const StateDb& db, const Bytes32& loan_id) {
  return Loans::get(db, loan_id);
}

}  // namespace tesmir::state
