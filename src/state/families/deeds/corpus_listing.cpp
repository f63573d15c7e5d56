/*
 * Pages through a deed's recorded corpus receipts in number order and shapes each one for output,
 * with hex ids, text labels and a decimal amount. The committed chain identity leads to the deed
 * state, whose receipt count bounds the walk, so the store is never scanned. Each record is
 * fetched by its number and must carry that same number. A missing or mismatched record fails the
 * whole page rather than leaving a gap.
 */
#include "state/families/deeds/corpus_listing.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/int128.hpp"
#include "state/db.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/records/deeds/engine_records.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::state::deeds {

namespace {

json::Hex32 hex_id32(const Bytes32& b) { return json::Hex32{b}; }

std::vector<json::Hex32> hex_ids(const std::vector<AccountId>& ids) {
  std::vector<json::Hex32> out;
  out.reserve(ids.size());
  for (const AccountId& a : ids) out.push_back(hex_id32(a.bytes));
  return out;
}

u128 effect_amount(const records::CorpusEffect& e) {
  return std::visit(
      [](const auto& v) -> u128 {
        // Chosen at compile time for each kind of effect: one without an amount field reports 0.
        if constexpr (requires { v.amount; }) {
          return v.amount;
        } else {
          return 0;
        }
      },
      e);
}

CorpusReceiptView view_of(const records::CorpusRecord& r) {
  // Indexed by the enum's numeric value, so the order must follow the enum, and a new stage or
  // network needs its entry here.
  static constexpr std::array<std::string_view, 3> kStages = {"seen", "qualified", "reorged"};
  static constexpr std::array<std::string_view, 2> kNetworks = {"mainnet", "testnet"};
  const records::CorpusReceipt& c = r.receipt;
  CorpusReceiptView v;
  v.seq = r.seq;
  v.stage = kStages[static_cast<std::size_t>(c.stage)];
  v.network = kNetworks[static_cast<std::size_t>(c.network)];
  v.custody_descriptor = hex_id32(c.custody_descriptor);
  v.outputs.reserve(c.outputs.size());
  for (const records::CorpusOutput& o : c.outputs) v.outputs.push_back(CorpusOutputView{hex_id32(o.txid), o.vout, o.amount});
  v.confirmations = c.confirmations;
  v.evidence_profile = c.evidence_profile;
  v.evidence = hex_id32(c.evidence);
  v.effect = records::corpus_effect_label(r.effect);
  v.amount = to_decimal(effect_amount(r.effect));
  v.tx_id = hex_id32(r.tx_id);
  v.recorded_at = r.recorded_at;
  v.signers = hex_ids(r.signers);
  v.attestors = hex_ids(r.attestors);
  return v;
}

}  // namespace

Result<std::vector<CorpusReceiptView>> list_corpus_receipts(const StateDb& db, const Bytes32& deed,
                                                            std::optional<std::uint32_t> after_seq,
                                                            std::uint32_t limit) {
  const Bytes32 chain = TESMIR_TRY(committed_chain_identity(db));
  auto raw = TESMIR_TRY(db.get_meta(m4_deed_key(kM4Prefix, chain, deed)));
  std::vector<CorpusReceiptView> items;
  // An unknown deed gives an empty page, not an error.
  if (!raw) return items;
  const records::DeedStateM4 state = TESMIR_TRY(records::decode_deed_state_m4(*raw));
  // Found under the committed identity, but trusted only when its own mandate names it.
  TESMIR_TRY(records::check_deed_chain(state, chain));
  // Bounded by the count, so a huge limit reserves no more than there are receipts.
  items.reserve(std::min(limit, state.corpus.receipts));
  // The last number there is lists nothing after it: the cursor never wraps to the first.
  std::uint32_t seq = 1;
  if (after_seq) seq = *after_seq == std::numeric_limits<std::uint32_t>::max() ? *after_seq : *after_seq + 1;
  // Every key of the page is the same text up to its ten digits: built once, renumbered per record.
  std::string key = m4_corpus_key(kM4Prefix, chain, deed, 0);
  const std::size_t digits = key.size() - 10;
  for (; seq <= state.corpus.receipts && items.size() < limit; ++seq) {
    std::uint32_t n = seq;
    // Fills the digits from the right and rewrites all ten, so nothing of the previous number
    // remains: 12 becomes 0000000012. Ten digits hold any 32-bit number.
    for (std::size_t i = key.size(); i-- > digits; n /= 10) key[i] = static_cast<char>('0' + n % 10);
    auto stored = TESMIR_TRY(db.get_meta(key));
    if (!stored) return fail(TesmirError::Storage(fmt::format("corpus receipt {} is missing", seq)));
    auto record = TESMIR_TRY(records::decode_m4_record<records::CorpusRecord>(*stored, records::M4Kind::CorpusRecord));
    if (record.seq != seq) return fail(records::m4_state_error("", "corpus record identity mismatch"));
    items.push_back(view_of(record));
    // Stepping past the largest number would wrap to 0 and keep the loop running.
    if (seq == std::numeric_limits<std::uint32_t>::max()) break;
  }
  return items;
}

}  // namespace tesmir::state::deeds
