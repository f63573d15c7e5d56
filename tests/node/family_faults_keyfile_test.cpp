// The operator key file: a pair whose secret does not sign for its public key is refused at
// start-up, in the one-line form every other refusal of the loader takes, and the refusal
// names no byte of either secret; a pair that belongs together loads.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json/value.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "node/keyfile.hpp"
#include "node/process.hpp"

namespace tesmir::node {
namespace {
namespace family_faults_keyfile_cases {

struct Halves {
  std::string public_hex, secret_hex;
};
Halves halves_of(const char* name) {
  std::ifstream in(std::string(TESMIR_SOURCE_DIR) + "/tests/genesis/fixtures/dev-keys/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  EXPECT_TRUE(v && v->find("public_key") && v->find("secret_key")) << name;
  if (!v || !v->find("public_key") || !v->find("secret_key")) return {};
  return {v->find("public_key")->as_string(), v->find("secret_key")->as_string()};
}

TEST(FamilyFaultsOperatorKey, APairWhoseHalvesDoNotBelongTogetherIsRefusedAtStartUp) {
  test::TempDir tmp("operator-pair");
  const Halves mine = halves_of("email_faucet_key.json");
  const Halves other = halves_of("kerta_key.json");
  auto load = [&](const std::string& public_hex, const std::string& secret_hex) {
    const auto p = tmp.path / "operator.json";
    std::ofstream(p) << R"({"public_key":")" + public_hex + R"(","secret_key":")" + secret_hex + "\"}";
    return load_operator_keypair(p);
  };

  auto good = load(mine.public_hex, mine.secret_hex);
  ASSERT_TRUE(good && *good) << (good ? "" : good.error().joined());
  EXPECT_EQ((*good)->account, AccountId::from_bytes(crypto::blake3(*crypto::hex_decode(mine.public_hex))));

  for (const auto& [public_hex, secret_hex] :
       {std::pair{mine.public_hex, other.secret_hex}, std::pair{other.public_hex, mine.secret_hex}}) {
    auto r = load(public_hex, secret_hex);
    ASSERT_FALSE(r) << "a pair of two keys loaded";
    EXPECT_TRUE(r.error().causes.empty());
    EXPECT_EQ(r.error().message,
              "an operator keyfile was supplied but could not be loaded: operator keyfile secret_key does not match its "
              "public_key");
  }
}

}  // namespace family_faults_keyfile_cases
}  // namespace
}  // namespace tesmir::node
