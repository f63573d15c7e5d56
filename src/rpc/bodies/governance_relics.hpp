#pragma once
// The bodies of the governance-gate reads (verb status, the lending parameter document), the
// relic and vow reads and the test-relic faucet. The reads take no read guard and write
// nothing; a store read that fails is an error, never an empty answer. The faucet builds one
// transaction and hands it to the pipeline; nothing of it touches the store but that
// transaction.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/types.hpp"
#include "rpc/bodies/bounded_answer.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/method_table.hpp"
#include "rpc/records/relics.hpp"
#include "rpc/submit.hpp"

namespace tesmir {
class Clock;
}
namespace tesmir::state {
class StateDb;
}
namespace tesmir::engine {
class StateEngine;
}
namespace tesmir::records {
struct RelicRecord;
struct RelicVowRecord;
}

namespace tesmir::rpc {

struct KeyMaterial;
struct TestRelicWindows;

// ---- verb status
inline constexpr std::size_t kVerbStatusMaxOrdinals = 64;
// Per ordinal, the gates the apply path consults (allowlist, breaker, retired loan family,
// scheduled breaker changes), beside the committed clock and the loan rules v1 slot.
ReadResult<json::Value> get_verb_status(const state::StateDb& db, const std::vector<std::uint32_t>& ordinals);

// ---- the lending parameter document
// The stored "current" document, whatever JSON it is, or the default document when none is
// stored or the stored bytes are not JSON.
ReadResult<json::Value> get_governance_params(const state::StateDb& db);

// ---- relic and vow reads
// A 32-byte id from hexadecimal: -32602 "invalid hex: " + the decoder's text, or
// -32602 `length_message` for another length.
ReadResult<Bytes32> parse_relic_id_hex(std::string_view text,
                                       std::string_view length_message = "relic_id must be 32 bytes");
RpcRelicVow relic_vow_to_rpc(const records::RelicVowRecord& vow);
inline constexpr std::size_t kRelicVowsShown = 64;

ReadResult<std::optional<RpcRelicVow>> get_relic_vow(const state::StateDb& db, std::string_view relic_id_hex,
                                                     std::string_view keeper_b58);
// Every vow of the keeper, in ascending relic id order; an index entry the vow store does
// not back fails the whole call.
ReadResult<WrittenList> get_keeper_vows(const state::StateDb& db, std::string_view keeper_b58,
                                        std::size_t answer_limit = kAnswerLimit);
ReadResult<std::optional<RpcRelicOffer>> get_relic_offer(const state::StateDb& db, std::string_view offer_id_hex);
// `now` is the wall clock in Unix seconds (nothing before the epoch: no expiry override).
ReadResult<RpcWalletRelics> get_wallet_relics(const state::StateDb& db, std::string_view wallet_b58,
                                              std::optional<std::uint64_t> now,
                                              std::size_t answer_limit = kAnswerLimit);
ReadResult<RpcVowTermsSeal> get_vow_terms_seal(const state::StateDb& db);
ReadResult<std::optional<RpcRelic>> get_relic(const state::StateDb& db, std::string_view relic_id_hex);
ReadResult<RpcRelicsMintedCount> get_relics_minted_count(const state::StateDb& db);

// The status line of a wallet's relic: "Expired" once `expiry_at` (not 0) has passed `now`,
// else the stored status ("Active", "Melted(T)", ...).
std::string wallet_relic_status(const records::RelicRecord& relic, std::optional<std::uint64_t> now);

// ---- the test-relic faucet
inline constexpr std::uint64_t kTestRelicWindowSecs = 60;
inline constexpr std::uint64_t kTestRelicLifetimeSecs = 157'766'400;
inline constexpr std::size_t kTestRelicNameMax = 280;
inline constexpr std::string_view kFaucetGlobalWindow = "__faucet_global__";

struct TestRelicMintDeps {
  const state::StateDb* db = nullptr;
  const KeyMaterial* faucet_key = nullptr;
  const engine::StateEngine* engine = nullptr;
  std::mutex* engine_mutex = nullptr;
  std::uint8_t pow_difficulty = 0;
  const Clock* clock = nullptr;
  const TxSend* send = nullptr;
  TestRelicWindows* windows = nullptr;
};
// BLAKE3("faucet:" ‖ wallet ‖ ":" ‖ now ‖ ":" ‖ mint count), numbers in decimal.
Bytes32 test_relic_id(std::string_view wallet_b58, std::uint64_t now, std::uint64_t mint_count);
// The caller's token has been checked by the frame.
ReadResult<RpcMintedTestRelic> mint_test_relic(const TestRelicMintDeps& d, std::string_view wallet_b58,
                                               std::string_view name);

// The ten methods above.
void register_governance_relics(MethodRegistry& reg);

}  // namespace tesmir::rpc
