#pragma once
// One conditional payment as the `conditionals` tree keeps it, under its 32-byte `type_v_id`:
// value a sender locks for a recipient, released by enough attestations before a deadline or
// by an oracle price, otherwise voided, returned or escrowed at the deadline. 27 fields in a
// frozen order with no version marker. The codec checks no content; `fallback`,
// `condition_type` and `oracle_trigger_direction` are texts that the handlers and sweeps
// compare exactly.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// The names are also the texts RPC answers report. Only Pending and PartiallyReleased are
// live: the sweeps and the walk of live conditionals skip every other status.
TESMIR_ENUM(ConditionalStatus, Pending, Released, PartiallyReleased, Voided, Returned, Escrowed)

struct ConditionalRecord {
  Bytes32 type_v_id{};
  DilithiumPublicKey sender_pubkey;     // its account receives returned value
  DilithiumPublicKey recipient_pubkey;  // its account receives released or triggered value
  std::uint64_t amount_velkins = 0;
  std::vector<DilithiumPublicKey> attestor_pubkeys;
  std::uint32_t min_attestors = 0;
  std::optional<std::string> attestation_memo;
  std::uint64_t valid_until = 0;
  std::string fallback;  // "Void", "Return" or "Escrow"; any other text leaves the record as it is
  std::optional<Bytes> encrypted_terms;
  // The current round, in arrival order: attestor key and acceptance time. Emptied after
  // each partial release.
  std::vector<std::pair<DilithiumPublicKey, std::uint64_t>> attestations;
  ConditionalStatus status = ConditionalStatus::Pending;
  std::uint64_t created_at = 0;
  std::optional<std::string> success_payment_wallet;  // Base58 account
  std::optional<std::uint64_t> success_payment_velkins;
  std::uint64_t released_velkins = 0;  // locked value is amount_velkins minus this
  std::uint32_t release_count = 0;
  std::optional<std::string> condition_type;  // "OracleTrigger" arms the oracle-trigger sweep
  std::optional<std::string> oracle_pair;
  std::optional<std::uint64_t> oracle_trigger_threshold_cents;
  std::optional<std::string> oracle_trigger_direction;  // "Below" (also when absent) or "Above"
  std::optional<std::uint64_t> oracle_creation_price_cents;
  std::optional<std::string> escalated_to;  // once `escalated`, the only account that may attest
  std::optional<std::uint64_t> extension_u64;  // carried unchanged; no handler sets it
  bool escalated = false;
  bool escalation_routed = false;
  bool require_verified_attestors = false;
  TESMIR_FIELDS(ConditionalRecord, type_v_id, sender_pubkey, recipient_pubkey, amount_velkins, attestor_pubkeys,
                min_attestors, attestation_memo, valid_until, fallback, encrypted_terms, attestations, status,
                created_at, success_payment_wallet, success_payment_velkins, released_velkins, release_count,
                condition_type, oracle_pair, oracle_trigger_threshold_cents, oracle_trigger_direction,
                oracle_creation_price_cents, escalated_to, extension_u64, escalated, escalation_routed,
                require_verified_attestors)
};

inline bool is_live(ConditionalStatus s) {
  return s == ConditionalStatus::Pending || s == ConditionalStatus::PartiallyReleased;
}

Bytes encode_conditional_record(const ConditionalRecord& c);
// Bytes after `require_verified_attestors` are ignored.
CodecResult<ConditionalRecord> decode_conditional_record(std::span<const std::uint8_t> value);

}  // namespace tesmir::records

// Compiled once, in conditional.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::ConditionalRecord)
