/*
 * Encodes and decodes version-2 strategy commands and gives access to their approvals.
 */
#include "state/records/deeds/command.hpp"

namespace tesmir::records {

CodecResult<Bytes> encode_strategy_command_v2(const StrategyCommandV2& c) {
  // Measured before any buffer is built; exactly 262,144 bytes still passes.
  if (wire::encoded_size(c) > kStrategyCommandMaxBytes) return std::unexpected(CodecError{std::string(kSizeLimitText)});
  return wire::encode(c);
}

CodecResult<StrategyCommandV2> decode_strategy_command_v2(std::span<const std::uint8_t> payload) {
  return decode_record_exact<StrategyCommandV2>(payload);
}

CodecResult<StrategyCommandV2> decode_strategy_command_v2_body(std::uint16_t version,
                                                               std::span<const std::uint8_t> body) {
  wire::Reader r(body, wire::ReadMode::Plain);
  StrategyCommandV2 c;
  // Stored as the caller gave it, without a check against version 2.
  c.version = version;
  wire::decode_from(r, c.deed_id);
  // Skipped once the deed id has failed, so the first error is the one reported.
  if (r.ok()) wire::decode_from(r, c.operation);
  if (!r.ok()) return std::unexpected(r.take_error());
  if (r.remaining() != 0) return std::unexpected(CodecError{std::string(kTrailingBytesText)});
  return c;
}

// The pointer leads into `c` itself, so a caller can empty the list in place before encoding;
// assigning a new operation invalidates it.
std::vector<DeedApproval>* command_approvals(StrategyCommandV2& c) {
  return std::visit(
      [](auto& op) -> std::vector<DeedApproval>* {
        // Chosen at compile time by the presence of a member called `approvals`, so renaming that
        // member would make its operation return null here.
        if constexpr (requires { op.approvals; }) {
          return &op.approvals;
        } else {
          return nullptr;
        }
      },
      c.operation);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::StrategyCommandV2)
