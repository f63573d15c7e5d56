#include "p2p/libp2p/wire_guard.hpp"

#include <cstddef>
#include <optional>

namespace tesmir::libp2p {

namespace {

// Protobuf's own varint: up to ten bytes, non-minimal forms allowed.
std::optional<std::uint64_t> read_wire_varint(std::span<const std::uint8_t> in, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 70 && at < in.size(); shift += 7) {
    const std::uint8_t b = in[at++];
    if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

const WireShape* nested_shape(const WireShape* shape, std::uint32_t field) {
  if (!shape) return nullptr;
  for (const auto& [number, inner] : shape->nested)
    if (number == field) return inner;
  return nullptr;
}

// Walks the fields of `in` from `at` to its end, or to the end-group tag of `group` when one is
// open. Nested messages and groups recurse; the library bounds its own nesting at 100, and no
// shape of ours is deeper than a handful, so the depth bound only stops a hostile chain of groups.
bool walk_fields(std::span<const std::uint8_t> in, std::size_t& at, const WireShape* shape,
                 std::optional<std::uint32_t> group, int depth) {
  if (depth > 100) return false;
  while (at < in.size()) {
    const auto tag = read_wire_varint(in, at);
    if (!tag || *tag > 0xffffffffu) return false;
    const auto field = static_cast<std::uint32_t>(*tag >> 3);
    if (field == 0) return false;
    switch (*tag & 7) {
      case 0:
        if (!read_wire_varint(in, at)) return false;
        break;
      case 1:
        if (in.size() - at < 8) return false;
        at += 8;
        break;
      case 5:
        if (in.size() - at < 4) return false;
        at += 4;
        break;
      case 2: {
        const auto len = read_wire_varint(in, at);
        if (!len || *len > in.size() - at) return false;
        const auto size = static_cast<std::size_t>(*len);
        if (const WireShape* inner = nested_shape(shape, field)) {
          std::size_t inner_at = 0;
          if (!walk_fields(in.subspan(at, size), inner_at, inner, std::nullopt, depth + 1)) return false;
        }
        at += size;
        break;
      }
      case 3:
        if (!walk_fields(in, at, nullptr, field, depth + 1)) return false;
        break;
      case 4:
        return group && *group == field;
      default:
        return false;
    }
  }
  // Inside a group the bytes ran out before its end tag.
  return !group;
}

}  // namespace

bool wire_lengths_fit(std::span<const std::uint8_t> body, const WireShape& shape) {
  std::size_t at = 0;
  return walk_fields(body, at, &shape, std::nullopt, 0);
}

}  // namespace tesmir::libp2p
