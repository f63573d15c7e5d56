#pragma once
// The static rules of a funding intent: the mandate, then the execution terms (custody keys
// included), then the amounts, stopping at the first rule that fails. They read nothing, so a
// posting and the funding that names it judge the same intent alike. Rules that need the state
// (the pinned receiving descriptor, the beneficiary tag, the posting time) are the posting's.
#include <string>

#include "core/result.hpp"
#include "state/records/deeds/engine_records.hpp"

namespace tesmir::state::deeds {

// "native reference v2: " + text: the refusals of the mandate, the command envelope, the RSI
// rule and the governed parameters.
TesmirError v2_error(std::string text);
// "native reference M4: " + text: every other refusal of the deed engine.
TesmirError m4_error(std::string text);

Result<void> validate_funding_intent(const records::FundingIntent& intent);
// The custody identities of the terms: the vault profile, the two custodians' Litecoin keys
// (distinct compressed secp256k1 points) and the six EVM addresses.
Result<void> validate_custody(const records::ExecutionTerms& terms);

}  // namespace tesmir::state::deeds
