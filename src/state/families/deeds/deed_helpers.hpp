#pragma once
// The small pieces the deed family's sources share, written once for the folder: the namespace
// shorthands its handlers use, the zero-digest and signer tests, the M4 state error of a record
// that breaks the engine's own invariants, the posting test of a version-2 operation and the
// compressed secp256k1 key test. Only this folder's sources include it.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/types.hpp"
#include "crypto/secp256k1.hpp"
#include "state/families/deeds/funding_rules.hpp"
#include "state/records/deeds/command.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/deeds/engine_records.hpp"
#include "state/signals/records.hpp"

namespace tesmir::engine {

namespace ov = records::operation_v2;
namespace nr = state::deeds;
namespace sig = state::signals;

}  // namespace tesmir::engine

namespace tesmir::engine::deeds {

using records::CorpusStatus;

namespace detail {

inline bool zero32(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

inline bool signed_by(std::span<const AccountId> list, const AccountId& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// A stored deed record that contradicts the engine's own invariants.
inline TesmirError m4_state(std::string_view text) { return records::m4_state_error("", text); }

inline bool is_posting(const records::OperationV2& op) {
  return std::holds_alternative<ov::Post>(op) || std::holds_alternative<ov::PostPlain>(op);
}

inline bool compressed_point(const Bytes& key) {
  return key.size() == 33 && (key[0] == 0x02 || key[0] == 0x03) &&
         crypto::Secp256k1PublicKey::parse_compressed(key).has_value();
}

}  // namespace detail

}  // namespace tesmir::engine::deeds
