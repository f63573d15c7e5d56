#pragma once
// The investment model's records: a portfolio book (identity, revision, clock, its accounting
// and one anchor strategy per deed) as it is stored and digested. Only the fields the
// strategy, feed and book rules read are modelled; the accounting's nonce and withdrawal
// records keep no shape of their own here, and a book that holds any is refused.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/actions/deeds.hpp"
#include "core/json/value.hpp"
#include "investment/market_forms.hpp"

namespace tesmir::investment {

using ::tesmir::AssetRule;
using ::tesmir::DeedTerms;
using ::tesmir::Leg;
using ::tesmir::ObservationBatch;
using ::tesmir::PortfolioCommand;
using ::tesmir::PortfolioId;
using ::tesmir::PortfolioRequest;
using ::tesmir::SignedObservationBatch;
using ::tesmir::SizeRule;
using ::tesmir::StrategyTerms;

// The portfolio's state of one deed's anchor strategy.
struct StrategySnapshot {
  StrategyTerms terms;
  std::uint64_t next_batch_sequence = 0;
  std::uint64_t samples_seen = 0;
  std::optional<Candle> last_candle;
  std::vector<Change> recent_changes;
  u128 average_gain_scaled = 0;
  u128 average_loss_scaled = 0;
  Id history_hash{};
  std::optional<Id> observation_hash;
  std::optional<std::int64_t> last_trade_at;
  std::optional<Id> last_trade_execution_id;
  std::optional<std::int64_t> last_trade_candle;
  TESMIR_FIELDS(StrategySnapshot, terms, next_batch_sequence, samples_seen, last_candle, recent_changes,
                average_gain_scaled, average_loss_scaled, history_hash, observation_hash, last_trade_at,
                last_trade_execution_id, last_trade_candle)
};

struct ReserveCompartment {
  Id id{};
  AssetId asset;
  TESMIR_FIELDS(ReserveCompartment, id, asset)
};

namespace claim_owner {
struct Account {
  Id id{};
  TESMIR_TRANSPARENT(Account, id)
};
struct Deed {
  Id id{};
  TESMIR_TRANSPARENT(Deed, id)
};
}  // namespace claim_owner
using ClaimOwner = std::variant<claim_owner::Account, claim_owner::Deed>;

// One owner's claim units in one compartment.
struct Position {
  ClaimOwner owner;
  Id compartment_id{};
  u128 available = 0;
  u128 trade_held = 0;
  u128 withdrawal_held = 0;
  TESMIR_FIELDS(Position, owner, compartment_id, available, trade_held, withdrawal_held)
};

// A quote's state; every state after Open carries the chain time it was entered.
namespace quote_status {
struct Open {
  TESMIR_FIELDS(Open)
};
struct Reserved {
  std::int64_t at = 0;
  TESMIR_TRANSPARENT(Reserved, at)
};
struct Settled {
  std::int64_t at = 0;
  TESMIR_TRANSPARENT(Settled, at)
};
struct Cancelled {
  std::int64_t at = 0;
  TESMIR_TRANSPARENT(Cancelled, at)
};
struct Expired {
  std::int64_t at = 0;
  TESMIR_TRANSPARENT(Expired, at)
};
}  // namespace quote_status
using QuoteStatus = std::variant<quote_status::Open, quote_status::Reserved, quote_status::Settled,
                                 quote_status::Cancelled, quote_status::Expired>;

// A maker's offer to trade against a deed: what each side gives, and the deed's fee.
struct Quote {
  Id id{};
  Id maker{};
  std::uint64_t maker_nonce = 0;
  Id deed_id{};
  Leg maker_gives;
  Leg deed_gives;
  u128 fee_units = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  QuoteStatus status;
  TESMIR_FIELDS(Quote, id, maker, maker_nonce, deed_id, maker_gives, deed_gives, fee_units, created_at, expires_at,
                status)
};

// `fees_paid` follows the order of the terms' two asset rules.
struct Deed {
  Id id{};
  Id funder{};
  std::int64_t created_at = 0;
  DeedTerms terms;
  std::array<u128, 2> fees_paid{};
  TESMIR_FIELDS(Deed, id, funder, created_at, terms, fees_paid)
};

struct AccountingSnapshot {
  std::uint64_t revision = 0;
  std::int64_t chain_time = 0;
  std::vector<ReserveCompartment> compartments;
  std::vector<Position> positions;
  std::vector<Deed> deeds;
  std::vector<json::Value> maker_nonces;
  std::vector<Quote> quotes;
  std::vector<json::Value> withdrawals;
  TESMIR_FIELDS(AccountingSnapshot, revision, chain_time, compartments, positions, deeds, maker_nonces, quotes,
                withdrawals)
};

struct PortfolioSnapshot {
  PortfolioId identity;
  std::uint64_t revision = 0;
  std::int64_t chain_time = 0;
  std::optional<Id> last_execution_id;
  AccountingSnapshot accounting;
  std::vector<StrategySnapshot> strategies;
  TESMIR_FIELDS(PortfolioSnapshot, identity, revision, chain_time, last_execution_id, accounting, strategies)
};

// The stored envelope of a book.
struct PortfolioRecord {
  std::uint16_t version = 0;
  PortfolioSnapshot portfolio;
  TESMIR_FIELDS(PortfolioRecord, version, portfolio)
};

inline bool owned_by_deed(const Position& p, const Id& deed) {
  const auto* d = std::get_if<claim_owner::Deed>(&p.owner);
  return d && d->id == deed;
}

}  // namespace tesmir::investment
