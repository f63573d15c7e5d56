#pragma once
// The native reference deed engine: the version-2 strategy command from its envelope to its
// effects, the funding of a strategy deed from its posting, and the pieces both share. A
// handler reads, judges an owned copy of the deed and returns an M4OperationPlan; nothing is
// written until apply_m4_plan carries the whole plan out inside the transaction's bracket,
// so a refused command leaves no trace. Credits to accounts other than the sender are staged
// copies, as everywhere on the apply path.
//
// Included by the deed engine's sources, the native verbs' frame and their tests.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/verb.hpp"
#include "state/families/deeds/signal_records.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/records/deeds/command.hpp"
#include "state/records/deeds/engine_records.hpp"

namespace tesmir::records {
struct Account;
struct TimeLockContract;
}

namespace tesmir::engine::deeds {
namespace signals = state::signals;
using records::DeedStateM4;
using records::StrategyCommandV2;

// ---- the envelope

// The command a version-2 payload carries, in its canonical bytes only, with the zero-deed-id
// rule; every refusal is the envelope's own text.
Result<StrategyCommandV2> decode_strategy_command_v2(std::span<const std::uint8_t> payload);

// ---- the fee reserve, the data fee and the record charge

struct FeeQuote {
  std::uint32_t k = 0;
  u128 half = 0;
  u128 per_source = 0;
  u128 dust = 0;
  u128 decaying = 0;
  u128 total = 0;
  friend bool operator==(const FeeQuote&, const FeeQuote&) = default;
};

// None when no reserve is stored; a value that is not 16 bytes is refused.
Result<std::optional<u128>> read_fee_reserve(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed);
Bytes encode_fee_reserve(u128 v);
// The data fee of one slot under `schedule` (the foreign fee split between the publishers'
// half, which never decays, and the pool's half, which halves with time and with use).
Result<FeeQuote> signal_fee_quote(const state::StateDb& db, const state::SignalFeeSlots& schedule,
                                  std::uint64_t activation_day, Timestamp now, std::uint64_t source_count);
// The pure part of the quote, over the stored fee state.
FeeQuote quote_fee(const state::SignalFeeSlots& schedule, const state::SignalFeeState& state,
                   std::uint64_t activation_day, Timestamp now, std::uint64_t source_count);

struct RecordCharge {
  u128 price = 0;
  bool from_reserve = false;
  friend bool operator==(const RecordCharge&, const RecordCharge&) = default;
};
// The price of the bytes a command makes permanent (its own and its signatures'), paid by the
// reserve when it can, else by the sender, else refused.
Result<RecordCharge> price_persisted_bytes(const state::StateDb& db, u128 sender_balance,
                                           std::span<const TaggedSignature> signatures, std::uint64_t command_bytes,
                                           const Bytes32& chain, const Bytes32& deed);

struct Credit {
  AccountId account{};
  u128 amount = 0;
};

struct M4OperationPlan {
  u128 debit = 0;           // from the sender
  u128 reserve_debit = 0;   // from the deed's fee reserve
  u128 reserve_credit = 0;  // into it
  u128 pool_credit = 0;     // to the node-rewards pool
  std::vector<state::MetaWrite> writes;
  std::vector<Credit> credits;
};

// The plan of a command that keeps a record: `writes`, then the deed's state, then the
// approval's single-use mark when it has one, with the bytes the command makes permanent
// charged to the reserve or the sender as price_persisted_bytes decides.
Result<M4OperationPlan> charged_record_plan(const state::StateDb& db, std::vector<state::MetaWrite> writes,
                                            const Bytes32& chain, const Bytes32& deed, const DeedStateM4& state,
                                            const std::optional<state::MetaWrite>& single_use_mark,
                                            u128 sender_balance, const Transaction& tx, std::uint64_t command_bytes);

// Carries a plan out: the sender's debit, the reserve's new balance, the credits, the pool
// credit, the shell latch when due, then the writes in order.
Result<void> apply_m4_plan(const VerbCtx& c, const Bytes32& chain, const Bytes32& deed, const M4OperationPlan& plan);

// ---- the dispatcher and its handlers

Result<void> apply_m4_command(const VerbCtx& c, std::uint64_t command_bytes, const StrategyCommandV2& command);

Result<M4OperationPlan> post_strategy_intent(const VerbCtx& c, const Bytes32& chain,
                                             const records::FundingIntent& intent);
Result<M4OperationPlan> post_plain_intent(const VerbCtx& c, const Bytes32& chain, const records::PlainIntent& intent);

// ---- postings

// The deed shell by its activation slot alone (the latch not consulted): what strategy
// postings and strategy fundings need.
Result<bool> deed_shell_slot_reached(const state::StateDb& db, Timestamp now);

// BLAKE3 over "tesmir-m4-funding-intent-v1", its zero byte and the intent's canonical bytes.
Result<Bytes32> funding_intent_digest(const records::FundingIntent& intent);

struct PinnedDescriptor {
  Bytes32 id{};
  std::uint64_t seq = 0;
};
// The receiving-keys row the terms pin: the beneficiary's, on the deed's networks, and (at
// posting) its latest.
Result<PinnedDescriptor> check_pinned_receiving_descriptor(const state::StateDb& db, const records::MandateV2& mandate,
                                                           const records::ExecutionTerms& terms, bool require_latest);
// The terms' tag, when they carry one, must resolve to the mandate's beneficiary.
Result<void> check_beneficiary_tag(const state::StateDb& db, const records::MandateV2& mandate,
                                   const records::ExecutionTerms& terms);

// ---- funding

// Refuses a sender with Protected Send on and a non-zero delay.
Result<void> deed_funding_protected_send_check(bool type_k_enabled, std::uint64_t type_k_delay_secs,
                                               std::string_view label);
// The initial deed state from the mandate's sources, each checked against the registry. A
// source's collateral lock is read as the transaction sees it when `staging` is given (a lock
// an earlier action of the funding transaction settled backs no source), else from the store.
Result<DeedStateM4> elect_sources(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed, Timestamp now,
                                  const Bytes32& posting_id, const records::FundingIntent& intent,
                                  std::uint64_t max_horizon_secs, const Staging* staging = nullptr);
// A source's deposit is checked by the signal registry's own reader and lock check
// (deposit_locks.hpp).

// ---- catch-up and valuation

// The strategy source's latest slot whose deadline lies strictly before `now`.
Result<std::uint64_t> latest_final_slot(const signals::SignalEntry& strategy, Timestamp now);

struct CatchUp {
  FeeQuote quote;
  state::SignalFeeSlots schedule;
  u128 reserve = 0;
  std::uint64_t latest_final_slot = 0;
  std::uint64_t evaluated_slots = 0;
  std::vector<signals::SignalEntry> entries;
  Timestamp now = 0;
  bool window_closed = false;
};

Result<std::vector<signals::SignalEntry>> load_elected_entries(
    const state::StateDb& db, std::span<const records::MandateSource> sources);
Result<CatchUp> m4_catch_up(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed, Timestamp now,
                            DeedStateM4& state);
// Judges the slots from the deed's next slot to `target`, at most 48 per call.
Result<std::uint64_t> evaluate_through(const state::StateDb& db, DeedStateM4& state,
                                       std::span<const signals::SignalEntry> entries, std::uint64_t target,
                                       bool covered);

Result<M4OperationPlan> apply_m4_valuation(const state::StateDb& db, Timestamp now, const Bytes32& chain,
                                           const Bytes32& deed, DeedStateM4 state,
                                           const records::operation_v2::Valuation& v);
Result<M4OperationPlan> apply_m4_reserve_deposit(const state::StateDb& db, std::uint64_t type_k_delay_secs,
                                                 bool type_k_enabled, const Transaction& tx, Timestamp now,
                                                 const Bytes32& chain, const Bytes32& deed, DeedStateM4 state,
                                                 u128 amount);

// ---- approvals

// BLAKE3 over "tesmir-m4-deed-approval-v1", its zero byte, the chain identity and the
// command's canonical bytes with its approvals emptied.
Result<Bytes32> deed_approval_digest(const Bytes32& chain, const StrategyCommandV2& command);

struct ApprovalCheck {
  std::vector<AccountId> signers;  // the sender first, then each approver in approval order
  Bytes32 digest{};
  // The evidence mark the plan of a command carrying approvals writes: its approval digest
  // is single-use. None for a command without approvals.
  std::optional<state::MetaWrite> single_use_mark;
};
// Every approval of a party-approved command verified against the eligible approvers.
Result<ApprovalCheck> check_m4_deed_approval(const state::StateDb& db, const Transaction& tx, const Bytes32& chain,
                                             const StrategyCommandV2& command,
                                             std::span<const AccountId> eligible);
// Whether an account can act as a deed party at all.
Result<void> check_deed_party_authority(const state::StateDb& db, const AccountId& account);
// The terms' attestors among the signers, in the terms' order, at least the threshold of them.
Result<std::vector<AccountId>> check_attestor_threshold(const records::ExecutionTerms& terms,
                                                        std::span<const AccountId> signers);

// ---- swap terms and admission charges

// The swap terms of an intent against the deed's parties, its maturity (for a close, its
// close window) and the strategy source's slot lifetime.
Result<void> check_htlc_terms(const AccountId& counterparty, const Bytes32& hashlock, Timestamp swap_deadline,
                              const records::ExecutionTerms& terms, Timestamp now,
                              std::span<const signals::SignalEntry> entries, const records::MandateV2& mandate,
                              std::uint64_t slot, bool close, const records::HtlcTerms& htlc);
// Both legs positive and at least the deed's minimum trade on their side.
Result<void> check_legs_executable(u128 denom_leg, u128 asset_leg, const records::ExecutionTerms& terms);
// The byte price of what a command makes permanent (its own bytes and its signatures'), never
// below the floor. An intent's record pays it from the fee reserve, never from the sender.
Result<u128> intent_record_fee(const state::StateDb& db, std::uint64_t command_bytes,
                               std::span<const TaggedSignature> signatures);

struct PublisherCredits {
  std::vector<Credit> credits;  // one per distinct publisher, in the mandate's order
  u128 pool = 0;
};
PublisherCredits aggregate_publisher_credits(std::span<const records::MandateSource> sources, const FeeQuote& quote);
// Appends the signal fee registry's counter writes that an admitted intent causes.
Result<void> record_signal_fee_counters(const state::StateDb& db, std::vector<state::MetaWrite>& writes,
                                        std::uint32_t k, u128 total, const state::SignalFeeSlots& schedule);

// ---- fill and close intents

struct Disruption {
  enum class Kind { Halted, NewSchemaRevision, HaltedAfterSlot };
  Kind kind = Kind::Halted;
  std::size_t source = 0;
};
// The first mandate source (in order) that is halted, revised or has logged a halt since its
// cursor; `entries` are the sources' entries as the catch-up loaded them.
Result<std::optional<Disruption>> check_source_disruption(const state::StateDb& db, const DeedStateM4& state,
                                                          std::span<const signals::SignalEntry> entries);

// The two samples of a valuation pair agree: equal, or within the tolerance of the lower one.
bool valuation_pair_agrees(i128 a, i128 b, std::uint32_t tolerance_bps);

Result<M4OperationPlan> apply_m4_intent(const state::StateDb& db, const Transaction& tx, Timestamp now,
                                        std::uint64_t command_bytes, const Bytes32& chain, const Bytes32& deed,
                                        DeedStateM4 state, const StrategyCommandV2& command);
Result<M4OperationPlan> apply_m4_close_intent(const state::StateDb& db, const Transaction& tx, Timestamp now,
                                              std::uint64_t command_bytes, const Bytes32& chain, const Bytes32& deed,
                                              DeedStateM4 state, const StrategyCommandV2& command);

// ---- accounting receipts

// BLAKE3 over "tesmir-m4-event-v1", its zero byte, the deed id, the operation's slot (u64
// little-endian), its kind byte and the fact's canonical bytes.
Result<Bytes32> event_digest(const Bytes32& deed, std::uint64_t slot, records::IntentKind kind,
                             const records::LegEvidence& fact);
// BLAKE3 over "tesmir-m4-leg-evidence-v1", its zero byte, the side byte (0 outgoing, 1
// incoming) and the evidence: one piece of evidence's identity across every deed.
Bytes32 leg_evidence_digest(std::uint8_t side, const Bytes32& evidence);

// The operation's record under its key, checked to be the operation asked for.
Result<std::optional<records::IntentRecord>> load_intent_record(const state::StateDb& db, const Bytes32& chain,
                                                               const Bytes32& deed, std::uint64_t slot,
                                                               records::IntentKind kind);
Result<M4OperationPlan> apply_m4_receipt(const state::StateDb& db, u128 sender_balance, const Transaction& tx,
                                         Timestamp now, std::uint64_t command_bytes, const Bytes32& chain,
                                         const Bytes32& deed, DeedStateM4 state, const StrategyCommandV2& command);

// ---- corpus receipts

Result<std::optional<records::OutpointClaim>> load_outpoint_claim(const state::StateDb& db, records::LtcNetwork network,
                                                                  const Bytes32& txid, std::uint32_t vout);
Result<M4OperationPlan> apply_m4_corpus_receipt(const state::StateDb& db, u128 sender_balance, const Transaction& tx,
                                                Timestamp now, std::uint64_t command_bytes, const Bytes32& chain,
                                                const Bytes32& deed, DeedStateM4 state,
                                                const StrategyCommandV2& command);

// ---- deliveries and their receipts

Result<std::optional<records::DeliveryRecord>> load_delivery_record(const state::StateDb& db, const Bytes32& chain,
                                                                   const Bytes32& deed, std::uint32_t seq);
// What the deed's open operation holds back on one side until its outgoing leg is reported.
Result<u128> open_operation_escrow(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed,
                                   const std::optional<records::OpenIntent>& open, records::DeliveryAsset asset);
Result<M4OperationPlan> apply_m4_delivery(const state::StateDb& db, const records::Account& sender,
                                          const Transaction& tx, Timestamp now, std::uint64_t command_bytes,
                                          const Bytes32& chain, const Bytes32& deed, DeedStateM4 state,
                                          const records::DeliveryOperation& op);
// BLAKE3 over "tesmir-m4-delivery-evidence-v1", its zero byte, the txid, the vout (u32
// little-endian) and the evidence: 99 bytes in all.
Bytes32 delivery_evidence_digest(const Bytes32& txid, std::uint32_t vout, const Bytes32& evidence);
Result<M4OperationPlan> apply_m4_delivery_receipt(const state::StateDb& db, u128 sender_balance,
                                                  const Transaction& tx, Timestamp now, std::uint64_t command_bytes,
                                                  const Bytes32& chain, const Bytes32& deed, DeedStateM4 state,
                                                  const StrategyCommandV2& command);

}  // namespace tesmir::engine::deeds
