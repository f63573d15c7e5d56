#include "crypto/encoding.hpp"

#include <fmt/format.h>

namespace tesmir::crypto {

namespace {

// The fixed texts of the text-form errors, in the order of their kinds.
constexpr std::string_view kBase58Messages[] = {
    "buffer provided to decode base58 encoded string into was too small",
    "provided string contained invalid character {} at byte {}",
    "provided string contained non-ascii character starting at byte {}",
};
constexpr std::string_view kHexMessages[] = {
    "Odd number of digits",
    "Invalid character {} at position {}",
    "Invalid string length",
};

// Alphabet position of each ASCII byte, -1 outside the alphabet.
constexpr std::array<std::int8_t, 128> kBase58Index = [] {
  std::array<std::int8_t, 128> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i)
    t[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kBase64Index = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Latin-1 code points a character literal shows as an escape because they do not print:
// the C0 controls, DEL and the C1 controls through the no-break space, and the soft hyphen.
bool prints(std::uint8_t c) { return !(c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad); }

// Finds the first byte that is not a Base58 digit.
std::expected<void, Base58Error> base58_scan(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return std::unexpected(Base58Error{Base58Error::Kind::NonAsciiCharacter, 0, i});
    if (kBase58Index[c] < 0) return std::unexpected(Base58Error{Base58Error::Kind::InvalidCharacter, text[i], i});
  }
  return {};
}

// Decodes a text already known to hold only alphabet characters. The value is accumulated
// little-endian in `acc`; `limit` bounds the value's length (the result is discarded once it
// exceeds it).
bool base58_value(std::string_view digits, std::size_t limit, Bytes& acc) {
  acc.clear();
  for (char ch : digits) {
    unsigned carry = static_cast<unsigned>(kBase58Index[static_cast<unsigned char>(ch)]);
    for (auto& b : acc) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      if (acc.size() == limit) return false;
      acc.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  return true;
}

std::size_t leading_ones(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == '1') ++n;
  return n;
}

Bytes assemble(std::size_t zeros, const Bytes& value_le) {
  Bytes out(zeros, 0);
  out.insert(out.end(), value_le.rbegin(), value_le.rend());
  return out;
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<void, HexError> hex_digits(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto hi = static_cast<std::uint8_t>(text[2 * i]);
    auto lo = static_cast<std::uint8_t>(text[2 * i + 1]);
    int h = hex_value(hi);
    if (h < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, hi, 2 * i});
    int l = hex_value(lo);
    if (l < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, lo, 2 * i + 1});
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return {};
}

}  // namespace

std::string quoted_char_literal(std::uint8_t c) {
  std::string body;
  switch (c) {
    case '\0': body = "\\0"; break;
    case '\t': body = "\\t"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\'': body = "\\'"; break;
    case '\\': body = "\\\\"; break;
    default:
      if (!prints(c)) {
        body = fmt::format("\\u{{{:x}}}", c);
      } else if (c < 0x80) {
        body = std::string(1, static_cast<char>(c));
      } else {  // U+0080..U+00FF as two UTF-8 bytes
        body = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
      }
  }
  return "'" + body + "'";
}

std::string Base58Error::message() const {
  auto text = kBase58Messages[static_cast<std::size_t>(kind)];
  switch (kind) {
    case Kind::WrongLength: return std::string(text);
    case Kind::InvalidCharacter:
      return fmt::format(fmt::runtime(text), quoted_char_literal(static_cast<std::uint8_t>(character)), offset);
    case Kind::NonAsciiCharacter: return fmt::format(fmt::runtime(text), offset);
  }
  return std::string(text);
}

std::string HexError::message() const {
  auto text = kHexMessages[static_cast<std::size_t>(kind)];
  if (kind == Kind::InvalidCharacter) return fmt::format(fmt::runtime(text), quoted_char_literal(character), position);
  return std::string(text);
}

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits of the remaining big-endian number, least significant first.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

std::expected<Bytes, Base58Error> base58_decode(std::string_view text) {
  if (auto ok = base58_scan(text); !ok) return std::unexpected(ok.error());
  std::size_t zeros = leading_ones(text);
  Bytes value;
  base58_value(text.substr(zeros), text.size(), value);
  return assemble(zeros, value);
}

std::expected<Bytes, Base58Error> base58_decode_bounded(std::string_view text, std::size_t max_bytes) {
  const Base58Error wrong_length{Base58Error::Kind::WrongLength, 0, 0};
  if (auto ok = base58_scan(text); !ok) return std::unexpected(ok.error());
  // n bytes take at most ceil(n * log(256) / log(58)) characters, log(256)/log(58) < 1.3658.
  const std::size_t max_chars = max_bytes + (max_bytes * 3658 + 9999) / 10000;
  if (text.size() > max_chars) return std::unexpected(wrong_length);
  const std::size_t zeros = leading_ones(text);
  if (zeros > max_bytes) return std::unexpected(wrong_length);
  Bytes value;
  if (!base58_value(text.substr(zeros), max_bytes - zeros, value)) return std::unexpected(wrong_length);
  return assemble(zeros, value);
}

std::expected<Bytes, Base58Error> base58_decode_exact(std::string_view text, std::size_t size) {
  const Base58Error wrong_length{Base58Error::Kind::WrongLength, 0, 0};
  if (text.empty()) return std::unexpected(wrong_length);
  if (auto ok = base58_scan(text); !ok) return std::unexpected(ok.error());
  std::size_t zeros = leading_ones(text);
  if (zeros > size) return std::unexpected(wrong_length);
  Bytes value;
  if (!base58_value(text.substr(zeros), size - zeros, value) || zeros + value.size() != size)
    return std::unexpected(wrong_length);
  return assemble(zeros, value);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<Bytes, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::unexpected(HexError{HexError::Kind::OddLength, 0, 0});
  Bytes out(text.size() / 2);
  if (auto r = hex_digits(text, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2) return std::unexpected(HexError{HexError::Kind::OddLength, 0, 0});
  if (text.size() / 2 != out.size()) return std::unexpected(HexError{HexError::Kind::InvalidStringLength, 0, 0});
  return hex_digits(text, out);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Alphabet[(v >> s) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Expected<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4) return fail(fmt::format("invalid base64 length {}", text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t digits = text.size() - pad;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    int v = kBase64Index[c];
    if (v < 0) {
      if (c == '=') return fail(fmt::format("invalid base64 padding at offset {}", i));
      return fail(fmt::format("invalid base64 character {} at offset {}", quoted_char_literal(c), i));
    }
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Padding leaves 2 (one '=') or 4 (two '=') unused bits that must be zero.
  if (acc != 0) return fail(fmt::format("invalid base64: non-zero trailing bits at offset {}", digits - 1));
  return out;
}

}  // namespace tesmir::crypto
