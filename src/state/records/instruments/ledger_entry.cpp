/*
 * Encodes and decodes lists of entry ids, decodes promise chains, and compiles the wire codecs of
 * chains and ledger entries. A chain embeds the same list type as a field.
 */
#include "state/records/instruments/ledger_entry.hpp"

namespace tesmir::records {

Bytes encode_entry_id_list(const EntryIdList& ids) { return wire::encode(ids); }

CodecResult<EntryIdList> decode_entry_id_list(std::span<const std::uint8_t> value) {
  return decode_record<EntryIdList>(value);
}

CodecResult<PromiseChainRecord> decode_promise_chain(std::span<const std::uint8_t> value) {
  return decode_record<PromiseChainRecord>(value);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::PromiseChainRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::LedgerEntryRecord)
