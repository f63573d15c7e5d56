#pragma once
// The registry host: one RegistryOp applied to the governance registries, prepared against a
// private overlay of the meta tree and committed in one step. Preparation records every value
// it observed (the read set) and every write it wants (the write set) and writes nothing, so
// a refused operation leaves no trace and a prepared set can be committed later. The commit
// re-reads every observed key, refuses the whole set when any changed, and otherwise applies
// the writes in ascending key order through the journaled meta writes.
//
// Two paths share one body. The direct path (GovernanceRegistryWrite) acts for the sender and
// checks the governance authority for Define, Remove and an Upsert under the "governance"
// rule; the voted path (a Commons RegistryWrite effect) acts for the proposal's funder and
// checks no authority: the vote is the authority.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions/governance.hpp"
#include "core/actions/verifiers.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"

namespace tesmir {
struct Transaction;
namespace records {
struct Account;
}
}  // namespace tesmir

namespace tesmir::engine {

struct PreparedRegistryWrites {
  std::map<std::string, std::optional<Bytes>> reads;   // as first observed
  std::map<std::string, std::optional<Bytes>> writes;  // absent: a removal
};

class RegistryPreparation {
 public:
  explicit RegistryPreparation(const state::StateDb& db) : db_(db) {}
  // A pending value first; else the store, recorded as observed.
  Result<std::optional<Bytes>> read(std::string_view key);
  Result<void> put(std::string_view key, std::string_view value);
  Result<void> remove(std::string_view key);
  const state::StateDb& db() const { return db_; }
  PreparedRegistryWrites take() { return std::move(set_); }

 private:
  const state::StateDb& db_;
  PreparedRegistryWrites set_;
};

Result<void> commit_registry_writes(state::StateDb& db, PreparedRegistryWrites set);

// The direct path: `sender` is the transaction's sending account, `now` the transaction's
// time, `chain_now` the chain clock the governance authority is judged at.
Result<void> registry_host_write(RegistryPreparation& prep, const RegistryOp& op, const records::Account& sender,
                                 const Transaction& tx, Timestamp now, Timestamp chain_now);
// The voted path, acting for `funder`.
Result<void> registry_host_write_voted(RegistryPreparation& prep, const RegistryOp& op, const AccountId& funder,
                                       Timestamp now);
Result<PreparedRegistryWrites> prepare_registry_effect(const state::StateDb& db, const RegistryOp& op,
                                                       const AccountId& funder, Timestamp now);

// "registry/v1/schema_epoch", absent as 0.
Result<std::uint32_t> read_registry_schema_epoch(const state::StateDb& db);

// ---- the rules, each answering the first failing reason
std::optional<std::string> validate_registry_segment(std::string_view text, std::size_t bound);
std::optional<std::string> validate_qvtag_name(std::string_view text);
std::optional<std::string> check_attribute_value(const AttributeType& ty, const AttributeValue& v);
std::optional<AccreditationScope> parse_accreditation_scope(std::string_view text);

struct RegistrySchema {
  std::string authority;
  std::optional<std::string> attest_scope;
  std::vector<AttributeDef> attributes;
};
// The write rule, the scope it consults and the ordinary attributes, or the refusal reason.
std::expected<RegistrySchema, std::string> check_registry_schema(const std::vector<AttributeDef>& attributes);

}  // namespace tesmir::engine

// The writes of this header a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::engine::commit_registry_writes);
