/*
 * Builds a lookup table from the families' child-chain rows once, grouped by namespace, and
 * resolves a record to its handler through it. A named operation wins over the namespace's row for
 * the rest, and a null handler means that no live row applies. A faulty row stops the process
 * while the table is being built, at the first lookup.
 */
#include "state/engine/child_chain_routes.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/actions/child_chains.hpp"
#include "core/json/json.hpp"
#include "state/engine/family_table.hpp"

namespace tesmir::engine {

namespace {

// The rows of one namespace: the row for each named operation and the one for the rest.
struct NamespaceRoutes {
  std::string_view name_space;
  std::vector<const ChildChainRoute*> by_operation;
  const ChildChainRoute* rest = nullptr;
};

[[noreturn]] void route_table_fault(const std::string& what) {
  std::fprintf(stderr, "FATAL: child-chain route table: %s\n", what.c_str());
  std::abort();
}

std::vector<NamespaceRoutes> build_routes() {
  std::vector<NamespaceRoutes> out;
  for (const FamilyEntry& family : verb_families())
    for (const ChildChainRoutes& rows : family.table().routes)
      for (const ChildChainRoute& row : rows) {
        if (row.name_space.empty() || !row.apply)
          route_table_fault(fmt::format("a row of `{}` without a namespace or a handler", family.name));
        NamespaceRoutes* ns = nullptr;
        for (NamespaceRoutes& n : out)
          if (n.name_space == row.name_space) ns = &n;
        // ns is looked up anew for each row, because growing out may move its elements and
        // invalidate earlier pointers.
        if (!ns) ns = &out.emplace_back(NamespaceRoutes{row.name_space, {}, nullptr});
        // Two rows of a namespace clash when both name the same operation or both leave it empty,
        // so the order of the families never decides which one wins.
        const ChildChainRoute* same = row.operation.empty() ? ns->rest : nullptr;
        for (const ChildChainRoute* r : ns->by_operation)
          if (r->operation == row.operation) same = r;
        if (same) route_table_fault(fmt::format("`{}` operation `{}` filled twice", row.name_space, row.operation));
        if (row.operation.empty()) ns->rest = &row;
        else ns->by_operation.push_back(&row);
      }
  return out;
}

const std::vector<NamespaceRoutes>& routes() {
  static const std::vector<NamespaceRoutes> table = build_routes();
  return table;
}

// The payload's "operation" when it is a JSON object naming one as text; otherwise empty.
std::string operation_of(const ChildChainRecord& a) {
  auto v = json::parse(std::string_view(a.payload));
  const json::Value* op = v ? v->find("operation") : nullptr;
  return op && op->is_string() ? op->as_string() : std::string{};
}

}  // namespace

Result<ChildChainRecordHandler> child_chain_route(const VerbCtx& c, const ChildChainRecord& a) {
  for (const NamespaceRoutes& ns : routes()) {
    if (ns.name_space != a.namespace_) continue;
    const ChildChainRoute* row = ns.rest;
    // The payload is parsed only where some row names an operation. A payload without one gives an
    // empty string, which matches no named row, so rest stays chosen.
    if (!ns.by_operation.empty()) {
      const std::string op = operation_of(a);
      for (const ChildChainRoute* r : ns.by_operation)
        if (r->operation == op) row = r;
    }
    if (!row) return nullptr;
    if (row->live) {
      // A named row that is not live gives null instead of falling back to rest.
      if (!TESMIR_TRY(row->live(c))) return nullptr;
    }
    return row->apply;
  }
  return nullptr;
}

}  // namespace tesmir::engine
