// Hostile stored values through the binary record decoders: nothing may crash or reserve
// more than the input justifies, and whatever decodes must encode back to exactly the bytes
// it was read from (every element of the scheme has one encoding). The first byte picks the
// record; the rest is the value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "state/records/account.hpp"
#include "state/records/agent_loan.hpp"
#include "state/records/certificates.hpp"
#include "state/records/claim_state.hpp"
#include "state/records/conditional.hpp"
#include "state/records/credit.hpp"
#include "state/records/deed_state.hpp"
#include "state/records/grant.hpp"
#include "state/records/loan.hpp"
#include "state/records/offers.hpp"
#include "state/records/relic_vow.hpp"
#include "state/records/scheduled_promise.hpp"
#include "state/records/timelock.hpp"
#include "state/records/type_k.hpp"

namespace {

using namespace tesmir;

template <class T>
void round_trip(std::span<const std::uint8_t> in) {
  auto r = records::decode_record<T>(in);
  if (!r) return;
  const Bytes again = records::encode_record(*r);
  if (again.size() > in.size() || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  auto exact = records::decode_record_exact<T>(std::span(in.data(), again.size()));
  if (!exact || !(*exact == *r)) std::abort();
}

using Fn = void (*)(std::span<const std::uint8_t>);
constexpr Fn kDecoders[] = {
    round_trip<records::Account>,          round_trip<records::TimeLockContract>,
    round_trip<records::ConditionalRecord>, round_trip<records::TypeKRecord>,
    round_trip<records::DeedStateM4>,      round_trip<records::MandateV2>,
    round_trip<records::ExecutionTerms>,   round_trip<records::CreditFacilityRecord>,
    round_trip<records::CreditRecord>,     round_trip<records::OfferRecord>,
    round_trip<records::BindingOfferRecord>, round_trip<records::AgentLoanRecord>,
    round_trip<records::VerifierRecord>,   round_trip<records::ClaimState>,
    round_trip<records::ProviderRecord>,   round_trip<records::CertificateSchema>,
    round_trip<records::GrantRecord>,      round_trip<records::LoanRecord>,
    round_trip<records::RelicVowRecord>,   round_trip<records::ScheduledPromiseRecord>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kDecoders[data[0] % std::size(kDecoders)](std::span(data + 1, size - 1));
  return 0;
}
