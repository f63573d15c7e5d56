#pragma once
// The rows the signals family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/admission_rows.hpp"
#include "state/engine/child_chain_routes.hpp"

namespace tesmir::engine {

ChildChainRoutes signal_routes();
AdmissionChecks signal_admission_checks();

}  // namespace tesmir::engine
