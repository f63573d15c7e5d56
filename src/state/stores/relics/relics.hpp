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
//   relic_offer_pending     relic id → the ids of its Pending offers (32 bytes each,
//                           ascending), present exactly while it has one, so "has this
//                           relic a pending offer" is one point read
//
// and, in the meta tree, a relic's sale listings ("relic_sale/v1/"), its one open listing
// ("relic_sale_open/v1/"), the custody records of sales and seizures ("relic_custody/v1/")
// and each minter's count ("relic_mint_count:").
#include <optional>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/relics/relic.hpp"
#include "state/records/relics/relic_offer.hpp"
#include "state/records/relics/relic_sale.hpp"
#include "state/records/relics/relic_vow.hpp"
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
// Whether the relic has a Pending offer (also one whose `expires_at` has passed): one point
// read in relic_offer_pending once that index is built, the walk below until then.
Result<bool> has_pending_relic_offer(const StateDb& db, const Bytes32& relic_id);
// The same answer from every value of `relic_offers` (unreadable rows passed over): the
// reference the index is checked against.
Result<bool> has_pending_relic_offer_walk(const StateDb& db, const Bytes32& relic_id);
// Every Pending offer in key order; unreadable rows are passed over, a store failure fails
// the listing.
Result<std::vector<records::RelicOfferRecord>> pending_relic_offers(const StateDb& db);

// ---- life-cycle steps of one relic
// Claims a new relic's id: the record is journaled and inserted only while the key is absent
// (RelicDuplicate with the id in hex otherwise). The indexes are left to put_relic.
Result<void> claim_relic_id(StateDb& db, const records::RelicRecord& relic);
// One compare-and-set on the stored record: a Live relic becomes Melted (Expired) at `at`,
// everything else unchanged, written straight into `relics` (the indexes follow at the
// compaction). False when the record is no longer Live. A missing key or a value that does
// not decode is a Storage error: such a row could never be settled.
Result<bool> melt_relic_status(StateDb& db, const Bytes32& relic_id, std::uint64_t at);
Result<bool> expire_relic_status(StateDb& db, const Bytes32& relic_id, std::uint64_t at);
// An Expired or Melted relic becomes its terminal stub: the former holder's index entry is
// removed, then the stub is stored (which drops its expiry entry). Any other status, or no
// record, is left alone.
Result<void> compact_relic(StateDb& db, const Bytes32& relic_id, std::uint64_t at, bool was_melted);
// Removes one entry of relic_expiry_index by its whole key (the expiry sweep drops the entries
// filed at time 0, which never expire).
Result<void> remove_relic_expiry_entry(StateDb& db, ByteView key);
// Adds 1 to "relic_mint_count:" + minter (decimal text; absent or unreadable counts as 0).
Result<void> bump_relic_mint_count(StateDb& db, std::string_view minter);

// ---- sale listings
// A record whose `sale_id` differs from the key it is stored under is a Storage error.
Result<std::optional<records::RelicSaleRecord>> get_relic_sale(const StateDb& db, const Bytes32& sale_id);
Result<void> put_relic_sale(StateDb& db, const records::RelicSaleRecord& sale);
// Whether the relic has an open listing; an index entry that is not 32 bytes, names no
// record, or names one that is not this relic's open listing is a Storage error.
Result<bool> relic_has_open_sale(const StateDb& db, const Bytes32& relic_id);
// RelicSaleNotFound for a listing that is not Open; Storage when its index entry is not
// exactly its own id.
Result<void> check_open_sale_index(const StateDb& db, const records::RelicSaleRecord& sale);

// ---- custody records: written once per sale or seizure ("relic custody record already
// exists" for a key that is present); `relic` is the record as now held.
Result<void> put_relic_custody_record(StateDb& db, const TxId& tx_id, std::uint64_t action_index,
                                      const records::RelicRecord& relic, std::string_view previous_holder,
                                      std::uint64_t at, std::string_view reason);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_relic);
TESMIR_JOURNALED_WRITE(&tesmir::state::unindex_relic_holder);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_relic_vow);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_relic_offer);
TESMIR_JOURNALED_WRITE(&tesmir::state::unfile_relic_offer);
TESMIR_JOURNALED_WRITE(&tesmir::state::claim_relic_id);
TESMIR_JOURNALED_WRITE(&tesmir::state::melt_relic_status);
TESMIR_JOURNALED_WRITE(&tesmir::state::expire_relic_status);
TESMIR_JOURNALED_WRITE(&tesmir::state::compact_relic);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_relic_expiry_entry);
TESMIR_JOURNALED_WRITE(&tesmir::state::bump_relic_mint_count);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_relic_sale);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_relic_custody_record);
// The due scan raises the index floor it reads from, through the journal.
TESMIR_JOURNALED_WRITE(&tesmir::state::relic_offers_due);
