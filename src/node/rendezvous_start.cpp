#include "node/rendezvous_start.hpp"

#include <future>
#include <mutex>
#include <vector>

#include "node/log.hpp"
#include "node/runtime_impl.hpp"

namespace tesmir::node {

namespace {

constexpr std::string_view kTarget = "tesmir_p2p::rendezvous";
constexpr auto kCreationBound = std::chrono::seconds(10);
// The DHT node waits this long for its first bootstrap inside the creation bound.
constexpr auto kBootstrapBound = std::chrono::milliseconds(8000);

// A DHT node, once created, takes part in the DHT until the process ends, whoever still holds
// a handle to it (also one created after its creation's bound had passed).
void keep_running(std::shared_ptr<p2p::DhtNode> node) {
  static std::mutex m;
  static std::vector<std::shared_ptr<p2p::DhtNode>>* alive = new std::vector<std::shared_ptr<p2p::DhtNode>>();
  std::lock_guard lock(m);
  alive->push_back(std::move(node));
}

}  // namespace

Rendezvous rendezvous_start(Runtime& rt, const Bytes32& root, bool allowed, const p2p::DhtSettings& settings) {
  Rendezvous r;
  r.infohash = p2p::rendezvous_infohash(root);
  const std::string hex = p2p::infohash_hex(r.infohash);
  if (!allowed) {
    log::event(log::Level::Info, kTarget,
               "DHT rendezvous DISABLED by outbound gate — not binding 0.0.0.0:6881, not bootstrapping public routers, "
               "not announcing",
               {{"infohash", hex}});
    return r;
  }
  using Outcome = std::expected<std::shared_ptr<p2p::DhtNode>, std::string>;
  // The job may outlive this wait: the promise lives as long as the job holds it.
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = promise->get_future();
  asio::post(rt.impl().outside, [promise, settings] {
    try {
      Outcome o = p2p::DhtNode::create(settings, kBootstrapBound);
      if (o) keep_running(*o);
      promise->set_value(std::move(o));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (result.wait_for(kCreationBound) != std::future_status::ready) {
    log::event(log::Level::Warn, kTarget,
               "DHT bootstrap exceeded 10s — continuing without DHT rendezvous (RPC unaffected; one blocking thread is "
               "leaked by design, see CONSTRAINT)");
    return r;
  }
  try {
    Outcome o = result.get();
    if (!o) {
      log::event(log::Level::Warn, kTarget, "DHT client init failed — continuing without DHT rendezvous", {{"error", o.error()}});
      return r;
    }
    r.node = std::move(*o);
    log::event(log::Level::Info, kTarget, "DHT rendezvous initialized", {{"infohash", hex}});
  } catch (const std::exception& e) {
    log::event(log::Level::Warn, kTarget, "DHT init task panicked — continuing without DHT rendezvous", {{"error", e.what()}});
  } catch (...) {
    log::event(log::Level::Warn, kTarget, "DHT init task panicked — continuing without DHT rendezvous",
               {{"error", "unknown failure"}});
  }
  return r;
}

void rendezvous_announce_once(const Rendezvous& r, std::string_view listen_addr, const std::vector<std::string>& bound) {
  const auto port = p2p::announced_port(listen_addr, bound);
  if (!port || !r.node) return;
  log::event(log::Level::Debug, kTarget, "DHT announce", {{"port", static_cast<unsigned>(*port)}, {"infohash", p2p::infohash_hex(r.infohash)}});
  if (auto a = r.node->announce(r.infohash, *port); !a) {
    log::event(log::Level::Warn, log::kNode, "DHT rendezvous announce failed", {{"error", a.error()}});
  }
}

void spawn_dht_lookup(Runtime& rt, Rendezvous r) {
  if (!r.node) return;
  asio::post(rt.impl().outside, [r = std::move(r)]() mutable {
    log::event(log::Level::Debug, kTarget, "DHT lookup", {{"infohash", p2p::infohash_hex(r.infohash)}});
    auto found = r.node->get_peers(r.infohash);
    if (!found) {
      log::event(log::Level::Warn, kTarget, "DHT lookup failed", {{"error", found.error()}});
      return;
    }
    if (found->empty()) return;
    log::event(log::Level::Info, kTarget, "DHT discovered peers", {{"count", static_cast<unsigned long>(found->size())}});
    for (const auto& addr : *found) {
      log::event(log::Level::Info, log::kNode, "DHT discovered peer (candidate for handshake)", {{"addr", addr}});
    }
  });
}

}  // namespace tesmir::node
