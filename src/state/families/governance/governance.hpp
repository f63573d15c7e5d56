#pragma once
// Governance of the chain: the seated authority and its sunsets, governed parameters and
// verb breakers, scheduled changes and their authority schedules, the Commons (one verified
// person, one vote), halt orders and registry writes. Every reader of a governed value fails
// closed: an unreadable row is a store error, never "nothing is in force".
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/governance/authority_schedules.hpp"
#include "state/families/governance/commons.hpp"
#include "state/families/governance/halts.hpp"
#include "state/families/governance/readers.hpp"
#include "state/families/governance/scheduled.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/families/governance/sets.hpp"
