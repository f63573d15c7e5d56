#pragma once
// The Keccak-f[1600] permutation, one state at a time or four independent states at once,
// and Keccak-256 with the original Keccak padding (domain byte 0x01), as Ethereum uses it.
// Keccak-256 differs from SHA3-256 only in that byte (SHA-3 pads with 0x06), which OpenSSL 3.0
// does not let us choose, so the permutation is our own; SHAKE (crypto/shake.hpp) uses it too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tesmir::crypto {

using KeccakState = std::array<std::uint64_t, 25>;

// The Keccak-f[1600] permutation (24 rounds) on lanes indexed x + 5y.
void keccak_f1600(KeccakState& a) noexcept;

// Four independent states, lane-interleaved: lane[i][k] is lane i of state k, so one lane
// of all four states is 32 contiguous bytes.
struct alignas(32) KeccakStateX4 {
  std::uint64_t lane[25][4];
};

// Keccak-f[1600] on each of the four states. Uses AVX2 (with AVX-512VL's rotations and
// three-input logic where present) when the processor has it, chosen once at start-up,
// otherwise the one-state permutation four times; all give the same states.
void keccak_f1600_x4(KeccakStateX4& s) noexcept;

// Eight independent states, interleaved the same way (one lane of all eight is 64 bytes).
struct alignas(64) KeccakStateX8 {
  std::uint64_t lane[25][8];
};

// Keccak-f[1600] on each of the eight states: one AVX-512 permutation where the processor
// has it (keccak_x8_is_native()), otherwise two four-way ones.
void keccak_f1600_x8(KeccakStateX8& s) noexcept;
bool keccak_x8_is_native() noexcept;

// Keccak-f[1600] on the first five of eight states (the other three are left as they are).
// Where the processor has AVX2, BMI1 and BMI2 but AVX-512 is not in use
// (keccak_x5_is_native()), one pass permutes four states in vector registers and the fifth
// in integer registers, for little more than the four-way permutation's time; otherwise a
// four-way permutation and a one-state one.
void keccak_f1600_x5(KeccakStateX8& s) noexcept;
bool keccak_x5_is_native() noexcept;

namespace detail {
// Which code the permutations run, for tests and benchmarks. Portable is plain 64-bit code
// for all of them; the others also let the one-state permutation use BMI1 and BMI2; Avx512vl
// runs the four-way permutation with AVX-512VL and the eight-way one with AVX-512F.
enum class KeccakCode { Portable, Avx2, Avx512vl, Best };
// The instruction sets our x86-64 code is compiled for, as the processor reports them.
struct CpuFeatures {
  bool bmi1 = false;
  bool bmi2 = false;
  bool avx2 = false;
  bool avx512f = false;
  bool avx512vl = false;
};
CpuFeatures cpu_features() noexcept;
// The best code these features run (never Best; Portable where no vector code is built),
// and whether the one-state permutation may run its BMI build. Each asks for every set its
// code is compiled for, and each code's sets include the lesser code's, so a test that
// selects the lesser one on this processor never runs instructions it lacks.
KeccakCode keccak_code_for(const CpuFeatures& f) noexcept;
bool keccak_bmi_for(const CpuFeatures& f) noexcept;
// Selects the code asked for, or the best the processor has if that is less; returns the
// code in use afterwards (never Best).
KeccakCode keccak_use(KeccakCode code) noexcept;
// keccak_use(Portable) or keccak_use(Best); returns whether vector code is in use afterwards.
bool keccak_force_portable(bool on) noexcept;
}  // namespace detail

class Keccak256 {
 public:
  static constexpr std::size_t kRate = 136;  // bytes: (1600 - 2 * 256) / 8

  Keccak256& update(std::span<const std::uint8_t> data) noexcept;
  Keccak256& update(std::string_view data) noexcept;
  // Does not disturb the running state.
  std::array<std::uint8_t, 32> finalize() const noexcept;

 private:
  KeccakState state_{};
  std::size_t filled_ = 0;  // bytes absorbed into the current block
};

std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> data) noexcept;

}  // namespace tesmir::crypto
