#pragma once
// Text forms of byte strings: Base58 (the common alphabet) for account ids, lower-case
// hexadecimal for transaction and record ids, standard padded Base64 for files and headers.
// The Base58 and hexadecimal error texts reach RPC callers and are fixed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/error.hpp"

namespace tesmir::crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

struct Base58Error {
  enum class Kind : std::uint8_t {
    WrongLength,        // the decoded value does not have the size asked for (or empty input)
    InvalidCharacter,   // an ASCII character outside the alphabet
    NonAsciiCharacter,  // a byte of a multi-byte UTF-8 sequence
  };
  Kind kind = Kind::WrongLength;
  char character = 0;      // InvalidCharacter only
  std::size_t offset = 0;  // byte offset in the text (InvalidCharacter, NonAsciiCharacter)

  std::string message() const;
  friend bool operator==(const Base58Error&, const Base58Error&) = default;
};

struct HexError {
  enum class Kind : std::uint8_t {
    OddLength,
    InvalidCharacter,
    InvalidStringLength,  // decoding into a fixed size and the text has another length
  };
  Kind kind = Kind::OddLength;
  std::uint8_t character = 0;  // InvalidCharacter: the byte, read as a Latin-1 character
  std::size_t position = 0;    // InvalidCharacter: its index in the text

  std::string message() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// A character written as a quoted character literal: 'a', '\'', '\\', '\n', '\u{7f}', 'é'.
// The byte is taken as a Latin-1 code point; the result is UTF-8.
std::string quoted_char_literal(std::uint8_t c);

// ---- Base58 ----
std::string base58_encode(std::span<const std::uint8_t> bytes);

// Decodes a Base58 text of any length (leading '1's become leading zero bytes). The first
// character that is not in the alphabet is reported, non-ASCII bytes with their own error.
// The work grows with the square of the text's length: bound the text before calling.
std::expected<Bytes, Base58Error> base58_decode(std::string_view text);

// Decodes a text of outside origin whose value is at most `max_bytes` long. A text longer
// than any value of that length can be written is refused with the wrong-length error
// before any decoding, and the value is cut off once it passes the bound, so the work is
// linear in the text (out-of-alphabet characters are still reported first).
std::expected<Bytes, Base58Error> base58_decode_bounded(std::string_view text, std::size_t max_bytes);

// Decodes into exactly `size` bytes: an empty text, or one whose value has any other length,
// is refused with the wrong-length error; out-of-alphabet characters are reported first.
// Runs in time linear in the text beyond `size`, so hostile long input is cheap to refuse.
std::expected<Bytes, Base58Error> base58_decode_exact(std::string_view text, std::size_t size);

// The same into exactly out.size() bytes, allocating nothing for a value of up to 64 bytes;
// `out` is left untouched on error.
std::expected<void, Base58Error> base58_decode_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, Base58Error> base58_decode_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (auto r = base58_decode_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

// ---- hexadecimal ----
// Lower-case digits, two per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Accepts upper- and lower-case digits. An odd length is refused before any character is
// looked at; then the first non-digit is reported.
std::expected<Bytes, HexError> hex_decode(std::string_view text);

// Decodes into exactly out.size() bytes: odd length, then a length other than 2 * out.size()
// ("Invalid string length"), then the first non-digit. `out` is left unspecified on error.
std::expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, HexError> hex_decode_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (auto r = hex_decode_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

// ---- Base64 (RFC 4648 standard alphabet, with padding) ----
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: the length must be a multiple of four, '=' only as one or two final characters,
// no white space, and the unused low bits of the last character must be zero, so every
// byte string has exactly one accepted text.
Expected<Bytes> base64_decode(std::string_view text);

}  // namespace tesmir::crypto
