#pragma once
// SHAKE128 and SHAKE256 (FIPS 202) on our own Keccak-f[1600], one stream at a time or four
// streams stepped together. ML-DSA-44 hashes many short inputs (34 or 66 bytes) into a few
// blocks each; here that costs no allocation, no provider lookup and no per-call setup, and
// four matrix entries share one four-way permutation. (The general sponge over OpenSSL is
// Shake in crypto/sha.hpp.)
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/keccak.hpp"

namespace tesmir::crypto {

// One SHAKE stream: absorb any number of pieces, then squeeze any number of pieces. The
// first squeeze pads the input; absorbing after a squeeze is not supported.
template <std::size_t Rate>
class ShakeStream {
 public:
  static constexpr std::size_t kRate = Rate;

  ShakeStream& absorb(std::span<const std::uint8_t> data) noexcept;
  ShakeStream& absorb(const std::uint8_t* data, std::size_t n) noexcept { return absorb({data, n}); }
  void squeeze(std::span<std::uint8_t> out) noexcept;
  void squeeze(std::uint8_t* out, std::size_t n) noexcept { squeeze({out, n}); }
  // Back to the empty input, the old state overwritten with zeros.
  void reset() noexcept;

 private:
  void pad() noexcept;

  KeccakState state_{};
  std::size_t pos_ = 0;  // absorbing: bytes of the current block filled; squeezing: read
  bool squeezing_ = false;
};

// Four SHAKE streams of the same rate, one per state of a four-way permutation. Each absorb
// and squeeze call moves all four by the same length, so the streams stay block-aligned.
template <std::size_t Rate>
class ShakeStreamX4 {
 public:
  static constexpr std::size_t kRate = Rate;

  // in[k] (n bytes) goes into stream k.
  ShakeStreamX4& absorb(const std::array<const std::uint8_t*, 4>& in, std::size_t n) noexcept;
  // The next n bytes of stream k go to out[k].
  void squeeze(const std::array<std::uint8_t*, 4>& out, std::size_t n) noexcept;
  void reset() noexcept;

 private:
  void pad() noexcept;

  KeccakStateX4 state_{};
  std::size_t pos_ = 0;
  bool squeezing_ = false;
};

using Shake128Stream = ShakeStream<168>;
using Shake256Stream = ShakeStream<136>;
using Shake128X4 = ShakeStreamX4<168>;
using Shake256X4 = ShakeStreamX4<136>;

extern template class ShakeStream<168>;
extern template class ShakeStream<136>;
extern template class ShakeStreamX4<168>;
extern template class ShakeStreamX4<136>;

// Many one-shot SHAKE computations of either rate run side by side on the four-way
// permutation. The permutations each job needs are known from its lengths, so the jobs are
// planned (64 at a time) to take as few permutations as the longest chain of dependent jobs
// and the total allow: jobs of very different lengths share them (a long hash in one state
// while the others do several short ones), and a job may move once to another state. For
// public inputs: the working states are not wiped afterwards.
struct ShakeJob {
  static constexpr std::size_t kNone = std::size_t(-1);
  std::size_t rate;  // 168 (SHAKE128) or 136 (SHAKE256)
  std::span<const std::uint8_t> in;
  std::span<std::uint8_t> out;  // receives the first out.size() bytes of the stream
  // An earlier job (its index) that must have finished before this one starts, for input
  // that is that job's output.
  std::size_t after = kNone;
};
void shake_jobs_x4(std::span<const ShakeJob> jobs) noexcept;
// The same on eight states where one eight-way permutation costs about what a four-way one
// does (AVX-512), on five where the fifth state comes almost free (AVX2 and BMI1, see
// keccak_f1600_x5), otherwise shake_jobs_x4. The outputs do not depend on which runs.
void shake_jobs(std::span<const ShakeJob> jobs) noexcept;

// One-shot forms: the first out.size() bytes of SHAKE(in).
void shake128_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;
void shake256_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

}  // namespace tesmir::crypto
