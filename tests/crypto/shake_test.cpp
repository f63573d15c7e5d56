// Our SHAKE128/SHAKE256, one stream, four streams and batches of jobs at a time, against
// OpenSSL's on random inputs of every length from 0 to 1,000 bytes.
#include "crypto/shake.hpp"
#include "crypto/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

namespace tesmir::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes openssl_shake(bool wide, const Bytes& in, std::size_t n) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(n);
  const bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, wide ? EVP_shake256() : EVP_shake128(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, in.data(), in.size()) == 1 && EVP_DigestFinalXOF(ctx, out.data(), n) == 1;
  EVP_MD_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// Output lengths on both sides of the first, second and third block ends of either rate.
constexpr std::size_t kOutLengths[] = {0, 1, 32, 135, 136, 137, 167, 168, 169, 272, 273, 336, 337, 504, 505, 600};
constexpr std::size_t kMaxOut = 600;
// Squeeze piece sizes for the incremental runs; they add up to kMaxOut.
constexpr std::size_t kPieces[] = {1, 7, 64, 0, 135, 200, 1, 168, 24};
static_assert(1 + 7 + 64 + 135 + 200 + 1 + 168 + 24 == kMaxOut);

template <std::size_t Rate>
void check_rate(const std::vector<Bytes> (&inputs)[4], const std::vector<Bytes> (&expected)[4], const char* mode) {
  const bool wide = Rate == 136;
  for (std::size_t len = 0; len < inputs[0].size(); ++len) {
    SCOPED_TRACE(testing::Message() << (wide ? "SHAKE256" : "SHAKE128") << ", " << mode << ", input of " << len
                                    << " bytes");
    const Bytes& ref = expected[0][len];
    // One stream, one absorb and one squeeze of each length.
    for (std::size_t n : kOutLengths) {
      Bytes out(n);
      ShakeStream<Rate>().absorb(inputs[0][len]).squeeze(out);
      ASSERT_TRUE(std::equal(out.begin(), out.end(), ref.begin())) << "out " << n;
    }
    // One stream, input in three pieces, output in uneven pieces.
    {
      ShakeStream<Rate> s;
      const auto& in = inputs[0][len];
      const std::size_t a = len / 3, b = len - len / 4;
      s.absorb({in.data(), a}).absorb({in.data() + a, b - a}).absorb({in.data() + b, len - b});
      Bytes out(kMaxOut);
      std::size_t at = 0;
      for (std::size_t p : kPieces) s.squeeze({out.data() + at, p}), at += p;
      ASSERT_EQ(out, ref) << "incremental";
    }
    // Four streams, four different inputs of the same length.
    for (std::size_t n : kOutLengths) {
      Bytes out[4] = {Bytes(n), Bytes(n), Bytes(n), Bytes(n)};
      ShakeStreamX4<Rate> x;
      x.absorb({inputs[0][len].data(), inputs[1][len].data(), inputs[2][len].data(), inputs[3][len].data()}, len);
      x.squeeze({out[0].data(), out[1].data(), out[2].data(), out[3].data()}, n);
      for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(std::equal(out[k].begin(), out[k].end(), expected[k][len].begin())) << "x4 stream " << k << " out " << n;
    }
    {
      ShakeStreamX4<Rate> x;
      const std::size_t a = len / 2;
      auto at = [&](std::size_t off) {
        return std::array<const std::uint8_t*, 4>{inputs[0][len].data() + off, inputs[1][len].data() + off,
                                                  inputs[2][len].data() + off, inputs[3][len].data() + off};
      };
      x.absorb(at(0), a).absorb(at(a), len - a);
      Bytes out[4] = {Bytes(kMaxOut), Bytes(kMaxOut), Bytes(kMaxOut), Bytes(kMaxOut)};
      std::size_t pos = 0;
      for (std::size_t p : kPieces) {
        x.squeeze({out[0].data() + pos, out[1].data() + pos, out[2].data() + pos, out[3].data() + pos}, p);
        pos += p;
      }
      for (int k = 0; k < 4; ++k) ASSERT_EQ(out[k], expected[k][len]) << "x4 incremental, stream " << k;
    }
  }
}

TEST(ShakeStream, AgreesWithOpenSslOnEveryLengthUpTo1000) {
  std::mt19937_64 rng(20261217);
  std::vector<Bytes> inputs[4];
  std::vector<Bytes> expected128[4], expected256[4];
  for (int k = 0; k < 4; ++k) {
    for (std::size_t len = 0; len <= 1000; ++len) {
      Bytes in(len);
      for (auto& b : in) b = std::uint8_t(rng());
      expected128[k].push_back(openssl_shake(false, in, kMaxOut));
      expected256[k].push_back(openssl_shake(true, in, kMaxOut));
      inputs[k].push_back(std::move(in));
    }
  }
  struct Restore {
    ~Restore() { detail::keccak_use(detail::KeccakCode::Best); }
  } restore;
  using detail::KeccakCode;
  const std::pair<KeccakCode, const char*> modes[] = {
      {KeccakCode::Avx512vl, "AVX-512VL four-way, BMI one-state"},
      {KeccakCode::Avx2, "AVX2 four-way, BMI one-state"},
      {KeccakCode::Portable, "portable"},
  };
  for (const auto& [code, mode] : modes) {
    if (detail::keccak_use(code) != code) continue;  // the processor lacks it
    check_rate<168>(inputs, expected128, mode);
    check_rate<136>(inputs, expected256, mode);
    // Jobs of mixed rates, input and output lengths sharing the four states.
    std::vector<ShakeJob> jobs;
    std::vector<Bytes> outs;
    std::vector<const Bytes*> want;
    outs.reserve(200);
    for (std::size_t i = 0, len = 0; len <= 1000; ++i, len += 1 + (i * 37) % 61) {
      const bool wide = i % 3 != 0;
      const std::size_t n = kOutLengths[i % std::size(kOutLengths)];
      outs.emplace_back(n);
      jobs.push_back({wide ? std::size_t{136} : std::size_t{168}, inputs[i % 4][len], outs.back()});
      const std::vector<Bytes>* table = wide ? expected256 : expected128;  // decayed: no array copy
      want.push_back(&table[i % 4][len]);
    }
    // Two jobs that hash earlier jobs' outputs (one long, one of the last few).
    const std::size_t first = jobs.size();
    Bytes chained[2] = {Bytes(100), Bytes(300)};
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t dep = c == 0 ? 5 : first - 2;
      jobs.push_back({136, outs[dep], chained[c], dep});
    }
    // Four states, and eight where that is one permutation (else four again).
    for (auto run : {shake_jobs_x4, shake_jobs}) {
      for (auto& o : outs) std::fill(o.begin(), o.end(), 0);
      run(jobs);
      for (std::size_t c = 0; c < 2; ++c)
        ASSERT_EQ(chained[c], openssl_shake(true, outs[jobs[first + c].after], chained[c].size()))
            << mode << ", chained " << c;
      for (std::size_t j = 0; j < first; ++j)
        ASSERT_TRUE(std::equal(outs[j].begin(), outs[j].end(), want[j]->begin()))
            << mode << ", job " << j << ": rate " << jobs[j].rate << ", " << jobs[j].in.size() << " bytes in, "
            << outs[j].size() << " out";
    }
  }
  // The one-shot helpers and reset().
  Bytes out(200);
  shake256_into(inputs[1][500], out);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected256[1][500].begin()));
  shake128_into(inputs[2][3], out);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected128[2][3].begin()));
  Shake256Stream s;
  s.absorb(inputs[0][77]).squeeze(out);
  s.reset();
  s.absorb(inputs[3][900]).squeeze(out);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected256[3][900].begin()));
}

// Batches of jobs as the planner sees them: up to 150 jobs (so several batches of 64),
// empty and long inputs, outputs of none to several blocks, and jobs that hash an earlier
// job's output, in chains of several, some behind a job with no output or one of an
// earlier batch; and the batch a verification of a new key runs (16 matrix streams, tr,
// the challenge's first block and mu behind tr). Every output equals OpenSSL's on four and
// eight states and on every Keccak code.
TEST(HouseInOrderShakeJobs, PlannedBatchesAgreeWithOpenSsl) {
  struct Restore {
    ~Restore() { detail::keccak_use(detail::KeccakCode::Best); }
  } restore;
  struct JobShape {
    std::size_t rate, in_len, out_len;
    std::size_t after;  // ShakeJob::kNone, or the job whose output is this one's input
  };
  std::mt19937_64 rng(20261115);
  std::vector<std::vector<JobShape>> batches;
  for (int b = 0; b < 60; ++b) {
    const std::size_t n = 1 + rng() % (b < 40 ? 20 : 150);
    std::vector<JobShape> shapes;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t rate = rng() % 2 ? 136 : 168;
      const std::size_t out = rng() % 8 == 0 ? 0 : rng() % 520;
      if (j > 0 && rng() % 4 == 0) {
        shapes.push_back({rate, 0, out, std::size_t(rng() % j)});
      } else {
        shapes.push_back({rate, std::size_t(rng() % 700), out, ShakeJob::kNone});
      }
    }
    batches.push_back(std::move(shapes));
  }
  {
    std::vector<JobShape> verify;
    for (int e = 0; e < 16; ++e) {
      verify.push_back({168, 34, 840, ShakeJob::kNone});
      if (e == 2) verify.push_back({136, 1312, 64, ShakeJob::kNone});
    }
    verify.push_back({136, 32, 136, ShakeJob::kNone});
    verify.push_back({136, 0, 64, 3});
    batches.push_back(std::move(verify));
  }
  using detail::KeccakCode;
  for (KeccakCode code : {KeccakCode::Avx512vl, KeccakCode::Avx2, KeccakCode::Portable}) {
    if (detail::keccak_use(code) != code) continue;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const auto& shapes = batches[b];
      std::vector<Bytes> ins(shapes.size()), outs(shapes.size()), want(shapes.size());
      for (std::size_t j = 0; j < shapes.size(); ++j) {
        const JobShape& sp = shapes[j];
        ins[j] = Bytes(sp.in_len);
        for (auto& v : ins[j]) v = std::uint8_t(rng());
        outs[j] = Bytes(sp.out_len);
        // An earlier job's output is this job's input (its content is what that job wants).
        want[j] = openssl_shake(sp.rate == 136, sp.after == ShakeJob::kNone ? ins[j] : want[sp.after], sp.out_len);
      }
      std::vector<ShakeJob> jobs;
      for (std::size_t j = 0; j < shapes.size(); ++j) {
        const JobShape& sp = shapes[j];
        const std::span<const std::uint8_t> in = sp.after == ShakeJob::kNone ? std::span<const std::uint8_t>(ins[j])
                                                                               : std::span<const std::uint8_t>(outs[sp.after]);
        jobs.push_back({sp.rate, in, outs[j], sp.after});
      }
      for (auto run : {shake_jobs_x4, shake_jobs}) {
        for (auto& o : outs) std::fill(o.begin(), o.end(), 0xEE);
        run(jobs);
        for (std::size_t j = 0; j < shapes.size(); ++j)
          ASSERT_EQ(outs[j], want[j]) << "Keccak code " << int(code) << ", batch " << b << " of " << shapes.size()
                                      << " jobs, job " << j << (run == shake_jobs ? ", widest" : ", four states");
      }
    }
  }
}

// The four-, five- and eight-state permutations on every Keccak code give each state what the
// portable one-state permutation gives it, and the five-state one leaves the last three alone.
TEST(HouseInOrderShakeJobs, EveryWidthPermutesEachStateAsOneStateDoes) {
  struct Restore {
    ~Restore() { detail::keccak_use(detail::KeccakCode::Best); }
  } restore;
  using detail::KeccakCode;
  std::mt19937_64 rng(5);
  KeccakStateX8 start;
  for (auto& lane : start.lane)
    for (auto& v : lane) v = rng();
  ASSERT_EQ(detail::keccak_use(KeccakCode::Portable), KeccakCode::Portable);
  KeccakStateX8 want = start;
  for (unsigned k = 0; k < 8; ++k) {
    KeccakState one;
    for (unsigned i = 0; i < 25; ++i) one[i] = start.lane[i][k];
    for (int twice = 0; twice < 2; ++twice) keccak_f1600(one);
    for (unsigned i = 0; i < 25; ++i) want.lane[i][k] = one[i];
  }
  for (KeccakCode code : {KeccakCode::Avx512vl, KeccakCode::Avx2, KeccakCode::Portable}) {
    if (detail::keccak_use(code) != code) continue;
    SCOPED_TRACE(testing::Message() << "Keccak code " << int(code) << (keccak_x5_is_native() ? ", five in one pass" : ""));
    KeccakStateX8 eight = start, five = start;
    KeccakStateX4 four;
    for (unsigned i = 0; i < 25; ++i)
      for (unsigned k = 0; k < 4; ++k) four.lane[i][k] = start.lane[i][k];
    // Twice, so a state carried wrongly between the calls shows too.
    for (int twice = 0; twice < 2; ++twice) {
      keccak_f1600_x8(eight);
      keccak_f1600_x5(five);
      keccak_f1600_x4(four);
    }
    for (unsigned i = 0; i < 25; ++i) {
      for (unsigned k = 0; k < 8; ++k) {
        EXPECT_EQ(eight.lane[i][k], want.lane[i][k]) << "eight states, lane " << i << " of state " << k;
        EXPECT_EQ(five.lane[i][k], k < 5 ? want.lane[i][k] : start.lane[i][k]) << "five states, lane " << i << " of state " << k;
      }
      for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(four.lane[i][k], want.lane[i][k]) << "four states, lane " << i << " of state " << k;
    }
  }
}

// Each Keccak code is chosen only where the processor reports every instruction set the
// code is compiled for, so none runs an instruction the processor lacks: the AVX-512 code
// also asks for AVX2 (its four-way target names it, and a test may select Avx2 in its place),
// and the BMI build asks for BMI2 beside BMI1 (its rotations are BMI2's).
TEST(KeccakCodeChoice, AsksForEveryInstructionSetItsCodeIsBuiltFor) {
  using detail::CpuFeatures;
  using detail::KeccakCode;
  struct Case {
    const char* what;
    CpuFeatures f;  // bmi1, bmi2, avx2, avx512f, avx512vl
    KeccakCode code;
    bool bmi;
  };
  const Case cases[] = {
      {"nothing", {}, KeccakCode::Portable, false},
      {"BMI1 without BMI2", {true, false, false, false, false}, KeccakCode::Portable, false},
      {"BMI2 without BMI1", {false, true, false, false, false}, KeccakCode::Portable, false},
      {"BMI1 and BMI2", {true, true, false, false, false}, KeccakCode::Portable, true},
      {"AVX2 and BMI1 without BMI2", {true, false, true, false, false}, KeccakCode::Avx2, false},
      {"AVX2, BMI1 and BMI2", {true, true, true, false, false}, KeccakCode::Avx2, true},
      {"AVX-512F without VL", {true, true, true, true, false}, KeccakCode::Avx2, true},
      {"AVX-512VL without F", {true, true, true, false, true}, KeccakCode::Avx2, true},
      {"AVX-512F and VL without AVX2", {true, true, false, true, true}, KeccakCode::Portable, true},
      {"AVX-512F and VL, no BMI", {false, false, true, true, true}, KeccakCode::Avx512vl, false},
      {"everything", {true, true, true, true, true}, KeccakCode::Avx512vl, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    EXPECT_EQ(detail::keccak_code_for(c.f), c.code);
    EXPECT_EQ(detail::keccak_bmi_for(c.f), c.bmi);
#else
    EXPECT_EQ(detail::keccak_code_for(c.f), KeccakCode::Portable);
    EXPECT_FALSE(detail::keccak_bmi_for(c.f));
#endif
  }
  // And what this processor reports is what the permutations choose from.
  struct Restore {
    ~Restore() { detail::keccak_use(KeccakCode::Best); }
  } restore;
  EXPECT_EQ(detail::keccak_use(KeccakCode::Best), detail::keccak_code_for(detail::cpu_features()));
}

}  // namespace
}  // namespace tesmir::crypto
