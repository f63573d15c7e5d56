#pragma once
// The settlement book: a portfolio's accounting of reserve compartments, claim positions,
// deeds and quotes. Its checks hold what the modelled fields allow: unique ids, every
// reference resolved, each deed's assets in compartments of that asset, fees within their
// lifetime caps, sums within 128 bits and every reserved quote backed by the deed's units
// held for trade. Only the two trade steps run here; no other accounting command has rules
// on this node, and the portfolio host refuses them before they reach the book.
#include <string_view>

#include "investment/errors.hpp"
#include "investment/model.hpp"

namespace tesmir::investment {

struct SettlementReceipt {
  std::uint64_t revision = 0;
  std::string_view operation;
  Id object_id{};
};

class SettlementBook {
 public:
  explicit SettlementBook(AccountingSnapshot snapshot) : state_(std::move(snapshot)) {}

  static std::expected<void, SettlementError> validate(const AccountingSnapshot& s);
  // Lists in their key order: compartments, deeds and quotes by id, positions by owner (an
  // account before a deed, then the id) and compartment.
  static void canonicalize(AccountingSnapshot& s);

  // Runs one command on a copy at `chain_time` for `actor`; the book is replaced only when
  // the copy, one revision on, validates.
  Settled<SettlementReceipt> apply(const Command& command, std::int64_t chain_time, const Id& actor);

  const AccountingSnapshot& snapshot() const { return state_; }
  AccountingSnapshot take() { return std::move(state_); }

 private:
  AccountingSnapshot state_;
};

// The name of an accounting command, as refusals show it.
std::string_view accounting_command_name(const Command& c);

}  // namespace tesmir::investment
