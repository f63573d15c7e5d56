/*
 * Turns the named groups, accounts and relics of the genesis parameters into stored records, and
 * sums live timelocks into the accounts at their two ends. Ids are hashes of the names, so one
 * seeder refers to what another writes by recomputing the id, and cross references are checked
 * against the parameters rather than the database. That lets the three seeders run in any order,
 * while the lock summary needs the accounts it updates to be stored already. The seeders refuse an
 * id that is already taken, and an error returns at once without undoing the writes made before
 * it.
 */
#include "genesis/ceremony/roles.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "crypto/blake3.hpp"
#include "genesis/ceremony/allocation.hpp"
#include "genesis/ceremony/ceremony_helpers.hpp"
#include "genesis/ceremony/events.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/relics/relic.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::genesis {

namespace {

using state::StateDb;

using ceremony_helpers::refuse;

// The kind is part of the hashed text, so a group and an account that share a name still get
// different ids. Changing the prefix, a separator or the version suffix moves every id derived
// here and breaks the links between records that rely on recomputing them.
Bytes32 role_derived_id(std::string_view kind, std::string_view name) {
  return crypto::blake3("tesmir:" + std::string(kind) + ":" + std::string(name) + ":v1");
}

// Running sums for one account in both of its roles. An account that sends some locks and receives
// others has a single entry, and a new map entry starts from these zeros.
struct LockSummary {
  u128 incoming_total = 0;
  std::uint32_t incoming_count = 0;
  std::uint32_t outgoing_count = 0;
  u128 outgoing_total = 0;
};

}  // namespace

Bytes32 genesis_group_id(std::string_view name) { return role_derived_id("group", name); }
// The id is a hash of the role name, not of a public key, so it does not reveal who controls the
// account. Control comes from the auth policy that seed_genesis_accounts stores with it.
AccountId genesis_role_account_id(std::string_view name) { return AccountId{role_derived_id("account", name)}; }
Bytes32 genesis_relic_id(std::string_view name) { return role_derived_id("relic", name); }

// Works in two passes: add up the live locks per account, then write the sums. With a lock of 50
// from A to B and one of 30 from B to A, A ends with one incoming lock of 30 and one outgoing of
// 50, and B with the reverse. Accounts that are no endpoint of a live lock are not touched.
Result<void> write_timelock_summary_counters(StateDb& db) {
  auto locks = TESMIR_TRY(state::iter_all_timelocks(db));
  // Ordered by the account id's bytes; every counted lock is applied before any account is
  // written back.
  std::map<AccountId, LockSummary> summaries;
  std::uint64_t counted = 0;
  for (const auto& lock : locks) {
    // Finished locks are left out of the sums but still count towards locks_total in the closing
    // log line, so locks_counted may be the lower of the two.
    if (records::is_terminal(lock.status)) continue;
    ++counted;
    LockSummary& in = summaries[lock.recipient_account_id];
    // Tested before the increment, because an unsigned 32-bit counter at 4,294,967,295 would wrap
    // to 0 without any error.
    if (in.incoming_count == std::numeric_limits<std::uint32_t>::max())
      return fail(refuse("genesis: incoming_locks_count overflow on " + lock.recipient_account_id.to_b58()));
    ++in.incoming_count;
    auto it = checked_add(in.incoming_total, lock.amount);
    if (!it) return fail(refuse("genesis: total_locked_incoming_velkins overflow on " + lock.recipient_account_id.to_b58()));
    in.incoming_total = *it;
    // When sender and recipient are the same account, this is the same entry as the one above, and
    // the lock counts on both sides of it. The earlier reference stays valid in any case, since
    // inserting into a std::map does not move its elements.
    LockSummary& out = summaries[lock.sender];
    if (out.outgoing_count == std::numeric_limits<std::uint32_t>::max())
      return fail(refuse("genesis: outgoing_locks_count overflow on " + lock.sender.to_b58()));
    ++out.outgoing_count;
    auto ot = checked_add(out.outgoing_total, lock.amount);
    if (!ot) return fail(refuse("genesis: total_locked_outgoing_velkins overflow on " + lock.sender.to_b58()));
    out.outgoing_total = *ot;
  }
  // Counts endpoints, not locks: one lock between two different missing accounts adds two.
  std::uint64_t orphaned = 0;
  for (const auto& [id, s] : summaries) {
    auto account = TESMIR_TRY(db.get_account(id));
    if (!account) {
      ++orphaned;
      log_line(kGenesisTarget, LogLevel::Warn,
               "genesis: timelock endpoint has no account — its locks are not reflected in any leaf and remain "
               "uncommitted by state_root",
               {{"endpoint", id.to_b58()}});
      continue;
    }
    records::Account a = std::move(*account);
    // The sums replace the stored values instead of being added to them, so a second run over the
    // same locks gives the same counters.
    a.incoming_locks_count = s.incoming_count;
    a.outgoing_locks_count = s.outgoing_count;
    a.total_locked_incoming_velkins = s.incoming_total;
    a.total_locked_outgoing_velkins = s.outgoing_total;
    if (auto w = db.put_account(a); !w) return w;
  }
  // Every orphan is one entry of the map, so the subtraction for accounts_updated cannot go below
  // zero.
  log_line(kGenesisTarget, LogLevel::Info, "genesis: timelock summary counters written — locks now reach state_root",
           {{"locks_counted", counted},
            {"locks_total", static_cast<std::uint64_t>(locks.size())},
            {"accounts_updated", static_cast<std::uint64_t>(summaries.size() - orphaned)},
            {"orphaned_endpoints", orphaned}});
  return {};
}

// Stores one group per manifest entry, with the founder's key as its sole member. Two entries with
// the same name derive the same id and so compete for one record.
Result<void> seed_protocol_membership_sets(StateDb& db, const GenesisParams& p) {
  for (const GenesisGroup& g : p.genesis_groups) {
    const Bytes32 id = genesis_group_id(g.name);
    // The result is taken apart by hand so that a failed read can be reported with the set's name
    // and id. The three outcomes are a read error, a record already there, and nothing stored, and
    // the last alone goes on to write.
    auto stored = state::get_group(db, id);
    if (!stored)
      return fail(TesmirError::Other(ErrorText(
          "genesis: protocol membership set '" + g.name + "' (" + hex_root(id) +
          ") EXISTS ON THIS DATABASE AND WILL NOT DECODE: " + stored.error().message() +
          ". The most likely cause is a record written before `GroupRecord.dissolvable` existed. That field is "
          "REQUIRED — the default that would once have supplied it was withdrawn on 2026-09-02, and it never worked on "
          "this codec in any case, because the stored-record decoder answers a short buffer with an "
          "unexpected-end-of-input error before any default could be consulted. A group that does not say whether it "
          "may ever be dissolved is not a group this genesis will adopt, and it is named here rather than left to a "
          "storage error that names nothing.")));
    if (*stored)
      return fail(TesmirError::Other(ErrorText(
          "genesis: protocol membership set '" + g.name + "' (" + hex_root(id) +
          ") already exists — refusing to overwrite. Genesis has run before on this database, or the id was claimed by "
          "someone else; either way the existing record is not this function's to discard.")));
    records::GroupRecord set;
    set.group_id = id;
    set.owner_pubkey = {};
    // Holds the derived group id, which covers the prefix, kind and version as well, not a hash of
    // the bare name.
    set.name_hash = id;
    set.members = {p.founder_key};
    // Must agree with the members list above. Both thresholds below are 1, so the single bootstrap
    // member can meet them alone.
    set.member_count = 1;
    set.created_at = static_cast<std::uint64_t>(p.genesis_timestamp);
    set.status = records::GroupStatus::Active;
    set.spend_threshold = 1;
    set.admin_threshold = 1;
    set.last_active_epoch = 0;
    set.dissolvable = g.dissolvable;
    if (auto w = state::put_group(db, set); !w) return w;
    log_line(kGenesisTarget, LogLevel::Info,
             "genesis: protocol membership set seeded (bootstrap member: founder, removable)",
             {{"group_id", hex_root(id)}, {"set", g.name}});
  }
  return {};
}

// Resolves the authority of each role first, then checks that the id is free, then writes. A role
// whose authority cannot be resolved therefore stores nothing, though roles earlier in the list
// have been written by then.
Result<void> seed_genesis_accounts(StateDb& db, const GenesisParams& p) {
  for (const GenesisAccount& role : p.genesis_accounts) {
    const AccountId id = genesis_role_account_id(role.name);
    AuthPolicy policy;
    const std::string& authority = role.authority.name;
    if (role.authority.kind == GenesisAccountAuthority::Kind::GenesisGroup) {
      // Only the manifest's own list decides, not what happens to be stored.
      const bool declared = std::any_of(p.genesis_groups.begin(), p.genesis_groups.end(),
                                        [&](const GenesisGroup& g) { return g.name == authority; });
      if (!declared)
        return fail(refuse("genesis: role account '" + role.name + "' is founded under group `" + authority +
                           "`, which `genesis_groups` does not found. Its authority would resolve to AuthGroupNotFound "
                           "on every transaction, forever."));
      // Recomputes the id under which seed_protocol_membership_sets stores the group, so the
      // policy points at the right record whichever of the two seeders runs first.
      policy = auth_policy::Group{genesis_group_id(authority)};
    } else {
      // The name is matched exactly, and a new authority key needs its own branch here to select
      // the key it stands for.
      if (authority != "founder_key")
        return fail(refuse("genesis: role account '" + role.name + "' names authority key `" + authority +
                           "`, which this binary does not resolve. The register may name only manifest keys this seeder "
                           "knows; a key it cannot resolve would leave the account founded under an authority nobody "
                           "holds. Add the name to `seed_genesis_accounts` deliberately, or correct the document."));
      if (p.founder_key.empty())
        return fail(refuse("genesis: role account '" + role.name + "' names authority key `" + authority +
                           "`, which is EMPTY in this manifest. An empty public key is the shape a key takes when it "
                           "was never minted; an account founded under it reads as SingleSig while no signature can "
                           "ever satisfy it."));
      policy = auth_policy::SingleSig{p.founder_key};
    }
    auto existing = TESMIR_TRY(db.get_account(id));
    if (existing)
      return fail(refuse("genesis: role account '" + role.name + "' (" + id.to_b58() +
                         ") already exists — refusing to overwrite. Genesis has run before on this database, or the id "
                         "was claimed by something else; either way the existing account is not this function's to "
                         "discard, and overwriting it would zero whatever balance it holds."));
    // Built from an empty key argument and a zero balance; the id and the policy are then set by
    // hand, since both follow from the role entry.
    records::Account a = genesis_account({}, 0, p.genesis_timestamp);
    a.account_id = id;
    a.auth_policy = std::move(policy);
    if (auto w = db.put_account(a); !w) return w;
    log_line(kGenesisTarget, LogLevel::Info, "genesis: role account founded (balance 0)",
             {{"account", id.to_b58()}, {"role", role.name}});
  }
  return {};
}

// Checks the holder, then derives and bounds the expiry, then checks that the id is free, and
// writes last.
Result<void> seed_office_relics(StateDb& db, const GenesisParams& p) {
  for (const GenesisRelic& r : p.genesis_relics) {
    const Bytes32 id = genesis_relic_id(r.name);
    const bool declared = std::any_of(p.genesis_accounts.begin(), p.genesis_accounts.end(),
                                      [&](const GenesisAccount& a) { return a.name == r.holder_account; });
    if (!declared)
      return fail(refuse("genesis: relic '" + r.name + "' names holder role `" + r.holder_account +
                         "`, which `genesis_accounts` does not found. Its holder would resolve to an address no account "
                         "backs, and every sender comparison against it would fail — permanently, and without naming "
                         "a cause. Add the role to `genesis_accounts`, or correct the document."));
    // The relic stores its holder as base58 text, so this must be the same rendering that later
    // comparisons use.
    const std::string holder = genesis_role_account_id(r.holder_account).to_b58();
    const std::int64_t ts = p.genesis_timestamp;
    const std::string ts_text = std::to_string(ts);
    const std::string max_text = std::to_string(p.relic_max_expiry_seconds);
    // Has to come before the cast below: -1 would become 18,446,744,073,709,551,615.
    if (ts < 0)
      return fail(refuse("genesis: relic '" + r.name + "' cannot derive an expiry from genesis_timestamp " + ts_text +
                         ", which is negative. A relic's timestamps are unsigned and a plain conversion to unsigned "
                         "would turn this into a far-future expiry rather than a refusal."));
    const std::uint64_t start = static_cast<std::uint64_t>(ts);
    // Compares against the room left above start, because adding first could wrap. With start 10
    // and a maximum lifetime 5 below the u64 limit, the room is the limit minus 10, so the result
    // is clamped.
    const std::uint64_t expiry = p.relic_max_expiry_seconds > std::numeric_limits<std::uint64_t>::max() - start
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : start + p.relic_max_expiry_seconds;
    // Also refuses a sum that lands exactly on the limit, as it cannot be told from a clamped one.
    if (expiry == std::numeric_limits<std::uint64_t>::max())
      return fail(refuse("genesis: relic '" + r.name + "' derives expiry_at as genesis_timestamp " + ts_text +
                         " + relic_max_expiry_seconds " + max_text +
                         ", which SATURATES u64. The stored expiry would be u64::MAX rather than the ceiling this "
                         "manifest states, so the relic's expiry and the document would disagree."));
    // With clamped values gone, this is reached when relic_max_expiry_seconds is 0. The floor test
    // below would refuse that too, but with a less exact reason.
    if (expiry <= start)
      return fail(refuse("genesis: relic '" + r.name + "' derives expiry_at " + std::to_string(expiry) +
                         ", which is not after genesis_timestamp " + ts_text + " — relic_max_expiry_seconds is " +
                         max_text +
                         ". The relic would be swept expired by the first block and compacted to a stub whose holder "
                         "is the empty string, which no sender can ever match."));
    // The addition cannot overflow, since start came from a non-negative signed 64-bit value. For
    // start 1,700,000,000 the lowest accepted expiry is 4,855,781,600.
    if (expiry < start + OFFICE_RELIC_EXPIRY_FLOOR_SECONDS)
      return fail(refuse("genesis: relic '" + r.name + "' derives expiry_at " + std::to_string(expiry) +
                         ", which is less than genesis_timestamp " + ts_text + " + " +
                         std::to_string(OFFICE_RELIC_EXPIRY_FLOOR_SECONDS) +
                         " (one hundred years and one day). The office relic must outlive the century it is authored "
                         "for; past its expiry the sweep compacts it to a stub whose holder is the empty string, which "
                         "no sender can ever match."));
    auto existing = TESMIR_TRY(state::get_relic(db, id));
    if (existing)
      return fail(refuse("genesis: relic '" + r.name + "' (" + hex_root(id) +
                         ") already exists — refusing to overwrite. Genesis has run before on this database, or the id "
                         "was claimed by something else; either way the existing relic is not this function's to "
                         "discard."));
    records::RelicRecord relic;
    relic.relic_id = id;
    // Minter and holder are the same role account, so the relic starts out in the hands of its own
    // issuer.
    relic.minter = holder;
    relic.holder = holder;
    relic.backing = relic_backing::Unbacked{};
    relic.denomination = "";
    relic.expiry_at = expiry;
    relic.status = records::relic_status::Live{};
    // The same start from which the expiry was derived, so the stored lifetime is exactly
    // relic_max_expiry_seconds.
    relic.minted_at = start;
    relic.tx_id = "";
    relic.sealed = true;
    relic.expiry_payee = ExpiryPayee::Gift;
    relic.transfer_policy = RelicTransferPolicy::Locked;
    relic.revocable = false;
    relic.mutation_count = 0;
    relic.last_mutation_epoch = 0;
    relic.mutation_chain_hash = Bytes32{};
    relic.media = {};
    relic.media_chain_hash = Bytes32{};
    relic.on_expiry_policy = on_expiry_policy::PayHolder{};
    if (auto w = state::put_relic(db, relic); !w) return w;
    log_line(kGenesisTarget, LogLevel::Info, "genesis: office relic authored (sealed, Locked, non-revocable, unbacked)",
             {{"relic", hex_root(id)}, {"role", r.name}, {"holder", holder}, {"expiry_at", expiry}});
  }
  return {};
}

}  // namespace tesmir::genesis
