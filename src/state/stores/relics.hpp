#pragma once
// Relic stores outside the relic record itself: keepers' vows (with their index by keeper)
// and standing offers to pass a relic on.
#include <vector>

#include "state/db.hpp"
#include "state/records/relic_offer.hpp"
#include "state/records/relic_vow.hpp"

namespace tesmir::state {

// One vow per (relic, keeper): the row under relic id ‖ keeper and an empty index row under
// keeper ‖ relic id, each journaled before it is written.
Result<void> put_relic_vow(StateDb& db, const records::RelicVowRecord& vow);
Result<std::optional<records::RelicVowRecord>> get_relic_vow(const StateDb& db, const Bytes32& relic_id,
                                                             const AccountId& keeper);

Result<void> put_relic_offer(StateDb& db, const records::RelicOfferRecord& offer);
// A stored offer that is not a valid record is refused with a Storage error.
Result<std::optional<records::RelicOfferRecord>> get_relic_offer(const StateDb& db, const Bytes32& offer_id);
// Whether the relic has a Pending offer; unreadable rows are passed over.
Result<bool> iter_relic_offers(const StateDb& db, const Bytes32& relic_id);
// Every Pending offer in key order; never fails.
std::vector<records::RelicOfferRecord> pending_relic_offers(const StateDb& db);

}  // namespace tesmir::state
