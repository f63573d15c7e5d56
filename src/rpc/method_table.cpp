#include "rpc/method_table.hpp"

#include <array>

namespace tesmir::rpc {

namespace {

constexpr MethodRow kRows[] = {
#define TESMIR_METHOD(order, name, module, token, guard, params) \
  MethodRow{order, #name, Module::module, TokenFrom::token, ReadGuard::guard, params},
#include "rpc/method_rows.inc"
#undef TESMIR_METHOD
};

static_assert(std::size(kRows) == 194);

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::span<const MethodRow> method_rows() { return kRows; }

const MethodRow* find_row(std::string_view name) {
  for (const auto& r : kRows)
    if (r.name == name) return &r;
  return nullptr;
}

std::optional<std::vector<ParamSpec>> row_params(const MethodRow& row) {
  if (row.params == "-") return std::nullopt;
  std::vector<ParamSpec> out;
  std::string_view rest = row.params;
  while (!trim(rest).empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    ParamSpec p;
    bool own_spelling_only = false;
    while (!piece.empty() && (piece.back() == '?' || piece.back() == '!')) {
      if (piece.back() == '?') p.optional = true;
      else own_spelling_only = true;
      piece.remove_suffix(1);
    }
    p.name = std::string(piece);
    p.alias = own_spelling_only ? p.name : camel_alias(piece);
    out.push_back(std::move(p));
  }
  return out;
}

RpcResult<void> MethodRegistry::insert(std::string_view name, std::size_t arity, const std::vector<bool>& optional,
                                       Decoder d, BodyOptions options, bool builds_value,
                                       std::vector<ParamSpec>& specs_out) {
  const MethodRow* row = find_row(name);
  if (row == nullptr) return std::unexpected(internal_error("Method: " + std::string(name) + " is not in the table"));
  if (methods_.contains(name)) return {};
  auto specs = row_params(*row);
  if (!specs) return std::unexpected(internal_error("Method: " + std::string(name) + " has no parameter list"));
  if (specs->size() != arity)
    return std::unexpected(internal_error("Method: " + std::string(name) + " declares " + std::to_string(specs->size()) +
                                          " parameters, its body takes " + std::to_string(arity)));
  for (std::size_t i = 0; i < arity; ++i)
    if ((*specs)[i].optional != optional[i])
      return std::unexpected(
          internal_error("Method: " + std::string(name) + " parameter `" + (*specs)[i].name + "` optionality differs"));
  specs_out = std::move(*specs);
  methods_.emplace(std::string(name), RegisteredMethod{row, std::move(d), options, builds_value});
  return {};
}

RpcResult<void> MethodRegistry::merge(MethodRegistry&& group) {
  for (const auto& [name, m] : group.methods_)
    if (methods_.contains(name)) return std::unexpected(internal_error("Method: " + name + " is already registered"));
  methods_.merge(group.methods_);
  return {};
}

const RegisteredMethod* MethodRegistry::find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> MethodRegistry::names() const {
  std::vector<std::string_view> out;
  for (const auto& r : kRows)
    if (methods_.contains(r.name)) out.push_back(r.name);
  return out;
}

std::optional<std::string_view> token_member(const json::Value& params) {
  const json::Value* t = params.find("auth_token");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return std::string_view(t->as_string());
}

}  // namespace tesmir::rpc
