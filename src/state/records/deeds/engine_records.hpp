#pragma once
// The native reference deed engine's stored records. Every one is kept in the meta tree behind
// the same three-byte envelope (version 4 as u16, then the kind byte) and its body through the
// one wire codec, and is accepted from storage only in the bytes its encoder writes: a stored
// value is decoded, its header checked, encoded again and compared, so two values never mean
// one record. A whole value, envelope included, stays within 262,144 bytes; an encoder that
// cannot fit the body refuses before it allocates.
//
// Kinds 4 (the deed horizon floor) and 10 (the shell activation latch) share the envelope but
// are the state database's own (state/stores/deeds/state_keys.hpp). Kind 2, the deed state, is
// in deed_state.hpp.
//
// Besides the records, the small types that commands and records share: a trade's direction,
// a cited sample, the swap terms, a party's approval and the facts receipts report.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/transaction_record.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// ---------------------------------------------------------------------------------------
// Envelope

enum class M4Kind : std::uint8_t {
  PostedIntent = 1,
  DeedState = 2,
  IntentRecord = 3,
  CorpusRecord = 5,
  DeliveryRecord = 6,
  OutpointClaim = 7,
  EvidenceMark = 8,
  PostedPlain = 9,
};

inline constexpr std::uint16_t kM4Version = 4;
inline constexpr std::size_t kM4Header = 3;
inline constexpr std::size_t kM4MaxValue = 262'144;
inline constexpr std::size_t kM4BodyBudget = kM4MaxValue - kM4Header;

// "native reference M4 state: " + stage + text, a storage error.
TesmirError m4_state_error(std::string_view stage, std::string_view text);
// The refusal of a value whose header or bytes are not what the encoder writes.
TesmirError m4_mismatch_error();

// The whole value: measured first against the body budget, then written into one buffer of
// exactly that size.
template <class T>
Result<Bytes> encode_m4_record(M4Kind kind, const T& body) {
  const std::size_t n = wire::encoded_size(body);
  if (n > kM4BodyBudget) return fail(m4_state_error("encoding: ", kSizeLimitText));
  Bytes out;
  wire::Writer w = wire::Writer::sized(out, kM4Header + n);
  w.le(kM4Version);
  w.byte(static_cast<std::uint8_t>(kind));
  wire::encode_into(w, body);
  w.finish();
  return out;
}

// The acceptance rule of every stored M4 value: a decoding fault (a value too short for its
// header included) is reported before the header is judged, so a damaged value always reads
// as damaged, never as a value of another kind.
template <class T>
Result<T> decode_m4_record(std::span<const std::uint8_t> value, M4Kind kind) {
  if (value.size() < kM4Header) return fail(m4_state_error("decoding: ", kEndOfFileText));
  const auto version = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
  const std::uint8_t stored_kind = value[2];
  auto body = decode_record_exact<T>(value.subspan(kM4Header));
  if (!body) return fail(m4_state_error("decoding: ", body.error().detail));
  if (version != kM4Version || stored_kind != static_cast<std::uint8_t>(kind)) return fail(m4_mismatch_error());
  auto again = encode_m4_record(kind, *body);
  if (!again) return fail(std::move(again.error()));
  if (again->size() != value.size() || !std::equal(again->begin(), again->end(), value.begin()))
    return fail(m4_mismatch_error());
  return std::move(*body);
}

// ---------------------------------------------------------------------------------------
// Markers

// Stored under an evidence key, only while that key is absent: its presence is what refuses
// a second use of the same evidence. `applied_by` names what used it (the receipt fact's
// digest, or the deed id for a delivery outcome). 35 bytes.
struct EvidenceMark {
  Bytes32 applied_by{};
  TESMIR_FIELDS(EvidenceMark, applied_by)
};
Bytes encode_evidence_mark(const Bytes32& applied_by);

// One per Litecoin output a deed's corpus attached, under its outpoint key. 36 bytes.
struct OutpointClaim {
  Bytes32 deed_id{};
  bool reorged = false;
  TESMIR_FIELDS(OutpointClaim, deed_id, reorged)
};
Bytes encode_outpoint_claim(const Bytes32& deed_id, bool reorged);

// ---------------------------------------------------------------------------------------
// Shared sub-records

TESMIR_ENUM(Direction, Buy, Sell)

// IntentKind (deed_state.hpp) names a trading operation with its slot: tag 0 `Intent` is a
// fill (also called `Fill`, "fill" in views), tag 1 `CloseIntent` the maturity close (also
// called `MaturityClose`, "maturity_close").
std::string_view intent_kind_label(IntentKind k);

// One signal sample named by its source and slot. 72 bytes.
struct CitedSample {
  Bytes32 entry{};
  AccountId publisher{};
  std::uint64_t slot = 0;
  TESMIR_FIELDS(CitedSample, entry, publisher, slot)
};

struct HtlcTerms {
  Bytes32 plan_id{};
  std::string htlc_profile;
  Bytes counterparty_ltc_pubkey;
  EvmAddress counterparty_evm{};
  std::int64_t ltc_timelock = 0;
  std::int64_t usdc_timelock = 0;
  TESMIR_FIELDS(HtlcTerms, plan_id, htlc_profile, counterparty_ltc_pubkey, counterparty_evm, ltc_timelock,
                usdc_timelock)
};

// A deed party's approval: the scheme and signatures in exactly their transaction encoding.
struct DeedApproval {
  AccountId account{};
  AuthScheme auth_scheme{};
  std::vector<TaggedSignature> signatures;
  TESMIR_FIELDS(DeedApproval, account, auth_scheme, signatures)
};

TESMIR_ENUM(LegOutcome, Paid, Returned, Recovered, Received, Collected, Failed)
std::string_view leg_outcome_label(LegOutcome o);
// Paid, Returned and Recovered report the outgoing leg; the others the incoming one.
inline bool leg_outcome_is_outgoing(LegOutcome o) { return static_cast<std::uint32_t>(o) <= 2; }

struct LegReceipt {
  LegOutcome outcome = LegOutcome::Paid;
  Bytes32 ltc_txid{};
  std::uint32_t ltc_vout = 0;
  Bytes32 arbitrum_txid{};
  Bytes32 evidence{};
  u128 gross = 0;
  u128 fee = 0;
  u128 receivable = 0;
  u128 external_fees = 0;
  std::optional<Bytes32> cause;  // an earlier fact of the same operation this one follows from
  TESMIR_FIELDS(LegReceipt, outcome, ltc_txid, ltc_vout, arbitrum_txid, evidence, gross, fee, receivable,
                external_fees, cause)
};

namespace leg_evidence {
struct AuthorityReleased {
  Bytes32 recovery_descriptor{};
  TESMIR_FIELDS(AuthorityReleased, recovery_descriptor)
};
struct BroadcastObserved {
  Bytes32 ltc_txid{};
  Bytes32 arbitrum_txid{};
  TESMIR_FIELDS(BroadcastObserved, ltc_txid, arbitrum_txid)
};
struct Expired {
  Bytes32 evidence{};
  TESMIR_FIELDS(Expired, evidence)
};
}  // namespace leg_evidence
// Tag 3 is `Leg`, one LegReceipt. 36, 68, 36, and 173 or 205 bytes.
using LegEvidence = std::variant<leg_evidence::AuthorityReleased, leg_evidence::BroadcastObserved,
                                 leg_evidence::Expired, LegReceipt>;
std::string_view leg_evidence_label(const LegEvidence& e);

// The signers that are custodians (executor or watcher), in signer order.
std::vector<AccountId> custodian_signers(std::span<const AccountId> signers, const AccountId& executor,
                                         const AccountId& watcher);

// ---------------------------------------------------------------------------------------
// Intent record (kind 3): one trading operation, created when admitted and rewritten by every
// receipt.

TESMIR_ENUM(IntentStatus, Unresolved, Settled, Returned, RealizedLoss, RecoveryTransfer, Lapsed)
std::string_view intent_status_label(IntentStatus s);

// The record fee charged when the operation opened. 68 bytes. Kept in a namespace of its own:
// the offers' tesmir::FeeSplit is named unqualified by records declared in this namespace, and a
// records::FeeSplit would take its place there.
namespace deeds {
struct FeeSplit {
  std::uint32_t k = 0;
  u128 fee_gross_velkins = 0;
  u128 fee_publishers_velkins = 0;
  u128 fee_pool_velkins = 0;
  u128 fee_permanence_velkins = 0;
  TESMIR_FIELDS(FeeSplit, k, fee_gross_velkins, fee_publishers_velkins, fee_pool_velkins, fee_permanence_velkins)
};
}  // namespace deeds

// One applied fact.
struct EventEntry {
  Bytes32 digest{};
  Bytes32 tx_id{};
  std::int64_t recorded_at = 0;
  LegEvidence fact;
  std::vector<AccountId> signers;
  std::vector<AccountId> attestors;
  u128 reference_cash_after = 0;
  u128 reference_qty_after = 0;
  TESMIR_FIELDS(EventEntry, digest, tx_id, recorded_at, fact, signers, attestors, reference_cash_after,
                reference_qty_after)
};

struct IntentRecord {
  IntentKind kind = IntentKind::Intent;
  std::uint64_t slot = 0;
  Bytes32 tx_id{};  // the opening transaction, also the operation's id
  std::int64_t admitted_at = 0;
  Direction direction = Direction::Buy;  // a close records Sell
  AccountId counterparty{};
  u128 amount_denom = 0;
  u128 amount_asset = 0;
  Bytes32 hashlock{};
  std::int64_t swap_deadline = 0;
  HtlcTerms htlc;
  i128 price = 0;
  CitedSample price_ref;
  std::uint8_t price_scale = 0;
  std::uint32_t price_schema_rev = 0;
  u128 price_bound = 0;
  i128 valuation_price = 0;
  std::uint32_t rsi_bps = 0;
  std::uint32_t moved_bps = 0;
  std::vector<CitedSample> cited;
  std::vector<AccountId> signers;
  deeds::FeeSplit fee;
  IntentStatus status = IntentStatus::Unresolved;
  std::optional<std::int64_t> authority_released_at;
  std::optional<Bytes32> recovery_descriptor;
  std::optional<std::int64_t> broadcast_observed_at;
  std::optional<LegOutcome> out_leg;
  std::optional<LegOutcome> in_leg;
  bool loss_reported = false;
  std::vector<EventEntry> events;
  u128 receivable_outstanding = 0;
  TESMIR_FIELDS(IntentRecord, kind, slot, tx_id, admitted_at, direction, counterparty, amount_denom, amount_asset,
                hashlock, swap_deadline, htlc, price, price_ref, price_scale, price_schema_rev, price_bound,
                valuation_price, rsi_bps, moved_bps, cited, signers, fee, status, authority_released_at,
                recovery_descriptor, broadcast_observed_at, out_leg, in_leg, loss_reported, events,
                receivable_outstanding)
};
Result<Bytes> encode_intent_record(const IntentRecord& r);

// ---------------------------------------------------------------------------------------
// Deliveries (kind 6)

TESMIR_ENUM(DeliveryAsset, Denom, Holdable)

struct LtcOutpoint {
  Bytes32 txid{};
  std::uint32_t vout = 0;
  TESMIR_FIELDS(LtcOutpoint, txid, vout)
};

namespace delivery_route {
struct ReceiverLine {
  TESMIR_FIELDS(ReceiverLine)
};
struct LitecoinScript {
  Bytes script;
  TESMIR_FIELDS(LitecoinScript, script)
};
struct Evm {
  EvmAddress address{};
  TESMIR_FIELDS(Evm, address)
};
}  // namespace delivery_route
using DeliveryRoute = std::variant<delivery_route::ReceiverLine, delivery_route::LitecoinScript, delivery_route::Evm>;

struct DeliveryOperation {
  DeliveryAsset asset = DeliveryAsset::Denom;
  LtcNetwork ltc_network = LtcNetwork::Mainnet;
  std::uint64_t evm_chain_id = 0;
  Bytes32 descriptor{};
  std::vector<LtcOutpoint> inputs;
  u128 amount = 0;
  DeliveryRoute destination;
  u128 fee_ceiling = 0;
  std::uint64_t nonce = 0;  // used once per deed
  std::int64_t expiry = 0;
  TESMIR_FIELDS(DeliveryOperation, asset, ltc_network, evm_chain_id, descriptor, inputs, amount, destination,
                fee_ceiling, nonce, expiry)
};

namespace delivery_outcome {
struct Delivered {
  Bytes32 txid{};
  std::uint32_t vout = 0;
  u128 amount = 0;
  u128 fee = 0;
  Bytes32 evidence{};
  TESMIR_FIELDS(Delivered, txid, vout, amount, fee, evidence)
};
struct Expired {
  TESMIR_FIELDS(Expired)
};
}  // namespace delivery_outcome
using DeliveryOutcome = std::variant<delivery_outcome::Delivered, delivery_outcome::Expired>;

struct DeliveryOutcomeRecord {
  DeliveryOutcome outcome;
  Bytes32 tx_id{};
  std::int64_t recorded_at = 0;
  std::vector<AccountId> signers;
  std::vector<AccountId> attestors;
  TESMIR_FIELDS(DeliveryOutcomeRecord, outcome, tx_id, recorded_at, signers, attestors)
};

struct DeliveryRecord {
  Bytes32 deed_id{};
  std::uint32_t seq = 0;
  DeliveryOperation operation;
  AccountId account{};  // the sender of the delivery
  bool by_receiver = false;
  Bytes32 tx_id{};
  std::int64_t recorded_at = 0;
  std::optional<DeliveryOutcomeRecord> outcome;  // rewritten once, by the receipt
  TESMIR_FIELDS(DeliveryRecord, deed_id, seq, operation, account, by_receiver, tx_id, recorded_at, outcome)
};
Result<Bytes> encode_delivery_record(const DeliveryRecord& r);

// ---------------------------------------------------------------------------------------
// Corpus receipts (kind 5)

TESMIR_ENUM(CorpusStage, Seen, Qualified, Reorged)

// 44 bytes: the index is written before the amount.
struct CorpusOutput {
  Bytes32 txid{};
  std::uint32_t vout = 0;
  std::uint64_t amount = 0;
  TESMIR_FIELDS(CorpusOutput, txid, vout, amount)
};

// 88 + 44 per output.
struct CorpusReceipt {
  std::uint16_t version = 0;
  CorpusStage stage = CorpusStage::Seen;
  LtcNetwork network = LtcNetwork::Mainnet;
  Bytes32 custody_descriptor{};
  std::vector<CorpusOutput> outputs;
  std::uint32_t confirmations = 0;
  std::uint16_t evidence_profile = 0;
  Bytes32 evidence{};
  TESMIR_FIELDS(CorpusReceipt, version, stage, network, custody_descriptor, outputs, confirmations,
                evidence_profile, evidence)
};

namespace corpus_effect {
struct Seen {
  TESMIR_FIELDS(Seen)
};
struct Attached {
  u128 amount = 0;
  TESMIR_FIELDS(Attached, amount)
};
struct Excess {
  u128 amount = 0;
  TESMIR_FIELDS(Excess, amount)
};
struct Reorged {
  u128 amount = 0;
  TESMIR_FIELDS(Reorged, amount)
};
struct Requalified {
  u128 amount = 0;
  TESMIR_FIELDS(Requalified, amount)
};
}  // namespace corpus_effect
// What one receipt did to the corpus; every effect but Seen carries the amount it moved.
using CorpusEffect = std::variant<corpus_effect::Seen, corpus_effect::Attached, corpus_effect::Excess,
                                  corpus_effect::Reorged, corpus_effect::Requalified>;
std::string_view corpus_effect_label(const CorpusEffect& e);

struct CorpusRecord {
  std::uint32_t seq = 0;  // the deed's receipt count after this one
  CorpusReceipt receipt;
  CorpusEffect effect;
  Bytes32 tx_id{};
  std::int64_t recorded_at = 0;
  std::vector<AccountId> signers;
  std::vector<AccountId> attestors;
  TESMIR_FIELDS(CorpusRecord, seq, receipt, effect, tx_id, recorded_at, signers, attestors)
};
Result<Bytes> encode_corpus_record(const CorpusRecord& r);

// ---------------------------------------------------------------------------------------
// Postings (kinds 1 and 9): what a funding names by the posting transaction's id. Funding
// rewrites a posting with `funded_deed` set and every other byte as posted.

struct FundingIntent {
  MandateV2 mandate;
  ExecutionTerms terms;
  u128 principal_velkins = 0;
  u128 initial_fee_reserve_velkins = 0;
  TESMIR_FIELDS(FundingIntent, mandate, terms, principal_velkins, initial_fee_reserve_velkins)
};

struct PostedIntent {
  Bytes32 id{};
  std::int64_t posted_at = 0;
  FundingIntent intent;
  Bytes32 intent_hash{};
  std::optional<Bytes32> funded_deed;
  TESMIR_FIELDS(PostedIntent, id, posted_at, intent, intent_hash, funded_deed)
};
Result<Bytes> encode_posted_intent(const PostedIntent& p);

// A plain cash deed's intent. 120 bytes, `maturity` before the principal.
struct PlainIntent {
  Bytes32 chain_domain{};
  AccountId grantor{};
  AccountId beneficiary{};
  std::int64_t maturity = 0;
  u128 principal_velkins = 0;
  TESMIR_FIELDS(PlainIntent, chain_domain, grantor, beneficiary, maturity, principal_velkins)
};

// 164 bytes unfunded, 196 funded.
struct PostedPlain {
  Bytes32 id{};
  std::int64_t posted_at = 0;
  PlainIntent intent;
  std::optional<Bytes32> funded_deed;
  TESMIR_FIELDS(PostedPlain, id, posted_at, intent, funded_deed)
};
Result<Bytes> encode_posted_plain(const PostedPlain& p);

// The kind each record is stored under.
template <class T>
constexpr M4Kind m4_kind_of();
template <> constexpr M4Kind m4_kind_of<PostedIntent>() { return M4Kind::PostedIntent; }
template <> constexpr M4Kind m4_kind_of<DeedStateM4>() { return M4Kind::DeedState; }
template <> constexpr M4Kind m4_kind_of<IntentRecord>() { return M4Kind::IntentRecord; }
template <> constexpr M4Kind m4_kind_of<CorpusRecord>() { return M4Kind::CorpusRecord; }
template <> constexpr M4Kind m4_kind_of<DeliveryRecord>() { return M4Kind::DeliveryRecord; }
template <> constexpr M4Kind m4_kind_of<OutpointClaim>() { return M4Kind::OutpointClaim; }
template <> constexpr M4Kind m4_kind_of<EvidenceMark>() { return M4Kind::EvidenceMark; }
template <> constexpr M4Kind m4_kind_of<PostedPlain>() { return M4Kind::PostedPlain; }

}  // namespace tesmir::records

// Compiled once, in engine_records.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::IntentRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::DeliveryRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::CorpusRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::PostedIntent)
TESMIR_WIRE_EXTERN(::tesmir::records::PostedPlain)
TESMIR_WIRE_EXTERN(::tesmir::records::OutpointClaim)
TESMIR_WIRE_EXTERN(::tesmir::records::EvidenceMark)
