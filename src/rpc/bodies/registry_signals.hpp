#pragma once
// The reads of the ledger's registries and signals: child-chain records and namespaces, the
// governance registries' definitions and rows, groups and agents, receiving keys with their
// history, and the signal registry's entries, bindings and samples. Plain functions over the
// store; none writes, none takes a read guard (the frame takes each row's: the registry,
// receiving-keys and signal reads answer from one committed snapshot, the others read the
// store as they find it).
//
// A failed store read, a stored record that does not decode and a store the readers find
// inconsistent (an index entry without its row, a record naming another account) are errors,
// never null, [] or a shorter list. A listing whose written answer would pass the response
// limit is refused as the frame refuses any answer past it (-32008) before it is built
// further, so no walk holds more than that much of its answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "rpc/bodies/bounded_answer.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/records/loans.hpp"
#include "rpc/records/registries.hpp"
#include "rpc/records/signals.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir {
class Clock;
}
namespace tesmir::state {
class StateDb;
}
namespace tesmir::records {
struct RegistryRow;
}

namespace tesmir::rpc {

inline constexpr std::size_t kRegistrySignalAnswerLimit = std::size_t(10) * 1024 * 1024;

struct RegistrySignalDeps {
  const state::StateDb& db;
  const Clock& clock;
  std::size_t answer_limit = kRegistrySignalAnswerLimit;
};

// ---- child chains
inline constexpr std::uint64_t kChildRecordsCap = 1'000;
inline constexpr std::uint64_t kDefaultDailyRecords = 100'000;
ReadResult<std::optional<RpcChildRecord>> get_child_record(const state::StateDb& db, std::string_view name_space,
                                                           std::string_view record_id);
// The namespace's records stored from `from` to `to` seconds inclusive, in time order and
// then by record id, at most min(limit, 1000) of them; `limit` 0 lists none. Times are read
// as numbers: the index keys carry them in unpadded decimal, so the keys of one digit count
// are in time order among themselves (with the keys of other digit counts sorted among them),
// and the range is read digit count by digit count, seeking past the keys of the others.
ReadResult<std::vector<RpcChildRecord>> get_child_records(const state::StateDb& db, std::string_view name_space,
                                                          std::uint64_t from, std::uint64_t to, std::uint64_t limit,
                                                          std::size_t answer_limit = kRegistrySignalAnswerLimit);
ReadResult<std::vector<RpcChildNamespace>> get_child_namespaces(const state::StateDb& db,
                                                                std::size_t answer_limit = kRegistrySignalAnswerLimit);
ReadResult<RpcChildChainStats> get_child_chain_stats(const state::StateDb& db, const Clock& clock,
                                                     std::string_view name_space);

// ---- governance registries
// 1 to `max_bytes` bytes, each a-z, 0-9, '_' or '-'.
bool valid_registry_key_segment(std::string_view text, std::size_t max_bytes);
// The row under "reg/row/{registry_id}/{member_key}": none when absent; a row that does not
// decode is an error, never absent. The segments are not checked here.
Result<std::optional<records::RegistryRow>> load_registry_row(const state::StateDb& db, std::string_view registry_id,
                                                              std::string_view member_key);
// The answer for a decoded row; a U128 attribute past 64 bits has no JSON number.
ReadResult<RpcRegistryMember> registry_member_view(std::string_view registry_id, std::string_view member_key,
                                                   records::RegistryRow row);
ReadResult<std::optional<RpcRegistryMember>> get_registry_row(const state::StateDb& db, std::string_view registry_id,
                                                              std::string_view key);
// Through the reverse index "reg/acct/{registry_id}/{account}" (kept by the registries that
// allow one row per account), checked against the row it names.
ReadResult<std::optional<RpcRegistryMember>> get_registry_row_by_account(const state::StateDb& db,
                                                                         std::string_view registry_id,
                                                                         std::string_view account_id);
ReadResult<std::optional<RpcRegistryDefinition>> get_registry_definition(const state::StateDb& db,
                                                                         std::string_view registry_id);

// ---- groups and agents (texts compared as stored, byte for byte)
ReadResult<RpcGroupMembership> is_group_member(const state::StateDb& db, std::string_view group_id_hex,
                                               std::string_view pubkey_hex);
ReadResult<std::optional<RpcGroup>> get_group(const state::StateDb& db, std::string_view group_id_hex);
// Every agent whose status is exactly "Active", in key order; one record that does not
// decode fails the listing, whatever its status.
ReadResult<std::vector<records::AgentRecord>> get_agent_registry(const state::StateDb& db,
                                                                 std::size_t answer_limit = kRegistrySignalAnswerLimit);
ReadResult<std::vector<RpcAgentCustody>> get_agent_history(const state::StateDb& db, std::string_view agent_wallet,
                                                           std::size_t answer_limit = kRegistrySignalAnswerLimit);

// ---- receiving keys
inline constexpr std::uint32_t kReceivingKeysPage = 100;
ReadResult<std::optional<RpcReceivingKeys>> get_receiving_keys(const state::StateDb& db, std::string_view account);
ReadResult<std::vector<RpcReceivingKeys>> get_receiving_keys_history(const state::StateDb& db, std::string_view account,
                                                                     std::optional<std::uint64_t> after_seq,
                                                                     std::optional<std::uint32_t> limit);

// ---- signals
inline constexpr std::uint64_t kSignalWindowSlots = 400;
inline constexpr std::uint32_t kSignalSourcesPage = 100;
// 32 bytes of hexadecimal (either case, nothing trimmed), or the -32602 refusal.
ReadResult<Bytes32> parse_entry_id(std::string_view text);
// The closed slots whose samples a binding is judged on: from the earliest slot whose
// deadline is at or after the binding time to the last slot that has ended, at most 400 of
// them; none for more than 86,400 slots a day, or before any such slot has ended.
std::optional<std::pair<std::uint64_t, std::uint64_t>> signal_window(std::uint32_t slots_per_day,
                                                                     std::uint32_t deadline_secs_after_slot,
                                                                     std::uint64_t bound_at, std::int64_t chain_time);
ReadResult<std::optional<RpcSignalSource>> get_signal_source(const state::StateDb& db, std::string_view entry,
                                                             std::string_view publisher,
                                                             std::size_t answer_limit = kRegistrySignalAnswerLimit);
ReadResult<std::vector<RpcSignalSample>> get_signal_samples(const state::StateDb& db, std::string_view entry,
                                                            std::string_view publisher, std::uint64_t from_slot,
                                                            std::uint64_t to_slot,
                                                            std::size_t answer_limit = kRegistrySignalAnswerLimit);
// Every entry, by quantity, then name, then id, each compared as bytes.
ReadResult<std::vector<RpcSignalEntry>> list_signal_entries(const state::StateDb& db,
                                                            std::size_t answer_limit = kRegistrySignalAnswerLimit);
// How the source listing finds its page: Seek starts at the first binding after the cursor
// and reads at most `limit` + 1 of them; Collect reads the entry's whole binding prefix first
// and then walks it (the reference the seek is checked against). Both give the same answer.
enum class SourceWalk : std::uint8_t { Seek, Collect };
ReadResult<RpcSignalSourcePage> list_signal_sources(const state::StateDb& db, std::string_view entry,
                                                    const std::optional<std::string>& after,
                                                    std::optional<std::uint32_t> limit,
                                                    SourceWalk walk = SourceWalk::Seek);

// What each guarded read refuses before it reads, in the body's own order: the body starts
// with the same checks, and the method table runs these before taking the read guard, so that
// a parameter is refused as such also while the guard would refuse the read.
ReadResult<void> check_registry_row_params(std::string_view registry_id, std::string_view key);
ReadResult<void> check_registry_account_params(std::string_view registry_id, std::string_view account_id);
ReadResult<void> check_registry_definition_params(std::string_view registry_id);
ReadResult<void> check_receiving_keys_params(std::string_view account);
ReadResult<void> check_receiving_keys_history_params(std::string_view account, std::optional<std::uint32_t> limit);
ReadResult<void> check_signal_source_params(std::string_view entry, std::string_view publisher);
ReadResult<void> check_signal_samples_params(std::string_view entry, std::string_view publisher,
                                             std::uint64_t from_slot, std::uint64_t to_slot);
ReadResult<void> check_signal_sources_params(std::string_view entry, const std::optional<std::string>& after,
                                             std::optional<std::uint32_t> limit);

struct RpcServer;
class MethodRegistry;
RpcResult<RegistrySignalDeps> registry_signal_deps(const RpcServer& server);
// `snapshot_reads` false registers the guarded reads as the literal committed read, the
// whole body under the guard, and the source listing as the collecting walk: the reference
// the snapshot path is measured and checked against.
void register_registry_signal_reads(MethodRegistry& reg, bool snapshot_reads = true);

// A number in a stored key as the standard integer parser reads it: one optional '+', then one
// or more digits and nothing else, within 64 bits.
std::optional<std::uint64_t> key_number(std::string_view t);

}  // namespace tesmir::rpc
