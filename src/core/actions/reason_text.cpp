// The text forms of the reasons a charge-off or a credit termination carries.
#include <string_view>

#include "core/actions/loans.hpp"

namespace tesmir {

namespace {
template <class Variant, class OtherT, std::size_t N>
std::string reason_variant_text(const Variant& v, const std::string_view (&names)[N]) {
  static_assert(std::variant_size_v<Variant> == N);
  if (const auto* o = std::get_if<OtherT>(&v)) return "Other(" + o->text + ")";
  return std::string(names[v.index()]);
}
constexpr std::string_view kChargeOffNames[] = {"EntityDissolved",     "NoContactExceededThreshold",
                                                "BorrowerDeceased",    "InsolvencyConfirmed",
                                                "OracleConfirmedUnrecoverable", "Other"};
constexpr std::string_view kTerminationNames[] = {"RiskProfileChanged", "MarketWithdrawal", "Nonrenewal",
                                                  "BorrowerRequest",    "MutualAgreement",  "Other"};
}  // namespace

std::string reason_text(const ChargeOffReason& reason) {
  return reason_variant_text<ChargeOffReason, charge_off_reason::Other>(reason, kChargeOffNames);
}
std::string reason_text(const TerminationReason& reason) {
  return reason_variant_text<TerminationReason, termination_reason::Other>(reason, kTerminationNames);
}

}  // namespace tesmir
