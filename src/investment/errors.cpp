// The texts of the investment model's errors, each written once.
#include "investment/errors.hpp"

#include <array>

namespace tesmir::investment {

namespace {

// Indexed by the numeric value of SettlementError::Kind, so entry order must match the
// enumerators: Overflow is 8 and picks the ninth text. A kind inserted in the enum needs its text
// at the same position and a larger array size, or later kinds show the wrong message. Entries
// ending in a space are prefixes that text() completes.
constexpr std::array<std::string_view, 17> kSettlementTexts = {
    "invalid accounting snapshot or command: ",
    "unknown ",
    "duplicate or replayed ",
    "authenticated actor is not authorized for this transition",
    "transition is not permitted from the current state",
    "deadline reached",
    "deed has not matured",
    "insufficient available or held claim units",
    "checked arithmetic overflow",
    "accounting record limit exceeded",
    "admission would consume reserved full-withdrawal capacity",
    "consensus time moved backwards",
    "maker nonce mismatch: expected ",
    "withdrawal generation mismatch: expected ",
    "fee differs from the immutable exact rate or exceeds its lifetime budget",
    "asset is outside the immutable pair or has the wrong position",
    "reserve/claim conservation or reservation reconciliation failed",
};

// Position equals the NoTradeReason value and each string spells its enumerator, so both lists
// must change together.
constexpr std::array<std::string_view, 9> kNoTradeNames = {
    "MissingObservation", "WarmingUp",     "StaleObservation", "Matured",          "BetweenThresholds",
    "TradeInterval",      "SameExecution", "ReusedCandle",     "BelowMinimumSize",
};

// Slot 0 is empty because Kind::Settlement sits there and text() returns the wrapped error's text
// instead; the slot keeps the kinds after it aligned.
constexpr std::array<std::string_view, 8> kStrategyTexts = {
    "",
    "invalid strategy state or input: ",
    "oracle signatures do not satisfy the elected policy",
    "observation sequence is not the next canonical sequence",
    "no strategy-authorized trade: ",
    "quote does not satisfy exact direction, size, fee or price bounds",
    "arithmetic result is outside its unsigned integer domain",
    "canonical encoding failed",
};

constexpr std::array<std::string_view, 5> kPairedTexts = {
    "invalid paired observation: ",
    "source signatures do not satisfy the elected relay policy",
    "paired observation sequence is not next",
    "paired observation arithmetic overflow",
    "paired observation encoding failed",
};

// The two empty slots, 13 and 14, stand for Settlement and Strategy, whose text comes from inner_.
// They keep NotAvailable on slot 15.
constexpr std::array<std::string_view, 16> kHostTexts = {
    "portfolio book already exists",
    "unsupported portfolio request version",
    "portfolio request exceeds its byte limit",
    "portfolio codec failed",
    "portfolio request bytes are not canonical",
    "portfolio identity or strategy domain differs",
    "portfolio consensus time regressed",
    "portfolio revision is exhausted",
    "strategy must be committed with its deed",
    "duplicate portfolio strategy",
    "raw accounting cannot bypass portfolio authorization",
    "unknown portfolio deed or quote",
    "portfolio strategy or state bound exceeded",
    "",
    "",
    "portfolio command ",
};

}  // namespace

// Starts from the bare kind and fills both counters, which text() prints; detail_ stays empty for
// this kind.
SettlementError SettlementError::nonce(std::uint64_t expected, std::uint64_t got) {
  SettlementError e(Kind::Nonce);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}
SettlementError SettlementError::generation(std::uint64_t expected, std::uint64_t got) {
  SettlementError e(Kind::Generation);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

// Takes the fixed text of the kind, then appends what that kind carries: a name or reason, or the
// two counters. nonce(5, 4) gives "maker nonce mismatch: expected 5, got 4".
std::string SettlementError::text() const {
  std::string out(kSettlementTexts[static_cast<std::size_t>(kind_)]);
  switch (kind_) {
    case Kind::Invalid:
    case Kind::Unknown:
    case Kind::Duplicate:
      out += detail_;
      break;
    case Kind::Nonce:
    case Kind::Generation:
      out += std::to_string(expected_) + ", got " + std::to_string(got_);
      break;
    default:
      break;
  }
  return out;
}

std::string_view no_trade_reason_name(NoTradeReason r) { return kNoTradeNames[static_cast<std::size_t>(r)]; }

std::string AnchorStrategyError::text() const {
  switch (kind_) {
    case Kind::Settlement:
      // Passed through without a prefix, so a settlement error reads the same whether or not a
      // strategy error wraps it.
      return settlement_.text();
    case Kind::Invalid:
      return std::string(kStrategyTexts[1]) + reason_;
    case Kind::NoTrade:
      // For WarmingUp this gives "no strategy-authorized trade: WarmingUp".
      return std::string(kStrategyTexts[4]) + std::string(no_trade_reason_name(no_trade_));
    default:
      return std::string(kStrategyTexts[static_cast<std::size_t>(kind_)]);
  }
}

std::string PairedObservationError::text() const {
  std::string out(kPairedTexts[static_cast<std::size_t>(kind_)]);
  // The other kinds are complete as they stand in the table.
  if (kind_ == Kind::Invalid) out += reason_;
  return out;
}

std::string PortfolioHostError::text() const {
  switch (kind_) {
    case Kind::Settlement:
    case Kind::Strategy:
      // inner_ was rendered when the host error was built, so the table is not consulted here.
      return inner_;
    case Kind::NotAvailable:
      return std::string(kHostTexts[static_cast<std::size_t>(kind_)]) + inner_ + " is not available on this node yet";
    default:
      return std::string(kHostTexts[static_cast<std::size_t>(kind_)]);
  }
}

}  // namespace tesmir::investment
