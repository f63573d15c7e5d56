/*
 * Gives the fleet tasks a read-only view of the ledger's store, so they work against the
 * `FleetState` interface instead of the database. Most queries forward to one store read and turn
 * a missing record into an empty optional, which keeps "not there" apart from a failed read. The
 * committed nonce is the exception: it combines several reads and has to make sure they belong to
 * the same committed state.
 */
#include "node/fleet_state.hpp"

#include <chrono>

#include "dag/vertex.hpp"
#include "rpc/parent_choice.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/accounts/birth_evals.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
#include "state/stores/verifiers/storer_enrollments.hpp"

namespace tesmir::node {

namespace {

// Shares ownership of the database, so the store stays open for as long as a task holds the view.
class StoreFleetState final : public FleetState {
 public:
  explicit StoreFleetState(std::shared_ptr<state::StateDb> db) : db_(std::move(db)) {}

  Result<std::optional<AccountView>> account(const AccountId& id) const override {
    auto a = TESMIR_TRY(db_->get_account(id));
    if (!a) return std::optional<AccountView>{};
    return std::optional<AccountView>(AccountView{a->balance, a->nonce, a->total_locked_outgoing_velkins});
  }
  Result<bool> node_rewards_enrolled(const AccountId& id) const override {
    return state::is_node_rewards_enrolled(*db_, id);
  }
  Result<std::optional<AccountId>> operator_payee(const AccountId& id) const override {
    return state::get_operator_payee(*db_, id);
  }
  Result<bool> storer_enrolled(const AccountId& id) const override { return state::is_storer_enrolled(*db_, id.bytes); }
  Result<std::optional<std::string>> provider_class(const AccountId& id) const override {
    auto p = TESMIR_TRY(state::get_provider(*db_, id));
    if (!p) return std::optional<std::string>{};
    return std::optional<std::string>(p->provider_class);
  }
  Result<std::optional<Bytes>> meta(std::string_view key) const override { return db_->get_meta(key); }
  Result<Bytes32> chain_identity() const override { return state::committed_chain_identity(*db_); }
  Result<std::optional<std::uint64_t>> reserved_slot_value(std::string_view slot,
                                                           std::string_view purpose) const override {
    auto r = TESMIR_TRY(db_->read_reserved_slot(slot, purpose));
    // Any slot state other than a value, whatever the reason, comes back as empty; callers cannot
    // tell these states apart.
    if (r.state != state::ReservedSlotRead::State::Value) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(r.value);
  }
  Result<std::uint64_t> account_birth_evals() const override { return state::account_birth_evals(*db_); }
  Result<std::vector<TxId>> dag_tips() const override { return db_->get_dag_tips(); }
  Result<std::vector<TxId>> choose_parents() const override { return rpc::choose_parents(*db_); }
  Result<std::optional<Timestamp>> vertex_timestamp(const TxId& id) const override {
    auto v = TESMIR_TRY(db_->get_vertex(id));
    if (!v) return std::optional<Timestamp>{};
    return std::optional<Timestamp>(v->transaction.timestamp);
  }
  // `stored` runs parallel to `ids`, one flag per id in the same order. An empty result means no
  // consistent reading could be had this time, which is different from an account that does not
  // exist: that one yields nonce 0.
  Result<std::optional<CommittedNonce>> committed_nonce(const AccountId& id,
                                                        const std::vector<TxId>& ids) const override {
    auto read = [&]() -> Result<CommittedNonce> {
      CommittedNonce out;
      auto a = TESMIR_TRY(db_->get_account(id));
      out.nonce = a ? a->nonce : 0;
      for (const TxId& t : ids) {
        const bool stored = TESMIR_TRY(db_->vertex_exists(t));
        out.stored.push_back(stored);
      }
      return out;
    };
    // The generation is odd while a bracket is open and moves when one opens or closes.
    const std::uint64_t generation = db_->write_generation();
    // For example, generation 7 means a bracket is open and the read goes through its base.
    // Generation 6 means none is open, and the read is made directly and checked afterwards.
    if ((generation & 1) != 0) {
      // The state the open bracket builds on is a committed one (or, should that bracket have
      // closed meanwhile, an older committed one: its nonce can only be behind).
      auto base = db_->pin_bracket_base(std::chrono::steady_clock::time_point::min());
      // `base` is not mentioned again but must stay in scope until the read is done, since it
      // holds the pin.
      if (!base) return std::optional<CommittedNonce>{};
      auto nonce = TESMIR_TRY(read());
      return std::optional<CommittedNonce>(std::move(nonce));
    }
    auto out = TESMIR_TRY(read());
    // The number was taken before the first read and is compared after the last. If it went from 6
    // to 7 or 8, a bracket opened in between and the nonce and flags may mix two states, so they
    // are discarded.
    if (db_->write_generation() != generation) return std::optional<CommittedNonce>{};
    return std::optional<CommittedNonce>(std::move(out));
  }

 private:
  std::shared_ptr<state::StateDb> db_;
};

}  // namespace

std::shared_ptr<FleetState> fleet_state_of(std::shared_ptr<state::StateDb> db) {
  return std::make_shared<StoreFleetState>(std::move(db));
}

}  // namespace tesmir::node
