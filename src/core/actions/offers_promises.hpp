#pragma once
// Open (bounty) and waterfall offers, the offer and refusal of a relic's transfer and its
// melting, scheduled promises, loan forbearance and servicers, claim agents, the resolution
// of an ambiguous lock and the protected send (a delayed, cancellable outgoing transfer).
// An absent window means the ledger's default window for that kind of offer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// Open and waterfall offers

// `adjudicated`: the poster picks the winner (AwardOpenOffer); otherwise the first valid
// claim (ClaimOpenOffer) takes the bounty. `condition_commitment` is opaque here.
struct CreateOpenOffer {
  std::uint64_t amount_velkins = 0;
  std::optional<std::uint64_t> offer_window_secs;
  bool adjudicated = false;
  std::optional<Bytes32> claimant_group;
  std::optional<Bytes32> condition_commitment;
  TESMIR_FIELDS(CreateOpenOffer, amount_velkins, offer_window_secs, adjudicated, claimant_group, condition_commitment)
};

struct ClaimOpenOffer {
  Bytes32 offer_id{};
  TESMIR_FIELDS(ClaimOpenOffer, offer_id)
};

struct AwardOpenOffer {
  Bytes32 offer_id{};
  AccountId winner{};
  TESMIR_FIELDS(AwardOpenOffer, offer_id, winner)
};

// The value passes down `recipient_chain` in order, each recipient holding it for one window.
struct CreateWaterfallOffer {
  std::uint64_t amount_velkins = 0;
  std::vector<AccountId> recipient_chain;
  std::optional<std::uint64_t> per_hop_window_secs;
  TESMIR_FIELDS(CreateWaterfallOffer, amount_velkins, recipient_chain, per_hop_window_secs)
};

// ---------------------------------------------------------------------------------------
// Relic transfer offers and melting

struct RelicTransferOffer {
  Bytes32 relic_id{};
  AccountId recipient{};
  std::optional<std::uint64_t> offer_window_secs;
  std::optional<Bytes32> payment_reference;
  TESMIR_FIELDS(RelicTransferOffer, relic_id, recipient, offer_window_secs, payment_reference)
};

struct AcceptRelicTransfer {
  Bytes32 relic_offer_id{};
  TESMIR_FIELDS(AcceptRelicTransfer, relic_offer_id)
};

struct DeclineRelicTransfer {
  Bytes32 relic_offer_id{};
  TESMIR_FIELDS(DeclineRelicTransfer, relic_offer_id)
};

struct RelicMelt {
  Bytes32 relic_id{};
  TESMIR_FIELDS(RelicMelt, relic_id)
};

// ---------------------------------------------------------------------------------------
// Scheduled promise

// A total funded at creation and paid over windows `period_secs` apart.
// `schedule_kind`: 0 a fixed amount per period, 1 a fraction of what remains.
// `recipient_mode`: 0 the single `recipient`, 1 the accounts enrolled under `set_tag`.
// Both are plain bytes to the codec. `residual` comes after `extension` and is never optional:
// it receives a window that pays nobody, so an encoding that stops after `extension` is cut
// short, not a promise without a residual.
struct ScheduledPromise {
  Bytes32 promise_id{};
  std::uint64_t total_amount_velkins = 0;
  std::uint8_t schedule_kind = 0;
  std::optional<std::uint32_t> num_distributions;
  std::uint64_t period_secs = 0;
  std::uint64_t first_distribution_epoch = 0;
  std::uint8_t recipient_mode = 0;
  std::optional<AccountId> recipient;
  std::optional<std::string> set_tag;
  std::optional<Bytes> extension;
  AccountId residual{};
  TESMIR_FIELDS(ScheduledPromise, promise_id, total_amount_velkins, schedule_kind, num_distributions, period_secs,
                first_distribution_epoch, recipient_mode, recipient, set_tag, extension, residual)
};

// ---------------------------------------------------------------------------------------
// Loan forbearance and servicers (loans and servicers are named in their text forms)

// Forbearance blocks write-offs and charge-offs and still permits repayment.
struct LoanForbearanceSet {
  std::string loan_id;
  bool active = false;
  std::string reason;
  std::optional<std::uint64_t> until;
  TESMIR_FIELDS(LoanForbearanceSet, loan_id, active, reason, until)
};

struct LoanServicerAssign {
  std::string loan_id;
  std::string servicer_wallet;
  TESMIR_FIELDS(LoanServicerAssign, loan_id, servicer_wallet)
};

struct LoanServicerRevoke {
  std::string loan_id;
  TESMIR_FIELDS(LoanServicerRevoke, loan_id)
};

// ---------------------------------------------------------------------------------------
// Claim agents and ambiguous claims

struct AuthorizeClaimAgent {
  AccountId agent{};
  TESMIR_FIELDS(AuthorizeClaimAgent, agent)
};

struct RevokeClaimAgent {
  AccountId agent{};
  TESMIR_FIELDS(RevokeClaimAgent, agent)
};

struct ResolveAmbiguousClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(ResolveAmbiguousClaim, lock_id)
};

// ---------------------------------------------------------------------------------------
// Protected send

// Strengthening (enabling, lengthening the delay) is immediate; weakening waits out the
// current delay, so a stolen key cannot switch the protection off at once.
struct TypeKConfigure {
  bool enabled = false;
  std::uint64_t delay_seconds = 0;
  TESMIR_FIELDS(TypeKConfigure, enabled, delay_seconds)
};

// Only the pending send's own sender may cancel it.
struct TypeKKill {
  Bytes32 record_id{};
  TESMIR_FIELDS(TypeKKill, record_id)
};

}  // namespace tesmir
