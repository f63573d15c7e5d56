#pragma once
// The pieces of relic minting that other relic verbs and the tests read: the class-label
// registry, the charset, the derived ids of the two kinds of offer, and the media digest.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"

namespace tesmir {
struct MediaRef;
}

namespace tesmir::engine {

// The registry a chain starts from, in this order, whenever none is stored.
inline constexpr std::array<std::string_view, 3> kRelicSealedDenominations = {"testnet", "parity-test-relic",
                                                                                "assembly-test"};
inline constexpr std::size_t kRelicDenominationMaxBytes = 64;
inline constexpr std::string_view kCollectionDenomination = "collection/v1";

// Lower-case ASCII letters, digits, '-' and '/'; the empty label passes (callers refuse it).
bool relic_denomination_charset_ok(std::string_view label);

// The registry as a mint reads it: "relic_denominations" as a JSON array of strings, or the
// sealed list when it is absent, does not read as such an array, or is empty. A store
// failure is returned.
Result<std::vector<std::string>> relic_denomination_registry(const state::StateDb& db);
// The registry as its writer reads it: the same, except that a value present but not a JSON
// array of strings is a Storage error, so that a writer never replaces labels it could not
// read with the sealed list.
Result<std::vector<std::string>> relic_denomination_registry_to_rewrite(const state::StateDb& db);

// BLAKE3(tx id ‖ "relic_mint_offer" ‖ relic id) and BLAKE3(tx id ‖ "relic_transfer_offer" ‖
// relic id).
Bytes32 relic_mint_offer_id(const TxId& tx_id, const Bytes32& relic_id);
Bytes32 relic_transfer_offer_id(const TxId& tx_id, const Bytes32& relic_id);

// BLAKE3("tesmir/relic-media-chain/v1" ‖ 32 zero bytes ‖ BLAKE3(the media list's binary
// form)); 32 zero bytes without media.
Bytes32 relic_media_chain_hash(std::span<const MediaRef> media);

}  // namespace tesmir::engine
