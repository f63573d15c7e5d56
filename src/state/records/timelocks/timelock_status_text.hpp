#pragma once
// The one text form of a lock's status that refusals quote ("TimeLock status is {}, must be
// ForSale to purchase"), so that a status always reads the same in every message: the variant
// name, then its fields as name and value in braces. Prices print as the shortest decimal that
// reads back to the same double, always with a fractional part; texts print quoted.
#include <string>

#include "state/records/timelocks/timelock.hpp"

namespace tesmir::records {

// `ForSale { ask_price: 5, listed_at: 6 }`; a variant without fields is its name alone.
std::string status_text(const TimeLockStatus& status);
// The alternate form: one field per line, indented by four spaces, each ending in ",".
std::string status_text_pretty(const TimeLockStatus& status);

}  // namespace tesmir::records
