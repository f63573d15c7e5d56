#pragma once
// The rows the governance family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/admission_rows.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows commons_bindings();
VerbRows halts_bindings();
VerbRows governance_bindings();
VerbRows registry_write_bindings();
SweepRows governance_sweeps();
AdmissionChecks governance_admission_checks();
SignatureRules governance_signature_rules();

}  // namespace tesmir::engine
