#include "node/foreign_rpc.hpp"

#include "node/http.hpp"
#include "rpc/bodies/foreign.hpp"
#include "rpc/context.hpp"

namespace tesmir::node {

namespace {

constexpr std::uint64_t kProbeTimeoutSeconds = 3;
constexpr std::size_t kProbeAnswerLimit = 1024 * 1024;

const MethodGroup kGroups[] = {
    {"ltc", rpc::build_ltc_methods},
    {"btc", rpc::build_btc_methods},
    {"swap", rpc::build_swap_methods},
};

}  // namespace

std::span<const MethodGroup> foreign_method_groups() { return kGroups; }

std::expected<void, NodeError> merge_method_groups(rpc::MethodRegistry& table, std::span<const MethodGroup> groups) {
  for (const MethodGroup& g : groups) {
    auto built = g.build();
    auto merged = built ? table.merge(std::move(*built)) : rpc::RpcResult<void>(std::unexpected(built.error()));
    if (!merged) return std::unexpected(NodeError::plain("merge " + std::string(g.name) + " RPC: " + merged.error().message));
  }
  return {};
}

std::optional<rpc::OutboundReply> daemon_post(const rpc::OutboundPost& request) {
  auto client = http::Client::create(kProbeTimeoutSeconds, http::ClientOptions{.plain_http = true, .follow_redirects = false});
  if (!client) return std::nullopt;
  auto reply = (*client)->post_for_body(request.url, request.content_type, request.body, request.headers, kProbeAnswerLimit);
  if (!reply) return std::nullopt;
  return rpc::OutboundReply{reply->status, std::move(reply->body)};
}

}  // namespace tesmir::node
