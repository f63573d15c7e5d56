#include "state/records/promises/scheduled_promise.hpp"

#include "crypto/encoding.hpp"
#include "state/records/promises/promise_records.hpp"

namespace tesmir::records {

Bytes encode_scheduled_promise_record(const ScheduledPromiseRecord& p) { return encode_record(p); }

CodecResult<ScheduledPromiseRecord> decode_scheduled_promise_record(std::span<const std::uint8_t> value) {
  return decode_record<ScheduledPromiseRecord>(value);
}

std::string scheduled_promise_key(const Bytes32& promise_id) {
  return std::string(kScheduledPromisePrefix) + crypto::hex_encode(promise_id);
}

std::vector<ScheduledPromiseRecord> scan_scheduled_promises(
    std::span<const std::pair<std::string, Bytes>> meta_in_key_order) {
  std::vector<ScheduledPromiseRecord> out;
  for (const auto& [key, value] : meta_in_key_order) {
    if (!key.starts_with(kScheduledPromisePrefix)) continue;
    if (auto p = decode_scheduled_promise_record(value)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::ScheduledPromiseRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::PromiseTriggerRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::AxiomConsentRecord)
