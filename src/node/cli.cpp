#include "node/cli.hpp"

#include <charconv>
#include <map>

#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include "node/service.hpp"
#include "node/text.hpp"

namespace tesmir::node {

namespace {

constexpr std::string_view kAbout = "Tesmir full node — the ledger for long-horizon human promises";

enum class ValueKind : std::uint8_t { Path, Text, Socket, List, U8, U64, Flag };

struct OptionSpec {
  std::string_view name;        // without the leading dashes
  std::string_view value_name;  // empty for flags
  ValueKind kind;
  std::string_view default_value;  // empty: none (the heartbeat default is computed)
  std::string_view env;            // empty: none
  std::string_view help;
  std::vector<std::string_view> more;  // paragraphs the long help adds
};

// The options in declaration order, which is also their order in the help.
const std::vector<OptionSpec>& options() {
  static const std::vector<OptionSpec> table = {
      {"data-dir", "DATA_DIR", ValueKind::Path, "~/.tesmir/data", "", "Directory for the persistent state database",
       {}},
      {"p2p-listen", "P2P_LISTEN", ValueKind::Text, "/ip4/0.0.0.0/tcp/7777", "", "P2P listen address", {}},
      {"rpc-addr", "RPC_ADDR", ValueKind::Socket, "127.0.0.1:8545", "", "JSON-RPC listen address", {}},
      {"bootstrap", "BOOTSTRAP", ValueKind::List, "", "", "Bootstrap peer multiaddresses (comma-separated)", {}},
      {"dns-seeds", "DNS_SEEDS", ValueKind::List, "", "",
       "DNS seed / bootstrap endpoints (comma-separated). Config-driven, multi-owner-capable. Merged with --bootstrap; "
       "replaces any single hardcoded endpoint",
       {}},
      {"genesis-params", "GENESIS_PARAMS", ValueKind::Path, "", "",
       "Path to the FROZEN genesis manifest JSON (genesis-manifest.json) — its fingerprint is genesis_params_root. Only "
       "required on first run. (Legacy: also the single-file path.)",
       {}},
      {"node-operational", "NODE_OPERATIONAL", ValueKind::Path, "", "",
       "Path to node-operational.json — host-tunable knobs (sweep cadences) that are NEVER hashed into "
       "genesis_params_root, so editing it cannot brick the node. Falls back to --genesis-params when unset (legacy "
       "single-file layout)",
       {}},
      {"pow-difficulty", "POW_DIFFICULTY", ValueKind::U8, "20", "",
       "MINING difficulty for transactions this node originates. Local testing knob only",
       {"This is NOT the consensus value and cannot be used to widen or narrow what this node accepts. Acceptance is "
        "decided by `StateEngine::required_pow_difficulty`, a function of the transaction's committed ancestry — "
        "setting this flag low mines vertices the network will reject, and setting it high only makes this node's own "
        "vertices more expensive. Both P2P pre-admission gates below clamp it up to the consensus baseline for the "
        "same reason."}},
      {"identity-file", "IDENTITY_FILE", ValueKind::Path, "", "",
       "Path to a persistent P2P identity key file (protobuf-encoded Ed25519). If the file does not exist, a new "
       "identity is generated and saved. If omitted, a random identity is used each run",
       {}},
      {"operator-wallet", "OPERATOR_WALLET", ValueKind::Text, "", "TESMIR_OPERATOR_WALLET",
       "Operator wallet address (for fleet comms / telemetry). DEPRECATED for identity: use `--operator-keyfile` + "
       "`--payee` (Node 10.1 three-key model). Kept for backward-compatible telemetry labels",
       {}},
      {"operator-keyfile", "OPERATOR_KEYFILE", ValueKind::Path, "", "TESMIR_OPERATOR_KEYFILE",
       "Operator keyfile (ML-DSA-44 / Dilithium2 JSON with public_key + secret_key). This IS the on-chain node "
       "identity; holds ONLY the enrollment/service bond. Env: TESMIR_OPERATOR_KEYFILE. Secret never leaves the box",
       {}},
      {"payee", "PAYEE", ValueKind::Text, "", "TESMIR_PAYEE",
       "Payee account (Base58 AccountId or 64-char hex). Rewards land as pending_rewards keyed by this address; the "
       "payee wallet must accept. Key NEVER on the node. Required for storage/verifier earning",
       {"Opt-in for the node-reward enrollment path: when set (with `--operator-keyfile`), the node auto-enrolls on "
        "start — expands to kind-3 EnrollOperator (1,000 QV) + kind-5 operator_profile payee bind. Operator never "
        "hand-crafts sub-records."}},
      {"p2p-metered", "", ValueKind::Flag, "", "", "Mark this node as metered (suppress bulk back-fill sync)", {}},
      {"no-telemetry", "", ValueKind::Flag, "", "",
       "Disable the vendor control plane: heartbeat telemetry, the remote version check, the operator-notices feed, "
       "and the ExecutorWithdraw alert e-mail (F3 / NODE-10.1-SECURITY-FINDINGS)",
       {"Does NOT stop peer networking. The node still joins the public BitTorrent Mainline DHT (binding "
        "0.0.0.0:6881), still announces an infohash derived from this chain's tag, and still dials bootstrap peers and "
        "DNS seeds. Use `--offline` if you want that stopped too."}},
      {"offline", "", ValueKind::Flag, "", "", "Fully offline / self-contained mode (F3). Implies `--no-telemetry`",
       {"STOPS (each is visibly absent from a recorded boot transcript of an offline node): the BitTorrent Mainline "
        "DHT entirely (the DHT client is never created, 0.0.0.0:6881 is never bound, the public DHT routers are never "
        "resolved or dialled, and this chain's rendezvous infohash is never announced or looked up); every outbound "
        "peer-to-peer dial (bootstrap peers, DNS seeds, persisted-peer reconnects and the redial tick); the start-up "
        "and 24-hourly version checks against the vendor service; the operator-notices feed; heartbeat telemetry; and "
        "the ExecutorWithdraw alert e-mail to the notify API.",
        "DOES NOT STOP, deliberately: the local JSON-RPC listener (`--rpc-addr`, loopback by default); the P2P listen "
        "socket (`--p2p-listen`), inbound only, so an offline node still accepts a peer that dials it (a loopback "
        "`--p2p-listen` makes it unreachable from other machines); `--verify-update`, an explicit operator subcommand "
        "that starts no node and whose whole purpose is to fetch a signed manifest; and the "
        "`tesmir_getOperatorEarnings` RPC method and the foreign-daemon probe of the RPC layer, which callers start "
        "and the node does not.",
        "Enforcement is one choke point, the outbound gate, not a flag read in many places."}},
      {"no-emitter", "", ValueKind::Flag, "", "", "Start without an emitter identity, deliberately",
       {"A production node with no operator keyfile cannot advance the frontier: it is a stalled node from its first "
        "second, serving reads that look perfectly healthy while every transaction submitted to it dies of timestamp "
        "skew. That failure was invisible for as long as \"the process is running\" was allowed to pass for \"the "
        "chain is live\".",
        "So a missing keyfile is now a REFUSAL, and this flag is how an operator says they meant it — a read-only "
        "replica, a test harness, an archival node. `--offline` implies the same intent and is accepted in its "
        "place."}},
      {"notices-feeds", "NOTICES_FEEDS", ValueKind::List, "", "", "Operator notices feed URLs (comma-separated)", {}},
      {"heartbeat-url", "HEARTBEAT_URL", ValueKind::Text, "", "", "Heartbeat endpoint URL", {}},
      {"storage-provider", "", ValueKind::Flag, "", "TESMIR_STORAGE_PROVIDER",
       "Enroll this node as a storage provider (opens leases and submits observations)", {}},
      {"storage-earn", "", ValueKind::Flag, "", "TESMIR_STORAGE_EARN",
       "Opt in to storage earning (implies --storage-provider). Auto-enroll expander locks provider_bond_velkins "
       "(10,000 QV) via RegisterProvider(storage) when the operator account is funded; also ensures EnrollOperator "
       "prerequisite. Does not surprise-bond unless set. Env: TESMIR_STORAGE_EARN=true (the variable takes the words "
       "true or false, not 1 or 0)",
       {}},
      {"storage-capacity-bytes", "STORAGE_CAPACITY_BYTES", ValueKind::U64, "", "TESMIR_STORAGE_CAPACITY_BYTES",
       "Device pledge ceiling: hard local capacity limit in bytes. Effective capacity = min(authorised_by_stake, this, "
       "actual_free_disk)",
       {}},
      {"storage-path", "STORAGE_PATH", ValueKind::Path, "~/.tesmir/storage", "TESMIR_STORAGE_PATH",
       "Shard storage root directory. Shards are persisted under this path, indexed by (subject_id, version, "
       "shard_index)",
       {}},
      {"verify-update", "", ValueKind::Flag, "", "",
       "UPDATE PATH GATE. Fetch and cryptographically verify the release manifest, print the verified contents, and "
       "exit — starting no node, stopping nothing, writing nothing",
       {"Any updater (including one outside this repo) MUST run this and see exit code 0 BEFORE it stops the node or "
        "touches a binary. A non-zero exit means \"keep running the version you have\". Exiting non-zero here has "
        "never cost anyone an outage; discovering a bad package after the stop always does."}},
      {"node-name", "NODE_NAME", ValueKind::Text, "", "TESMIR_NODE_NAME",
       "Optional PUBLIC name for this node, e.g. \"Belvor's Node in Maine\". It is advertised only in the identify "
       "agent string of the P2P protocol, `tesmir/<version> (<name>)`, and has no consensus, gossip or state effect. "
       "Kept: ASCII letters, digits, space and ' . - ; max 48 characters. Default: no name. Every peer can see it - "
       "avoid exact locations",
       {}},
  };
  return table;
}

std::string default_of(const OptionSpec& o) {
  if (o.name == "heartbeat-url") return service::url(service::kHeartbeatPath);
  return std::string(o.default_value);
}

std::string option_label(const OptionSpec& o) {
  std::string s = "--" + std::string(o.name);
  if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
  return s;
}

std::string annotations(const OptionSpec& o, const EnvLookup& env) {
  std::string out;
  if (!o.env.empty()) {
    const char* v = env(std::string(o.env).c_str());
    out += "[env: " + std::string(o.env) + "=" + (v ? std::string(v) : std::string()) + "]";
  }
  std::string d = default_of(o);
  if (!d.empty()) {
    if (!out.empty()) out += ' ';
    out += "[default: " + d + "]";
  }
  return out;
}

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "tesmir-node";
  std::string_view a = argv[0];
  auto slash = a.find_last_of('/');
  if (slash != std::string_view::npos) a.remove_prefix(slash + 1);
  return a.empty() ? "tesmir-node" : std::string(a);
}

std::string usage_line(std::string_view program) { return "Usage: " + std::string(program) + " [OPTIONS]"; }

ParseExit usage_error(std::string_view reason, std::string_view program) {
  return ParseExit{"error: " + std::string(reason) + "\n\n" + usage_line(program) +
                       "\n\nFor more information, try '--help'.\n",
                   false, 2};
}

bool parse_decimal_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Checks one value by the option's kind; the error is the reason a usage error gives.
std::optional<std::string> check_value(const OptionSpec& o, std::string_view v) {
  switch (o.kind) {
    case ValueKind::Path:
      if (v.empty()) return "a path must not be empty";
      return std::nullopt;
    case ValueKind::Text:
    case ValueKind::List:
      if (!is_valid_utf8(v)) return "the value is not valid UTF-8";
      return std::nullopt;
    case ValueKind::Socket:
      if (!parse_socket_address(v)) return "expected an IP address and a port, e.g. 127.0.0.1:8545 or [::1]:8545";
      return std::nullopt;
    case ValueKind::U8: {
      std::uint64_t n = 0;
      if (!parse_decimal_u64(v, n) || n > 255) return "expected a decimal integer from 0 to 255";
      return std::nullopt;
    }
    case ValueKind::U64: {
      std::uint64_t n = 0;
      if (!parse_decimal_u64(v, n)) return "expected a decimal integer from 0 to 18446744073709551615";
      return std::nullopt;
    }
    case ValueKind::Flag: break;
  }
  return std::nullopt;
}

std::vector<std::string> split_commas(std::string_view v) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto comma = v.find(',', start);
    out.emplace_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress a;
  a.text = std::string(text);
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint64_t p = 0;
  if (!parse_decimal_u64(port, p) || p > 65535) return std::nullopt;
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return std::nullopt;
  a.ip = std::move(h);
  a.port = static_cast<std::uint16_t>(p);
  return a;
}

std::string version_text() { return std::string("tesmir-node ") + TESMIR_VERSION + "\n"; }

std::string help_text(bool long_form, std::string_view program, const EnvLookup& env) {
  std::string out;
  out += kAbout;
  out += "\n\n" + usage_line(program) + "\n\nOptions:\n";
  constexpr std::string_view indent = "          ";
  bool first = true;
  for (const auto& o : options()) {
    if (long_form && !first) out += '\n';
    first = false;
    out += "      " + option_label(o) + "\n";
    std::string notes = annotations(o, env);
    if (!long_form) {
      out += std::string(indent) + std::string(o.help);
      if (!notes.empty()) out += " " + notes;
      out += '\n';
      continue;
    }
    if (o.more.empty()) {
      out += std::string(indent) + std::string(o.help) + "\n";
    } else {
      out += std::string(indent) + std::string(o.help) + ".\n";
      for (auto p : o.more) out += "\n" + std::string(indent) + std::string(p) + "\n";
    }
    if (!notes.empty()) out += "\n" + std::string(indent) + notes + "\n";
  }
  if (long_form) {
    out += "\n  -h, --help\n" + std::string(indent) + "Print help (see a summary with '-h')\n";
    out += "\n  -V, --version\n" + std::string(indent) + "Print version\n";
  } else {
    out += "  -h, --help\n" + std::string(indent) + "Print help (see more with '--help')\n";
    out += "  -V, --version\n" + std::string(indent) + "Print version\n";
  }
  return out;
}

ParseOutcome parse_args(const std::vector<std::string>& argv, const EnvLookup& env) {
  const std::string program = program_name(argv);
  CLI::App app{std::string(kAbout), "tesmir-node"};
  app.set_help_flag();
  app.allow_extras(false);
  app.positionals_at_end(false);

  CLI::Option* short_help_opt = app.add_flag("-h");
  CLI::Option* long_help_opt = app.add_flag("--help");
  CLI::Option* version_opt = app.add_flag("-V,--version");
  auto asked = [&] { return short_help_opt->count() + long_help_opt->count() + version_opt->count() > 0; };

  std::map<std::string_view, std::vector<std::string>> values;
  std::map<std::string_view, CLI::Option*> handles;
  for (const auto& o : options()) {
    std::string name = "--" + std::string(o.name);
    if (o.kind == ValueKind::Flag) {
      handles[o.name] = app.add_flag(name)->disable_flag_override();
    } else {
      handles[o.name] = app.add_option(name, values[o.name])
                            ->expected(1)
                            ->allow_extra_args(false)
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }

  // Flags take no value: "--offline=true" is refused, not read as a setting.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") break;
    auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) continue;
    const std::string name = arg.substr(2, eq - 2);
    bool is_flag = name == "help" || name == "version";
    for (const auto& o : options()) is_flag = is_flag || (o.kind == ValueKind::Flag && o.name == name);
    if (is_flag)
      return usage_error("unexpected value '" + arg.substr(eq + 1) + "' for '--" + name + "' found; no more were expected",
                         program);
  }

  std::vector<std::string> rev;
  for (std::size_t i = argv.size(); i > 1; --i) rev.push_back(argv[i - 1]);
  try {
    app.parse(rev);
  } catch (const CLI::ExtrasError&) {
    if (!asked()) {
      auto rest = app.remaining();
      std::string arg = rest.empty() ? std::string() : rest.front();
      return usage_error("unexpected argument '" + arg + "' found", program);
    }
    // A help or version request beside the stray argument still wins.
  } catch (const CLI::ParseError& e) {
    if (!asked()) return usage_error(e.what(), program);
  }
  if (long_help_opt->count()) return ParseExit{help_text(true, program, env), true, 0};
  if (short_help_opt->count()) return ParseExit{help_text(false, program, env), true, 0};
  if (version_opt->count()) return ParseExit{version_text(), true, 0};

  // Resolve every option: the command line, then its variable, then its default.
  std::map<std::string_view, std::vector<std::string>> resolved;
  std::map<std::string_view, bool> flag_value;
  for (const auto& o : options()) {
    const std::string label = option_label(o);
    if (o.kind == ValueKind::Flag) {
      auto n = handles[o.name]->count();
      if (n > 1) return usage_error("the argument '" + label + "' cannot be used multiple times", program);
      bool on = n == 1;
      if (!on && !o.env.empty()) {
        const char* v = env(std::string(o.env).c_str());
        if (v != nullptr && *v != '\0') {
          std::string_view sv(v);
          if (sv == "true") on = true;
          else if (sv != "false")
            return usage_error("invalid value '" + std::string(sv) + "' for '" + label + "' from " +
                                   std::string(o.env) + ": expected true or false",
                               program);
        }
      }
      flag_value[o.name] = on;
      continue;
    }
    auto& given = values[o.name];
    if (o.kind != ValueKind::List && given.size() > 1)
      return usage_error("the argument '" + label + "' cannot be used multiple times", program);
    std::string source;
    if (given.empty() && !o.env.empty()) {
      const char* v = env(std::string(o.env).c_str());
      if (v != nullptr && *v != '\0') {
        given.push_back(v);
        source = " from " + std::string(o.env);
      }
    }
    if (given.empty()) {
      std::string d = default_of(o);
      if (!d.empty()) given.push_back(d);
    }
    for (const auto& v : given)
      if (auto why = check_value(o, v))
        return usage_error("invalid value '" + v + "' for '" + label + "'" + source + ": " + *why, program);
    if (o.kind == ValueKind::List) {
      std::vector<std::string> pieces;
      for (const auto& v : given)
        for (auto& p : split_commas(v)) pieces.push_back(std::move(p));
      resolved[o.name] = std::move(pieces);
    } else {
      resolved[o.name] = given;
    }
  }

  auto one = [&](std::string_view name) -> std::optional<std::string> {
    auto& v = resolved[name];
    if (v.empty()) return std::nullopt;
    return v.front();
  };
  auto path = [&](std::string_view name) -> std::optional<std::filesystem::path> {
    if (auto v = one(name)) return std::filesystem::path(*v);
    return std::nullopt;
  };

  Args a;
  a.data_dir = *path("data-dir");
  a.p2p_listen = *one("p2p-listen");
  a.rpc_addr = *parse_socket_address(*one("rpc-addr"));
  a.bootstrap = resolved["bootstrap"];
  a.dns_seeds = resolved["dns-seeds"];
  a.genesis_params = path("genesis-params");
  a.node_operational = path("node-operational");
  a.pow_difficulty = static_cast<std::uint8_t>(std::stoul(*one("pow-difficulty")));
  a.identity_file = path("identity-file");
  a.operator_wallet = one("operator-wallet");
  a.operator_keyfile = path("operator-keyfile");
  a.payee = one("payee");
  a.p2p_metered = flag_value["p2p-metered"];
  a.no_telemetry = flag_value["no-telemetry"];
  a.offline = flag_value["offline"];
  a.no_emitter = flag_value["no-emitter"];
  a.notices_feeds = resolved["notices-feeds"];
  a.heartbeat_url = *one("heartbeat-url");
  a.storage_provider = flag_value["storage-provider"];
  a.storage_earn = flag_value["storage-earn"];
  if (auto v = one("storage-capacity-bytes")) a.storage_capacity_bytes = std::stoull(*v);
  a.storage_path = *path("storage-path");
  a.verify_update = flag_value["verify-update"];
  a.node_name = one("node-name");
  return a;
}

}  // namespace tesmir::node
