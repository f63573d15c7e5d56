/*
 * Checks the node's command line by running argument lists through the real parser and looking at
 * the outcome, which holds either filled-in settings or an exit with a status, a text and a choice
 * of output stream. The tests put a map in place of the process environment, so variables set on
 * the machine do not affect them. One helper unwraps a successful parse and another reduces a
 * failed one to its status. The cases cover defaults, precedence between flags and variables,
 * refused input, and the help and version texts.
 */
#include <gtest/gtest.h>

#include <map>

#include "node/cli.hpp"

namespace tesmir::node {
namespace {

// The lookup captures this Env by pointer and returns pointers into its strings, so the Env must
// outlive each use of the lookup. A name missing from the map gives null, which differs from a
// variable set to an empty string.
struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    return [this](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

ParseOutcome parse(std::vector<std::string> args, const Env& env = {}) {
  // The parser expects the program path as its first element, as in argv. The usage text checked
  // further down shows only "tesmir-node", so the directory must not reach it.
  args.insert(args.begin(), "/usr/local/bin/tesmir-node");
  return parse_args(args, env.lookup());
}

Args ok(std::vector<std::string> args, const Env& env = {}) {
  auto r = parse(std::move(args), env);
  // ADD_FAILURE records the parser's message but does not stop; the std::get after it then throws
  // on the wrong alternative, which ends the test.
  if (auto* e = std::get_if<ParseExit>(&r)) ADD_FAILURE() << e->text;
  return std::get<Args>(std::move(r));
}

int status(std::vector<std::string> args, const Env& env = {}) {
  auto r = parse(std::move(args), env);
  if (auto* e = std::get_if<ParseExit>(&r)) return e->status;
  // Marks a successful parse, so that it cannot be mistaken for the expected status 2.
  return -1;
}

TEST(CommandLine, DefaultsWithNothingGiven) {
  Args a = ok({});
  EXPECT_EQ(a.data_dir, "~/.tesmir/data");
  EXPECT_EQ(a.p2p_listen, "/ip4/0.0.0.0/tcp/7777");
  EXPECT_EQ(a.rpc_addr.text, "127.0.0.1:8545");
  EXPECT_EQ(a.rpc_addr.port, 8545);
  EXPECT_EQ(a.pow_difficulty, 20);
  EXPECT_EQ(a.storage_path, "~/.tesmir/storage");
  EXPECT_EQ(a.heartbeat_url, "https://service.tesmir.example/api/heartbeat.php");
  EXPECT_FALSE(a.offline || a.no_telemetry || a.no_emitter || a.p2p_metered || a.storage_provider || a.storage_earn ||
               a.verify_update);
  EXPECT_TRUE(a.bootstrap.empty() && a.dns_seeds.empty() && a.notices_feeds.empty());
  EXPECT_FALSE(a.genesis_params || a.node_operational || a.identity_file || a.operator_wallet || a.operator_keyfile ||
               a.payee || a.storage_capacity_bytes || a.node_name);
}

TEST(CommandLine, ValuesListsAndEnvironment) {
  // List options split at commas and add up when repeated: "a,b" followed by "c" gives three
  // entries. The numbers are the largest accepted, 255 and 2^64 - 1; one more of either is refused
  // in UsageErrors.
  Args a = ok({"--bootstrap", "a,b", "--bootstrap=c", "--dns-seeds", "a, b", "--pow-difficulty", "255",
               "--rpc-addr", "[::1]:8545", "--storage-capacity-bytes", "18446744073709551615", "--offline"});
  EXPECT_EQ(a.bootstrap, (std::vector<std::string>{"a", "b", "c"}));
  // Splitting does not trim, so the space after the comma stays in the second entry.
  EXPECT_EQ(a.dns_seeds, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(a.pow_difficulty, 255);
  EXPECT_TRUE(a.rpc_addr.v6);
  EXPECT_EQ(a.rpc_addr.ip, "::1");
  EXPECT_EQ(*a.storage_capacity_bytes, 18446744073709551615ull);
  EXPECT_TRUE(a.offline);

  Env env{{{"TESMIR_PAYEE", "from-env"}, {"TESMIR_STORAGE_EARN", "true"}, {"TESMIR_NODE_NAME", "n"},
           {"TESMIR_STORAGE_PATH", "/s"}}};
  Args b = ok({"--payee", "from-cli"}, env);
  EXPECT_EQ(*b.payee, "from-cli");
  EXPECT_TRUE(b.storage_earn);
  EXPECT_EQ(*b.node_name, "n");
  EXPECT_EQ(b.storage_path, "/s");
  // The same environment without the flag yields the variable's value, which shows that the flag
  // took precedence above.
  EXPECT_EQ(*ok({}, env).payee, "from-env");

  // With the flag on the command line the variable is not consulted.
  Env bad{{{"TESMIR_STORAGE_EARN", "1"}}};
  // A boolean variable accepts "true" but not "1", and a bad value is a usage error like a bad
  // argument.
  EXPECT_EQ(status({}, bad), 2);
  EXPECT_TRUE(ok({"--storage-earn"}, bad).storage_earn);
  EXPECT_EQ(status({}, Env{{{"TESMIR_STORAGE_CAPACITY_BYTES", "-5"}}}), 2);
}

TEST(CommandLine, UsageErrors) {
  // Each row must fail by itself. Among them are a port one past 65535, a sign before a number, a
  // host name where an IP address is needed, a repeated single-value option, a byte that is not
  // valid UTF-8, and a value given to a plain flag.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--pow-difficulty", "256"}, {"--pow-difficulty", "-1"}, {"--pow-difficulty", "+5"},
           {"--rpc-addr", "localhost:8545"}, {"--rpc-addr", "127.0.0.1"}, {"--rpc-addr", "127.0.0.1:65536"},
           {"--data-dir", ""}, {"--offline", "--offline"}, {"--payee", "a", "--payee", "b"}, {"--nope"}, {"extra"},
           {"--data-dir"}, {"--storage-capacity-bytes", "18446744073709551616"}, {"--payee", "\xff"},
           {"--offline=true"}}) {
    auto r = parse(args);
    auto* e = std::get_if<ParseExit>(&r);
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(e, nullptr) << args.front() << " " << args.back();
    EXPECT_EQ(e->status, 2) << args.front();
    EXPECT_FALSE(e->to_stdout);
    EXPECT_TRUE(e->text.starts_with("error: ")) << e->text;
    EXPECT_TRUE(e->text.ends_with("\n\nUsage: tesmir-node [OPTIONS]\n\nFor more information, try '--help'.\n"));
  }
  auto unknown = std::get<ParseExit>(parse({"--nope"}));
  EXPECT_EQ(unknown.text.substr(0, unknown.text.find('\n')), "error: unexpected argument '--nope' found");
}

TEST(CommandLine, HelpLists24OptionsInOrderWithTheirTexts) {
  const Env env;
  const std::string h = help_text(false, "tesmir-node", env.lookup());
  const std::string l = help_text(true, "tesmir-node", env.lookup());
  // The 24 options are followed by help and version. Flags are matched with their line end, which
  // proves that no value placeholder follows the name.
  const char* order[] = {"--data-dir <DATA_DIR>", "--p2p-listen <P2P_LISTEN>", "--rpc-addr <RPC_ADDR>",
                         "--bootstrap <BOOTSTRAP>", "--dns-seeds <DNS_SEEDS>", "--genesis-params <GENESIS_PARAMS>",
                         "--node-operational <NODE_OPERATIONAL>", "--pow-difficulty <POW_DIFFICULTY>",
                         "--identity-file <IDENTITY_FILE>", "--operator-wallet <OPERATOR_WALLET>",
                         "--operator-keyfile <OPERATOR_KEYFILE>", "--payee <PAYEE>", "--p2p-metered\n",
                         "--no-telemetry\n", "--offline\n", "--no-emitter\n", "--notices-feeds <NOTICES_FEEDS>",
                         "--heartbeat-url <HEARTBEAT_URL>", "--storage-provider\n", "--storage-earn\n",
                         "--storage-capacity-bytes <STORAGE_CAPACITY_BYTES>", "--storage-path <STORAGE_PATH>",
                         "--verify-update\n", "--node-name <NODE_NAME>", "-h, --help", "-V, --version"};
  for (const std::string* text : {&h, &l}) {
    std::size_t at = 0;
    for (const char* o : order) {
      auto p = text->find(o, at);
      ASSERT_NE(p, std::string::npos) << o;
      // The next search starts from this match, so an entry printed too early is not found and the
      // assertion fails.
      at = p;
    }
  }
  EXPECT_NE(h.find("      --data-dir <DATA_DIR>\n          Directory for the persistent state database "
                   "[default: ~/.tesmir/data]\n"),
            std::string::npos);
  // Nothing follows the "=" because the Env passed in is empty.
  EXPECT_NE(h.find("      --storage-path <STORAGE_PATH>\n          Shard storage root directory. Shards are persisted "
                   "under this path, indexed by (subject_id, version, shard_index) [env: TESMIR_STORAGE_PATH=] "
                   "[default: ~/.tesmir/storage]\n"),
            std::string::npos);
  EXPECT_NE(l.find("          Start without an emitter identity, deliberately.\n\n          A production node with no "
                   "operator keyfile cannot advance the frontier"),
            std::string::npos);
  EXPECT_NE(l.find("UPDATE PATH GATE. Fetch and cryptographically verify the release manifest, print the verified "
                   "contents, and exit — starting no node, stopping nothing, writing nothing.\n\n          Any updater"),
            std::string::npos);
  // This paragraph belongs to the long help only; the short one leaves it out.
  EXPECT_EQ(h.find("Any updater"), std::string::npos);
  EXPECT_EQ(version_text(), "tesmir-node 9.5.0\n");
  auto v = std::get<ParseExit>(parse({"--offline", "--version"}));
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.to_stdout);
  // Both sides see an empty environment, so the texts can be compared whole: -h gives the short
  // form, --help the long one.
  EXPECT_EQ(std::get<ParseExit>(parse({"-h"})).text, h);
  EXPECT_EQ(std::get<ParseExit>(parse({"--help"})).text, l);
}

}  // namespace
}  // namespace tesmir::node
