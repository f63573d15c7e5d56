#pragma once
// Dormancy and succession, inheritance directives and the reclaim of a lapsed inheritance
// offer.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// Dormancy and succession

// `window_tier`: 0 = 30 days, 1 = 365 days, 2 = 36,500 days; other values decode and are
// refused when applied.
struct TriggerDormancy {
  AccountId account{};
  std::uint8_t window_tier = 0;
  TESMIR_FIELDS(TriggerDormancy, account, window_tier)
};

struct ExecuteSuccession {
  AccountId estate_account{};
  Bytes32 directive_hash{};
  TESMIR_FIELDS(ExecuteSuccession, estate_account, directive_hash)
};

// ---------------------------------------------------------------------------------------
// Inheritance directives

// Each bequest is (beneficiary, amount).
struct SetInheritanceDirective {
  std::vector<std::tuple<AccountId, std::uint64_t>> bequests;
  std::optional<AccountId> residuary_beneficiary;
  bool abatement_pro_rata = false;
  TESMIR_FIELDS(SetInheritanceDirective, bequests, residuary_beneficiary, abatement_pro_rata)
};

struct AmendInheritanceDirective {
  Bytes32 prior_directive_hash{};
  std::vector<std::tuple<AccountId, std::uint64_t>> bequests;
  std::optional<AccountId> residuary_beneficiary;
  bool abatement_pro_rata = false;
  TESMIR_FIELDS(AmendInheritanceDirective, prior_directive_hash, bequests, residuary_beneficiary, abatement_pro_rata)
};

struct RevokeInheritanceDirective {
  Bytes32 directive_hash{};
  TESMIR_FIELDS(RevokeInheritanceDirective, directive_hash)
};

// ---------------------------------------------------------------------------------------
// Lapsed inheritance

// `lapse_key` is "inheritance_lapsed:" followed by the offer id.
struct InheritanceLapseReclaim {
  std::string lapse_key;
  std::string estate_account;
  TESMIR_FIELDS(InheritanceLapseReclaim, lapse_key, estate_account)
};

}  // namespace tesmir
