#pragma once
// Reading a call's parameters straight from the request's params text into typed values,
// by position (an array) or by name (an object), with the refusal texts clients see; and
// the bounded writer a body's result is written through.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "rpc/errors.hpp"

namespace tesmir::rpc {

struct ParamSpec {
  std::string name;   // snake_case
  std::string alias;  // lowerCamelCase (equal to name when it has no underscore)
  bool optional = false;
  std::string type_text;  // "String", "Option < u64 >", ... (debug log only)
};

// "auth_token" -> "authToken".
std::string camel_alias(std::string_view snake);

namespace detail {

template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool is_param_optional() {
  return is_opt<T>::value;
}

// Whether reading T builds a generic JSON value (directly or inside a container).
template <class T>
constexpr bool holds_value() {
  if constexpr (std::is_same_v<T, json::Value>) return true;
  else if constexpr (is_opt<T>::value) return holds_value<typename T::value_type>();
  else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>)
    return holds_value<typename T::value_type>();
  else return false;
}

template <class T>
std::string param_type_text() {
  if constexpr (is_opt<T>::value) {
    return "Option < " + param_type_text<typename T::value_type>() + " >";
  } else if constexpr (requires { T::kParamTypeText; }) {
    // A parameter read as one of the types above and parsed further as it is read.
    return std::string(T::kParamTypeText);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "String";
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return "Value";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(json::int_name<T>());
  } else if constexpr (requires { typename T::value_type; T{}.push_back(std::declval<typename T::value_type>()); }) {
    return "Vec < " + param_type_text<typename T::value_type>() + " >";
  } else {
    return "Record";
  }
}

// The outcome of reading one parameter.
enum class ReadOutcome : std::uint8_t { Value, Absent, Failed };

// Positional-form cursor over the params text.
struct Positional {
  std::string_view rest;
  // Reads the next parameter into `out`; on failure `error` holds the refusal text.
  template <class T>
  ReadOutcome next(T& out, std::string& error);

 private:
  // Prepares the text of the next value: Absent when the sequence is exhausted, Failed
  // with `error` set for a text that does not continue an array.
  ReadOutcome open(std::string_view& value_text, std::string& error);
  // After a value of `first_byte`: the refusal for a value that does not end where a JSON
  // value may end ("trailing characters"), or nothing. Advances `rest`.
  bool close(json::Reader& r, std::string_view value_text, int first_byte, std::string& error);
};

// The named-form key lookup: the index of the spec that `key` names, or specs.size().
std::size_t find_param(const std::vector<ParamSpec>& specs, std::string_view key);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
void log_object_failure(const RpcError& e);
void log_positional_failure(const ParamSpec& spec, const RpcError& e);

template <class T>
bool read_param(json::Reader& r, T& out) {
  return json::Codec<T>::read(r, out);
}

template <class T>
ReadOutcome Positional::next(T& out, std::string& error) {
  std::string_view text;
  const ReadOutcome o = open(text, error);
  if (o != ReadOutcome::Value) return o;
  json::Reader r(text);
  const int first = r.parse_whitespace();
  if (!read_param(r, out)) {
    error = r.take_error().to_string();
    rest = {};
    return ReadOutcome::Failed;
  }
  if (!close(r, text, first, error)) return ReadOutcome::Failed;
  if constexpr (is_opt<T>::value) {
    if (!out) return ReadOutcome::Absent;
  }
  return ReadOutcome::Value;
}

template <class Tuple, std::size_t... I>
bool read_named(const std::vector<ParamSpec>& specs, json::Reader& r, Tuple& out, std::index_sequence<I...>) {
  constexpr std::size_t N = sizeof...(I);
  std::array<bool, N> seen{};
  using Reader = bool (*)(json::Reader&, void*);
  static constexpr Reader readers[N] = {[](json::Reader& rr, void* p) {
    return read_param(rr, *static_cast<std::tuple_element_t<I, Tuple>*>(p));
  }...};
  void* fields[N] = {static_cast<void*>(&std::get<I>(out))...};
  bool first = true;
  for (;;) {
    const auto step = r.next_key(first);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    r.eat();
    std::string_view key;
    if (!r.parse_str_ref(key)) return false;
    const std::size_t idx = find_param(specs, key);
    if (idx < N) {
      if (seen[idx]) {
        r.custom(duplicate_field(specs[idx].name));
        return false;
      }
      if (!r.parse_object_colon() || !readers[idx](r, fields[idx])) return false;
      seen[idx] = true;
    } else if (!r.parse_object_colon() || !r.ignore_value()) {
      return false;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && !specs[i].optional) {
      r.custom(missing_field(specs[i].name));
      return false;
    }
  }
  return true;
}

}  // namespace detail

// Decodes `params` (the raw text of the request's params member, nothing when it has
// none) into the parameters described by `specs`, one per type of P... in order. Every
// refusal is -32602 "Invalid params" with the failure text as data.
template <class... P>
RpcResult<std::tuple<P...>> decode_params(const std::vector<ParamSpec>& specs, std::optional<std::string_view> params) {
  std::tuple<P...> out;
  if constexpr (sizeof...(P) == 0) {
    return out;
  } else {
    if (params && !params->empty() && params->front() == '{') {
      json::Reader r(*params);
      bool ok = false;
      if (r.enter()) {
        r.eat();
        detail::read_named(specs, r, out, std::index_sequence_for<P...>{});
        r.leave();
        r.end_map();
        ok = r.ok() && r.end();
      }
      if (!ok || !r.ok()) {
        r.fix_position();
        RpcError e = invalid_params(r.take_error().to_string());
        detail::log_object_failure(e);
        return std::unexpected(std::move(e));
      }
      return out;
    }
    detail::Positional pos{(!params || *params == "[]") ? std::string_view{} : *params};
    std::string error;
    std::size_t index = 0;
    bool failed = false;
    auto one = [&](auto& slot) {
      if (failed) return;
      using T = std::remove_reference_t<decltype(slot)>;
      const auto o = pos.next(slot, error);
      if (o == detail::ReadOutcome::Absent && !detail::is_opt<T>::value) {
        error = "No more params";
        failed = true;
      } else if (o == detail::ReadOutcome::Failed) {
        failed = true;
      }
      if (!failed) ++index;
    };
    std::apply([&](auto&... slot) { (one(slot), ...); }, out);
    if (failed) {
      RpcError e = invalid_params(error);
      detail::log_positional_failure(specs[index], e);
      return std::unexpected(std::move(e));
    }
    return out;
  }
}

// The writer of one result: compact JSON into a buffer that refuses to grow past the
// response limit. Records are written by their field lists; a generic json::Value with its
// object members in ascending byte order of their names.
class ResultWriter {
 public:
  ResultWriter(std::string& out, std::size_t limit) : w_(out, json::Order::ValuesSorted, limit) {}
  template <class T>
  void write(const T& v) {
    json::Codec<T>::write(w_, v);
  }
  void raw(std::string_view text) { w_.raw(text); }
  json::Writer& json() { return w_; }
  bool overflowed() const { return w_.overflowed(); }

 private:
  json::Writer w_;
};

}  // namespace tesmir::rpc
