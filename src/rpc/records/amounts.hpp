#pragma once
// The two QV forms of a velkin amount in answers: whole QV (the remainder dropped), beside
// every `_velkins` member, and the exact QV text that the native cash deed shows.
#include <string>

#include "core/types.hpp"

namespace tesmir::rpc {

constexpr u128 whole_qv(u128 velkins) { return velkins / VELKINS_PER_QV; }

// Whole QV, then "." and the six-digit remainder without its trailing zeros when it is not
// zero: 1500000 gives "1.5", 1000001 "1.000001", 2000000 "2".
std::string exact_qv_text(u128 velkins);

}  // namespace tesmir::rpc
