#pragma once
// A committed investment portfolio book in the meta tree, under
// "investment_portfolio:v1:{chain hex}:{book hex}", as the canonical JSON record of its
// snapshot. The anchor portfolio verbs write it inside their bracket; the reader accepts only
// a record the writer can produce (bounded, of this format, of this book, canonical, valid),
// and a stored value that fails any of that is a storage fault, never a missing book.
#include <cstdint>
#include <expected>

#include "core/types.hpp"
#include "investment/model.hpp"
#include "state/settlement_barrier.hpp"

namespace tesmir::state {

class StateDb;

struct CommittedPortfolio {
  investment::PortfolioSnapshot snapshot;
  Bytes32 digest{};  // over the stored record bytes
  std::uint64_t revision = 0;
};

// The book of `id`, "settlement book is missing" when none is stored, "storage failed: " and
// the store's text when the read fails, or "storage failed: committed portfolio cannot be
// validated: " and the record's fault.
std::expected<CommittedPortfolio, SettlementHostError> load_committed_portfolio(const StateDb& db,
                                                                                const investment::PortfolioId& id);

}  // namespace tesmir::state
