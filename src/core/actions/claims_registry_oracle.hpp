#pragma once
// Verbs that follow a time lock's creation and the registries around them: claiming, selling
// and cancelling locks, the claim ceremony with its certificates, the provider and schema
// registries, oracle prices, e-mail locks, verifiers, agents and executor withdrawals.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"

namespace tesmir {

// The id of a certificate schema in the schema registry.
using SchemaId = std::uint64_t;

// A signed certificate submitted with a claim reveal.
struct Certificate {
  SchemaId schema_id{};
  AccountId issuer{};
  Bytes payload{};
  DilithiumSignature signature{};
  TESMIR_FIELDS(Certificate, schema_id, issuer, payload, signature)
};

// Tag 2: the recipient claims a matured time lock.
struct TimeLockClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(TimeLockClaim, lock_id)
};

// Tag 3: lists a time lock for sale at an asking price.
struct TimeLockSell {
  TimeLockId lock_id{};
  Balance ask_price{};
  TESMIR_FIELDS(TimeLockSell, lock_id, ask_price)
};

// Tag 4: the sender who created a lock cancels it within its cancellation window and gets the funds back.
struct CancelTimeLock {
  TimeLockId lock_id{};
  TESMIR_FIELDS(CancelTimeLock, lock_id)
};

// Tag 5: opens the claim ceremony on a matured lock.
struct OpenClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(OpenClaim, lock_id)
};

// Tag 6: an agent commits to a claim payload by its hash and posts a bond.
struct SubmitClaimCommit {
  TimeLockId lock_id{};
  Bytes32 commit_hash{};
  Balance bond_amount{};
  TESMIR_FIELDS(SubmitClaimCommit, lock_id, commit_hash, bond_amount)
};

// Tag 7: reveals the committed payload and salt, with the certificates the claim needs.
struct RevealClaim {
  TimeLockId lock_id{};
  Bytes payload{};
  Bytes32 salt{};
  std::vector<Certificate> certificates{};
  TESMIR_FIELDS(RevealClaim, lock_id, payload, salt, certificates)
};

// Tag 8: a challenger disputes a revealed claim, posts a bond and commits to a hash of its counter-evidence.
struct ChallengeClaimReveal {
  TimeLockId lock_id{};
  Bytes32 evidence_hash{};
  Balance bond_amount{};
  TESMIR_FIELDS(ChallengeClaimReveal, lock_id, evidence_hash, bond_amount)
};

// Tag 9: settles a claim once its challenge window has closed.
struct FinalizeClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(FinalizeClaim, lock_id)
};

// Tag 10: registers the sender as a certificate provider of a class, with a bond.
struct RegisterProvider {
  std::string provider_class{};
  std::vector<std::string> jurisdictions{};
  Balance bond_amount{};
  std::optional<bool> require_identity_verified{};
  TESMIR_FIELDS(RegisterProvider, provider_class, jurisdictions, bond_amount, require_identity_verified)
};

// Tag 11: revokes a provider record.
struct RevokeProvider {
  AccountId provider_id{};
  TESMIR_FIELDS(RevokeProvider, provider_id)
};

// Tag 12: replaces the signing key of the sender's provider record.
struct RotateProviderKey {
  DilithiumPublicKey new_public_key{};
  TESMIR_FIELDS(RotateProviderKey, new_public_key)
};

// Tag 13: registers a certificate schema.
struct RegisterSchema {
  std::string name{};
  std::uint32_t version{};
  Bytes32 required_fields_hash{};
  std::vector<std::tuple<std::string, std::uint32_t>> provider_class_thresholds{};
  std::uint32_t min_providers{};
  std::int64_t max_cert_age_secs{};
  Balance bond_amount{};
  TESMIR_FIELDS(RegisterSchema, name, version, required_fields_hash, provider_class_thresholds, min_providers,
                max_cert_age_secs, bond_amount)
};

// Tag 14: deactivates a schema, so that no new claim may reference it.
struct DeactivateSchema {
  SchemaId schema_id{};
  TESMIR_FIELDS(DeactivateSchema, schema_id)
};

// Tag 15: a registered oracle provider submits an observation of the QV price.
struct SubmitOraclePrice {
  std::string pair{};
  std::uint64_t price_cents{};
  std::optional<Bytes> ext{};
  TESMIR_FIELDS(SubmitOraclePrice, pair, price_cents, ext)
};

// Tag 16: claims an e-mail time lock with its plaintext claim secret.
struct TimeLockClaimWithSecret {
  TimeLockId lock_id{};
  std::string claim_secret{};
  TESMIR_FIELDS(TimeLockClaimWithSecret, lock_id, claim_secret)
};

// Tag 17: the sender who created an e-mail lock takes it back once its claim window has passed.
struct ReclaimExpiredLock {
  TimeLockId lock_id{};
  TESMIR_FIELDS(ReclaimExpiredLock, lock_id)
};

// Tag 18: registers a bonded verifier in the verifier registry.
struct VerifierRegister {
  std::string verifier_name{};
  std::string wallet_address{};
  std::uint64_t bond_amount_qv{};
  std::string dilithium2_public_key_hex{};
  std::string jurisdiction{};
  std::string role{};
  TESMIR_FIELDS(VerifierRegister, verifier_name, wallet_address, bond_amount_qv, dilithium2_public_key_hex,
                jurisdiction, role)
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

// Tag 22: the registered executor withdraws part of a live agent-managed lock before its maturity, for trading; the
// lock then waits out a finalize delay in which its owner may veto the withdrawal.
struct ExecutorWithdraw {
  TimeLockId lock_id{};
  AccountId destination{};
  std::string executor_pubkey{};
  std::optional<DilithiumSignature> owner_consent_signature{};
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(ExecutorWithdraw, lock_id, destination, executor_pubkey, owner_consent_signature, amount_velkins)
};

// Tag 23: the sender who created the lock, its owner, vetoes a pending executor withdrawal during the finalize delay.
struct CancelExecutorWithdraw {
  TimeLockId lock_id{};
  TESMIR_FIELDS(CancelExecutorWithdraw, lock_id)
};

}  // namespace tesmir
