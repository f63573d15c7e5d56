#pragma once
// The refusal to start a node whose RPC address other machines can reach while no auth
// token is configured: every mutating method would then accept anyone's commands.
#include <expected>

#include "node/cli.hpp"
#include "node/error_report.hpp"

namespace tesmir::node {

bool is_loopback(const SocketAddress& a);
// `token` is TESMIR_RPC_AUTH_TOKEN as read (nothing when unset).
std::expected<void, NodeError> check_rpc_exposure(const SocketAddress& addr, const char* token);

}  // namespace tesmir::node
