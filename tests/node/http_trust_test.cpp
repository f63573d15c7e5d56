// The HTTPS client keeps the trust store it loaded between requests; what the next request
// trusts still follows SSL_CERT_FILE and SSL_CERT_DIR as they read at that request, and the
// files they name as they stand then.
#include <gtest/gtest.h>

#include "node/fleet_fixture.hpp"
#include "node/http.hpp"

namespace tesmir::node::test {
namespace {
namespace http_trust_cases {

namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1 that no server here presents.
fs::path stranger_cert(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=tesmir-stranger -addext subjectAltName=IP:127.0.0.1 -keyout " +
                          (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir / "cert.pem";
}

// A directory that trusts `cert` by its subject hash, as SSL_CERT_DIR expects.
fs::path hashed_dir(const fs::path& dir, const fs::path& cert) {
  fs::create_directories(dir);
  auto r = run({"openssl", "x509", "-hash", "-noout", "-in", cert.string()}, clean_env());
  EXPECT_EQ(r.status, 0);
  fs::copy_file(cert, dir / (r.out.substr(0, r.out.find('\n')) + ".0"), fs::copy_options::overwrite_existing);
  return dir;
}

struct EnvRestore {
  std::optional<std::string> file, dir;
  EnvRestore() {
    if (const char* f = std::getenv("SSL_CERT_FILE")) file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR")) dir = d;
  }
  ~EnvRestore() {
    if (file) setenv("SSL_CERT_FILE", file->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
    if (dir) setenv("SSL_CERT_DIR", dir->c_str(), 1);
    else unsetenv("SSL_CERT_DIR");
  }
};

TEST(NodeServicesHttpTrust, ACachedTrustStoreStillFollowsTheSettingsAtEachRequest) {
  TempDir tmp("http-trust");
  EnvRestore restore;
  unsetenv("SSL_CERT_DIR");
  LoopbackTls tls(tmp.path);  // trusted through SSL_CERT_FILE
  const fs::path root = tmp.path / "root";
  fs::create_directories(root);
  std::ofstream(root / "f.txt") << "hello";
  auto server = LoopbackServer::files(tls, tmp.path / "server", root);
  const std::string url = server.url("/f.txt");
  const fs::path stranger = stranger_cert(tmp.path / "stranger");
  auto client = *http::Client::create(10);
  auto trusted = [&] {
    auto r = client->get(url, 1024);
    return r.has_value() && r->status == 200 && r->body == "hello";
  };

  EXPECT_TRUE(trusted());
  EXPECT_TRUE(trusted());  // the kept store
  setenv("SSL_CERT_FILE", stranger.c_str(), 1);
  EXPECT_FALSE(trusted());
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(trusted());
  setenv("SSL_CERT_DIR", hashed_dir(tmp.path / "dir", tls.cert()).c_str(), 1);
  EXPECT_TRUE(trusted());
  unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(trusted());

  // One path whose content changes between requests: each request trusts what it holds then.
  const fs::path named = tmp.path / "named.pem";
  fs::copy_file(tls.cert(), named);
  setenv("SSL_CERT_FILE", named.c_str(), 1);
  EXPECT_TRUE(trusted());
  fs::copy_file(stranger, named, fs::copy_options::overwrite_existing);
  EXPECT_FALSE(trusted());
  fs::copy_file(tls.cert(), named, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(trusted());
}

}  // namespace http_trust_cases
}  // namespace
}  // namespace tesmir::node::test
