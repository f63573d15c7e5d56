#pragma once
// The bearer secret-claim of a relic, claim bonds against batches, verifier bonds, the retired
// stranded-value reclaim, the tithe, the reclaim of a lapsed succession offer, the purchase of
// a time lock, the chain-wide halt and its resume, and agents' authority to bind an account in
// two-party contracts. Accounts in `string` fields travel as text; the applying subsystem
// parses them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// One tithe destination; the account record stores the same record. `basis_points` is a
// weight out of 10,000, bounded by the ledger, not here.
struct TitheSplit {
  AccountId destination{};
  std::uint16_t basis_points = 0;
  TESMIR_FIELDS(TitheSplit, destination, basis_points)
};

// ---------------------------------------------------------------------------------------
// Bearer secret-claim

// `commitment` is a digest over the secret, the claiming account and the relic id, in that
// order, so a commitment binds one claimant to one relic.
struct RelicSecretCommit {
  Bytes32 relic_id{};
  Bytes32 commitment{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicSecretCommit, relic_id, commitment, ext)
};

struct RelicSecretReveal {
  Bytes32 relic_id{};
  Bytes32 secret{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(RelicSecretReveal, relic_id, secret, ext)
};

// ---------------------------------------------------------------------------------------
// Claim bonds (the data fields are opaque to the codec)

struct RelicAssertClaim {
  Bytes32 batch_id{};
  Balance bond_amount = 0;
  Bytes claim_data;
  TESMIR_FIELDS(RelicAssertClaim, batch_id, bond_amount, claim_data)
};

struct ResolveBatch {
  Bytes32 batch_id{};
  Bytes resolution_data;
  TESMIR_FIELDS(ResolveBatch, batch_id, resolution_data)
};

struct RevealAmount {
  Bytes32 batch_id{};
  Bytes reveal_data;
  TESMIR_FIELDS(RevealAmount, batch_id, reveal_data)
};

// ---------------------------------------------------------------------------------------
// Verifier bonds

struct VerifierBondExit {
  std::string verifier_wallet;
  TESMIR_FIELDS(VerifierBondExit, verifier_wallet)
};

// The slashed bond pays restitution through the conditional's fallback first (an all-zero
// `conditional_id`: none), then the challenger's bounty (an empty `challenger`: the bounty
// goes to the eternal residual), then the residual.
struct VerifierBondSlash {
  std::string verifier_wallet;
  std::string slash_reason;
  Bytes32 conditional_id{};
  std::string challenger;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(VerifierBondSlash, verifier_wallet, slash_reason, conditional_id, challenger, ext)
};

// Retired: it keeps its tag and layout so that later tags keep their numbers and old
// signatures stay valid; it decodes, and the ledger refuses it whenever it is applied.
struct RelicReclaimStranded {
  std::string stranded_key;
  std::string recipient;
  TESMIR_FIELDS(RelicReclaimStranded, stranded_key, recipient)
};

// ---------------------------------------------------------------------------------------
// Tithe, lapsed inheritance, time-lock purchase

// An empty list clears the tithe.
struct SetTithe {
  std::vector<TitheSplit> splits;
  TESMIR_FIELDS(SetTithe, splits)
};

// `lapse_key` is "inheritance_lapsed:" followed by the offer id.
struct InheritanceLapseReclaim {
  std::string lapse_key;
  std::string estate_account;
  TESMIR_FIELDS(InheritanceLapseReclaim, lapse_key, estate_account)
};

// The buyer's key becomes the lock's recipient key.
struct TimeLockBuy {
  TimeLockId lock_id{};
  DilithiumPublicKey buyer_pubkey;
  TESMIR_FIELDS(TimeLockBuy, lock_id, buyer_pubkey)
};

// ---------------------------------------------------------------------------------------
// Halt and resume

// The halt is always total: it carries a fixed-width public commitment to its reason and
// nothing that could single out accounts, verbs or amounts.
struct HaltOrder {
  Bytes32 reason{};
  TESMIR_FIELDS(HaltOrder, reason)
};

struct ResumeCheckpoint {
  TxId halt_order_id{};
  TESMIR_FIELDS(ResumeCheckpoint, halt_order_id)
};

// ---------------------------------------------------------------------------------------
// Agent authority

// The ceilings are held by the ledger, not by the agent. `max_total` is a lifetime sum of
// the contracts' maximum exposures that settlement never restores; `expiry` is compared with
// the opening vertex's own timestamp. `parent_grant_ref` absent: a root grant;
// `max_delegation_depth` absent reads as no delegation.
struct AgentAuthorityGrant {
  DilithiumPublicKey agent_pubkey;
  Balance max_total = 0;
  Balance max_per_contract = 0;
  Timestamp expiry = 0;
  Bytes32 counterparty_set{};
  std::optional<Bytes32> parent_grant_ref;
  std::optional<std::uint8_t> max_delegation_depth;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AgentAuthorityGrant, agent_pubkey, max_total, max_per_contract, expiry, counterparty_set,
                parent_grant_ref, max_delegation_depth, ext)
};

// Stops new contracts at once; open ones are never unwound.
struct AgentAuthorityRevoke {
  DilithiumPublicKey agent_pubkey;
  TESMIR_FIELDS(AgentAuthorityRevoke, agent_pubkey)
};

}  // namespace tesmir
