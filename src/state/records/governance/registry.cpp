/*
 * Builds the meta-tree keys of registry records, passes the records through the typed JSON codec,
 * and renders attribute types and values as text for refusals. A row holds StoredAttributeValue,
 * so an AttributeValue has to go through stored_attribute_value before it can be put in one, while
 * the text form is made from the unconverted value. The functions share no state and can be called
 * in any order.
 */
#include "state/records/governance/registry.hpp"

#include <fmt/format.h>

#include "core/int128.hpp"
#include "core/json/codec.hpp"
#include "state/records/governance/registry_json.hpp"

namespace tesmir::records {

namespace {

// The separator goes before each item but the first, so an empty list gives `[]` and the strings a
// and b, quoted by `one`, give `["a", "b"]`.
template <class T, class F>
std::string list_debug(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += one(items[i]);
  }
  return out + "]";
}

}  // namespace

// Only the account alternative changes type; the others pass through as they are. The lambda names
// its return type because std::visit needs one common type from all alternatives.
StoredAttributeValue stored_attribute_value(const AttributeValue& v) {
  return std::visit(
      [](const auto& x) -> StoredAttributeValue {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, attribute_value::AccountId>)
          return stored_attribute::AccountId{x.value};
        else return x;
      },
      v);
}

std::string registry_schema_key(std::string_view id) { return std::string(kRegistrySchemaPrefix) + std::string(id); }
// Registry "qvtag" and member "ana" give "reg/row/qvtag/ana".
std::string registry_row_key(std::string_view id, std::string_view member) {
  return std::string(kRegistryRowPrefix) + std::string(id) + "/" + std::string(member);
}
std::string registry_account_key(std::string_view id, std::string_view account) {
  return std::string(kRegistryAccountPrefix) + std::string(id) + "/" + std::string(account);
}

std::string encode_registry_definition(const RegistryDefinition& d) { return json::encode(d); }
std::string encode_registry_row(const RegistryRow& r) { return json::encode(r); }
std::string encode_registry_account_index(const RegistryAccountIndex& i) { return json::encode(i); }
// The record comes back as the codec read it; it is not compared here with the key it was stored
// under.
json::Result<RegistryDefinition> decode_registry_definition(std::span<const std::uint8_t> v) {
  return json::decode<RegistryDefinition>(v);
}
json::Result<RegistryRow> decode_registry_row(std::span<const std::uint8_t> v) { return json::decode<RegistryRow>(v); }
json::Result<RegistryAccountIndex> decode_registry_account_index(std::span<const std::uint8_t> v) {
  return json::decode<RegistryAccountIndex>(v);
}

// The types that carry limits are handled first, since the closing visit prints the bare type name
// and would drop them. Doubled braces are fmt's escape for a literal brace: a max_len of 16 gives
// `Bytes { max_len: 16 }`.
std::string attribute_type_debug(const AttributeType& t) {
  namespace at = attribute_type;
  if (const auto* b = std::get_if<at::Bytes>(&t)) return fmt::format("Bytes {{ max_len: {} }}", b->max_len);
  if (const auto* s = std::get_if<at::String>(&t))
    return fmt::format("String {{ charset: {}, max_len: {} }}", debug_byte_list(s->charset), s->max_len);
  if (const auto* o = std::get_if<at::OneOf>(&t))
    return fmt::format("OneOf {{ allowed: {} }}", list_debug(o->allowed, [](const std::string& a) { return debug_quoted(a); }));
  return std::visit([](const auto& x) { return std::string(std::decay_t<decltype(x)>::tesmir_name); }, t);
}

std::string attribute_value_debug(const AttributeValue& v) {
  namespace av = attribute_value;
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        const std::string name(X::tesmir_name);
        if constexpr (std::is_same_v<X, av::Bool>) return name + (x.value ? "(true)" : "(false)");
        else if constexpr (std::is_same_v<X, av::U64> || std::is_same_v<X, av::I64>) return name + "(" + std::to_string(x.value) + ")";
        else if constexpr (std::is_same_v<X, av::U128>) return name + "(" + to_decimal(x.value) + ")";
        else if constexpr (std::is_same_v<X, av::Bytes> || std::is_same_v<X, av::Bytes32>) return name + "(" + debug_byte_list(x.value) + ")";
        else if constexpr (std::is_same_v<X, av::AccountId>) return name + "(" + ::tesmir::AccountId{x.value}.debug() + ")";
        else return name + "(" + debug_quoted(x.value) + ")";
      },
      v);
}

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::RegistryDefinition)
TESMIR_JSON_INSTANTIATE(::tesmir::records::RegistryRow)
TESMIR_JSON_INSTANTIATE(::tesmir::records::RegistryAccountIndex)
