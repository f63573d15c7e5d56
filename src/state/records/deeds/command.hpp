#pragma once
// The version-2 strategy command: u16 version, the deed id and one of twelve operations. Its
// bytes are exact, because approvals sign them: a payload is accepted only when encoding what
// it decodes to gives back the same bytes, and an approval covers the encoding of the command
// with its approvals emptied. The whole command stays within 262,144 bytes.
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/wire.hpp"
#include "state/records/deeds/engine_records.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

namespace operation_v2 {
struct Bind {
  MandateV2 mandate;
  TESMIR_FIELDS(Bind, mandate)
};
// Velkins paid into the deed's fee reserve.
struct ReserveDeposit {
  u128 amount = 0;
  TESMIR_FIELDS(ReserveDeposit, amount)
};
struct Fill {
  Direction direction = Direction::Buy;
  std::uint64_t slot = 0;
  std::vector<CitedSample> cited;
  TESMIR_FIELDS(Fill, direction, slot, cited)
};
// Exactly the valuation pair's two samples, written one after the other with no count.
struct Valuation {
  std::uint64_t slot = 0;
  std::array<CitedSample, 2> cited{};
  TESMIR_FIELDS(Valuation, slot, cited)
};
struct Post {
  FundingIntent intent;
  TESMIR_FIELDS(Post, intent)
};
struct Intent {
  Direction direction = Direction::Buy;
  std::uint64_t slot = 0;
  std::vector<CitedSample> cited;
  AccountId counterparty{};
  u128 amount_denom = 0;
  u128 amount_asset = 0;
  Bytes32 hashlock{};
  std::int64_t swap_deadline = 0;
  HtlcTerms htlc;
  std::vector<DeedApproval> approvals;
  TESMIR_FIELDS(Intent, direction, slot, cited, counterparty, amount_denom, amount_asset, hashlock, swap_deadline,
                htlc, approvals)
};
struct CloseIntent {
  std::uint64_t slot = 0;
  std::vector<CitedSample> cited;
  AccountId counterparty{};
  u128 amount_denom = 0;
  u128 amount_asset = 0;
  Bytes32 hashlock{};
  std::int64_t swap_deadline = 0;
  HtlcTerms htlc;
  std::vector<DeedApproval> approvals;
  TESMIR_FIELDS(CloseIntent, slot, cited, counterparty, amount_denom, amount_asset, hashlock, swap_deadline, htlc,
                approvals)
};
// Names the operation it reports on by the (slot, kind) pair that keys its intent record.
struct Receipt {
  std::uint64_t slot = 0;
  IntentKind kind = IntentKind::Intent;
  std::vector<LegEvidence> facts;
  std::vector<DeedApproval> approvals;
  TESMIR_FIELDS(Receipt, slot, kind, facts, approvals)
};
struct Corpus {
  CorpusReceipt receipt;
  std::vector<DeedApproval> approvals;
  TESMIR_FIELDS(Corpus, receipt, approvals)
};
struct Delivery {
  DeliveryOperation operation;
  TESMIR_FIELDS(Delivery, operation)
};
struct DeliveryReceipt {
  std::uint32_t seq = 0;  // the delivery's number within the deed
  DeliveryOutcome outcome;
  std::vector<DeedApproval> approvals;
  TESMIR_FIELDS(DeliveryReceipt, seq, outcome, approvals)
};
struct PostPlain {
  PlainIntent intent;
  TESMIR_FIELDS(PostPlain, intent)
};
}  // namespace operation_v2

using OperationV2 =
    std::variant<operation_v2::Bind, operation_v2::ReserveDeposit, operation_v2::Fill, operation_v2::Valuation,
                 operation_v2::Post, operation_v2::Intent, operation_v2::CloseIntent, operation_v2::Receipt,
                 operation_v2::Corpus, operation_v2::Delivery, operation_v2::DeliveryReceipt, operation_v2::PostPlain>;

inline constexpr std::uint16_t kStrategyCommandVersion2 = 2;
inline constexpr std::size_t kStrategyCommandMaxBytes = 262'144;

struct StrategyCommandV2 {
  std::uint16_t version = kStrategyCommandVersion2;
  Bytes32 deed_id{};  // all zero exactly for Post and PostPlain
  OperationV2 operation;
  TESMIR_FIELDS(StrategyCommandV2, version, deed_id, operation)
};

// The canonical bytes, or the size-limit fault when they would pass 262,144 bytes. The
// command's meaning is not looked at: any version, deed id or approval list is written as it
// stands.
CodecResult<Bytes> encode_strategy_command_v2(const StrategyCommandV2& c);
// The command from a whole payload, version included; bytes after the operation are refused
// with the trailing-bytes fault. Whether the payload is canonical is the caller's comparison.
CodecResult<StrategyCommandV2> decode_strategy_command_v2(std::span<const std::uint8_t> payload);
// The body readers after the version marker: the deed id and the operation, then the same
// trailing-bytes rule.
CodecResult<StrategyCommandV2> decode_strategy_command_v2_body(std::uint16_t version,
                                                               std::span<const std::uint8_t> body);

// The approvals of the operations that carry them, or nothing for the others.
std::vector<DeedApproval>* command_approvals(StrategyCommandV2& c);

}  // namespace tesmir::records

TESMIR_WIRE_EXTERN(::tesmir::records::StrategyCommandV2)
