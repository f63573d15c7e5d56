#pragma once
// Operator enrolment, and the request that the day's payout of the node-rewards pool to the
// active set be made.
#include <cstdint>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

struct DistributeToActiveSet {
  Bytes eligibility_proof;  // Merkle proof against the activity accumulator
  std::uint64_t epoch{};
  TESMIR_FIELDS(DistributeToActiveSet, eligibility_proof, epoch)
};

// An all-zero `node_commitment` declares no node; it is a value, not an absence.
struct EnrollOperator {
  Balance bond_velkins = 0;
  Bytes32 node_commitment{};
  TESMIR_FIELDS(EnrollOperator, bond_velkins, node_commitment)
};

// Nothing follows the tag: reading past it would swallow the next action.
struct WithdrawOperatorEnrollment {
  TESMIR_FIELDS(WithdrawOperatorEnrollment)
};

}  // namespace tesmir
