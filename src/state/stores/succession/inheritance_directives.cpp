/*
 * Keeps each directive in one tree under its owner's raw account bytes, so the read, the write and
 * the removal all address the same row.
 */
#include "state/stores/succession/inheritance_directives.hpp"

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::TreeSpec;
using Directives = IdStore<TreeSpec<Tree::inheritance_directives, BinaryCodec<records::InheritanceDirective>>>;
}  // namespace

Result<std::optional<records::InheritanceDirective>> get_inheritance_directive(const StateDb& db,
                                                                               const AccountId& owner) {
  return Directives::get(db, owner.bytes);
}
Result<void> put_inheritance_directive(StateDb& db, const records::InheritanceDirective& directive) {
  // The key is taken from the record itself, so a directive cannot be filed under an account other
  // than its own owner.
  return Directives::put(db, directive.owner.bytes, directive);
}
Result<void> remove_inheritance_directive(StateDb& db, const AccountId& owner) {
  return Directives::remove(db, owner.bytes);
}

}  // namespace tesmir::state
