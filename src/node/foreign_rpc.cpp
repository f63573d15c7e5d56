#include "node/foreign_rpc.hpp"

#include "node/http.hpp"
#include "rpc/context.hpp"

namespace tesmir::node {

namespace {

constexpr std::uint64_t kProbeTimeoutSeconds = 3;
constexpr std::size_t kProbeAnswerLimit = 1024 * 1024;

}  // namespace

std::optional<rpc::OutboundReply> daemon_post(const rpc::OutboundPost& request) {
  auto client = http::Client::create(kProbeTimeoutSeconds, http::ClientOptions{.plain_http = true, .follow_redirects = false});
  if (!client) return std::nullopt;
  auto reply = (*client)->post_for_body(request.url, request.content_type, request.body, request.headers, kProbeAnswerLimit);
  if (!reply) return std::nullopt;
  return rpc::OutboundReply{reply->status, std::move(reply->body)};
}

}  // namespace tesmir::node
