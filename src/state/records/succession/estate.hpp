#pragma once
// An account owner's inheritance directive: specific bequests, the residuary beneficiary and
// the abatement mode. 114 bytes plus 40 per bequest, plus 32 with a residuary beneficiary.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::records {

struct InheritanceDirective {
  Bytes32 directive_hash{};  // computed by the setting verb
  AccountId owner{};         // also the key
  std::vector<std::pair<AccountId, std::uint64_t>> bequests;  // velkins, in the order given
  Bytes32 content_hash{};
  bool abatement_pro_rata = false;  // bequests abate pro rata when the estate is short
  std::uint64_t set_at = 0;
  std::optional<AccountId> residuary_beneficiary;
  TESMIR_FIELDS(InheritanceDirective, directive_hash, owner, bequests, content_hash, abatement_pro_rata, set_at,
                residuary_beneficiary)
};

}  // namespace tesmir::records

// Compiled once, in inheritance_lapse.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::InheritanceDirective)
