// Argon2id and scrypt against RFC 7914's vectors and the npm reference.
#include "crypto/kdf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/test_support.hpp"

namespace tesmir::crypto {
namespace {

using test::as_bytes;
using test::hex;
using test::unhex;

// Checks scrypt and argon2id against digests fixed in the tests and against answers that
// test::noble returns for a JSON array of requests. In the noble tests one case table drives both
// sides: a first loop writes each case as JSON, a single call fetches the answers, and a second
// loop derives the same case here and compares by index, so table order is what ties an answer to
// its request. Both functions take the output length from the caller's buffer and report a refusal
// through the returned value.
TEST(Scrypt, Rfc7914Vectors) {
  const struct {
    const char *password, *salt;
    ScryptParams params;
    const char* expected;
  } cases[] = {
      {"", "", {16, 1, 1},
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", {1024, 8, 16},
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", {16384, 8, 1},
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    // The buffer size is the requested key length: 64 bytes give the 128 hex digits of each
    // expected string.
    std::vector<std::uint8_t> out(64);
    ASSERT_TRUE(scrypt(as_bytes(c.password), as_bytes(c.salt), c.params, out).has_value()) << c.password;
    EXPECT_EQ(hex(out), c.expected) << c.password;
  }
}

// The lengths are turned into bytes by test::pattern, once for the request and again for the local
// call, so the pattern must be the same for equal lengths.
struct ScryptCase {
  std::size_t pw_len, salt_len;
  ScryptParams params;
  std::size_t out;
};

TEST(Scrypt, AgreesWithNoble) {
  // The 80-byte password-as-salt shape with N = 1024, r = 1, p = 1 is the block-header use.
  const ScryptCase cases[] = {
      {80, 80, {1024, 1, 1}, 32}, {0, 16, {2, 1, 1}, 1}, {33, 0, {256, 2, 3}, 100}, {5, 300, {4096, 4, 1}, 64},
  };
  std::string json = "[";
  // The string already holds "[", so a size above 1 means an element precedes this one and a comma
  // is due.
  for (const auto& c : cases)
    json += fmt::format("{}{{\"alg\":\"scrypt\",\"pw\":\"{}\",\"salt\":\"{}\",\"N\":{},\"r\":{},\"p\":{},\"out\":{}}}",
                        json.size() > 1 ? "," : "", hex(test::pattern(c.pw_len)), hex(test::pattern(c.salt_len)),
                        c.params.n, c.params.r, c.params.p, c.out);
  json += "]";
  auto expected = test::noble(json, std::size(cases));
  // Stops the test here on a short answer, since expected[i] below is read without a bounds check.
  ASSERT_EQ(expected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<std::uint8_t> out(c.out);
    ASSERT_TRUE(scrypt(test::pattern(c.pw_len), test::pattern(c.salt_len), c.params, out).has_value());
    EXPECT_EQ(hex(out), expected[i]) << i;
  }
}

TEST(Scrypt, RefusesParametersOutsideTheAlgorithm) {
  // The first four have an N that is not a power of two above 1, the next two a zero r or p. In
  // the last, 65536 = 2^16 equals 2^(16 * 1), so it sits exactly on the excluded bound.
  const ScryptParams bad[] = {
      {0, 1, 1}, {1, 1, 1}, {3, 1, 1}, {1000, 1, 1}, {16, 0, 1}, {16, 1, 0},
      {16, 1u << 15, 1u << 15},  // r * p = 2^30
      {65536, 1, 1},             // N must be below 2^(16 r)
  };
  for (const auto& p : bad) {
    std::vector<std::uint8_t> out(32);
    auto r = scrypt(as_bytes("pw"), as_bytes("salt"), p, out);
    ASSERT_FALSE(r.has_value()) << p.n << " " << p.r << " " << p.p;
    EXPECT_TRUE(r.error().message.starts_with("scrypt parameters are refused: ")) << r.error().message;
  }
}

// Empty passwords and salts reach libsodium as valid pointers; the values were computed
// before that change and must not move.
TEST(Kdf, EmptyPasswordAndSaltKeepTheirValues) {
  // The case table below holds spans, so the salt needs a name that lives until the loop ends.
  const auto salt16 = test::pattern(16);
  const auto pw = as_bytes("pw");
  std::vector<std::uint8_t> out(32);
  ASSERT_TRUE(argon2id({}, salt16, {1, 8, 1}, out).has_value());
  EXPECT_EQ(hex(out), "31ed41e2d73f27fdfe4eb4bec651341e58ba43477051c6fe4adad735d82ee08a");
  // The row with both inputs empty expects the first 32 bytes of the 64-byte RFC vector above,
  // because a shorter scrypt output is a prefix of a longer one.
  const struct {
    std::span<const std::uint8_t> password, salt;
    const char* expected;
  } cases[] = {
      {{}, salt16, "9d57d5c6da5d5edb8f60808778e8a8d40741486e035b3dc1100a1910166179fc"},
      {pw, {}, "9516bec7007e0da1b86ad288c4a3a7b08e4a9b7623f1e876f2c0e00e5a4896ab"},
      {{}, {}, "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(scrypt(c.password, c.salt, {16, 1, 1}, out).has_value());
    EXPECT_EQ(hex(out), c.expected) << c.password.size() << " " << c.salt.size();
  }
  // A zero-length output is accepted by scrypt, whereas argon2id refuses a 15-byte one below.
  std::vector<std::uint8_t> none;
  EXPECT_TRUE(scrypt({}, {}, {16, 1, 1}, none).has_value());
}

TEST(Argon2id, AgreesWithNoble) {
  const struct {
    std::size_t pw_len;
    Argon2idParams params;
    std::size_t out;
  } cases[] = {
      {0, {1, 8, 1}, 16}, {32, {3, 64, 1}, 32}, {100, {2, 256, 1}, 64}, {8, {4, 1024, 1}, 32},
  };
  // One salt serves all cases, as 15 and 17 bytes are refused.
  auto salt = test::pattern(16);
  std::string json = "[";
  for (const auto& c : cases)
    json += fmt::format("{}{{\"alg\":\"argon2id\",\"pw\":\"{}\",\"salt\":\"{}\",\"t\":{},\"m\":{},\"p\":{},\"out\":{}}}",
                        json.size() > 1 ? "," : "", hex(test::pattern(c.pw_len)), hex(salt), c.params.time_cost,
                        c.params.memory_kib, c.params.parallelism, c.out);
  json += "]";
  auto expected = test::noble(json, std::size(cases));
  ASSERT_EQ(expected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<std::uint8_t> out(c.out);
    auto r = argon2id(test::pattern(c.pw_len), salt, c.params, out);
    // The streamed text is evaluated only on failure, so error() is read only from a refused
    // result.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(hex(out), expected[i]) << i;
  }
}

TEST(Argon2id, RefusesBadParameters) {
  auto salt = test::pattern(16);
  std::vector<std::uint8_t> out(32), short_out(15);
  // Each call departs in one value from a 16-byte salt, {1, 8, 1} and 32 bytes of output, which is
  // accepted above, so a refusal points to that value.
  EXPECT_FALSE(argon2id({}, test::pattern(15), {1, 8, 1}, out).has_value());
  EXPECT_FALSE(argon2id({}, test::pattern(17), {1, 8, 1}, out).has_value());
  EXPECT_FALSE(argon2id({}, salt, {1, 8, 2}, out).has_value());
  EXPECT_FALSE(argon2id({}, salt, {0, 8, 1}, out).has_value());
  EXPECT_FALSE(argon2id({}, salt, {1, 7, 1}, out).has_value());
  EXPECT_FALSE(argon2id({}, salt, {1, 8, 1}, short_out).has_value());
  auto r = argon2id({}, salt, {1, 8, 4}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "argon2id parallelism must be 1, got 4");
}

}  // namespace
}  // namespace tesmir::crypto
