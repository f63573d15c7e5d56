#pragma once
// Time locks: a locked amount is in exactly one place, the owner's balance or the lock, from
// creation to its one terminal event (claim, cancel, reclaim, sale, executor withdrawal, the
// claims ceremony or a sweep). What other families borrow: the tests a lock must pass to back a
// binding, the escort velkin a faucet lends to a lock, and the claim of pending locks into an
// account by another family's sweep.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/timelocks/backing_locks.hpp"
#include "state/families/timelocks/claim_into.hpp"
#include "state/families/timelocks/escort.hpp"
#include "state/families/timelocks/settled_locks.hpp"
#include "state/families/timelocks/verbs.hpp"
