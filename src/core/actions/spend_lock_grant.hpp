#pragma once
// The account spend lock and the performance grant: a pool a grantor funds for a grantee
// seat, released window by window by a metric over ledger records and a payout curve.
// The stored grant record reuses these nested records unchanged. Grant amounts are u64
// counts of velkins, whatever unit their names carry.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// The legal person who stands behind a grant.
struct LegalIdentity {
  std::string name;
  std::string jurisdiction;
  TESMIR_FIELDS(LegalIdentity, name, jurisdiction)
};

// When windows stop following one another: when the pool is used up, or at `expiry_ts`.
TESMIR_ENUM(RenewsUntil, Exhaustion, Expiry)

struct WindowSpec {
  std::uint64_t window_len{};  // seconds
  std::uint64_t window_cap_qv{};
  std::uint64_t threshold{};
  RenewsUntil renews_until{};
  TESMIR_FIELDS(WindowSpec, window_len, window_cap_qv, threshold, renews_until)
};

// Metrics every node computes identically from ledger records, in integers.
TESMIR_ENUM(ClassAMetric, SettlementCount, DistinctCostBearingSeats, CumulativeQV, ConsecutiveWindowRetention)

namespace metric_spec {
struct ClassA {
  ClassAMetric metric{};
  TESMIR_TRANSPARENT(ClassA, metric)
};
// Seats that declare the metric's value, and how many must agree. The slot is on the wire;
// whether a grant may use it is decided where the verb is applied.
struct ClassB {
  std::vector<AccountId> witness_seats;
  std::uint32_t threshold{};
  TESMIR_FIELDS(ClassB, witness_seats, threshold)
};
}  // namespace metric_spec
using MetricSpec = std::variant<metric_spec::ClassA, metric_spec::ClassB>;

// Linear: slope (scaled by 1,000,000) and intercept. Capped: slope, intercept and the cap
// on one window's release. Step: alternating thresholds and values.
TESMIR_ENUM(CurveType, Linear, Capped, Step)

// A non-decreasing integer function from a window's metric to the value it releases; the
// parameter count is not checked here.
struct PayoutCurve {
  CurveType curve_type{};
  std::vector<std::uint64_t> params;
  TESMIR_FIELDS(PayoutCurve, curve_type, params)
};

// While set, operations that move value out of the sending account are refused.
struct SetSpendLock {
  bool locked{};
  TESMIR_FIELDS(SetSpendLock, locked)
};

// A grant in the draft state; nothing moves until it is armed.
struct GrantCreate {
  Bytes32 grant_id{};
  LegalIdentity grantor_legal_identity;
  AccountId grantee_seat;
  std::uint64_t pool_qv{};
  Timestamp expiry_ts{};
  MetricSpec metric_spec;
  PayoutCurve payout_curve;
  WindowSpec window_spec;
  // False: what a window does not release returns to the grantor; true: it stays in the pool.
  bool unearned_rollover{};
  TESMIR_FIELDS(GrantCreate, grant_id, grantor_legal_identity, grantee_seat, pool_qv, expiry_ts, metric_spec,
                payout_curve, window_spec, unearned_rollover)
};

struct GrantArm {
  Bytes32 grant_id{};
  TESMIR_FIELDS(GrantArm, grant_id)
};

struct GrantEvaluate {
  Bytes32 grant_id{};
  std::uint64_t window_idx{};  // counted from 0 at arming
  TESMIR_FIELDS(GrantEvaluate, grant_id, window_idx)
};

struct GrantClose {
  Bytes32 grant_id{};
  TESMIR_FIELDS(GrantClose, grant_id)
};

// Only a draft can be cancelled, so nothing is refunded.
struct GrantCancel {
  Bytes32 grant_id{};
  TESMIR_FIELDS(GrantCancel, grant_id)
};

}  // namespace tesmir
