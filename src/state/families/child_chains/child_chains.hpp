#pragma once
// Child chains: records only accumulate, one namespace each; a name is in at most one place
// and a bond backs at most one tenant. The protocol's own record kinds are handled by the
// families that own them, each filling its rows of the child-chain route table.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/child_chains/namespace_registry.hpp"
#include "state/families/child_chains/namespaces.hpp"
