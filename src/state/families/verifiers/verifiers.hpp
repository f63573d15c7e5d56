#pragma once
// The verifier set and what it backs: accreditations and scoped attestations, personhood,
// bonded verifiers and the certificate providers and schemas of claims. A bond is counted in its
// record while the record is active, and only an exit or a slash takes it out again.
//
// The only header of this family that other code includes; it exports the headers below.

#include "state/families/verifiers/attestation_indexes.hpp"
