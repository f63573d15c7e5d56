/*
 * Defines four value-type errors, each a kind plus the few details that kind needs, and the
 * std::expected aliases that return them. Callers build an error from a bare kind or through a
 * named factory, branch on kind(), and call text() for the message. Kind values double as indexes
 * into the text tables, so enumerator order is part of the contract. Wrapping runs one way: a
 * settlement error is kept whole inside a strategy error, while the host error keeps only the
 * rendered text of either.
 */
#pragma once
// The errors of the investment model, each with its fixed texts: the settlement book's
// accounting error, the anchor strategy's error with its no-trade reasons, the dual feed's
// error and the portfolio host's error, which wraps the first two. A text is written once,
// in errors.cpp.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tesmir::investment {

class SettlementError {
 public:
  enum class Kind : std::uint8_t {
    Invalid,
    Unknown,
    Duplicate,
    Unauthorized,
    WrongState,
    Expired,
    NotMatured,
    Insufficient,
    Overflow,
    RecordLimit,
    ExitCapacity,
    TimeRegression,
    Nonce,
    Generation,
    FeeLimit,
    AssetMismatch,
    Conservation,
  };
  // Enough for kinds whose message is fixed. A Nonce or Generation built this way would print zero
  // for both counters, so use their factories.
  explicit SettlementError(Kind kind) : kind_(kind) {}
  // Invalid with its reason; Unknown and Duplicate with the name of what was not found or
  // repeated.
  static SettlementError invalid(std::string reason) { return {Kind::Invalid, std::move(reason)}; }
  static SettlementError unknown(std::string name) { return {Kind::Unknown, std::move(name)}; }
  static SettlementError duplicate(std::string name) { return {Kind::Duplicate, std::move(name)}; }
  static SettlementError nonce(std::uint64_t expected, std::uint64_t got);
  static SettlementError generation(std::uint64_t expected, std::uint64_t got);

  Kind kind() const { return kind_; }
  // Empty unless the error came from invalid, unknown or duplicate.
  const std::string& detail() const { return detail_; }
  std::string text() const;
  // Compares the detail and both counters as well as the kind, so two nonce errors with different
  // numbers are unequal.
  friend bool operator==(const SettlementError&, const SettlementError&) = default;

 private:
  // Not explicit, because the factories above return a braced pair, which needs a converting
  // constructor.
  SettlementError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
};

// Why a fill was refused although nothing was malformed; shown by name.
enum class NoTradeReason : std::uint8_t {
  MissingObservation,
  WarmingUp,
  StaleObservation,
  Matured,
  BetweenThresholds,
  TradeInterval,
  SameExecution,
  ReusedCandle,
  BelowMinimumSize,
};
std::string_view no_trade_reason_name(NoTradeReason r);

// One class serves every kind, and a factory fills only the field its kind uses. The other fields
// keep their defaults, which lets the defaulted equality work across kinds.
class AnchorStrategyError {
 public:
  enum class Kind : std::uint8_t { Settlement, Invalid, Signature, Sequence, NoTrade, QuoteMismatch, Arithmetic, Encoding };
  explicit AnchorStrategyError(Kind kind) : kind_(kind) {}
  static AnchorStrategyError invalid(std::string_view reason) {
    AnchorStrategyError e(Kind::Invalid);
    e.reason_ = std::string(reason);
    return e;
  }
  static AnchorStrategyError no_trade(NoTradeReason r) {
    AnchorStrategyError e(Kind::NoTrade);
    e.no_trade_ = r;
    return e;
  }
  // Keeps the whole settlement error, so callers can still read its kind and detail through
  // settlement_error().
  static AnchorStrategyError settlement(SettlementError s) {
    AnchorStrategyError e(Kind::Settlement);
    e.settlement_ = std::move(s);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }
  // Meaningful only when kind() is NoTrade; for other kinds it returns the default,
  // MissingObservation.
  NoTradeReason no_trade_reason() const { return no_trade_; }
  const SettlementError& settlement_error() const { return settlement_; }
  std::string text() const;
  friend bool operator==(const AnchorStrategyError&, const AnchorStrategyError&) = default;

 private:
  Kind kind_;
  std::string reason_;
  NoTradeReason no_trade_ = NoTradeReason::MissingObservation;
  // SettlementError has no default constructor, so this member needs a starting value. It says
  // nothing about the error unless kind_ is Settlement.
  SettlementError settlement_{SettlementError::Kind::Invalid};
};

class PairedObservationError {
 public:
  enum class Kind : std::uint8_t { Invalid, Signature, Sequence, Overflow, Encoding };
  explicit PairedObservationError(Kind kind) : kind_(kind) {}
  static PairedObservationError invalid(std::string_view reason) {
    PairedObservationError e(Kind::Invalid);
    e.reason_ = std::string(reason);
    return e;
  }
  Kind kind() const { return kind_; }
  // Filled by invalid() and empty for the other kinds.
  const std::string& reason() const { return reason_; }
  std::string text() const;
  friend bool operator==(const PairedObservationError&, const PairedObservationError&) = default;

 private:
  Kind kind_;
  std::string reason_;
};

class PortfolioHostError {
 public:
  enum class Kind : std::uint8_t {
    BookAlreadyExists,
    UnsupportedRequestVersion,
    RequestTooLarge,
    CodecFailed,
    RequestNotCanonical,
    IdentityDiffers,
    TimeRegressed,
    RevisionExhausted,
    StrategyWithoutDeed,
    DuplicateStrategy,
    RawAccounting,
    UnknownDeedOrQuote,
    BoundExceeded,
    Settlement,  // the accounting error's own text
    Strategy,    // the strategy error's own text
    NotAvailable,  // a command this node does not carry yet, by name
  };
  explicit PortfolioHostError(Kind kind) : kind_(kind) {}
  // Only the text survives: the settlement kind and counters cannot be recovered from the host
  // error.
  static PortfolioHostError settlement(SettlementError e) {
    PortfolioHostError h(Kind::Settlement);
    h.inner_ = e.text();
    return h;
  }
  // A strategy error that itself wraps a settlement error yields the settlement text here, yet the
  // host kind is still Strategy.
  static PortfolioHostError strategy(const AnchorStrategyError& e) {
    PortfolioHostError h(Kind::Strategy);
    h.inner_ = e.text();
    return h;
  }
  static PortfolioHostError not_available(std::string_view command) {
    PortfolioHostError h(Kind::NotAvailable);
    h.inner_ = std::string(command);
    return h;
  }
  Kind kind() const { return kind_; }
  std::string text() const;
  // Wrapped errors compare by rendered text, so two are equal when host kind and message match.
  friend bool operator==(const PortfolioHostError&, const PortfolioHostError&) = default;

 private:
  Kind kind_;
  // A finished message for Settlement and Strategy, a command name for NotAvailable, otherwise
  // empty.
  std::string inner_;
};

template <class T>
using Strategic = std::expected<T, AnchorStrategyError>;
template <class T>
using Settled = std::expected<T, SettlementError>;
template <class T>
using Paired = std::expected<T, PairedObservationError>;
template <class T>
using Hosted = std::expected<T, PortfolioHostError>;

}  // namespace tesmir::investment
