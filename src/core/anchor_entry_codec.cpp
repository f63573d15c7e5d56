#include "core/anchor_entry_codec.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <string_view>

#include "crypto/encoding.hpp"

namespace tesmir::governable_sets {

namespace {

// Whether some character of a UTF-8 text has a lower-case form other than itself, so
// that lower-casing the text would change it. Beyond ASCII the C library's Unicode case
// tables answer (the C.UTF-8 locale); without them only ASCII letters are recognised.
bool changes_when_lowercased(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') return true;
      ++i;
      continue;
    }
    // The JSON reader hands over valid UTF-8 only.
    const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) break;
    std::uint32_t cp = c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    if (utf8 != static_cast<locale_t>(nullptr)) {
      const wint_t lower = towlower_l(static_cast<wint_t>(cp), utf8);
      if (lower != static_cast<wint_t>(cp)) return true;
    }
    i += len;
  }
  return false;
}

constexpr std::string_view kAnchorStruct = "struct AnchorAllowlistEntry";
constexpr std::string_view kAnchorStructCounted = "struct AnchorAllowlistEntry with 4 elements";

template <class I>
bool read_int(json::ValueContext& cx, const json::Value& v, I& out) {
  return json::Codec<I>::from_value(cx, v, out);
}

bool read_asset(json::ValueContext& cx, const json::Value& v, Bytes& out) {
  auto bytes = read_anchor_asset(v);
  if (!bytes) {
    cx.custom(std::move(bytes.error()));
    return false;
  }
  out = std::move(*bytes);
  return true;
}

}  // namespace

std::expected<Bytes, std::string> read_anchor_asset(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", v.found().render()));
  const std::string& text = v.as_string();
  if (changes_when_lowercased(text)) return std::unexpected(std::string("anchor_allowlist asset must be LOWERCASE hex — one value, one spelling"));
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

std::expected<AnchorAllowlistEntry, std::string> read_anchor_entry(const json::Value& v) {
  json::ValueContext cx;
  AnchorAllowlistEntry e;
  if (!json::Codec<AnchorAllowlistEntry>::from_value(cx, v, e)) return std::unexpected(cx.error().to_string());
  return e;
}

}  // namespace tesmir::governable_sets

namespace tesmir::json {

bool Codec<governable_sets::AnchorAllowlistEntry>::from_value(ValueContext& cx, const Value& v, governable_sets::AnchorAllowlistEntry& out) {
  using governable_sets::read_int;
  if (v.is_object()) {
    bool chain = false, network = false, scheme = false;
    out.asset.clear();
    for (const auto& [key, e] : v.as_object()) {
      if (key == "asset") {
        if (!governable_sets::read_asset(cx, e, out.asset)) return false;
      } else if (key == "binding_scheme") {
        if (!read_int(cx, e, out.binding_scheme)) return false;
        scheme = true;
      } else if (key == "chain_id") {
        if (!read_int(cx, e, out.chain_id)) return false;
        chain = true;
      } else if (key == "network") {
        if (!read_int(cx, e, out.network)) return false;
        network = true;
      }
    }
    const char* missing = !chain ? "chain_id" : !network ? "network" : !scheme ? "binding_scheme" : nullptr;
    if (missing) {
      cx.custom(fmt::format("missing field `{}`", missing));
      return false;
    }
    return true;
  }
  if (v.is_array()) {
    const Array& a = v.as_array();
    if (a.size() < 1) return cx.invalid_length(0, governable_sets::kAnchorStructCounted), false;
    if (!read_int(cx, a[0], out.chain_id)) return false;
    if (a.size() < 2) return cx.invalid_length(1, governable_sets::kAnchorStructCounted), false;
    if (!read_int(cx, a[1], out.network)) return false;
    if (a.size() < 3) return cx.invalid_length(2, governable_sets::kAnchorStructCounted), false;
    if (!read_int(cx, a[2], out.binding_scheme)) return false;
    out.asset.clear();
    if (a.size() > 3 && !governable_sets::read_asset(cx, a[3], out.asset)) return false;
    return check_fully_read(cx, a.size(), 4);
  }
  cx.invalid_type(v.found(), governable_sets::kAnchorStruct);
  return false;
}

void Codec<governable_sets::AnchorAllowlistEntry>::write(Writer& w, const governable_sets::AnchorAllowlistEntry& v) {
  w.ch('{');
  w.key("chain_id");
  w.u64(v.chain_id);
  w.ch(',');
  w.key("network");
  w.u64(v.network);
  w.ch(',');
  w.key("binding_scheme");
  w.u64(v.binding_scheme);
  w.ch(',');
  w.key("asset");
  w.string(crypto::hex_encode(v.asset));
  w.ch('}');
}

}  // namespace tesmir::json
