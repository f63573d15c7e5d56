#include "node/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "crypto/encoding.hpp"
#include "genesis/ceremony/boot.hpp"
#include "node/disk_watch.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/outbound.hpp"
#include "node/text.hpp"
#include "node/version_check.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/stores/admission_bands.hpp"
#include "state/stores/offers/type_k_senders.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "state/store_texts.hpp"
#include "state/stores/applied_nonces.hpp"
#include "state/stores/vertex_depths.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

std::string bytes_hex(std::span<const std::uint8_t> b) { return crypto::hex_encode(b); }

std::expected<json::Value, NodeError> read_supplied_manifest(const std::filesystem::path& path) {
  const std::string shown = path.native();
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(NodeError::caused("reading supplied --genesis-params " + shown, bytes.error()));
  auto v = json::parse(*bytes);
  if (!v) return std::unexpected(NodeError::caused("parsing supplied --genesis-params " + shown, v.error().to_string()));
  return std::move(*v);
}

}  // namespace

std::filesystem::path home_dir(const std::filesystem::path& p, const EnvLookup& env) {
  auto it = p.begin();
  if (it == p.end() || it->native() != "~") return p;
  std::optional<std::string> home;
  if (const char* h = env("HOME"); h != nullptr && is_valid_utf8(h)) home = h;
  else if (const char* u = env("USERPROFILE"); u != nullptr) home = u;
  if (!home) return p;
  std::filesystem::path out(*home);
  for (++it; it != p.end(); ++it) out /= *it;
  return out;
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(std::string(std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

std::expected<void, NodeError> create_private_dir(const std::filesystem::path& dir) {
  const std::string shown = dir.native();
  if (auto made = create_private_dirs(dir); !made) return std::unexpected(NodeError::caused("creating data dir " + shown, made.error()));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0077) != 0)
    log::event(Level::Warn, log::kNode,
               "data directory is accessible to other users; restrict it to its owner (chmod 700)",
               {Field("data_dir", shown), Field("mode", fmt::format("{:04o}", st.st_mode & 07777))});
  return {};
}

std::optional<pid_t> data_dir_holder(const std::filesystem::path& dir) {
  // The store's lock is a POSIX record lock on LOCK. The probe only asks who holds it; it must
  // take nothing, since closing any descriptor of that file drops every lock this process has
  // on it.
  const int fd = ::open((dir / "LOCK").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int r = ::fcntl(fd, F_GETLK, &probe);
  ::close(fd);
  if (r != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  return probe.l_pid > 0 ? probe.l_pid : 0;
}

std::string held_data_dir_text(const std::filesystem::path& dir, pid_t holder) {
  const std::string who = holder > 0 ? fmt::format("another running node (pid {})", holder) : "another running node";
  return fmt::format("the data directory {} is held by {}: only one node at a time can use a data directory; stop "
                     "that node, or give this one another --data-dir",
                     dir.native(), who);
}

std::expected<void, NodeError> import_maker_x25519_key(state::StateDb& db, const char* env_value) {
  std::string text;
  if (env_value != nullptr && is_valid_utf8(env_value)) text = env_value;
  constexpr std::string_view key = "kerta_x25519_pubkey";
  auto stored = db.get_meta(key);
  if (!stored) {
    log::event(Level::Warn, log::kNode, "failed to check kerta_x25519_pubkey", {Field("error", stored.error().message())});
    return {};
  }
  if (!text.empty()) {
    if (*stored) {
      std::string_view have(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
      if (have == text) return {};
    }
    auto w = db.put_meta(key, state::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!w) return std::unexpected(NodeError::caused("failed to store kerta_x25519_pubkey", w.error().message()));
    log::event(Level::Info, log::kNode, "stored KERTA X25519 public key from the environment", {Field("pubkey", text)});
    return {};
  }
  if (!*stored) return {};
  if (auto r = db.remove_meta(key); !r) {
    log::event(Level::Warn, log::kNode, "failed to delete kerta_x25519_pubkey", {Field("error", r.error().message())});
    return {};
  }
  log::event(Level::Info, log::kNode,
             "KERTA_X25519_PUBKEY is unset; DELETED the stored kerta_x25519_pubkey so no imported value is served to "
             "wallets");
  return {};
}

void settle_state_root(state::StateDb& db) {
  if (auto stored = db.get_meta("latest_state_root"); stored && *stored && (*stored)->size() == 32) {
    log::event(Level::Info, log::kNode, "existing state root found", {Field("state_root", bytes_hex(**stored))});
    return;
  }
  auto root = db.compute_state_root();
  if (!root) {
    log::event(Level::Warn, log::kNode, "failed to compute state root on startup", {Field("error", root.error().message())});
    return;
  }
  if (auto w = db.put_meta("latest_state_root", *root); !w) {
    log::event(Level::Warn, log::kNode, "failed to persist startup state root", {Field("error", w.error().message())});
    return;
  }
  log::event(Level::Info, log::kNode, "state root computed on startup (accounts joined with the enforced-meta digest)",
             {Field("state_root", bytes_hex(*root))});
}

namespace {
// Builds the index `name` with `ensure`, saying how long it took, or why it could not.
void build_index_at_start(state::StateDb& db, std::string_view name, Result<void> (*ensure)(state::StateDb&)) {
  const auto start = std::chrono::steady_clock::now();
  if (auto b = ensure(db); !b) {
    log::event(Level::Warn, log::kNode, fmt::format("failed to build the {} at start-up", name),
               {Field("error", b.error().message())});
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::event(Level::Info, log::kNode, fmt::format("{} built", name),
             {Field("elapsed_ms", static_cast<std::uint64_t>(ms.count()))});
}

// A store written before the account index of time locks (or its sent-lock figures) existed
// files its locks once, here, before anything else writes: outside a bracket, so the build
// holds no journal however many locks there are. Should it fail, the first lock write builds it inside its bracket.
void build_lock_account_index(state::StateDb& db) {
  auto built = state::lock_account_index_built(db);
  auto figures = state::sent_lock_figures_built(db);
  if (built && *built && figures && *figures) return;
  build_index_at_start(db, "time-lock account index", &state::ensure_lock_account_index);
}

// The same for the senders' index of pending Type-K sends.
void build_type_k_sender_index(state::StateDb& db) {
  if (auto built = state::type_k_sender_index_built(db); built && *built) return;
  if (auto b = state::ensure_type_k_sender_index(db); !b) {
    log::event(Level::Warn, log::kNode, "failed to build the Type-K sender index at start-up",
               {Field("error", b.error().message())});
    return;
  }
  log::event(Level::Info, log::kNode, "Type-K sender index built");
}

// The index of applied transactions by sender and nonce, built where missing: it names what a
// refused spend of a used nonce conflicts with: until it is built a refusal names nothing.
void build_applied_nonce_index(state::StateDb& db) {
  if (auto built = state::applied_nonces_built(db); built && *built) return;
  build_index_at_start(db, "applied nonce index", &state::ensure_applied_nonces);
}
}  // namespace

// The same for the index of stored vertices by depth, which a peer's back-fill answer reads:
// until it is built every answer walks the history it sends, and is counted. A built index is
// checked against the stored tips: a binary without it that wrote the store meanwhile (a
// roll-back) left its vertices out, and the index is built again, with one line.
void build_vertex_depth_index(state::StateDb& db) {
  auto built = state::vertex_depths_count(db);
  if (!built || !*built) {
    build_index_at_start(db, "vertex depth index", &state::ensure_vertex_depths);
    return;
  }
  const auto covers = state::vertex_depths_cover_tips(db);
  if (!covers) {
    log::event(Level::Warn, log::kNode, "failed to check the vertex depth index at start-up",
               {Field("error", covers.error().message())});
    return;
  }
  if (*covers) return;
  const auto start = std::chrono::steady_clock::now();
  const auto filed = state::rebuild_vertex_depths(db);
  if (!filed) {
    log::event(Level::Warn, log::kNode, "the vertex depth index misses stored tips and could not be built again",
               {Field("error", filed.error().message())});
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::event(Level::Info, log::kNode,
             "the vertex depth index missed stored tips (vertices written by a binary without it): built again",
             {Field("was", static_cast<unsigned long long>(**built)),
              Field("vertices", static_cast<unsigned long long>(*filed)),
              Field("elapsed_ms", static_cast<std::uint64_t>(ms.count()))});
}

void warm_apply_caches(Ledger& ledger) {
  constexpr std::uint64_t kEvery = 100'000;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t accounts = 0, next_line = kEvery;
  // Without a saved tree (a store from before trees were saved, or one whose tree does not
  // read back) the build reads every account again:
  // said before it starts, so that a long build is never a silent one.
  if (!ledger.db->took_saved_account_tree())
    log::event(Level::Info, log::kNode, "rebuilding the account state tree: none is kept");
  const std::size_t reread = ledger.db->took_saved_account_tree() ? ledger.db->account_rows_marked_since_save() : 0;
  auto built = ledger.db->warm_state_root([&](std::uint64_t read) {
    accounts = read;
    if (read < next_line) return;
    next_line = read + kEvery;
    log::event(Level::Info, log::kNode, "building the account state tree", {Field("accounts_read", read)});
  });
  if (!built) {
    log::event(Level::Warn, log::kNode, "failed to build the state root caches at start-up",
               {Field("error", built.error().message())});
    return;
  }
  // A tree built from every account is saved at once, so that a kill from here on does not
  // cost the next start this build again.
  if (!ledger.db->took_saved_account_tree()) {
    if (auto saved = ledger.db->save_account_tree_for_restart(); !saved)
      log::event(Level::Warn, log::kNode, "failed to keep the account state tree", {Field("error", saved.error().message())});
  }
  if (ledger.engine) {
    engine::StateEngine& e = state_engine(*ledger.engine);
    // The totals come from start-up's one walk, the boot supply check's; a start without it
    // walks here, outside the apply path.
    std::expected<void, std::string> taken;
    if (!e.incremental_supply) taken = {};
    else if (ledger.boot_pass) taken = adopt_boot_supply(*ledger.engine, *ledger.boot_pass);
    else if (auto p = e.supply_tracker.prime(*ledger.db); !p) taken = std::unexpected(p.error().message());
    if (!taken)
      log::event(Level::Warn, log::kNode, "failed to take the supply totals at start-up", {Field("error", taken.error())});
  }
  ledger.boot_pass.reset();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // With a saved tree taken up: the save it came from and the rows written since, re-read.
  const auto saved_epoch = ledger.db->saved_account_tree_epoch();
  log::event(Level::Info, log::kNode, "state root caches ready",
             {Field("accounts_read", accounts), Field("kept_tree", ledger.db->took_saved_account_tree()),
              Field("kept_epoch", static_cast<unsigned long long>(saved_epoch.value_or(0))),
              Field("rows_reread", static_cast<unsigned long long>(reread)),
              Field("elapsed_ms", static_cast<std::uint64_t>(ms.count()))});
}

std::expected<std::optional<std::size_t>, NodeError> account_tree_save_rows(const EnvLookup& env) {
  const char* v = env(kAccountTreeSaveRowsEnv);
  if (v == nullptr) return std::nullopt;
  const std::string_view text(v);
  std::size_t rows = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rows);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || rows == 0)
    return std::unexpected(NodeError::caused(std::string("reading ") + kAccountTreeSaveRowsEnv,
                                             "expected a whole number of account rows from 1 up, got \"" +
                                                 std::string(text) + "\""));
  return rows;
}

std::expected<std::optional<MibSetting>, NodeError> operator_mib_setting(const Args& args, const EnvLookup& env,
                                                                          const char* env_name, std::string_view key,
                                                                          std::uint64_t least,
                                                                          std::string_view setting) {
  // Whole MiB, and few enough that their bytes fit the address space.
  constexpr std::uint64_t kMostMib = std::numeric_limits<std::size_t>::max() >> 20;
  const auto refused = [least](std::string from, std::string got) {
    return std::unexpected(NodeError::caused("reading " + from, "expected a whole number of MiB from " +
                                                                    std::to_string(least) + " to " +
                                                                    std::to_string(kMostMib) + ", got " + got));
  };
  if (const char* v = env(env_name)) {
    const std::string_view text(v);
    std::uint64_t mib = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mib);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || mib < least || mib > kMostMib)
      return refused(env_name, "\"" + std::string(text) + "\"");
    return MibSetting{mib, env_name, std::nullopt};
  }
  const std::optional<std::filesystem::path>& source = args.node_operational ? args.node_operational : args.genesis_params;
  if (!source) return std::nullopt;
  // A file that cannot be read, or holds no JSON object, sets nothing and the start goes on,
  // as for the file's other readers; the operator is told which file and why.
  const auto text = read_whole_file(*source);
  std::optional<json::Value> doc;
  std::string unread;
  if (!text) unread = text.error();
  else if (!is_valid_utf8(*text)) unread = "not valid UTF-8";
  else if (auto d = json::parse(*text); !d) unread = "not JSON";
  else if (!d->is_object()) unread = "not a JSON object";
  else doc = std::move(*d);
  if (!unread.empty())
    log::event(Level::Warn, log::kNode, std::string(setting) + " setting not read from the settings file — using the default",
               {Field("path", source->string()), Field("error", unread)});
  if (doc)
    if (const json::Value* v = doc->find(key)) {
      if (!v->is_u64() || v->as_u64() < least || v->as_u64() > kMostMib)
        return refused(std::string(key) + " from " + source->string(), json::to_string(*v));
      return MibSetting{v->as_u64(), key, source->string()};
    }
  return std::nullopt;
}

std::expected<std::size_t, NodeError> store_cache_bytes(const Args& args, const EnvLookup& env) {
  const auto set = operator_mib_setting(args, env, kStoreCacheMibEnv, kStoreCacheMibKey, 1, "store cache");
  if (!set) return std::unexpected(set.error());
  const std::size_t bytes = *set ? static_cast<std::size_t>((*set)->mib) << 20 : state::StoreSettings::kDefaultBlockCacheBytes;
  // The size chosen and where it came from, once, as the start-up reads it.
  if (*set && (*set)->path)
    log::event(Level::Info, log::kNode, "store block cache set",
               {Field("mib", static_cast<unsigned long long>(bytes >> 20)), Field("from", (*set)->from),
                Field("path", *(*set)->path)});
  else
    log::event(Level::Info, log::kNode, "store block cache set",
               {Field("mib", static_cast<unsigned long long>(bytes >> 20)),
                Field("from", *set ? (*set)->from : std::string_view("default"))});
  return bytes;
}

std::expected<Ledger, NodeError> start_ledger(const Args& args, const EnvLookup& env,
                                              const std::function<void(state::StateDb&)>& opened) {
  const OutboundPosture posture{args.offline, args.no_telemetry};
  log::event(Level::Info, log::kNode, "Tesmir node starting",
             {Field("version", TESMIR_VERSION), Field("offline", args.offline),
              Field("no_telemetry", args.no_telemetry)});
  log_outbound_posture(posture);
  check_node_version(args.offline, args.no_telemetry);

  // The manifest is read before the data directory is touched: a bad one leaves no trace.
  std::optional<json::Value> supplied;
  if (args.genesis_params) {
    auto m = read_supplied_manifest(*args.genesis_params);
    if (!m) return std::unexpected(m.error());
    supplied = std::move(*m);
  }

  const auto save_after = account_tree_save_rows(env);
  if (!save_after) return std::unexpected(save_after.error());
  const auto cache_bytes = store_cache_bytes(args, env);
  if (!cache_bytes) return std::unexpected(cache_bytes.error());

  Ledger ledger;
  ledger.data_dir = home_dir(args.data_dir, env);
  if (auto d = create_private_dir(ledger.data_dir); !d) return std::unexpected(d.error());
  const auto disk_floor = disk_floor_bytes(args, env, ledger.data_dir);
  if (!disk_floor) return std::unexpected(disk_floor.error());
  // The store writes at its open (a new log, a new manifest): on a disk already below its floor
  // the start stops here with the disk's own text, before the store library meets the full disk.
  if (auto full = disk_below_floor_at_start(ledger.data_dir, *disk_floor))
    return std::unexpected(NodeError::caused(
        "opening state database", state::store_message<state::StoreText::DiskFull>(std::to_string(*full >> 20))));

  auto db = state::StateDb::open(ledger.data_dir, state::StoreSettings{.block_cache_bytes = *cache_bytes});
  if (!db) {
    if (auto holder = data_dir_holder(ledger.data_dir))
      return std::unexpected(NodeError::caused("opening state database", held_data_dir_text(ledger.data_dir, *holder)));
    return std::unexpected(NodeError::caused("opening state database", db.error().message()));
  }
  ledger.db = std::shared_ptr<state::StateDb>(std::move(*db));
  ledger.db->set_disk_floor(*disk_floor);
  hold_disk_reserve(ledger.data_dir, *disk_floor);
  if (*save_after) ledger.db->set_account_tree_save_after(**save_after);
  if (opened) opened(*ledger.db);

  auto root = genesis::genesis_boot(*ledger.db, supplied);
  if (!root) return std::unexpected(NodeError::from(root.error()));
  ledger.genesis_params_root = *root;
  log::event(Level::Info, log::kNode, "chain identity bound",
             {Field("genesis_params_root", bytes_hex(*root)),
              Field("chain_tag", bytes_hex(std::span<const std::uint8_t>(root->data(), 8)))});

  auto skew = state::read_sealed_admission_band(*ledger.db, "max_future_skew_seconds");
  if (!skew) return std::unexpected(NodeError::caused("reading sealed future-skew admission policy", skew.error().message()));
  ledger.future_skew_seconds = skew->value_or(300);
  if (auto drift = state::read_sealed_admission_band(*ledger.db, "max_past_drift_seconds"); !drift)
    return std::unexpected(NodeError::caused("reading sealed past-drift admission policy", drift.error().message()));

  build_lock_account_index(*ledger.db);
  build_type_k_sender_index(*ledger.db);
  build_vertex_depth_index(*ledger.db);
  build_applied_nonce_index(*ledger.db);
  if (auto s = boot_supply_check(ledger.db, &ledger.boot_pass); !s) return std::unexpected(s.error());
  if (auto k = import_maker_x25519_key(*ledger.db, env("KERTA_X25519_PUBKEY")); !k) return std::unexpected(k.error());

  auto engine = build_engine(ledger.db, args.pow_difficulty);
  if (!engine) return std::unexpected(engine.error());
  ledger.engine = std::move(*engine);

  auto migrated = migrate_accounts(*ledger.engine, ledger.boot_pass.get());
  if (!migrated)
    log::event(Level::Warn, log::kNode, "[STARTUP] Account savings migration error: " + migrated.error());
  else if (*migrated > 0)
    log::event(Level::Info, log::kNode, fmt::format("[STARTUP] Migrated {} accounts with savings fields", *migrated));

  settle_state_root(*ledger.db);
  return ledger;
}

}  // namespace tesmir::node
