#pragma once
// Byte values carried as lower-case hexadecimal text instead of arrays of numbers: keys,
// hashes and record ids in answers meant for people and tools. `HexText<Bytes32>` is a
// 32-byte id (read back only from exactly 64 digits), `HexText<Bytes>` a byte string of any
// length. Reading accepts either letter case; a refusal carries the hex decoder's message.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "crypto/encoding.hpp"

namespace tesmir::json {

// Hexadecimal digits need none of the string escapes: they go straight into the writer's
// buffer as they are made, with no text of their own and no escape scan. The bytes written,
// and what a writer with a size limit keeps or drops, are those of `w.string` given the same
// digits.
inline void write_hex_text(Writer& w, std::span<const std::uint8_t> bytes) {
  w.hex_string(bytes.data(), bytes.size());
}

template <class B>
struct HexText {
  B bytes{};
  friend bool operator==(const HexText&, const HexText&) = default;
};

using Hex32 = HexText<Bytes32>;
using HexBytes = HexText<Bytes>;

template <class B>
struct Codec<HexText<B>> {
  static std::expected<B, crypto::HexError> parse(std::string_view s) {
    if constexpr (std::is_same_v<B, Bytes>) {
      return crypto::hex_decode(s);
    } else {
      return crypto::hex_decode_array<std::tuple_size_v<B>>(s);
    }
  }
  static bool read(Reader& r, HexText<B>& v) {
    std::string_view s;
    if (!read_string_ref(r, s)) return false;
    auto b = parse(s);
    if (!b) {
      r.custom(b.error().message());
      r.fix_position();
      return false;
    }
    v.bytes = std::move(*b);
    return true;
  }
  static bool from_value(ValueContext& cx, const Value& v, HexText<B>& out) {
    if (!v.is_string()) {
      cx.invalid_type(v.found(), "a string");
      return false;
    }
    auto b = parse(v.as_string());
    if (!b) {
      cx.custom(b.error().message());
      return false;
    }
    out.bytes = std::move(*b);
    return true;
  }
  static void write(Writer& w, const HexText<B>& v) {
    write_hex_text(w, std::span<const std::uint8_t>(v.bytes.data(), v.bytes.size()));
  }
};

}  // namespace tesmir::json
