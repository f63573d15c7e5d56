#pragma once
// The typed answers of the credit-instrument, ledger-entry, identity and promise reads: each
// written member by member in its declared order, every member always present (an absent
// option as null). Invoices, credits and conditional payments write velkins and whole QV as
// decimal text; deposits write velkins as numbers and QV as doubles (1.0, 1.5, 0.0). Public
// keys are the stored key bytes in lower-case hexadecimal, never a hash of them. The objects
// whose members are listed here in ascending name order are the ones a generic JSON object
// would give; declaring them so keeps both forms byte for byte alike.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/json/value.hpp"

namespace tesmir::rpc {

struct RpcInvoice {
  json::Hex32 invoice_id;
  json::HexBytes issuer_pubkey;
  std::optional<json::HexBytes> payer_pubkey;
  std::uint64_t amount_velkins = 0;
  std::uint64_t amount_qv = 0;  // whole QV
  std::uint64_t expiry = 0;
  std::string status;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> fulfilled_at;
  TESMIR_FIELDS(RpcInvoice, invoice_id, issuer_pubkey, payer_pubkey, amount_velkins, amount_qv, expiry, status,
                created_at, fulfilled_at)
  TESMIR_JSON_QUOTED(amount_velkins, amount_qv)
};

struct RpcCredit {
  json::Hex32 credit_id;
  json::HexBytes grantor_pubkey;
  json::HexBytes beneficiary_pubkey;
  std::uint64_t ceiling_velkins = 0;
  std::uint64_t ceiling_qv = 0;  // whole QV
  std::optional<std::uint64_t> per_draw_max_velkins;
  std::uint64_t expiry = 0;
  std::uint64_t drawn_velkins = 0;
  std::uint64_t drawn_qv = 0;  // whole QV
  std::string status;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(RpcCredit, credit_id, grantor_pubkey, beneficiary_pubkey, ceiling_velkins, ceiling_qv,
                per_draw_max_velkins, expiry, drawn_velkins, drawn_qv, status, created_at)
  TESMIR_JSON_QUOTED(ceiling_velkins, ceiling_qv, per_draw_max_velkins, drawn_velkins, drawn_qv)
};

struct RpcDeposit {
  json::Hex32 deposit_id;
  json::HexBytes depositor_pubkey;
  json::HexBytes obligor_pubkey;
  std::uint64_t principal_velkins = 0;
  double principal_qv = 0;
  std::uint64_t rate_basis_points = 0;
  std::uint64_t term_seconds = 0;
  std::string compounding;
  std::uint64_t maturity_timestamp = 0;
  std::uint64_t total_due_velkins = 0;
  double total_due_qv = 0;
  std::string status;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> settled_at;
  TESMIR_FIELDS(RpcDeposit, deposit_id, depositor_pubkey, obligor_pubkey, principal_velkins, principal_qv,
                rate_basis_points, term_seconds, compounding, maturity_timestamp, total_due_velkins, total_due_qv,
                status, created_at, settled_at)
};

// The stored time is signed; every time a ledger entry is given is written with the same
// digits as its unsigned reading.
struct RpcLedgerEntry {
  json::Hex32 entry_id;
  json::HexBytes author_pubkey;
  std::optional<json::Hex32> promise_id;
  std::string entry_type;
  json::Hex32 content_hash;
  std::string content_summary;  // the stored bytes, each invalid UTF-8 sequence as U+FFFD
  std::int64_t timestamp = 0;
  TESMIR_FIELDS(RpcLedgerEntry, entry_id, author_pubkey, promise_id, entry_type, content_hash, content_summary,
                timestamp)
};

// The anchoring summary of one promise chain; a chain never anchored has both anchor
// members null.
struct RpcPromiseChain {
  json::Hex32 promise_id;
  std::uint32_t entry_count = 0;
  std::optional<json::Hex32> last_anchor_hash;
  std::optional<std::uint64_t> last_anchor_at;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(RpcPromiseChain, promise_id, entry_count, last_anchor_hash, last_anchor_at, created_at)
};

struct RpcConditionalPayment {
  json::Hex32 type_v_id;
  json::HexBytes sender_pubkey;
  json::HexBytes recipient_pubkey;
  std::uint64_t amount_velkins = 0;
  std::uint64_t amount_qv = 0;  // whole QV
  std::uint32_t min_attestors = 0;
  std::uint32_t attestations_received = 0;  // of the current round
  std::uint64_t valid_until = 0;
  std::string fallback;
  std::string status;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(RpcConditionalPayment, type_v_id, sender_pubkey, recipient_pubkey, amount_velkins, amount_qv,
                min_attestors, attestations_received, valid_until, fallback, status, created_at)
  TESMIR_JSON_QUOTED(amount_velkins, amount_qv)
};

// One queued draw request, every member defaulted where the stored row has none of its kind.
struct RpcDrawRequest {
  std::uint64_t amount_velkins = 0;
  bool auto_generated = false;
  std::string bond_wallet;
  std::string destination_wallet;
  std::string id;  // the row's key
  std::uint64_t lock_until = 0;
  std::uint64_t queued_at = 0;
  std::string reason;
  TESMIR_FIELDS(RpcDrawRequest, amount_velkins, auto_generated, bond_wallet, destination_wallet, id, lock_until,
                queued_at, reason)
};
struct RpcDrawRequests {
  std::uint64_t count = 0;
  std::vector<RpcDrawRequest> requests;
  TESMIR_FIELDS(RpcDrawRequests, count, requests)
};

struct RpcOraclePrice {
  std::string pair;
  std::uint64_t spot_price_micro = 0;
  std::uint64_t seven_day_avg_micro = 0;
  std::uint64_t last_updated = 0;
  std::string source;
  TESMIR_FIELDS(RpcOraclePrice, pair, spot_price_micro, seven_day_avg_micro, last_updated, source)
};

struct RpcPromiseTrigger {
  std::string lock_id;
  std::uint64_t trigger_fired_at = 0;
  std::string package_routed_to;
  std::uint64_t activation_deposit_velkins = 0;
  std::uint64_t remaining_velkins = 0;
  std::uint64_t expiry_at = 0;
  TESMIR_FIELDS(RpcPromiseTrigger, lock_id, trigger_fired_at, package_routed_to, activation_deposit_velkins,
                remaining_velkins, expiry_at)
};

// The identity badge of a wallet, from the latest entry its identity index lists.
struct RpcVerifiedIdentity {
  std::string wallet;
  std::string issuer_wallet;  // the entry author's key in lower-case hexadecimal
  std::string display_name;
  std::string badge_code;
  std::optional<std::string> badge_color;
  bool verified = false;
  json::Hex32 entry_id;
  std::int64_t issued_at = 0;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> issuer_notes;
  TESMIR_FIELDS(RpcVerifiedIdentity, wallet, issuer_wallet, display_name, badge_code, badge_color, verified, entry_id,
                issued_at, expires_at, issuer_notes)
};

struct RpcAxiomConsent {
  std::string lock_id;
  std::string party_type;
  std::string party_wallet;
  std::string axiom_hash;
  std::uint64_t consented_at = 0;
  TESMIR_FIELDS(RpcAxiomConsent, lock_id, party_type, party_wallet, axiom_hash, consented_at)
};

struct RpcPromiseAxioms {
  std::string promise_axioms;
  std::string trading_axioms;
  json::Hex32 combined_axiom_hash;
  TESMIR_FIELDS(RpcPromiseAxioms, promise_axioms, trading_axioms, combined_axiom_hash)
};

// How far the QVGC reserve's bond wallet covers the obligations granted against it, whole QV
// throughout; the grants in force are the stored documents as they are.
struct RpcReserveCapacity {
  std::uint64_t active_grant_count = 0;
  std::vector<json::Value> active_grants;
  std::uint64_t available_capacity_qv = 0;
  std::uint64_t qvgc_balance_qv = 0;
  std::string qvgc_wallet;
  double reserve_ratio = 0;
  std::uint64_t total_granted_obligations_qv = 0;
  std::string warning_level;
  TESMIR_FIELDS(RpcReserveCapacity, active_grant_count, active_grants, available_capacity_qv, qvgc_balance_qv,
                qvgc_wallet, reserve_ratio, total_granted_obligations_qv, warning_level)
};

}  // namespace tesmir::rpc
