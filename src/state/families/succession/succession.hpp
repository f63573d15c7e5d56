#pragma once
// Dormancy, succession and inheritance: an estate silent for a year leaves its balance as one
// offer per share of its directive; a directive's hash covers its owner and terms only.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/succession/inheritance.hpp"
