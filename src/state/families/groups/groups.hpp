#pragma once
// Wallet groups, group faucets, agent grants and bilateral contracts. Authority over a group
// comes from its members' signatures alone; a contract holds exactly what its parties posted and
// every close returns all of it; a faucet pool only takes value that can come out again.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/groups/faucet_pool.hpp"
#include "state/families/groups/wallet_groups.hpp"
