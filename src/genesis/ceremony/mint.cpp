/*
 * Creates a genesis in an empty database, either as a new chain or as a rebuild of the sealed one.
 * Both paths finish every check on the manifest and the database before opening the atomic
 * bracket, so those failures return directly. Once it is open, the state application runs first
 * and the manifest commit second, because the latter needs genesis vertices to stamp. A failure
 * between opening and commit goes through roll_back, while a failed commit is returned as it is.
 */
#include "genesis/ceremony/mint.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "genesis/ceremony/apply.hpp"
#include "genesis/ceremony/ceremony_helpers.hpp"
#include "genesis/ceremony/events.hpp"
#include "genesis/ceremony/manifesto.hpp"
#include "genesis/manifest.hpp"
#include "genesis/validate.hpp"
#include "state/account_leaf.hpp"
#include "state/engine/refusals.hpp"
#include "state/records/account.hpp"

namespace tesmir::genesis {

namespace {

using state::StateDb;

using ceremony_helpers::refuse;

Result<void> require_empty(StateDb& db) {
  auto empty = TESMIR_TRY(db.genesis_target_is_empty());
  if (!empty) return fail(refuse("genesis already applied: initialization requires every database tree to be empty"));
  return {};
}

// Flushing is switched on only after the bracket has opened, so a failed begin leaves the setting
// untouched.
Result<void> open_bracket(StateDb& db) {
  if (auto b = db.begin_atomic(); !b) return b;
  db.set_flush_each_undo_entry(true);
  return {};
}

// Undoes the bracket and hands back what caused it; a failed rollback names both faults.
TesmirError roll_back(StateDb& db, TesmirError cause) {
  if (auto r = db.rollback_atomic(); !r)
    return TesmirError::RollbackFailed(ErrorText(cause.message()), ErrorText(r.error().message()));
  // Reached only after a successful rollback; when the rollback fails, the flush setting stays on.
  db.set_flush_each_undo_entry(false);
  return cause;
}

// A failed commit is not rolled back: whether the genesis reached the disk is uncertain, and
// the recovery of the next open settles the bracket from its durable journal.
Result<void> commit(StateDb& db) {
  if (auto c = db.commit_atomic(); !c)
    return fail(TesmirError::Storage(
        engine::refusal_message<engine::Refusal::GenesisCommitUncertain>(c.error().message())));
  db.set_flush_each_undo_entry(false);
  return {};
}

// Hashes the accounts as read back from the database, not the parameters they came from. `count`
// is set before hashing, so the caller can quote it when the roots differ.
Result<Bytes32> rebuilt_account_root(const StateDb& db, std::size_t& count) {
  auto accounts = TESMIR_TRY(db.iter_all_accounts());
  count = accounts.size();
  return state::account_state_root(accounts);
}

}  // namespace

// Aborts instead of returning an error, since its input is a constant of the build.
// reproduce_genesis calls it first, so a malformed constant stops the program before the database
// is touched.
Bytes32 sealed_root_bytes(std::string_view hex) {
  auto b = crypto::hex_decode_array<32>(hex);
  if (!b || hex.size() != 64) {
    std::fprintf(stderr, "sealed root constant must be 64 hex chars\n");
    std::abort();
  }
  return *b;
}

Result<void> mint_genesis(StateDb& db, const json::Value& manifest, const GenesisParams& params, const Clock& clock) {
  auto now = clock.unix_seconds();
  if (!now) return fail(refuse("failed to get current time: " + now.error()));
  if (auto v = validate_manifest(manifest); !v) return v;
  if (auto k = require_startup_sealed_keys(manifest); !k) return k;
  // Only success or failure matters here; `params` itself goes on unchanged to apply_genesis.
  if (auto d = derive_genesis_params(params, manifest); !d) return d;
  if (auto e = require_empty(db); !e) return e;
  if (auto b = open_bracket(db); !b) return b;

  // From here until commit, an error must pass through roll_back, or the bracket would stay open
  // with a partial genesis in it.
  auto applied = apply_genesis(db, params, *now);
  if (!applied) return fail(roll_back(db, std::move(applied.error())));
  auto root = commit_genesis_manifesto(db, manifest);
  if (!root) return fail(roll_back(db, std::move(root.error())));
  return commit(db);
}

Result<void> reproduce_genesis(StateDb& db, const json::Value& manifest, const GenesisParams& params) {
  const Bytes32 sealed_params_root = sealed_root_bytes(SEALED_GENESIS_PARAMS_ROOT_HEX);
  const Bytes32 sealed_state_root = sealed_root_bytes(SEALED_GENESIS_STATE_ROOT_HEX);
  if (auto v = validate_manifest(manifest); !v) return v;
  if (auto k = require_startup_sealed_keys(manifest); !k) return k;
  if (auto d = derive_genesis_params(params, manifest); !d) return d;
  // Comparing the fingerprint first turns away another chain's manifest before any write, with no
  // rollback needed.
  const Bytes32 fingerprint = compute_params_root(manifest);
  if (fingerprint != sealed_params_root)
    return fail(refuse("genesis reproduction failed: manifest fingerprints to " + hex_root(fingerprint) +
                       " but the sealed chain's genesis_params_root is " + hex_root(sealed_params_root) +
                       ". This manifest describes a different chain."));
  emit(378);
  if (auto e = require_empty(db); !e) return e;
  if (auto b = open_bracket(db); !b) return b;

  // No ceremony time exists on this path, so std::nullopt stands where mint_genesis passes the
  // clock's value.
  auto applied = apply_genesis(db, params, std::nullopt);
  if (!applied) return fail(roll_back(db, std::move(applied.error())));
  auto root = commit_genesis_manifesto(db, manifest);
  if (!root) return fail(roll_back(db, std::move(root.error())));
  // Checks the root that was actually returned, because commit_genesis_manifesto can hand back a
  // stored identity instead of computing one.
  if (*root != sealed_params_root)
    return fail(roll_back(db, refuse("genesis reproduction changed the expected manifest fingerprint")));
  std::size_t count = 0;
  // Runs before the commit, while a mismatch can still be rolled back.
  auto state_root = rebuilt_account_root(db, count);
  if (!state_root) return fail(roll_back(db, std::move(state_root.error())));
  if (*state_root != sealed_state_root)
    return fail(roll_back(db, refuse("genesis reproduction failed: rebuilt state hashes to " + hex_root(*state_root) +
                                     " but the sealed chain's state_root is " + hex_root(sealed_state_root) + " (" +
                                     std::to_string(count) +
                                     " accounts rebuilt). This node did NOT reproduce the sealed state.")));
  if (auto c = commit(db); !c) return c;
  // Emitted after the commit succeeded, so the event never reports a reproduction that was undone.
  emit(402, {hex_root(*root), hex_root(sealed_state_root)});
  return {};
}

}  // namespace tesmir::genesis
