// The running node's answers to RequestVertex while peers on other loopback addresses ask it,
// two hundred times a second each, for ids it does not have: an honest peer on 127.0.0.1
// asking for a vertex the node stores is still answered. Every wait is bounded; what is
// asserted is an outcome (answers received), never a speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "core/transaction_record.hpp"
#include "node/crowd_node.hpp"
#include "p2p/libp2p/identify.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using p2p::hostile::HostileClient;
using SteadyClock = std::chrono::steady_clock;

// The first of the node's tips, read over RPC.
std::optional<TxId> a_stored_vertex(const CrowdNode& node) {
  const std::string tips = rpc_post(node.rpc_port, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getDagTips"})");
  const auto at = tips.find(R"("result":[")");
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + 11;
  const auto end = tips.find('"', begin);
  if (end == std::string::npos) return std::nullopt;
  std::string_view hex(tips.data() + begin, end - begin);
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  auto id = TxId::from_hex(hex);
  return id ? std::optional<TxId>(*id) : std::nullopt;
}

struct ShareRun {
  int answered = 0;
  int asks = 0;
  std::uint64_t attacker_requests = 0;
  double attack_secs = 0;
};

// Of `asks` requests for a stored vertex, each 6.5 s after the one before and after the last
// answer seen, how many the honest peer saw answered within 5 s, while `attackers` peers on as
// many addresses ask for random ids. The spacing is past the node's repeat window and gossip's
// memory of a message (5 s from its publish, forgotten at the next heartbeat or message after
// that), so that every answer is a new publish. It is counted from the answer as well as from
// the ask: an answer that came a while after its ask is remembered that much longer, and the
// next one, the same bytes, would be refused as a duplicate.
ShareRun honest_answers_under_attack(int attackers, int asks) {
  ShareRun run;
  CrowdNode node("fair-share-" + std::to_string(attackers));
  if (!node.ready()) {
    ADD_FAILURE() << node.child->out << node.child->err;
    return run;
  }
  const auto wanted = a_stored_vertex(node);
  if (!wanted) {
    ADD_FAILURE() << "no tip read over RPC";
    return run;
  }

  // The honest peer notes when the node sends it the wanted vertex.
  HonestPeer honest(node);
  if (!honest.ok()) {
    ADD_FAILURE() << "the honest peer could not open gossip";
    return run;
  }

  // The attackers, one identity on one address each, 127.0.0.2 and up.
  std::vector<std::unique_ptr<HostileClient>> crowd;
  for (int a = 0; a < attackers; ++a) {
    crowd.push_back(std::make_unique<HostileClient>(node.names));
    if (!crowd.back()->open_gossip_from(node.address(), "127.0.0." + std::to_string(2 + a))) {
      ADD_FAILURE() << "attacker " << a << " could not open gossip";
      return run;
    }
  }
  // Past the tip announcement that follows the last connection (4 s) and gossip's memory of
  // it (5 s): from here on, the wanted vertex is published only as an answer. The
  // announcement is waited for (it may come late on a loaded machine), and its memory from
  // when it came.
  const auto connected = SteadyClock::now();
  node.pump_while([&] { return !honest.got_since(*wanted, connected) && SteadyClock::now() < connected + 20s; });
  node.pump_while([&] {
    const auto settled = std::max(connected + 11s, honest.last_got(*wanted).value_or(connected) + 6500ms);
    return SteadyClock::now() < std::min(settled, connected + 40s);
  });

  std::atomic<bool> attacking{true};
  std::atomic<std::uint64_t> sent{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < attackers; ++a) {
    threads.emplace_back([&, a] {
      HostileClient& c = *crowd[static_cast<std::size_t>(a)];
      auto first = c.subscribe_frame();
      std::mt19937_64 rng(0x5eed + static_cast<std::uint64_t>(a));
      // Ten requests every 50 ms: two hundred a second.
      for (auto next = SteadyClock::now(); attacking; next += 50ms) {
        int left = 10;
        sent += c.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
          if (!first.empty()) return std::exchange(first, {});
          if (left-- == 0) return std::nullopt;
          TxId id;
          for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
            const std::uint64_t r = rng();
            std::memcpy(id.bytes.data() + i, &r, 8);
          }
          return c.message_frame(p2p::encode_message(p2p::RequestVertex{id}));
        }, SteadyClock::now() + 1s);
        std::this_thread::sleep_until(next + 50ms);
      }
    });
  }
  const auto attack_start = SteadyClock::now();
  node.pump_while([&] { return SteadyClock::now() < attack_start + 3s; });

  for (int i = 0; i < asks; ++i) {
    // A byte of its own after the id (which still decodes as the same request) makes each
    // request new to gossip.
    const auto asked = SteadyClock::now();
    honest.send(p2p::RequestVertex{*wanted}, static_cast<std::uint8_t>(i));
    const auto answered = [&] { return honest.got_since(*wanted, asked); };
    node.pump_while([&] { return !answered() && SteadyClock::now() < asked + 5s; });
    run.answered += answered();
    ++run.asks;
    const auto next_ask = [&] { return std::max(asked, honest.last_got(*wanted).value_or(asked)) + 6500ms; };
    node.pump_while([&] { return SteadyClock::now() < std::min(next_ask(), asked + 20s); });
  }
  run.attack_secs = std::chrono::duration<double>(SteadyClock::now() - attack_start).count();
  attacking = false;
  for (auto& t : threads) t.join();
  run.attacker_requests = sent.load();
  std::printf("%d attacker addresses (%.0f requests a second each): the honest peer was answered %d of %d times\n",
              attackers, static_cast<double>(run.attacker_requests) / attackers / run.attack_secs, run.answered,
              run.asks);
  return run;
}

TEST(FairShareProcess, AnHonestPeerIsAnsweredWhileFourAddressesAskForRandomIds) {
  const ShareRun run = honest_answers_under_attack(4, 10);
  ASSERT_EQ(run.asks, 10);
  // The attack was there: about two hundred requests a second from each address.
  EXPECT_GT(static_cast<double>(run.attacker_requests) / 4 / run.attack_secs, 150.0);
  EXPECT_GE(run.answered, 9);
}

}  // namespace
}  // namespace tesmir::node::test
