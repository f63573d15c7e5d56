#pragma once
// Verbs that hold their wire position and refuse every instance (the reserved ordinals, the
// fixed refusals, the features this ledger has not opened), and the verbs this node does not
// carry yet. They read nothing and write nothing.
//
// The only header of this family that other code includes; nothing of it is used outside yet.
