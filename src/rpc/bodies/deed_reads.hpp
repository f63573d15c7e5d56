#pragma once
// The reads of native deeds: native reference deeds (the deed view with its projection to the
// chain time, the fills of a slot range, deliveries, corpus receipts), the posted funding
// intents, the deed limits, native QV cash deeds and the investment portfolio. Plain
// functions over the store; none writes and none takes a read guard of its own except the
// settlement barrier of the QV deed and portfolio reads (the frame takes each row's guard).
//
// Every stored record is read by its owner's loader and accepted only in the bytes its
// encoder writes; the projection runs the deed engine's own catch-up on a private copy of
// the committed state. A failed store read, a record that does not decode and records that
// do not fit together are errors, never null, [] or a shorter list; an answer that would pass
// the response limit is refused (-32008) before it is built further.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/records/deeds.hpp"
#include "state/records/deeds/engine_records.hpp"

namespace tesmir::state {
class StateDb;
}
namespace tesmir::state::signals {
struct ReceivingKeysRecord;
}

namespace tesmir::rpc {

inline constexpr std::size_t kDeedAnswerLimit = std::size_t(10) * 1024 * 1024;
inline constexpr std::uint32_t kDeedPage = 100;
inline constexpr std::uint64_t kFillWindowSlots = 400;
inline constexpr std::string_view kReferenceLabel = "reference";
inline constexpr std::string_view kReferenceNote =
    "REFERENCE accounting of the deed's attached assets. Drawdown measured in LTC irreversibly reduces future "
    "investment allowance; it does not guarantee LTC principal.";

// ---- ids, the chain clock and the deed state

// Blanks (Unicode White_Space) trimmed, hexadecimal in either case, 32 bytes, not all zero;
// otherwise the -32602 refusal.
ReadResult<Bytes32> parse_deed_id(std::string_view text);
// "chain_time_high_water": 0 when absent, 8 bytes big-endian, any other width refused with
// "signal state chain_time_high_water: clock is not 8 bytes".
Result<std::uint64_t> read_chain_time_high_water(const state::StateDb& db);
// The deed's M4 state under the committed chain identity `chain`, checked to belong to it.
Result<std::optional<records::DeedStateM4>> load_deed_state_m4(const state::StateDb& db, const Bytes32& chain,
                                                              const Bytes32& deed);

// ---- deliveries and corpus receipts (pages of 1 to 100, 100 when no limit is given)
// The page limit, or the refusal of one outside 1 ..= 100.
ReadResult<std::uint32_t> page_limit(std::optional<std::uint32_t> limit);
// What both page reads refuse before they read (the deed id, then the limit), in that order.
struct DeedPage {
  Bytes32 deed;
  std::uint32_t limit;
};
ReadResult<DeedPage> parse_deed_page_params(std::string_view deed_id, std::optional<std::uint32_t> limit);
RpcDelivery delivery_view(const Bytes32& deed, const records::DeliveryRecord& record);
Result<std::vector<RpcDelivery>> list_deed_deliveries(const state::StateDb& db, const Bytes32& deed,
                                                      std::optional<std::uint32_t> after_seq, std::uint32_t limit);
ReadResult<std::vector<RpcDelivery>> get_deliveries(const state::StateDb& db, std::string_view deed_id,
                                                    std::optional<std::uint32_t> after_seq,
                                                    std::optional<std::uint32_t> limit);
ReadResult<std::vector<RpcCorpusReceipt>> get_corpus_receipts(const state::StateDb& db, std::string_view deed_id,
                                                              std::optional<std::uint32_t> after_seq,
                                                              std::optional<std::uint32_t> limit);

// ---- mandate and terms: the records' own JSON form, members sorted, byte arrays as numbers,
// a 128-bit amount above 2^64 - 1 refused with "number out of range"
Result<json::Value> mandate_v2_json(const records::MandateV2& mandate);
Result<json::Value> execution_terms_json(const records::ExecutionTerms& terms);

// ---- posted funding intents
ReadResult<std::optional<RpcFundingIntent>> get_funding_intent(const state::StateDb& db, std::string_view post_id);
ReadResult<std::optional<RpcPlainFundingIntent>> get_plain_funding_intent(const state::StateDb& db,
                                                                          std::string_view post_id);

// ---- deed limits
ReadResult<RpcDeedLimits> get_deed_limits(const state::StateDb& db);

// ---- native QV cash deeds and the investment portfolio (under the settlement barrier)
ReadResult<std::optional<RpcNativeQvDeed>> get_native_qv_deed(const state::StateDb& db, std::string_view deed_id);
ReadResult<RpcInvestmentPortfolio> get_investment_portfolio(const state::StateDb& db, std::string_view book_id);

// ---- the evaluation of a reference deed at a chain time

struct ReferenceProjection {
  records::DeedStateM4 state;  // the committed state carried forward
  std::uint64_t latest_final_slot = 0;
  std::uint64_t evaluated_slots = 0;
  bool caught_up = false;
  bool outcome_unknown = false;
  std::uint32_t k = 0;
  u128 fee_gross_velkins = 0;
  std::optional<std::string> pending_disruption;
};
// The deed's committed state carried to `now` by the deed engine's own catch-up (the corpus
// window, at most 48 slots, the fee quote), then the pending disruption and whether the open
// operation has passed its swap deadline; nothing when the deed has no state. Writes nothing.
Result<std::optional<ReferenceProjection>> evaluate_reference_deed(const state::StateDb& db, const Bytes32& chain,
                                                                   const Bytes32& deed, Timestamp now);
// False without an open operation; whether `now` is past its record's swap deadline.
Result<bool> open_intent_overdue(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed,
                                 const std::optional<records::OpenIntent>& open, Timestamp now);
// A storage error stays an error; any other becomes the text the view shows.
struct ViewRefusal {
  std::optional<TesmirError> storage;
  std::string text;
};
ViewRefusal map_view_error(const TesmirError& e);

// ---- the views of a reference deed's records

std::string_view shell_name(records::ShellState s);
std::string_view corpus_status_name(records::CorpusStatus s);
RpcReferenceOperation render_operation(const Bytes32& deed, const records::IntentRecord& record, Timestamp now);
// Nothing for a record that is not a settled fill with a paid and a received receipt.
std::optional<RpcFillEvent> render_fill_event(const records::IntentRecord& record, std::uint8_t denom_decimals,
                                              std::uint8_t asset_decimals, std::uint8_t scale);
std::vector<RpcCitedEntry> render_citations(const std::vector<records::CitedSample>& cited);
// The invested share of cash and a quantity valued at `price`: 0 when the value cannot be
// taken or the total is 0, capped at 10,000 only when the share leaves 32 bits.
std::uint32_t invested_bps(u128 cash, u128 qty, i128 price, std::uint8_t scale, std::uint8_t denom_decimals,
                           std::uint8_t asset_decimals);
RpcDeedRecovery render_recovery(const Bytes32& deed, const records::DeedStateM4& state,
                                const state::signals::ReceivingKeysRecord* keys);
// The intent records of `from` ..= `to` in order, the fill before the close within a slot,
// each handed to `visit` as it is read (one record held at a time), until `visit` answers
// false; the first load that fails ends the walk with its error.
Result<void> collect_reference_fills(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed,
                                     std::uint64_t from, std::uint64_t to,
                                     const std::function<bool(records::IntentRecord&&)>& visit);

// ---- the two reference deed methods
ReadResult<std::optional<RpcReferenceDeedV2>> get_reference_deed_v2(const state::StateDb& db, std::string_view deed_id,
                                                                    std::size_t answer_limit = kDeedAnswerLimit);
ReadResult<RpcReferenceDeedFills> get_reference_deed_v2_fills(const state::StateDb& db, std::string_view deed_id,
                                                              std::uint64_t from_slot, std::uint64_t to_slot,
                                                              std::size_t answer_limit = kDeedAnswerLimit);
// What the fill listing refuses before it reads (the deed id, then the slot range), in that
// order; the deed id it names.
ReadResult<Bytes32> parse_reference_fills_params(std::string_view deed_id, std::uint64_t from_slot,
                                                std::uint64_t to_slot);

class MethodRegistry;
void register_deed_reads(MethodRegistry& reg);

}  // namespace tesmir::rpc
