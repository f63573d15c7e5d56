#pragma once
// The admission checks run on a transaction before it is applied, outside any bracket: each
// reads the committed state, writes nothing and refuses with one error. `precheck` runs them
// in the apply loop's order, the checks the families own at their stages among them
// (admission_rows.hpp); the RPC submission path runs the sole-action rules too.
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/admission_rows.hpp"
#include "state/records/account.hpp"

namespace tesmir {
class Action;
struct Transaction;
struct SignatureVerdicts;
}  // namespace tesmir

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class StateEngine;

inline constexpr std::size_t EXTERNAL_WITNESS_MAX_BYTES = 1'024;
inline constexpr std::size_t STRATEGY_COMMAND_MAX_BYTES = 262'144;
inline constexpr std::uint64_t BIRTH_WITNESS_MAX_EVALS = 64;

Result<bool> check_portfolio_sole_action(std::span<const Action> actions);
Result<bool> check_native_qv_deed_sole_action(const Transaction& tx);
Result<bool> check_strategy_record_sole_action(const Transaction& tx);
// A store error met while looking up a parent is also written into `fault_cell`: the caller
// reports it as a store failure in preference to the refusal.
Result<void> check_parents_and_work(const Transaction& tx, std::uint8_t required_difficulty, const state::StateDb& db,
                                    std::optional<TesmirError>& fault_cell);
// After the chain time is known: parents that descend from another genesis, a vertex already
// stored, an expired transaction and a nonzero fee.
Result<void> check_descent_and_novelty(const state::StateDb& db, const Transaction& tx, Timestamp chain_now);
Result<void> check_external_witness(const StateEngine& engine, const Transaction& tx);
// An account opened by a receipt holds an empty single key until its owner's first signed
// transaction carries, as its sender_public_key, the key whose digest is the account's id;
// that key then becomes the account's, as a first heartbeat opens an unseen account.
void adopt_receipt_key(records::Account& account, const Transaction& tx);
// The sender's account: the stored one (with a receipt-opened account's key adopted), or (for
// a first-time heartbeat sender) a new one not yet stored. `verdicts` are signature verdicts worked out ahead of admission for this
// transaction (or nothing); they spare verifications and never change the outcome.
Result<records::Account> check_sender_account(const StateEngine& engine, const Transaction& tx,
                                              const Bytes32& signing_domain, Timestamp chain_now,
                                              const SignatureVerdicts* verdicts = nullptr);
Result<void> check_group_faucet_claims(const StateEngine& engine, const Transaction& tx,
                                       std::uint8_t required_difficulty, bool sender_is_new);
// The covenant budget over every action and the envelope of the first carrier, as the
// structural gate before anything else is read; a transaction without a carrier passes.
Result<void> check_covenant_carriers(const Transaction& tx);
// A scheme-2 witness of this many bytes has the form of one: an 8-byte nonce and whole 32-byte
// evaluations, at least one.
bool scheme2_witness_shape(std::size_t witness_bytes);

// Whether `tx` is what its sender signed: its id the digest of its body, and its signatures the
// stored account's under its policy (a receipt-opened account's key adopted as admission does).
// Admission refuses a nonce before it reads a signature; a refusal taken as a mark that peers
// hold another history than this node's asks this first, so that a body anyone can write does
// not make one. False for an unknown account; a store's error is an error.
Result<bool> signed_by_its_sender(const StateEngine& engine, const Transaction& tx);

// What admission hands to the application.
struct Admitted {
  records::Account sender;
  bool sender_is_new = false;
  bool native_settlement = false;  // apply inside the native settlement bracket
  Timestamp chain_now = 0;
};

// The whole admission chain in the apply loop's order.
Result<Admitted> precheck(const StateEngine& engine, const Transaction& tx,
                          const SignatureVerdicts* verdicts = nullptr);

}  // namespace tesmir::engine
