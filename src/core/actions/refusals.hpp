#pragma once
// The verbs this ledger reserves and refuses: the short anchor, foreign-chain, forecast, prize
// and supply-pool verbs with the two anchor-proof verbs, the oracle price and agent verbs, the
// unclaimed-property verbs for dormant locks, the standing spend capability, the binding offer,
// the entropy-puzzle claim, the faucet donation, the performance grant and the three covenant
// carriers. Their layouts are fixed so that they decode; the stored binding-offer and grant
// records reuse the nested records defined here.
//
// The binding offer is backed by an escrow stated up front, accepted by a named counterparty
// or bid on under auction rules, and settled when it closes. The performance grant is a pool a
// grantor funds for a grantee seat, released window by window by a metric over ledger records
// and a payout curve; grant amounts are u64 counts of velkins, whatever unit their names carry.
// The codec carries the covenant carriers (tags 232-234) unchanged: their form, their size
// limits and the covenant envelope are checked where the verbs are admitted.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/shared.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// Oracle prices and agents

// Tag 15: a registered oracle provider submits an observation of the QV price.
struct SubmitOraclePrice {
  std::string pair{};
  std::uint64_t price_cents{};
  std::optional<Bytes> ext{};
  TESMIR_FIELDS(SubmitOraclePrice, pair, price_cents, ext)
};

// Tag 19: registers an agent that may manage locks in the agent registry.
struct AgentRegister {
  std::string agent_name{};
  std::string agent_wallet{};
  std::string agent_code_hash{};
  std::string kyber_public_key_hex{};
  std::string operator_wallet{};
  std::string jurisdiction{};
  std::optional<Bytes> ext{};
  TESMIR_FIELDS(AgentRegister, agent_name, agent_wallet, agent_code_hash, kyber_public_key_hex, operator_wallet,
                jurisdiction, ext)
};

// Tag 20: the operator of a registered agent replaces its code hash and Kyber public key.
struct AgentCodeUpdate {
  std::string agent_wallet{};
  std::string new_code_hash{};
  std::string new_kyber_public_key_hex{};
  std::optional<Bytes> ext{};
  TESMIR_FIELDS(AgentCodeUpdate, agent_wallet, new_code_hash, new_kyber_public_key_hex, ext)
};

// Tag 21: an agent accepts an agent-managed promise and commits to a return date, which sets off the loan's
// disbursement.
struct AgentLoanRequest {
  std::string lock_id{};
  std::string agent_wallet{};
  std::uint64_t investable_basis_points{};
  std::uint64_t proposed_return_date{};
  std::string agent_axiom_consent_hash{};
  std::optional<Bytes> ext{};
  TESMIR_FIELDS(AgentLoanRequest, lock_id, agent_wallet, investable_basis_points, proposed_return_date,
                agent_axiom_consent_hash, ext)
};

// ---------------------------------------------------------------------------------------
// Performance grant

// The legal person who stands behind a grant.
struct LegalIdentity {
  std::string name;
  std::string jurisdiction;
  TESMIR_FIELDS(LegalIdentity, name, jurisdiction)
};

// When windows stop following one another: when the pool is used up, or at `expiry_ts`.
TESMIR_ENUM(RenewsUntil, Exhaustion, Expiry)

struct WindowSpec {
  std::uint64_t window_len{};  // seconds
  std::uint64_t window_cap_qv{};
  std::uint64_t threshold{};
  RenewsUntil renews_until{};
  TESMIR_FIELDS(WindowSpec, window_len, window_cap_qv, threshold, renews_until)
};

// Metrics every node computes identically from ledger records, in integers.
TESMIR_ENUM(ClassAMetric, SettlementCount, DistinctCostBearingSeats, CumulativeQV, ConsecutiveWindowRetention)

namespace metric_spec {
struct ClassA {
  ClassAMetric metric{};
  TESMIR_TRANSPARENT(ClassA, metric)
};
// Seats that declare the metric's value, and how many must agree. The slot is on the wire;
// whether a grant may use it is decided where the verb is applied.
struct ClassB {
  std::vector<AccountId> witness_seats;
  std::uint32_t threshold{};
  TESMIR_FIELDS(ClassB, witness_seats, threshold)
};
}  // namespace metric_spec

using MetricSpec = std::variant<metric_spec::ClassA, metric_spec::ClassB>;

// Linear: slope (scaled by 1,000,000) and intercept. Capped: slope, intercept and the cap
// on one window's release. Step: alternating thresholds and values.
TESMIR_ENUM(CurveType, Linear, Capped, Step)

// A non-decreasing integer function from a window's metric to the value it releases; the
// parameter count is not checked here.
struct PayoutCurve {
  CurveType curve_type{};
  std::vector<std::uint64_t> params;
  TESMIR_FIELDS(PayoutCurve, curve_type, params)
};

// A grant in the draft state; nothing moves until it is armed.
struct GrantCreate {
  Bytes32 grant_id{};
  LegalIdentity grantor_legal_identity;
  AccountId grantee_seat;
  std::uint64_t pool_qv{};
  Timestamp expiry_ts{};
  MetricSpec metric_spec;
  PayoutCurve payout_curve;
  WindowSpec window_spec;
  // False: what a window does not release returns to the grantor; true: it stays in the pool.
  bool unearned_rollover{};
  TESMIR_FIELDS(GrantCreate, grant_id, grantor_legal_identity, grantee_seat, pool_qv, expiry_ts, metric_spec,
                payout_curve, window_spec, unearned_rollover)
};

struct GrantArm {
  Bytes32 grant_id{};
  TESMIR_FIELDS(GrantArm, grant_id)
};

struct GrantEvaluate {
  Bytes32 grant_id{};
  std::uint64_t window_idx{};  // counted from 0 at arming
  TESMIR_FIELDS(GrantEvaluate, grant_id, window_idx)
};

struct GrantClose {
  Bytes32 grant_id{};
  TESMIR_FIELDS(GrantClose, grant_id)
};

// Only a draft can be cancelled, so nothing is refunded.
struct GrantCancel {
  Bytes32 grant_id{};
  TESMIR_FIELDS(GrantCancel, grant_id)
};

// ---------------------------------------------------------------------------------------
// Binding offer

TESMIR_ENUM(AssetType, BoundAnchor)

// A ledger asset placed in escrow; for a bound anchor, `asset_id` is its promise id.
struct DagAssetRef {
  Bytes32 asset_id{};
  AssetType asset_type{};
  TESMIR_FIELDS(DagAssetRef, asset_id, asset_type)
};

// A foreign asset placed in escrow, proved by a receipt.
struct ForeignEscrow {
  std::string ticker;
  std::uint64_t amount{};  // the asset's smallest unit
  std::string chain_id;
  Bytes32 receipt_proof_hash{};
  TESMIR_FIELDS(ForeignEscrow, ticker, amount, chain_id, receipt_proof_hash)
};

// FirstAccept: one named counterparty, first acceptance wins. BestAscending / BestDescending:
// highest / lowest bid at expiry wins. PriceSchedule: falling price, first acceptor wins.
TESMIR_ENUM(SelectionRule, FirstAccept, BestAscending, BestDescending, PriceSchedule)

// A bid this close to expiry extends the offer; no effect under sealed bids.
struct AntiSnipeConfig {
  std::uint32_t window_secs{};
  std::uint32_t extend_by_secs{};
  std::uint8_t max_extensions{};
  TESMIR_FIELDS(AntiSnipeConfig, window_secs, extend_by_secs, max_extensions)
};

namespace bid_condition {
// A bond the bidder must escrow for the bid to be admitted.
struct BondEscrow {
  std::uint64_t amount{};
  TESMIR_FIELDS(BondEscrow, amount)
};
}  // namespace bid_condition

using BidCondition = std::variant<bid_condition::BondEscrow>;

TESMIR_ENUM(BidPrivacy, Open, SealedCommitReveal)

namespace fee_amount {
// A fixed amount, taken before any share.
struct Flat {
  std::uint64_t value{};
  TESMIR_TRANSPARENT(Flat, value)
};
// Basis points of what remains after the flat amounts.
struct Bps {
  std::uint16_t value{};
  TESMIR_TRANSPARENT(Bps, value)
};
}  // namespace fee_amount

using FeeAmount = std::variant<fee_amount::Flat, fee_amount::Bps>;

struct FeeSplit {
  AccountId recipient_seat;
  FeeAmount amount;
  TESMIR_FIELDS(FeeSplit, recipient_seat, amount)
};

// The codec does not tie `counterparty_pubkey` to the selection rule, nor allow only one of
// the two escrow options; both are questions for the applying side.
struct BindingOfferCreate {
  Bytes32 offer_id{};
  DilithiumPublicKey offeror_pubkey;
  std::optional<DilithiumPublicKey> counterparty_pubkey;
  std::uint64_t escrow_velkins{};
  std::optional<DagAssetRef> escrow_dag_asset;
  std::optional<ForeignEscrow> escrow_foreign;
  Bytes32 terms_hash{};  // BLAKE3 of the instrument's text, kept off the ledger
  std::uint64_t valid_until{};
  std::optional<std::uint16_t> breakup_fee_bps;
  SelectionRule selection_rule{};
  // Present: a bid on that parent offer; absent: a root offer.
  std::optional<Bytes32> parent_ref;
  std::optional<std::uint64_t> reserve_price;
  std::optional<std::uint64_t> min_increment;
  std::optional<Bytes32> price_schedule_ref;
  std::optional<AntiSnipeConfig> anti_snipe;
  std::vector<BidCondition> bid_conditions;
  BidPrivacy bid_privacy{};
  std::uint32_t reveal_window_secs{};
  std::uint16_t nonreveal_forfeit_bps{};
  // Flat amounts first, in list order, then basis-point shares of what remains.
  std::vector<FeeSplit> fee_splits;
  std::uint64_t created_at{};
  TESMIR_FIELDS(BindingOfferCreate, offer_id, offeror_pubkey, counterparty_pubkey, escrow_velkins, escrow_dag_asset,
                escrow_foreign, terms_hash, valid_until, breakup_fee_bps, selection_rule, parent_ref, reserve_price,
                min_increment, price_schedule_ref, anti_snipe, bid_conditions, bid_privacy, reveal_window_secs,
                nonreveal_forfeit_bps, fee_splits, created_at)
};

struct BindingOfferArm {
  Bytes32 offer_id{};
  std::uint64_t armed_at{};
  TESMIR_FIELDS(BindingOfferArm, offer_id, armed_at)
};

struct BindingOfferAccept {
  Bytes32 offer_id{};
  std::uint64_t accepted_at{};
  DilithiumSignature counterparty_signature;
  TESMIR_FIELDS(BindingOfferAccept, offer_id, accepted_at, counterparty_signature)
};

struct BindingOfferReject {
  Bytes32 offer_id{};
  std::uint64_t rejected_at{};
  DilithiumSignature counterparty_signature;
  TESMIR_FIELDS(BindingOfferReject, offer_id, rejected_at, counterparty_signature)
};

// Opens a sealed commitment with the bid price and the salt.
struct BindingOfferReveal {
  Bytes32 offer_id{};
  Bytes32 commitment_id{};
  std::uint64_t bid_price{};
  Bytes32 salt{};
  std::uint64_t revealed_at{};
  DilithiumSignature bidder_signature;
  TESMIR_FIELDS(BindingOfferReveal, offer_id, commitment_id, bid_price, salt, revealed_at, bidder_signature)
};

struct BindingOfferClose {
  Bytes32 offer_id{};
  TESMIR_FIELDS(BindingOfferClose, offer_id)
};

// ---------------------------------------------------------------------------------------
// The entropy-puzzle claim and the faucet donation

struct PuzzleClaim {
  Bytes32 solution_hash{};
  Bytes preimage;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PuzzleClaim, solution_hash, preimage, ext)
};

struct FaucetDonate {
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(FaucetDonate, amount_velkins)
};

// ---------------------------------------------------------------------------------------
// Unclaimed property and the standing spend capability

// Tag 194: commit now, reveal later.
struct FinderCommit {
  TimeLockId lock_id;
  Bytes32 commit_hash{};
  Balance bond_amount = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(FinderCommit, lock_id, commit_hash, bond_amount, ext)
};

// Tag 195.
struct DispositionPropose {
  TimeLockId lock_id;
  AccountId sovereign_wallet;
  Bytes32 evidence_hash{};
  Balance bond_amount = 0;
  std::string jurisdiction;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DispositionPropose, lock_id, sovereign_wallet, evidence_hash, bond_amount, jurisdiction, ext)
};

// Tag 196.
struct EstateSettle {
  TimeLockId lock_id;
  TESMIR_FIELDS(EstateSettle, lock_id)
};

// Tag 197: a standing spend authorisation. Apart from `ext` every field is absent or of fixed
// width; with grantee, both counterparty fields and expiry absent it is a plain ceiling on the
// signer's own account, and a lifetime limit of 0 withdraws the capability.
struct SpendCapabilityGrant {
  Bytes32 capability_id{};
  std::optional<AccountId> grantee;
  std::optional<AccountId> counterparty;
  std::optional<Bytes32> counterparty_set;
  std::optional<Balance> per_action_limit_velkins;
  std::optional<Balance> period_limit_velkins;
  std::optional<std::uint64_t> period_seconds;
  std::optional<Timestamp> period_anchor;
  std::optional<Balance> lifetime_limit_velkins;
  std::optional<Timestamp> expires_at;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(SpendCapabilityGrant, capability_id, grantee, counterparty, counterparty_set,
                per_action_limit_velkins, period_limit_velkins, period_seconds, period_anchor,
                lifetime_limit_velkins, expires_at, ext)
};

// ---------------------------------------------------------------------------------------
// Short anchors, foreign chains, forecasts, prizes, supply pools and anchor proofs

// Tag 210.
struct AnchorCreate {
  Bytes32 anchor_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorCreate, anchor_id, ext)
};

// Tag 211.
struct AnchorTransfer {
  Bytes32 anchor_id{};
  AccountId new_beneficiary;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorTransfer, anchor_id, new_beneficiary, ext)
};

// Tag 212.
struct AnchorSpoil {
  Bytes32 anchor_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorSpoil, anchor_id, ext)
};

// Tag 213.
struct AnchorRefresh {
  Bytes32 anchor_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorRefresh, anchor_id, ext)
};

// Tag 214.
struct ForeignChainRegister {
  Bytes32 foreign_chain_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ForeignChainRegister, foreign_chain_id, ext)
};

// Tag 215: a commitment to the proof; the proof itself is not carried.
struct ForeignProofSubmit {
  Bytes32 anchor_id{};
  Bytes32 proof_commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ForeignProofSubmit, anchor_id, proof_commitment, ext)
};

// Tag 216.
struct ForeignProofChallenge {
  Bytes32 anchor_id{};
  Bytes32 challenge_commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ForeignProofChallenge, anchor_id, challenge_commitment, ext)
};

// Tag 217.
struct DegradeArm {
  Bytes32 anchor_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DegradeArm, anchor_id, ext)
};

// Tag 218: `n`, the number of trials, is fixed before any outcome exists.
struct PopulationDeclare {
  Bytes32 population_id{};
  std::uint64_t n = 0;
  SchemeTaggedHash scoring_commitment;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PopulationDeclare, population_id, n, scoring_commitment, ext)
};

// Tag 219.
struct TrialResolve {
  Bytes32 population_id{};
  Bytes32 trial_id{};
  Bytes32 outcome_commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(TrialResolve, population_id, trial_id, outcome_commitment, ext)
};

// Tag 220.
struct PrizeEnrol {
  Bytes32 prize_id{};
  Bytes32 population_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PrizeEnrol, prize_id, population_id, ext)
};

// Tag 221.
struct PrizeAward {
  Bytes32 prize_id{};
  AccountId winner;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PrizeAward, prize_id, winner, ext)
};

// Tag 222. Supply-pool amounts are 64-bit velkins, unlike most amounts; a pool backs no anchor.
struct SupplyPoolDeposit {
  Bytes32 pool_id{};
  std::uint64_t amount_velkins = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(SupplyPoolDeposit, pool_id, amount_velkins, ext)
};

// Tag 223.
struct SupplyPoolPurchase {
  Bytes32 pool_id{};
  std::uint64_t amount_velkins = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(SupplyPoolPurchase, pool_id, amount_velkins, ext)
};

// Tag 225: the moment a specific foreign coin becomes the anchor's backing.
struct AnchorProveBacking {
  Bytes32 promise_id{};
  std::uint64_t backing_height = 0;
  Bytes32 backing_commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorProveBacking, promise_id, backing_height, backing_commitment, ext)
};

// Tag 226: the backing will not arrive; the anchor's terminal exit from pending proof.
struct AnchorAttestVoid {
  Bytes32 promise_id{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AnchorAttestVoid, promise_id, ext)
};

// ---------------------------------------------------------------------------------------
// Covenant carriers

// Tag 232: family 1 (subject, discovery, voluntary support and attributable recognition).
struct AttentionCovenant {
  Bytes payload;
  TESMIR_FIELDS(AttentionCovenant, payload)
};

// Tag 233: family 2 (funded conditional windows, watcher roles and settlement).
struct EntropyCovenant {
  Bytes payload;
  TESMIR_FIELDS(EntropyCovenant, payload)
};

// Tag 234: family 3 (lineage-scoped publication, key-grant metadata and retirement).
struct LineageCovenant {
  Bytes payload;
  TESMIR_FIELDS(LineageCovenant, payload)
};

}  // namespace tesmir
