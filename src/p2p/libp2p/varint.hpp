#pragma once
// Unsigned varints of the multiformats family: 7 bits per byte, least significant group first,
// the high bit set on every byte but the last. At most 9 bytes (63 bits) and always the shortest
// form, so every value has exactly one encoding. Length-prefixed frames put such a varint before
// their body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/libp2p/error.hpp"

namespace tesmir::libp2p {

inline constexpr std::size_t kMaxVarintBytes = 9;
inline constexpr std::uint64_t kMaxVarintValue = (std::uint64_t{1} << 63) - 1;

// Appends the encoding of `value` (at most kMaxVarintValue) to `out`.
void varint_append(std::vector<std::uint8_t>& out, std::uint64_t value);
std::vector<std::uint8_t> varint_encode(std::uint64_t value);
std::size_t varint_size(std::uint64_t value) noexcept;

struct VarintRead {
  std::uint64_t value = 0;
  std::size_t consumed = 0;
};

// Decodes the varint at the start of `in`. Truncated input (every byte has the continuation bit)
// is Malformed here; callers that read a stream use VarintReader to tell "need more" apart.
Expected<VarintRead> varint_decode(std::span<const std::uint8_t> in);

// Byte-at-a-time decoder for streams: feed() returns the value once the last byte arrived,
// std::nullopt while more bytes are needed, or an error for a non-minimal or too long form.
class VarintReader {
 public:
  Expected<std::optional<std::uint64_t>> feed(std::uint8_t byte);
  void reset() noexcept { value_ = 0; count_ = 0; }
  std::size_t bytes_seen() const noexcept { return count_; }

 private:
  std::uint64_t value_ = 0;
  std::size_t count_ = 0;
};

// ---- length-prefixed frames ----

// The varint of body.size() followed by the body.
std::vector<std::uint8_t> frame_encode(std::span<const std::uint8_t> body);
void frame_append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body);

struct FrameRead {
  std::span<const std::uint8_t> body;  // a view into the input
  std::size_t consumed = 0;            // prefix and body
};

// Splits one frame off the front of `in`. std::nullopt when the input ends before the frame
// does (the caller reads more); a declared length above `max_body` is refused before any body
// byte is awaited, so a hostile prefix cannot make the caller buffer it.
Expected<std::optional<FrameRead>> frame_decode(std::span<const std::uint8_t> in, std::size_t max_body);

}  // namespace tesmir::libp2p
