#pragma once
// The signal registry: entries declared and revised under governance, publishers bound to them
// against deposit locks, one original sample per slot with its corrections, halts and resumes
// with their event and health logs, and each account's receiving keys. The registry computes a
// record's writes from the current state and writes nothing; its handler runs every check and
// charge first and writes last, so a refused record leaves no registry write behind. Every
// record reads a few point keys and at most one lock, never a scan.
#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/verb.hpp"
#include "state/families/signals/envelope.hpp"
#include "state/stores/deeds/state_keys.hpp"

namespace tesmir {
struct ChildChainRecord;
}

namespace tesmir::engine::signal {

// What the handler gives the registry with each record.
struct SignalContext {
  Bytes32 tx_id{};
  Balance deposit = 0;          // Bind and Sample: the governed publisher deposit
  Bytes32 chain_identity{};     // ReceivingKeys: the committed chain identity
  AccountId sender{};
  Timestamp now = 0;            // the chain time of the vertex, never negative once the registry is live
  std::uint64_t horizon_secs = 0;     // Bind: the governed deed horizon
  bool deposit_backs_namespace = false;  // Bind: the deposit lock bonds a namespace
  // Bind and Sample: the transaction's staged records, through which the deposit lock is read,
  // so a lock an earlier action of the transaction listed or settled backs nothing; null: the
  // store alone.
  const Staging* staging = nullptr;
};

// The writes of one record, in order, and whether it pays the comms fee.
struct SignalRegistryResult {
  std::vector<state::MetaWrite> writes;
  bool priced = false;
};

inline constexpr std::size_t kMaxBindingsPerAccount = 32;
inline constexpr std::uint64_t kMaxCorrectionsPerSlot = 9'999;
inline constexpr std::uint8_t kMaxHealthChangesPerSlot = 2;

// The event kinds of a binding's log.
inline constexpr std::uint8_t kEventHalted = 1;
inline constexpr std::uint8_t kEventResumed = 2;
inline constexpr std::uint8_t kEventAuthorityChanged = 3;

// The child-chain handler of a "signal" record once the registry is live.
VerbResult apply_signal_record(const VerbCtx& c, const ChildChainRecord& a);

Result<SignalRegistryResult> apply_signal_registry(const state::StateDb& db, const SignalContext& ctx,
                                                   const SignalPayload& payload);
Result<SignalRegistryResult> apply_halt_or_resume(const state::StateDb& db, const AccountId& sender, Timestamp now,
                                                  const BindingRef& ref, bool halt);
// Appends the event and its new count to `writes`; reads only.
Result<void> append_signal_event(const state::StateDb& db, std::vector<state::MetaWrite>& writes, const Bytes32& entry,
                                 const AccountId& account, std::uint8_t kind, std::int64_t at);
// The events an authority change of `account` appends: one of kind 3 to the log of every entry
// the account is bound to, in binding order (at most 32); none for an account bound to none.
Result<std::vector<state::MetaWrite>> authority_change_events(const state::StateDb& db, const AccountId& account,
                                                              std::int64_t at);
Result<SignalRegistryResult> apply_receiving_keys(const state::StateDb& db, const SignalContext& ctx,
                                                  const ReceivingKeys& keys);

// The digest both foreign keys sign: the record with its proofs emptied, bound to the chain.
Result<Bytes32> receiving_descriptor_digest(const ReceivingKeys& keys, const Bytes32& chain_identity);
bool verify_ltc_proof(const ReceivingKeys& keys, const Bytes32& digest);
bool verify_evm_proof(const ReceivingKeys& keys, const Bytes32& digest);

}  // namespace tesmir::engine::signal
