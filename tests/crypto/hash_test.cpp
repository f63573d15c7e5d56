// Hash functions against fixed vectors, against each other's incremental forms and against
// outside references: the npm hash package for every function and the b3sum tool for BLAKE3.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "crypto/blake3.hpp"
#include "crypto/keccak.hpp"
#include "crypto/sha.hpp"
#include "crypto/siphash.hpp"
#include "crypto/test_support.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::crypto {
namespace {

using test::hex;
using test::pattern;

// Runs the function named by alg, so that tables and job lists can pick it by string. An out of 0
// means the function's own digest size; only blake3 and the two SHAKE functions read out, and for
// SHAKE it is always the number of bytes asked for.
std::vector<std::uint8_t> digest(const std::string& alg, std::span<const std::uint8_t> in, std::size_t out = 0) {
  auto v = [](const auto& a) { return std::vector<std::uint8_t>(a.begin(), a.end()); };
  if (alg == "sha256") return v(sha256(in));
  if (alg == "sha512") return v(sha512(in));
  if (alg == "sha3_256") return v(sha3_256(in));
  if (alg == "ripemd160") return v(ripemd160(in));
  if (alg == "keccak256") return v(keccak256(in));
  if (alg == "blake3") {
    // The default size goes through the one-shot function and any other size through the streaming
    // hasher's extendable output, so both paths are exercised by the callers.
    if (out == 0) return v(blake3(in));
    std::vector<std::uint8_t> x(out);
    Blake3Hasher().update(in).finalize_xof(x);
    return x;
  }
  if (alg == "shake128") return shake128(in, out);
  if (alg == "shake256") return shake256(in, out);
  // ADD_FAILURE records the error and carries on, which a function returning a value needs; the
  // fatal macros return without one. The empty result then fails the caller's comparison as well.
  ADD_FAILURE() << "unknown algorithm " << alg;
  return {};
}

// SHA3-256 and Keccak-256 both appear with empty input because they share the permutation and the
// rate and differ only in the padding: the two digests must not be equal.
TEST(Hash, KnownAnswers) {
  const struct {
    const char* alg;
    const char* input;
    const char* expected;
  } cases[] = {
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"sha3_256", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3_256", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"keccak256", "", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"ripemd160", "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"blake3", "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(digest(c.alg, test::as_bytes(c.input))), c.expected) << c.alg;
  EXPECT_EQ(hex(shake128({}, 32)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(hex(shake256({}, 32)), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

TEST(Hash, Sha256MatchesLock) {
  auto lock = sha256(std::string_view{});
  EXPECT_TRUE(sha256_matches({}, lock));
  auto other = lock;
  // Flips one bit in the last byte, so a comparison that stops before the end would wrongly report
  // a match.
  other[31] ^= 1;
  EXPECT_FALSE(sha256_matches({}, other));
  EXPECT_FALSE(sha256_matches({}, std::span(lock).first(31)));  // a prefix is not a match
}

// Lengths around every block and rate boundary: SHA-256 (64), SHA-512 (128), Keccak-256 and
// SHA3-256 (136), SHAKE128 (168), BLAKE3 chunks (1024).
constexpr std::size_t kLengths[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 135, 136, 137,
                                    167, 168, 169, 271, 272, 1023, 1024, 1025, 2049, 100000};

// The one-shot BLAKE3 hashes inputs of one chunk with the compression function directly; it
// must give the streaming hasher's output at every length up to and past the chunk.
TEST(Hash, OneShotBlake3EqualsTheStreamingHasherAtEveryLength) {
  for (std::size_t n = 0; n <= 1'100; ++n) {
    const Bytes in = pattern(n);
    Blake3Hasher whole;
    whole.update(in);
    Blake3Hasher pieces;
    // Pieces of 7 do not divide 1024: the piece starting at 1022 runs across the chunk boundary,
    // so one update has to finish a chunk and open the next. For n = 0 no update happens at all.
    for (std::size_t i = 0; i < n; i += 7) pieces.update(std::span(in).subspan(i, std::min<std::size_t>(7, n - i)));
    ASSERT_EQ(blake3(in), whole.finalize()) << n;
    ASSERT_EQ(blake3(in), pieces.finalize()) << n;
  }
}

// Collects every job first and asks the outside reference once, then compares by index, so the
// answers must come back in job order. Only the pattern's length is sent, which means the other
// side has to build the same bytes as pattern().
TEST(Hash, AgreesWithNobleOnManyLengths) {
  struct Job {
    std::string alg;
    std::size_t len, out;
  };
  std::vector<Job> jobs;
  // 55 and 111 are the last lengths whose padding still fits in the same block: SHA-256 adds at
  // least 9 bytes (55 + 9 = 64) and SHA-512 at least 17 (111 + 17 = 128). One byte more needs
  // another block.
  for (const char* alg : {"sha256", "sha512", "sha3_256", "keccak256", "ripemd160", "blake3"})
    for (auto n : kLengths) jobs.push_back({alg, n, 0});
  // 168 bytes is exactly one SHAKE128 output block, and 500 needs several permutations for either
  // function.
  for (const char* alg : {"shake128", "shake256"})
    for (auto n : kLengths)
      for (std::size_t out : {1, 32, 168, 500}) jobs.push_back({alg, n, out});
  // 1025 bytes make two chunks, so the output comes from a parent node; the sizes lie around the
  // 32-byte digest and run past the 64-byte output block.
  for (std::size_t out : {1, 31, 33, 64, 1000}) jobs.push_back({"blake3", 1025, out});

  std::string json = "[";
  for (const auto& j : jobs) {
    // The object is left open here and closed below, with "out" only when a size was asked for.
    // Anything longer than the opening bracket means a job came before, hence the comma. Doubled
    // braces are fmt's way to print one.
    json += fmt::format("{}{{\"alg\":\"{}\",\"pat\":{}", json.size() > 1 ? "," : "", j.alg, j.len);
    json += j.out ? fmt::format(",\"out\":{}}}", j.out) : "}";
  }
  json += "]";
  auto expected = test::noble(json, jobs.size());
  // Fatal, because the loop below indexes expected by job number.
  ASSERT_EQ(expected.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i)
    EXPECT_EQ(hex(digest(jobs[i].alg, pattern(jobs[i].len), jobs[i].out)), expected[i])
        << jobs[i].alg << " of " << jobs[i].len << " bytes, out " << jobs[i].out;
}

// Pieces of random sizes must give the one-shot digest, and finalize must not disturb the
// running state.
template <class Hasher, class OneShot>
void check_incremental(OneShot one_shot) {
  std::mt19937 rng(7);
  for (std::size_t n : {0, 1, 135, 136, 137, 1000, 5000}) {
    auto data = pattern(n);
    Hasher h;
    std::size_t pos = 0;
    while (pos < n) {
      // The size can be 0, so empty updates are covered too, and it goes up to 299, which is more
      // than two Keccak-256 blocks.
      std::size_t take = std::min<std::size_t>(n - pos, rng() % 300);
      h.update(std::span(data).subspan(pos, take));
      pos += take;
      (void)h.finalize();
    }
    auto expect = one_shot(data);
    EXPECT_EQ(hex(h.finalize()), hex(expect)) << n;
    // Copied after finalize, so the copy shows that the state is still whole and that a hasher can
    // be duplicated by value.
    Hasher copy = h;
    EXPECT_EQ(hex(copy.finalize()), hex(expect)) << n;
  }
}

// Sha256Hasher and Sha256State are held to the same one-shot function, so they must agree with
// each other. Shake is left to its own tests because squeezing, unlike finalize, moves the state
// on.
TEST(Hash, IncrementalEqualsOneShot) {
  check_incremental<Sha256Hasher>([](auto& d) { return sha256(d); });
  check_incremental<Sha256State>([](auto& d) { return sha256(d); });
  check_incremental<Sha512Hasher>([](auto& d) { return sha512(d); });
  check_incremental<Sha3_256Hasher>([](auto& d) { return sha3_256(d); });
  check_incremental<Ripemd160Hasher>([](auto& d) { return ripemd160(d); });
  check_incremental<Keccak256>([](auto& d) { return keccak256(d); });
  check_incremental<Blake3Hasher>([](auto& d) { return blake3(d); });
}

TEST(SipHash, LeadingWordEqualsJoinedInput) {
  // siphash13(k, w, data) hashes the eight bytes of w and then data, as one joined input would.
  const std::pair<std::uint64_t, std::uint64_t> keys[] = {{0, 0}, {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull}};
  for (const auto& [k0, k1] : keys) {
    // Lengths up to 69 reach every remainder modulo 8 several times, and with it each way the data
    // can end inside a SipHash word.
    for (std::size_t n = 0; n < 70; ++n) {
      std::vector<std::uint8_t> data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + n);
      const std::uint64_t w = 0x1122334455667788ull ^ n;
      std::vector<std::uint8_t> joined(8);
      // The word is laid out with its low byte first: for n = 0 the joined input starts with 0x88
      // and ends the word with 0x11. Any other order would give another hash.
      for (int i = 0; i < 8; ++i) joined[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w >> (8 * i));
      joined.insert(joined.end(), data.begin(), data.end());
      EXPECT_EQ(siphash13(k0, k1, w, data), siphash13(k0, k1, joined)) << n;
    }
  }
}

TEST(Shake, SqueezedStreamDoesNotDependOnHowItIsCut) {
  for (auto alg : {ShakeAlgorithm::Shake128, ShakeAlgorithm::Shake256}) {
    auto data = pattern(300);
    const std::size_t total = 5000;
    auto whole = alg == ShakeAlgorithm::Shake128 ? shake128(data, total) : shake256(data, total);
    std::mt19937 rng(11);
    Shake s(alg);
    // The first 100 bytes are below both rates (168 and 136), so the second absorb has to continue
    // a partly filled block.
    ASSERT_TRUE(s.absorb(std::span(data).first(100)));
    ASSERT_TRUE(s.absorb(std::span(data).subspan(100)));
    std::vector<std::uint8_t> got;
    while (got.size() < total) {
      auto part = s.squeeze(std::min<std::size_t>(total - got.size(), rng() % 400));
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, whole);
    EXPECT_FALSE(s.absorb(data).has_value());  // the sponge is padded once squeezing starts
  }
}

TEST(Shake, CopyContinuesIndependently) {
  Shake a(ShakeAlgorithm::Shake128);
  ASSERT_TRUE(a.absorb(test::as_bytes("seed")));
  auto first = a.squeeze(10);
  // The copy is taken 10 bytes into a 168-byte output block, so it must carry the read position as
  // well as the lanes. Both objects then give bytes 10 to 59 of the stream.
  Shake b = a;
  EXPECT_EQ(a.squeeze(50), b.squeeze(50));
  auto all = shake128(test::as_bytes("seed"), 60);
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin(), all.begin() + 10), first);
}

TEST(Blake3, AgreesWithB3sum) {
  // A missing tool fails the test rather than skipping it, and FAIL returns at once.
  if (test::run_command("command -v b3sum >/dev/null 2>&1").status != 0)
    FAIL() << "b3sum is not installed; run scripts/deps.sh";
  const ::tesmir::test::TempDir tmp({}, "blake3-b3sum");
  const auto& dir = tmp.path;
  // With an empty path the input files below would land in the working directory.
  ASSERT_FALSE(dir.empty());
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                        std::size_t{1} << 20}) {
    auto data = pattern(n);
    auto file = dir / fmt::format("input-{}", n);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before b3sum opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    auto r = test::run_command("b3sum --no-names '" + file.string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(hex(blake3(data)) + "\n", r.output) << n;
    Blake3Hasher h;
    // 4097 is four chunks and one byte, so each piece starts one byte further into a chunk than
    // the last. The largest input takes 256 updates, the final one of 3841 bytes.
    for (std::size_t pos = 0; pos < n; pos += 4097) h.update(std::span(data).subspan(pos, std::min<std::size_t>(4097, n - pos)));
    EXPECT_EQ(hex(h.finalize()) + "\n", r.output) << n;
  }
}

TEST(Keccak, PermutationOfZeroState) {
  // First lanes of Keccak-f[1600] applied once to the all-zero state (the published
  // KeccakF-1600 intermediate values).
  KeccakState s{};
  keccak_f1600(s);
  // Zero lanes stay zero through every step but the round constants, so these values depend on the
  // constants being mixed in. Index 24 is the last of the 25 lanes.
  EXPECT_EQ(s[0], 0xF1258F7940E1DDE7ull);
  EXPECT_EQ(s[1], 0x84D5CCF933C0478Aull);
  EXPECT_EQ(s[24], 0xEAF1FF7B5CECA249ull);
}

}  // namespace
}  // namespace tesmir::crypto
