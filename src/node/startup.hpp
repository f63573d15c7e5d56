#pragma once
// The ledger's start-up inside the main task: the announcement and outbound posture, the
// advisory version check, the supplied genesis manifest, the data directory and the state
// database, genesis boot and the chain identity, the sealed admission bands, the boot
// supply check, the maker's X25519 key, the engine, the account migration and the state
// root. Each step logs, warns and goes on, or ends start-up with its error.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/refusals/refused_transactions.hpp"
#include "core/types.hpp"
#include "node/cli.hpp"
#include "node/error_report.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

class LedgerEngine;
struct BootPass;

// A leading "~" component replaced by HOME, or by USERPROFILE when HOME is unset or not
// UTF-8; the path unchanged otherwise.
std::filesystem::path home_dir(const std::filesystem::path& p, const EnvLookup& env);

// Creates the directory and every missing parent owner-only (0700); an existing directory
// is accepted, with a warning when other users may read it.
std::expected<void, NodeError> create_private_dir(const std::filesystem::path& dir);
// The same without the warning; the error is the operating system's text.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// The process that holds the state database's lock on `dir`, when another one does (pid 0 when
// the lock does not say which).
std::optional<pid_t> data_dir_holder(const std::filesystem::path& dir);
// The sentence a second node on a held data directory ends with.
std::string held_data_dir_text(const std::filesystem::path& dir, pid_t holder);

struct Ledger {
  std::filesystem::path data_dir;
  std::shared_ptr<state::StateDb> db;
  Bytes32 genesis_params_root{};
  std::uint32_t future_skew_seconds = 300;
  std::shared_ptr<LedgerEngine> engine;
  // The transactions the apply loop refused, as the status reads answer them.
  std::shared_ptr<RefusedTransactions> refused = std::make_shared<RefusedTransactions>();
  // Start-up's one walk of the state, until the steps after it have taken what they need.
  std::shared_ptr<BootPass> boot_pass;
};

// The environment variable that sets how many distinct account rows may be written before the
// apply loop saves the account tree again (what a start after a kill re-reads at most); unset,
// the store's own bound. Anything but a whole number from 1 up is refused.
inline constexpr const char* kAccountTreeSaveRowsEnv = "TESMIR_ACCOUNT_TREE_KEEP_ROWS";
std::expected<std::optional<std::size_t>, NodeError> account_tree_save_rows(const EnvLookup& env);

// The state database's block cache, in MiB: the environment variable, else the member of the
// node-operational settings document (the file the sweep intervals are read from, chosen the
// same way), else the store's default. A value that is there must be a whole number of MiB
// from 1 up, or start-up ends; a file that cannot be read or is not a JSON object gives none,
// with a warning naming the file and why. The size chosen, and where from, is logged.
inline constexpr const char* kStoreCacheMibEnv = "TESMIR_STORE_CACHE_MIB";
inline constexpr std::string_view kStoreCacheMibKey = "store_cache_mib";
std::expected<std::size_t, NodeError> store_cache_bytes(const Args& args, const EnvLookup& env);

// An operator's size in whole MiB from `least` up, as the block cache's is read: the
// environment variable, else the member `key` of the node-operational settings document, else
// none. A value that is there but out of range ends start-up; a file that gives none is named
// in a warning that begins with `setting`. Where it came from: the variable's or member's name,
// and the file's path for the member.
struct MibSetting {
  std::uint64_t mib = 0;
  std::string_view from;
  std::optional<std::string> path;
};
std::expected<std::optional<MibSetting>, NodeError> operator_mib_setting(const Args& args, const EnvLookup& env,
                                                                          const char* env_name, std::string_view key,
                                                                          std::uint64_t least,
                                                                          std::string_view setting);

// `opened` sees the state database right after it opens, before any step reads it (a caller
// that watches the store's reads from the first).
std::expected<Ledger, NodeError> start_ledger(const Args& args, const EnvLookup& env,
                                              const std::function<void(state::StateDb&)>& opened = {});

// The maker's X25519 key step on its own (the environment value, or nothing when unset).
std::expected<void, NodeError> import_maker_x25519_key(state::StateDb& db, const char* env_value);

// The stored state root, or the computed one stored when none is.
void settle_state_root(state::StateDb& db);

// Builds the state root's in-memory account tree and meta text and takes the supply totals
// (those of the boot pass, when start-up kept it), so that the first transaction after a start
// costs what every later one does; a build of the tree is announced and logged as it goes. A
// failure is logged and left to the first transaction to meet.
void warm_apply_caches(Ledger& ledger);

// The start's look at the index of stored vertices by depth: built when it is not, and built
// again, with one line, when it misses a stored tip (a binary without it wrote the store).
void build_vertex_depth_index(state::StateDb& db);

}  // namespace tesmir::node
