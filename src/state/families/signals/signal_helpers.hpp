#pragma once
// What the signal family's sources share, written once for the folder: the shorthand they name
// the signal store by. Only this folder's sources include it.
#include "state/signals/records.hpp"

namespace tesmir::engine::signal {

namespace {

namespace sig = state::signals;

}  // namespace

}  // namespace tesmir::engine::signal
