#pragma once
// A signed note attached to the chain (a decision, summary, audit, milestone or identity
// event), the per-promise list of entry ids, and a promise's chain of entries.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// 100 bytes plus the author key, the type text and the summary, plus 32 per present id and
// 8 and its length for a present `external_ref`.
struct LedgerEntryRecord {
  Bytes32 entry_id{};
  DilithiumPublicKey author_pubkey;
  std::optional<Bytes32> mandate_id;
  std::optional<Bytes32> promise_id;
  std::string entry_type;  // the entry type's name, "IdentityVerified" and the like
  Bytes32 content_hash{};
  Bytes content_summary;
  std::optional<Bytes32> promise_chain_hash;
  std::optional<std::string> external_ref;
  Timestamp timestamp = 0;
  TESMIR_FIELDS(LedgerEntryRecord, entry_id, author_pubkey, mandate_id, promise_id, entry_type, content_hash,
                content_summary, promise_chain_hash, external_ref, timestamp)
};

// A list of entry ids in the order they were added (an id may repeat): a u64 count, then
// 32 bytes per id. Decoding reserves room for at most 32768 ids whatever the count says.
using EntryIdList = std::vector<Bytes32>;
Bytes encode_entry_id_list(const EntryIdList& ids);
// Bytes after the last id are ignored.
CodecResult<EntryIdList> decode_entry_id_list(std::span<const std::uint8_t> value);

struct PromiseChainRecord {
  Bytes32 promise_id{};
  EntryIdList entry_ids;
  std::optional<Bytes32> last_anchor_hash;
  std::optional<std::uint64_t> last_anchor_at;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(PromiseChainRecord, promise_id, entry_ids, last_anchor_hash, last_anchor_at, created_at)
};
CodecResult<PromiseChainRecord> decode_promise_chain(std::span<const std::uint8_t> value);

}  // namespace tesmir::records

// Compiled once, in ledger_entry.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::PromiseChainRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::LedgerEntryRecord)
