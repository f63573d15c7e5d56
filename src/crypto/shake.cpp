#include "crypto/shake.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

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

// The job runner's forms, always from the start of a block: a whole block of either rate
// as straight-line code, anything shorter as whole lanes and one partial lane.
std::uint64_t load_lane(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

template <std::size_t Lanes, class State>
void xor_lanes(State& s, unsigned k, const std::uint8_t* in) noexcept {
  [&]<std::size_t... i>(std::index_sequence<i...>) {
    ((s.lane[i][k] ^= load_lane(in + 8 * i)), ...);
  }(std::make_index_sequence<Lanes>());
}

template <std::size_t Lanes, class State>
void copy_lanes(const State& s, unsigned k, std::uint8_t* out) noexcept {
  [&]<std::size_t... i>(std::index_sequence<i...>) {
    (std::memcpy(out + 8 * i, &s.lane[i][k], 8), ...);
  }(std::make_index_sequence<Lanes>());
}

template <class State>
void xor_block(State& s, unsigned k, const std::uint8_t* in, std::size_t n) noexcept {
  if (n == 168) return xor_lanes<21>(s, k, in);
  if (n == 136) return xor_lanes<17>(s, k, in);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.lane[i / 8][k] ^= load_lane(in + i);
  if (i < n) {
    std::uint64_t v = 0;
    std::memcpy(&v, in + i, n - i);
    s.lane[i / 8][k] ^= v;
  }
}

template <class State>
void copy_block(const State& s, unsigned k, std::uint8_t* out, std::size_t n) noexcept {
  if (n == 168) return copy_lanes<21>(s, k, out);
  if (n == 136) return copy_lanes<17>(s, k, out);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) std::memcpy(out + i, &s.lane[i / 8][k], 8);
  if (i < n) std::memcpy(out + i, &s.lane[i / 8][k], n - i);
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

// Permutations a job needs: one per full input block, one for the last (padded) block,
// which also yields the first block of output, and one per further output block.
std::size_t job_permutations(const ShakeJob& j) noexcept {
  return j.out.empty() ? 0 : j.in.size() / j.rate + (j.out.size() + j.rate - 1) / j.rate;
}

// At most this many jobs are planned together; a longer list runs as several batches.
constexpr std::size_t kJobBatch = 64;

// One batch of jobs. Each job, with the jobs that wait for it behind it, forms a chain
// that must run one permutation after another; chains are independent. The plan wraps the
// chains around the lanes (McNaughton's rule): every lane gets `steps` permutations, where
// `steps` is the longest chain or the total shared out evenly, whichever is more, and a
// chain that does not fit at the end of one lane starts at the beginning of the next and
// finishes at the end of this one. Such a chain is never in two lanes at once (no chain is
// longer than `steps`); its state is set aside between its two pieces. So the batch takes
// the fewest permutations it can, with at most kLanes - 1 states moved.
template <class State, unsigned kLanes, void (*Permute)(State&) noexcept>
void run_job_batch(std::span<const ShakeJob> all, std::size_t first, std::size_t count) noexcept {
  constexpr std::size_t kNone = ShakeJob::kNone;
  const ShakeJob* jobs = all.data() + first;
  // Chains as linked lists of jobs in the order they run.
  std::size_t next[kJobBatch], chain_of[kJobBatch], tail[kJobBatch];
  std::size_t head[kJobBatch], length[kJobBatch];
  std::size_t chains = 0, total = 0, longest = 0;
  for (std::size_t j = 0; j < count; ++j) {
    next[j] = kNone;
    chain_of[j] = kNone;
    const std::size_t p = job_permutations(jobs[j]);
    if (p == 0) continue;  // a job that wants no output needs no permutation
    const std::size_t a = jobs[j].after;
    // A job waiting for one of an earlier batch, or for one with no output, is free to go.
    std::size_t c = a != kNone && a >= first && a - first < j ? chain_of[a - first] : kNone;
    if (c == kNone) {
      c = chains++;
      head[c] = j;
      length[c] = 0;
    } else {
      next[tail[c]] = j;
    }
    tail[c] = j;
    chain_of[j] = c;
    length[c] += p;
    total += p;
    longest = std::max(longest, length[c]);
  }
  if (chains == 0) return;
  const std::size_t steps = std::max(longest, (total + kLanes - 1) / kLanes);

  // Pieces of chains, [begin, end) on lane `lane`, made lane by lane and within a lane in
  // the order of their steps (a split chain's first piece opens the next lane).
  struct Piece {
    std::size_t chain, lane, begin, end;
    std::size_t park;  // for the first piece of a split chain: where its state waits
  };
  Piece pieces[kJobBatch + kLanes];
  std::size_t n_pieces = 0, n_parks = 0;
  for (std::size_t c = 0, lane = 0, at = 0; c < chains; ++c) {
    const std::size_t fit = steps - at;
    if (length[c] <= fit) {
      pieces[n_pieces++] = {c, lane, at, at + length[c], kNone};
      at += length[c];
      if (at == steps) ++lane, at = 0;
    } else {
      // The last `fit` permutations at the end of this lane, the first ones at the start of
      // the next, which they leave before this piece begins.
      pieces[n_pieces++] = {c, lane, at, steps, kNone};
      ++lane;
      at = length[c] - fit;
      pieces[n_pieces++] = {c, lane, 0, at, n_parks++};
    }
  }

  struct Run {
    std::size_t job;  // the chain's current job
    std::size_t done;  // its input bytes absorbed, then output bytes written
    bool squeezing;    // padded: the next permutation yields output
    bool started;      // the chain has had a permutation (its state is not empty)
  };
  Run runs[kJobBatch];  // only the batch's chains are set up
  for (std::size_t c = 0; c < chains; ++c) runs[c] = {head[c], 0, false, false};
  std::uint64_t parked[kLanes][25];  // split chains' states between their two pieces
  std::size_t park_of[kJobBatch];

  State s{};
  // Each lane's pieces are pieces[cursor[k]] up to (not including) pieces[lane_end[k]].
  std::size_t cursor[kLanes], lane_end[kLanes];
  for (unsigned k = 0; k < kLanes; ++k) cursor[k] = lane_end[k] = 0;
  for (std::size_t i = 0; i < n_pieces; ++i) {
    const std::size_t k = pieces[i].lane;
    if (lane_end[k] == 0) cursor[k] = i;
    lane_end[k] = i + 1;
  }
  auto clear_lane = [&](unsigned k) {
    [&]<std::size_t... i>(std::index_sequence<i...>) { ((s.lane[i][k] = 0), ...); }(std::make_index_sequence<25>());
  };
  for (std::size_t t = 0; t < steps; ++t) {
    const Piece* active[kLanes];
    for (unsigned k = 0; k < kLanes; ++k) {
      active[k] = nullptr;
      if (cursor[k] == lane_end[k] || pieces[cursor[k]].begin > t) continue;
      const Piece& p = pieces[cursor[k]];
      active[k] = &p;
      Run& r = runs[p.chain];
      if (t == p.begin) {
        if (r.started) {
          for (std::size_t i = 0; i < 25; ++i) s.lane[i][k] = parked[park_of[p.chain]][i];
        } else {
          clear_lane(k);
        }
      }
      r.started = true;
      if (r.squeezing) continue;
      const ShakeJob& job = jobs[r.job];
      const std::size_t rate = job.rate;
      const std::size_t left = job.in.size() - r.done;
      if (left >= rate) {
        xor_block(s, k, job.in.data() + r.done, rate);
        r.done += rate;
      } else {
        xor_block(s, k, job.in.data() + r.done, left);
        s.lane[left / 8][k] ^= std::uint64_t(kShakePad) << (8 * (left % 8));
        s.lane[(rate - 1) / 8][k] ^= std::uint64_t(0x80) << (8 * ((rate - 1) % 8));
        r.squeezing = true;
        r.done = 0;
      }
    }
    Permute(s);
    for (unsigned k = 0; k < kLanes; ++k) {
      const Piece* p = active[k];
      if (p == nullptr) continue;
      Run& r = runs[p->chain];
      if (r.squeezing) {
        const ShakeJob& job = jobs[r.job];
        const std::size_t n = std::min(job.rate, job.out.size() - r.done);
        copy_block(s, k, job.out.data() + r.done, n);
        r.done += n;
        if (r.done == job.out.size() && next[r.job] != kNone) {
          // The next job of the chain starts from the empty state.
          r = {next[r.job], 0, false, true};
          clear_lane(k);
        }
      }
      if (t + 1 == p->end) {
        if (p->park != kNone) {
          park_of[p->chain] = p->park;
          for (std::size_t i = 0; i < 25; ++i) parked[p->park][i] = s.lane[i][k];
        }
        ++cursor[k];
      }
    }
  }
}

template <class State, unsigned kLanes, void (*Permute)(State&) noexcept>
void run_jobs(std::span<const ShakeJob> jobs) noexcept {
  for (std::size_t first = 0; first < jobs.size(); first += kJobBatch)
    run_job_batch<State, kLanes, Permute>(jobs, first, std::min(kJobBatch, jobs.size() - first));
}

}  // namespace

void shake_jobs_x4(std::span<const ShakeJob> jobs) noexcept {
  run_jobs<KeccakStateX4, 4, keccak_f1600_x4>(jobs);
}

void shake_jobs(std::span<const ShakeJob> jobs) noexcept {
  if (keccak_x8_is_native())
    run_jobs<KeccakStateX8, 8, keccak_f1600_x8>(jobs);
  else if (keccak_x5_is_native())
    run_jobs<KeccakStateX8, 5, keccak_f1600_x5>(jobs);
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
