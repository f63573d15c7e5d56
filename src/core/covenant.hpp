#pragma once
// Covenant carriers: the last three verbs (AttentionCovenant, EntropyCovenant,
// LineageCovenant) each carry one opaque `payload` that holds a place for a protocol family
// a later release may implement. This node implements none of them. What it does implement
// is the structural gate every carrier passes through: the payload envelope (a 48-byte
// "TMCV" header and its body), the per-transaction carrier budget, the transaction body
// ceiling, and the refusal that a well-formed carrier ends in all the same.
//
// Everything here is a pure function of its arguments; nothing reads or writes state, so every
// node refuses the same carrier with the same code whatever its breakers or settings hold.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {

class Action;
struct Transaction;
struct CovenantCarrier;

inline constexpr std::array<std::uint8_t, 4> COVENANT_ENVELOPE_MAGIC = {'T', 'M', 'C', 'V'};
inline constexpr std::uint16_t COVENANT_ENVELOPE_VERSION = 1;
inline constexpr std::size_t COVENANT_ENVELOPE_HEADER_BYTES = 48;
inline constexpr std::size_t MAX_COVENANT_ENVELOPE_BYTES = 65'536;
inline constexpr std::size_t MAX_COVENANT_CARRIERS_PER_TX = 1;
inline constexpr std::size_t MAX_COVENANT_PAYLOAD_BYTES_PER_TX = 65'536;
inline constexpr std::size_t MAX_TRANSACTION_BODY_BYTES = 262'144;

// The three carrier families, in family-id order. Id 0 and ids above 3 name no family.
class CovenantFamily {
 public:
  enum Value : std::uint8_t { Attention, Entropy, Lineage };

  constexpr CovenantFamily(Value v) noexcept : v_(v) {}  // NOLINT: a family is its value

  // Exact, case-sensitive: "Attention" or "attentioncovenant" name no family.
  static std::optional<CovenantFamily> from_verb_name(std::string_view name) noexcept;
  static std::optional<CovenantFamily> from_id(std::uint16_t id) noexcept;

  Value value() const noexcept { return v_; }
  // The header's family field.
  std::uint16_t id() const noexcept;
  std::string_view verb_name() const noexcept;
  // The carrier's wire tag, read back from the action encoder's output for an empty carrier of
  // the family, so it cannot drift from the encoding it names.
  std::uint32_t ordinal() const;

  // The family and payload of a carrier action; none for every other action.
  static std::optional<CovenantCarrier> of_action(const Action& action) noexcept;

  friend constexpr bool operator==(CovenantFamily, CovenantFamily) = default;

 private:
  Value v_;
};

struct CovenantEnvelopeHeader {
  std::uint16_t family{};
  std::uint16_t envelope_version{};
  std::uint16_t semantic_version{};
  std::uint16_t operation{};
  Bytes32 schema_digest{};  // carried, not judged
  std::uint32_t body_length{};
  friend bool operator==(const CovenantEnvelopeHeader&, const CovenantEnvelopeHeader&) = default;
};

// A parsed envelope: the header and a view of the body inside the payload (no copy).
struct CovenantEnvelope {
  CovenantEnvelopeHeader header;
  std::span<const std::uint8_t> body;
};

// A refusal before it becomes an error value; building one allocates nothing. `what` is one of
// the fixed texts of COVENANT_FAULTS.
struct CovenantEnvelopeError {
  CovenantRefusal code{};
  std::string_view what;
  std::uint64_t observed{};
  friend bool operator==(const CovenantEnvelopeError&, const CovenantEnvelopeError&) = default;
};

// Every way a carrier is refused, each with its stable code and its fixed text. Two faults
// share the over_ceiling code: the actual payload length and the declared body length.
enum class CovenantFault : std::uint8_t {
  BadMagic,
  WrongFamily,
  BadEnvelopeVersion,
  ZeroSemanticVersion,
  ZeroOperation,
  LengthMismatch,
  TrailingBytes,
  OverCeilingActual,
  OverCeilingDeclared,
  Truncated,
  CarrierCountExceeded,
  AggregateOverBudget,
};

struct CovenantFaultSpec {
  CovenantFault fault;
  CovenantRefusal code;
  std::string_view what;
};

inline constexpr std::array<CovenantFaultSpec, 12> COVENANT_FAULTS = {{
    {CovenantFault::BadMagic, CovenantRefusal::BadMagic, "payload does not begin with TMCV"},
    {CovenantFault::WrongFamily, CovenantRefusal::WrongFamily, "header family is not the outer action's family"},
    {CovenantFault::BadEnvelopeVersion, CovenantRefusal::BadEnvelopeVersion, "envelope_version is not 1"},
    {CovenantFault::ZeroSemanticVersion, CovenantRefusal::ZeroSemanticVersion, "semantic_version 0 is invalid"},
    {CovenantFault::ZeroOperation, CovenantRefusal::ZeroOperation, "operation 0 is invalid"},
    {CovenantFault::LengthMismatch, CovenantRefusal::LengthMismatch, "declared body_length runs past the bytes present"},
    {CovenantFault::TrailingBytes, CovenantRefusal::TrailingBytes, "bytes remain after the declared body"},
    {CovenantFault::OverCeilingActual, CovenantRefusal::OverCeiling,
     "actual payload length exceeds the 65,536-byte envelope ceiling"},
    {CovenantFault::OverCeilingDeclared, CovenantRefusal::OverCeiling,
     "declared 48 + body_length exceeds the 65,536-byte envelope ceiling"},
    {CovenantFault::Truncated, CovenantRefusal::Truncated, "payload is shorter than the 48-byte header"},
    {CovenantFault::CarrierCountExceeded, CovenantRefusal::CarrierCountExceeded,
     "more covenant carriers in one transaction than the budget allows"},
    {CovenantFault::AggregateOverBudget, CovenantRefusal::AggregateOverBudget,
     "covenant payload bytes in one transaction exceed the 65,536-byte budget"},
}};

static_assert([] {
  for (std::size_t i = 0; i < COVENANT_FAULTS.size(); ++i)
    if (static_cast<std::size_t>(COVENANT_FAULTS[i].fault) != i) return false;
  return true;
}());

constexpr CovenantEnvelopeError covenant_fault(CovenantFault f, std::uint64_t observed) noexcept {
  const auto& spec = COVENANT_FAULTS[static_cast<std::size_t>(f)];
  return CovenantEnvelopeError{spec.code, spec.what, observed};
}

// Judges a payload against the outer action's family. The rules run in one fixed order and
// the first that fails decides, so every node reports the same code for the same bytes;
// lengths are compared with the ceiling and the bytes present before anything is read.
std::expected<CovenantEnvelope, CovenantEnvelopeError> parse_envelope(CovenantFamily expected,
                                                                      std::span<const std::uint8_t> payload) noexcept;

// A refusal with the family of the carrier it belongs to: the outer action's, never the
// header's.
struct CovenantRefused {
  CovenantFamily family;
  CovenantEnvelopeError error;
};

struct CovenantCarrier {
  CovenantFamily family;
  std::span<const std::uint8_t> payload;
};

// The transaction-wide limits. The node always runs the defaults; other limits exist to
// exercise the aggregate rule over several carriers.
struct CovenantBudget {
  std::size_t max_carriers = MAX_COVENANT_CARRIERS_PER_TX;
  std::uint64_t max_payload_bytes = MAX_COVENANT_PAYLOAD_BYTES_PER_TX;
};

// One pass over a transaction's carriers, in action order, before any envelope is read:
// carriers are counted before bytes are summed, so a second carrier is refused at once and
// the byte total is judged only after the walk.
class CarrierTally {
 public:
  explicit CarrierTally(CovenantBudget limits = {}) noexcept : limits_(limits) {}

  // Counts one carrier; carrier_count_exceeded (observed the count reached) when it is one
  // too many.
  std::expected<void, CovenantRefused> add(const CovenantCarrier& c) noexcept;
  // aggregate_over_budget (observed the sum) when the payloads together exceed the budget,
  // with the family of the last carrier seen.
  std::expected<void, CovenantRefused> finish() const noexcept;

 private:
  CovenantBudget limits_;
  std::size_t count_ = 0;
  std::uint64_t total_ = 0;  // saturating
  std::optional<CovenantFamily> last_;
};

std::expected<void, CovenantRefused> check_carrier_budget(std::span<const CovenantCarrier> carriers,
                                                          CovenantBudget limits = {}) noexcept;

// The refusal as the ledger reports it: CovenantEnvelopeRefused with the outer carrier's
// ordinal and family id, the code, and the detail "{what} (observed {observed})". Only this
// conversion allocates.
TesmirError covenant_refusal_error(const CovenantRefused& refused);

// The carrier budget over a transaction's actions, before any envelope is read.
Result<void> check_transaction_budget(std::span<const Action> actions, CovenantBudget limits = {});

// parse_envelope on every carrier in action order; the first refusal, converted with that
// carrier's family.
Result<void> validate_envelopes(std::span<const Action> actions);

// Adds the action's encoded length (tag included) to `total`, computed without encoding.
void action_encoded_len(const Action& action, std::uint64_t& total);

// The length of the transaction's signed body encoding, summed field by field: signatures and
// the other unsigned fields never count, and nothing of the body's size is allocated.
std::uint64_t transaction_body_len(const Transaction& tx);

// The one structural gate of carriers: the body ceiling, then the carrier budget, then every
// envelope. It reads no state, so it refuses identically whatever breakers, gates or the
// sender's account hold.
Result<void> check_transaction(const Transaction& tx);

// What every carrier ends in: a malformed envelope is CovenantEnvelopeRefused, a well-formed
// one ReservedOrdinalNotImplemented, since no semantic version of any family is implemented.
// The envelope is parsed again here so that dispatch never relies on an earlier step.
TesmirError refuse_reserved(CovenantFamily family, std::span<const std::uint8_t> payload);

}  // namespace tesmir
