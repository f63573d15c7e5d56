#include "core/covenant.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/transaction.hpp"

namespace tesmir {

namespace {

struct FamilySpec {
  CovenantFamily::Value value;
  std::uint16_t id;
  std::string_view verb_name;
};

constexpr std::array<FamilySpec, 3> FAMILIES = {{
    {CovenantFamily::Attention, 1, "AttentionCovenant"},
    {CovenantFamily::Entropy, 2, "EntropyCovenant"},
    {CovenantFamily::Lineage, 3, "LineageCovenant"},
}};

const FamilySpec& spec_of(CovenantFamily f) { return FAMILIES[static_cast<std::size_t>(f.value())]; }

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::optional<CovenantFamily> CovenantFamily::from_verb_name(std::string_view name) noexcept {
  for (const auto& f : FAMILIES)
    if (f.verb_name == name) return CovenantFamily(f.value);
  return std::nullopt;
}

std::optional<CovenantFamily> CovenantFamily::from_id(std::uint16_t id) noexcept {
  for (const auto& f : FAMILIES)
    if (f.id == id) return CovenantFamily(f.value);
  return std::nullopt;
}

std::uint16_t CovenantFamily::id() const noexcept { return spec_of(*this).id; }

std::string_view CovenantFamily::verb_name() const noexcept { return spec_of(*this).verb_name; }

std::uint32_t CovenantFamily::ordinal() const {
  // Read once per family from the encoder's own output for an empty carrier.
  static const std::array<std::uint32_t, 3> ordinals = [] {
    const std::array<Action, 3> empty = {AttentionCovenant{}, EntropyCovenant{}, LineageCovenant{}};
    std::array<std::uint32_t, 3> out{};
    for (std::size_t i = 0; i < empty.size(); ++i) out[i] = le32(wire::encode(empty[i]).data());
    return out;
  }();
  return ordinals[static_cast<std::size_t>(v_)];
}

std::optional<CovenantCarrier> CovenantFamily::of_action(const Action& action) noexcept {
  if (const auto* a = action.get_if<AttentionCovenant>()) return CovenantCarrier{Attention, a->payload};
  if (const auto* e = action.get_if<EntropyCovenant>()) return CovenantCarrier{Entropy, e->payload};
  if (const auto* l = action.get_if<LineageCovenant>()) return CovenantCarrier{Lineage, l->payload};
  return std::nullopt;
}

std::expected<CovenantEnvelope, CovenantEnvelopeError> parse_envelope(CovenantFamily expected,
                                                                      std::span<const std::uint8_t> payload) noexcept {
  const std::uint64_t len = payload.size();
  if (len > MAX_COVENANT_ENVELOPE_BYTES) return std::unexpected(covenant_fault(CovenantFault::OverCeilingActual, len));
  if (len < COVENANT_ENVELOPE_HEADER_BYTES) return std::unexpected(covenant_fault(CovenantFault::Truncated, len));

  const std::uint8_t* p = payload.data();
  if (!std::equal(COVENANT_ENVELOPE_MAGIC.begin(), COVENANT_ENVELOPE_MAGIC.end(), p))
    return std::unexpected(covenant_fault(CovenantFault::BadMagic, le32(p)));

  CovenantEnvelopeHeader h;
  h.family = le16(p + 4);
  if (h.family != expected.id()) return std::unexpected(covenant_fault(CovenantFault::WrongFamily, h.family));
  // The version decides the layout, so it is judged before the declared length is trusted.
  h.envelope_version = le16(p + 6);
  if (h.envelope_version != COVENANT_ENVELOPE_VERSION)
    return std::unexpected(covenant_fault(CovenantFault::BadEnvelopeVersion, h.envelope_version));

  h.semantic_version = le16(p + 8);
  h.operation = le16(p + 10);
  std::copy(p + 12, p + 44, h.schema_digest.begin());
  h.body_length = le32(p + 44);
  // In 64 bits, so that a declared length near 2^32 cannot wrap past the ceiling.
  if (COVENANT_ENVELOPE_HEADER_BYTES + std::uint64_t{h.body_length} > MAX_COVENANT_ENVELOPE_BYTES)
    return std::unexpected(covenant_fault(CovenantFault::OverCeilingDeclared, h.body_length));
  const std::uint64_t present = len - COVENANT_ENVELOPE_HEADER_BYTES;
  if (h.body_length > present) return std::unexpected(covenant_fault(CovenantFault::LengthMismatch, h.body_length));
  if (h.body_length < present)
    return std::unexpected(covenant_fault(CovenantFault::TrailingBytes, present - h.body_length));
  if (h.semantic_version == 0) return std::unexpected(covenant_fault(CovenantFault::ZeroSemanticVersion, 0));
  if (h.operation == 0) return std::unexpected(covenant_fault(CovenantFault::ZeroOperation, 0));

  return CovenantEnvelope{h, payload.subspan(COVENANT_ENVELOPE_HEADER_BYTES)};
}

std::expected<void, CovenantRefused> CarrierTally::add(const CovenantCarrier& c) noexcept {
  ++count_;
  last_ = c.family;
  if (count_ > limits_.max_carriers)
    return std::unexpected(CovenantRefused{c.family, covenant_fault(CovenantFault::CarrierCountExceeded, count_)});
  const std::uint64_t n = c.payload.size();
  total_ = n > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                   : total_ + n;
  return {};
}

std::expected<void, CovenantRefused> CarrierTally::finish() const noexcept {
  if (last_ && total_ > limits_.max_payload_bytes)
    return std::unexpected(CovenantRefused{*last_, covenant_fault(CovenantFault::AggregateOverBudget, total_)});
  return {};
}

std::expected<void, CovenantRefused> check_carrier_budget(std::span<const CovenantCarrier> carriers,
                                                          CovenantBudget limits) noexcept {
  CarrierTally tally(limits);
  for (const auto& c : carriers)
    if (auto r = tally.add(c); !r) return r;
  return tally.finish();
}

TesmirError covenant_refusal_error(const CovenantRefused& refused) {
  const CovenantFamily family = refused.family;
  return TesmirError::CovenantEnvelopeRefused(family.ordinal(), family.id(), refused.error.code,
                                              fmt::format("{} (observed {})", refused.error.what, refused.error.observed));
}

Result<void> check_transaction_budget(std::span<const Action> actions, CovenantBudget limits) {
  CarrierTally tally(limits);
  for (const auto& a : actions) {
    auto carrier = CovenantFamily::of_action(a);
    if (!carrier) continue;
    if (auto r = tally.add(*carrier); !r) return fail(covenant_refusal_error(r.error()));
  }
  if (auto r = tally.finish(); !r) return fail(covenant_refusal_error(r.error()));
  return {};
}

Result<void> validate_envelopes(std::span<const Action> actions) {
  for (const auto& a : actions) {
    auto carrier = CovenantFamily::of_action(a);
    if (!carrier) continue;
    if (auto r = parse_envelope(carrier->family, carrier->payload); !r)
      return fail(covenant_refusal_error(CovenantRefused{carrier->family, r.error()}));
  }
  return {};
}

void action_encoded_len(const Action& action, std::uint64_t& total) { total += action_serialized_size(action); }

std::uint64_t transaction_body_len(const Transaction& tx) { return wire::encoded_size(tx.body()); }

Result<void> check_transaction(const Transaction& tx) {
  const std::uint64_t body = transaction_body_len(tx);
  if (body > MAX_TRANSACTION_BODY_BYTES) return fail(TesmirError::TransactionBodyTooLarge(MAX_TRANSACTION_BODY_BYTES, body));
  if (auto r = check_transaction_budget(tx.actions); !r) return r;
  return validate_envelopes(tx.actions);
}

TesmirError refuse_reserved(CovenantFamily family, std::span<const std::uint8_t> payload) {
  auto parsed = parse_envelope(family, payload);
  if (!parsed) return covenant_refusal_error(CovenantRefused{family, parsed.error()});
  // No semantic version of any family is implemented, so readiness fails on the version
  // before an operation could be looked at.
  return TesmirError::ReservedOrdinalNotImplemented(
      family.ordinal(), family.verb_name(),
      fmt::format("covenant_version_not_implemented:{}/{}", family.id(), parsed->header.semantic_version));
}

}  // namespace tesmir
