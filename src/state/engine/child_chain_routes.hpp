#pragma once
// The protocol's own child-chain record kinds, as rows of data: each row names the namespace of
// its kind (and, for a namespace whose records name their operation, the payload's "operation")
// and the handler of the family that owns the kind. A family fills its rows through the route
// rows of its table (family_table.hpp); the child-chain record verb asks `child_chain_route`
// before any registry lookup, and a row's handler owns every check, charge and write of its
// kind: its result is the record's. A record no row takes goes the generic path.
#include <cstddef>
#include <string_view>

#include "core/result.hpp"
#include "state/engine/verb.hpp"

namespace tesmir {
struct ChildChainRecord;
}

namespace tesmir::engine {

using ChildChainRecordHandler = VerbResult (*)(const VerbCtx&, const ChildChainRecord&);

struct ChildChainRoute {
  std::string_view name_space;
  // Empty: every record of the namespace whose operation no other row of it names (a payload
  // that is no JSON object, or names no operation, included). The payload is read for its
  // operation only in a namespace where some row names one.
  std::string_view operation;
  ChildChainRecordHandler apply = nullptr;
  // Null: the row always takes its records. Otherwise the row takes them only once this answers
  // true, and until then they go the generic path; its error is the record's.
  Result<bool> (*live)(const VerbCtx&) = nullptr;
};

// A family's route rows.
struct ChildChainRoutes {
  const ChildChainRoute* rows = nullptr;
  std::size_t size = 0;
  template <std::size_t N>
  ChildChainRoutes(const ChildChainRoute (&a)[N]) : rows(a), size(N) {}  // NOLINT(google-explicit-constructor)
  const ChildChainRoute* begin() const { return rows; }
  const ChildChainRoute* end() const { return rows + size; }
};

// The handler of a record's own kind, or null where the record goes the generic path. The
// rows are gathered once from every family's table; a namespace and operation filled twice,
// or a row without a handler, stop the process at that first use.
Result<ChildChainRecordHandler> child_chain_route(const VerbCtx& c, const ChildChainRecord& a);

}  // namespace tesmir::engine
