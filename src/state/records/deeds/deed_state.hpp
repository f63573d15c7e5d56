#pragma once
// The whole stored state of one native reference deed, in the meta tree under
// "native_reference_m4:deed:" + chain domain hex + ":" + deed id hex: a three-byte header
// (version 4 as u16, kind 2) and the DeedStateM4 body. The stored bytes are canonical and
// bounded: a value is accepted only when re-encoding what it decodes to gives back exactly the
// same bytes, and no value above 262,144 bytes is ever written or accepted.
//
// The mandate and execution terms nested in it are also written in place inside the funding
// intent and the strategy commands, where digests cover their bytes; their rules (bounds,
// distinct sources, orientation codes, ...) belong to the deed logic, not to this codec.
//
// The wire order is the field list below. The deed logic names some fields otherwise:
// `receiving_descriptor` and `receiving_descriptor_seq` are `receiving_record` and
// `receiving_keys_seq`; `halt_cursors` (per source, the health-log cursor and whether the source
// is halted) is `source_health`; `open_operation` is `open_intent`; `last_slot` is `next_slot`,
// the next slot to judge (the deed is evaluated through `next_slot` - 1). `bound_at` is the
// funding's apply time, which the funding gates keep non-negative.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// ---------------------------------------------------------------------------------------
// The grantor's mandate

struct MandateSource {
  Bytes32 entry{};  // the signal entry id
  AccountId publisher{};
  std::uint32_t schema_rev = 0;
  TESMIR_FIELDS(MandateSource, entry, publisher, schema_rev)
};

namespace mandate_strategy {
struct Rsi14Simple {
  std::uint8_t buy_at = 0;
  std::uint8_t sell_at = 0;
  TESMIR_FIELDS(Rsi14Simple, buy_at, sell_at)
};
}  // namespace mandate_strategy
using MandateStrategy = std::variant<mandate_strategy::Rsi14Simple>;

TESMIR_ENUM(ReplacementAuthority, None)

struct RatchetRow {
  std::uint32_t drawdown_bps = 0;
  std::uint32_t allowance_bps = 0;
  TESMIR_FIELDS(RatchetRow, drawdown_bps, allowance_bps)
};

// A byte budget that encoders charge element widths to; the size-limit refusal is the frame's.
using SizeResult = std::expected<void, CodecError>;

struct MandateV2 {
  Bytes32 chain_domain{};  // equals the chain id in the deed's state key
  AccountId grantor{};
  AccountId beneficiary{};  // the position index files the deed under this account
  std::int64_t maturity = 0;
  std::int64_t created_at = 0;
  std::vector<MandateSource> sources;
  std::uint8_t strategy_source = 0;  // index into `sources`
  // Two indexes into `sources`, first then second (the bytes of a u16 whose low byte is the
  // first index).
  std::pair<std::uint8_t, std::uint8_t> valuation_pair{};
  MandateStrategy strategy;
  ReplacementAuthority replacement_authority = ReplacementAuthority::None;
  std::uint32_t fill_ceiling_bps = 0;
  std::uint32_t investable_bps = 0;
  bool one_fill_per_sample = false;
  std::uint32_t max_fills_per_30d = 0;
  std::uint32_t turnover_cap_bps_per_30d = 0;
  u128 data_budget_velkins_per_year = 0;
  std::uint32_t obs_tolerance_bps = 0;
  std::uint32_t shelter_min_slots = 0;
  std::uint32_t observe_min_valid_slots = 0;
  std::uint32_t reentry_allowance_bps = 0;
  std::uint32_t reentry_slots = 0;
  std::uint32_t backoff_mult = 0;
  std::uint32_t max_shelter_slots = 0;
  std::uint32_t max_shelters_then_silent = 0;
  bool silent_elected = false;
  std::vector<RatchetRow> ratchet;  // a deed's ratchet_tier n names row n-1
  Bytes32 disclosure_hash{};
  TESMIR_FIELDS(MandateV2, chain_domain, grantor, beneficiary, maturity, created_at, sources, strategy_source,
                valuation_pair, strategy, replacement_authority, fill_ceiling_bps, investable_bps,
                one_fill_per_sample, max_fills_per_30d, turnover_cap_bps_per_30d, data_budget_velkins_per_year,
                obs_tolerance_bps, shelter_min_slots, observe_min_valid_slots, reentry_allowance_bps, reentry_slots,
                backoff_mult, max_shelter_slots, max_shelters_then_silent, silent_elected, ratchet, disclosure_hash)

  // 239 bytes with both lists empty, 68 per source and 8 per ratchet row.
  static CodecResult<MandateV2> read_fields(wire::Reader& r);
  void write_fields(wire::Writer& w) const;
  // Charges the encoded width to `budget` and adds it to `count`; refuses when the budget
  // cannot hold it (the mandate digest runs this alone under 262,144 bytes).
  SizeResult count_size(std::size_t& budget, std::size_t& count) const;
  // BLAKE3 over "tesmir-native-reference-mandate-v2", one zero byte and the canonical bytes:
  // the mandate hash the RPC views report.
  Result<Bytes32> digest() const;
};

// ---------------------------------------------------------------------------------------
// The execution terms

TESMIR_ENUM(DeedPayAs, Held, Denom)
TESMIR_ENUM(LtcNetwork, Mainnet, Testnet)

using EvmAddress = Bytes20;

struct CustodyIdentities {
  std::string vault_profile;
  Bytes executor_ltc_pubkey;  // any length as far as the codec is concerned
  Bytes watcher_ltc_pubkey;
  EvmAddress executor_evm{};
  EvmAddress watcher_evm{};
  EvmAddress desk_evm{};
  EvmAddress usdc{};
  EvmAddress claim{};
  EvmAddress deed_vault_factory{};
  TESMIR_FIELDS(CustodyIdentities, vault_profile, executor_ltc_pubkey, watcher_ltc_pubkey, executor_evm, watcher_evm,
                desk_evm, usdc, claim, deed_vault_factory)
  static CodecResult<CustodyIdentities> read_fields(wire::Reader& r);
};

// The traded pair's two codes.
struct Orientation {
  std::string base;
  std::string quote;
  TESMIR_FIELDS(Orientation, base, quote)
  static CodecResult<Orientation> read_fields(wire::Reader& r);
};

struct ExecutionTerms {
  AccountId executor{};
  AccountId watcher{};
  std::vector<AccountId> attestors;
  std::uint8_t attestor_threshold = 0;
  DeedPayAs pay_as = DeedPayAs::Held;
  std::uint8_t denom_decimals = 0;
  std::uint8_t asset_decimals = 0;
  u128 reference_corpus = 0;
  std::uint32_t max_spread_bps = 0;
  Bytes32 receiver_keys{};  // pins the receiver's descriptor record; all zero names none
  std::optional<std::string> beneficiary_tag;
  LtcNetwork ltc_network = LtcNetwork::Mainnet;
  std::uint64_t evm_chain_id = 0;
  CustodyIdentities custody;
  std::uint16_t evidence_profile = 0;
  std::uint32_t corpus_min_confirmations = 0;
  std::uint64_t corpus_window_secs = 0;
  std::uint64_t close_budget_secs = 0;
  std::uint32_t max_buy_attempts_per_30d = 0;
  Orientation orientation;
  std::uint32_t close_allowance_bps = 0;
  u128 min_trade_denom = 0;
  u128 min_trade_asset = 0;
  std::uint64_t close_window_secs = 0;
  TESMIR_FIELDS(ExecutionTerms, executor, watcher, attestors, attestor_threshold, pay_as, denom_decimals,
                asset_decimals, reference_corpus, max_spread_bps, receiver_keys, beneficiary_tag, ltc_network,
                evm_chain_id, custody, evidence_profile, corpus_min_confirmations, corpus_window_secs,
                close_budget_secs, max_buy_attempts_per_30d, orientation, close_allowance_bps, min_trade_denom,
                min_trade_asset, close_window_secs)

  // 374 bytes with no attestors, no tag and every text and key empty.
  static CodecResult<ExecutionTerms> read_seq(wire::Reader& r);
  void write_fields(wire::Writer& w) const;
  SizeResult count_size(std::size_t& budget, std::size_t& count) const;
};

// ---------------------------------------------------------------------------------------
// The deed state

TESMIR_ENUM(ShellState, Operating, Sheltered, Observing, ReEntering, Silent, Unevaluated)
TESMIR_ENUM(CorpusStatus, Awaiting, Confirming, Funded, PartiallyFunded, Unfunded)

// The foreign-chain assets attached to the deed.
struct CorpusState {
  CorpusStatus status = CorpusStatus::Awaiting;
  std::int64_t deadline = 0;
  std::optional<Bytes32> custody_descriptor;
  u128 attached = 0;
  u128 investable = 0;
  u128 excess = 0;
  u128 suspended = 0;
  std::uint32_t receipts = 0;
  TESMIR_FIELDS(CorpusState, status, deadline, custody_descriptor, attached, investable, excess, suspended, receipts)
};

// One per mandate source, in the same order; at funding the source's current health
// sequence and false.
struct SourceHealth {
  std::uint64_t health_seq = 0;
  bool flag = false;
  TESMIR_FIELDS(SourceHealth, health_seq, flag)
};

struct FillEntry {
  std::uint64_t slot = 0;
  std::int64_t chain_time = 0;
  std::uint32_t moved_bps = 0;
  TESMIR_FIELDS(FillEntry, slot, chain_time, moved_bps)
};

// Intent: the trade intent; CloseIntent: the close.
TESMIR_ENUM(IntentKind, Intent, CloseIntent)

// Names the intent record kept under the deed's ids, the slot and the kind.
struct OpenIntent {
  IntentKind kind = IntentKind::Intent;
  std::uint64_t slot = 0;
  TESMIR_FIELDS(OpenIntent, kind, slot)
};

struct DeedStateM4 {
  Bytes32 intent_id{};  // the posted intent the funding named
  std::uint64_t bound_at = 0;
  MandateV2 mandate;
  ExecutionTerms terms;
  std::uint64_t max_horizon_secs = 0;  // in force when the deed was funded
  Bytes32 receiving_record{};          // the beneficiary's receiving-keys record pinned at funding
  std::uint64_t receiving_keys_seq = 0;
  CorpusState corpus;
  ShellState shell = ShellState::Operating;
  std::uint32_t shelters = 0;
  std::uint32_t cur_shelter_min = 0;
  std::uint64_t state_since_slot = 0;
  std::uint32_t observing_count = 0;
  std::uint64_t observing_last = 0;
  std::uint64_t origin_slot = 0;
  std::uint64_t next_slot = 0;  // views report last_slot as this minus one, never below 0
  std::vector<SourceHealth> source_health;
  u128 reference_cash = 0;
  u128 reference_qty = 0;
  u128 reference_receivable_denom = 0;
  u128 reference_receivable_qty = 0;
  u128 reference_fees_denom = 0;
  u128 reference_fees_qty = 0;
  u128 reference_delivered_denom = 0;
  u128 reference_delivered_qty = 0;
  u128 reference_peak_value = 0;
  std::optional<u128> reference_value;
  std::optional<std::uint64_t> reference_value_slot;
  std::optional<i128> reference_valuation_price;  // signed
  std::uint32_t reference_drawdown_bps = 0;
  std::uint8_t ratchet_tier = 0;  // 0: no ratchet row in force; n: row n-1
  std::vector<FillEntry> fills_30d;
  std::vector<FillEntry> attempts_30d;
  std::optional<std::uint64_t> last_fill_slot;  // set with `open_intent` when a trade is admitted
  std::optional<OpenIntent> open_intent;
  bool close_attempted = false;
  std::uint32_t settled_count = 0;
  std::uint32_t refunded_count = 0;
  std::uint32_t loss_count = 0;
  std::uint32_t lapsed_count = 0;
  std::uint32_t swept_count = 0;
  std::uint32_t deliveries = 0;
  TESMIR_FIELDS(DeedStateM4, intent_id, bound_at, mandate, terms, max_horizon_secs, receiving_record,
                receiving_keys_seq, corpus, shell, shelters, cur_shelter_min, state_since_slot, observing_count,
                observing_last, origin_slot, next_slot, source_health, reference_cash, reference_qty,
                reference_receivable_denom, reference_receivable_qty, reference_fees_denom, reference_fees_qty,
                reference_delivered_denom, reference_delivered_qty, reference_peak_value, reference_value,
                reference_value_slot, reference_valuation_price, reference_drawdown_bps, ratchet_tier, fills_30d,
                attempts_30d, last_fill_slot, open_intent, close_attempted, settled_count, refunded_count, loss_count,
                lapsed_count, swept_count, deliveries)
};

inline constexpr std::uint16_t kDeedStateVersion = 4;
inline constexpr std::uint8_t kDeedStateKind = 2;
inline constexpr std::size_t kDeedStateHeader = 3;
// The whole stored value stays within 256 KiB.
inline constexpr std::size_t kDeedStateMaxValue = 262'144;
inline constexpr std::size_t kDeedStateBodyBudget = kDeedStateMaxValue - kDeedStateHeader;
// Every message of the strategy's stored records begins so.
inline constexpr std::string_view kDeedStatePrefix = "native reference M4 state: ";

// Header and body in one buffer of the exact size; a body above the budget is refused with
// "native reference M4 state: encoding: the size limit has been reached".
Result<Bytes> encode_deed_state_m4(const DeedStateM4& s);
// Refusals (storage errors): a decode failure ("...decoding: " and the frame's text, trailing
// bytes included), a wrong version or kind, or stored bytes that are not what the encoder
// writes for the decoded record ("...record version, kind or canonical encoding mismatch").
Result<DeedStateM4> decode_deed_state_m4(std::span<const std::uint8_t> value);

// The loaders' check that a state belongs to the chain named in its key (the mandate's
// chain domain); refused with "native reference M4 state: deed state chain mismatch".
Result<void> check_deed_chain(const DeedStateM4& s, const Bytes32& chain_id);

// "native_reference_m4:deed:" + hex(chain domain) + ":" + hex(deed id).
std::string deed_state_m4_key(const Bytes32& chain_domain, const Bytes32& deed_id);

}  // namespace tesmir::records

// Compiled once, in deed_state.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::DeedStateM4)
TESMIR_WIRE_EXTERN(::tesmir::records::MandateV2)
TESMIR_WIRE_EXTERN(::tesmir::records::ExecutionTerms)
