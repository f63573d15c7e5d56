#pragma once
// The boot's bounded look at the stored graph: it never scans a database with history, only
// the first stored vertices in key order.
#include <cstddef>
#include <vector>

#include "core/result.hpp"
#include "dag/vertex.hpp"
#include "state/db.hpp"

namespace tesmir::genesis {

// At most `limit` stored vertices in ascending key order, each decoded; a store error, or a
// value that does not decode ("a stored vertex does not decode: {}"), is refused. No value
// after the limit is read.
Result<std::vector<dag::Vertex>> first_stored_vertices(const state::StateDb& db, std::size_t limit);

}  // namespace tesmir::genesis
