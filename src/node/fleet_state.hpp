#pragma once
// What the fleet tasks (the operator submit lane, auto-enrolment, the on-chain heartbeat,
// heartbeat telemetry, the storage provider) read of the ledger, as one small interface over
// the state database: the tasks never write, and tests hand in a state of their own to
// count reads or to make one fail.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

// What one committed state says of an account and of some transactions: its nonce (0 when the
// account is absent) and, for each id asked about, whether its vertex is stored.
struct CommittedNonce {
  Nonce nonce = 0;
  std::vector<bool> stored;
};

// The fields of an account record the tasks use.
struct AccountView {
  Balance balance = 0;
  Nonce nonce = 0;
  Balance locked_outgoing = 0;  // total_locked_outgoing_velkins
};

class FleetState {
 public:
  virtual ~FleetState() = default;
  virtual Result<std::optional<AccountView>> account(const AccountId& id) const = 0;
  virtual Result<bool> node_rewards_enrolled(const AccountId& id) const = 0;
  virtual Result<std::optional<AccountId>> operator_payee(const AccountId& id) const = 0;
  virtual Result<bool> storer_enrolled(const AccountId& id) const = 0;
  // The class of the account's provider record, when it has one.
  virtual Result<std::optional<std::string>> provider_class(const AccountId& id) const = 0;
  virtual Result<std::optional<Bytes>> meta(std::string_view key) const = 0;
  // The committed `genesis_params_root`: exactly 32 bytes, never the zero sentinel.
  virtual Result<Bytes32> chain_identity() const = 0;
  // The slot's value when it is claimed for `purpose` and holds one; nothing when it is
  // unclaimed, dormant or claimed for another purpose.
  virtual Result<std::optional<std::uint64_t>> reserved_slot_value(std::string_view slot,
                                                                   std::string_view purpose) const = 0;
  virtual Result<std::uint64_t> account_birth_evals() const = 0;
  virtual Result<std::vector<TxId>> dag_tips() const = 0;
  virtual Result<std::vector<TxId>> choose_parents() const = 0;
  // The timestamp of the stored vertex's transaction, when it is stored.
  virtual Result<std::optional<Timestamp>> vertex_timestamp(const TxId& id) const = 0;
  // The account's nonce and whether each of `ids` is stored, both as one committed state left
  // them, never from inside an open bracket: there the account may already show a transaction
  // whose vertex is not written yet, or one that is rolled back. Nothing when no committed
  // state could be read at once: the caller reads again.
  virtual Result<std::optional<CommittedNonce>> committed_nonce(const AccountId& id,
                                                                const std::vector<TxId>& ids) const = 0;
};

std::shared_ptr<FleetState> fleet_state_of(std::shared_ptr<state::StateDb> db);

}  // namespace tesmir::node
