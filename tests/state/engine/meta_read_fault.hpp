#pragma once
// A store whose reads of one meta key fail after the first `pass` of them and up to `last`,
// every read of the key counted: a test counts the reads of a clean run, then fails exactly
// the one it means (`pass` = k - 1, `last` = k), so that no other read of the key answers for
// the one a mend changed.
#include <limits>
#include <optional>
#include <string>

#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"

namespace tesmir::engine::testing {

struct MetaReadFault {
  std::string key;
  std::string text;
  int reads = 0;
  int pass = std::numeric_limits<int>::max();
  int last = std::numeric_limits<int>::max();

  // The hook refers to this object: keep it alive while the store holds the hook.
  state::StoreFault fault() {
    return state::StoreFault{{}, [this](state::Tree t, state::ByteView k) -> std::optional<std::string> {
                               if (t != state::Tree::meta || std::string(k.begin(), k.end()) != key) return std::nullopt;
                               ++reads;
                               if (reads > pass && reads <= last) return text;
                               return std::nullopt;
                             }};
  }
};

// Applies `tx` with the reads of `fault`'s key that admission makes let through and every later
// one failing: admission runs again inside the apply, so the first read past it (a verb's, as
// the caller chose the key) is the one that fails. The store's hook is taken off again.
inline Result<void> apply_failing_after_admission(StateEngine& engine, MetaReadFault& fault, const Transaction& tx) {
  state::StateDb& db = engine.db();
  fault.reads = 0;
  fault.pass = std::numeric_limits<int>::max();
  db.set_store_fault(fault.fault());
  if (auto admitted = precheck(engine, tx); !admitted) {
    db.set_store_fault(state::StoreFault{});
    return fail(std::move(admitted.error()));
  }
  fault.pass = fault.reads;
  fault.reads = 0;
  auto r = apply_transaction(engine, tx);
  db.set_store_fault(state::StoreFault{});
  return r;
}

}  // namespace tesmir::engine::testing
