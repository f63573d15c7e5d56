/*
 * Sends a foreign-chain request as a one-off HTTP POST. Both public forms end in
 * daemon_post_or_stop, one without a stop flag and one with the flag bound in. A client that
 * cannot be made and a post that fails look alike to the caller: no reply.
 */
#include "node/foreign_rpc.hpp"

#include "node/http.hpp"
#include "rpc/context.hpp"

namespace tesmir::node {

namespace {

constexpr std::uint64_t kProbeTimeoutSeconds = 3;
constexpr std::size_t kProbeAnswerLimit = 1024 * 1024;

std::optional<rpc::OutboundReply> daemon_post_or_stop(const rpc::OutboundPost& request, const std::atomic<bool>* stop) {
  auto client = http::Client::create(kProbeTimeoutSeconds, http::ClientOptions{.plain_http = true, .follow_redirects = false});
  if (!client) return std::nullopt;
  auto reply =
      (*client)->post_for_body(request.url, request.content_type, request.body, request.headers, kProbeAnswerLimit, stop);
  if (!reply) return std::nullopt;
  return rpc::OutboundReply{reply->status, std::move(reply->body)};
}

}  // namespace

std::optional<rpc::OutboundReply> daemon_post(const rpc::OutboundPost& request) {
  return daemon_post_or_stop(request, nullptr);
}

std::function<std::optional<rpc::OutboundReply>(const rpc::OutboundPost&)> daemon_post_until(
    const std::atomic<bool>* stop) {
  // The closure keeps only the pointer, so the flag must outlive the returned hook.
  return [stop](const rpc::OutboundPost& request) { return daemon_post_or_stop(request, stop); };
}

}  // namespace tesmir::node
