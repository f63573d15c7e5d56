#pragma once
// Who may act for an account and who holds the governance seat. An authority is never
// installed that could not sign again; the engine borrows the signature-scheme check and the
// re-key test from here.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/authority/authority_verbs.hpp"
