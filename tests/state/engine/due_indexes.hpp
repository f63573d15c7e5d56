#pragma once
// The due indexes kept outside the state root, and the stored records without them: a world
// that reads its indexes and one that walks the whole trees must hold the same records, while
// only the first keeps the indexes.
#include <cstddef>
#include <utility>

#include "genesis/ceremony_fixture.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"

namespace tesmir::engine::testing {

inline bool is_due_index_tree(std::size_t t) {
  using state::Tree;
  for (Tree i : {Tree::receive_consent_offer_due, Tree::succession_offer_senders, Tree::relic_offer_due,
                 Tree::type_k_setting_due, Tree::governance_schedule_index, Tree::relic_offer_pending,
                 Tree::loan_rescission_due, Tree::timelock_due, Tree::executor_withdrawal_due,
                 Tree::executor_withdrawal_submitted, Tree::timelock_by_account, Tree::type_k_by_sender,
                 Tree::instrument_due, Tree::commons_proposal_due, Tree::email_claim_hash_index,
                 Tree::scheduled_promise_due, Tree::personhood_by_accreditation,
                 Tree::scoped_attestation_by_subject, Tree::scoped_attestation_by_accreditation,
                   Tree::friendly_loan_due, Tree::seat_lock_due, Tree::due_parking})
    if (static_cast<std::size_t>(i) == t) return true;
  return false;
}

// Everything stored but the due indexes.
inline genesis::testing::TreeDump records_but_indexes(const state::StateDb& db) {
  genesis::testing::TreeDump out;
  for (auto& row : genesis::testing::dump(db))
    if (!is_due_index_tree(std::get<0>(row))) out.push_back(std::move(row));
  return out;
}

}  // namespace tesmir::engine::testing
