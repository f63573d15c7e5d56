// The work of the native verbs that belongs to families this node does not carry yet. Each
// would answer that its verb is not available on this node yet, until the family that owns it
// replaces its definition here; every native service has its family now.
#include "state/families/deeds/verbs.hpp"
