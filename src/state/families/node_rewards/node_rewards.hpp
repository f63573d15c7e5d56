#pragma once
// Operators, node rewards and storage: the enrolment bond is both stake and weight, a parked
// reward is claimed only by its bound payee, a storage commitment's escrow pays only its own
// term. Heartbeats are child-chain records this family accepts.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/node_rewards/heartbeats.hpp"
