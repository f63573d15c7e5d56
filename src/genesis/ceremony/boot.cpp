/*
 * Decides at start-up between creating a chain and checking a stored one by a single question:
 * does the database have DAG tips? Without tips, the supplied manifest is decoded and
 * fingerprinted, and the fingerprint selects reproducing or minting. With tips, the same list is
 * handed to a check that compares identity, tips and, for a young database, the genesis vertex
 * itself. Both roads report only success or a StartupError, and the identity is fetched from the
 * database afterwards.
 */
#include "genesis/ceremony/boot.hpp"

#include "core/result.hpp"
#include "genesis/ceremony/events.hpp"
#include "genesis/ceremony/mint.hpp"
#include "genesis/ceremony/vertices.hpp"
#include "genesis/manifest.hpp"
#include "genesis/params.hpp"
#include "state/account_leaf.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::genesis {

namespace {

using state::StateDb;

// Both helpers return a bare std::unexpected, which converts to a StartupResult of whatever value
// type the calling function has.
std::unexpected<StartupError> fatal(std::string message) { return std::unexpected(StartupError::plain(std::move(message))); }
std::unexpected<StartupError> over(std::string context, TesmirError cause) {
  return std::unexpected(StartupError::over(std::move(context), std::move(cause)));
}

// How deep the check goes depends on the history. With two or more stored vertices, only the
// identity and the presence of each tip's vertex are tested; a database holding genesis alone must
// also have the right shape and, on the sealed chain, the right account root.
StartupResult<void> check_stored_chain(StateDb& db, const std::optional<json::Value>& supplied,
                                       const std::vector<TxId>& tips) {
  auto id = state::committed_chain_identity(db);
  if (!id) return over("reading committed genesis identity", id.error());
  if (supplied) {
    auto fp = supplied_manifest_fingerprint(*supplied);
    if (!fp) return std::unexpected(StartupError::of(fp.error()));
    if (*fp != *id)
      return fatal("FATAL: supplied genesis manifesto fingerprint " + hex_root(*fp) + " does not match committed " +
                   hex_root(*id));
  } else {
    log_line(kBootTarget, LogLevel::Warn, "no --genesis-params supplied; relying on the stored chain identity");
  }

  // Asking for two vertices is enough to tell genesis alone from a longer history without loading
  // the graph.
  auto stored = first_stored_vertices(db, 2);
  if (!stored) return over("reading stored genesis/history boundary", stored.error());
  if (stored->empty()) return fatal("FATAL: DAG tips exist without stored vertices");
  for (const TxId& tip : tips) {
    auto v = db.get_vertex(tip);
    if (!v) return over("reading stored DAG tip", v.error());
    // `!v` above is a failed read, while `!*v` is a read that worked and found nothing.
    if (!*v) return fatal("FATAL: DAG tip has no stored vertex");
  }
  if (stored->size() == 1) {
    const dag::Vertex& genesis = stored->front();
    if (!genesis.transaction.parents.empty())
      return fatal("FATAL: singleton stored vertex is not genesis; its parent history is missing");
    if (tips.size() != 1 || tips.front() != genesis.id()) return fatal("FATAL: genesis-only database has inconsistent tips");
    // A genesis vertex that carries no params root passes; only one that is present and different
    // is refused.
    if (genesis.genesis_params_root && *genesis.genesis_params_root != *id)
      return fatal("FATAL: genesis vertex and metadata name different chains");
    // The expected account root is a built-in constant for the sealed chain only, and it describes
    // the accounts at genesis, so it can be compared only while no later vertex is stored.
    if (hex_root(*id) == SEALED_GENESIS_PARAMS_ROOT_HEX) {
      auto accounts = db.iter_all_accounts();
      if (!accounts) return over("reading existing genesis accounts", accounts.error());
      if (hex_root(state::account_state_root(*accounts)) != SEALED_GENESIS_STATE_ROOT_HEX)
        return fatal(
            "FATAL: existing genesis-only state does not reproduce the sealed account root; preserve this datadir for "
            "verification");
    }
  }
  log_line(kBootTarget, LogLevel::Warn,
           "existing database identity checked without reinitialization; historical genesis validation provenance "
           "remains unverified (no automatic migration or repair)");
  log_line(kBootTarget, LogLevel::Info, "existing genesis identity checked", {{"genesis_params_root", hex_root(*id)}});
  return {};
}

// Emptiness is tested before the manifest, so a half-initialized database is reported as such even
// when no manifest was supplied either.
StartupResult<void> create_genesis(StateDb& db, const std::optional<json::Value>& supplied, const Clock& clock) {
  auto empty = db.genesis_target_is_empty();
  if (!empty) return over("checking empty genesis target", empty.error());
  if (!*empty)
    return fatal(
        "FATAL: database has state but no DAG tips; incomplete or inconsistent initialization. Preserve this datadir "
        "for verification; refusing to reapply genesis");
  if (!supplied)
    return fatal(
        "FATAL: no --genesis-params file provided; genesis_params_root and chain_domain are uncommitted. Pass "
        "--genesis-params <path> for a fresh database");
  auto params = GenesisParams::read_from_value(*supplied);
  if (!params)
    return std::unexpected(StartupError::over_text("decoding supplied genesis parameters", params.error()));
  auto fp = supplied_manifest_fingerprint(*supplied);
  if (!fp) return std::unexpected(StartupError::of(fp.error()));
  // The comparison is between texts, so the constant must have exactly the form hex_root prints.
  // Only the minting road receives the clock.
  if (hex_root(*fp) == SEALED_GENESIS_PARAMS_ROOT_HEX) {
    if (auto r = reproduce_genesis(db, *supplied, *params); !r) return over("reproducing sealed genesis", r.error());
  } else {
    if (auto r = mint_genesis(db, *supplied, *params, clock); !r) return over("minting and committing genesis", r.error());
  }
  return {};
}

}  // namespace

// A manifest without the algorithm field is not refused here and goes straight to
// compute_params_root.
Result<Bytes32> supplied_manifest_fingerprint(const json::Value& supplied) {
  if (const json::Value* algo = supplied.find("params_root_hash_algorithm");
      algo != nullptr && algo->is_string() && algo->as_string() != PARAMS_ROOT_HASH_ALGORITHM)
    return fail(TesmirError::GenesisManifestInvalid(ErrorText(
        "manifest names params-root hash algorithm `" + algo->as_string() + "`; this binary implements only `" +
        std::string(PARAMS_ROOT_HASH_ALGORITHM) +
        "`. This is the migration path working: a binary that cannot compute the root the document describes must "
        "REFUSE rather than compute a different one.")));
  return compute_params_root(supplied);
}

StartupResult<Bytes32> genesis_boot(StateDb& db, const std::optional<json::Value>& supplied, const Clock& clock) {
  auto tips = db.get_dag_tips();
  if (!tips) return over("reading genesis startup tips", tips.error());
  if (tips->empty()) {
    TESMIR_TRY(create_genesis(db, supplied, clock));
  } else {
    TESMIR_TRY(check_stored_chain(db, supplied, *tips));
  }
  // Reading the identity again also catches a creation that reported success but left no readable
  // identity behind.
  auto id = state::committed_chain_identity(db);
  if (!id) return over("reading initialized genesis identity", id.error());
  return *id;
}

}  // namespace tesmir::genesis
