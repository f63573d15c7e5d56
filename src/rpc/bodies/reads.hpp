#pragma once
// The bodies of the account, chain, node-health and transaction reads, as plain functions
// over the state database and what the node tells the RPC side about itself. The method
// registration awaits them; none writes anything.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/peer_view.hpp"
#include "rpc/records/account.hpp"
#include "rpc/records/chain.hpp"
#include "rpc/records/transaction.hpp"

namespace tesmir {
class Clock;
class RefusedTransactions;
}
namespace tesmir::state {
class StateDb;
struct SentLockFigures;
}
namespace tesmir::records {
struct Account;
struct TimeLockContract;
struct TypeKRecord;
}
namespace tesmir::dag {
struct Vertex;
}
namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::rpc {

// The store alone: what the account, chain-count and transaction reads take.
struct StoreDeps {
  const state::StateDb& db;
  // The node's stop, for the bodies that walk the whole state.
  const std::atomic<bool>* stop = nullptr;
};
// The fixed chain figures also report the node's own work difficulty.
struct ChainDeps {
  const state::StateDb& db;
  std::uint8_t pow_difficulty = 0;
};

// What the network and node-health reads see of the node beyond the state database. The
// pointed-to members belong to the server handle, which outlives every call.
struct NodeDeps {
  const state::StateDb* db = nullptr;
  const engine::StateEngine* engine = nullptr;            // the halt record; absent: read as readable
  const Clock* clock = nullptr;                            // the wall clock; absent: the system clock
  const std::optional<std::string>* local_multiaddr = nullptr;
  const std::optional<std::string>* operator_wallet = nullptr;  // Base58 text as configured
  std::optional<AccountId> operator_key_account;                // the operator key's account, when loaded
  const std::atomic<std::uint64_t>* established = nullptr;     // kept by the network loop
  const PeerRegistryView* peers = nullptr;
  // The transactions refused here, for what the node disagrees with its peers on (absent: none).
  const RefusedTransactions* refused = nullptr;

  // The established-connection counter, read without a lock; 0 without a network.
  std::uint64_t connections() const { return established ? established->load(std::memory_order_relaxed) : 0; }
  const PeerRegistryView& registry() const {
    static const PeerRegistryView kNone;
    return peers ? *peers : kNone;
  }
};

// ---- accounts
// The account view and the listing are read under the committed-read guard; the method frame
// takes it around them (these functions take no lock of their own).
ReadResult<std::string> get_balance(const state::StateDb& db, std::string_view account_id);
// The account view of one account, null when there is none; the key's verdict is the store's
// (StateDb::get_account), kept with the row while no write of it comes.
ReadResult<std::optional<RpcAccount>> get_account(const state::StateDb& db, std::string_view account_id);
// The same for an id already parsed from its text by get_account's own opening parse.
ReadResult<std::optional<RpcAccount>> get_account(const state::StateDb& db, const AccountId& id);
// What get_account refuses before it reads (its own opening parse).
ReadResult<void> check_account_params(std::string_view account_id);
// get_account's opening parse: the id, or the refusal of its text.
ReadResult<AccountId> parse_account_id(std::string_view account_id);

// An account id parameter parsed once as it is read, so that the method table's check before
// the read guard and the body share the one parse: a JSON string, refused as a text parameter
// is, and what get_account's opening parse makes of it.
struct AccountParam {
  std::string text;
  ReadResult<AccountId> id;
  static constexpr std::string_view kParamTypeText = "String";
};
// Every account view, in key order, each built from that account's kept lock figures and
// indexed Type-K sends, as get_account builds it; every account row is checked first, so one bad
// row refuses the whole listing. A listing whose written array would already pass
// `answer_limit` bytes is answered as the frame answers any answer past its response limit
// (-32008), without building the rest of it: what it holds is bounded by that limit.
// Both passes look at `stop` at every row and fail once it is raised.
ReadResult<std::vector<RpcAccount>> list_accounts(const state::StateDb& db,
                                                  std::size_t answer_limit = std::size_t(10) * 1024 * 1024,
                                                  const std::atomic<bool>* stop = nullptr);

// The account view of one stored account from what was read for it: the tip height, the
// figures of the time locks it sent that are pending, the pending Type-K sends (in key order;
// others' are passed over) and whether its key is its own (state::own_single_key). The
// account's key moves into the view, shown only when it is its own.
Result<RpcAccount> build_account_view(records::Account account, std::uint64_t tip_height,
                                      const state::SentLockFigures& sent_locks,
                                      const std::vector<records::TypeKRecord>& pending_type_k, bool own_key);
// The greatest depth among the stored tips' vertices; a tip without its vertex fails. Kept
// beside the store from the last read until the tips or the vertices are written again.
Result<std::uint64_t> tip_height(const state::StateDb& db);
// The same from the tips and their vertices, each decoded: the reference of what is kept.
Result<std::uint64_t> walk_tip_height(const state::StateDb& db);

// ---- chain and node information
RpcVersion get_version();
// Each counts the rows of whole trees, looking at `stop` at every row.
ReadResult<RpcStateRoot> get_state_root(const state::StateDb& db, const std::atomic<bool>* stop = nullptr);
ReadResult<RpcChainStats> get_chain_stats(const state::StateDb& db, const std::atomic<bool>* stop = nullptr);
ReadResult<RpcGenesisInfo> get_genesis_info(const state::StateDb& db, std::uint8_t pow_difficulty);
ReadResult<KertaPubkey> get_kerta_pubkey(const state::StateDb& db);
RpcNetworkInfo get_network_info(const NodeDeps& cx);
ReadResult<ForeignChains> foreign_chains(const state::StateDb& db);
NodeHealth get_node_health(const NodeDeps& cx);

struct RpcServer;
// The dependencies of each read group, taken from the shared service object.
RpcResult<StoreDeps> store_deps(const RpcServer& server);
RpcResult<ChainDeps> chain_deps(const RpcServer& server);
RpcResult<NodeDeps> node_deps(const RpcServer& server);

// The stored genesis timestamp: meta "genesis_timestamp" as one JSON integer, or the sealed
// genesis epoch when it is absent or anything else; a store that cannot read it is -32603
// with its error, never the sealed epoch.
ReadResult<std::int64_t> stored_genesis_timestamp(const state::StateDb& db);
// A governed meta flag: on when the stored value is JSON true or a positive integer, off when
// it is absent or anything else; a store that cannot read it is its error, never "off".
Result<bool> read_meta_flag(const state::StateDb& db, std::string_view key);

// ---- transaction lookup
// The id parameter as 32 bytes, or -32602 "invalid tx id: " with the hex decoder's text.
ReadResult<TxId> parse_tx_id(std::string_view text);
// The summary of the stored transaction, or null for an unknown id. The method frame runs
// it under the generation-checked read, which discards and repeats a read that overlapped
// a commit.
// A transaction not stored that this node acknowledged and then let go unapplied for a fault
// of its store answers kRefusedForStoreFaultText (-32003); one never heard of answers null.
ReadResult<std::optional<RpcTransactionSummary>> get_transaction(const state::StateDb& db, std::string_view tx_id);
inline constexpr std::string_view kRefusedForStoreFaultText =
    "transaction refused: this node's store failed before it could be applied, and it was not applied; send it again";
ReadError transaction_refused_for_store_fault();
RpcTransactionSummary summarize_transaction(const dag::Vertex& vertex);

}  // namespace tesmir::rpc

namespace tesmir::json {
template <>
struct Codec<rpc::AccountParam> {
  static bool read(Reader& r, rpc::AccountParam& v) {
    if (!Codec<std::string>::read(r, v.text)) return false;
    v.id = rpc::parse_account_id(v.text);
    return true;
  }
};
}  // namespace tesmir::json
