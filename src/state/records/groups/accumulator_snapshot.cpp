/*
 * Holds the one compiled copy of the snapshot's wire codec.
 */
#include "state/records/groups/accumulator_snapshot.hpp"

TESMIR_WIRE_INSTANTIATE(::tesmir::records::AccumulatorSnapshot)
