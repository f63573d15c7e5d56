// Heartbeat telemetry: the report's two forms and what its signature covers, its posts to an
// HTTPS sink on 127.0.0.1 in virtual time (the first within 0-119 s, then every 900 s), the
// outcome lines for a refused post and for no client, unreadable tips; the executable's hash
// and the expansion of a leading "~".
#include <gtest/gtest.h>

#include "node/apply_fixture.hpp"
#include "node/fleet_fixture.hpp"
#include "node/heartbeat.hpp"
#include "node/http.hpp"
#include "node/startup.hpp"

namespace tesmir::node::test {
namespace {
namespace heartbeat_cases {

using namespace std::chrono_literals;

// The seed is fixed, so each call yields the same key pair: a test can sign with its own copy and
// still match what the fixture signs with.
std::shared_ptr<const ::tesmir::KeyPair> operator_key() {
  std::array<std::uint8_t, 32> s{};
  s.fill(0x42);
  auto out = std::make_shared<::tesmir::KeyPair>();
  out->keys = *crypto::mldsa44::keygen(s);
  return out;
}

const std::string kSha = std::string(64, 'a');

// Inputs of one telemetry run, kept as members so that a test can change them before `run` (the
// clock's random draw, the state's failing reads) and compare the posted values with them
// afterwards.
struct Telemetry {
  TaskRuntime rt;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(1'789'040'636);
  std::shared_ptr<ScriptedState> state = std::make_shared<ScriptedState>();
  std::shared_ptr<std::atomic<std::uint64_t>> peers = std::make_shared<std::atomic<std::uint64_t>>(3);
  std::shared_ptr<const ::tesmir::KeyPair> key = operator_key();
  // A null `client` is a valid input: it stands for a node that may not send, and the run then
  // logs a failure instead of posting.
  HeartbeatTelemetry inputs(std::shared_ptr<const http::Client> client, std::string url) {
    HeartbeatTelemetry t;
    t.operator_wallet = "OperatorWallet1";
    t.key = key;
    t.peer_id = "12D3KooWPeer";
    t.version = "9.5.0";
    t.binary_sha256 = kSha;
    // Uptime counts from the virtual clock's start, so a post made 37 s into the run reports
    // `uptime_s` 37.
    t.started = clock->start();
    t.peer_count = peers;
    t.state = state;
    t.client = std::move(client);
    t.url = std::move(url);
    t.clock = clock;
    t.blocking = rt.blocking();
    return t;
  }
  // The horizon bounds the run in virtual time and has to be set before the task starts. The
  // capture is also opened first, so the returned text holds the lines of the whole run.
  std::string run(std::shared_ptr<const http::Client> client, std::string url, std::chrono::seconds horizon) {
    clock->set_horizon(horizon);
    LogCapture logs;
    rt.run(run_heartbeat_telemetry(inputs(std::move(client), std::move(url))));
    return logs.take();
  }
};

std::shared_ptr<const http::Client> client() { return std::shared_ptr<const http::Client>(*http::Client::create(10)); }

TEST(NodeServicesHeartbeat, TheSignatureCoversTheUnsignedFormOnly) {
  TelemetryReport r{"W", "0a1b", "peer", "9.5.0", kSha, 12, 3, 2, true, 1'789'040'100};
  const std::string unsigned_form = telemetry_unsigned_form(r);
  // The whole text is compared, not parsed members, because the signature is over these bytes: a
  // changed order, space or number format would break verification at the receiver.
  EXPECT_EQ(unsigned_form, "{\"operator_wallet\":\"W\",\"operator_pubkey\":\"0a1b\",\"peer_id\":\"peer\",\"version\":\"9.5.0\","
                           "\"binary_sha256\":\"" + kSha + "\",\"uptime_s\":12,\"peer_count\":3,\"vertex_count\":2,"
                           "\"invariant_holds\":true,\"ts\":1789040100}");
  auto key = operator_key();
  auto sig = key->sign(bytes_of(unsigned_form));
  ASSERT_TRUE(sig);
  const std::string hex = crypto::hex_encode(*sig);
  // An ML-DSA-44 signature is 2420 bytes, hence 4840 hex digits.
  ASSERT_EQ(hex.size(), 4840u);
  const std::string posted = telemetry_posted_form(unsigned_form, hex);
  // The posted form is the signed text with its closing brace replaced by the `sig` member and a
  // new brace.
  EXPECT_EQ(posted, unsigned_form.substr(0, unsigned_form.size() - 1) + ",\"sig\":\"" + hex + "\"}");
  EXPECT_EQ(noble_verify(key->keys.public_key, bytes_of(unsigned_form), *sig), "true");
  // A receiver therefore can't verify the body as it arrived; it must first take `sig` out again.
  EXPECT_EQ(noble_verify(key->keys.public_key, bytes_of(posted), *sig), "false");
}

TEST(NodeServicesHeartbeat, PostsToTheSinkOnItsSchedule) {
  TempDir tmp("heartbeat-sink");
  LoopbackTls tls(tmp.path);
  auto sink = LoopbackServer::sink(tls, tmp.path / "ok");
  Telemetry t;
  // Fixes the first delay at 37 s, from which the offsets below follow.
  t.clock->random = 37;
  const std::int64_t wall0 = t.clock->wall_seconds();
  const std::string out = t.run(client(), sink.url("/api/heartbeat.php"), 2000s);
  const auto bodies = sink.bodies();
  ASSERT_EQ(bodies.size(), 3u) << out;
  // 37, then 37 + 900 and 37 + 1800; the next post would fall at 2737 s, past the 2000 s horizon,
  // so three bodies are expected.
  const std::int64_t offsets[] = {37, 937, 1837};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto v = json::parse(bodies[i]);
    ASSERT_TRUE(v && v->is_object()) << bodies[i];
    // The members in their order, each once (a parsed object is sorted: read the text).
    std::size_t at = 0;
    for (const char* k : {"operator_wallet", "operator_pubkey", "peer_id", "version", "binary_sha256", "uptime_s",
                          "peer_count", "vertex_count", "invariant_holds", "ts", "sig"}) {
      // Each search starts just past the previous member's opening quote, so a member that comes
      // too early in the text is not found.
      const std::size_t found = bodies[i].find("\"" + std::string(k) + "\":", at);
      ASSERT_NE(found, std::string::npos) << k << " " << bodies[i];
      at = found + 1;
    }
    // Together with the eleven names found above, this rules out any additional member.
    EXPECT_EQ(v->as_object().size(), 11u);
    EXPECT_EQ(static_cast<std::int64_t>(v->find("ts")->as_u64()), wall0 + offsets[i]);
    EXPECT_EQ(v->find("uptime_s")->as_u64(), static_cast<std::uint64_t>(offsets[i]));
    EXPECT_EQ(v->find("peer_count")->as_u64(), 3u);
    EXPECT_EQ(v->find("vertex_count")->as_u64(), 1u);
    EXPECT_TRUE(v->find("invariant_holds")->as_bool());
    EXPECT_EQ(v->find("operator_pubkey")->as_string(), crypto::hex_encode(t.key->keys.public_key));
  }
  // Rebuilds the signed text from the body: cut at the `sig` member, then put back the brace that
  // it displaced.
  const std::string unsigned_form = bodies[0].substr(0, bodies[0].find(",\"sig\":\"")) + "}";
  auto first = json::parse(bodies[0]);
  ASSERT_TRUE(first && first->find("sig")) << bodies[0];
  auto sig = crypto::hex_decode(first->find("sig")->as_string());
  ASSERT_TRUE(sig);
  EXPECT_EQ(noble_verify(t.key->keys.public_key, bytes_of(unsigned_form), *sig), "true");
  EXPECT_EQ(lines_with(out, "DEBUG tesmir_node::fleet_comms::heartbeat: heartbeat accepted status=200").size(), 3u) << out;
  EXPECT_EQ(lines_with(out, "heartbeat sent").size(), 3u);
  // The secret key never reaches the log.
  EXPECT_EQ(out.find(crypto::hex_encode(t.key->keys.secret_key).substr(0, 64)), std::string::npos);
}

TEST(NodeServicesHeartbeat, RefusedUnsentAndBlindReports) {
  TempDir tmp("heartbeat-outcomes");
  LoopbackTls tls(tmp.path);
  {
    auto sink = LoopbackServer::sink(tls, tmp.path / "busy", 503);
    Telemetry t;
    // 100 s leaves room for one post only, since the second follows 900 s after the first.
    const std::string out = t.run(client(), sink.url("/api/heartbeat.php"), 100s);
    const auto rejected = lines_with(out, "heartbeat rejected");
    ASSERT_EQ(rejected.size(), 1u) << out;
    EXPECT_NE(rejected[0].find(" WARN tesmir_node::fleet_comms::heartbeat: heartbeat rejected status=503"), std::string::npos);
    const auto sent = lines_with(out, "heartbeat sent");
    ASSERT_EQ(sent.size(), 1u);
    // "heartbeat sent" follows the rejection, so that line marks a finished exchange and not an
    // accepted report; acceptance has its own line.
    EXPECT_GT(out.find(sent[0]), out.find(rejected[0]));
    EXPECT_NE(sent[0].find(" DEBUG "), std::string::npos);
  }
  {
    Telemetry t;
    const std::string out = t.run(nullptr, "https://127.0.0.1:1/api/heartbeat.php", 100s);
    const auto failed = lines_with(out, "heartbeat send failed (continuing)");
    ASSERT_EQ(failed.size(), 1u) << out;
    EXPECT_NE(failed[0].find(" ERROR tesmir_node::fleet_comms::heartbeat: heartbeat send failed (continuing) "
                             "error=outbound suppressed (--offline/--no-telemetry)"),
              std::string::npos)
        << failed[0];
  }
  {
    auto sink = LoopbackServer::sink(tls, tmp.path / "blind");
    Telemetry t;
    // With the tips unreadable the report still goes out, but claims nothing: zero vertices and an
    // invariant that does not hold.
    t.state->failing = {"tips"};
    t.run(client(), sink.url("/api/heartbeat.php"), 100s);
    const auto bodies = sink.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    auto v = json::parse(bodies[0]);
    ASSERT_TRUE(v && v->is_object()) << bodies[0];
    EXPECT_EQ(v->find("vertex_count")->as_u64(), 0u);
    EXPECT_FALSE(v->find("invariant_holds")->as_bool());
  }
}

TEST(NodeServicesHeartbeat, TheExecutableHashAndTheHomeDirectory) {
  auto sha = own_binary_sha256();
  ASSERT_TRUE(sha) << sha.error().joined();
  // The link is resolved here, in the test process; passed on as it is, `/proc/self/exe` would
  // name the `sha256sum` executable itself.
  auto r = run({"sha256sum", std::filesystem::read_symlink("/proc/self/exe").string()}, clean_env());
  ASSERT_EQ(r.status, 0);
  // `sha256sum` prints the 64 hex digits first and the file name after them.
  EXPECT_EQ(*sha, r.out.substr(0, 64));

  // The lookup is passed in, so the expected paths don't depend on the HOME of whoever runs the
  // test.
  const EnvLookup env = [](const char* name) -> const char* { return std::string_view(name) == "HOME" ? "/home/op" : nullptr; };
  EXPECT_EQ(home_dir("~/.tesmir/data", env), "/home/op/.tesmir/data");
  // Only a leading "~/" is expanded: "~x" and a "~" further along the path stay as written.
  EXPECT_EQ(home_dir("~x", env), "~x");
  EXPECT_EQ(home_dir("/srv/~/data", env), "/srv/~/data");
  const EnvLookup none = [](const char*) -> const char* { return nullptr; };
  // Without HOME the path comes back unchanged, tilde included.
  EXPECT_EQ(home_dir("~/.tesmir/data", none), "~/.tesmir/data");
}

}  // namespace heartbeat_cases
}  // namespace
}  // namespace tesmir::node::test
