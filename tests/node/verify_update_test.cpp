// `--verify-update` against HTTPS servers the test starts on 127.0.0.1, trusting a
// certificate made for the test through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json/value.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "node/process.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content. The stream closes at the end of the statement, so a server or node
// that reads the file next sees all of it.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Signs the exact bytes of the message with the fixture's ML-DSA-44 key and returns lower- or
// upper-case hex as hex_encode writes it. The served manifest must match byte for byte, its final
// newline included.
std::string sign_hex(const std::string& message) {
  auto key = json::parse(slurp(std::string(TESMIR_SOURCE_DIR) + "/tests/node/fixtures/release-key.json"));
  EXPECT_TRUE(key);
  auto secret = crypto::hex_decode(key->find("secret_key")->as_string());
  EXPECT_TRUE(secret);
  auto sig = crypto::mldsa44::sign(*secret, std::span(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                      message.size()));
  EXPECT_TRUE(sig);
  return crypto::hex_encode(*sig);
}

// A certificate for 127.0.0.1 (or another name), made with the openssl command.
void make_cert(const fs::path& dir, const std::string& san) {
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=tesmir-test -addext subjectAltName=" + san + " -keyout " + (dir / "key.pem").string() +
                          " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Starts the Python HTTPS server and learns its port from a file the server writes; the appearance
// of that file is the signal that it is up.
struct Server {
  std::unique_ptr<Child> child;
  int port = 0;
  Server(const fs::path& dir, const std::string& mode) {
    const fs::path port_file = dir / ("port-" + mode);
    // A port file left by an earlier server in this directory would end the wait below at once
    // with a stale port.
    fs::remove(port_file);
    child = std::make_unique<Child>(
        std::vector<std::string>{"python3", std::string(TESMIR_SOURCE_DIR) + "/tests/node/https_server.py", "--mode",
                                 mode, "--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string(),
                                 "--root", (dir / "www").string(), "--port-file", port_file.string()},
        clean_env());
    // Polls for up to 30 seconds: 1200 rounds of 25 ms.
    for (int i = 0; i < 1200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
    // Records a failure without leaving the constructor, where gtest's fatal assertions cannot be
    // used; port then stays 0.
    if (!fs::exists(port_file)) ADD_FAILURE() << "the test server did not start";
    else port = std::stoi(slurp(port_file));
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
};

struct VerifyUpdate : ::testing::Test {
  TempDir tmp{"verify-update"};
  const std::string manifest = "{\"node_version\":\"9.6.0\",\"api_version\":\"1\",\"node_min_version\":\"9.0.0\"}\n";

  void SetUp() override {
    fs::create_directories(tmp.path / "www");
    make_cert(tmp.path, "IP:127.0.0.1");
    write_file(tmp.path / "www" / "version.json", manifest);
    // The newline after the hex digits is not part of the signature, so the node has to trim it
    // before decoding.
    write_file(tmp.path / "www" / "version.json.sig", sign_hex(manifest) + "\n");
  }
  // Runs the node binary against the given base address, trusting just the test's certificate
  // file. The 60-second limit has to stay above the node's own fetch timeout, or the
  // hanging-server test would measure this limit instead.
  RunResult verify(const std::string& base, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {node_binary(), "--verify-update"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(on_loopback(argv), clean_env({{"TESMIR_SERVICE_BASE_URL", base}, {"SSL_CERT_FILE", (tmp.path / "cert.pem").string()}}),
               60s);
  }
  // Builds the complete expected error output. The message appears twice, once in the red banner
  // and once in the plain "Error:" line, so comparing for equality also shows that nothing else
  // was printed there.
  static std::string refusal(const std::string& message) {
    return "\n\x1b[31mUPDATE REFUSED — " + message + "\x1b[0m\n"
           "\x1b[31mThe node has NOT been stopped and NO binary has been touched.\x1b[0m\n\n"
           "Error: update verification failed: " + message + "\n";
  }
};

TEST_F(VerifyUpdate, SignedManifestVerifiesEvenOffline) {
  Server s(tmp.path, "serve");
  // The offline flag does not hold back this check: it was asked for explicitly, and the manifest
  // is still fetched and verified.
  auto r = verify(s.base(), {"--offline", "--rpc-addr", "0.0.0.0:8545"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto digest = crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()));
  const std::string verdict = "update manifest signature: VERIFIED against pinned release key\n"
                              "  manifest sha256: " + crypto::hex_encode(digest) + "\n"
                              "  node_version:     9.6.0\n"
                              "  node_min_version: 9.0.0\n"
                              "  running version:  9.5.0\n";
  // Only the beginning is compared, because the success line follows the verdict.
  EXPECT_TRUE(r.out.starts_with(verdict)) << r.out;
  EXPECT_NE(r.out.find("update verification succeeded — safe for an updater to proceed"), std::string::npos);
  EXPECT_EQ(r.err, "");

  // Upper-case digits verify too; a manifest that is an array prints both fields absent.
  const std::string array = "[1,2]";
  write_file(tmp.path / "www" / "version.json", array);
  std::string sig = sign_hex(array);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Decimal digits pass through unchanged.
  for (auto& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(tmp.path / "www" / "version.json.sig", "  " + sig + "\n");
  auto a = verify(s.base());
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.out.find("  node_version:     (absent)\n  node_min_version: (absent)\n"), std::string::npos);
}

TEST_F(VerifyUpdate, RefusalsExitOne) {
  Server s(tmp.path, "serve");
  std::string sig = slurp(tmp.path / "www" / "version.json.sig");
  // Changing one digit keeps the text valid hex of the same length, so the refusal comes from the
  // signature check itself and not from decoding.
  sig[100] = sig[100] == '0' ? '1' : '0';
  write_file(tmp.path / "www" / "version.json.sig", sig);
  auto bad = verify(s.base());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, refusal("SIGNATURE VERIFICATION FAILED for version.json — the manifest was not signed by the "
                             "pinned release key. Refusing to act on its contents."));
  // The logged failure says "VERIFICATION", which does not contain "VERIFIED", so this search
  // matches the success verdict alone.
  EXPECT_EQ(bad.out.find("VERIFIED"), std::string::npos) << "nothing of the manifest is printed";
  EXPECT_NE(bad.out.find("update verification FAILED — refusing the update path error=SIGNATURE VERIFICATION FAILED"),
            std::string::npos);

  // Three digits cannot form whole bytes, so decoding fails before any signature is checked.
  write_file(tmp.path / "www" / "version.json.sig", "abc");
  auto odd = verify(s.base());
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.err.find("UPDATE REFUSED — malformed detached signature: not hex: "), std::string::npos) << odd.err;

  write_file(tmp.path / "www" / "version.json.sig", "\xff\xfe");
  EXPECT_NE(verify(s.base()).err.find("malformed detached signature: not UTF-8"), std::string::npos);

  // One byte over the limit. The signature file still holds the invalid bytes from the step
  // before, yet the size is what gets reported, so the size check comes first.
  write_file(tmp.path / "www" / "version.json", std::string(65'537, ' '));
  EXPECT_NE(verify(s.base()).err.find(s.base() + "/version.json is 65537 bytes, over the 65536-byte limit"),
            std::string::npos);

  // Exactly 65,536 bytes passes the size check, and the signature is genuine, so the run gets as
  // far as parsing. JSON is therefore read only after the signature has verified.
  const std::string not_json(65'536, 'x');
  write_file(tmp.path / "www" / "version.json", not_json);
  write_file(tmp.path / "www" / "version.json.sig", sign_hex(not_json));
  auto nj = verify(s.base());
  EXPECT_EQ(nj.status, 1);
  EXPECT_NE(nj.err.find("UPDATE REFUSED — signed manifest is not valid JSON: "), std::string::npos) << nj.err;

  fs::remove(tmp.path / "www" / "version.json");
  auto missing = verify(s.base());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, refusal(s.base() + "/version.json returned HTTP 404"));
}

TEST_F(VerifyUpdate, StartupVersionCheckIsAdvisoryAndGated) {
  Server s(tmp.path, "serve");
  auto start = [&](std::vector<std::string> extra) {
    // The missing parameters file makes the node stop soon after the version check, so each run
    // ends by itself instead of staying up as a node.
    std::vector<std::string> argv = {node_binary(), "--data-dir", (tmp.path / "data").string(), "--genesis-params",
                                     (tmp.path / "absent.json").string(), "--no-emitter"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(on_loopback(argv), clean_env({{"TESMIR_SERVICE_BASE_URL", s.base()}, {"SSL_CERT_FILE", (tmp.path / "cert.pem").string()}}),
               60s);
  };
  // The manifest publishes 9.6.0: the update banner, and start-up goes on to its next step.
  auto r = start({});
  // The exit status comes from the missing parameters file; the update banner alone does not stop
  // the start.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("║  ⚠  Tesmir Node Update Available"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Download at:    " + s.base() + "/node.html"), std::string::npos);
  EXPECT_NE(r.err.find("Error: reading supplied --genesis-params"), std::string::npos);
  EXPECT_EQ(r.out.find("outbound suppressed"), std::string::npos);

  // The running version is 9.5.0, so a minimum of 9.5.1 is just above it and brings up the
  // stronger notice.
  write_file(tmp.path / "www" / "version.json", R"({"node_version":"9.6.0","node_min_version":"9.5.1"})");
  auto below = start({});
  EXPECT_NE(below.err.find("Tesmir Node Version Below Published Minimum"), std::string::npos) << below.err;
  EXPECT_NE(below.out.find("F1: node version below published minimum — advisory only, NOT exiting current=9.5.0 "
                           "minimum=9.5.1"),
            std::string::npos);

  // With telemetry off the check is skipped, so no banner appears although the published minimum
  // is still too high. The log line names the flag that caused it.
  auto gated = start({"--no-telemetry"});
  EXPECT_EQ(gated.err.find("Tesmir Node"), std::string::npos);
  EXPECT_NE(gated.out.find("outbound suppressed path=version-check offline=false no_telemetry=true"), std::string::npos);
}

TEST_F(VerifyUpdate, CertificateForAnotherNameIsRefused) {
  // Must come before the server starts, since the server is handed these files. The new
  // certificate is also the one the node trusts, which leaves the wrong name as the reason for the
  // refusal.
  make_cert(tmp.path, "DNS:other.example");
  Server s(tmp.path, "serve");
  auto r = verify(s.base());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("UPDATE REFUSED — could not fetch " + s.base() + "/version.json: "), std::string::npos) << r.err;
}

TEST_F(VerifyUpdate, ServerThatNeverAnswersTimesOut) {
  Server s(tmp.path, "hang");
  const auto start = std::chrono::steady_clock::now();
  auto r = verify(s.base());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("UPDATE REFUSED — could not fetch " + s.base() + "/version.json: Timeout was reached"),
            std::string::npos)
      << r.err;
  // The lower bound shows that the node really waited instead of failing at once. The upper one
  // lies below the 60-second run limit, so it was the node that gave up and not the harness that
  // stopped it.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 40s);
}

}  // namespace
}  // namespace tesmir::node::test
