#pragma once
// The claim framework's per-lock state, kept in `claims` under the lock's 32-byte id: the lane
// and value fixed when the claim opened, the agent's commit and bond, the revealed payload
// with its certificates, and a challenger's bond and evidence. The lock's own status says
// which phase the claim is in; this record carries the details. The codec checks no content:
// any lane byte, a commitment that does not match the reveal, a certificate that does not
// verify, or an id other than the key decodes unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/actions/timelocks.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

enum class ClaimLane : std::uint8_t { Trivial, Standard, Elevated };
// 0 Trivial, 1 Standard, any other byte Elevated.
inline ClaimLane claim_lane(std::uint8_t lane) {
  return lane == 0 ? ClaimLane::Trivial : lane == 1 ? ClaimLane::Standard : ClaimLane::Elevated;
}

struct ClaimState {
  TxId lock_id{};
  std::uint8_t lane = 0;
  std::uint64_t v_claim_snapshot = 0;  // the lock's value in US cents when the claim opened
  Timestamp opened_at = 0;
  std::optional<AccountId> agent_id;
  std::optional<Bytes32> commit_hash;  // BLAKE3 of payload then salt
  Balance commit_bond = 0;
  std::optional<Timestamp> committed_at;
  std::optional<Bytes> revealed_payload;
  std::optional<Bytes32> revealed_salt;
  std::vector<Certificate> certificates;
  std::optional<Timestamp> revealed_at;
  std::optional<AccountId> challenger;
  Balance challenge_bond = 0;
  std::optional<Bytes32> challenge_evidence_hash;
  std::optional<Timestamp> challenged_at;
  std::optional<std::string> recipient_notification;  // the audit trail's note at finalisation
  TESMIR_FIELDS(ClaimState, lock_id, lane, v_claim_snapshot, opened_at, agent_id, commit_hash, commit_bond,
                committed_at, revealed_payload, revealed_salt, certificates, revealed_at, challenger, challenge_bond,
                challenge_evidence_hash, challenged_at, recipient_notification)
};

Bytes encode_claim_state(const ClaimState& c);
// Bytes after `recipient_notification` are ignored.
CodecResult<ClaimState> decode_claim_state(std::span<const std::uint8_t> value);
// The certificate list from the reader's position; a failure stays in the reader.
void decode_certificates(wire::Reader& r, std::vector<Certificate>& out);

}  // namespace tesmir::records

// Compiled once, in claim_state.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::ClaimState)
