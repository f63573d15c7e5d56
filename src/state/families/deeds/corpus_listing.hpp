#pragma once
// The read side of a deed's corpus receipts: a page of its stored corpus records in `seq`
// order, each as the view the RPC answer writes (members in declaration order, ids as 64
// lower-case hex characters, the effect's amount as decimal text). A deed keeps at most 32
// records and a page reads one deed state and at most `limit` records by their keys, so the
// cost of a page never depends on anything but its length. A page is whole or an error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/hex_text.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::state::deeds {

// Ids are written as 64 lower-case hex characters.
struct CorpusOutputView {
  json::Hex32 txid;
  std::uint32_t vout = 0;
  std::uint64_t amount = 0;
  TESMIR_FIELDS(CorpusOutputView, txid, vout, amount)
};

struct CorpusReceiptView {
  std::uint32_t seq = 0;
  std::string stage;    // "seen", "qualified", "reorged"
  std::string network;  // "mainnet", "testnet"
  json::Hex32 custody_descriptor;
  std::vector<CorpusOutputView> outputs;
  std::uint32_t confirmations = 0;
  std::uint16_t evidence_profile = 0;
  json::Hex32 evidence;
  std::string effect;  // "seen", "attached", "excess", "reorged", "requalified"
  std::string amount;  // "0" for a sighting
  json::Hex32 tx_id;
  std::int64_t recorded_at = 0;
  std::vector<json::Hex32> signers;
  std::vector<json::Hex32> attestors;
  TESMIR_FIELDS(CorpusReceiptView, seq, stage, network, custody_descriptor, outputs, confirmations, evidence_profile,
                evidence, effect, amount, tx_id, recorded_at, signers, attestors)
};

// The deed's receipts after `after_seq` (from the first when absent), at most `limit` of them;
// empty for a deed with no stored state.
Result<std::vector<CorpusReceiptView>> list_corpus_receipts(const StateDb& db, const Bytes32& deed,
                                                            std::optional<std::uint32_t> after_seq,
                                                            std::uint32_t limit);

}  // namespace tesmir::state::deeds
