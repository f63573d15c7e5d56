// Benchmarks of the signature scheme and the hash the ledger leans on most: ML-DSA-44 key
// generation, signing and verification (a key seen for the first time, a key found in the
// expanded-key cache, AVX2 alone where the processor also has AVX-512, and the portable
// arithmetic), the
// Keccak permutations and SHAKE parts under them, and BLAKE3 over small, medium and large
// inputs.
//
// After the Google Benchmark run, the same ML-DSA-44 inputs are handed to
// tests/interop/mldsa44_bench.mjs, which times @noble/post-quantum on them, and both figures
// are printed side by side with their ratio, with cycles per verification read from the
// time-stamp counter (set TESMIR_BENCH_NO_NOBLE=1 to skip the noble part).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "crypto/blake3.hpp"
#include "crypto/keccak.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/shake.hpp"

namespace {

namespace ml = tesmir::crypto::mldsa44;

// One fixed key, a 256-byte message (about the size of a signed transfer) and its
// deterministic signature: the inputs both implementations are timed on.
struct Inputs {
  std::array<std::uint8_t, 32> seed{};
  ml::KeyPair keys;
  std::vector<std::uint8_t> message;
  ml::Signature signature{};

  Inputs() : message(256) {
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(0xA0 + i);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = std::uint8_t(i * 7 + 3);
    keys = ml::keygen(seed).value();
    signature = ml::sign(keys.secret_key, message).value();
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_Mldsa44Keygen(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(ml::keygen(in.seed));
}
BENCHMARK(BM_Mldsa44Keygen);

void BM_Mldsa44Sign(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(ml::sign(in.keys.secret_key, in.message));
}
BENCHMARK(BM_Mldsa44Sign);

// Signing time depends on how many rejection rounds a message needs; over many messages
// this is the mean a node sees.
void BM_Mldsa44SignManyMessages(benchmark::State& state) {
  const auto& in = inputs();
  std::vector<std::uint8_t> msg = in.message;
  std::uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    std::memcpy(msg.data(), &n, sizeof n);
    benchmark::DoNotOptimize(ml::sign(in.keys.secret_key, msg));
  }
}
BENCHMARK(BM_Mldsa44SignManyMessages);

// A key seen for the first time: no cache, the whole public key is expanded.
void BM_Mldsa44Verify(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    const bool ok = ml::verify(in.keys.public_key, in.message, in.signature);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Mldsa44Verify);

// The same on the code a processor with AVX2 and no AVX-512 runs (where this one has
// AVX-512, the AVX2 arithmetic and Keccak are asked for; the label says which ran).
void BM_Mldsa44VerifyAvx2(benchmark::State& state) {
  const auto& in = inputs();
  using ml::detail::Arithmetic;
  const Arithmetic used = ml::detail::use_arithmetic(Arithmetic::Avx2);
  for (auto _ : state) {
    const bool ok = ml::verify(in.keys.public_key, in.message, in.signature);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  ml::detail::use_arithmetic(Arithmetic::Best);
  state.SetLabel(used == Arithmetic::Avx2 ? "AVX2" : "portable (no AVX2 here)");
}
BENCHMARK(BM_Mldsa44VerifyAvx2);

// A key found in the expanded-key cache (the BLAKE3 of the key and the lookup included).
ml::PublicKeyCache& bench_cache() {
  static ml::PublicKeyCache cache(64 * ml::PublicKeyCache::entry_bytes());
  return cache;
}

void BM_Mldsa44VerifyCachedKey(benchmark::State& state) {
  const auto& in = inputs();
  auto& cache = bench_cache();
  cache.verify(in.keys.public_key, in.message, in.signature);
  for (auto _ : state) {
    const bool ok = cache.verify(in.keys.public_key, in.message, in.signature);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Mldsa44VerifyCachedKey);

// The same with the portable arithmetic and one-state Keccak, to show what AVX2 buys.
void BM_Mldsa44VerifyPortable(benchmark::State& state) {
  const auto& in = inputs();
  ml::detail::force_portable_arithmetic(true);
  for (auto _ : state) benchmark::DoNotOptimize(ml::verify(in.keys.public_key, in.message, in.signature));
  ml::detail::force_portable_arithmetic(false);
}
BENCHMARK(BM_Mldsa44VerifyPortable);

void BM_Mldsa44VerifyCachedKeyPortable(benchmark::State& state) {
  const auto& in = inputs();
  auto& cache = bench_cache();
  ml::detail::force_portable_arithmetic(true);
  for (auto _ : state) benchmark::DoNotOptimize(cache.verify(in.keys.public_key, in.message, in.signature));
  ml::detail::force_portable_arithmetic(false);
}
BENCHMARK(BM_Mldsa44VerifyCachedKeyPortable);

void BM_Mldsa44SignPortable(benchmark::State& state) {
  const auto& in = inputs();
  ml::detail::force_portable_arithmetic(true);
  for (auto _ : state) benchmark::DoNotOptimize(ml::sign(in.keys.secret_key, in.message));
  ml::detail::force_portable_arithmetic(false);
}
BENCHMARK(BM_Mldsa44SignPortable);

// The permutations under SHAKE: one state (BMI1 where present), and four states. (The
// permutations write the state through a reference, so one lane is enough to keep them;
// asking for the whole state made GCC copy it after every call.)
void BM_KeccakF1600(benchmark::State& state) {
  tesmir::crypto::KeccakState s{};
  for (auto _ : state) {
    tesmir::crypto::keccak_f1600(s);
    benchmark::DoNotOptimize(s[0]);
  }
}
BENCHMARK(BM_KeccakF1600);

// Arg: 0 the best code the processor has, 1 AVX2 without AVX-512VL, 2 portable.
void BM_KeccakF1600x4(benchmark::State& state) {
  namespace kd = tesmir::crypto::detail;
  const kd::KeccakCode asked[] = {kd::KeccakCode::Best, kd::KeccakCode::Avx2, kd::KeccakCode::Portable};
  const kd::KeccakCode code = kd::keccak_use(asked[state.range(0)]);
  tesmir::crypto::KeccakStateX4 s{};
  for (auto _ : state) {
    tesmir::crypto::keccak_f1600_x4(s);
    benchmark::DoNotOptimize(s.lane[0][0]);
  }
  kd::keccak_use(kd::KeccakCode::Best);
  state.SetLabel(code == kd::KeccakCode::Avx512vl ? "AVX-512VL" : code == kd::KeccakCode::Avx2 ? "AVX2" : "portable");
}
BENCHMARK(BM_KeccakF1600x4)->Arg(0)->Arg(1)->Arg(2);

void BM_KeccakF1600x8(benchmark::State& state) {
  tesmir::crypto::KeccakStateX8 s{};
  for (auto _ : state) {
    tesmir::crypto::keccak_f1600_x8(s);
    benchmark::DoNotOptimize(s.lane[0][0]);
  }
  state.SetLabel(tesmir::crypto::keccak_x8_is_native() ? "AVX-512" : "two four-way");
}
BENCHMARK(BM_KeccakF1600x8);

// Five states in one pass, as a processor with AVX2 but not AVX-512 runs them (where this one
// has AVX-512, the AVX2 code is asked for).
void BM_KeccakF1600x5(benchmark::State& state) {
  namespace kd = tesmir::crypto::detail;
  kd::keccak_use(kd::KeccakCode::Avx2);
  tesmir::crypto::KeccakStateX8 s{};
  for (auto _ : state) {
    tesmir::crypto::keccak_f1600_x5(s);
    benchmark::DoNotOptimize(s.lane[0][0]);
  }
  state.SetLabel(tesmir::crypto::keccak_x5_is_native() ? "AVX2 and one integer state" : "four-way and one-state");
  kd::keccak_use(kd::KeccakCode::Best);
}
BENCHMARK(BM_KeccakF1600x5);

// The SHAKE parts of expanding one public key: tr = H(pk, 64) over the 1,312-byte key, and
// the 16 matrix entries (four four-way streams of five SHAKE128 blocks each).
void BM_Mldsa44PartTr(benchmark::State& state) {
  const auto& in = inputs();
  std::uint8_t tr[64];
  for (auto _ : state) {
    tesmir::crypto::shake256_into(in.keys.public_key, tr);
    benchmark::DoNotOptimize(tr);
  }
}
BENCHMARK(BM_Mldsa44PartTr);

void BM_Mldsa44PartMatrixShake(benchmark::State& state) {
  const auto& in = inputs();
  alignas(32) std::uint8_t seeds[4][34], out[4][840];
  for (int k = 0; k < 4; ++k) std::memcpy(seeds[k], in.keys.public_key.data(), 32);
  for (auto _ : state) {
    for (int row = 0; row < 4; ++row) {
      for (int k = 0; k < 4; ++k) seeds[k][32] = std::uint8_t(k), seeds[k][33] = std::uint8_t(row);
      tesmir::crypto::Shake128X4 x;
      x.absorb({seeds[0], seeds[1], seeds[2], seeds[3]}, 34);
      x.squeeze({out[0], out[1], out[2], out[3]}, sizeof out[0]);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_Mldsa44PartMatrixShake);

// What verification with a key not yet seen hashes as one batch of jobs: the 16 matrix
// streams, tr, SampleInBall's first block and mu over tr || M', on eight states where that
// is native (else four).
void BM_Mldsa44PartKeyHashJobs(benchmark::State& state) {
  const auto& in = inputs();
  std::uint8_t seeds[16][34], streams[16][840], tr_mu_in[64 + 2 + 256], ball[136], mu[64];
  tr_mu_in[64] = 0;
  tr_mu_in[65] = 0;
  std::memcpy(tr_mu_in + 66, in.message.data(), in.message.size());
  std::vector<tesmir::crypto::ShakeJob> jobs;
  for (int e = 0; e < 16; ++e) {
    std::memcpy(seeds[e], in.keys.public_key.data(), 32);
    seeds[e][32] = std::uint8_t(e % 4);
    seeds[e][33] = std::uint8_t(e / 4);
    jobs.push_back({168, seeds[e], streams[e]});
    if (e == 2) jobs.push_back({136, in.keys.public_key, {tr_mu_in, 64}});
  }
  jobs.push_back({136, {in.signature.data(), 32}, ball});
  jobs.push_back({136, tr_mu_in, mu, 3});
  // Arg 1: the code a processor with AVX2 and no AVX-512 runs.
  namespace kd = tesmir::crypto::detail;
  if (state.range(0) == 1) kd::keccak_use(kd::KeccakCode::Avx2);
  for (auto _ : state) {
    tesmir::crypto::shake_jobs(jobs);
    benchmark::DoNotOptimize(mu);
  }
  state.SetLabel(tesmir::crypto::keccak_x8_is_native()   ? "eight-way"
                 : tesmir::crypto::keccak_x5_is_native() ? "five-way"
                                                         : "four-way");
  kd::keccak_use(kd::KeccakCode::Best);
}
BENCHMARK(BM_Mldsa44PartKeyHashJobs)->Arg(0)->Arg(1);

// Only the SHAKE work one verification must do (FIPS 204): tr = H(pk, 64), mu over
// tr || M', the 16 matrix entries (5 SHAKE128 blocks each), the challenge and the final
// c~ over mu || w1. This is the floor under verification with OpenSSL's Keccak.
double shake_floor_once(EVP_MD_CTX* ctx, const EVP_MD* s128, const EVP_MD* s256, const Inputs& in) {
  std::uint8_t tr[64], mu[64], block[840], c[136], w1[768] = {}, ct[32];
  const std::uint8_t prefix[2] = {0, 0};
  EVP_DigestInit_ex2(ctx, s256, nullptr);
  EVP_DigestUpdate(ctx, in.keys.public_key.data(), in.keys.public_key.size());
  EVP_DigestFinalXOF(ctx, tr, sizeof tr);
  EVP_DigestInit_ex2(ctx, s256, nullptr);
  EVP_DigestUpdate(ctx, tr, sizeof tr);
  EVP_DigestUpdate(ctx, prefix, sizeof prefix);
  EVP_DigestUpdate(ctx, in.message.data(), in.message.size());
  EVP_DigestFinalXOF(ctx, mu, sizeof mu);
  for (int i = 0; i < 16; ++i) {
    std::uint8_t seed[34];
    std::memcpy(seed, in.keys.public_key.data(), 32);
    seed[32] = std::uint8_t(i & 3);
    seed[33] = std::uint8_t(i >> 2);
    EVP_DigestInit_ex2(ctx, s128, nullptr);
    EVP_DigestUpdate(ctx, seed, sizeof seed);
    EVP_DigestFinalXOF(ctx, block, sizeof block);
  }
  EVP_DigestInit_ex2(ctx, s256, nullptr);
  EVP_DigestUpdate(ctx, in.signature.data(), 32);
  EVP_DigestFinalXOF(ctx, c, sizeof c);
  EVP_DigestInit_ex2(ctx, s256, nullptr);
  EVP_DigestUpdate(ctx, mu, sizeof mu);
  EVP_DigestUpdate(ctx, w1, sizeof w1);
  EVP_DigestFinalXOF(ctx, ct, sizeof ct);
  return double(ct[0] + block[0] + c[0]);
}

struct ShakeFloor {
  EVP_MD* s128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* s256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ShakeFloor() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(s128);
    EVP_MD_free(s256);
  }
  double run() { return shake_floor_once(ctx, s128, s256, inputs()); }
};

void BM_Mldsa44VerifyShakeOnly(benchmark::State& state) {
  ShakeFloor f;
  for (auto _ : state) benchmark::DoNotOptimize(f.run());
}
BENCHMARK(BM_Mldsa44VerifyShakeOnly);

void BM_Blake3(benchmark::State& state) {
  std::vector<std::uint8_t> data(std::size_t(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(tesmir::crypto::blake3(data));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(4096)->Arg(1 << 20);

// ---------------------------------------------------------------------------------------
// Side-by-side comparison with @noble/post-quantum.

// Processor time this thread has used, in microseconds. The comparison counts processor time
// on both sides (the node script reads its process's), so time spent waiting for a core on
// a busy machine counts for neither.
double cpu_micros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Median over rounds of the mean processor time per call, the same method the node script
// uses.
template <class F>
double micros_per_call(F fn, int per_round, int rounds = 9) {
  for (int i = 0; i < per_round; ++i) fn();
  std::vector<double> means;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = cpu_micros();
    for (int i = 0; i < per_round; ++i) fn();
    means.push_back((cpu_micros() - t0) / per_round);
  }
  std::sort(means.begin(), means.end());
  return means[means.size() / 2];
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

// Runs the node script and returns its one line of JSON, or an explanation on failure.
bool run_noble(const Inputs& in, std::string& out) {
  const std::filesystem::path dir = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";
  if (!std::filesystem::exists(dir / "node_modules" / "@noble" / "post-quantum")) {
    out = "tests/interop/node_modules is missing (run `npm ci` there)";
    return false;
  }
  char path[] = "/tmp/mldsa44_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    out = "cannot create the input file";
    return false;
  }
  close(fd);
  {
    std::ofstream f(path);
    f << hex(in.seed) << '\n'
      << hex(in.keys.secret_key) << '\n'
      << hex(in.message) << '\n'
      << hex(in.signature) << '\n';
  }
  const std::string cmd = "node '" + (dir / "mldsa44_bench.mjs").string() + "' '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  out.clear();
  if (p != nullptr) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  }
  const int status = p != nullptr ? pclose(p) : -1;
  std::remove(path);
  return status == 0;
}

// The number after "key": in the script's flat JSON object.
double json_number(const std::string& json, const std::string& key) {
  const auto pos = json.find("\"" + key + "\":");
  return pos == std::string::npos ? 0.0 : std::strtod(json.c_str() + pos + key.size() + 3, nullptr);
}

// Time-stamp counter ticks per second, measured against steady_clock over 200 ms.
double tsc_hz() {
#if defined(__x86_64__)
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t c0 = __rdtsc();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200)) {
  }
  const std::uint64_t c1 = __rdtsc();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return double(c1 - c0) / d.count();
#else
  return 0.0;
#endif
}

std::uint64_t tsc_now() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

// For each function, the median over rounds of processor microseconds per call; every round
// runs each function per_round times, one after the other.
std::vector<double> interleaved_micros(const std::vector<std::function<void()>>& fns, int per_round, int rounds) {
  std::vector<std::vector<double>> us(fns.size());
  for (const auto& f : fns)
    for (int i = 0; i < per_round; ++i) f();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < fns.size(); ++k) {
      const double t0 = cpu_micros();
      for (int i = 0; i < per_round; ++i) fns[k]();
      us[k].push_back((cpu_micros() - t0) / per_round);
    }
  }
  std::vector<double> out;
  for (auto& v : us) {
    std::sort(v.begin(), v.end());
    out.push_back(v[v.size() / 2]);
  }
  return out;
}

// For each function, time-stamp-counter ticks per call: the fewest over many short rounds
// (the counter runs on while the thread waits for a core, so the quickest round is the one
// that was not interrupted).
std::vector<double> fewest_ticks(const std::vector<std::function<void()>>& fns, int per_round, int rounds) {
  std::vector<double> best(fns.size(), 0.0);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < fns.size(); ++k) {
      const std::uint64_t c0 = tsc_now();
      for (int i = 0; i < per_round; ++i) fns[k]();
      const double t = double(tsc_now() - c0) / per_round;
      if (r == 0 || t < best[k]) best[k] = t;
    }
  }
  return best;
}

void compare_with_noble() {
  const Inputs& in = inputs();
  auto& cache = bench_cache();
  const auto verify_cold = [&] { benchmark::DoNotOptimize(ml::verify(in.keys.public_key, in.message, in.signature)); };
  const auto verify_cached = [&] {
    benchmark::DoNotOptimize(cache.verify(in.keys.public_key, in.message, in.signature));
  };
  verify_cached();  // the key is in the cache from here on
  // The verifications the goals compare are timed in alternating rounds, so a change in the
  // machine's load or clock during the run touches them alike.
  const std::vector<std::function<void()>> pair = {verify_cold, verify_cached};
  const auto micros = interleaved_micros(pair, 500, 15);
  const double cold = micros[0], cached = micros[1];
  // A processor with AVX2 but not AVX-512 (where this one has AVX-512).
  using ml::detail::Arithmetic;
  const bool have_avx512 = ml::detail::use_arithmetic(Arithmetic::Best) == Arithmetic::Avx512;
  double cold_avx2 = 0, cycles_cold_avx2 = 0;
  if (have_avx512 && ml::detail::use_arithmetic(Arithmetic::Avx2) == Arithmetic::Avx2) {
    cold_avx2 = micros_per_call(verify_cold, 1000);
    cycles_cold_avx2 = fewest_ticks({verify_cold}, 10, 300)[0];
  }
  ml::detail::force_portable_arithmetic(true);
  const double cold_portable = micros_per_call(verify_cold, 1000);
  const double cached_portable = micros_per_call(verify_cached, 2000);
  const double sign_portable =
      micros_per_call([&] { benchmark::DoNotOptimize(ml::sign(in.keys.secret_key, in.message)); }, 300);
  ml::detail::force_portable_arithmetic(false);
  const double sign =
      micros_per_call([&] { benchmark::DoNotOptimize(ml::sign(in.keys.secret_key, in.message)); }, 500);
  const double keygen = micros_per_call([&] { benchmark::DoNotOptimize(ml::keygen(in.seed)); }, 1000);
  ShakeFloor floor;
  const double shake_only = micros_per_call([&] { benchmark::DoNotOptimize(floor.run()); }, 2000);
  const double hz = tsc_hz();
  const auto ticks = fewest_ticks(pair, 10, 300);
  const double cycles_cold = ticks[0], cycles_cached = ticks[1];

  std::string json;
  std::printf("\nML-DSA-44 side by side with @noble/post-quantum 0.8.0 (same key, 256-byte message, same signature)\n");
  const bool have_noble = run_noble(in, json);
  if (!have_noble) std::printf("  noble could not be timed: %s\n", json.c_str());
  const double noble_keygen = json_number(json, "keygen_us"), noble_sign = json_number(json, "sign_us"),
               noble_verify = json_number(json, "verify_us");
  const struct {
    const char* name;
    double ours, noble;
  } rows[] = {
      {"keygen", keygen, noble_keygen},
      {"sign", sign, noble_sign},
      {"sign, portable", sign_portable, noble_sign},
      {"verify, key not cached", cold, noble_verify},
      {"verify, key cached", cached, noble_verify},
      {"verify, AVX2 without AVX-512, not cached", cold_avx2, noble_verify},
      {"verify, portable, key not cached", cold_portable, noble_verify},
      {"verify, portable, key cached", cached_portable, noble_verify},
  };
  std::printf("  processor time per call, median of rounds\n");
  std::printf("  %-40s %10s %11s %13s\n", "", "ours (us)", "noble (us)", "noble / ours");
  for (const auto& r : rows) {
    if (r.ours == 0) continue;  // the AVX2 row where the processor has no AVX-512
    std::printf("  %-40s %10.1f %11.1f", r.name, r.ours, r.noble);
    if (r.noble > 0)
      std::printf(" %12.1fx\n", r.noble / r.ours);
    else
      std::printf(" %13s\n", "-");
  }
  if (hz > 0) {
    std::printf("  cycles per verification, fewest of 300 rounds of 10 (time-stamp counter at %.3f GHz,\n"
                "  measured against steady_clock): key not cached %.0f, key cached %.0f",
                hz / 1e9, cycles_cold, cycles_cached);
    if (cycles_cold_avx2 > 0) std::printf(",\n  AVX2 without AVX-512, key not cached %.0f", cycles_cold_avx2);
    std::printf("\n");
  }
  std::printf("  the SHAKE calls of one verification take %.1f us alone through OpenSSL\n", shake_only);
  std::printf("  goals:");
  if (noble_verify > 0) std::printf(" key not cached %.1fx noble (>= 12)", noble_verify / cold);
  if (noble_verify > 0 && cold_avx2 > 0) std::printf("; AVX2 without AVX-512 %.1fx", noble_verify / cold_avx2);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* skip = std::getenv("TESMIR_BENCH_NO_NOBLE");
  if (skip == nullptr || std::string(skip) != "1") compare_with_noble();
  return 0;
}
