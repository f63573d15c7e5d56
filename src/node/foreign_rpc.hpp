#pragma once
// The foreign-chain method groups at start-up and the one outgoing call they make.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "node/error_report.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::rpc {
struct OutboundPost;
struct OutboundReply;
}  // namespace tesmir::rpc

namespace tesmir::node {

struct MethodGroup {
  std::string_view name;  // "ltc", "btc", "swap"
  std::function<rpc::RpcResult<rpc::MethodRegistry>()> build;
};

// ltc (8 methods), btc (5), swap (2), in the order they are merged.
std::span<const MethodGroup> foreign_method_groups();

// Builds each group and merges it into the node's own table in order; the first failure
// ends start-up with "merge {name} RPC: {cause}".
std::expected<void, NodeError> merge_method_groups(rpc::MethodRegistry& table,
                                                   std::span<const MethodGroup> groups = foreign_method_groups());

// The daemon probe's POST: a new client for each call, plain HTTP allowed (the operator
// configured the URL), no redirect followed (it would carry the credentials elsewhere),
// three seconds for the whole request and at most 1 MiB of answer.
std::optional<rpc::OutboundReply> daemon_post(const rpc::OutboundPost& request);

}  // namespace tesmir::node
