#pragma once
// The bodies of the time-lock reads: the lock listings and lookups, the transfers of an
// account, cascades and claim states, sign-of-life supervision, the investable promises and
// the claims registries (providers, schemas, verifiers). Plain functions over the store and
// what the node says about its operator; none writes, none takes a read guard (the frame
// takes each row's).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/types.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/records/lock_views.hpp"
#include "rpc/records/timelock.hpp"
#include "rpc/search_query.hpp"

namespace tesmir {
class Clock;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

struct TimeLockDeps {
  const state::StateDb& db;
  const ::tesmir::Clock& clock;
  // The node's operator wallet text as configured, and the operator key's account: the
  // wallet the verifier status reads when the caller names none.
  const std::optional<std::string>* operator_wallet = nullptr;
  std::optional<AccountId> operator_key_account;
  // The node's stop, for the reads that walk the whole state.
  const std::atomic<bool>* stop = nullptr;
};

// The most records of one kind an answer within `answer_limit` bytes can hold, from the
// fewest bytes any one of them is written in: a listing with more is refused as the frame
// refuses an answer past its limit (-32008) before it is built further.
inline constexpr std::size_t kMinTimeLockBytes = 400;
inline constexpr std::size_t kMinInvestablePromiseBytes = 200;
inline constexpr std::size_t kDefaultAnswerLimit = std::size_t(10) * 1024 * 1024;

// ---- listings and lookups
// What the account listings (get_locks, get_pending_incoming, get_locks_paged) and the lookup
// by id refuse before they read: their own opening parse.
ReadResult<void> check_listed_account_params(std::string_view account_id);
ReadResult<void> check_lock_id_params(std::string_view lock_id);
ReadResult<std::vector<RpcTimeLock>> get_locks(const state::StateDb& db, std::string_view account_id,
                                               std::size_t answer_limit = kDefaultAnswerLimit);
ReadResult<std::vector<RpcTimeLock>> get_pending_incoming(const state::StateDb& db, std::string_view account_id,
                                                          std::size_t answer_limit = kDefaultAnswerLimit);
ReadResult<std::vector<RpcTimeLock>> get_locks_by_unlock_date(const state::StateDb& db, std::int64_t from_unix,
                                                              std::int64_t to_unix,
                                                              std::size_t answer_limit = kDefaultAnswerLimit);
// How the paged listing and the search find an account's locks: from the index of locks by
// account (state/stores/lock_accounts.hpp), reading entries in answer order only until the page
// is full; or, as the reference it is checked against, by walking the whole tree and keeping
// only the locks up to the end of the page. An index not yet built is read as the walk, for a
// page within what one answer could carry; a page past that answers busy (-32001, retryable).
enum class AccountListing : std::uint8_t { Indexed, Walk };
ReadResult<std::vector<RpcTimeLock>> get_locks_paged(const state::StateDb& db, std::string_view account_id,
                                                     std::uint32_t offset, std::uint32_t limit,
                                                     AccountListing listing = AccountListing::Indexed);
// Read without a guard; the indexed form reads the index and the rows it names at one
// committed state it pins itself, and answers busy (-32001, retryable) when it finds none to pin.
ReadResult<std::vector<RpcTimeLock>> search_locks(const state::StateDb& db, const RpcSearchQuery& query,
                                                  AccountListing listing = AccountListing::Indexed);
ReadResult<std::optional<RpcTimeLock>> get_lock_by_id(const state::StateDb& db, std::string_view lock_id);
ReadResult<std::vector<RpcTimeLock>> get_email_locks(const state::StateDb& db, std::string_view email_hash_hex,
                                                     std::size_t answer_limit = kDefaultAnswerLimit);
// A walk of every lock, looking at `stop` at every row.
ReadResult<RpcLockStats> get_lock_stats(const state::StateDb& db, const std::atomic<bool>* stop = nullptr);
ReadResult<RpcCascadeDetails> get_cascade_details(const state::StateDb& db, std::string_view claim_secret_hash,
                                                  std::size_t answer_limit = kDefaultAnswerLimit);

// ---- transfers: the newest 500, newest first
// Each walks every vertex and every lock, looking at `stop` at every row.
inline constexpr std::size_t kTransferAnswerCap = 500;
ReadResult<std::vector<RpcIncomingTransfer>> get_incoming_transfers(const state::StateDb& db,
                                                                    std::string_view account_id,
                                                                    const std::atomic<bool>* stop = nullptr);
ReadResult<std::vector<RpcOutgoingTransfer>> get_outgoing_transfers(const state::StateDb& db,
                                                                    std::string_view account_id,
                                                                    const std::atomic<bool>* stop = nullptr);

// ---- claims framework
ReadResult<std::optional<RpcClaimStateView>> get_claim_state(const state::StateDb& db, std::string_view lock_id);
ReadResult<std::vector<RpcProvider>> get_providers(const state::StateDb& db);
ReadResult<std::optional<RpcProvider>> get_provider(const state::StateDb& db, std::string_view provider_id);
ReadResult<std::vector<RpcSchema>> get_schemas(const state::StateDb& db);

// ---- supervision, promises and verifiers
// Keyed by the caller's text byte for byte: another spelling of a stored id finds nothing.
ReadResult<std::optional<RpcSignOfLifeStatus>> get_sign_of_life_status(const state::StateDb& db,
                                                                       std::string_view lock_id);
json::Value get_linked_spring_status(std::string_view instrument_id);
// The pending "M" locks maturing more than 90 days after the clock's now, in key order.
ReadResult<std::vector<RpcInvestablePromise>> get_investable_promises(const state::StateDb& db, const Clock& clock,
                                                                      std::size_t answer_limit = kDefaultAnswerLimit);
ReadResult<std::vector<RpcVerifierEntry>> get_verifier_registry(const state::StateDb& db);
ReadResult<json::Value> get_verifier_status(const TimeLockDeps& d, const std::optional<std::string>& wallet);

struct RpcServer;
class MethodRegistry;
RpcResult<TimeLockDeps> timelock_deps(const RpcServer& server);
// `snapshot_walks` false registers the listings as the literal retrying read, the whole walk
// inside the validated step: the reference the snapshot path is measured and checked against.
// `listing` is how the paged listing and the search find an account's locks.
void register_timelock_reads(MethodRegistry& reg, bool snapshot_walks = true,
                             AccountListing listing = AccountListing::Indexed);

}  // namespace tesmir::rpc
