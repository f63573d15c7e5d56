/*
 * Holds the sealed anchor allow-list, a debug rendering of its entries, and the JSON codec for an
 * account authority, a tagged choice of two variants that each carry one name. The reader accepts
 * an object or a two-element array, resolves the tag first and then reads the name; the writer
 * produces only the object form. A failed read reports through the context and may leave `out`
 * partly filled.
 */
#include "genesis/records.hpp"

#include <fmt/format.h>

#include <array>

namespace tesmir::genesis {

std::vector<AnchorAllowlistEntry> sealed_anchor_allowlist() {
  return {AnchorAllowlistEntry{2, 1, 1, {}}, AnchorAllowlistEntry{1, 1, 1, {}}};
}

std::string debug_string(const AnchorAllowlistEntry& e) {
  std::string asset;
  // The separator goes before each element but the first, so {1, 255} prints as "1, 255" and an
  // empty asset leaves the brackets empty.
  for (std::size_t i = 0; i < e.asset.size(); ++i) {
    if (i) asset += ", ";
    asset += std::to_string(e.asset[i]);
  }
  return fmt::format("AnchorAllowlistEntry {{ chain_id: {}, network: {}, binding_scheme: {}, asset: [{}] }}", e.chain_id,
                     e.network, e.binding_scheme, asset);
}

namespace {

// These tables are indexed by the numeric value of Kind, so their order must follow the enum's;
// reordering one alone would pair a tag with the other variant's field.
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

}  // namespace tesmir::genesis

namespace tesmir::json {

bool Codec<genesis::GenesisAccountAuthority>::from_value(ValueContext& cx, const Value& v,
                                                        genesis::GenesisAccountAuthority& out) {
  using genesis::GenesisAccountAuthority;
  if (v.is_object()) {
    // The tag is checked where the walk reaches it; the other members wait, unread, until
    // the variant is known.
    bool tagged = false;
    // There is no break after a match: when "kind" appears twice, each is checked and the last one
    // decides.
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
      // The tag is not counted, so a lone tag reports a length of 0.
      cx.invalid_length(0, fmt::format("struct variant {} with 1 element",
                                       genesis::kAuthorityVariants[static_cast<std::size_t>(out.kind)]));
      return false;
    }
    // The name is read before the length is judged, so a bad second element is reported even when
    // surplus ones follow. Three elements with a good name report a length of 2, the tag again
    // left out.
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

// A manifest_key authority named "abc" becomes {"kind":"manifest_key","key":"abc"}, which the
// object branch of the reader takes back.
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

}  // namespace tesmir::json
