#pragma once
// The relic stores, every write journaled first:
//
//   relics                  relic id → the RelicRecord as compact JSON
//   relic_holder_index      holder text ‖ ":" ‖ relic id → relic id; ":" is no Base58
//                           character, so one holder's keys are exactly one prefix
//   relic_expiry_index      expiry as 8 big-endian bytes ‖ relic id → empty, so the sweep
//                           meets relics in expiry order
//   relic_vows              relic id ‖ keeper → the keeper's vow
//   relic_vow_keeper_index  keeper ‖ relic id → empty
//   relic_offers            offer id → a standing offer to pass a relic on, as JSON
#include <optional>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/records/relic.hpp"
#include "state/records/relic_offer.hpp"
#include "state/records/relic_vow.hpp"
#include "state/stores/due_index.hpp"

namespace tesmir::state {

// The one lookup of a relic by id. A store failure is returned as the store gives it (a
// Storage error); a stored value that does not read as a relic is a Storage error with the
// JSON reader's text and, where it has one, its position — never an absent relic.
Result<std::optional<records::RelicRecord>> get_relic(const StateDb& db, const Bytes32& relic_id);
// Writes the record and brings both indexes in step with it; entries under a former holder
// or a former expiry are the caller's to remove.
Result<void> put_relic(StateDb& db, const records::RelicRecord& relic);
Result<void> unindex_relic_holder(StateDb& db, std::string_view holder, const Bytes32& relic_id);
Result<std::vector<records::RelicRecord>> relics_by_holder(const StateDb& db, std::string_view holder);

// One vow per (relic, keeper): the row under relic id ‖ keeper and an empty index row under
// keeper ‖ relic id.
Result<void> put_relic_vow(StateDb& db, const records::RelicVowRecord& vow);
Result<std::optional<records::RelicVowRecord>> get_relic_vow(const StateDb& db, const Bytes32& relic_id,
                                                             const AccountId& keeper);

// Also keeps the offer filed under its `expires_at` while it is Pending (relic_offer_due).
Result<void> put_relic_offer(StateDb& db, const records::RelicOfferRecord& offer);
// The offers filed at or before `now`, in key order; builds the index first on a database
// written before it existed.
Result<std::vector<DueEntry>> relic_offers_due(StateDb& db, std::uint64_t now);
Result<StoredRow<records::RelicOfferRecord>> read_relic_offer_row(const StateDb& db, const Bytes32& offer_id);
// Every Pending offer that decodes, in key order; a store failure is an error.
Result<std::vector<records::RelicOfferRecord>> walk_pending_relic_offers(const StateDb& db);
Result<void> unfile_relic_offer(StateDb& db, std::uint64_t expires_at, const Bytes32& offer_id);
// A stored offer that is not a valid record is refused with a Storage error.
Result<std::optional<records::RelicOfferRecord>> get_relic_offer(const StateDb& db, const Bytes32& offer_id);
// Whether the relic has a Pending offer; unreadable rows are passed over.
Result<bool> iter_relic_offers(const StateDb& db, const Bytes32& relic_id);
// Every Pending offer in key order; unreadable rows are passed over, a store failure fails
// the listing.
Result<std::vector<records::RelicOfferRecord>> pending_relic_offers(const StateDb& db);

}  // namespace tesmir::state
