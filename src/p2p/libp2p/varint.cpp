#include "p2p/libp2p/varint.hpp"

#include <string>

namespace tesmir::libp2p {

void varint_append(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::vector<std::uint8_t> varint_encode(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  out.reserve(varint_size(value));
  varint_append(out, value);
  return out;
}

std::size_t varint_size(std::uint64_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

Expected<std::optional<std::uint64_t>> VarintReader::feed(std::uint8_t byte) {
  if (count_ == kMaxVarintBytes) return fail(ErrorKind::Malformed, "varint longer than 9 bytes");
  // The ninth byte carries bits 56..62 and must end the varint.
  if (count_ == kMaxVarintBytes - 1 && (byte & 0x80) != 0) {
    return fail(ErrorKind::Malformed, "varint longer than 9 bytes");
  }
  value_ |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * count_);
  ++count_;
  if (byte & 0x80) return std::optional<std::uint64_t>{};
  // A final zero group after the first byte means a shorter form existed.
  if (byte == 0 && count_ > 1) return fail(ErrorKind::Malformed, "varint is not in its shortest form");
  return std::optional<std::uint64_t>{value_};
}

Expected<VarintRead> varint_decode(std::span<const std::uint8_t> in) {
  VarintReader reader;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto step = reader.feed(in[i]);
    if (!step) return std::unexpected(step.error());
    if (*step) return VarintRead{**step, i + 1};
  }
  return fail(ErrorKind::Malformed, "varint is truncated");
}

std::vector<std::uint8_t> frame_encode(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(varint_size(body.size()) + body.size());
  frame_append(out, body);
  return out;
}

void frame_append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body) {
  varint_append(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

Expected<std::optional<FrameRead>> frame_decode(std::span<const std::uint8_t> in, std::size_t max_body) {
  VarintReader reader;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto step = reader.feed(in[i]);
    if (!step) return std::unexpected(step.error());
    if (!*step) continue;
    const std::uint64_t len = **step;
    if (len > max_body) {
      return fail(ErrorKind::Protocol,
                  "frame of " + std::to_string(len) + " bytes exceeds the limit of " + std::to_string(max_body));
    }
    const std::size_t prefix = i + 1;
    if (in.size() - prefix < len) return std::optional<FrameRead>{};
    return std::optional<FrameRead>{FrameRead{in.subspan(prefix, static_cast<std::size_t>(len)),
                                              prefix + static_cast<std::size_t>(len)}};
  }
  return std::optional<FrameRead>{};
}

}  // namespace tesmir::libp2p
