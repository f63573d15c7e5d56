/*
 * Binds the storage_storer_enrollments tree to a typed store keyed by 32-byte ids: enrolment is
 * tested by looking for the key, and a put passes the record through LaidCodec under the key
 * given.
 */
#include "state/stores/verifiers/storer_enrollments.hpp"

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::IdStore;
using stores::LaidCodec;
using stores::TreeSpec;
using StorerEnrollments = IdStore<TreeSpec<Tree::storage_storer_enrollments, LaidCodec<records::StorerEnrollment>>>;
}  // namespace

Result<bool> is_storer_enrolled(const StateDb& db, const Bytes32& id) { return StorerEnrollments::contains(db, id); }
Result<void> put_storage_storer_enrollment(StateDb& db, const Bytes32& key, const records::StorerEnrollment& e) {
  return StorerEnrollments::put(db, key, e);
}

}  // namespace tesmir::state
