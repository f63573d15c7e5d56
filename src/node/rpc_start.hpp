#pragma once
// Building the RPC service object, binding the listener and starting the JSON-RPC server.
// The server runs until the returned handle is released.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/cli.hpp"
#include "node/error_report.hpp"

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

std::expected<RpcHandle, NodeError> start_rpc_server(Runtime& rt, const Args& args, const Ledger& ledger,
                                                     const std::shared_ptr<const KeyPair>& operator_key,
                                                     const EnvLookup& env);

}  // namespace tesmir::node
