#pragma once
// The one outgoing call of the foreign-chain methods, which node start-up hands the RPC
// server as its `daemon_post` hook.
#include <atomic>
#include <functional>
#include <optional>

namespace tesmir::rpc {
struct OutboundPost;
struct OutboundReply;
}  // namespace tesmir::rpc

namespace tesmir::node {

// The daemon probe's POST: a new client for each call, plain HTTP allowed (the operator
// configured the URL), no redirect followed (it would carry the credentials elsewhere),
// three seconds for the whole request and at most 1 MiB of answer.
std::optional<rpc::OutboundReply> daemon_post(const rpc::OutboundPost& request);
// The same probe, abandoned (no reply) soon after `stop` is raised: the hook of a node whose
// stop joins the thread the probe runs on.
std::function<std::optional<rpc::OutboundReply>(const rpc::OutboundPost&)> daemon_post_until(
    const std::atomic<bool>* stop);

}  // namespace tesmir::node
