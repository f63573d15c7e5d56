#pragma once
// The per-transaction context: created empty by the driver before the first action, handed
// to every action, consumed after the last one. Actions never write accounts themselves:
// they stage copies here, and the records they create or change wait here too, so that one
// transaction's writes land together after its last action (or not at all).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "state/engine/breaker_memo.hpp"
#include "state/records/account.hpp"
#include "state/records/certificates.hpp"
#include "state/records/claim_state.hpp"
#include "state/records/offers.hpp"
#include "state/records/oracle.hpp"
#include "state/records/sign_of_life.hpp"
#include "state/records/timelock.hpp"
#include "state/records/type_k.hpp"

namespace tesmir::engine {

// Set by the public-faucet path of a faucet claim (at most one per transaction); the driver
// checks after the last action that the dispensed velkin left with exactly one lock.
struct FreeFaucetClaim {
  Bytes32 faucet_id{};
  std::uint64_t dispensed = 0;
  Balance free_balance_before = 0;
};

// One email-claim hash waiting to be written: the hash and the lock it opens.
struct PendingEmailClaimHash {
  Bytes32 claim_hash{};
  Bytes32 lock_id{};
};

// One sign-of-life record waiting to be written under its key text.
struct PendingSignOfLife {
  std::string key;
  records::SignOfLifeRecord record;
};

struct TxContext {
  std::optional<FreeFaucetClaim> free_faucet_claim;
  // De-duplication within the transaction: an insert that finds the id already present means
  // an earlier action of the same transaction already used it.
  std::set<Bytes32> settled_lock_ids;
  std::set<std::string> sign_of_life_lock_keys;
  std::set<Bytes32> seen_offer_ids;
  std::set<Bytes32> consumed_references;
  // Explicit supply changes; the driver's conservation check allows exactly these.
  Balance burned = 0;
  Balance minted = 0;
  u128 xqv_burned = 0;
  u128 xqv_minted = 0;
  // Copies of accounts other than the sender that actions changed (a credited account is
  // read from the store, or opened fresh, and its changed copy appended). Copies of the same
  // account are merged three ways against the stored record before anything is written.
  std::vector<records::Account> staged_accounts;
  // Records written after the last action, in this order.
  std::vector<records::TimeLockContract> pending_timelocks;
  std::vector<PendingSignOfLife> pending_signs_of_life;
  std::vector<records::ProviderRecord> pending_providers;
  std::vector<records::CertificateSchema> pending_schemas;
  std::vector<records::ClaimState> pending_claims;
  // Each is followed by a refresh of its pair's snapshot.
  std::vector<records::OracleSubmission> pending_oracle_submissions;
  std::vector<PendingEmailClaimHash> pending_email_claim_hashes;
  std::vector<records::OfferRecord> pending_receive_consent_offers;
  std::vector<records::TypeKRecord> pending_type_k_sends;
  // The dispatch frame's verb-breaker answers for this transaction.
  BreakerMemo breaker_memo;
};

}  // namespace tesmir::engine
