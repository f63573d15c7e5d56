#pragma once
// The supply conservation walk: every container of the state that can hold value, visited in
// one fixed order, each read from the state database and summed into one running total. The
// per-transaction conservation check, the absolute supply invariant and the genesis proof all
// compare this total; the genesis proof also shows the per-bucket attribution.
//
// The account state tree plays no part here: it hashes account leaves only, so a matching
// state root says nothing about supply and a balanced walk says nothing about the accounts.
//
// A container that cannot be read fails the whole walk with a named error rather than being
// counted as zero, except where a bucket's reading rule says unreadable records are skipped.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"

namespace tesmir::state {

struct SupplyBucket {
  std::string_view label;
  u128 amount = 0;
  friend bool operator==(const SupplyBucket&, const SupplyBucket&) = default;
};

struct SupplyBreakdown {
  u128 total = 0;
  // 30 named buckets, then reserve_1 ... reserve_32, in walk order.
  std::vector<SupplyBucket> buckets;
};
using QvSupplyBreakdown = SupplyBreakdown;

inline constexpr std::size_t kSupplyBucketCount = 62;

Result<SupplyBreakdown> compute_qv_supply_breakdown(const StateDb& db);

// One line attributing the total to its buckets: "total={} [name=amount, ...]" with the
// non-empty buckets largest first (a stable sort: equal amounts keep the walk's order), or
// "total={} (every bucket empty)". The total is printed as given, not recomputed.
std::string supply_breakdown_summary(const SupplyBreakdown& b);
inline std::string describe_supply_breakdown(const SupplyBreakdown& b) { return supply_breakdown_summary(b); }

// ---- enumerators the walk reads through (strict: an undecodable row fails; lenient: it is
// skipped but a store failure fails; tolerant: neither fails)

// Every accounts row as (id, balance); a key that is not 32 bytes is reported as 32 zero
// bytes. Strict.
Result<std::vector<std::pair<AccountId, Balance>>> iter_account_balances(const StateDb& db);
// Keys of node_rewards_enrollments that are exactly 32 bytes; values are not read.
Result<std::vector<AccountId>> list_enrolled_operators(const StateDb& db);

// The parked-record sums under "relic_stranded:" (bucket 16) and "inheritance_lapsed:"
// (bucket 16b); each value's string member `amount` must be a decimal amount.
Result<u128> sum_relic_stranded(const StateDb& db);
Result<u128> sum_inheritance_lapsed(const StateDb& db);
// Pending receive-consent offers; undecodable rows add nothing, a store failure fails the sum.
Result<u128> sum_pending_receive_offers(const StateDb& db);
// "eternal_residual_balance": one JSON unsigned integer, 0 when absent.
Result<u128> read_eternal_residual_balance(const StateDb& db);
// Pending Type-K sends; keys must be 32 bytes and strictly ascending.
Result<u128> sum_type_k_pending(const StateDb& db);
// Every pending reward's amount (saturating).
Result<u128> sum_pending_rewards(const StateDb& db);
// held_velkins of every readable scheduled promise; a store failure fails the sum.
Result<u128> sum_scheduled_promise_held(const StateDb& db);
// The bond of every open Commons proposal in the proposal index.
Result<u128> sum_commons_proposal_bonds(const StateDb& db);

// The escrowed amount at the front of a stored lease or commitment value: version byte 1,
// then the amount as 16 big-endian bytes.
Result<u128> read_lease_escrow(ByteView value);
Result<u128> read_commitment_escrow(ByteView value);

// The faucet-engine map under "faucet_engine", as far as the walk needs it: each faucet's
// pool balance, in key order (a repeated key keeps the later entry). The error is the
// codec's text.
std::expected<std::map<Bytes32, std::uint64_t>, std::string> decode_faucet_engine_pools(ByteView value);
// The same map read for whether each faucet is public: no membership group and no owner
// approval (every other faucet is keyed).
std::expected<std::map<Bytes32, bool>, std::string> decode_faucet_engine_publicity(ByteView value);

inline constexpr u128 GOVERNANCE_PROPOSAL_BOND_VELKINS = 10'000'000'000'000;

}  // namespace tesmir::state
