#pragma once
// Bound anchors: a deed's value leaves its creator into one AnchorHeld lock and comes out
// once, to the beneficiary of record, on the secret's reveal at maturity.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/bound_anchors/anchor_verbs.hpp"
