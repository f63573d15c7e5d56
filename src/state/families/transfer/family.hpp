#pragma once
// The rows the transfer family's sources define, gathered by its table (family.cpp). Each source
// that defines a row includes this header: the build refuses a function of the library that
// no header declares.
#include "state/engine/verb.hpp"

namespace tesmir::engine {

VerbRows transfer_bindings();

}  // namespace tesmir::engine
