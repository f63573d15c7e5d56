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
//
// What one stored row adds to its bucket is answered by one function per kind of row
// (`supply_share`), and where a row counts at all by one table (`supply_place`). The walk
// reads every row through them, and the engine's supply tracker moves a kept ledger by the
// rows a transaction wrote through the same two, so a walk and a tracked total cannot differ
// in what a row is worth.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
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
  friend bool operator==(const SupplyBreakdown&, const SupplyBreakdown&) = default;
};
using QvSupplyBreakdown = SupplyBreakdown;

inline constexpr std::size_t kSupplyBucketCount = 62;

// The buckets' positions in the walk (and in `SupplyBreakdown::buckets`); the 32 reserve
// buckets follow `reserve_1` in order.
enum class SupplyBucketId : std::uint8_t {
  account_balances,
  savings_locks,
  timelocks_non_terminal,
  grants_active_pool,
  type_b_offer_escrow,
  provider_bonds,
  claim_bonds,
  deposits_bypass_only,
  conditional_escrow,
  friendly_loan_collateral,
  loan_escrow_pending,
  verifier_bonds,
  agent_loans_outstanding,
  relic_backing_live,
  relic_stranded_legacy,
  inheritance_lapsed,
  pending_receive_offers,
  eternal_residual,
  faucet_group_pools,
  credit_facility_collateral,
  storage_lease_escrow,
  storage_commitment_escrow,
  type_k_suspense,
  enrollment_bonds,
  pending_rewards,
  commons_proposal_bonds,
  storage_stake,
  open_contract_escrow,
  scheduled_promise_held,
  shielded_pool_total,
  reserve_1,
};
inline constexpr std::size_t bucket_pos(SupplyBucketId b) { return static_cast<std::size_t>(b); }
std::string_view supply_bucket_label(std::size_t pos);

Result<SupplyBreakdown> compute_qv_supply_breakdown(const StateDb& db);

// One line attributing the total to its buckets: "total={} [name=amount, ...]" with the
// non-empty buckets largest first (a stable sort: equal amounts keep the walk's order), or
// "total={} (every bucket empty)". The total is printed as given, not recomputed.
std::string supply_breakdown_summary(const SupplyBreakdown& b);
inline std::string describe_supply_breakdown(const SupplyBreakdown& b) { return supply_breakdown_summary(b); }

// ---------------------------------------------------------------------------------------
// The ledger: what each bucket's rows add up to, exactly

// A sum of 128-bit amounts that cannot overflow. The walk's running total saturates or
// refuses depending on the bucket, and both depend only on the exact sum of the bucket's
// contributions (all of them non-negative), so a ledger of exact sums folds to the walk's
// very breakdown, and moving a sum by a row's old and new share keeps it exact.
struct SupplySum {
  u128 low = 0;
  std::uint64_t high = 0;
  void add(u128 x) {
    if (__builtin_add_overflow(low, x, &low)) ++high;
  }
  // Never below zero: what is taken out was added before.
  void sub(u128 x) {
    if (__builtin_sub_overflow(low, x, &low)) --high;
  }
  void add(const SupplySum& x) {
    add(x.low);
    high += x.high;
  }
  void sub(const SupplySum& x) {
    sub(x.low);
    high -= x.high;
  }
  void add_times(u128 x, std::uint64_t n);
  bool fits() const { return high == 0; }
  friend bool operator==(const SupplySum&, const SupplySum&) = default;
};

// The proposals the index lists, each with the share of the bond sum it adds in the state the
// ledger stands for; compared by content, so a ledger walked and one followed are equal when
// they list the same proposals with the same shares.
struct CommonsListed {
  std::shared_ptr<const std::map<Bytes32, u128>> shares;  // none: not known, the whole index is read again
  friend bool operator==(const CommonsListed& a, const CommonsListed& b) {
    if (!a.shares || !b.shares) return !a.shares && !b.shares;
    return *a.shares == *b.shares;
  }
};

struct SupplyLedger {
  std::array<SupplySum, kSupplyBucketCount> buckets{};
  // Every account's xQV holding: conserved on its own, outside the QV buckets.
  SupplySum xqv;
  // The Commons proposal bonds are one figure of the whole proposal index, not a sum of rows:
  // its refusal, when the index cannot be read, is what the walk refuses with there.
  std::optional<TesmirError> commons_refusal;
  // The proposals the index lists with their shares, when every proposal it lists was read and
  // counted: the bucket is then the sum of those shares, and moves by one proposal's old share
  // (from here, without reading the record as it was) and new one when that proposal alone is
  // written. Shared between the copies of a ledger (a bracket's ledger starts as a copy of the
  // kept one), replaced whole when a share or the index changes.
  CommonsListed commons_listed;
  friend bool operator==(const SupplyLedger&, const SupplyLedger&) = default;
};

// The walk, once over the database's current contents: each row read once, the accounts rows
// giving the balances, the savings locks and the xQV holdings together. It fails where and as
// the breakdown's walk fails (an xQV overflow is left to `fold_xqv_total`).
Result<SupplyLedger> walk_supply_ledger(const StateDb& db);
// The same walk, showing every accounts row to `each_account` as the walk reads it, for a
// reader of every account that would otherwise scan them all again (start-up's migration).
// Handed `stop`, the walk looks at it at every row and between buckets, and once it is raised
// ends early with an error: a walk cut short says nothing about supply, and the caller that
// raised the stop reads no finding in it.
using AccountRowVisit = std::function<void(ByteView key, ByteView value)>;
Result<SupplyLedger> walk_supply_ledger(const StateDb& db, const AccountRowVisit& each_account,
                                        const std::atomic<bool>* stop = nullptr);
// The same walk with the accounts rows read in `ranges` ranges of keys side by side, on the
// store's parallel runner, each at the state the calling thread reads (its pin, or the store
// as it stands as the walk begins) and each read ahead as a walk of the whole tree reads it.
// The same ledger and the same refusal as the one pass: the ranges' exact sums added, and the
// failure of the first range in key order that failed. `each_account` sees every row of range
// r as (r, key, value), in key order within the range; different ranges call it at once.
inline constexpr std::size_t kMaxAccountWalkRanges = 256;
using AccountRangeVisit = std::function<void(std::size_t range, ByteView key, ByteView value)>;
Result<SupplyLedger> walk_supply_ledger_split(const StateDb& db, std::size_t ranges,
                                              const AccountRangeVisit& each_account = {},
                                              const std::atomic<bool>* stop = nullptr);
// Where range `range` of `ranges` starts: its first key byte (range 0 at the tree's start;
// the range past the last, empty: the tree's end).
Bytes account_walk_range_start(std::size_t range, std::size_t ranges);
// The breakdown a ledger stands for: the buckets added in walk order with their modes; an
// overflow-checked bucket that does not fit refuses with its operation text.
Result<SupplyBreakdown> fold_supply_ledger(const SupplyLedger& ledger);
Result<u128> fold_xqv_total(const SupplyLedger& ledger);

// ---------------------------------------------------------------------------------------
// Where a row counts

// The kinds of stored row the buckets read.
enum class SupplyRecord : std::uint8_t {
  account,
  timelock,
  grant,
  binding_offer,
  provider,
  claim,
  conditional,
  friendly_loan,
  loan_escrow,
  verifier,
  agent_loan,
  relic,
  relic_stranded,
  inheritance_lapsed,
  receive_offer,
  eternal_residual,
  faucet_engine,
  credit_facility,
  storage_lease,
  storage_commitment,
  type_k_send,
  operator_enrolment,  // a row of `node_rewards_enrollments`: whether the operator's bond counts
  enrolment_bond,      // "enrollment_bond:" + the operator's Base58 id: the bond itself
  pending_reward,
  commons_proposals,   // the proposal index and the proposals it lists, read together
  storage_stake,
  open_contract,
  scheduled_promise,
  shielded_pool,
  reserve,
};

struct SupplyPlace {
  enum class Role : std::uint8_t {
    counted,  // the row is read by `bucket`
    neutral,  // no bucket reads it
    unnamed,  // the table does not say: a writer the table has not heard of
  };
  Role role = Role::unnamed;
  SupplyRecord record = SupplyRecord::account;
  std::uint8_t bucket = 0;
};
SupplyPlace supply_place(Tree t, ByteView key);
// Whether a change of the row can move a supply figure, or is one the table does not name: the
// rows the store's log of changes keeps for the supply tracker (`StateDb::follow_outside_writes`).
bool supply_counts_write(Tree t, ByteView key);

// The table itself, for the tests that hold it against the trees and the writers: every tree
// with the record its rows are, or none when no bucket reads it; the meta keys by exact key
// or prefix, the counted ones first (a key takes the first row that names it).
struct SupplyTreeRow {
  Tree tree;
  std::optional<SupplyRecord> record;
};
std::span<const SupplyTreeRow> supply_tree_rows();
struct SupplyMetaRow {
  std::string_view text;
  bool prefix = false;
  std::optional<SupplyRecord> record;
};
std::span<const SupplyMetaRow> supply_meta_rows();

// What one stored row adds, read by its bucket's rule: a row the rule skips adds nothing, a
// row the walk refuses is the walk's refusal. `amount` goes to the row's bucket; an account
// also adds `savings` to the savings locks and `xqv` to the xQV total. Not for the two
// enrolment kinds and the Commons proposals, which are counted together with other rows.
struct SupplyShare {
  u128 amount = 0;
  u128 savings = 0;
  u128 xqv = 0;
};
Result<SupplyShare> supply_share(SupplyRecord record, ByteView key, ByteView value);
// The faucet pools from the decoding the faucet store keeps of "faucet_engine" (a
// records::FaucetEngine), when it keeps one: the share its bytes would give.
std::optional<u128> derived_faucet_pools(const StateDb& db);
// An enrolled operator's bond: a 16-byte little-endian value, anything else nothing.
u128 enrolment_bond_share(bool enrolled, const std::optional<Bytes>& bond);
// The operator a row of either enrolment kind speaks of; none when no bond can count for it
// (a key that is not an id, a Base58 text that is not one's own form).
std::optional<AccountId> enrolment_operator(SupplyRecord record, ByteView key);
std::string enrolment_bond_key(const AccountId& op);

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
// The bond of every open Commons proposal in the proposal index, each proposal read by the
// Commons store's own loader (a record it refuses fails the sum); `listed`, when given, gets
// the ids the index lists with their shares (filled only when the sum is read).
Result<u128> sum_commons_proposal_bonds(const StateDb& db, std::map<Bytes32, u128>* listed = nullptr);
// The ids a stored proposal index lists (none when absent), refused as the sum refuses it;
// a repeated id is not refused here.
Result<std::vector<Bytes32>> read_commons_proposal_index(const std::optional<Bytes>& stored);
// What the proposal of id `id` adds to the bond sum when the index lists it, from its stored
// value (none: absent): the bond, or nothing once refunded; refused as the sum refuses it.
Result<u128> commons_proposal_bond_share(const Bytes32& id, const std::optional<Bytes>& stored);
// The same from the terms the Commons store kept of the value it last wrote under the key,
// while the key still holds it (none: nothing kept, read the value).
std::optional<Result<u128>> kept_commons_proposal_bond_share(const StateDb& db, const Bytes32& id);
// The id of the proposal whose key `key` is, when the sum reads that key for it.
std::optional<Bytes32> commons_proposal_id(ByteView key);
std::string commons_proposal_key(const Bytes32& id);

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
