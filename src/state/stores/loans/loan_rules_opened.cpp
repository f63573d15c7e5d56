/*
 * Looks up one meta value and turns it into three outcomes: a missing value gives an empty
 * optional, a readable one gives the timestamp, and an unreadable one gives a storage error naming
 * the key.
 */
#include "state/stores/loans/loan_rules_opened.hpp"

#include <fmt/format.h>

#include "state/db.hpp"
#include "state/stores/store_helpers.hpp"

namespace tesmir::state {

namespace {
constexpr std::string_view kLoanRulesOpenedKey = "loan_rules_v1_opened_at";
}  // namespace

Result<std::optional<std::uint64_t>> read_loan_rules_opened_at(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kLoanRulesOpenedKey));
  if (!raw) return std::optional<std::uint64_t>{};
  auto v = decode_json_u64(*raw);
  if (!v)
    return fail(stores::storage(fmt::format(
        "`{}` is present but is not a timestamp; refusing to read loan_rules_v1 as never opened", kLoanRulesOpenedKey)));
  return v;
}

}  // namespace tesmir::state
