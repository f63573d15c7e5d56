#pragma once
// The forms of a velkin amount's QV companion in answers, one function each; every member
// beside a `_velkins` member takes the one its method names:
//   whole QV as text        qv_whole_text        1,999,999 -> "1"
//   six decimals as text    qv_six_decimals_text 1,500,000 -> "1.500000"
//   a JSON double           qv_double            1,500,000 -> 1.5, 2,000,000 -> 2.0
//   whole QV as an integer  qv_whole_u64         1,999,999 -> 1
// and the exact QV text the native cash deed shows (no trailing zeros).
#include <cstdint>
#include <string>

#include "core/types.hpp"

namespace tesmir::rpc {

constexpr u128 whole_qv(u128 velkins) { return velkins / VELKINS_PER_QV; }

std::string qv_whole_text(u128 velkins);
std::string qv_six_decimals_text(u128 velkins);
// The writer puts a whole value out with ".0".
double qv_double(u128 velkins);
// Saturates at the 64-bit maximum (beyond any supply).
std::uint64_t qv_whole_u64(u128 velkins);

// Whole QV, then "." and the six-digit remainder without its trailing zeros when it is not
// zero: 1500000 gives "1.5", 1000001 "1.000001", 2000000 "2".
std::string exact_qv_text(u128 velkins);

}  // namespace tesmir::rpc
