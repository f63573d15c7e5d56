#pragma once
// What the four relic families share: the signer-key gate, the reads of a relic that refuse
// an absent or finished one, the encumbrance test, the one custody move every change of
// holder goes through, the pending-offer test, the epoch day and the INFO events. Included
// only by the relic families and their tests.
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/result.hpp"
#include "state/engine/verb.hpp"
#include "state/records/relics/relic.hpp"

namespace tesmir::engine {

// The transaction must carry sender_public_key, and the key must act for the sender's
// authority (AuthPolicyViolation, AuthGroupNotFound).
Result<void> relic_signer_gate(const VerbCtx& c);

// The stored relic, or RelicNotFound with its id in hex.
Result<records::RelicRecord> stored_relic(const state::StateDb& db, const Bytes32& relic_id);
// The same, refusing a relic that is not Live with RelicNotLive.
Result<records::RelicRecord> get_live_relic(const state::StateDb& db, const Bytes32& relic_id);

bool relic_is_live(const records::RelicRecord& relic);

// In this order: a pledge (RelicPledged), a deployment (RelicDeployed), an assembly holding it
// (RelicAssemblyLocked), an open sale listing (RelicSaleExists).
Result<void> check_relic_unencumbered(const state::StateDb& db, const records::RelicRecord& relic);

// Hands the relic (and, for an assembly, every component) to `new_holder`: each record is
// stored with the new holder, then the entry under the former holder is removed when the
// holder text changed. `relic` is left as stored.
Result<void> move_relic_custody(const VerbCtx& c, records::RelicRecord& relic, const AccountId& new_holder);

// Whether the relic has a Pending offer: the index, or the whole tree on an engine switched
// to its reference walks.
Result<bool> relic_offer_pending(const VerbCtx& c, const Bytes32& relic_id);

// Whole days of 86,400 seconds since meta "genesis_timestamp"; 0 before it. Fails only with
// the store.
Result<std::uint64_t> relic_epoch_day(const state::StateDb& db, std::int64_t t);

// The relic verbs compare holder, minter and recipient texts with the sender's Base58 text.
std::string sender_text(const VerbCtx& c);

// INFO "{event}" with the named hex id, target tesmir_state::engine.
void log_relic_event(std::string_view event, std::string_view field, const Bytes32& id);

}  // namespace tesmir::engine
