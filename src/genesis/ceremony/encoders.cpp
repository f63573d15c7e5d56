/*
 * Turns genesis values into the exact texts and bytes that get stored, and reads number arrays
 * back out of the manifest. General values go through the JSON printer with sorted members, while
 * lists and maps are assembled piece by piece with no spaces. The array readers come in two kinds:
 * the collectors skip what does not fit, and the digest reader refuses it. Trimming works on UTF-8
 * bytes through the small decoding helpers at the top.
 */
#include "genesis/ceremony/encoders.hpp"

#include "core/json/writer.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/refusals.hpp"

namespace tesmir::genesis {

namespace {

// `rest` brings its own leading space or index, such as `[3]`, because it is the tail of a longer
// sentence.
TesmirError whitepaper_refusal(std::string rest) {
  return TesmirError::GenesisManifestInvalid(engine::refusal_message<engine::Refusal::WhitepaperDigestField>(rest));
}

// These are the 25 code points with the Unicode White_Space property. The zero-width space U+200B
// does not have it and so is not trimmed.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; invalid bytes read as themselves, one byte
// long (they are never white space).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length. For U+3000, stored as E3 80 80, E3 >> 4 is
  // 0xE, so the length is 3; the mask 0x7F >> 3 keeps 3, and two six-bit shifts make 0x3000.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the view.
  if (i + len > s.size()) len = 1;
  if (len == 1) return {b, 1};
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

// Where the code point that ends just before `end` begins.
std::size_t code_point_start_before(std::string_view s, std::size_t end) {
  // `end` must be above zero or this wraps around. The walk passes over at most three continuation
  // bytes, the most a four-byte code point has.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

// Sorting makes the text independent of member order in the manifest: {"b":1,"a":2} gives
// {"a":2,"b":1}.
std::string encode_json_value(const json::Value& v) { return json::to_string(v, json::Order::Sorted); }

std::string encode_json_object(const json::Object& o) { return json::to_string(json::Value(o), json::Order::Sorted); }

std::string encode_json_value_list(std::span<const json::Value> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += encode_json_value(values[i]);
  }
  return out + "]";
}

std::string encode_json_text_list(std::span<const std::string> texts) {
  std::string out;
  json::Writer w(out);
  w.ch('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) w.ch(',');
    w.string(texts[i]);
  }
  w.ch(']');
  return out;
}

std::string encode_json_u64_list(std::span<const std::uint64_t> values) {
  std::string out;
  json::Writer w(out);
  w.ch('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) w.ch(',');
    w.u64(values[i]);
  }
  w.ch(']');
  return out;
}

std::string encode_json_u32_text_map(const std::map<std::uint32_t, std::string>& map) {
  std::string out;
  json::Writer w(out);
  w.ch('{');
  bool first = true;
  // The map iterates by number, so key 2 comes before key 10, although as text "10" would sort
  // first.
  for (const auto& [k, v] : map) {
    if (!first) w.ch(',');
    first = false;
    w.key(std::to_string(k));
    w.string(v);
  }
  w.ch('}');
  return out;
}

std::string encode_json_bool(bool b) { return b ? "true" : "false"; }
std::string encode_json_curve_family() { return "\"BELL\""; }
std::string encode_json_curve_params(const timelock::curve::Bell& b) {
  return "[" + std::to_string(b.rise) + "," + std::to_string(b.fall) + "," + std::to_string(b.shift) + "," +
         std::to_string(b.onset) + "]";
}
// A literal that does not follow kEmissionCurveVersion; the two have to be changed together.
std::string encode_json_curve_version() { return "1"; }

// Skipped elements leave no gap, so positions can shift: [1,"x",258] gives the two bytes 1 and 2.
Bytes collect_json_bytes(std::span<const json::Value> elements) {
  Bytes out;
  for (const auto& e : elements)
    if (e.is_u64()) out.push_back(static_cast<std::uint8_t>(e.as_u64() & 0xFF));
  return out;
}

std::vector<std::uint64_t> collect_json_u64s(std::span<const json::Value> elements) {
  std::vector<std::uint64_t> out;
  for (const auto& e : elements)
    if (e.is_u64()) out.push_back(e.as_u64());
  return out;
}

Result<Bytes32> read_whitepaper_digest(const json::Value& v) {
  if (!v.is_array())
    return fail(whitepaper_refusal(
        " must be an array of 32 integers, but it is not an array at all. It is the canonical whitepaper digest and "
        "the chain identity commits to it; it cannot be guessed."));
  const auto& a = v.as_array();
  if (a.size() != 32)
    return fail(whitepaper_refusal(
        " must be exactly 32 bytes and this manifest carries " + std::to_string(a.size()) +
        ". A SHA-256 digest is 32 bytes; a shorter or longer array is a transcription error, not a digest. Until this "
        "commit a wrong-length array seeded NOTHING, silently, and genesis proceeded with no whitepaper digest at all."));
  Bytes32 out{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].is_u64())
      return fail(whitepaper_refusal("[" + std::to_string(i) + "] is " + encode_json_value(a[i]) +
                                     ", which is not an integer. Until this commit a non-integer element left that "
                                     "byte as ZERO and seeded the result anyway."));
    // Checked before the cast, which would turn 256 into 0.
    if (a[i].as_u64() > 255)
      return fail(whitepaper_refusal("[" + std::to_string(i) + "] = " + std::to_string(a[i].as_u64()) + " exceeds " +
                                     std::string(kU8MaxName)));
    out[i] = static_cast<std::uint8_t>(a[i].as_u64());
  }
  return out;
}

json::Value json_string_value(std::string_view text) { return json::Value(std::string(text)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) { return crypto::hex_encode(bytes); }

// Counts bytes, not characters: two spaces, `é` and a space give 2. Text that is all white space
// ends the first loop with begin equal to end and gives 0.
std::uint64_t trimmed_len(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    auto [c, len] = code_point_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  while (end > begin) {
    const std::size_t start = code_point_start_before(text, end);
    auto [c, len] = code_point_at(text, start);
    // The code point found by walking back must end exactly at `end`. With `x`, a space and a
    // stray 0x80 byte, the walk lands on the space, whose length stops one short, so trimming ends
    // and the result is 3.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return end - begin;
}

}  // namespace tesmir::genesis
