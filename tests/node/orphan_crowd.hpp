#pragma once
// A crowd of peers in the test's process, each its own identity on its own loopback address (so
// each its own address group), each sending a node one vertex whose parent nobody has (or the
// messages of its own the caller gives it): a vertex
// with the chain's proof of work that the node can only hold and ask its peers about. The
// vertices are mined once for the whole test binary. Each member stays connected until the
// crowd stops; one that loses its session dials again a second and a part of one later and sends
// its vertex again. The members share a few threads and dial a few at a time (request_crowd.hpp
// says why).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/pow.hpp"
#include "core/transaction.hpp"
#include "p2p/hostile_peer.hpp"
#include "p2p/messages.hpp"

namespace tesmir::node::test {

// The proof of work the node asks of a vertex whose parents it does not store: its floor.
inline constexpr std::uint8_t kOrphanDifficulty = 20;

// `count` vertices, each naming one parent of random bytes and dated `timestamp`, each with
// work at kOrphanDifficulty; the same ones for every caller (the first `count` of those mined
// so far, more mined when asked for more), mined on a few threads.
inline const std::vector<Transaction>& orphan_vertices(std::size_t count, std::int64_t timestamp) {
  static std::mutex mu;
  static std::vector<Transaction> mined;
  std::lock_guard lock(mu);
  if (mined.size() >= count) return mined;
  const std::size_t from = mined.size();
  mined.resize(count);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> miners;
  for (unsigned t = 0; t < threads; ++t) {
    miners.emplace_back([&, t] {
      for (std::size_t i = from + t; i < count; i += threads) {
        std::mt19937_64 rng(0x0e9a + i);
        Transaction tx;
        TxId parent;
        for (std::size_t b = 0; b < parent.bytes.size(); b += 8) {
          const std::uint64_t r = rng();
          std::memcpy(parent.bytes.data() + b, &r, 8);
        }
        tx.parents = {parent};
        tx.timestamp = timestamp;
        for (std::size_t b = 0; b < tx.from.bytes.size(); ++b) tx.from.bytes[b] = static_cast<std::uint8_t>(rng());
        tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), kOrphanDifficulty));
        tx.tx_id = tx.compute_tx_id();
        mined[i] = std::move(tx);
      }
    });
  }
  for (auto& m : miners) m.join();
  return mined;
}

class OrphanCrowd {
 public:
  // One member for each of `vertices`, on 127.0.1.1 and up, spread over `threads` clients.
  OrphanCrowd(const p2p::ProtocolIdentity& names, std::span<const Transaction> vertices, unsigned threads)
      : OrphanCrowd(names, one_vertex_each(vertices), threads) {}
  // One member for each of `messages`, which it sends in order in one write (a chain's vertices,
  // a tip announcement after a vertex).
  OrphanCrowd(const p2p::ProtocolIdentity& names, const std::vector<std::vector<p2p::P2pMessage>>& messages,
              unsigned threads)
      : names_(names) {
    for (unsigned t = 0; t < threads; ++t) clients_.push_back(std::make_unique<p2p::hostile::HostileClient>(names));
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto m = std::make_shared<Member>();
      m->ip = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
      m->key = std::make_shared<const libp2p::IdentityKey>(*libp2p::IdentityKey::generate());
      for (const auto& msg : messages[i]) m->messages.push_back(p2p::encode_message(msg));
      m->rng.seed(0x0c0d + i);
      members_.push_back(std::move(m));
    }
  }
  ~OrphanCrowd() { stop(); }

  void start(const libp2p::Multiaddr& target) {
    running_ = true;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      auto& client = *clients_[i % clients_.size()];
      client.run([this, &client, m = members_[i], target]() -> asio::awaitable<void> { co_await send(client, *m, target); });
    }
  }
  void stop() {
    if (!running_.exchange(false)) return;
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
  // Members whose vertex has been written to the node at least once.
  std::size_t delivered() const { return delivered_.load(); }

 private:
  static std::vector<std::vector<p2p::P2pMessage>> one_vertex_each(std::span<const Transaction> vertices) {
    std::vector<std::vector<p2p::P2pMessage>> out;
    for (const auto& v : vertices) out.push_back({p2p::NewVertex{encode_transaction_wire(v)}});
    return out;
  }
  struct Member {
    std::string ip;
    std::shared_ptr<const libp2p::IdentityKey> key;
    std::shared_ptr<libp2p::YamuxSession> mux;  // on its client's context only
    std::vector<Bytes> messages;                 // sent in order, in one write
    std::uint64_t seqno = 0;
    std::mt19937_64 rng;
    bool delivered = false;
  };
  static constexpr int kDialsAtOnce = 16;

  asio::awaitable<void> send(p2p::hostile::HostileClient& client, Member& m, libp2p::Multiaddr target) {
    using namespace std::chrono_literals;
    asio::steady_timer timer(client.io);
    const auto nap = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      timer.expires_after(d);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    while (running_) {
      for (int in_flight = dialing_.load(); running_;) {
        if (in_flight < kDialsAtOnce && dialing_.compare_exchange_weak(in_flight, in_flight + 1)) break;
        co_await nap(10ms);
        in_flight = dialing_.load();
      }
      if (!running_) break;
      auto session = co_await client.gossip_session_as(target, m.ip, m.key);
      --dialing_;
      if (!session) {
        co_await nap(1s + std::chrono::milliseconds(m.rng() % 1000));
        continue;
      }
      m.mux = session->mux;
      libp2p::Rpc sub;
      sub.subscriptions.push_back({true, names_.topic});
      const auto body = libp2p::rpc_encode(sub);
      std::vector<std::uint8_t> frames;
      libp2p::varint_append(frames, body.size());
      frames.insert(frames.end(), body.begin(), body.end());
      const auto vertex = p2p::hostile::HostileClient::signed_frame(*m.key, names_.topic, m.seqno, std::span<const Bytes>(m.messages));
      frames.insert(frames.end(), vertex.begin(), vertex.end());
      bool open = (co_await session->stream->write_all(frames)).has_value();
      if (open && !std::exchange(m.delivered, true)) ++delivered_;
      // Held open, reading nothing, until the crowd stops or the node closes it.
      std::array<std::uint8_t, 4096> buf{};
      while (open && running_) {
        auto got = co_await session->stream->read_some(buf);
        open = got && *got > 0;
      }
      session->mux->close();
      m.mux.reset();
      if (running_) co_await nap(1s + std::chrono::milliseconds(m.rng() % 1000));
    }
  }

  p2p::ProtocolIdentity names_;
  std::vector<std::unique_ptr<p2p::hostile::HostileClient>> clients_;
  std::vector<std::shared_ptr<Member>> members_;
  std::atomic<int> dialing_{0};
  std::atomic<bool> running_{false};
  std::atomic<std::size_t> delivered_{0};
};

}  // namespace tesmir::node::test
