#include "node/rendezvous_start.hpp"

#include <fmt/format.h>

#include <future>
#include <optional>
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

Rendezvous rendezvous_start(Runtime& rt, const Bytes32& root, bool allowed, const p2p::DhtSettings& settings,
                            LateRendezvous late) {
  if (!allowed) {
    Rendezvous r;
    r.infohash = p2p::rendezvous_infohash(root);
    log::event(log::Level::Info, kTarget,
               "DHT rendezvous DISABLED by outbound gate — not binding 0.0.0.0:6881, not bootstrapping public routers, "
               "not announcing",
               {{"infohash", p2p::infohash_hex(r.infohash)}});
    return r;
  }
  return rendezvous_start_with(
      rt, root, [settings] { return p2p::DhtNode::create(settings, kBootstrapBound); },
      std::chrono::duration_cast<std::chrono::milliseconds>(kCreationBound), std::move(late));
}

namespace {
using DhtOutcome = std::expected<std::shared_ptr<p2p::DhtNode>, std::string>;

// What the start and a creation that may outlast its wait share: whichever comes second of the
// wait's end and the creation's end decides who takes the node up.
struct DhtCreationWait {
  std::mutex mu;
  bool gave_up = false;
  std::promise<DhtOutcome> result;
};
}  // namespace

Rendezvous rendezvous_start_with(Runtime& rt, const Bytes32& root, DhtCreation create, std::chrono::milliseconds bound,
                                 LateRendezvous late) {
  Rendezvous r;
  r.infohash = p2p::rendezvous_infohash(root);
  const std::string hex = p2p::infohash_hex(r.infohash);
  // The job may outlive this wait: the shared state lives as long as the job holds it.
  auto wait = std::make_shared<DhtCreationWait>();
  std::future<DhtOutcome> result = wait->result.get_future();
  const auto began = std::chrono::steady_clock::now();
  asio::post(rt.impl().outside, [wait, create = std::move(create), late = std::move(late), infohash = r.infohash, hex,
                                 began] {
    std::optional<DhtOutcome> made;
    try {
      made = create();
      if (*made) keep_running(**made);
      wait->result.set_value(*made);
    } catch (...) {
      wait->result.set_exception(std::current_exception());
    }
    {
      std::lock_guard lock(wait->mu);
      if (!wait->gave_up) return;
    }
    // The start went on without it: the node is taken up here, and the rendezvous runs now.
    if (!made) {
      log::event(log::Level::Warn, kTarget, "DHT init task panicked late — no DHT rendezvous in this run",
                 {{"error", "unknown failure"}});
      return;
    }
    if (!*made) {
      log::event(log::Level::Warn, kTarget, "DHT client init failed late — no DHT rendezvous in this run",
                 {{"error", made->error()}});
      return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log::event(log::Level::Info, kTarget, "DHT rendezvous initialized late, taken up now",
               {{"infohash", hex}, {"elapsed_ms", static_cast<unsigned long long>(ms.count())}});
    if (late) late(Rendezvous{infohash, std::move(**made)});
  });
  bool ready = result.wait_for(bound) == std::future_status::ready;
  if (!ready) {
    std::lock_guard lock(wait->mu);
    // A creation that ended as the wait did is the start's to take up.
    ready = result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!ready) wait->gave_up = true;
  }
  if (!ready) {
    log::event(log::Level::Warn, kTarget,
               fmt::format("DHT bootstrap exceeded {}s — the start goes on without the DHT rendezvous, which is taken "
                           "up once the DHT node's creation ends (RPC unaffected)",
                           std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    return r;
  }
  try {
    DhtOutcome o = result.get();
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

void run_dht_lookup(const Rendezvous& r) {
  if (!r.node) return;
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
}

void spawn_dht_lookup(Runtime& rt, Rendezvous r) {
  if (!r.node) return;
  asio::post(rt.impl().outside, [r = std::move(r)] { run_dht_lookup(r); });
}

}  // namespace tesmir::node
