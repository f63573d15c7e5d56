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

namespace tesmir::rpc {
struct RpcServer;
struct PeerConnection;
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

// What the server shows of the network: the established-connection count and the live peers.
struct RpcNetworkView {
  std::shared_ptr<const std::atomic<std::uint64_t>> established_connections;
  std::function<std::vector<rpc::PeerConnection>()> connected_peers;
};

// `submit` is the submitters' end of the node tx pipeline (false when the queue is full).
std::expected<RpcHandle, NodeError> start_rpc_server(Runtime& rt, const Args& args, const Ledger& ledger,
                                                     const std::shared_ptr<const KeyPair>& operator_key,
                                                     std::function<bool(Transaction)> submit, RpcNetworkView network,
                                                     const EnvLookup& env);

}  // namespace tesmir::node
