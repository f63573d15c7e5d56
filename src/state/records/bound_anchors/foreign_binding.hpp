/*
 * Models each structural refusal as its own small struct holding just the numbers that explain it,
 * and wraps one of them at a time in ForeignBindingError. Code that refuses a binding or proof
 * sets `kind` to the matching alternative, and `fmt` gives the text for it. The length refusals
 * carry the length found together with the bound it was held against, so the error explains itself
 * without a table of schemes.
 */
#pragma once
// Why a foreign binding or proof was refused by the structural check; the display text
// reaches the submitter of the refused transaction.
#include <cstdint>
#include <string>
#include <variant>

#include "core/wire.hpp"

namespace tesmir::records {

namespace foreign_binding_error {
struct MissingChainId {
  TESMIR_FIELDS(MissingChainId)
};
struct MissingNetwork {
  TESMIR_FIELDS(MissingNetwork)
};
struct UnknownNetwork {
  std::uint8_t network = 0;
  TESMIR_FIELDS(UnknownNetwork, network)
};
struct MissingBindingScheme {
  TESMIR_FIELDS(MissingBindingScheme)
};
struct UnknownBindingScheme {
  std::uint16_t scheme = 0;
  TESMIR_FIELDS(UnknownBindingScheme, scheme)
};
struct BindingTooLong {
  std::uint16_t scheme = 0;
  std::uint64_t length = 0;
  std::uint64_t max = 0;
  TESMIR_FIELDS(BindingTooLong, scheme, length, max)
};
struct BindingTooShort {
  std::uint16_t scheme = 0;
  std::uint64_t length = 0;
  std::uint64_t min = 0;
  TESMIR_FIELDS(BindingTooShort, scheme, length, min)
};
struct BindingWrongLength {
  std::uint16_t scheme = 0;
  std::uint64_t length = 0;
  std::uint64_t exact = 0;
  TESMIR_FIELDS(BindingWrongLength, scheme, length, exact)
};
// Both counts have the same type, so swapping them still compiles: 40 bytes declared with 38 there
// is declared = 40, present = 38.
struct LockProgramLengthMismatch {
  std::uint64_t declared = 0;
  std::uint64_t present = 0;
  TESMIR_FIELDS(LockProgramLengthMismatch, declared, present)
};
struct ProofTooLong {
  std::uint16_t scheme = 0;
  std::uint64_t length = 0;
  std::uint64_t max = 0;
  TESMIR_FIELDS(ProofTooLong, scheme, length, max)
};
struct EmptyProof {
  TESMIR_FIELDS(EmptyProof)
};
// Absence of the tail is spelled as absent, never as an empty tail.
struct EmptyExtTail {
  TESMIR_FIELDS(EmptyExtTail)
};
}  // namespace foreign_binding_error

struct ForeignBindingError {
  // A default-constructed error holds the first alternative, MissingChainId, so set `kind` before
  // passing the error on.
  std::variant<foreign_binding_error::MissingChainId, foreign_binding_error::MissingNetwork,
               foreign_binding_error::UnknownNetwork, foreign_binding_error::MissingBindingScheme,
               foreign_binding_error::UnknownBindingScheme, foreign_binding_error::BindingTooLong,
               foreign_binding_error::BindingTooShort, foreign_binding_error::BindingWrongLength,
               foreign_binding_error::LockProgramLengthMismatch, foreign_binding_error::ProofTooLong,
               foreign_binding_error::EmptyProof, foreign_binding_error::EmptyExtTail>
      kind;

  // The display text.
  std::string fmt() const;
  // Compares `kind`, alternative first: a BindingTooLong and a ProofTooLong with the same scheme,
  // length and max are still unequal.
  friend bool operator==(const ForeignBindingError&, const ForeignBindingError&) = default;
};

}  // namespace tesmir::records
