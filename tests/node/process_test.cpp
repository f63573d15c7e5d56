// Whole-process tests: the real tesmir-node binary, its output and its exit statuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "genesis/manifest.hpp"
#include "node/process.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;


// Puts the path of the binary in front, so callers pass only the options and the result is a full
// argument vector with the program at index 0.
std::vector<std::string> node(std::vector<std::string> args) {
  args.insert(args.begin(), node_binary());
  return args;
}

// The node at the development chain's own era, a little after its genesis timestamp, under the
// wall-clock shift preloaded into the node itself (a wrapper command would stand between the
// test and the node's signals).
std::vector<std::string> node_at_era(std::vector<std::string> args) { return on_loopback(node(std::move(args))); }

// Six minutes past genesis.
std::map<std::string, std::string> era_env(std::map<std::string, std::string> extra = {}) {
  // 364 seconds is six minutes and four seconds. Entries in extra reach the node's environment
  // through era_env_at, so a test can set one variable and keep the same clock.
  return era_env_at(1789040036 + 364, std::move(extra));
}

// Splits on line feeds without inventing a last empty line: "a\nb\n" gives {"a", "b"}, and so does
// "a\nb". An empty line in the middle is kept as an empty string, which lets a test detect one.
// Empty input gives an empty vector, so back() on the result needs output to exist.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The positions of each message in the log, in order; -1 for a missing one.
std::vector<long> positions(const std::string& log, const std::vector<std::string>& messages) {
  // Each search starts at the beginning of the log, so a position is that of the first occurrence.
  // A message that appears twice is judged by its earlier place.
  std::vector<long> out;
  for (const auto& m : messages) {
    auto p = log.find(m);
    out.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
  }
  return out;
}

TEST(Process, VersionAndHelpExitZero) {
  auto v = run(node({"--version"}), clean_env());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tesmir-node 9.5.0\n");
  EXPECT_EQ(run(node({"-V"}), clean_env()).out, "tesmir-node 9.5.0\n");

  auto h = run(node({"-h"}), clean_env());
  EXPECT_EQ(h.status, 0);
  // Only the head and the tail of the help are pinned, with a few entries between them, so options
  // can be added in the middle without touching this test.
  EXPECT_TRUE(h.out.starts_with("Tesmir full node — the ledger for long-horizon human promises\n\n"
                                "Usage: tesmir-node [OPTIONS]\n\nOptions:\n"));
  EXPECT_NE(h.out.find("          MINING difficulty for transactions this node originates. Local testing knob only "
                       "[default: 20]\n"),
            std::string::npos);
  EXPECT_TRUE(h.out.ends_with("  -h, --help\n          Print help (see more with '--help')\n"
                              "  -V, --version\n          Print version\n"));
  // The short help stops at the summary line of an option; the longer paragraph belongs to --help
  // alone, where it is looked for below.
  EXPECT_EQ(h.out.find("This is NOT the consensus value"), std::string::npos);
  EXPECT_TRUE(h.err.empty());

  // The long help shows the current value of a variable beside its option, so the variable must be
  // set for this run to be seen in the text.
  auto l = run(node({"--help"}), clean_env({{"TESMIR_PAYEE", "payee-from-env"}}));
  EXPECT_EQ(l.status, 0);
  EXPECT_NE(l.out.find("          MINING difficulty for transactions this node originates. Local testing knob only.\n\n"
                       "          This is NOT the consensus value"),
            std::string::npos);
  EXPECT_NE(l.out.find("[env: TESMIR_PAYEE=payee-from-env]"), std::string::npos);
  EXPECT_TRUE(l.out.ends_with("  -h, --help\n          Print help (see a summary with '-h')\n\n"
                              "  -V, --version\n          Print version\n"));
}

TEST(Process, UsageErrorsExitTwo) {
  // Each entry is one complete command line that must fail while arguments are parsed: a number
  // out of range, an unknown option, a stray positional, a repeated flag, a host name where an
  // address is wanted, an empty value and a missing value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--pow-difficulty", "256"}, {"--no-such-option"}, {"positional"}, {"--offline", "--offline"},
           {"--rpc-addr", "localhost:8545"}, {"--data-dir="}, {"--genesis-params"}}) {
    auto r = run(node(args), clean_env());
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    // The closing text is compared together with its blank lines, and stdout must stay empty, so a
    // script that reads stdout never mistakes an error for output.
    EXPECT_TRUE(r.err.ends_with("\n\nUsage: tesmir-node [OPTIONS]\n\nFor more information, try '--help'.\n")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  auto env = run(node({"--version"}), clean_env({{"TESMIR_STORAGE_EARN", "1"}}));
  EXPECT_EQ(env.status, 0) << "help and version need no valid environment";
}

TEST(Process, HelpThatCannotBeWrittenFails) {
  for (const char* flag : {"--version", "--help", "-h"}) {
    // On Linux every write to /dev/full fails with ENOSPC, which makes the failure repeatable
    // without filling a disk.
    Child c(node({flag}), clean_env(), "/dev/full");
    EXPECT_EQ(c.wait(30s), 1) << flag;
    EXPECT_NE(c.err.find("Error: writing the help or version text failed"), std::string::npos);
  }
  // A closed pipe is a write error, not a signal that ends the process.
  Child piped(node({"--help"}), clean_env(), kClosedPipe);
  // Status 1 shows that the node handled the failed write itself; with the default action of
  // SIGPIPE it would have been killed by the signal and have no exit status of its own.
  EXPECT_EQ(piped.wait(30s), 1);
}

TEST(Process, UnusableGenesisParamsEndsStartupWithTheCause) {
  TempDir tmp("genesis-params");
  const auto data = (tmp.path / "data").string();
  auto missing = run(node({"--data-dir", data, "--genesis-params", (tmp.path / "absent.json").string(), "--offline"}),
                     clean_env());
  EXPECT_EQ(missing.status, 1);
  // The whole of stderr is compared: the step that failed, the path as it was given, then the
  // system's text for ENOENT as the cause.
  EXPECT_EQ(missing.err, "Error: reading supplied --genesis-params " + (tmp.path / "absent.json").string() +
                             "\n\nCaused by:\n    No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(data)) << "a bad manifest leaves no trace on disk";
  // The closing log line is expected on stdout even when startup fails, while the error itself
  // goes to stderr.
  EXPECT_NE(missing.out.find("shutdown: runtime stopped — process exiting"), std::string::npos);

  const auto unreadable = tmp.path / "unreadable.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the node is started.
  std::ofstream(unreadable) << "{}";
  chmod(unreadable.c_str(), 0);
  // Root reads a file whatever its mode bits say, so with mode 0 this case can only be shown as an
  // ordinary user.
  if (getuid() != 0) {
    auto r = run(node({"--data-dir", data, "--genesis-params", unreadable.string(), "--offline"}), clean_env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: reading supplied --genesis-params " + unreadable.string() +
                         "\n\nCaused by:\n    Permission denied\n");
  }
  // A directory exists but cannot be read as a file. Only the beginning of the message is checked,
  // which leaves the cause open.
  auto dir = run(node({"--data-dir", data, "--genesis-params", tmp.path.string(), "--offline"}), clean_env());
  EXPECT_EQ(dir.status, 1);
  EXPECT_TRUE(dir.err.starts_with("Error: reading supplied --genesis-params ")) << dir.err;

  const auto trailing = tmp.path / "trailing.json";
  // A complete JSON object followed by a stray token: the file is read without trouble, so the
  // message must say "parsing" and not "reading".
  std::ofstream(trailing) << "{} x";
  auto bad = run(node({"--data-dir", data, "--genesis-params", trailing.string(), "--offline"}), clean_env());
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: parsing supplied --genesis-params " + trailing.string() + "\n\nCaused by:\n    "))
      << bad.err;
  // Checked again after all the failing starts above, since they share one data path.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Process, DevelopmentChainStartsRunsAndShutsDown) {
  TempDir tmp("dev-chain");
  // Neither "nested" nor "data" exists yet, so the node has to create both levels; their modes are
  // checked further down. The later blocks reuse this directory, so their order matters.
  const auto data = tmp.path / "nested" / "data";
  const std::vector<std::string> first_args = {"--data-dir", data.string(), "--genesis-params", kDevManifest,
                                               "--offline", "--no-emitter"};
  {
    // The value holds a real line feed, which would split a log line in two if it were written
    // raw; the expected text below has a backslash and an n instead.
    Child c(node_at_era(first_args), era_env({{"KERTA_X25519_PUBKEY", "a\nb"}}));
    ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(60s), 0) << c.err;
    // The list is in the order the node must log these events, from start to exit. Entries that
    // end in "=" stop before a value that differs from run to run or is checked separately.
    auto p = positions(c.out, {"Tesmir node starting version=9.5.0 offline=true no_telemetry=false",
                               "outbound posture offline=true no_telemetry=false control_plane=false dht=false "
                               "peer_dialling=false",
                               "outbound suppressed path=version-check offline=true no_telemetry=false",
                               "sealed genesis durably reproduced",
                               "chain identity bound genesis_params_root=",
                               "absolute supply invariant verified at boot",
                               "stored KERTA X25519 public key from the environment pubkey=a\\nb",
                               "state root computed on startup (accounts joined with the enforced-meta digest) "
                               "state_root=",
                               "state root caches ready accounts_read=",
                               "node ready",
                               "shutdown: signal received — beginning graceful shutdown signal=SIGTERM",
                               "shutdown: flushing state database",
                               "shutdown: state database flushed elapsed_ms=",
                               "shutdown: complete — exiting cleanly",
                               "shutdown: runtime stopped — process exiting"});
    for (std::size_t i = 0; i < p.size(); ++i) {
      // A missing line has position -1 and fails here. The line after it still passes the order
      // check: with 10, -1, 30 only index 1 is reported.
      EXPECT_GE(p[i], 0) << "missing line " << i << "\n" << c.out;
      if (i > 0) {
        EXPECT_GT(p[i], p[i - 1]) << "out of order at " << i;
      }
    }
    // One event, one line: the value's line feed is written escaped.
    for (const auto& line : lines_of(c.out)) {
      EXPECT_FALSE(line.empty());
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << "NO_COLOR=1 gives plain lines";
    }
    EXPECT_TRUE(lines_of(c.out).back().find("shutdown: runtime stopped — process exiting") != std::string::npos);
    const auto root_at = c.out.find("genesis_params_root=");
    // This has to stop the test, because npos + 20 wraps round to 19 and the substr below would
    // cut out unrelated text.
    ASSERT_NE(root_at, std::string::npos);
    // "genesis_params_root=" is 20 characters long, and the root after it is 64 hex digits, that
    // is 32 bytes.
    const std::string root = c.out.substr(root_at + 20, 64);
    EXPECT_EQ(root, genesis::SEALED_GENESIS_PARAMS_ROOT_HEX);
    // The chain tag is the first 16 hex digits, or 8 bytes, of the same root.
    EXPECT_NE(c.out.find("chain_tag=" + root.substr(0, 16)), std::string::npos);

    struct stat st {};
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner has full access,
    // group and others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(data.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    // A second start checks the identity and writes nothing new; a second node at the
    // same time is refused by the store's lock.
    Child c(node_at_era({"--data-dir", data.string(), "--offline"}), era_env());
    // No --genesis-params this time: the identity comes from what the first start stored.
    ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    EXPECT_NE(c.out.find("existing genesis identity checked"), std::string::npos);
    EXPECT_NE(c.out.find("existing state root found state_root="), std::string::npos);
    // The first start stored a key from the environment. This one runs without the variable, so
    // the stored copy must go and not outlive its setting.
    EXPECT_NE(c.out.find("KERTA_X25519_PUBKEY is unset; DELETED the stored kerta_x25519_pubkey"), std::string::npos);
    EXPECT_EQ(c.out.find("state root computed on startup"), std::string::npos);
    // The account tree the clean shutdown kept is taken up in place of a build.
    EXPECT_NE(c.out.find("state root caches ready accounts_read=0 kept_tree=true"), std::string::npos) << c.out;

    // The first child is still running here and holds the lock, so this start has to fail on its
    // own without waiting for it.
    auto second = run(node_at_era({"--data-dir", data.string(), "--offline"}), era_env(), 120s);
    EXPECT_EQ(second.status, 1);
    // The message names the holder's pid, compared with that of the running child, so an operator
    // can find the process to stop.
    EXPECT_EQ(second.err, "Error: opening state database\n\nCaused by:\n    the data directory " + data.string() +
                              " is held by another running node (pid " + std::to_string(c.pid()) +
                              "): only one node at a time can use a data directory; stop that node, or give this "
                              "one another --data-dir\n")
        << second.err;
    EXPECT_FALSE(c.exited()) << "the running node is not disturbed";

    // SIGINT must lead to the same clean exit as SIGTERM, with status 0 and its own name in the
    // log.
    c.signal_when_handled(SIGINT);
    EXPECT_EQ(c.wait(60s), 0) << c.err;
    EXPECT_NE(c.out.find("beginning graceful shutdown signal=SIGINT"), std::string::npos);
  }
  {
    // The filter keeps warnings everywhere and the engine's debug lines, nothing else.
    Child c(node_at_era({"--data-dir", data.string(), "--offline"}),
            era_env({{"TESMIR_LOG", "warn,tesmir::engine=debug"}}));
    // "node ready" is filtered out in this run, so the wait is for a warning that still gets
    // through.
    ASSERT_TRUE(c.wait_for_output("no operator keypair", 240s)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(60s), 0) << c.err;
    EXPECT_EQ(c.out.find("Tesmir node starting"), std::string::npos);
    EXPECT_EQ(c.out.find("node ready"), std::string::npos);
    for (const auto& line : lines_of(c.out))
      EXPECT_TRUE(line.find(" WARN ") != std::string::npos || line.find("ERROR ") != std::string::npos) << line;
  }
  {
    // Into a pipe the lines are plain even with NO_COLOR empty.
    Child c(node_at_era({"--data-dir", data.string(), "--offline"}), era_env({{"NO_COLOR", ""}}));
    ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(60s), 0);
    EXPECT_EQ(c.out.find('\x1b'), std::string::npos) << c.out;
  }
}

// Colour goes to a terminal only, and not there either under NO_COLOR: the node's standard
// output on a pseudo-terminal, the start-up ended early by a manifest that is not there.
TEST(Process, ColourOnlyAtATerminal) {
  TempDir tmp("colour");
  for (const char* no_color : {"", "1"}) {
    SCOPED_TRACE(std::string("NO_COLOR='") + no_color + "'");
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side can be opened only after grantpt and unlockpt, so both come before the child
    // is given its name.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a pointer to static storage, so the name is copied into a string at once.
    const std::string terminal = ::ptsname(master);
    Child c(node({"--data-dir", (tmp.path / "d").string(), "--genesis-params", (tmp.path / "absent").string(),
                  "--offline"}),
            clean_env({{"NO_COLOR", no_color}}), terminal);
    // The output is read only after the exit, so it has to fit in the terminal's buffer; the
    // missing manifest keeps it short.
    EXPECT_EQ(c.wait(60s), 1) << c.err;
    std::string seen;
    char buf[4096];
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // Reading ends at the first result that is not positive. With O_NONBLOCK an empty terminal
    // gives an error and not an endless wait.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
    ::close(master);
    EXPECT_NE(seen.find("Tesmir node starting"), std::string::npos) << seen;
    // Both sides are booleans. With NO_COLOR empty the right side is true and the green level must
    // be there; with "1" it is false and the sequence must be absent.
    EXPECT_EQ(seen.find("\x1b[32m INFO\x1b[0m") != std::string::npos, *no_color == '\0') << seen;
  }
}

TEST(Process, LogFilterFromTheEnvironment) {
  TempDir tmp("log-filter");
  // Every run ends early on the absent manifest, so what differs between the cases is only the
  // filter.
  auto start = [&](std::map<std::string, std::string> env) {
    return run(node({"--data-dir", (tmp.path / "d").string(), "--genesis-params", (tmp.path / "absent").string(),
                     "--offline"}),
               clean_env(env));
  };
  EXPECT_EQ(start({{"TESMIR_LOG", ""}}).out, "") << "an empty filter enables nothing";
  // "loud" is not a level. The valid "info" before it does not matter to the check, which only
  // asks that info lines still appear.
  auto malformed = start({{"TESMIR_LOG", "info,tesmir=loud"}});
  EXPECT_NE(malformed.out.find(" INFO tesmir_node: Tesmir node starting"), std::string::npos) << "the default applies";
  // The filter governs the log on stdout, not the result: the start still fails with status 1.
  auto errors_only = start({{"TESMIR_LOG", "error"}});
  EXPECT_EQ(errors_only.out, "");
  EXPECT_EQ(errors_only.status, 1);
  auto outbound_only = start({{"TESMIR_LOG", "tesmir_node::outbound=info"}});
  // The exact count shows that other targets stay silent, since the start-up lines seen in the
  // case above would raise it.
  EXPECT_EQ(lines_of(outbound_only.out).size(), 2u) << outbound_only.out;
  EXPECT_NE(outbound_only.out.find("outbound posture"), std::string::npos);
}

TEST(Process, ExistingDataDirectoryReadableByOthersIsWarnedAbout) {
  TempDir tmp("open-dir");
  const auto data = tmp.path / "data";
  std::filesystem::create_directories(data);
  // The mode is set explicitly because the one create_directories leaves depends on the umask of
  // the test run.
  chmod(data.c_str(), 0755);
  auto r = run(node({"--data-dir", data.string(), "--offline"}), clean_env(), 120s);
  EXPECT_EQ(r.status, 1) << "a fresh directory without --genesis-params cannot boot";
  EXPECT_NE(r.out.find("data directory is accessible to other users"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("FATAL: no --genesis-params file provided"), std::string::npos) << r.err;
}

TEST(Process, NoOperatorKeyIsRefusedUnlessMeant) {
  TempDir tmp("no-key");
  const auto data = tmp.path / "data";
  // Neither --offline nor a keyfile is given, which makes the absent key fatal. In the development
  // chain test the nodes run with --offline, and there it is only logged while the node goes on to
  // serve.
  auto r = run(node_at_era({"--data-dir", data.string(), "--genesis-params", kDevManifest, "--no-telemetry"}),
               era_env(), 240s);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: no operator keyfile: this node cannot advance the frontier")) << r.err;
}

}  // namespace
}  // namespace tesmir::node::test
