#pragma once
// The locks an earlier action of the transaction settled (claimed, sold, exited, rotated,
// attested or bound), so that a later action neither settles nor binds one again: a set of the
// staging handle's, `c.staging.first_use<SettledLocks>(id)`, shared with the families that
// bond or bind a lock.

namespace tesmir::engine {

struct SettledLocks {};

}  // namespace tesmir::engine
