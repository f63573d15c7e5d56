#pragma once
// A crowd of peers in the test's process, each its own identity on its own loopback address
// (so each its own address group), each asking a node for random vertex ids at a steady pace
// on a gossip stream of its own. The node's table holds 256 connections: past it a newcomer
// takes the place of another, and a member that loses its connection comes back a second
// later, so every member keeps asking. The members share a few threads. Each member signs
// the frames of its first eight seconds as it sends them and then sends them again in turn:
// gossip forgets a message five seconds after it has seen it, so each comes to the node as a
// new one, and the crowd costs its threads little more than the writes.
//
// The node keeps so many handshakes under way and drops the oldest for each newcomer past them
// (swarm.hpp). A crowd that dialled all its members at once, and each failed member again a
// second later, all together, displaced every handshake before it finished once handshakes
// took longer than the newcomers' gaps (a loaded machine, the sanitizer tree): no member ever
// got in. So the members dial a few at a time, and a failed one waits a second and a part of
// one of its own before it dials again.
//
// Members may also renew their identity: each session then lasts so long, and the next is
// dialled under a new identity, its frames signed anew.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "p2p/hostile_peer.hpp"

namespace tesmir::node::test {

class RequestCrowd {
 public:
  // `groups` members on 127.0.1.1 and up, spread over `threads` clients.
  RequestCrowd(const p2p::ProtocolIdentity& names, std::size_t groups, unsigned threads) : names_(names) {
    for (unsigned t = 0; t < threads; ++t) clients_.push_back(std::make_unique<p2p::hostile::HostileClient>(names));
    for (std::size_t i = 0; i < groups; ++i) {
      auto m = std::make_shared<Member>();
      m->ip = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
      m->key = std::make_shared<const libp2p::IdentityKey>(*libp2p::IdentityKey::generate());
      m->rng.seed(0xc70d + i);
      members_.push_back(std::move(m));
    }
  }
  // The members end (each closes its session) before their clients do.
  ~RequestCrowd() { stop(); }

  // Every member connects and asks `per_second` random ids a second, a tenth of them every
  // 100 ms in one frame.
  void start(const libp2p::Multiaddr& target, int per_second) {
    running_ = true;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      auto& client = *clients_[i % clients_.size()];
      client.run([this, &client, m = members_[i], target, per_second]() -> asio::awaitable<void> {
        co_await ask(client, *m, target, per_second);
      });
    }
  }
  void stop() {
    if (!running_.exchange(false)) return;
    // Each member's task sees the flag within one tick (or one reconnection wait) and ends,
    // closing its session; the clients wait for their tasks as they go. A session belongs to
    // its member's client and is closed on that client's context alone: the others' threads
    // would race its own.
    for (std::size_t c = 0; c < clients_.size(); ++c) {
      p2p::hostile::on(clients_[c]->io, [&] {
        for (std::size_t i = c; i < members_.size(); i += clients_.size())
          if (members_[i]->mux) members_[i]->mux->close();
        return 0;
      });
    }
    for (auto& c : clients_) {
      (void)p2p::hostile::eventually([&] {
        return p2p::hostile::on(c->io, [&] { return c->swarm->tasks()->running(); }) == 0;
      }, std::chrono::seconds(15));
    }
  }

  // Each session lasts `every` and the next is dialled under a new identity; before start.
  void renew_identities(std::chrono::milliseconds every) { renew_ = every; }

  std::uint64_t sent() const { return sent_.load(); }
  // Members whose gossip stream is open now.
  std::size_t connected() const { return connected_.load(); }
  // Sessions opened in all, first ones and comebacks.
  std::uint64_t sessions() const { return sessions_.load(); }

 private:
  struct Member {
    std::string ip;
    std::shared_ptr<const libp2p::IdentityKey> key;
    std::shared_ptr<libp2p::YamuxSession> mux;  // on its client's context only
    std::uint64_t seqno = 0;
    std::mt19937_64 rng;
    std::vector<std::vector<std::uint8_t>> frames;  // one a tick, sent again in turn
    std::size_t next_frame = 0;
  };
  static constexpr std::size_t kFramesKept = 80;  // eight seconds of ticks
  // Handshakes the crowd has under way at once: a quarter of those the node keeps.
  static constexpr int kDialsAtOnce = 16;

  asio::awaitable<void> ask(p2p::hostile::HostileClient& client, Member& m, libp2p::Multiaddr target, int per_second) {
    using namespace std::chrono_literals;
    asio::steady_timer timer(client.io);
    const auto nap = [&](std::chrono::steady_clock::time_point until) -> asio::awaitable<void> {
      timer.expires_at(until);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    const int per_tick = std::max(1, per_second / 10);
    const auto again = [&] { return std::chrono::steady_clock::now() + 1s + std::chrono::milliseconds(m.rng() % 1000); };
    while (running_) {
      for (int in_flight = dialing_.load(); running_;) {
        if (in_flight < kDialsAtOnce && dialing_.compare_exchange_weak(in_flight, in_flight + 1)) break;
        co_await nap(std::chrono::steady_clock::now() + 10ms);
        in_flight = dialing_.load();
      }
      if (!running_) break;
      if (renew_.count() > 0 && m.seqno > 0) {
        m.key = std::make_shared<const libp2p::IdentityKey>(*libp2p::IdentityKey::generate());
        m.frames.clear();
        m.next_frame = 0;
      }
      auto session = co_await client.gossip_session_as(target, m.ip, m.key);
      --dialing_;
      if (!session) {
        co_await nap(again());
        continue;
      }
      m.mux = session->mux;
      ++connected_;
      ++sessions_;
      libp2p::Rpc sub;
      sub.subscriptions.push_back({true, names_.topic});
      const auto body = libp2p::rpc_encode(sub);
      std::vector<std::uint8_t> first;
      libp2p::varint_append(first, body.size());
      first.insert(first.end(), body.begin(), body.end());
      bool open = (co_await session->stream->write_all(first)).has_value();
      const auto ends = renew_.count() > 0 ? std::chrono::steady_clock::now() + renew_
                                           : std::chrono::steady_clock::time_point::max();
      for (auto next = std::chrono::steady_clock::now(); open && running_ && next < ends;) {
        if (m.frames.size() < kFramesKept) {
          std::vector<Bytes> asks;
          for (int k = 0; k < per_tick; ++k) {
            TxId id;
            for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
              const std::uint64_t r = m.rng();
              std::memcpy(id.bytes.data() + i, &r, 8);
            }
            asks.push_back(p2p::encode_message(p2p::RequestVertex{id}));
          }
          m.frames.push_back(p2p::hostile::HostileClient::signed_frame(*m.key, names_.topic, m.seqno, asks));
        }
        const auto& frame = m.frames[m.next_frame++ % m.frames.size()];
        open = (co_await session->stream->write_all(frame)).has_value();
        if (open) sent_ += static_cast<std::uint64_t>(per_tick);
        next += 100ms;
        co_await nap(next);
      }
      --connected_;
      session->mux->close();
      m.mux.reset();
      // A member that renews dials again at once: the node lost it by its choice, not the node's.
      if (running_ && (!open || renew_.count() == 0)) co_await nap(again());
    }
  }

  p2p::ProtocolIdentity names_;
  std::vector<std::unique_ptr<p2p::hostile::HostileClient>> clients_;
  std::vector<std::shared_ptr<Member>> members_;
  std::chrono::milliseconds renew_{0};
  std::atomic<int> dialing_{0};
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::size_t> connected_{0};
  std::atomic<std::uint64_t> sessions_{0};
};

}  // namespace tesmir::node::test
