#pragma once
// Result objects that the answers write with their members in ascending name order (the
// generic-object results) are declared with their fields already in that order; this check
// keeps a later edit from breaking it silently.
#include "core/json/codec.hpp"

namespace tesmir::rpc {

template <class T>
constexpr bool declared_in_name_order() {
  using Info = json::RecordInfo<T>;
  for (std::size_t i = 1; i < Info::N; ++i)
    if (!(Info::names[i - 1] < Info::names[i])) return false;
  return true;
}

}  // namespace tesmir::rpc
