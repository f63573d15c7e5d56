#pragma once
// The signal registry: entries, bindings against deposit locks, samples, halts and receiving
// keys, all carried as child-chain records in the namespace "signal". A record computes its
// writes from the current state and writes last, so a refused record leaves nothing behind.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/signals/envelope.hpp"
#include "state/families/signals/registry.hpp"
