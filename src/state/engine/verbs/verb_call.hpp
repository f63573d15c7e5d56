#pragma once
// What a verb handler reads of its action's place in the transaction.
#include "core/transaction_record.hpp"
#include "state/engine/verb_table.hpp"
#include "state/engine/verbs/transfer.hpp"

namespace tesmir::engine {

inline VerbSite site_of(const VerbCall& call) {
  return VerbSite{call.tx_id, static_cast<std::uint32_t>(call.action_index), call.chain_time, call.chain_now,
                  &call.tx.sender_public_key};
}

}  // namespace tesmir::engine
