/*
 * Renders a lock's status as its variant name followed by its fields, on one line or one field per
 * line. Both entry points visit the status into the same template, which pairs the wire field
 * names with the values and turns each value into text by its type.
 */
#include "state/records/timelocks/timelock_status_text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <type_traits>

#include "state/records/debug_text.hpp"

namespace tesmir::records {

namespace {

// The shortest decimal that reads back to `v`, with ".0" when it would print as an integer.
std::string price(double v) {
  // NaN is the one value unequal to itself; returning early also drops any sign the formatter
  // would print.
  if (v != v) return "NaN";
  std::string s = fmt::format("{}", v);
  // 5 prints as "5" and becomes "5.0"; the "n" in the set keeps "inf" from gaining a suffix.
  if (s.find_first_of(".eEna") == std::string::npos) s += ".0";
  if (const auto e = s.find("e"); e != std::string::npos) {
    // An exponent without its "+" sign or leading zeros.
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    // The sign is noted before it is cut off, so "1e-07" ends as "1e-7" and "1e+20" as "1e20".
    const bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "e" + (neg ? "-" : "") + exp;
  }
  return s;
}

template <class F>
std::string value_text(const F& v) {
  // A field type without its own branch must be one std::to_string accepts, or the status holding
  // it will not compile here.
  if constexpr (std::is_same_v<F, double>) return price(v);
  else if constexpr (std::is_same_v<F, std::string>) return debug_quoted(v);
  else if constexpr (std::is_same_v<F, std::optional<std::string>>) return v ? "Some(" + debug_quoted(*v) + ")" : "None";
  else if constexpr (std::is_same_v<F, AccountId>) return "AccountId(" + v.to_b58().substr(0, 8) + ")";
  else if constexpr (std::is_same_v<F, SlashReason>) return std::string(wire::enum_name(v));
  else if constexpr (std::is_same_v<F, u128>) return to_decimal(v);
  else return std::to_string(v);
}

template <class V>
std::string render(const V& variant, bool pretty) {
  std::string out(V::tesmir_name);
  constexpr auto names = wire::field_names<V>();
  if constexpr (names.size() == 0) {
    return out;
  } else {
    std::size_t i = 0;
    out += pretty ? " {\n" : " { ";
    // The comma fold runs left to right, so `i` steps through the names in field order; compact
    // text puts commas only between fields, pretty text after each one.
    variant.tesmir_visit([&](const auto&... fields) {
      ((out += (pretty ? "    " : (i ? ", " : "")) + std::string(names[i]) + ": " + value_text(fields) +
               (pretty ? ",\n" : ""),
        ++i),
       ...);
    });
    return out + (pretty ? "}" : " }");
  }
}

}  // namespace

std::string status_text(const TimeLockStatus& status) {
  return std::visit([](const auto& v) { return render(v, false); }, status);
}

std::string status_text_pretty(const TimeLockStatus& status) {
  return std::visit([](const auto& v) { return render(v, true); }, status);
}

}  // namespace tesmir::records
