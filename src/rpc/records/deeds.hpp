/*
 * Declares plain value types for the deed reads to fill and hand to the JSON codec; nothing here
 * computes or checks a value, so whoever fills a record keeps its members consistent.
 * TESMIR_FIELDS lists the members in the order they are written, TESMIR_JSON_QUOTED the numbers
 * that become text, TESMIR_JSON_OMIT_ABSENT the optional members that vanish when empty. Small
 * records are held by value in larger ones and so come first: marks, corpus, operations and fills
 * end up inside the full deed view at the end. A new member needs its declaration and its place in
 * the list.
 */
#pragma once
// The answers of the deed reads: native reference deeds (their view, fills, operations,
// deliveries and corpus receipts), funding intents, the deed limits, native QV cash deeds and
// the investment portfolio. Each record is written member by member in its declared order,
// every member always present (an absent one as null) unless it is marked left out; amounts
// are decimal text, ids and keys lower-case hexadecimal, accounts Base58, EVM addresses "0x"
// and 40 hexadecimal digits. A json::Value member (a mandate or terms view, a destination, an
// outcome, an amount that is a number or a text) is written as built, its objects' members in
// ascending byte order of their names.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/json/value.hpp"
#include "core/types.hpp"
#include "rpc/records/signals.hpp"

namespace tesmir::rpc {

// ---- deliveries and corpus receipts

struct RpcDeliveryInput {
  // Both members are needed to name one transaction output, since a transaction can have several:
  // the same txid with vout 0 and with vout 1 gives two different inputs.
  json::Hex32 txid;
  std::uint32_t vout = 0;
  TESMIR_FIELDS(RpcDeliveryInput, txid, vout)
};

struct RpcDelivery {
  json::Hex32 deed;
  AccountId account;
  bool by_receiver = false;
  std::uint32_t seq = 0;
  std::string asset;        // "denom" or "holdable"
  std::string ltc_network;  // "mainnet" or "testnet"
  std::uint64_t evm_chain_id = 0;
  json::Hex32 descriptor;
  std::vector<RpcDeliveryInput> inputs;
  // A u128 is quoted because many JSON readers hold numbers as doubles, which are exact for whole
  // numbers only up to 2^53 (9007199254740992). The nonce, the chain id and the times of this
  // record are not in the quoted list and go out as plain numbers.
  u128 amount = 0;
  // A reader tells the three shapes apart by which member the object has. The type accepts any
  // JSON value, so keeping to one of them is up to the code that builds it.
  json::Value destination;  // {"own_line":true}, {"script":hex} or {"evm_address":"0x..."}
  u128 fee_ceiling = 0;
  std::uint64_t nonce = 0;
  std::int64_t expiry = 0;
  json::Hex32 tx_id;
  std::int64_t recorded_at = 0;
  // Empty is written as null, so the key is present before there is an outcome too. Leave it empty
  // in that case: an empty object stored here would count as a value.
  std::optional<json::Value> outcome;
  TESMIR_FIELDS(RpcDelivery, deed, account, by_receiver, seq, asset, ltc_network, evm_chain_id, descriptor, inputs,
                amount, destination, fee_ceiling, nonce, expiry, tx_id, recorded_at, outcome)
  TESMIR_JSON_QUOTED(amount, fee_ceiling)
};

// Written with its members in ascending name order, as the answer's generic objects are.
struct RpcCorpusOutput {
  // The order amount, txid, vout is at once the declaration order and the byte order of the names
  // (a, t, v). A new member has to go where its name sorts: `script` would belong between amount
  // and txid, not at the end. This amount is not quoted, so 250 is written as 250 and not as
  // "250".
  std::uint64_t amount = 0;
  json::Hex32 txid;
  std::uint32_t vout = 0;
  TESMIR_FIELDS(RpcCorpusOutput, amount, txid, vout)
};

struct RpcCorpusReceipt {
  std::uint32_t seq = 0;
  std::string stage;
  std::string network;
  json::Hex32 custody_descriptor;
  std::vector<RpcCorpusOutput> outputs;
  std::uint32_t confirmations = 0;
  std::uint16_t evidence_profile = 0;
  json::Hex32 evidence;
  std::string effect;
  // Being a string already, it needs no quoted list, but the filler must format the digits itself.
  // The default is empty text, so a sighting needs its "0" set explicitly.
  std::string amount;  // decimal text, "0" for a sighting
  json::Hex32 tx_id;
  std::int64_t recorded_at = 0;
  std::vector<AccountId> signers;
  std::vector<AccountId> attestors;
  TESMIR_FIELDS(RpcCorpusReceipt, seq, stage, network, custody_descriptor, outputs, confirmations, evidence_profile,
                evidence, effect, amount, tx_id, recorded_at, signers, attestors)
};

// ---- funding intents

struct RpcFundingIntent {
  json::Hex32 id;
  std::int64_t posted_at = 0;
  json::Hex32 intent_hash;
  // The mandate and the terms go out as trees built elsewhere. The hashes beside them are carried
  // values, not computed here from these trees, so changing the shape of a view leaves the hashes
  // shown as they were.
  json::Value mandate;
  json::Hex32 mandate_hash;
  json::Value terms;
  u128 principal_velkins = 0;
  u128 initial_fee_reserve_velkins = 0;
  // Null says that there is no funded deed. A default-made Hex32 in its place would be written out
  // as if it were an id.
  std::optional<json::Hex32> funded_deed;
  TESMIR_FIELDS(RpcFundingIntent, id, posted_at, intent_hash, mandate, mandate_hash, terms, principal_velkins,
                initial_fee_reserve_velkins, funded_deed)
  TESMIR_JSON_QUOTED(principal_velkins, initial_fee_reserve_velkins)
};

// Carries the parties and the maturity as direct members, where RpcFundingIntent has the mandate
// and terms trees with their hashes, and it has no fee reserve. The shared members keep the same
// names and types, so a change to one of them usually concerns both records.
struct RpcPlainFundingIntent {
  json::Hex32 id;
  std::int64_t posted_at = 0;
  AccountId grantor;
  AccountId beneficiary;
  std::int64_t maturity = 0;
  u128 principal_velkins = 0;
  std::optional<json::Hex32> funded_deed;
  TESMIR_FIELDS(RpcPlainFundingIntent, id, posted_at, grantor, beneficiary, maturity, principal_velkins, funded_deed)
  TESMIR_JSON_QUOTED(principal_velkins)
};

// ---- deed limits

struct RpcDeedLimits {
  std::int64_t chain_time = 0;
  std::uint64_t deed_max_horizon_secs = 0;
  std::string deed_max_horizon_source;  // "governed" or "default"
  // Null and 0 differ for a reader: null means no floor is given, 0 would be a floor of zero
  // seconds.
  std::optional<std::uint64_t> deed_max_horizon_floor_secs;
  // Two separate flags, neither derived from the other here: the pair false, true can be expressed
  // as well as true, true, so both have to be filled.
  bool deed_shell_gate_open = false;
  bool deed_shell_ever_activated = false;
  u128 signal_publisher_deposit_velkins = 0;
  u128 fill_fee_base_velkins = 0;
  std::uint64_t fee_halving_years = 0;
  std::uint64_t fee_receipts_base = 0;
  std::uint32_t fee_halvings_to_zero = 0;
  std::uint64_t max_catchup_slots = 0;
  std::int64_t grace_secs = 0;
  std::uint64_t max_close_window_secs = 0;
  std::uint64_t max_attestors = 0;
  TESMIR_FIELDS(RpcDeedLimits, chain_time, deed_max_horizon_secs, deed_max_horizon_source, deed_max_horizon_floor_secs,
                deed_shell_gate_open, deed_shell_ever_activated, signal_publisher_deposit_velkins,
                fill_fee_base_velkins, fee_halving_years, fee_receipts_base, fee_halvings_to_zero, max_catchup_slots,
                grace_secs, max_close_window_secs, max_attestors)
  TESMIR_JSON_QUOTED(signal_publisher_deposit_velkins, fill_fee_base_velkins)
};

// ---- native QV cash deeds

struct RpcFundingClock {
  json::Hex32 history_reference;
  json::Hex32 halt_ledger_commitment;
  // Both members are quoted although they fit in 64 bits, unlike `chain_time` in RpcDeedLimits:
  // 1700000000 is written here as "1700000000". A reader has to parse text for these two, while
  // `is_halted` stays a plain boolean.
  std::int64_t wall_unix = 0;
  std::int64_t active_seconds = 0;
  bool is_halted = false;
  TESMIR_FIELDS(RpcFundingClock, history_reference, halt_ledger_commitment, wall_unix, active_seconds, is_halted)
  TESMIR_JSON_QUOTED(wall_unix, active_seconds)
};

struct RpcFundingProvenance {
  std::uint16_t clock_policy_version = 0;
  json::Hex32 protected_record_id;
  json::Hex32 original_execution_id;
  json::Hex32 original_intent;
  // This clock and `processing_clock` have the same type and become nested objects with the same
  // member names. Swapping them would still compile and give well-formed JSON, so take care which
  // reading goes where.
  RpcFundingClock creation_clock;
  std::int64_t cancel_until_active = 0;
  RpcFundingClock processing_clock;
  TESMIR_FIELDS(RpcFundingProvenance, clock_policy_version, protected_record_id, original_execution_id,
                original_intent, creation_clock, cancel_until_active, processing_clock)
  TESMIR_JSON_QUOTED(cancel_until_active)
};

// Form 1 carries `funding_bound_at_unix`, form 2 the other two members in its place; the
// members a form does not carry are left out, and `snapshot_hex` is last in both.
struct RpcNativeQvDeed {
  // Starts at 1, so code that fills a later form has to set the version itself; filling the other
  // form's optional members does not change it.
  std::uint16_t format_version = 1;
  std::uint16_t snapshot_format_version = 1;
  json::Hex32 chain_domain;
  json::Hex32 deed_id;
  // The revision is quoted, while the two format versions above are plain numbers.
  std::uint64_t revision = 0;
  json::Hex32 digest;
  std::string cash_state;  // "funded" or "redeemed"
  AccountId grantor;
  AccountId beneficiary;
  std::int64_t maturity_unix = 0;
  json::Hex32 policy_commitment;
  // The cash amounts are independent members, and no sum or difference between them is checked
  // here. They have to come from the same revision of the deed to make sense together.
  u128 original_principal_velkins = 0;
  u128 principal_cash_velkins = 0;
  u128 realized_cash_velkins = 0;
  u128 reserve_velkins = 0;
  json::Hex32 funding_execution_id;
  std::int64_t funded_at_unix = 0;
  // Leaving the optional empty is what removes the key, so the filler chooses the form by what it
  // sets, and nothing here stops it from setting members of both. When set to 1700000000 it is
  // written as "1700000000"; when empty, neither the key nor a null appears.
  std::optional<std::int64_t> funding_bound_at_unix;
  // A value of false is present and is written as false; only the empty optional is left out. Form
  // 2 must therefore store false explicitly, or the reader would find no key at all.
  std::optional<bool> protected_funding_admission_available;
  std::optional<RpcFundingProvenance> funding_provenance;
  // A new member has to be declared and listed before this one to keep the snapshot last. HexBytes
  // takes a value of varying length, unlike the Hex32 members above.
  json::HexBytes snapshot_hex;
  TESMIR_FIELDS(RpcNativeQvDeed, format_version, snapshot_format_version, chain_domain, deed_id, revision, digest,
                cash_state, grantor, beneficiary, maturity_unix, policy_commitment, original_principal_velkins,
                principal_cash_velkins, realized_cash_velkins, reserve_velkins, funding_execution_id, funded_at_unix,
                funding_bound_at_unix, protected_funding_admission_available, funding_provenance, snapshot_hex)
  TESMIR_JSON_QUOTED(revision, maturity_unix, original_principal_velkins, principal_cash_velkins,
                     realized_cash_velkins, reserve_velkins, funded_at_unix, funding_bound_at_unix)
  TESMIR_JSON_OMIT_ABSENT(funding_bound_at_unix, protected_funding_admission_available, funding_provenance)
};

// ---- investment portfolio

struct RpcInvestmentPortfolio {
  std::uint16_t format_version = 1;
  json::Hex32 chain_domain;
  json::Hex32 book_id;
  std::uint64_t revision = 0;
  json::Hex32 digest;
  // A reader has to parse twice, first the answer and then this text. A snapshot of {"a":1}
  // appears in the answer as "{\"a\":1}", its quotation marks escaped, and stays one string rather
  // than a nested object.
  std::string snapshot_json;  // the snapshot's compact JSON, carried as one text
  std::optional<json::Hex32> last_execution_id;
  TESMIR_FIELDS(RpcInvestmentPortfolio, format_version, chain_domain, book_id, revision, digest, snapshot_json,
                last_execution_id)
  TESMIR_JSON_QUOTED(revision)
};

// ---- native reference deeds: operations and fills

struct RpcCitedEntry {
  // Used both for a single price reference and for the lists of citations, so changing its members
  // alters the answers of operations and of fills at once.
  json::Hex32 entry;
  AccountId publisher;
  std::uint64_t slot = 0;
  TESMIR_FIELDS(RpcCitedEntry, entry, publisher, slot)
};

// Members an event does not carry are null.
struct RpcOperationEvent {
  json::Hex32 id;
  std::string kind;
  std::optional<std::string> leg;  // "out", "in", or null for an event that is no leg receipt
  json::Hex32 tx_id;
  std::int64_t recorded_at = 0;
  std::optional<json::Hex32> ltc_txid;
  // Optional because 0 is a valid output index: a plain 0 could not be told from an event without
  // an output.
  std::optional<std::uint32_t> ltc_vout;
  std::optional<json::Hex32> arbitrum_txid;
  std::optional<json::Hex32> evidence;
  // These amounts are both optional and quoted, which gives a reader three cases to keep apart:
  // null for an event that carries no such amount, "0" for a carried zero, and decimal text such
  // as "1500" otherwise.
  std::optional<u128> gross;
  std::optional<u128> fee;
  std::optional<u128> receivable;
  std::optional<u128> external_fees;
  std::optional<json::Hex32> cause;
  std::vector<AccountId> signers;
  std::vector<AccountId> attestors;
  // Unlike the amounts above, these two are not optional: an event whose filler does not set them
  // shows "0", not null.
  u128 reference_cash_after = 0;
  u128 reference_qty_after = 0;
  TESMIR_FIELDS(RpcOperationEvent, id, kind, leg, tx_id, recorded_at, ltc_txid, ltc_vout, arbitrum_txid, evidence,
                gross, fee, receivable, external_fees, cause, signers, attestors, reference_cash_after,
                reference_qty_after)
  TESMIR_JSON_QUOTED(gross, fee, receivable, external_fees, reference_cash_after, reference_qty_after)
};

struct RpcOperationHtlc {
  json::Hex32 intent_id;
  // RpcReferenceOperation::direction is "Buy" or "Sell" with a capital letter, so a plain text
  // comparison with this member never matches.
  std::string direction;  // the counterparty's side, lower case
  std::string htlc_profile;
  json::HexBytes counterparty_ltc_pubkey;
  std::string counterparty_evm;
  u128 ltc_amount = 0;
  u128 usdc_amount = 0;
  std::int64_t ltc_timelock = 0;
  std::int64_t usdc_timelock = 0;
  std::int64_t deadline = 0;
  TESMIR_FIELDS(RpcOperationHtlc, intent_id, direction, htlc_profile, counterparty_ltc_pubkey, counterparty_evm,
                ltc_amount, usdc_amount, ltc_timelock, usdc_timelock, deadline)
  TESMIR_JSON_QUOTED(ltc_amount, usdc_amount)
};

struct RpcReferenceOperation {
  json::Hex32 deed_id;
  json::Hex32 operation_id;
  std::string kind;  // "fill" or "maturity_close"
  std::uint64_t slot = 0;
  std::string direction;  // "Buy" or "Sell"
  AccountId counterparty;
  // The limit is that of an unsigned 64-bit number: 18446744073709551615 is written as a number,
  // 18446744073709551616 as the text "18446744073709551616". The code that builds the value makes
  // that choice, and for this reason the member is not in the quoted list. A reader must accept
  // both forms.
  json::Value amount_denom;  // a number below 2^64, else its decimal text
  json::Value amount_asset;
  json::Hex32 hashlock;
  std::int64_t swap_deadline = 0;
  std::uint32_t moved_bps = 0;
  std::uint32_t rsi_bps = 0;
  // Signed, while `price_bound` is unsigned, so check the sign before comparing the two. A
  // negative price keeps its minus sign in the decimal text.
  i128 price = 0;
  std::string status;
  std::optional<std::int64_t> authority_released_at;
  std::optional<json::Hex32> recovery_descriptor;
  std::optional<std::int64_t> broadcast_observed_at;
  std::optional<std::string> out_leg;
  std::optional<std::string> in_leg;
  u128 price_bound = 0;
  RpcCitedEntry price_ref;
  std::uint8_t price_scale = 0;
  std::uint32_t price_schema_rev = 0;
  std::vector<RpcOperationEvent> events;
  // Held by value and not optional, so its object is present in each operation, with default
  // members if nothing was filled in.
  RpcOperationHtlc htlc;
  u128 receivable_outstanding = 0;
  bool close = false;
  json::Hex32 tx_id;
  std::int64_t admitted_at = 0;
  i128 valuation_price = 0;
  std::vector<RpcCitedEntry> cited;
  std::vector<AccountId> signers;
  std::uint32_t k = 0;
  u128 fee_gross_velkins = 0;
  u128 fee_publishers_velkins = 0;
  u128 fee_pool_velkins = 0;
  // RpcFillEvent has the three other fee amounts but not this one, so the fee members of an
  // operation cannot be copied across one for one.
  u128 fee_permanence_velkins = 0;
  TESMIR_FIELDS(RpcReferenceOperation, deed_id, operation_id, kind, slot, direction, counterparty, amount_denom,
                amount_asset, hashlock, swap_deadline, moved_bps, rsi_bps, price, status, authority_released_at,
                recovery_descriptor, broadcast_observed_at, out_leg, in_leg, price_bound, price_ref, price_scale,
                price_schema_rev, events, htlc, receivable_outstanding, close, tx_id, admitted_at, valuation_price,
                cited, signers, k, fee_gross_velkins, fee_publishers_velkins, fee_pool_velkins,
                fee_permanence_velkins)
  TESMIR_JSON_QUOTED(price, price_bound, receivable_outstanding, valuation_price, fee_gross_velkins,
                     fee_publishers_velkins, fee_pool_velkins, fee_permanence_velkins)
};

struct RpcFillEvent {
  std::uint64_t slot = 0;
  std::int64_t chain_time = 0;
  json::Hex32 tx_id;
  // Has the same type as `tx_id` just above, so the compiler does not notice if the two are
  // swapped.
  json::Hex32 intent_tx_id;
  std::string kind;
  std::string direction;
  std::uint32_t rsi_bps = 0;
  i128 price = 0;
  std::uint32_t moved_bps = 0;
  std::uint32_t invested_after_bps = 0;
  std::vector<RpcCitedEntry> cited;
  std::uint32_t k = 0;
  u128 fee_gross_velkins = 0;
  u128 fee_publishers_velkins = 0;
  u128 fee_pool_velkins = 0;
  // Quoted at any size, whereas RpcReferenceOperation writes the amounts of the same names as
  // numbers below 2^64. An amount of 500 is "500" here and 500 there.
  u128 amount_denom = 0;
  u128 amount_asset = 0;
  u128 amount_out = 0;
  u128 amount_in = 0;
  u128 fee_out = 0;
  u128 fee_in = 0;
  u128 receivable = 0;
  u128 net_in = 0;
  u128 price_bound = 0;
  json::Hex32 ltc_txid;
  // Not optional here, unlike in RpcOperationEvent: an unset index is written as 0, which also
  // names a transaction's first output, so the filler must set it together with `ltc_txid`.
  std::uint32_t ltc_vout = 0;
  json::Hex32 arbitrum_txid;
  std::vector<AccountId> signers;
  std::vector<AccountId> attestors;
  u128 reference_cash_after = 0;
  u128 reference_qty_after = 0;
  TESMIR_FIELDS(RpcFillEvent, slot, chain_time, tx_id, intent_tx_id, kind, direction, rsi_bps, price, moved_bps,
                invested_after_bps, cited, k, fee_gross_velkins, fee_publishers_velkins, fee_pool_velkins, amount_denom,
                amount_asset, amount_out, amount_in, fee_out, fee_in, receivable, net_in, price_bound, ltc_txid,
                ltc_vout, arbitrum_txid, signers, attestors, reference_cash_after, reference_qty_after)
  TESMIR_JSON_QUOTED(price, fee_gross_velkins, fee_publishers_velkins, fee_pool_velkins, amount_denom, amount_asset,
                     amount_out, amount_in, fee_out, fee_in, receivable, net_in, price_bound, reference_cash_after,
                     reference_qty_after)
};

struct RpcReferenceDeedFills {
  std::string label;
  json::Hex32 deed_id;
  // Both bounds are plain members here, so a range is always stated; RpcReferenceDeedV2 keeps its
  // bounds optional and can write null.
  std::uint64_t from_slot = 0;
  std::uint64_t to_slot = 0;
  std::vector<RpcFillEvent> fill_events;
  std::vector<RpcReferenceOperation> intent_events;
  TESMIR_FIELDS(RpcReferenceDeedFills, label, deed_id, from_slot, to_slot, fill_events, intent_events)
};

// ---- native reference deeds: the deed view

struct RpcFillMark {
  // One mark type serves both `fills_30d` and `attempts_30d` in the deed state. Nothing in a mark
  // says which list it came from, so the two must be kept apart by the filler.
  std::uint64_t slot = 0;
  std::int64_t chain_time = 0;
  std::uint32_t moved_bps = 0;
  TESMIR_FIELDS(RpcFillMark, slot, chain_time, moved_bps)
};

struct RpcDeedCorpus {
  std::string status;
  std::int64_t deadline = 0;
  std::optional<json::Hex32> custody_descriptor;
  u128 attached = 0;
  u128 investable = 0;
  u128 excess = 0;
  u128 suspended = 0;
  // Stored, not derived: the filler must set it again whenever the status or `suspended` changes.
  // With suspended at 5 it has to be false, even if `investable` is above zero.
  bool tradable = false;  // funded (wholly or partly) and nothing suspended
  std::uint32_t receipts = 0;
  TESMIR_FIELDS(RpcDeedCorpus, status, deadline, custody_descriptor, attached, investable, excess, suspended, tradable,
                receipts)
  TESMIR_JSON_QUOTED(attached, investable, excess, suspended)
};

struct RpcReferenceDeedState {
  std::string shell;
  std::uint32_t shelters = 0;
  std::uint32_t cur_shelter_min = 0;
  std::uint64_t state_since_slot = 0;
  std::uint32_t observing_count = 0;
  std::uint64_t observing_last = 0;
  std::uint64_t origin_slot = 0;
  std::uint64_t last_slot = 0;
  std::optional<std::uint64_t> last_fill_slot;
  std::optional<std::uint64_t> last_valuation_slot;
  std::uint8_t ratchet_tier = 0;
  // The list is written as given; the record neither drops old marks nor sorts them, so the window
  // is applied by whoever fills it.
  std::vector<RpcFillMark> fills_30d;
  std::uint32_t reference_invested_bps = 0;
  std::uint32_t reference_allowance_bps = 0;
  u128 reference_allowance_denom = 0;
  u128 reference_cash = 0;
  u128 reference_qty = 0;
  u128 reference_peak_value = 0;
  // The value, its slot and its price are three separate optionals, and nothing here ties them
  // together. Fill or clear them as a group, or a reader sees a value without its slot or price.
  std::optional<u128> reference_value;
  std::optional<std::uint64_t> reference_value_slot;
  std::optional<i128> reference_valuation_price;
  std::uint32_t reference_drawdown_bps = 0;
  u128 reference_receivable_denom = 0;
  u128 reference_receivable_qty = 0;
  u128 reference_fees_denom = 0;
  u128 reference_fees_qty = 0;
  u128 reference_delivered_denom = 0;
  u128 reference_delivered_qty = 0;
  std::vector<RpcFillMark> attempts_30d;
  std::uint32_t settled_count = 0;
  std::uint32_t refunded_count = 0;
  std::uint32_t loss_count = 0;
  std::uint32_t lapsed_count = 0;
  std::uint32_t swept_count = 0;
  u128 reference_exposure_cap_denom = 0;
  u128 reference_close_cap_denom = 0;
  bool close_attempted = false;
  std::uint32_t deliveries = 0;
  RpcDeedCorpus corpus;
  TESMIR_FIELDS(RpcReferenceDeedState, shell, shelters, cur_shelter_min, state_since_slot, observing_count,
                observing_last, origin_slot, last_slot, last_fill_slot, last_valuation_slot, ratchet_tier, fills_30d,
                reference_invested_bps, reference_allowance_bps, reference_allowance_denom, reference_cash,
                reference_qty, reference_peak_value, reference_value, reference_value_slot, reference_valuation_price,
                reference_drawdown_bps, reference_receivable_denom, reference_receivable_qty, reference_fees_denom,
                reference_fees_qty, reference_delivered_denom, reference_delivered_qty, attempts_30d, settled_count,
                refunded_count, loss_count, lapsed_count, swept_count, reference_exposure_cap_denom,
                reference_close_cap_denom, close_attempted, deliveries, corpus)
  TESMIR_JSON_QUOTED(reference_allowance_denom, reference_cash, reference_qty, reference_peak_value, reference_value,
                     reference_valuation_price, reference_receivable_denom, reference_receivable_qty,
                     reference_fees_denom, reference_fees_qty, reference_delivered_denom, reference_delivered_qty,
                     reference_exposure_cap_denom, reference_close_cap_denom)
};

struct RpcReferenceProjection {
  std::uint64_t latest_final_slot = 0;
  bool caught_up = false;
  std::uint64_t evaluated_slots = 0;
  // From here several members repeat names of RpcReferenceDeedState, so a reader can set the
  // projected values beside the stored ones. The order differs, with `observing_count` ahead of
  // `shelters` here, so the field list cannot be copied from there.
  std::string shell;
  std::uint32_t observing_count = 0;
  std::uint32_t shelters = 0;
  std::uint32_t cur_shelter_min = 0;
  std::uint64_t state_since_slot = 0;
  std::uint8_t ratchet_tier = 0;
  std::uint32_t reference_allowance_bps = 0;
  std::optional<u128> reference_value;
  std::uint32_t reference_drawdown_bps = 0;
  std::optional<std::string> pending_disruption;
  bool outcome_unknown = false;
  std::string corpus_status;
  std::uint32_t k = 0;
  u128 fee_gross_velkins = 0;
  TESMIR_FIELDS(RpcReferenceProjection, latest_final_slot, caught_up, evaluated_slots, shell, observing_count,
                shelters, cur_shelter_min, state_since_slot, ratchet_tier, reference_allowance_bps, reference_value,
                reference_drawdown_bps, pending_disruption, outcome_unknown, corpus_status, k, fee_gross_velkins)
  TESMIR_JSON_QUOTED(reference_value, fee_gross_velkins)
};

struct RpcDeedRecovery {
  json::Hex32 deed_id;
  std::string network;  // "ltc-mainnet" or "ltc-testnet"
  std::string vault_profile;
  json::HexBytes executor_ltc_pubkey;
  json::HexBytes watcher_ltc_pubkey;
  // A missing receiver key is null, as is a missing `receiver_evm`. The two are independent
  // optionals, so one can be null while the other is set.
  std::optional<json::HexBytes> receiver_ltc_pubkey;
  json::Hex32 receiving_record;
  std::int64_t maturity = 0;
  std::int64_t grace_seconds = 0;
  std::uint64_t evm_chain_id = 0;
  std::string executor_evm;
  std::string watcher_evm;
  std::string desk_evm;
  std::optional<std::string> receiver_evm;
  std::string usdc;
  std::string claim;
  std::string deed_vault_factory;
  std::string pay_as;  // "LTC" or "HELD"
  std::uint64_t close_window = 0;
  TESMIR_FIELDS(RpcDeedRecovery, deed_id, network, vault_profile, executor_ltc_pubkey, watcher_ltc_pubkey,
                receiver_ltc_pubkey, receiving_record, maturity, grace_seconds, evm_chain_id, executor_evm,
                watcher_evm, desk_evm, receiver_evm, usdc, claim, deed_vault_factory, pay_as, close_window)
};

struct RpcReferenceDeedV2 {
  std::string label;
  json::Hex32 deed_id;
  json::Hex32 chain_domain;
  std::int64_t chain_time = 0;
  std::int64_t maturity = 0;
  // Kept beside `chain_time` and `maturity` rather than computed from them when written, so it has
  // to be decided with the same chain time that is stored here.
  bool matured = false;
  std::int64_t bound_at = 0;
  json::Hex32 intent_id;
  AccountId grantor;
  AccountId beneficiary;
  json::Value mandate;
  json::Hex32 mandate_hash;
  json::Value terms;
  std::string pay_as;
  // Empty entries are kept as nulls so that each scale stays at its position: {2, empty, 6}
  // becomes [2,null,6]. Dropping the empty one would move 6 to the second place.
  std::vector<std::optional<std::uint8_t>> source_scales;
  RpcReferenceDeedState state;
  u128 fee_reserve_velkins = 0;
  // Neither this nor `projected_refusal` excludes the other by type; each is written as null when
  // empty.
  std::optional<RpcReferenceProjection> projected;
  std::optional<std::string> projected_refusal;
  // Holds a whole operation object or null, whereas `intent_id` above is only an id and is always
  // present.
  std::optional<RpcReferenceOperation> intent;
  std::vector<RpcFillEvent> fill_events;
  std::optional<std::uint64_t> fill_events_from_slot;
  std::optional<std::uint64_t> fill_events_to_slot;
  std::optional<RpcReceivingKeys> receiver_keys;
  // `state` has a member of the same name. They are two separate counts in the answer, so code
  // that changes one must also look at the other.
  std::uint32_t deliveries = 0;
  std::string reference_note;
  RpcDeedRecovery recovery;
  TESMIR_FIELDS(RpcReferenceDeedV2, label, deed_id, chain_domain, chain_time, maturity, matured, bound_at, intent_id,
                grantor, beneficiary, mandate, mandate_hash, terms, pay_as, source_scales, state, fee_reserve_velkins,
                projected, projected_refusal, intent, fill_events, fill_events_from_slot, fill_events_to_slot,
                receiver_keys, deliveries, reference_note, recovery)
  TESMIR_JSON_QUOTED(fee_reserve_velkins)
};

}  // namespace tesmir::rpc
