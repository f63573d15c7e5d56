/*
 * Turns a foreign binding error into the one-line text shown for it. ForeignBindingError::fmt
 * visits the stored kind, and the matching Display overload builds the message from the values
 * that kind carries. Nothing is validated here; the lengths and limits are printed as the error
 * holds them.
 */
#include "state/records/bound_anchors/foreign_binding.hpp"

#include <fmt/format.h>

namespace tesmir::records {
namespace {

namespace e = foreign_binding_error;

// std::visit needs a callable overload for every alternative, so a new error kind without its text
// here does not compile.
struct Display {
  std::string operator()(const e::MissingChainId&) const { return "foreign binding does not state a chain id"; }
  std::string operator()(const e::MissingNetwork&) const { return "foreign binding does not state a network"; }
  std::string operator()(const e::UnknownNetwork& v) const {
    return fmt::format("foreign binding names unknown network {}", v.network);
  }
  std::string operator()(const e::MissingBindingScheme&) const {
    return "foreign binding does not state a binding scheme";
  }
  std::string operator()(const e::UnknownBindingScheme& v) const {
    return fmt::format("unknown binding scheme {}", v.scheme);
  }
  std::string operator()(const e::BindingTooLong& v) const {
    // The actual length comes before the limit: 70 bytes against 64 reads "is 70 bytes, max 64".
    return fmt::format("scheme {} binding is {} bytes, max {}", v.scheme, v.length, v.max);
  }
  std::string operator()(const e::BindingTooShort& v) const {
    return fmt::format("scheme {} binding is {} bytes, min {}", v.scheme, v.length, v.min);
  }
  std::string operator()(const e::BindingWrongLength& v) const {
    return fmt::format("scheme {} binding is {} bytes, must be exactly {}", v.scheme, v.length, v.exact);
  }
  std::string operator()(const e::LockProgramLengthMismatch& v) const {
    return fmt::format("lock_program_len declares {} bytes, {} are present", v.declared, v.present);
  }
  std::string operator()(const e::ProofTooLong& v) const {
    return fmt::format("scheme {} proof is {} bytes, max {}", v.scheme, v.length, v.max);
  }
  std::string operator()(const e::EmptyProof&) const { return "foreign proof is empty"; }
  // A tail that is present but empty is reported apart from an absent one, so the text says how
  // absence is written.
  std::string operator()(const e::EmptyExtTail&) const {
    return "foreign binding carries an empty ext tail; absence is spelled None";
  }
};

}  // namespace

std::string ForeignBindingError::fmt() const { return std::visit(Display{}, kind); }

}  // namespace tesmir::records
