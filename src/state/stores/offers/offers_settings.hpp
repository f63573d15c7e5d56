#pragma once
// Offers and protected sends: binding offers and their reveals, receive-consent offers and
// Type-K pending sends (position-bearing).
#include <optional>
#include <utility>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/offers/offers.hpp"
#include "state/stores/due_index.hpp"

namespace tesmir::state {

Result<std::optional<records::BindingOfferRecord>> get_binding_offer(const StateDb& db, const Bytes32& offer_id);
Result<void> put_binding_offer(StateDb& db, const records::BindingOfferRecord& offer);

// Read with the record's own reader, which requires the value to carry its key.
Result<std::optional<records::TypeKRecord>> get_type_k_pending_send(const StateDb& db, const Bytes32& id);
// Under the position writer: journal, insert, position index; the senders' index of pending
// sends (stores/offers/type_k_senders.hpp) moves with the row.
Result<void> put_type_k_pending_send(StateDb& db, const records::TypeKRecord& record);
// Every Pending record in key order; the first key, order or value that is wrong refuses
// the whole walk (nothing is skipped).
Result<std::vector<records::TypeKRecord>> load_type_k_pending_sends(const StateDb& db);

Result<std::optional<records::OfferRecord>> get_receive_consent_offer(const StateDb& db, const Bytes32& offer_id);
// Also keeps the two indexes of the offer in step: a Pending offer is filed under its
// `expires_at` (receive_consent_offer_due) and, when its succession marker is stored, under
// its sender (succession_offer_senders); an offer that leaves Pending leaves both.
Result<void> put_receive_consent_offer(StateDb& db, const records::OfferRecord& offer);
// Every Pending offer in key order; undecodable rows are passed over, a store failure fails
// the listing.
Result<std::vector<records::OfferRecord>> pending_receive_consent_offers(const StateDb& db);
// The offer under `id` as a sweep reads it (see StoredRow).
Result<StoredRow<records::OfferRecord>> read_receive_consent_offer_row(const StateDb& db, const Bytes32& offer_id);
// Every Pending offer that decodes, in key order; a store failure is an error.
Result<std::vector<records::OfferRecord>> walk_pending_receive_consent_offers(const StateDb& db);
// The ids filed under `expires_at` at or before `now` (as due entries), and the ids filed
// under `sender`, in key order. Either builds its index first on a database written before
// it existed.
Result<std::vector<DueEntry>> receive_consent_offers_due(StateDb& db, std::uint64_t now);
Result<std::vector<Bytes32>> succession_offers_of(StateDb& db, const AccountId& sender);
// Drops the index entries of an offer that a sweep found gone, ended or moved.
Result<void> unfile_receive_consent_offer(StateDb& db, std::uint64_t expires_at, const Bytes32& offer_id);
Result<void> unfile_succession_offer(StateDb& db, const AccountId& sender, const Bytes32& offer_id);

// One revealed amount per revealing party, under offer id ‖ party id.
Result<void> put_binding_offer_reveal(StateDb& db, const Bytes32& offer_id, const Bytes32& party, Balance amount);
// The offer's reveals ordered by party id; keys other than 64 bytes and values shorter than
// 16 bytes are passed over (bytes after the first 16 of a value are ignored).
Result<std::vector<std::pair<Bytes32, Balance>>> scan_binding_offer_reveals(const StateDb& db,
                                                                            const Bytes32& offer_id);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_binding_offer);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_type_k_pending_send);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_receive_consent_offer);
TESMIR_JOURNALED_WRITE(&tesmir::state::unfile_receive_consent_offer);
TESMIR_JOURNALED_WRITE(&tesmir::state::unfile_succession_offer);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_binding_offer_reveal);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_type_k_pending_send);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_receive_consent_offer);
TESMIR_STAGED_KIND_READ(&tesmir::state::load_type_k_pending_sends);
TESMIR_STAGED_KIND_READ(&tesmir::state::pending_receive_consent_offers);
TESMIR_STAGED_KIND_READ(&tesmir::state::read_receive_consent_offer_row);
TESMIR_STAGED_KIND_READ(&tesmir::state::walk_pending_receive_consent_offers);
// The due and succession reads build their filings on first use, through the journal.
TESMIR_JOURNALED_WRITE(&tesmir::state::receive_consent_offers_due);
TESMIR_JOURNALED_WRITE(&tesmir::state::succession_offers_of);
