#pragma once
// A store whose reads of one meta key fail after the first `pass` of them, every read of the
// key counted: a test counts the reads of a clean run, then lets through all but the one it
// wants to fail.
#include <limits>
#include <optional>
#include <string>

#include "state/db.hpp"

namespace tesmir::engine::testing {

struct MetaReadFault {
  std::string key;
  std::string text;
  int reads = 0;
  int pass = std::numeric_limits<int>::max();

  // The hook refers to this object: keep it alive while the store holds the hook.
  state::StoreFault fault() {
    return state::StoreFault{{}, [this](state::Tree t, state::ByteView k) -> std::optional<std::string> {
                               if (t != state::Tree::meta || std::string(k.begin(), k.end()) != key) return std::nullopt;
                               if (++reads > pass) return text;
                               return std::nullopt;
                             }};
  }
};

}  // namespace tesmir::engine::testing
