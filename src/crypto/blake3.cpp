#include "crypto/blake3.hpp"

#include <blake3.h>

#include <cstring>

extern "C" {
#include <blake3_impl.h>
}

namespace tesmir::crypto {

namespace {
// An input of one chunk (at most 1,024 bytes) hashed with the compression function block by
// block: the hasher's own output, without its set-up and its extendable-output finish, which
// cost as much again as the hashing for the short inputs of the state tree.
Hash32 blake3_one_chunk(std::span<const std::uint8_t> data) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  std::size_t off = 0;
  std::uint8_t flags = CHUNK_START;
  while (data.size() - off > BLAKE3_BLOCK_LEN) {
    blake3_compress_in_place(cv, data.data() + off, BLAKE3_BLOCK_LEN, 0, flags);
    off += BLAKE3_BLOCK_LEN;
    flags = 0;
  }
  std::uint8_t last[BLAKE3_BLOCK_LEN] = {};
  const std::size_t tail = data.size() - off;
  if (tail) std::memcpy(last, data.data() + off, tail);
  // The root block's first eight output words are the chaining value it leaves.
  blake3_compress_in_place(cv, last, static_cast<std::uint8_t>(tail), 0, flags | CHUNK_END | ROOT);
  Hash32 out;
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(cv[i] >> (8 * b));
  return out;
}
}  // namespace

struct Blake3Hasher::State {
  blake3_hasher h;
};

Hash32 blake3(std::span<const std::uint8_t> data) {
  if (data.size() <= BLAKE3_CHUNK_LEN) return blake3_one_chunk(data);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Hash32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Hash32 blake3(std::string_view data) {
  return blake3(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(const Blake3Hasher& o) : state_(std::make_unique<State>(*o.state_)) {}
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& o) {
  *state_ = *o.state_;
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_->h, data.data(), data.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view data) {
  blake3_hasher_update(&state_->h, data.data(), data.size());
  return *this;
}

Hash32 Blake3Hasher::finalize() const {
  Hash32 out;
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
}

}  // namespace tesmir::crypto
