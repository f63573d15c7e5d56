#pragma once
// The method table: every name the node answers, in registration order, with its guards
// and its parameter names, as one data table (method_rows.inc). A body registers itself
// against its row; a name whose body is not registered answers "Method not found" as an
// unknown name does.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/errors.hpp"
#include "rpc/params.hpp"

namespace tesmir::rpc {

struct RpcServer;

enum class Module : std::uint8_t { Main, Ltc, Btc, Swap };
// Where a guarded method takes the caller's token from (the body runs the check).
enum class TokenFrom : std::uint8_t { None, Param, ObjectMember };
// The read guard the frame wraps around the body.
enum class ReadGuard : std::uint8_t { None, Committed, Retrying };

struct MethodRow {
  std::uint16_t order;
  std::string_view name;
  Module module;
  TokenFrom token;
  ReadGuard guard;
  // Parameter names in declaration order, comma separated: "tx_hex, auth_token?". A
  // trailing '?' marks an optional parameter, a trailing '!' a name accepted under its own
  // spelling only (no lowerCamelCase key); "-" means the parameters are not yet listed.
  std::string_view params;
};

// All 194 rows, in registration order.
std::span<const MethodRow> method_rows();
const MethodRow* find_row(std::string_view name);
// The parameter descriptors of a row ("-" rows have none and cannot be registered).
std::optional<std::vector<ParamSpec>> row_params(const MethodRow& row);

// A call whose parameters decoded: runs the body and writes its result (the JSON of the
// "result" member) into `out`, bounded by the response limit.
using Invocation = std::function<std::optional<RpcError>(const RpcServer&, ResultWriter& out)>;
using Decoder = std::function<RpcResult<Invocation>(std::optional<std::string_view> params)>;

struct BodyOptions {
  // The body blocks (file I/O, proof-of-work search): the server runs it on the blocking
  // pool, never on a runtime worker.
  bool blocking = false;
};

struct RegisteredMethod {
  const MethodRow* row = nullptr;
  Decoder decode;
  BodyOptions options;
  // A parameter is read into a generic JSON value, whose tree may cost many times its
  // text: the server reserves that much of its decode budget before the call.
  bool builds_value = false;
};

class MethodRegistry {
 public:
  // Registers `body` for the row named `name`; P... are the parameter types in declaration
  // order (std::string, std::uint32_t, std::uint64_t, std::int64_t, std::vector<...>,
  // json::Value, std::optional of those), the body is called as
  // body(const RpcServer&, P...) and returns RpcResult<R> for a writable R (see
  // ResultWriter). Fails when the name is not in the table, its parameters are not listed,
  // or their number or optionality differs from P...; a second registration of a name
  // keeps the first.
  template <class... P, class F>
  RpcResult<void> add(std::string_view name, F&& body, BodyOptions options = {});

  // Takes every method of a group built on its own; a name already registered here refuses
  // the whole group and leaves this registry unchanged.
  RpcResult<void> merge(MethodRegistry&& group);

  const RegisteredMethod* find(std::string_view name) const;
  std::size_t size() const { return methods_.size(); }
  std::vector<std::string_view> names() const;

 private:
  RpcResult<void> insert(std::string_view name, std::size_t arity, const std::vector<bool>& optional, Decoder d,
                         BodyOptions options, bool builds_value, std::vector<ParamSpec>& specs_out);
  std::map<std::string, RegisteredMethod, std::less<>> methods_;
};

// Every body the program has, registered by its group: each body file provides one
// `void register_<group>(MethodRegistry&)` and calls it from here (method_table.cpp).
MethodRegistry build_registry();

// Token check helper for the six methods whose token is the `auth_token` member of their
// object parameter: a non-object, a missing member or a non-text member gives none.
std::optional<std::string_view> token_member(const json::Value& params);

// ---------------------------------------------------------------------------------------

template <class... P, class F>
RpcResult<void> MethodRegistry::add(std::string_view name, F&& body, BodyOptions options) {
  std::vector<ParamSpec> specs;
  std::vector<bool> optional{detail::is_param_optional<P>()...};
  auto shared_body = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
  auto specs_holder = std::make_shared<std::vector<ParamSpec>>();
  Decoder decoder = [shared_body, specs_holder](std::optional<std::string_view> params) -> RpcResult<Invocation> {
    auto decoded = decode_params<P...>(*specs_holder, params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto args = std::make_shared<std::tuple<P...>>(std::move(*decoded));
    return Invocation([shared_body, args](const RpcServer& s, ResultWriter& out) -> std::optional<RpcError> {
      auto r = std::apply([&](auto&... a) { return (*shared_body)(s, a...); }, *args);
      if (!r) return std::move(r.error());
      if constexpr (!std::is_void_v<typename decltype(r)::value_type>) out.write(*r);
      else out.raw("null");
      return std::nullopt;
    });
  };
  constexpr bool builds_value = (detail::holds_value<P>() || ...);
  auto added = insert(name, sizeof...(P), optional, std::move(decoder), options, builds_value, specs);
  if (added && !specs.empty()) {
    std::size_t i = 0;
    ((specs[i++].type_text = detail::param_type_text<P>()), ...);
    *specs_holder = std::move(specs);
  }
  return added;
}

}  // namespace tesmir::rpc
