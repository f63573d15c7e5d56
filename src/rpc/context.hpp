#pragma once
// RpcServer: the one service object every method body reads. The node fills it once at
// start-up and never changes it; calls share it read-only. What the RPC layer must not
// include (the peer-to-peer network, the node's own tasks) reaches it as plain data or as
// std::function hooks that the node sets.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/types.hpp"
#include "rpc/errors.hpp"
#include "rpc/peer_view.hpp"

namespace tesmir {
struct Transaction;
class RefusedTransactions;
}
namespace tesmir::state {
class StateDb;
}
namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::rpc {

// A key pair the node loaded (the operator key, the faucet key). The secret's bytes are
// overwritten when it is dropped.
struct KeyMaterial {
  Bytes public_key;
  Bytes secret_key;
  AccountId account;
  ~KeyMaterial();
};

// The comms policy handle: where the policy file lives and who governs.
struct CommsPolicy {
  std::filesystem::path path;  // comms_policy.json in the data directory
  std::vector<std::string> governance_wallets;
  // Held across each read-modify-write of the file, so that two overlapping changes cannot
  // lose one of them.
  std::shared_ptr<std::mutex> file_mutex = std::make_shared<std::mutex>();
};

// A small pool of read permits (the account-positions reads draw on one).
class PermitPool {
 public:
  explicit PermitPool(std::size_t permits) : free_(permits) {}
  bool try_acquire() {
    std::size_t n = free_.load(std::memory_order_relaxed);
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) return true;
    return false;
  }
  void release() { free_.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<std::size_t> free_;
};

// Permits for work the node bounds as a whole (the whole-state walks), shared by turns among the
// sources that ask for them: a caller that finds every permit held waits in line, and the permits
// given back go round the sources waiting, in the order each came into line: a source waits at
// most one turn for each source that was waiting when it came, whether that one is new or has
// been given turns before, and a source given a turn with more callers waiting goes behind every
// source then in line. Within a source, its callers in order of asking. One source asking again
// and again, over as many connections or from as many fresh sources as it likes, is given a permit
// no oftener than any other that waits, and the permits held at once never pass their number.
// What is kept is the line alone: sources with nobody waiting are not remembered, so its size is
// bounded by the callers waiting. A caller with no source (in-process callers, tests) takes only a
// permit that is free while nobody waits.
class SourcePermits {
 public:
  explicit SourcePermits(std::size_t permits) : free_(permits) {}
  SourcePermits(const SourcePermits&) = delete;
  SourcePermits& operator=(const SourcePermits&) = delete;

  // A permit now, when one is free and nobody waits for one.
  bool try_acquire();
  // A permit for a caller of `source`: 0 when it is the caller's at once, else the ticket of its
  // place in line. `granted` runs once the permit is the waiter's, on the thread that gave it
  // back, outside the lock.
  std::uint64_t acquire_or_wait(std::string_view source, std::function<void()> granted);
  // Leaves the line: false when the waiter was still in it, true when a permit had been granted
  // to it meanwhile (the caller holds it and gives it back with release()).
  bool leave(std::uint64_t ticket);
  void release();
  // How many callers wait in line.
  std::size_t waiting();

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::function<void()> granted;
  };
  // A source with callers in line, and those callers in order of asking.
  struct Line {
    std::string source;
    std::deque<Waiter> waiters;
  };
  using Round = std::list<Line>;

  std::mutex mutex_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 1;
  std::size_t waiting_ = 0;
  Round round_;  // the sources waiting, the next to be given a permit first
  std::map<std::string, Round::iterator, std::less<>> line_of_;
};

// One outgoing POST a body asks the node to make, and what came back.
struct OutboundPost {
  std::string url;
  std::string content_type;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};
struct OutboundReply {
  long status = 0;
  std::string body;
};

// The test-relic faucet's two rate windows (per wallet text and node-wide), kept in node
// memory, so a restart clears them; `mint` is held for a whole mint, so that overlapping
// calls see each other's windows and never build two transactions on one nonce.
struct TestRelicWindows {
  std::mutex mint;
  std::map<std::string, std::uint64_t, std::less<>> last_mint;  // guarded by `mint`
};

struct RpcServer {
  // ---- server settings
  std::vector<std::string> allowed_origins;  // TESMIR_RPC_ALLOWED_ORIGINS split and trimmed
  // TESMIR_RPC_AUTH_TOKEN exactly as read; when none is configured the node generates one
  // (written to `.rpc-token` in the data directory), so the guarded methods never run open.
  // The frame checks it for every row that names a token source; no body checks it.
  std::optional<std::string> auth_token;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

  // ---- node identity and files
  std::string contact_string;
  std::optional<std::string> local_multiaddr;
  std::optional<std::string> operator_wallet;
  std::filesystem::path data_dir;
  std::filesystem::path operator_notices_path;
  std::filesystem::path release_notices_path;
  std::optional<CommsPolicy> comms_policy;
  std::shared_ptr<const KeyMaterial> operator_key;
  std::shared_ptr<const KeyMaterial> faucet_key;
  bool telemetry_enabled = true;
  std::uint8_t pow_difficulty = 0;

  // ---- ledger
  std::shared_ptr<state::StateDb> db;
  // The transactions the node's apply loop refused, for the status reads (none: not answered).
  std::shared_ptr<const RefusedTransactions> refused;
  std::shared_ptr<engine::StateEngine> engine;
  // Serialises the bodies that use `engine` (admission, server-side building): the engine
  // handle is not shared-safe on its own.
  std::shared_ptr<std::mutex> engine_mutex = std::make_shared<std::mutex>();
  // Queues a transaction towards local ingress; false when the queue is full. Empty when
  // the node has no pipeline ("node tx pipeline not connected").
  std::function<bool(Transaction)> tx_pipeline;
  // At most four account-positions reads run at once in the whole process.
  std::shared_ptr<PermitPool> position_permits = std::make_shared<PermitPool>(4);
  // A read that walks the whole state holds this permit while it runs: one walk at a time in the
  // whole process, so no caller can put several such walks on the blocking pool. The server's
  // callers wait for it in turns by source (a while, then busy); any other caller that finds it
  // held is answered busy at once.
  std::shared_ptr<SourcePermits> whole_state_permits = std::make_shared<SourcePermits>(1);
  // Two permits shared by every header-segment and SPV check of this server, and two held by
  // each ltc_getInfo call that probes the daemon (a probe may wait seconds for its answer on a
  // thread of the blocking pool).
  std::shared_ptr<PermitPool> header_verification_permits = std::make_shared<PermitPool>(2);
  std::shared_ptr<PermitPool> daemon_probe_permits = std::make_shared<PermitPool>(2);
  // Runs a whole-state walk on the blocking pool's low-priority lane (the node sets it from
  // its runtime); false when the job could not be taken. Empty: the walk runs where it was
  // called, as in-process callers and tests run it.
  std::function<bool(std::function<void()>)> run_low_priority;
  // The node's stop (the node sets it from its runtime), which every whole-state walk looks
  // at as it goes: the node's stop waits for the walk running on that lane. None: never cut.
  const std::atomic<bool>* stop = nullptr;
  std::shared_ptr<TestRelicWindows> test_relic_windows = std::make_shared<TestRelicWindows>();

  // ---- network (filled by the node; the RPC layer never includes the network)
  std::shared_ptr<const std::atomic<std::uint64_t>> established_connections;
  PeerRegistryView peer_registry;

  // ---- the node's wall clock (tests set one); the system clock when empty
  std::shared_ptr<const Clock> clock;
  const Clock& wall_clock() const { return clock ? *clock : system_clock(); }

  // ---- hooks of the node for anything else a body needs; empty when not provided
  // The foreign-daemon probe's POST, on a client built for that one call; nothing when the
  // request could not be made or its answer was not read whole.
  std::function<std::optional<OutboundReply>(const OutboundPost&)> daemon_post;
  // The earnings query's GET through the node's outbound gate, given the path and query under
  // the maker's service base address: the answer, or why nothing was sent or nothing came back.
  std::function<std::expected<OutboundReply, std::string>(const std::string& path_and_query)> earnings_get;

  std::uint64_t connection_count() const {
    return established_connections ? established_connections->load(std::memory_order_relaxed) : 0;
  }

  // The guard of the mutating methods: passes every call when no token is configured,
  // otherwise requires `given` to equal the token byte for byte, compared in constant time
  // for tokens of the same length.
  RpcResult<void> check_auth_token(std::optional<std::string_view> given) const;
};

// Equal-length texts compared without stopping at the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tesmir::rpc
