/*
 * Streams one account record into a hasher in a fixed order of fields and stores the resulting
 * leaf in a state tree. account_leaf writes the plain fields itself and passes the same hasher to
 * savings_lock and policy for the nested parts, so the order of the calls is the encoding and
 * moving one changes the leaf. The tree builder goes through upsert_account, and so through
 * account_leaf, so a full build and a single update encode an account alike. Nothing is kept
 * between calls; the caller owns the tree.
 */
#include "state/account_leaf.hpp"

#include <algorithm>
#include <variant>

namespace tesmir::state {

namespace {
using state_tree::LeafHasher;

// Presence is hashed before the value, so an absent amount and a present amount of zero give
// different input: the first is the mark alone, the second the mark followed by the zero.
template <class T, class F>
void opt(LeafHasher& h, const std::optional<T>& v, F&& write) {
  h.presence(v.has_value());
  if (v) write(*v);
}

void savings_lock(LeafHasher& h, const records::SavingsLock& s) {
  h.le(s.proven_shard_bytes).le(s.mint_authority_pledged_velkins).le(s.shared_yield_velkins);
  h.flag(s.invested).flag(s.withdrawal_pending);
  opt(h, s.storage_commitment, [&](const records::StorageCommitment& c) {
    namespace st = records::storage_tier;
    // The leaf names tiers by their codes 0x01..0x04, not by their stored positions.
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, st::Hot>) h.byte(0x01).bytes(t.root);
          else if constexpr (std::is_same_v<T, st::Commons>) h.byte(0x02).bytes(t.root);
          else if constexpr (std::is_same_v<T, st::InTransitToHot>) h.byte(0x03).bytes(t.root).le(t.promote_at);
          else {
            // This branch takes whichever tier is not named above. It reads t.root.root and
            // t.funding, so a new tier without those members fails to compile here instead of
            // being hashed under 0x04.
            h.byte(0x04).bytes(t.root.root).le(t.root.bound_at).le(t.root.rebinds);
            h.le(t.funding.base_velkins).le(t.funding.floor_velkins).le(t.funding.period_secs);
          }
        },
        c.tier);
    h.le(c.opened_at).le(c.last_valid_proof_at).le(c.quote_carry);
    opt(h, c.challenge, [&](const records::FetchStampedNonce& n) { h.le(n.epoch).bytes(n.nonce).le(n.fetched_at); });
  });
}

void policy(LeafHasher& h, const AuthPolicy& p) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, auth_policy::SingleSig>) {
          h.byte(0x01).digest_of(v.public_key);
        } else if constexpr (std::is_same_v<T, auth_policy::MultiSig>) {
          h.byte(0x02).le(v.spend_threshold).le(v.admin_threshold);
          // The count stands before the hashes, so the bytes themselves say where the signer list
          // ends and the next field begins.
          h.le(static_cast<std::uint32_t>(v.public_keys.size()));
          // The signer order an owner happened to list must not reach the leaf.
          std::vector<state_tree::Hash32> keys;
          keys.reserve(v.public_keys.size());
          // Sorting works on the 32-byte hashes, not on the keys: signers listed as A, B or as B,
          // A give the same sequence. A key listed twice stays in twice and is counted twice.
          for (const auto& k : v.public_keys) keys.push_back(crypto::blake3(k));
          std::sort(keys.begin(), keys.end());
          for (const auto& k : keys) h.bytes(k);
        } else if constexpr (std::is_same_v<T, auth_policy::Group>) {
          h.byte(0x03).bytes(v.group_id);
        } else {
          h.byte(0x04).digest_of(v.public_key).bytes(v.classical);
        }
      },
      p);
}
}  // namespace

state_tree::Hash32 account_leaf(const records::Account& a) {
  LeafHasher h = LeafHasher::account();
  // The reserved slot is hashed between the balance and the nonce for each account, though no
  // field of the record fills it. Leaving it out would change the leaf of every account.
  static constexpr Bytes32 kReservedSlot{};
  h.bytes(a.account_id.bytes).le(a.balance).bytes(kReservedSlot).le(a.nonce);
  opt(h, a.savings_lock, [&](const records::SavingsLock& s) { savings_lock(h, s); });
  policy(h, a.auth_policy);
  h.le(a.incoming_locks_count).le(a.outgoing_locks_count);
  h.le(a.total_locked_incoming_velkins).le(a.total_locked_outgoing_velkins);
  h.le(a.receive_policy).flag(a.require_payment_reference);
  h.flag(a.type_k_enabled).le(a.type_k_delay_secs);
  {
    // The record is const, so a copy is sorted. An empty list still contributes its count of zero.
    std::vector<AccountId> agents = a.authorized_claim_agents;
    std::sort(agents.begin(), agents.end());
    h.le(static_cast<std::uint32_t>(agents.size()));
    for (const auto& id : agents) h.bytes(id.bytes);
  }
  h.le(a.account_version).le(a.key_scheme).byte(a.threshold).le(a.last_active_epoch);
  h.byte(a.matched_disposition).flag(a.reference_exhausted);
  auto raw32 = [&](const Bytes32& b) { h.bytes(b); };
  opt(h, a.expected_reference, raw32);
  opt(h, a.match_sender_group, raw32);
  opt(h, a.display_name_hash, raw32);
  // A marker of any length enters as a digest of fixed size, so its length needs no field of its
  // own.
  opt(h, a.lock_marker, [&](const Bytes& m) { h.digest_of(m); });
  opt(h, a.post_recovery_restriction, [&](const records::PostRecoveryRestriction& r) {
    h.le(r.expires_at).le(r.daily_limit_velkins).le(r.transferred_today).le(r.last_transfer_day);
  });
  opt(h, a.created_at, [&](Timestamp t) { h.le(t); });
  opt(h, a.preferred_fiat_currency, [&](const std::string& s) {
    h.digest_of(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  });
  h.le(a.qv_days_accum).le(a.qv_days_last_update);
  {
    std::vector<std::pair<Bytes32, std::uint16_t>> splits;
    splits.reserve(a.tithe_splits.size());
    for (const auto& s : a.tithe_splits) splits.emplace_back(s.destination.bytes, s.basis_points);
    // Pairs compare by destination first and basis points second: (D, 300) and (D, 200) are hashed
    // as 200, then 300, whichever came first in the record.
    std::sort(splits.begin(), splits.end());
    h.le(static_cast<std::uint32_t>(splits.size()));
    for (const auto& [dest, bps] : splits) h.bytes(dest).le(bps);
  }
  // The dead-man fields and what follows were added last so that every earlier offset kept
  // its place.
  opt(h, a.deadman_principal, [&](const AccountId& p) { h.bytes(p.bytes); });
  opt(h, a.deadman_period_secs, [&](std::uint64_t v) { h.le(v); });
  opt(h, a.deadman_cure_window_secs, [&](std::uint64_t v) { h.le(v); });
  h.le(a.last_active_secs);
  opt(h, a.xqv_amount, [&](u128 v) { h.le(v); });
  return h.finalize();
}

void upsert_account(state_tree::StateTree& tree, const records::Account& account) {
  tree.set(state_tree::account_key(account.account_id), account_leaf(account));
}

void remove_account(state_tree::StateTree& tree, const AccountId& id) {
  // Removal is a write of the empty value at the same key, so the id is enough and the old record
  // is not needed.
  tree.set(state_tree::account_key(id), state_tree::EMPTY_LEAF);
}

state_tree::Hash32 account_state_root(std::span<const records::Account> accounts) {
  return account_state_tree(accounts).root();
}

state_tree::StateTree account_state_tree(std::span<const records::Account> accounts) {
  state_tree::StateTree t;
  // Two entries with one id write to the same key, so the later one replaces the earlier.
  for (const auto& a : accounts) upsert_account(t, a);
  return t;
}

}  // namespace tesmir::state
