#include "genesis/records.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <array>

#include "crypto/encoding.hpp"

namespace tesmir::genesis {

std::vector<AnchorAllowlistEntry> sealed_anchor_allowlist() {
  return {AnchorAllowlistEntry{2, 1, 1, {}}, AnchorAllowlistEntry{1, 1, 1, {}}};
}

std::string debug_string(const AnchorAllowlistEntry& e) {
  std::string asset;
  for (std::size_t i = 0; i < e.asset.size(); ++i) {
    if (i) asset += ", ";
    asset += std::to_string(e.asset[i]);
  }
  return fmt::format("AnchorAllowlistEntry {{ chain_id: {}, network: {}, binding_scheme: {}, asset: [{}] }}", e.chain_id,
                     e.network, e.binding_scheme, asset);
}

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

constexpr std::array<std::string_view, 2> kAuthorityTags = {"manifest_key", "genesis_group"};
constexpr std::array<std::string_view, 2> kAuthorityFields = {"key", "group"};
constexpr std::array<std::string_view, 2> kAuthorityVariants = {"GenesisAccountAuthority::ManifestKey",
                                                                "GenesisAccountAuthority::GenesisGroup"};

// The tag of an authority: a string naming one of the two variants.
bool read_authority_tag(json::ValueContext& cx, const json::Value& v, genesis::GenesisAccountAuthority::Kind& kind) {
  if (!v.is_string()) {
    cx.invalid_type(v.found(), "variant identifier");
    return false;
  }
  for (std::size_t i = 0; i < kAuthorityTags.size(); ++i) {
    if (v.as_string() == kAuthorityTags[i]) {
      kind = static_cast<genesis::GenesisAccountAuthority::Kind>(i);
      return true;
    }
  }
  cx.custom(fmt::format("unknown variant `{}`, expected `manifest_key` or `genesis_group`", v.as_string()));
  return false;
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

}  // namespace tesmir::genesis

namespace tesmir::json {

bool Codec<genesis::GenesisAccountAuthority>::from_value(ValueContext& cx, const Value& v,
                                                        genesis::GenesisAccountAuthority& out) {
  using genesis::GenesisAccountAuthority;
  if (v.is_object()) {
    // The tag is checked where the walk reaches it; the other members wait, unread, until
    // the variant is known.
    bool tagged = false;
    for (const auto& [key, e] : v.as_object()) {
      if (key != "kind") continue;
      if (!genesis::read_authority_tag(cx, e, out.kind)) return false;
      tagged = true;
    }
    if (!tagged) {
      cx.custom("missing field `kind`");
      return false;
    }
    const std::string_view field = genesis::kAuthorityFields[static_cast<std::size_t>(out.kind)];
    const Value* name = v.find(field);
    if (!name) {
      cx.custom(fmt::format("missing field `{}`", field));
      return false;
    }
    return Codec<std::string>::from_value(cx, *name, out.name);
  }
  if (v.is_array()) {
    const Array& a = v.as_array();
    if (a.empty()) {
      cx.custom("missing field `kind`");
      return false;
    }
    if (!genesis::read_authority_tag(cx, a[0], out.kind)) return false;
    if (a.size() == 1) {
      cx.invalid_length(0, fmt::format("struct variant {} with 1 element",
                                       genesis::kAuthorityVariants[static_cast<std::size_t>(out.kind)]));
      return false;
    }
    if (!Codec<std::string>::from_value(cx, a[1], out.name)) return false;
    if (a.size() > 2) {
      cx.invalid_length(a.size() - 1, "1 element in sequence");
      return false;
    }
    return true;
  }
  cx.invalid_type(v.found(), "internally tagged enum GenesisAccountAuthority");
  return false;
}

void Codec<genesis::GenesisAccountAuthority>::write(Writer& w, const genesis::GenesisAccountAuthority& v) {
  const auto i = static_cast<std::size_t>(v.kind);
  w.ch('{');
  w.key("kind");
  w.string(genesis::kAuthorityTags[i]);
  w.ch(',');
  w.key(genesis::kAuthorityFields[i]);
  w.string(v.name);
  w.ch('}');
}

bool Codec<genesis::AnchorAllowlistEntry>::from_value(ValueContext& cx, const Value& v, genesis::AnchorAllowlistEntry& out) {
  using genesis::read_int;
  if (v.is_object()) {
    bool chain = false, network = false, scheme = false;
    out.asset.clear();
    for (const auto& [key, e] : v.as_object()) {
      if (key == "asset") {
        if (!genesis::read_asset(cx, e, out.asset)) return false;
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
    if (a.size() < 1) return cx.invalid_length(0, genesis::kAnchorStructCounted), false;
    if (!read_int(cx, a[0], out.chain_id)) return false;
    if (a.size() < 2) return cx.invalid_length(1, genesis::kAnchorStructCounted), false;
    if (!read_int(cx, a[1], out.network)) return false;
    if (a.size() < 3) return cx.invalid_length(2, genesis::kAnchorStructCounted), false;
    if (!read_int(cx, a[2], out.binding_scheme)) return false;
    out.asset.clear();
    if (a.size() > 3 && !genesis::read_asset(cx, a[3], out.asset)) return false;
    return check_fully_read(cx, a.size(), 4);
  }
  cx.invalid_type(v.found(), genesis::kAnchorStruct);
  return false;
}

void Codec<genesis::AnchorAllowlistEntry>::write(Writer& w, const genesis::AnchorAllowlistEntry& v) {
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
