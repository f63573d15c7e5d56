#pragma once
// The hash that names an inheritance directive (for the tests and tools that build one).
#include <cstdint>
#include <span>
#include <utility>

#include "core/types.hpp"

namespace tesmir::engine {

// BLAKE3(owner ‖ "inheritance_directive_v1" ‖ (beneficiary ‖ amount u64 LE)... ‖ residuary ‖
// pro-rata byte).
Bytes32 inheritance_directive_hash(const AccountId& owner, std::span<const std::pair<AccountId, std::uint64_t>> bequests,
                                   const AccountId& residuary, bool abatement_pro_rata);

}  // namespace tesmir::engine
