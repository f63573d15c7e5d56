#pragma once
// The storage reads and the operator's own surface: storage commitments and their status,
// the storage market's honesty facts, the operator facts of an account (enrolments, payee,
// balance, rewards waiting, Type-K sends) with their two writers, the pending rewards of a
// payee, the earnings the maker's service reports, the notices the node holds, and the two
// comms records the node builds, mines and signs itself.
//
// None takes a read guard: each reads the trees record by record beside the apply loop, so a
// walk that overlaps a commit may show some rows before it and some after. A failed store
// read is an error (-32603 with its text), never an absent record, a zero or a shorter list;
// what the stored data itself holds is answered as each read says.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/types.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/method_table.hpp"
#include "rpc/records/storage_operator.hpp"
#include "rpc/submit.hpp"
#include "state/records/node_rewards/pending_reward.hpp"

namespace tesmir {
class Clock;
}
namespace tesmir::state {
class StateDb;
}
namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::rpc {

struct CommsPolicy;
struct KeyMaterial;
struct OutboundReply;

// ---- storage commitments (tree `storage_commitments`, key the 32-byte subject id)
// The subject ids of the owner's commitments in key order. The walk is strict: one record
// that does not decode fails every call, whoever the owner. A listing whose written array
// would pass `answer_limit` bytes answers -32008, as the frame answers any answer past its
// limit, without holding the rest.
ReadResult<std::vector<json::Hex32>> storage_list(const state::StateDb& db, std::string_view owner,
                                                  std::size_t answer_limit = std::size_t(10) * 1024 * 1024);
// One commitment with its retained versions, its drain a chain day at the sealed rate
// (stored bytes x rate / 382,730,240) and the years its escrow still covers.
ReadResult<RpcStorageStatus> storage_status(const state::StateDb& db, std::string_view subject_id);
// Storers, their distinct operators and pledged capacity, and the committed bytes proven in
// the last rotated epoch (the epoch a proof belongs to is in its key).
ReadResult<RpcStorageHonestyFacts> storage_honesty_facts(const state::StateDb& db);

// ---- operator facts
// What the ledger holds about one account as an operator, read in this order: node-rewards
// enrolment, storer enrolment, verifier record, payee, account, its outgoing Type-K sends
// (with their total) and the rewards waiting for the payee, or for the account when it has
// none (with their total, saturating).
struct OperatorFacts {
  bool node_rewards_enrolled = false;
  bool storer_enrolled = false;
  bool verifier_enrolled = false;
  std::optional<AccountId> payee;
  Balance balance = 0;
  bool type_k_enabled = false;
  std::uint64_t type_k_delay_secs = 0;
  u128 type_k_total = 0;
  std::vector<OperatorTypeKSend> type_k_sends;
  std::vector<records::PendingReward> rewards;
  u128 rewards_total = 0;
};
// `account_text` keys the verifier registry, which is filed by the wallet text.
Result<OperatorFacts> gather_operator_facts(const state::StateDb& db, const AccountId& account,
                                            std::string_view account_text);

// tesmir_getOperatorEnrollment: the 21-member overview of any account.
ReadResult<OperatorOverview> get_operator_enrollment(const state::StateDb& db, std::string_view account_id);

struct OperatorStatusDeps {
  const state::StateDb& db;
  std::optional<std::string> operator_wallet;  // as configured
  bool telemetry_enabled = false;
  std::uint64_t uptime_s = 0;
};
// tesmir_getOperatorStatus: the configured wallet's standing with the node's uptime and
// telemetry setting and the storage payouts it earned; five `false` members without one.
ReadResult<RpcOperatorStatus> get_operator_status(const OperatorStatusDeps& d);

// tesmir_getPendingRewards.
ReadResult<RpcPendingRewards> get_pending_rewards(const state::StateDb& db, std::string_view payee);

// ---- earnings from the maker's service
inline constexpr std::string_view kEarningsPath = "/api/earnings.php";
// The GET the node makes for this method through its outbound gate: the path and query
// under the service's base address; the answer, or why nothing was sent or nothing came back.
using EarningsGet = std::function<std::expected<OutboundReply, std::string>(const std::string& path_and_query)>;
struct EarningsDeps {
  std::optional<std::string> operator_wallet;
  const EarningsGet* get = nullptr;
};
// The query's value with every byte but the unreserved ones (letters, digits, "-._~")
// written as %XX.
std::string percent_encode(std::string_view text);
// tesmir_getOperatorEarnings: the service's JSON answer of a 2xx status.
ReadResult<json::Value> get_operator_earnings(const EarningsDeps& d);

// ---- notices
struct NoticesDeps {
  std::filesystem::path operator_notices;  // empty: the node keeps none
  std::filesystem::path release_notices;
  const std::optional<CommsPolicy>* policy = nullptr;
};
// tesmir_getOperatorNotices: the cached feed, its notices marked by the comms policy, with
// the release notices beside them. Never fails.
json::Value get_operator_notices(const NoticesDeps& d);

// ---- the comms records the node builds itself
struct CommsBuildDeps {
  const state::StateDb* db = nullptr;
  const KeyMaterial* operator_key = nullptr;
  const KeyMaterial* faucet_key = nullptr;
  const std::optional<CommsPolicy>* policy = nullptr;
  const engine::StateEngine* engine = nullptr;
  std::mutex* engine_mutex = nullptr;
  std::uint8_t pow_difficulty = 0;
  const Clock* clock = nullptr;
  const TxSend* send = nullptr;
};
inline constexpr std::string_view kCommsNamespace = "comms";
inline constexpr std::size_t kMaxOperatorMessageBytes = 4000;
// tesmir_sendOperatorComms: a direct message signed by the operator key, else the faucet key.
ReadResult<RpcOperatorCommsSent> send_operator_comms(const CommsBuildDeps& d, const json::Value& params);
// tesmir_submitCommsRecord: the caller's record, sent and signed by the faucet key.
ReadResult<RpcCommsRecordSubmitted> submit_comms_record(const CommsBuildDeps& d, const json::Value& params);

// The ten methods above.
void register_storage_operator(MethodRegistry& reg);

}  // namespace tesmir::rpc
