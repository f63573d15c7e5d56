#pragma once
// The errors of the native strategy host and of its midnight evidence, beside the dual feed's
// error that both may carry. None reaches a caller outside the host as it is: the host wraps
// each into a storage or plain refusal behind a fixed prefix naming the failed step, followed
// by the error's debug rendering (a unit variant by its name, Invalid("text") with the text
// quoted and escaped, Market(...) around the feed error's own rendering).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "investment/errors.hpp"

namespace tesmir::native_strategy {

using investment::PairedObservationError;

enum class StrategyHostErrorKind : std::uint8_t {
  Invalid,
  Market,
  Encoding,
  Arithmetic,
  StaleRevision,
  AlreadySettled,
  WrongDay,
  TerminalDisagreement,
  AwaitingEvidence,
  InventoryCapacity,
};
enum class MidnightTransitionErrorKind : std::uint8_t { Invalid, Signature, Encoding, Arithmetic, Market };

// The host's and the midnight evidence's errors differ only in their kinds: each kind list
// holds an Invalid, which carries its reason, and a Market, which carries the feed's error.
template <class K>
class KindedHostError {
 public:
  using Kind = K;
  explicit KindedHostError(Kind kind) : kind_(kind) {}
  static KindedHostError invalid(std::string_view reason) {
    KindedHostError e(Kind::Invalid);
    e.reason_ = std::string(reason);
    return e;
  }
  static KindedHostError market(PairedObservationError inner) {
    KindedHostError e(Kind::Market);
    e.market_ = std::move(inner);
    return e;
  }
  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }
  const PairedObservationError& market_error() const { return market_; }
  std::string debug() const;
  friend bool operator==(const KindedHostError&, const KindedHostError&) = default;

 private:
  Kind kind_;
  std::string reason_;
  PairedObservationError market_{PairedObservationError::Kind::Invalid};
};

// Both are instantiated once, in errors.cpp, where their debug renderings are.
extern template class KindedHostError<StrategyHostErrorKind>;
extern template class KindedHostError<MidnightTransitionErrorKind>;
using StrategyHostError = KindedHostError<StrategyHostErrorKind>;
using MidnightTransitionError = KindedHostError<MidnightTransitionErrorKind>;

// The dual feed's error by its variant names.
std::string debug_paired(const PairedObservationError& e);
// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

template <class T>
using Hosted = std::expected<T, StrategyHostError>;
template <class T>
using Midnight = std::expected<T, MidnightTransitionError>;

}  // namespace tesmir::native_strategy
