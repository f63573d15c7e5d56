/*
 * Encodes account records as leaf hashes and places them in a state tree, one at a time or as a
 * whole set. account_leaf walks the record once, handing its hasher by reference to savings_lock,
 * storage_commitment and auth_policy, so each helper continues the stream where the last one
 * stopped and their order is part of the format. upsert and account_state_tree share that encoding
 * and the same key function, which lets a tree built in bulk be carried on by single updates. The
 * functions keep no state of their own.
 */
#include "state/account_tree.hpp"

#include <algorithm>
#include <vector>

namespace tesmir::state_tree {

namespace {

// The one-byte tier codes of the leaf (and of the storage messages), not the stored
// enumeration positions.
constexpr std::uint8_t kTierHot = 0x01;
constexpr std::uint8_t kTierCommons = 0x02;
constexpr std::uint8_t kTierInTransitToHot = 0x03;
// These codes are hashed into the leaf, so renumbering one changes the leaf of each account that
// holds that tier.
constexpr std::uint8_t kTierTermWithUpdateRight = 0x04;

// The policy tags hand-assigned for the leaf; they are not the policy's wire tags.
constexpr std::uint8_t kPolicySingle = 0x01;
constexpr std::uint8_t kPolicyMulti = 0x02;
constexpr std::uint8_t kPolicyGroup = 0x03;
constexpr std::uint8_t kPolicyHybrid = 0x04;

// Hashed between balance and nonce to hold a place that no field of the record fills; its width is
// part of the encoding.
constexpr std::array<std::uint8_t, 32> kReservedSlot{};

// The callback runs only when a value is there, but the presence mark is hashed either way, so an
// unset period and a period of 0 do not hash alike.
template <class T, class F>
void opt(LeafHasher& h, const std::optional<T>& v, F&& write) {
  h.presence(v.has_value());
  if (v) write(*v);
}

// Fixes list counts at four bytes, so the encoding does not depend on the width of size_t on the
// platform.
std::uint32_t count32(std::size_t n) { return static_cast<std::uint32_t>(n); }

void storage_commitment(LeafHasher& h, const records::StorageCommitment& c) {
  // One overload stands for each tier and there is no catch-all, so a tier added to the variant
  // does not compile until it is given a code and a field order here.
  struct Tier {
    LeafHasher& h;
    void operator()(const records::storage_tier::Hot& t) const { h.byte(kTierHot).bytes(t.root); }
    void operator()(const records::storage_tier::Commons& t) const { h.byte(kTierCommons).bytes(t.root); }
    void operator()(const records::storage_tier::InTransitToHot& t) const {
      h.byte(kTierInTransitToHot).bytes(t.root).le(t.promote_at);
    }
    void operator()(const records::storage_tier::TermWithUpdateRight& t) const {
      h.byte(kTierTermWithUpdateRight).bytes(t.root.root).le(t.root.bound_at).le(t.root.rebinds);
      h.le(t.funding.base_velkins).le(t.funding.floor_velkins).le(t.funding.period_secs);
    }
  };
  std::visit(Tier{h}, c.tier);
  // These fields are common to all tiers and follow the tier's own. The tier code hashed first
  // tells how many bytes come before them.
  h.le(c.opened_at).le(c.last_valid_proof_at).le(c.quote_carry);
  opt(h, c.challenge, [&](const records::FetchStampedNonce& n) { h.le(n.epoch).bytes(n.nonce).le(n.fetched_at); });
}

void savings_lock(LeafHasher& h, const records::SavingsLock& s) {
  h.le(s.proven_shard_bytes).le(s.mint_authority_pledged_velkins).le(s.shared_yield_velkins);
  h.flag(s.invested).flag(s.withdrawal_pending);
  opt(h, s.storage_commitment, [&](const records::StorageCommitment& c) { storage_commitment(h, c); });
}

void auth_policy(LeafHasher& h, const AuthPolicy& p) {
  struct Policy {
    LeafHasher& h;
    void operator()(const auth_policy::SingleSig& s) const { h.byte(kPolicySingle).digest_of(s.public_key); }
    void operator()(const auth_policy::MultiSig& m) const {
      // Both thresholds and the signer count precede the hashes, so a 2-of-3 and a 3-of-3 policy
      // over the same keys give different leaves.
      h.byte(kPolicyMulti).le(m.spend_threshold).le(m.admin_threshold).le(count32(m.public_keys.size()));
      // One 32-byte hash per signer, sorted, so the order the keys were listed in is not
      // committed.
      std::vector<Hash32> hashes;
      hashes.reserve(m.public_keys.size());
      for (const auto& k : m.public_keys) hashes.push_back(crypto::blake3(k));
      // The order is that of the hashes, not of the keys themselves. Repeated keys are not merged:
      // each adds its hash and counts towards the size above.
      std::sort(hashes.begin(), hashes.end());
      for (const auto& d : hashes) h.bytes(d);
    }
    void operator()(const auth_policy::Group& g) const { h.byte(kPolicyGroup).bytes(g.group_id); }
    void operator()(const auth_policy::HybridSig& y) const {
      // The first key enters as its digest, the classical one as its own bytes.
      h.byte(kPolicyHybrid).digest_of(y.public_key).bytes(y.classical);
    }
  };
  std::visit(Policy{h}, p);
}

}  // namespace

Hash32 account_leaf(const records::Account& a) {
  LeafHasher h = LeafHasher::account();
  h.bytes(a.account_id.bytes).le(a.balance).bytes(kReservedSlot).le(a.nonce);
  opt(h, a.savings_lock, [&](const records::SavingsLock& s) { savings_lock(h, s); });
  auth_policy(h, a.auth_policy);
  h.le(a.incoming_locks_count).le(a.outgoing_locks_count);
  h.le(a.total_locked_incoming_velkins).le(a.total_locked_outgoing_velkins);
  h.le(a.receive_policy).flag(a.require_payment_reference);
  h.flag(a.type_k_enabled).le(a.type_k_delay_secs);

  std::vector<AccountId> agents = a.authorized_claim_agents;
  // Sorts a copy, since the record is const and its stored order must stay as it is.
  std::sort(agents.begin(), agents.end());
  h.le(count32(agents.size()));
  for (const auto& id : agents) h.bytes(id.bytes);

  h.le(a.account_version).le(a.key_scheme).byte(a.threshold).le(a.last_active_epoch);
  h.byte(a.matched_disposition).flag(a.reference_exhausted);
  auto id32 = [&](const Bytes32& b) { h.bytes(b); };
  opt(h, a.expected_reference, id32);
  opt(h, a.match_sender_group, id32);
  opt(h, a.display_name_hash, id32);
  // The marker varies in length, so its digest is hashed in place of its bytes; the currency
  // string below is treated the same way.
  opt(h, a.lock_marker, [&](const Bytes& m) { h.digest_of(m); });
  opt(h, a.post_recovery_restriction, [&](const records::PostRecoveryRestriction& r) {
    h.le(r.expires_at).le(r.daily_limit_velkins).le(r.transferred_today).le(r.last_transfer_day);
  });
  opt(h, a.created_at, [&](Timestamp t) { h.le(t); });
  opt(h, a.preferred_fiat_currency, [&](const std::string& c) {
    h.digest_of(std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
  });
  h.le(a.qv_days_accum).le(a.qv_days_last_update);

  std::vector<TitheSplit> splits = a.tithe_splits;
  // Basis points break ties between equal destinations: (D, 500) and (D, 100) are hashed as 100,
  // then 500. With the destination alone as the key, std::sort could leave such a pair in either
  // order and the leaf would vary. Splits equal in both parts hash the same whichever comes first.
  std::sort(splits.begin(), splits.end(), [](const TitheSplit& x, const TitheSplit& y) {
    return std::tie(x.destination, x.basis_points) < std::tie(y.destination, y.basis_points);
  });
  h.le(count32(splits.size()));
  for (const auto& s : splits) h.bytes(s.destination.bytes).le(s.basis_points);

  // The fields added last stand last, so every earlier field keeps its offset.
  opt(h, a.deadman_principal, [&](const AccountId& p) { h.bytes(p.bytes); });
  opt(h, a.deadman_period_secs, [&](std::uint64_t v) { h.le(v); });
  opt(h, a.deadman_cure_window_secs, [&](std::uint64_t v) { h.le(v); });
  // Not optional, so it is hashed without a presence mark, unlike its neighbours.
  h.le(a.last_active_secs);
  opt(h, a.xqv_amount, [&](u128 v) { h.le(v); });
  return h.finalize();
}

void upsert(StateTree& tree, const records::Account& account) {
  tree.set(account_key(account.account_id), account_leaf(account));
}

// Needs only the id, because the key is derived from it and the leaf's former value plays no part.
void remove_account(StateTree& tree, const AccountId& id) { tree.set(account_key(id), EMPTY_LEAF); }

StateTree account_state_tree(std::span<const records::Account> accounts) {
  std::vector<Leaf> leaves;
  leaves.reserve(accounts.size());
  // Leaves are collected in input order and repeated ids are not filtered out here, so an earlier
  // entry for an id still stands before the later one that is to win.
  for (const auto& a : accounts) leaves.push_back({account_key(a.account_id), account_leaf(a)});
  return StateTree::from_leaves(leaves);
}

// Builds the whole tree and drops it after reading the root, so the cost grows with the number of
// accounts; a caller that goes on updating should keep the tree instead.
Hash32 account_state_root(std::span<const records::Account> accounts) { return account_state_tree(accounts).root(); }

}  // namespace tesmir::state_tree
