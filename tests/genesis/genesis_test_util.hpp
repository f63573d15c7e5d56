#pragma once
// Shared helpers of the genesis tests: the sealed manifest as a value to edit, JSON literals,
// and the text a refusal carries.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "genesis/manifest.hpp"

namespace tesmir::genesis::testing {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A fresh copy of the sealed manifest, for a test to change.
inline json::Value sealed_copy() { return json::Value(sealed_manifest()); }

inline void set(json::Value& doc, std::string_view key, std::string_view json_text) {
  doc.as_object().set(std::string(key), J(json_text));
}
inline void erase(json::Value& doc, std::string_view key) { doc.as_object().erase(key); }

// The text of a GenesisManifestInvalid refusal (without its display prefix), or a note of
// what else came back.
inline std::string refusal(const Result<void>& r) {
  if (r) return "<accepted>";
  if (r.error().kind() != ErrorKind::GenesisManifestInvalid) return "<other error> " + r.error().message();
  const auto* text = r.error().field("0");
  return text && text->as_text() ? *text->as_text() : "<no text>";
}

}  // namespace tesmir::genesis::testing
