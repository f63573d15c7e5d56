// The debug renderings by which the host reports its errors; a name is written once.
#include "native_strategy/errors.hpp"

#include <array>

#include <fmt/format.h>

namespace tesmir::native_strategy {

namespace {

// Each table is indexed by its enum's numeric value, so its order must match the declaration.
// Market, for instance, is second here but last in the midnight table.
constexpr std::array<std::string_view, 10> kHostNames = {
    "Invalid",          "Market",
    "Encoding",         "Arithmetic",
    "StaleRevision",    "AlreadySettled",
    "WrongDay",         "TerminalDisagreement",
    "AwaitingEvidence", "InventoryCapacity",
};
constexpr std::array<std::string_view, 5> kMidnightNames = {"Invalid", "Signature", "Encoding", "Arithmetic", "Market"};
constexpr std::array<std::string_view, 5> kPairedNames = {"Invalid", "Signature", "Sequence", "Overflow", "Encoding"};

// The overloads let the shared debug template pick the right table from the kind's type alone.
std::string_view kind_name(StrategyHostErrorKind k) { return kHostNames[static_cast<std::size_t>(k)]; }
std::string_view kind_name(MidnightTransitionErrorKind k) { return kMidnightNames[static_cast<std::size_t>(k)]; }

std::string invalid_of(std::string_view reason) { return "Invalid(" + debug_quoted(reason) + ")"; }

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and be taken for control
    // characters. As unsigned values they reach the default case and pass through unchanged, which
    // keeps UTF-8 text whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

std::string debug_paired(const PairedObservationError& e) {
  // Only this kind shows its reason; the others are reduced to their name.
  if (e.kind() == PairedObservationError::Kind::Invalid) return invalid_of(e.reason());
  return std::string(kPairedNames[static_cast<std::size_t>(e.kind())]);
}

template <class K>
std::string KindedHostError<K>::debug() const {
  if (kind_ == Kind::Invalid) return invalid_of(reason_);
  // Nests the feed's rendering, so a signature failure reads Market(Signature).
  if (kind_ == Kind::Market) return "Market(" + debug_paired(market_) + ")";
  return std::string(kind_name(kind_));
}

// The body of debug is visible only in this file, so another kind type needs an instantiation here
// and its own kind_name overload.
template class KindedHostError<StrategyHostErrorKind>;
template class KindedHostError<MidnightTransitionErrorKind>;

}  // namespace tesmir::native_strategy
