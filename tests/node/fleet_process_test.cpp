// The fleet-communications start-up, the faucet key file and the on-chain heartbeat through the
// real node binary on the development genesis, on 127.0.0.1, its wall clock shifted to the
// chain's era; the log read from standard output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "node/apply_fixture.hpp"
#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "node/keyfile.hpp"
#include "node/log.hpp"
#include "node/process.hpp"
#include "state/db.hpp"
#include "state/stores/child_chains/child_chain.hpp"

namespace tesmir::node::test {
namespace {
namespace fleet_process_cases {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kEra = 1'789'040'036;
const std::string kFleetToken = "fleet-token";

std::string dev_key_file(const char* name) {
  return std::string(TESMIR_SOURCE_DIR) + "/tests/genesis/fixtures/dev-keys/" + name;
}

struct KeyTexts {
  std::string public_hex, secret_hex;
};
KeyTexts key_texts(const std::string& file) {
  auto v = json::parse(read_file_text(file));
  EXPECT_TRUE(v);
  return {v->find("public_key")->as_string(), v->find("secret_key")->as_string()};
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A node on the development genesis with the given options, started at `clock`; stopped with
// SIGTERM when the value goes.
struct FleetNode {
  std::uint16_t port = free_port();
  std::unique_ptr<Child> child;
  FleetNode(const fs::path& data, std::int64_t clock, std::vector<std::string> options,
            std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {node_binary(), "--data-dir", data.string(), "--genesis-params", kDevManifest,
                                     "--rpc-addr", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    env.emplace("TESMIR_RPC_AUTH_TOKEN", kFleetToken);
    // Nothing this node starts by itself may leave the machine.
    env.emplace("TESMIR_SERVICE_BASE_URL", "https://127.0.0.1:1");
    child = std::make_unique<Child>(on_loopback(argv), era_env_at(clock, std::move(env)));
  }
  FleetNode(const FleetNode&) = delete;
  FleetNode& operator=(const FleetNode&) = delete;
  ~FleetNode() {
    child->signal(SIGTERM);
    child->wait(60s);
  }
  bool ready() { return child->wait_for_output("node ready", kNodeStartLimit); }
  std::string call(std::string_view method, std::string_view params) {
    return rpc_read(port, fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, params));
  }
};

// A sealed development data directory, shared by the cases of one test.
fs::path sealed(TempDir& tmp) {
  const fs::path data = tmp.path / "data";
  FleetNode boot(data, kEra + 30, {"--offline"});
  EXPECT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  return data;
}

bool has(const std::string& log, std::string_view text) { return log.find(text) != std::string::npos; }

TEST(FleetCommsProcess, WhichTasksStartFromTheOptionsAndTheKey) {
  TempDir tmp("fleet-rows");
  const fs::path data = sealed(tmp);
  const std::string key = dev_key_file("quorbel_key.json");
  const std::string payee = "3tYZjXHYAf6SfjPYV424HeyepfhVLZDJghgnLo5oRnAc";
  const std::string storage = "--storage-path=" + (tmp.path / "storage").string();
  struct Row {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> present, absent;
  };
  const Row rows[] = {
      {"a key and a payee",
       {"--offline", "--operator-keyfile", key, "--payee", payee},
       {"INFO tesmir_node: payee address configured (rewards → pending_rewards keyed by payee) payee=" + payee + "\n",
        "INFO tesmir_node: on-chain heartbeat emitter started (P2-b3)\n",
        "INFO tesmir_node: auto-enroll expander started (self-enroll on start / funded detection) payee=Some(\"" + payee +
            "\") storage_earn=false\n",
        "auto-enroll: armed (will expand missing opted-in bonds when funded)"},
       {"heartbeat telemetry started", "auto-enroll idle"}},
      {"a key, --no-emitter and a payee",
       {"--offline", "--no-emitter", "--operator-keyfile", key, "--payee", payee},
       {"WARN tesmir_node: --no-emitter: operator keyfile loaded, but the on-chain heartbeat emitter, heartbeat telemetry "
        "and auto-enroll are all DISABLED\n",
        "ERROR tesmir_node: --no-emitter REFUSES --payee/--storage-earn: no EnrollOperator, operator_profile or "
        "RegisterProvider will be submitted by this node payee=Some(\"" + payee + "\") storage_earn=false\n",
        "payee address configured (rewards → pending_rewards keyed by payee) payee=" + payee,
        "INFO tesmir_node: on-chain heartbeat emitter disabled (--no-emitter)\n"},
       {"on-chain heartbeat emitter started", "auto-enroll expander", "auto-enroll idle", "auto-enroll:", "heartbeat sender",
        "operator submit lane"}},
      {"--storage-earn without a payee",
       {"--offline", "--operator-keyfile", key, "--storage-earn", storage},
       {"WARN tesmir_node: --storage-earn set but --payee missing: rewards cannot route per Node 10.1 contract\n",
        "auto-enroll expander started (self-enroll on start / funded detection) payee=None storage_earn=true\n",
        "INFO tesmir_node::storage_provider: storage provider initialized", "INFO tesmir_node: storage provider initialized\n"},
       {"payee address configured"}},
      {"a key and --no-telemetry",
       {"--no-telemetry", "--operator-keyfile", key},
       {"INFO tesmir_node: operator notices poller disabled (offline or --no-telemetry)\n",
        "INFO tesmir_node::fleet_comms::heartbeat: heartbeat sender disabled (--no-telemetry)\n",
        "on-chain heartbeat emitter started (P2-b3)", "INFO tesmir_node: auto-enroll idle (no --payee / --storage-earn opt-in)\n"},
       {"heartbeat telemetry started", "path=notices-feed"}},
      {"no key, --offline and --no-telemetry",
       {"--offline", "--no-telemetry", "--no-emitter"},
       {"INFO tesmir_node: operator notices poller disabled (offline or --no-telemetry)\n"},
       {"path=notices-feed", "operator notices poller started", "heartbeat telemetry"}},
      {"no key, --offline",
       {"--offline"},
       {"operator notices poller disabled (offline or --no-telemetry)", "TESMIR_FAUCET_KEYFILE not set — faucet RPC disabled"},
       {"payee address", "heartbeat telemetry", "heartbeat sender", "on-chain heartbeat", "auto-enroll", "path=notices-feed"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    {
      FleetNode node(data, kEra + 60, r.options);
      ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
      // The tasks write their first lines from coroutines of their own, which may run after the
      // node says it is ready: each line that must be there is waited for, and the node is read
      // half a second more before the lines that must not be there are looked for.
      for (const auto& p : r.present) node.child->wait_for_output(p, tesmir::test::patient(30s));
      node.child->pump_for(500);
      out = node.child->out;
    }
    for (const auto& p : r.present) EXPECT_TRUE(has(out, p)) << p << "\n" << out;
    for (const auto& a : r.absent) EXPECT_FALSE(has(out, a)) << a << "\n" << out.substr(out.rfind('\n', out.find(a)) + 1, 300);
    // The operator's secret key never reaches the log.
    const std::string secret = key_texts(key).secret_hex.substr(0, 64);
    EXPECT_FALSE(has(out, secret)) << out.substr(out.rfind('\n', out.find(secret)) + 1, 600);
  }

  // An emitting node whose secret key is one byte short does not start.
  const KeyTexts k = key_texts(key);
  write_text(tmp.path / "short.json", R"({"public_key":")" + k.public_hex + R"(","secret_key":")" +
                                          k.secret_hex.substr(0, k.secret_hex.size() - 2) + "\"}");
  FleetNode short_key(data, kEra + 60, {"--offline", "--operator-keyfile", (tmp.path / "short.json").string()});
  EXPECT_EQ(short_key.child->wait(tesmir::test::patient(120s)), 1) << short_key.child->out;
  EXPECT_EQ(short_key.child->err.substr(0, short_key.child->err.find('\n')), "Error: invalid operator secret key")
      << short_key.child->err;
  EXPECT_FALSE(has(short_key.child->out, "on-chain heartbeat emitter started"));
}

TEST(FleetCommsFaucetKeyfile, EveryRefusalOfTheLoader) {
  TempDir tmp("faucet-loader");
  const KeyTexts k = key_texts(dev_key_file("email_faucet_key.json"));
  const KeyTexts other = key_texts(dev_key_file("kerta_key.json"));
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // the whole rendering of the error
  };
  const Case cases[] = {
      {"no secret_key, a public_key that is not hexadecimal", R"({"public_key":"zz"})",
       "faucet keyfile has no string `secret_key`"},
      {"a numeric public_key", R"({"public_key":5,"secret_key":"00"})", "faucet keyfile has no string `public_key`"},
      {"an array", R"(["00","00"])", "faucet keyfile has no string `public_key`"},
      {"odd hexadecimal", R"({"public_key":"abc","secret_key":"00"})",
       "decoding faucet public_key hex: "},
      {"a bad secret digit", R"({"public_key":"00","secret_key":"0g"})", "decoding faucet secret_key hex: "},
      {"a 1,311-byte public key", R"({"public_key":")" + k.public_hex.substr(2) + R"(","secret_key":")" + k.secret_hex + "\"}",
       "faucet keyfile public_key must be 1312 bytes, got 1311"},
      {"a short secret", R"({"public_key":")" + k.public_hex + R"(","secret_key":"00"})",
       "faucet keyfile secret_key must be 2560 bytes, got 1"},
      {"another key's secret", R"({"public_key":")" + k.public_hex + R"(","secret_key":")" + other.secret_hex + "\"}",
       "faucet keyfile secret_key does not match its public_key"},
      {"not JSON", "{", "parsing faucet keyfile JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = tmp.path / "faucet.json";
    write_text(p, c.text);
    auto r = load_faucet_keypair(p.c_str());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().joined().starts_with(c.error)) << r.error().joined();
  }
  // Upper-case digits are digits; a file others may read is warned about, and loads.
  std::string upper = k.secret_hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const fs::path p = tmp.path / "good.json";
  write_text(p, R"({"public_key":")" + k.public_hex + R"(","secret_key":")" + upper + "\",\"note\":1}");
  ::chmod(p.c_str(), 0644);
  log::setup(log::Filter::default_filter(), false);
  ::testing::internal::CaptureStdout();
  auto loaded = load_faucet_keypair(p.c_str());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().joined());
  const AccountId id = AccountId::from_bytes(crypto::blake3(*crypto::hex_decode(k.public_hex)));
  EXPECT_EQ((*loaded)->account, id);
  EXPECT_TRUE(has(out, "INFO tesmir_node: faucet keypair loaded faucet_account=" + id.to_b58() + "\n")) << out;
  EXPECT_TRUE(has(out, "WARN tesmir_node: faucet keyfile is readable by other users")) << out;
  // The secret is looked for as the file spells it and as the decoder would print it.
  EXPECT_FALSE(has(out, upper.substr(0, 64))) << out;
  EXPECT_FALSE(has(out, k.secret_hex.substr(0, 64))) << out;
}

TEST(FleetCommsFaucetKeyfile, TheNodeLoadsItOrRefusesToStart) {
  TempDir tmp("faucet-process");
  const fs::path data = sealed(tmp);
  const KeyTexts k = key_texts(dev_key_file("email_faucet_key.json"));
  {
    FleetNode unset(data, kEra + 60, {"--offline"});
    ASSERT_TRUE(unset.ready()) << unset.child->out << unset.child->err;
    EXPECT_TRUE(has(unset.child->out, "INFO tesmir_node: TESMIR_FAUCET_KEYFILE not set — faucet RPC disabled\n"));
    const std::string answer = unset.call("tesmir_storageCommit", R"([{"subject_id":"s","auth_token":"fleet-token"}])");
    EXPECT_TRUE(has(answer, "Faucet not configured: set TESMIR_FAUCET_KEYFILE")) << answer;
  }
  {
    FleetNode empty(data, kEra + 60, {"--offline"}, {{"TESMIR_FAUCET_KEYFILE", ""}});
    EXPECT_EQ(empty.child->wait(tesmir::test::patient(120s)), 1) << empty.child->out;
    EXPECT_EQ(empty.child->err.substr(0, empty.child->err.find('\n')), "Error: reading faucet keyfile ") << empty.child->err;
  }
  {
    write_text(tmp.path / "mismatch.json", R"({"public_key":")" + k.public_hex + R"(","secret_key":")" +
                                               key_texts(dev_key_file("kerta_key.json")).secret_hex + "\"}");
    FleetNode bad(data, kEra + 60, {"--offline"}, {{"TESMIR_FAUCET_KEYFILE", (tmp.path / "mismatch.json").string()}});
    EXPECT_EQ(bad.child->wait(tesmir::test::patient(120s)), 1) << bad.child->out;
    EXPECT_TRUE(has(bad.child->err, "Error: faucet keyfile secret_key does not match its public_key\n")) << bad.child->err;
  }
  const fs::path file = tmp.path / "faucet.json";
  write_text(file, R"({"public_key":")" + k.public_hex + R"(","secret_key":")" + k.secret_hex + "\"}");
  ::chmod(file.c_str(), 0600);
  FleetNode node(data, kEra + 60, {"--offline"}, {{"TESMIR_FAUCET_KEYFILE", file.string()}});
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const AccountId id = AccountId::from_bytes(crypto::blake3(*crypto::hex_decode(k.public_hex)));
  EXPECT_TRUE(has(node.child->out, "INFO tesmir_node: faucet keypair loaded faucet_account=" + id.to_b58() + "\n"))
      << node.child->out;
  EXPECT_FALSE(has(node.child->out, "readable by other users"));
  const std::string answer = node.call("tesmir_storageCommit", R"([{"subject_id":"s","auth_token":"fleet-token"}])");
  EXPECT_FALSE(has(answer, "Faucet not configured")) << answer;
  node.child->pump(100);
  EXPECT_FALSE(has(node.child->out + node.child->err, k.secret_hex.substr(0, 64)));
}

TEST(FleetCommsHeartbeatProcess, AFundedOperatorWritesItsHeartbeatOnChain) {
  TempDir tmp("fleet-heartbeat");
  const fs::path data = sealed(tmp);
  const std::string key = dev_key_file("quorbel_key.json");
  std::string epoch;
  {
    FleetNode node(data, kEra + 60, {"--operator-keyfile", key, "--pow-difficulty", "4", "--no-telemetry"});
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    // The first pass comes within 30 s of start; the proof of work takes about a second.
    ASSERT_TRUE(node.child->wait_for_output("on-chain heartbeat submitted", tesmir::test::patient(120s))) << node.child->out;
    epoch = log_field(node.child->out, "on-chain heartbeat submitted", "epoch");
    // The emitter's task ends with the node: a clean shutdown, exit status 0.
    node.child->signal(SIGTERM);
    EXPECT_EQ(node.child->wait(60s), 0) << node.child->out << node.child->err;
    EXPECT_TRUE(has(node.child->out, "shutdown: complete — exiting cleanly")) << node.child->out;
  }
  ASSERT_FALSE(epoch.empty());
  auto db = state::StateDb::open(data);
  ASSERT_TRUE(db) << db.error().message();
  const std::string operator_b58 =
      AccountId::from_bytes(crypto::blake3(*crypto::hex_decode(key_texts(key).public_hex))).to_b58();
  auto record = state::get_child_record(**db, "heartbeat", "heartbeat:hb:" + epoch + ":" + operator_b58);
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_TRUE(*record);
  auto payload = json::parse((*record)->payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::to_string(payload->find("epoch")->as_u64()), epoch);
  EXPECT_EQ(payload->find("version")->as_string(), "9.5.0");
}

}  // namespace fleet_process_cases
}  // namespace
}  // namespace tesmir::node::test
