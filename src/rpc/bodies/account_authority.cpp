// How an account proves its authority: the whole view a wallet needs to build and sign for
// it, bound to the chain identity, state root and chain-time mark of one committed state,
// and the single signing key of a single-signature account. A stored account that breaks
// its own shape rules is reported, never repaired.
#include "core/auth_policy.hpp"
#include "crypto/blake3.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/positions.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::rpc {

namespace {

using body_helpers::storage_text;

Result<std::optional<RpcAccountAuthority>> read_authority(const state::StateDb& db, const AccountId& id) {
  const auto stored = TESMIR_TRY(db.get_account(id));
  if (!stored) return std::optional<RpcAccountAuthority>{};
  const records::Account& a = *stored;
  if (a.account_id != id) return fail(storage_text("account identity differs from its stored key"));
  TESMIR_TRY(validate_auth_policy(a.auth_policy));
  TESMIR_TRY(validate_deadman_shape(a.account_id, a.deadman_principal, a.deadman_period_secs, a.deadman_cure_window_secs));

  RpcAccountAuthority r;
  r.account_version = a.account_version;
  r.account_id = a.account_id;
  r.auth_policy = AuthPolicyView::from(a.auth_policy);
  r.chain_domain.bytes = TESMIR_TRY(state::committed_chain_identity(db));
  r.stored_state_root = TESMIR_TRY(read_latest_state_root(db));
  r.chain_time_high_water_unix = TESMIR_TRY(db.chain_time_high_water());
  r.chain_time_high_water_present = TESMIR_TRY(db.get_meta("chain_time_high_water")).has_value();
  r.nonce = a.nonce;
  r.balance_velkins = a.balance;
  r.key_scheme = a.key_scheme;
  r.receive_policy = a.receive_policy;
  r.require_payment_reference = a.require_payment_reference;
  r.matched_disposition = a.matched_disposition;
  if (a.expected_reference) r.expected_reference = json::Hex32{*a.expected_reference};
  if (a.match_sender_group) r.match_sender_group = json::Hex32{*a.match_sender_group};
  r.reference_exhausted = a.reference_exhausted;
  for (const auto& s : a.tithe_splits) r.tithe_splits.push_back({s.destination, s.basis_points});
  // An unreadable marker refuses the whole view: it must never read as unlocked.
  r.spend_locked = TESMIR_TRY(is_spend_locked(a.lock_marker));
  r.spend_lock_marker_present = a.lock_marker.has_value();
  r.type_k_enabled = a.type_k_enabled;
  r.type_k_delay_secs = a.type_k_delay_secs;
  r.deadman_principal = a.deadman_principal;
  r.deadman_period_secs = a.deadman_period_secs;
  r.deadman_cure_window_secs = a.deadman_cure_window_secs;
  r.last_active_secs = a.last_active_secs;
  r.last_active_epoch = a.last_active_epoch;
  if (const auto& p = a.post_recovery_restriction)
    r.post_recovery_restriction =
        PostRecoveryRestrictionView{p->expires_at, p->daily_limit_velkins, p->transferred_today, p->last_transfer_day};
  r.savings_lock_present = a.savings_lock.has_value();
  return std::optional<RpcAccountAuthority>(std::move(r));
}

}  // namespace

ReadResult<void> check_account_authority_params(std::string_view account_id) {
  return params_refusal(parse_account_id(account_id));
}

ReadResult<std::optional<RpcAccountAuthority>> get_account_authority(const state::StateDb& db,
                                                                     std::string_view account_id) {
  const AccountId id = TESMIR_TRY(parse_account_id(account_id));
  auto r = read_authority(db, id);
  if (!r) return std::unexpected(read_internal(r.error()));
  return std::move(*r);
}

ReadResult<std::optional<json::HexBytes>> get_account_public_key(const state::StateDb& db, std::string_view account_id) {
  const AccountId id = TESMIR_TRY(parse_account_id(account_id));
  const auto stored = db.get_account(id);
  if (!stored) return std::unexpected(read_internal(stored.error()));
  // Every inconsistency of the stored record is answered with null: the key is given only
  // when it is provably the account's own.
  if (!*stored || (*stored)->account_id != id) return std::optional<json::HexBytes>{};
  const auto* single = std::get_if<auth_policy::SingleSig>(&(*stored)->auth_policy);
  if (!single || single->public_key.empty() || crypto::blake3(single->public_key) != id.bytes)
    return std::optional<json::HexBytes>{};
  return std::optional<json::HexBytes>(json::HexBytes{single->public_key});
}

}  // namespace tesmir::rpc
