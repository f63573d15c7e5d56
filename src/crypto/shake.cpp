#include "crypto/shake.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/secret.hpp"

namespace tesmir::crypto {

// Lanes are little-endian, so on such a host a state's bytes are its lanes' bytes in order
// and input can be XORed in, and output copied out, without reordering.
static_assert(std::endian::native == std::endian::little, "SHAKE assumes a little-endian host");

namespace {

constexpr std::uint8_t kShakePad = 0x1F;  // the SHAKE domain bits 1111 and the first pad bit

std::uint8_t* state_bytes(KeccakState& s) noexcept { return reinterpret_cast<std::uint8_t*>(s.data()); }

// XORs n bytes into state k of four from byte offset pos, a whole lane at a time where it can.
template <class State>
void xor_into(State& s, unsigned k, std::size_t pos, const std::uint8_t* in, std::size_t n) noexcept {
  while (n > 0) {
    std::uint64_t& lane = s.lane[pos / 8][k];
    const std::size_t off = pos % 8;
    if (off == 0 && n >= 8) {
      std::uint64_t v;
      std::memcpy(&v, in, 8);
      lane ^= v;
      pos += 8, in += 8, n -= 8;
    } else {
      lane ^= std::uint64_t(*in) << (8 * off);
      ++pos, ++in, --n;
    }
  }
}

template <class State>
void copy_out(const State& s, unsigned k, std::size_t pos, std::uint8_t* out, std::size_t n) noexcept {
  if (pos % 8 == 0) {  // the common case: whole lanes from a lane boundary
    for (std::size_t i = 0; i < n / 8; ++i) std::memcpy(out + 8 * i, &s.lane[pos / 8 + i][k], 8);
    pos += n & ~std::size_t{7}, out += n & ~std::size_t{7}, n %= 8;
  }
  while (n > 0) {
    const std::uint64_t lane = s.lane[pos / 8][k];
    const std::size_t off = pos % 8;
    if (off == 0 && n >= 8) {
      std::memcpy(out, &lane, 8);
      pos += 8, out += 8, n -= 8;
    } else {
      *out = std::uint8_t(lane >> (8 * off));
      ++pos, ++out, --n;
    }
  }
}

}  // namespace

template <std::size_t Rate>
ShakeStream<Rate>& ShakeStream<Rate>::absorb(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* in = data.data();
  std::size_t n = data.size();
  std::uint8_t* b = state_bytes(state_);
  while (n > 0) {
    if (pos_ == 0 && n >= Rate) {
      for (std::size_t i = 0; i < Rate / 8; ++i) {
        std::uint64_t v;
        std::memcpy(&v, in + 8 * i, 8);
        state_[i] ^= v;
      }
      keccak_f1600(state_);
      in += Rate, n -= Rate;
      continue;
    }
    const std::size_t take = std::min(Rate - pos_, n);
    for (std::size_t i = 0; i < take; ++i) b[pos_ + i] ^= in[i];
    pos_ += take, in += take, n -= take;
    if (pos_ == Rate) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
  return *this;
}

template <std::size_t Rate>
void ShakeStream<Rate>::pad() noexcept {
  std::uint8_t* b = state_bytes(state_);
  b[pos_] ^= kShakePad;
  b[Rate - 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

template <std::size_t Rate>
void ShakeStream<Rate>::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) pad();
  std::uint8_t* o = out.data();
  std::size_t n = out.size();
  const std::uint8_t* b = state_bytes(state_);
  while (n > 0) {
    if (pos_ == Rate) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    const std::size_t take = std::min(Rate - pos_, n);
    std::memcpy(o, b + pos_, take);
    pos_ += take, o += take, n -= take;
  }
}

template <std::size_t Rate>
void ShakeStream<Rate>::reset() noexcept {
  secure_zero({state_bytes(state_), sizeof state_});
  pos_ = 0;
  squeezing_ = false;
}

template <std::size_t Rate>
ShakeStreamX4<Rate>& ShakeStreamX4<Rate>::absorb(const std::array<const std::uint8_t*, 4>& in, std::size_t n) noexcept {
  std::size_t done = 0;
  while (done < n) {
    const std::size_t take = std::min(Rate - pos_, n - done);
    for (unsigned k = 0; k < 4; ++k) xor_into(state_, k, pos_, in[k] + done, take);
    pos_ += take, done += take;
    if (pos_ == Rate) {
      keccak_f1600_x4(state_);
      pos_ = 0;
    }
  }
  return *this;
}

template <std::size_t Rate>
void ShakeStreamX4<Rate>::pad() noexcept {
  for (unsigned k = 0; k < 4; ++k) {
    state_.lane[pos_ / 8][k] ^= std::uint64_t(kShakePad) << (8 * (pos_ % 8));
    state_.lane[(Rate - 1) / 8][k] ^= std::uint64_t(0x80) << (8 * ((Rate - 1) % 8));
  }
  keccak_f1600_x4(state_);
  pos_ = 0;
  squeezing_ = true;
}

template <std::size_t Rate>
void ShakeStreamX4<Rate>::squeeze(const std::array<std::uint8_t*, 4>& out, std::size_t n) noexcept {
  if (!squeezing_) pad();
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == Rate) {
      keccak_f1600_x4(state_);
      pos_ = 0;
    }
    const std::size_t take = std::min(Rate - pos_, n - done);
    for (unsigned k = 0; k < 4; ++k) copy_out(state_, k, pos_, out[k] + done, take);
    pos_ += take, done += take;
  }
}

template <std::size_t Rate>
void ShakeStreamX4<Rate>::reset() noexcept {
  secure_zero({reinterpret_cast<std::uint8_t*>(&state_), sizeof state_});
  pos_ = 0;
  squeezing_ = false;
}

template class ShakeStream<168>;
template class ShakeStream<136>;
template class ShakeStreamX4<168>;
template class ShakeStreamX4<136>;

namespace {

template <class State, unsigned kLanes, void (*Permute)(State&) noexcept>
void run_jobs(std::span<const ShakeJob> jobs) noexcept {
  struct Lane {
    const ShakeJob* job = nullptr;
    std::size_t done = 0;    // input bytes absorbed, then output bytes written
    bool squeezing = false;  // padded: the next permutation yields output
  };
  State s{};
  Lane lanes[kLanes];
  std::size_t next = 0;
  // A started job that no state holds any more has finished.
  auto finished = [&](std::size_t j) {
    if (j >= next) return false;
    for (const Lane& l : lanes)
      if (l.job == &jobs[j]) return false;
    return true;
  };
  auto take = [&](unsigned k) {
    lanes[k] = {};
    // A job that wants no output needs no permutation.
    while (next < jobs.size() && jobs[next].out.empty()) ++next;
    if (next == jobs.size() || (jobs[next].after != ShakeJob::kNone && !finished(jobs[next].after))) return;
    for (auto& lane : s.lane) lane[k] = 0;
    lanes[k].job = &jobs[next++];
  };
  for (;;) {
    bool any = false;
    for (unsigned k = 0; k < kLanes; ++k) {
      if (lanes[k].job == nullptr) take(k);
      any |= lanes[k].job != nullptr;
    }
    if (!any) break;
    for (unsigned k = 0; k < kLanes; ++k) {
      Lane& l = lanes[k];
      if (l.job == nullptr || l.squeezing) continue;
      const std::size_t rate = l.job->rate;
      const std::size_t left = l.job->in.size() - l.done;
      if (left >= rate) {
        xor_into(s, k, 0, l.job->in.data() + l.done, rate);
        l.done += rate;
      } else {
        xor_into(s, k, 0, l.job->in.data() + l.done, left);
        s.lane[left / 8][k] ^= std::uint64_t(kShakePad) << (8 * (left % 8));
        s.lane[(rate - 1) / 8][k] ^= std::uint64_t(0x80) << (8 * ((rate - 1) % 8));
        l.squeezing = true;
        l.done = 0;
      }
    }
    Permute(s);
    for (unsigned k = 0; k < kLanes; ++k) {
      Lane& l = lanes[k];
      if (l.job == nullptr || !l.squeezing) continue;
      const std::size_t n = std::min(l.job->rate, l.job->out.size() - l.done);
      copy_out(s, k, 0, l.job->out.data() + l.done, n);
      l.done += n;
      if (l.done == l.job->out.size()) l.job = nullptr;
    }
  }
}

}  // namespace

void shake_jobs_x4(std::span<const ShakeJob> jobs) noexcept {
  run_jobs<KeccakStateX4, 4, keccak_f1600_x4>(jobs);
}

void shake_jobs(std::span<const ShakeJob> jobs) noexcept {
  if (keccak_x8_is_native())
    run_jobs<KeccakStateX8, 8, keccak_f1600_x8>(jobs);
  else
    run_jobs<KeccakStateX4, 4, keccak_f1600_x4>(jobs);
}

void shake128_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  Shake128Stream().absorb(in).squeeze(out);
}

void shake256_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  Shake256Stream().absorb(in).squeeze(out);
}

}  // namespace tesmir::crypto
