/*
 * Stores credit facility records as binary rows of one tree, through a typed id store that pairs
 * the tree with its codec.
 */
#include "state/stores/loans/credit_facilities.hpp"

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::TreeSpec;
using Facilities = IdStore<TreeSpec<Tree::credit_facilities, BinaryCodec<records::CreditFacilityRecord>>>;
}  // namespace

Result<std::optional<records::CreditFacilityRecord>> get_credit_facility(const StateDb& db,
                                                                         const Bytes32& facility_id) {
  return Facilities::get(db, facility_id);
}
Result<void> put_credit_facility(StateDb& db, const records::CreditFacilityRecord& facility) {
  // The key is taken from the record itself, so a row cannot be filed under an id other than its
  // own.
  return Facilities::put(db, facility.facility_id, facility);
}

}  // namespace tesmir::state
