// Group faucets: GroupFaucetCreate, GroupFaucetFund and GroupFaucetClaim over the one stored
// faucet map. A pool holds value no account holds, so velkins go into a pool only while they
// can come out again: a fund needs a claim verb that can run and a faucet someone can claim
// from on this node (a public faucet's claims need a proof of work this node does not verify,
// and no dissolution ever refunds it). A claim never takes more than the pool, the member's
// ration of the epoch, or an owner approval more than once in its epoch; the faucet an
// arm changes is written once, at its end, so a refused arm leaves the map as it was.
#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "core/actions/groups.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/groups/family.hpp"
#include "state/families/groups/faucet_pool.hpp"
#include "state/families/groups/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/loans/loans.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::engine {

namespace {

constexpr std::size_t kOwnerKeyBytes = 1312;
constexpr std::size_t kMaxFaucetMetadataBytes = 256;

bool is_public(const records::GroupFaucet& f) { return !f.membership_group && !f.requires_owner_approval; }

bool literal_map(const VerbCtx& c) { return c.figures && c.figures->literal_faucet_map; }

// Only the faucet an arm changed is encoded again; the map around it is the kept one. The
// literal switch decodes the stored map, puts the faucet in it and encodes it whole.
Result<void> write_faucet(const VerbCtx& c, const records::GroupFaucet& faucet) {
  if (!literal_map(c)) return c.staging.write_now<&state::put_faucet>(faucet);
  records::FaucetEngine engine = TESMIR_TRY(c.view.read<&state::decode_stored_faucet_engine>());
  engine.put(faucet);
  return c.staging.write_now<&state::put_faucet_engine>(engine);
}

// A copy of one faucet of the map, for an arm to change and write back.
Result<std::optional<records::GroupFaucet>> faucet_copy(const VerbCtx& c, const Bytes32& id) {
  if (literal_map(c)) {
    records::FaucetEngine engine = TESMIR_TRY(c.view.read<&state::decode_stored_faucet_engine>());
    const records::GroupFaucet* f = engine.find(id);
    return f ? std::optional<records::GroupFaucet>{*f} : std::nullopt;
  }
  auto engine = TESMIR_TRY(c.view.read<&state::read_faucet_engine>());
  const records::GroupFaucet* f = engine->find(id);
  return f ? std::optional<records::GroupFaucet>{*f} : std::nullopt;
}

// ---- GroupFaucetCreate

Result<void> preflight_faucet_create(const GroupFaucetCreate& a) {
  if (a.owner_pubkey.size() != kOwnerKeyBytes)
    return fail(refuse<GroupsText::FaucetOwnerKeyLength>(std::to_string(kOwnerKeyBytes),
                                                      std::to_string(a.owner_pubkey.size())));
  if (std::all_of(a.owner_pubkey.begin(), a.owner_pubkey.end(), [](std::uint8_t b) { return b == 0; }))
    return fail(refuse<GroupsText::FaucetOwnerKeyAllZero>());
  return {};
}

Result<void> apply_faucet_create(const VerbCtx& c, const GroupFaucetCreate& a) {
  if (a.membership_group) {
    auto group = TESMIR_TRY(c.view.read<&state::get_group>(*a.membership_group));
    if (!group) return fail(refuse<GroupsText::FaucetCreateGroupMissing>(crypto::hex_encode(*a.membership_group)));
    if (group->status == records::GroupStatus::Dissolved)
      return fail(refuse<GroupsText::FaucetCreateGroupDissolved>(crypto::hex_encode(*a.membership_group)));
  }
  if (TESMIR_TRY(faucet_copy(c, a.faucet_id))) return fail(TesmirError::FaucetAlreadyExists());
  if (a.metadata && a.metadata->size() > kMaxFaucetMetadataBytes) return fail(TesmirError::FaucetMetadataTooLarge());
  if (a.per_member_ration_velkins == 0) return fail(TesmirError::FaucetInvalidRation());
  if (a.ration_epoch_seconds == 0) return fail(TesmirError::FaucetInvalidEpoch());
  records::GroupFaucet f;
  f.faucet_id = a.faucet_id;
  f.owner_pubkey = a.owner_pubkey;
  f.membership_group = a.membership_group;
  f.per_member_ration_velkins = a.per_member_ration_velkins;
  f.ration_epoch_seconds = a.ration_epoch_seconds;
  f.requires_owner_approval = a.requires_owner_approval;
  f.metadata = a.metadata;
  return write_faucet(c, f);
}

// ---- GroupFaucetFund

Result<void> preflight_faucet_fund(const GroupFaucetFund& a) {
  if (a.amount_velkins == 0) return fail(TesmirError::ZeroAmount());
  return {};
}

TesmirError claim_cannot_run() {
  return TesmirError::VerifierBondEntranceExitUnreachable(refusal_message<GroupsText::GroupFaucetClaimVerb>());
}

Result<void> apply_faucet_fund(const VerbCtx& c, const GroupFaucetFund& a) {
  if (!TESMIR_TRY(c.view.read<&is_group_faucet_claim_live>())) return fail(claim_cannot_run());
  {
    auto engine = TESMIR_TRY(c.view.read<&state::read_faucet_engine>());
    const records::GroupFaucet* f = engine->find(a.faucet_id);
    if (!f) return fail(TesmirError::FaucetNotFound());
    // Only a scheme-2 claim draws from a public faucet, and nothing refunds one: funded here,
    // its velkins could never leave.
    if (is_public(*f)) return fail(claim_cannot_run());
    if (f->membership_group) {
      auto group = TESMIR_TRY(c.view.read<&state::get_group>(*f->membership_group));
      if (group && group->status == records::GroupStatus::Dissolved)
        return fail(refuse<GroupsText::FaucetFundGroupDissolved>(crypto::hex_encode(*f->membership_group)));
    }
  }
  const state::debit_route::TypeK route{c.site.tx_id,
                                        c.site.action_index,
                                        c.sender.account_id,
                                        records::type_k_completion::FundGroupFaucet{a.faucet_id},
                                        as_record_time(c.site.chain_time)};
  // Protected Send: the value waits in a delayed send; the pool is not touched now.
  if (TESMIR_TRY(c.staging.debit_with_funding_policy(c.sender, a.amount_velkins, route))) return {};
  auto f = TESMIR_TRY(faucet_copy(c, a.faucet_id));
  if (!f) return fail(TesmirError::FaucetNotFound());
  if (f->pool_balance_velkins > std::numeric_limits<std::uint64_t>::max() - a.amount_velkins)
    return fail(TesmirError::Overflow());
  f->pool_balance_velkins += a.amount_velkins;
  f->pool_high_water_velkins = std::max(f->pool_high_water_velkins, f->pool_balance_velkins);
  return write_faucet(c, *f);
}

// ---- GroupFaucetClaim

Result<void> preflight_faucet_claim(const GroupFaucetClaim& a) {
  if (a.amount_velkins == 0) return fail(TesmirError::ZeroAmount());
  return {};
}

// The value under `key` of a key-ordered vector map, inserted (default) where it belongs.
template <class K, class V>
V& map_slot(std::vector<std::pair<K, V>>& map, const K& key) {
  auto it = std::lower_bound(map.begin(), map.end(), key, [](const auto& e, const K& k) { return e.first < k; });
  if (it == map.end() || it->first != key) it = map.insert(it, {key, V{}});
  return it->second;
}

Result<void> apply_faucet_claim(const VerbCtx& c, const GroupFaucetClaim& a) {
  const auto& key = sender_public_key(c);
  if (!key) return fail(refuse<GroupsText::FaucetClaimNeedsSenderKey>());
  TESMIR_TRY(sender_key_admitted(c, *key));
  auto faucet = TESMIR_TRY(faucet_copy(c, a.faucet_id));
  records::GroupFaucet* f = faucet ? &*faucet : nullptr;
  const std::uint64_t epoch = f ? as_record_time(c.site.chain_now) / f->ration_epoch_seconds : 0;
  std::optional<Bytes32> approval;
  if (f && f->requires_owner_approval) {
    if (!a.owner_approval_signature) return fail(TesmirError::FaucetOwnerApprovalRequired());
    const Bytes32 digest = TESMIR_TRY(c.view.typed_signing_digest(
        "faucet_owner_approval", {a.faucet_id, c.tx.from.bytes, le64(a.amount_velkins), le64(epoch)}));
    if (!verify_ml_dsa_44(f->owner_pubkey, digest, *a.owner_approval_signature))
      return fail(TesmirError::FaucetOwnerApprovalInvalid());
    approval = crypto::blake3(*a.owner_approval_signature);
    for (const auto& [e, used] : f->consumed_approvals)
      if (e == epoch && std::binary_search(used.begin(), used.end(), *approval))
        return fail(TesmirError::FaucetApprovalSignatureReused());
  }
  const bool free_claim = f && is_public(*f);
  if (free_claim) {
    if (a.amount_velkins != 1) return fail(refuse<GroupsText::FreeFaucetExactlyOne>(std::to_string(a.amount_velkins)));
    if (c.staging.free_faucet_claim()) return fail(refuse<GroupsText::FreeFaucetOnePerTransaction>());
  }
  if (!f) return fail(TesmirError::FaucetNotFound());
  // The action's claimer key is not consulted: membership is the transaction's acting key.
  bool member = !f->membership_group;
  if (!member) member = TESMIR_TRY(c.view.read<&state::is_group_member>(*f->membership_group, *key));
  if (!member) return fail(TesmirError::FaucetNonMemberRejected());
  if (f->pool_balance_velkins < a.amount_velkins) return fail(TesmirError::FaucetInsufficientBalance());
  // Only the current epoch's bookkeeping is kept.
  std::erase_if(f->member_claims, [&](const auto& e) { return e.second.first != epoch; });
  std::erase_if(f->consumed_approvals, [&](const auto& e) { return e.first != epoch; });
  const Bytes32 claimant = crypto::blake3(c.tx.from.bytes);
  auto& claimed = map_slot(f->member_claims, claimant);
  const std::uint64_t prior = claimed.first == epoch ? claimed.second : 0;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(prior, a.amount_velkins, &total)) return fail(TesmirError::Overflow());
  if (total > f->per_member_ration_velkins) return fail(TesmirError::FaucetRationExceeded());
  f->pool_balance_velkins -= a.amount_velkins;
  claimed = {epoch, total};
  if (approval) {
    auto& used = map_slot(f->consumed_approvals, epoch);
    used.insert(std::lower_bound(used.begin(), used.end(), *approval), *approval);
  }
  const Balance before = c.sender.balance;
  if (before > std::numeric_limits<Balance>::max() - a.amount_velkins)
    return fail(TesmirError::ArithmeticOverflow(refusal_message<GroupsText::FaucetClaimCredit>()));
  c.sender.balance = before + a.amount_velkins;
  if (free_claim) c.staging.note_free_faucet_claim(FreeFaucetClaim{a.faucet_id, a.amount_velkins, before});
  return write_faucet(c, *f);
}

}  // namespace

VerbRows group_faucets_bindings() {
  static const VerbBinding rows[] = {
      bind<GroupFaucetCreate, preflight_faucet_create, apply_faucet_create>(),
      bind<GroupFaucetFund, preflight_faucet_fund, apply_faucet_fund>(),
      bind<GroupFaucetClaim, preflight_faucet_claim, apply_faucet_claim>(),
  };
  return rows;
}

}  // namespace tesmir::engine
