#pragma once
// Building the RPC service object, binding the listener and starting the JSON-RPC server.
// The server runs until the returned handle is released.
#include <atomic>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/cli.hpp"
#include "node/error_report.hpp"
#include "core/transaction.hpp"

#include "rpc/peer_view.hpp"

namespace tesmir {
class LogBudget;
}

namespace tesmir::rpc {
struct RpcServer;
}

namespace tesmir::node {

class Runtime;
struct Ledger;
struct KeyPair;

// TESMIR_RPC_ALLOWED_ORIGINS split at "," and trimmed; empty when unset or not UTF-8.
std::vector<std::string> allowed_origins_from(const char* value);

// The token of the guarded methods: TESMIR_RPC_AUTH_TOKEN exactly as read when it holds
// anything but whitespace; otherwise a fresh random token, written to `.rpc-token` in the
// data directory (owner-only, replaced at each start) for local clients.
struct RpcToken {
  std::string token;
  bool generated = false;
  std::filesystem::path file;  // where a generated token was written
};
std::expected<RpcToken, NodeError> settle_rpc_token(const std::filesystem::path& data_dir, const char* env_value);

struct RpcHandle {
  std::shared_ptr<void> server;  // releasing it stops the server
  std::shared_ptr<rpc::RpcServer> service;
};

// What the server shows of the network: the established-connection count, reads of the
// connected-peer registry, and the node's own addresses.
struct RpcNetworkView {
  std::shared_ptr<const std::atomic<std::uint64_t>> established_connections;
  // The node's budget of log lines outside input causes, which the peers' side draws from too.
  std::shared_ptr<LogBudget> log_budget;
  rpc::PeerRegistryView registry;
  std::optional<std::string> local_multiaddr;  // where peers reach this node, with its peer id
  std::string contact_string;                  // the configured listen address and the peer id
};

// `submit` is the submitters' end of the node tx pipeline (false when the queue is full).
// Every failure ends start-up as "starting RPC server" with the failure as its cause.
// `faucet_key` (none without TESMIR_FAUCET_KEYFILE) signs the faucet-signed builders.
std::expected<RpcHandle, NodeError> start_rpc_server(Runtime& rt, const Args& args, const Ledger& ledger,
                                                     const std::shared_ptr<const KeyPair>& operator_key,
                                                     const std::shared_ptr<const KeyPair>& faucet_key,
                                                     std::function<bool(Transaction)> submit, RpcNetworkView network,
                                                     const EnvLookup& env);

}  // namespace tesmir::node
