/*
 * Builds block zero in one forward pass. Checks that write nothing come first, then the sealed
 * meta rows, the allocations and role records, then proofs over what was stored, and last the
 * genesis vertex and the flush. A failing step returns at once and nothing here undoes rows
 * already put, so dropping a partial state falls to the caller's atomic bracket. The later steps
 * depend on the earlier ones through the database: the sunset readers and the supply proofs look
 * at stored rows, not at local variables.
 */
#include "genesis/ceremony/apply.hpp"

#include <set>
#include <string>

#include "core/action.hpp"
#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "genesis/ceremony/allocation.hpp"
#include "genesis/ceremony/ceremony_helpers.hpp"
#include "genesis/ceremony/conservation.hpp"
#include "genesis/ceremony/encoders.hpp"
#include "genesis/ceremony/events.hpp"
#include "genesis/ceremony/model_a.hpp"
#include "genesis/ceremony/roles.hpp"
#include "state/db_trees.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::genesis {

namespace {

using state::StateDb;
using state::stores::bytes_of;

using ceremony_helpers::refuse;

// A name passes only if it lacks the Governance prefix, is not on the immune list, is a known verb
// and has not come up earlier in the list. The first offending entry ends the check. Because the
// prefix is tested first, a misspelt `GovernanceFoo` is refused as governance and not as unknown.
// An empty list passes.
Result<void> check_disabled_verbs(const GenesisParams& p) {
  const std::set<std::string_view> known(KNOWN_VERB_NAMES.begin(), KNOWN_VERB_NAMES.end());
  // Holds views and not copies; they point into the strings of `p`, which outlives this call.
  std::set<std::string_view> seen;
  for (const std::string& verb : p.genesis_disabled_verbs) {
    if (verb.starts_with("Governance"))
      return fail(refuse("genesis_disabled_verbs names `" + verb +
                         "`, but Governance* verbs can never be disabled: the verb-disable check in apply_action is "
                         "skipped entirely for them, so this key would be written and never read. Seeding it would make "
                         "the chain look like governance shipped inert when governance is live from block one. Remove "
                         "it."));
    if (std::find(std::begin(VERB_DISABLE_IMMUNE), std::end(VERB_DISABLE_IMMUNE), verb) != std::end(VERB_DISABLE_IMMUNE))
      return fail(refuse("genesis_disabled_verbs names `" + verb +
                         "`, which is on VERB_DISABLE_IMMUNE and can never be disabled: the verb-disable check in "
                         "apply_action is skipped entirely for it, exactly as it is for Governance* names, so this key "
                         "would be written and never read. Worse than inert — the skip removes the reader, so the verb "
                         "ships permanently LIVE and no later GovernanceVerbDisable can switch it off either. Remove "
                         "it."));
    if (!known.contains(verb))
      return fail(refuse("genesis_disabled_verbs names `" + verb +
                         "`, which is not a verb. The disable key is looked up by the exact name `verb_name()` "
                         "returns, so a name that is not in KNOWN_VERB_NAMES writes a key nothing reads — the verb "
                         "ships LIVE and nothing reports it. This is fatal at the ceremony because it is undetectable "
                         "after it."));
    // `second` is false when the name was already in the set, so the refusal falls on the repeat
    // and not on the first mention.
    if (!seen.insert(verb).second)
      return fail(refuse("genesis_disabled_verbs names `" + verb +
                         "` more than once. A duplicate is not meaningful and is a strong sign the list was edited by "
                         "hand against the wrong copy."));
  }
  return {};
}

// Does not hand on a read error: an unreadable tree counts as holding an entry, so apply_genesis
// stops with its "already applied" refusal. Looking at the first entry alone is enough to tell
// empty from not empty.
Result<bool> tree_holds_entry(const StateDb& db, state::Tree t) {
  auto first = db.first(t);
  // A tree whose first entry cannot be read is not known to be empty.
  if (!first) return true;
  return first->has_value();
}

// Callers turn numbers into decimal text first, so a timestamp of 1000 is passed on as the text
// `1000` and not as a binary integer.
Result<void> put_text(StateDb& db, std::string_view key, const std::string& value) {
  return db.put_meta(key, bytes_of(value));
}

// Names the row, the reader that got nothing from it and the decoding that reader expects, so the
// two sides can be compared from the message alone.
TesmirError sunset_unreadable(std::string_view key, std::string_view reader, std::string_view decoding) {
  return TesmirError::GenesisSunsetRowUnreadable(ErrorText(key),
                                                 ErrorText(std::string(reader) + " — " + std::string(decoding)));
}

}  // namespace

// Without a `ceremony_time` the timestamp check is skipped, and no later step looks at it. The ids
// are derived from the keys before any write but are returned only once the flush has succeeded.
Result<GenesisAccountIds> apply_genesis(StateDb& db, const GenesisParams& p, std::optional<Timestamp> ceremony_time) {
  emit(420);

  // 2, 3. Only an empty database receives a genesis.
  auto bound = TESMIR_TRY(db.get_meta("genesis_params_root"));
  if (bound) return fail(refuse("genesis already applied: genesis_params_root committed in meta"));
  // State can exist without a committed params root, so four trees are probed as well. Meta is one
  // of them, so a single row under any key is enough to refuse, and a caller must not put meta
  // rows before this call.
  for (state::Tree t : {state::Tree::accounts, state::Tree::timelocks, state::Tree::vertices, state::Tree::meta}) {
    auto holds = TESMIR_TRY(tree_holds_entry(db, t));
    if (holds) return fail(refuse("genesis already applied: DB contains state (accounts/timelocks/vertices/meta)"));
  }

  // 4. A new chain's timestamp must be the ceremony's moment, within a day.
  if (ceremony_time) {
    const std::int64_t d = p.genesis_timestamp - *ceremony_time;
    // The magnitude is taken in unsigned arithmetic because the lowest 64-bit value has no signed
    // negation that fits. A `d` of -90000 gives a distance of 90000.
    const std::uint64_t distance = d < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(d)
                                         : static_cast<std::uint64_t>(d);
    // The bound is inclusive in both directions: 86400 seconds passes and 86401 is refused.
    if (distance > static_cast<std::uint64_t>(GENESIS_TIMESTAMP_TOLERANCE_SECONDS))
      return fail(refuse("genesis_timestamp validation failed: timestamp " + std::to_string(p.genesis_timestamp) +
                         " is " + std::to_string(distance) + " seconds from ceremony time " +
                         std::to_string(*ceremony_time) + ", exceeds tolerance " +
                         std::to_string(GENESIS_TIMESTAMP_TOLERANCE_SECONDS) +
                         "s. Genesis timestamp must be set to the actual ceremony moment to prevent chain deadlock. "
                         "(See GENESIS_TIMESTAMP_DEADLOCK_ANALYSIS.md)"));
  }

  // 5. The eleven allocation ids.
  const GenesisAccountIds ids{key_account_id(p.public_sale_key), key_account_id(p.treasury_key),
                              key_account_id(p.node_rewards_key), key_account_id(p.humanity_key),
                              key_account_id(p.founder_key),      key_account_id(p.kerta_key),
                              key_account_id(p.quorbel_key),      key_account_id(p.milestone_key),
                              key_account_id(p.reserve_key),      key_account_id(p.faucet_key),
                              key_account_id(p.email_faucet_key)};

  // 6 to 9. Checks that write nothing.
  TESMIR_TRY(check_disabled_verbs(p));
  const u128 total = model_a_total(p);
  // This is only an upper bound. A smaller sum goes on, and the exact match is demanded by
  // prove_supply_conservation once the rows exist.
  if (total > TOTAL_SUPPLY_VELKINS)
    return fail(refuse("Model A allocations (" + to_decimal(total) + ") exceed TOTAL_SUPPLY_VELKINS (" +
                       to_decimal(TOTAL_SUPPLY_VELKINS) + ")"));
  if (!p.customers.empty())
    return fail(refuse("customer count " + std::to_string(p.customers.size()) +
                       " does not match the known-good snapshot count 0. The preserved-customer roster is frozen: "
                       "genesis mints to these 0 addresses and no others. An added allocation is a mint to an address "
                       "nobody audited; a missing allocation silently destroys a real balance. Neither is recoverable "
                       "after the ceremony. Known-good addresses: []"));
  emit(3333, {std::uint64_t{0}, u128{0}});
  // Any non-empty list ends in a refusal; the loop only lets a malformed address be named before
  // the count is. With two locks of which the second has a bad sender, the message is about that
  // sender.
  if (!p.preserved_timelocks.empty()) {
    for (const auto& l : p.preserved_timelocks) {
      if (auto s = AccountId::from_b58(l.sender); !s)
        return fail(refuse("bad preserved-lock sender " + l.sender + ": " + s.error().message()));
      if (auto r = AccountId::from_b58(l.recipient); !r)
        return fail(refuse("bad preserved-lock recipient " + l.recipient + ": " + r.error().message()));
    }
    return fail(refuse("preserved time-lock count " + std::to_string(p.preserved_timelocks.size()) +
                       " does not match the known-good snapshot count 0. The preserved-lock set is frozen: an added "
                       "lock mints value nobody audited, a dropped one destroys a promise that was already made."));
  }
  emit(3419, {std::uint64_t{0}, u128{0}});

  // 10. The sealed sunset rows; sums in signed 64-bit, the day product in 64 bits.
  const std::int64_t ts = p.genesis_timestamp;
  // Zero in the manifest means "use the default", while any other value is taken as an absolute
  // time and not as an offset. With `ts` at 1000000000 and a zero field the row becomes
  // 1157680000.
  const std::int64_t registry_sunset =
      p.governance_registry_sunset_ts != 0 ? p.governance_registry_sunset_ts : ts + DEFAULT_GOVERNANCE_REGISTRY_SUNSET_OFFSET;
  // The day length is widened before the multiplication, so 86400 times 50000 comes out as
  // 4320000000, which 32 bits could not hold.
  const std::int64_t founder_sunset =
      ts + static_cast<std::int64_t>(std::uint64_t{p.chain_time_day_seconds} * p.founder_authority_sunset_days);
  const std::int64_t halt_sunset =
      ts + static_cast<std::int64_t>(std::uint64_t{p.chain_time_day_seconds} * p.halt_authority_sunset_days);
  // These are the first writes, so from here on a failure leaves rows behind.
  TESMIR_TRY(put_text(db, "genesis_timestamp", std::to_string(ts)));
  TESMIR_TRY(put_text(db, "governance_registry_sunset_ts", std::to_string(registry_sunset)));
  TESMIR_TRY(put_text(db, "founder_authority_sunset_at", std::to_string(founder_sunset)));
  TESMIR_TRY(put_text(db, "founder_authority_pubkey", crypto::hex_encode(p.founder_key)));
  TESMIR_TRY(put_text(db, "halt_authority_sunset_at", std::to_string(halt_sunset)));

  // 11. Read back through the engine's own readers: a sunset reader that finds nothing
  // lets the guarded authority act beyond its sunset, so such a chain must not exist.
  auto founder_at = TESMIR_TRY(state::founder_authority_sunset_at(db));
  // TESMIR_TRY has already passed on a read error; an empty optional means the reader ran but got
  // no value from the row just written. Only presence is tested, not equality with
  // `founder_sunset`.
  if (!founder_at)
    return fail(sunset_unreadable("founder_authority_sunset_at", "StateEngine::founder_authority_sunset_at",
                                  state::kSunsetDecoding));
  auto halt_at = TESMIR_TRY(state::halt_authority_sunset_at(db));
  if (!halt_at)
    return fail(sunset_unreadable("halt_authority_sunset_at", "StateEngine::halt_authority_sunset_at",
                                  state::kSunsetDecoding));
  auto founder_key = TESMIR_TRY(state::founder_authority_pubkey(db));
  if (!founder_key)
    return fail(sunset_unreadable("founder_authority_pubkey", "StateEngine::founder_authority_pubkey",
                                  state::kFounderKeyDecoding));
  emit(648, {ts, registry_sunset, founder_sunset, halt_sunset});

  // 13 to 15. The allocation, with the disabled verbs seeded between its two parts.
  TESMIR_TRY(write_allocation_first(db, p));
  // The names were vetted before the first write, so each key is distinct and names a known verb.
  // A verb `Foo` would give the row `verb_disabled:Foo` with the text `1`.
  for (const std::string& verb : p.genesis_disabled_verbs) {
    TESMIR_TRY(put_text(db, "verb_disabled:" + verb, "1"));
    emit(829, {verb});
  }
  TESMIR_TRY(write_allocation_second(db, p));
  // 16. The customer and preserved-lock rosters admitted above are empty: nothing to write.

  // 17 to 19. Role records, the Model A proof, the conservation proofs.
  TESMIR_TRY(write_timelock_summary_counters(db));
  TESMIR_TRY(seed_protocol_membership_sets(db, p));
  TESMIR_TRY(seed_genesis_accounts(db, p));
  TESMIR_TRY(seed_office_relics(db, p));
  // The proofs follow the allocation and role writers because they judge the database as it
  // stands. A new step that stores value has to go above them, or it escapes the check.
  TESMIR_TRY(verify_model_a_supply(db, p));
  TESMIR_TRY(prove_supply_conservation(db));
  TESMIR_TRY(prove_anchor_conservation(db));

  // 20, 21. The genesis vertex, then make every write durable.
  auto tx = TESMIR_TRY(db.write_genesis_vertex(ts));
  emit(1276, {tx.to_hex()});
  TESMIR_TRY(db.flush());
  emit(1282);
  return ids;
}

}  // namespace tesmir::genesis
