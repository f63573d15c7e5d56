#pragma once
// The JSON-RPC server: HTTP POST and WebSocket on one listener, batches, the request and
// response limits, the connection limit, CORS against the allowed origins, preflights
// answered by the layer, and a bound on the bytes of all requests in flight together.
// Asynchronous code only: this header pulls in Asio.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "rpc/method_table.hpp"

namespace tesmir {
class LogBudget;
}

namespace tesmir::rpc {

struct RpcServer;

struct ServerLimits {
  std::size_t max_request_bytes = 10 * 1024 * 1024;
  std::size_t max_response_bytes = 10 * 1024 * 1024;
  // Connections open at once (HTTP and WebSocket together). When all are taken a newcomer takes
  // the place of the connection its client has left unused longest, or of one of the source
  // holding the most slots (choose_slot_to_free); with none to take it is answered 429.
  std::size_t max_connections = 256;
  // How often one source (an address group, slot_source) may open a connection: a bucket of this many, refilled at
  // this rate; past it, the newcomer is refused as when the table is full. A client that
  // opens and drops connections faster than they can be served cannot bury the others'.
  std::size_t source_open_burst = 512;
  double source_opens_per_second = 128;
  // How often one source may take the slot of another source's connection: a bucket of this many
  // claims, refilled at this rate. A source past it still takes free slots and those of its own
  // connections (which cost nobody else a place), never another source's.
  std::size_t source_claim_burst = 64;
  double source_claims_per_second = 16;
  // From this many open connections on, a connection that has waited on its client longer
  // than `pressure_idle_timeout` (for its next request, or for the rest of one, or for its answer
  // to be taken, that has not moved on by `least_progress_bytes` in that time) is closed when the
  // next connection arrives, instead of at its own deadline.
  std::size_t pressure_connections = 192;
  std::chrono::milliseconds pressure_idle_timeout{std::chrono::seconds(5)};
  // How far a request's body (or a WebSocket message) must move on for its client to count as
  // using the connection: its clock starts again each time this many more bytes have come. A
  // body arriving at a steady rate keeps its place; one trickled a few bytes at a time is as
  // idle as no byte at all, so the slot rules and the pressure cut count it from its last
  // start. Below this many bytes, a request has not begun: its connection still waits for one.
  // An answer the same way: its clock starts again each time the client's socket has taken this
  // many more bytes of it (the socket takes them as the client reads, once the buffers between
  // are full), so an answer read at a steady rate, however long it takes, is not cut as stalled.
  std::size_t least_progress_bytes = 32 * 1024;
  // Request bytes (bodies and WebSocket messages) held by all connections together; a
  // request that would cross it waits until earlier ones are answered. A client that goes
  // while its request waits has it dropped unread, whatever it holds, a submission too: the
  // client got no answer, so for all it can know the request never arrived, and a flood of
  // bodies from clients that close at once costs no more than their heads.
  std::size_t in_flight_bytes = 256 * 1024 * 1024;
  // The same for requests of at most 256 KiB, counted apart so that they keep being
  // answered while large ones wait.
  std::size_t in_flight_small_bytes = 64 * 1024 * 1024;
  // What generic JSON values read from large params may cost together (their trees are
  // counted at a fixed multiple of their text).
  std::size_t decode_bytes = 768 * 1024 * 1024;
  // Answers held by all connections together beyond a small allowance each: a request whose
  // answer grows past the allowance takes a whole response limit's share of this first, so
  // clients that never read their answers hold at most this much between them.
  std::size_t answer_bytes = 256 * 1024 * 1024;
  // How long a whole-state read waits for its turn of the node's whole-state permits (RpcServer)
  // before it is answered busy. The turns go by source, so a source that loops such reads delays
  // another's by about one walk.
  std::chrono::milliseconds whole_state_wait{std::chrono::seconds(5)};
  // A connection waits this long for the next request (its header, or a WebSocket message to
  // begin), a request's body or message must arrive whole this long after it begins, and an
  // answer must be taken by the client within the write deadline; past any of them the
  // connection is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
};

// One open connection as the slot rules see it, for as long as the table that made it is held.
struct SlotView {
  std::uint64_t id = 0;  // in order of admission: a higher id is a younger connection
  std::string_view ip;   // the client's source: its address group (slot_source)
  // Waiting on its client: for its next request (the first one too, and a body that has not
  // moved on by the least progress yet), for the rest of the one it began, to take its answer
  // or to go after a refusal. Not while the server works on an answer, nor while it waits for a
  // budget other connections hold.
  bool waiting = false;
  // Since when: the start of the wait for a request, or the request's (or its answer's) last
  // least progress.
  std::chrono::steady_clock::time_point waiting_since{};
  // Waiting for a budget other connections hold (request bytes, answer bytes, a whole-state
  // read's turn): the server's wait, not the client's silence, so no idle cut counts it; a
  // newcomer takes its place only when no client's connection is left idle or stalled.
  bool queued = false;
  // Waiting on its client in the middle of a request: for the rest of a body that has moved on
  // by the least progress, or to take its answer. In use, however slow its client, until it has
  // stalled for `kStalledGiveWay`.
  bool mid_request = false;
  // Not used yet: no request of its client has been read since it was admitted.
  bool fresh = false;
  // Not seen yet: its session has not yet looked at what its client sent with the connection, or
  // what it found there holds a whole head, which it is reading. A client that sent its request
  // as it connected has it in the server's socket, and a cut now would throw it away unread.
  bool unseen = false;
};

// The source a connection from `ip` counts as for the slot rules and the rates of opens and
// claims: its address group, as the peers' side groups its inbound peers (loopback and private
// addresses whole, public IPv4 by its /24, IPv6 by its /48). A host that holds a whole block
// of addresses is one source however many of them it dials from.
std::string slot_source(std::string_view ip);

// The connection whose slot a newcomer of source `newcomer` takes when every slot is taken.
// First the connection idle longest, whatever its source or the newcomer's: waiting for a request
// (its next, or the rest of a head whose body has not moved on by the least progress) or
// lingering after a refusal, however briefly (ties to the lower id). A client that holds a
// connection without using it holds it for nothing, and any bound on how briefly would let a
// client that sends a cheap request a little more often than that on each connection keep every
// slot; this way it must keep every connection busy at once. Only one of the newcomer's own source
// between two requests must have waited `kOwnIdleGiveWay`, and until then no connection idle a
// shorter while goes in its place: the source would only trade one of its slots for another, and
// a pool's keep-alive connection waits for its client's next request only a moment between two
// answers, so a newcomer of the pool's own is refused rather than cut one of its requests short
// (and the connection it cut, dialling again, cut the next). A connection not used yet counts from
// its admission, but in its first `kFirstRequestGrace` only a newcomer of its own source takes it
// here, and none while it is not seen yet (SlotView::unseen): a fresh client's request may come a
// moment after its connection, and the client whose slot it took, dialling again at once, must
// not take its place before the server has read it; a crowd dialling again at once would
// otherwise take each other's places, and a fresh client's with them, before any of their
// requests was read, each a connection cut with nothing said.
// Else one its client left stalled in the middle of a request (no least progress of its body
// came, or of its answer was taken) at least `kStalledGiveWay`, stalled longest: cut, its
// client loses that request, so it waits longer, but a client that stops halfway is as idle as
// one between requests. Its clock starts again at each least progress, so a body that keeps
// arriving, or an answer that keeps being taken, at a steady rate keeps its place.
// Else, when the source holding the most slots holds at least two more than the newcomer's, one
// of that source's: its slowest-moving (the body or answer whose last least progress is oldest),
// else its youngest waiting for a budget, else its youngest at work. No address group holds more
// than its share while another waits for one; the gap of two keeps two sources of nearly equal
// shares from trading a slot back and forth, so 256 sources holding one slot each keep them.
// Else, for a newcomer whose source holds none, one not used yet in its first second and seen, of
// the source holding the most slots (here every source holds one: one holding two would have given
// up a slot above), the one admitted longest ago, and never one of a source holding fewer than
// another: taken only when nothing above is, so that a newcomer takes a fresh client's place only
// where the table holds nothing else to give it, and a crowd of sources each holding one silent
// connection renewed within the second still keeps nobody out.
// Else one waiting for a budget other connections hold, the youngest (the one that would be
// served last) of the newcomer's own source or of one holding more slots than it: a client could
// otherwise hold every slot with heads queued behind its own, and a source that holds the most
// would otherwise take, with a newcomer of its own, the slot of a request of a source holding
// fewer that waits behind its bodies.
// Else (every connection at work or moving, no source over its share) the newcomer is refused.
inline constexpr std::chrono::milliseconds kStalledGiveWay{2000};
inline constexpr std::chrono::milliseconds kFirstRequestGrace{1000};
inline constexpr std::chrono::milliseconds kOwnIdleGiveWay{250};
std::optional<std::uint64_t> choose_slot_to_free(std::span<const SlotView> open,
                                                 std::chrono::steady_clock::time_point now, std::string_view newcomer);
// The same with the slots counted: `held[i]` those of `open[i]`'s source, `mine` the newcomer's.
std::optional<std::uint64_t> choose_slot_to_free(std::span<const SlotView> open, std::span<const std::size_t> held,
                                                 std::size_t mine, std::chrono::steady_clock::time_point now,
                                                 std::string_view newcomer);
// Under pressure, the connections that have waited on their client `limit` or longer.
std::vector<std::uint64_t> slots_waiting_past(std::span<const SlotView> open, std::chrono::steady_clock::time_point now,
                                              std::chrono::steady_clock::duration limit);

// How often each source address may open connections and take others' slots: a bucket of
// each by source, refilled at the limits' rates. The table is bounded: past `max_sources`,
// sources with full buckets (which say nothing a fresh one would not) are forgotten, then,
// while more than half the bound remain, those that hold no slot, the longest untouched
// first. A source forgotten starts again with full buckets, which is all a fresh address
// would get; the sources that hold slots (the ones whose buckets matter) are always kept.
class SourceRates {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  struct Buckets {
    double opens = 0;
    double claims = 0;
    time_point at{};
  };
  explicit SourceRates(std::size_t max_sources = 4096) : max_sources_(max_sources), next_sweep_(max_sources) {}
  // The buckets of `ip`, refilled to `now`; `holds(source)` says whether a source holds a slot.
  template <class Holds>
  Buckets& at(const std::string& ip, time_point now, const ServerLimits& limits, const Holds& holds) {
    if (sources_.size() >= next_sweep_ && !sources_.contains(ip)) sweep(now, limits, holds);
    auto [it, fresh] = sources_.try_emplace(ip, Buckets{static_cast<double>(limits.source_open_burst),
                                                        static_cast<double>(limits.source_claim_burst), now});
    if (!fresh) refill(it->second, now, limits);
    return it->second;
  }
  std::size_t size() const { return sources_.size(); }

 private:
  static void refill(Buckets& b, time_point now, const ServerLimits& limits);
  template <class Holds>
  void sweep(time_point now, const ServerLimits& limits, const Holds& holds) {
    std::vector<std::pair<time_point, const std::string*>> idle;
    for (auto it = sources_.begin(); it != sources_.end();) {
      const time_point touched = it->second.at;
      refill(it->second, now, limits);
      if (it->second.opens >= static_cast<double>(limits.source_open_burst) &&
          it->second.claims >= static_cast<double>(limits.source_claim_burst)) {
        it = sources_.erase(it);
        continue;
      }
      if (!holds(it->first)) idle.emplace_back(touched, &it->first);
      ++it;
    }
    const std::size_t keep = max_sources_ / 2;
    if (sources_.size() > keep) {
      std::size_t drop = std::min(idle.size(), sources_.size() - keep);
      std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop), idle.end());
      std::vector<std::string> gone;
      gone.reserve(drop);
      for (std::size_t i = 0; i < drop; ++i) gone.push_back(*idle[i].second);
      for (const auto& g : gone) sources_.erase(g);
    }
    // The next sweep waits until the table has grown by as much again, so that its cost is
    // spread over the sources that grew it.
    next_sweep_ = std::max(max_sources_, sources_.size() * 2);
  }

  std::size_t max_sources_;
  std::size_t next_sweep_;
  std::map<std::string, Buckets> sources_;
};

// The seven built-in origins, used when the handle's list is empty.
const std::vector<std::string>& builtin_origins();
// The origins the CORS layer admits: the handle's entries that are valid header values
// (a "*" entry is dropped: it must not admit every origin), or the built-in seven when the
// handle holds none.
std::vector<std::string> cors_origins(const std::vector<std::string>& configured);

class HttpServer {
 public:
  // Binds the listener (address reuse on, the system's largest backlog); a failure is the
  // operating system's text.
  static RpcResult<std::shared_ptr<HttpServer>> bind(asio::io_context& workers, asio::io_context& blocking,
                                                     const std::string& ip, std::uint16_t port);
  // Starts accepting; calls run on `workers`, blocking bodies on `blocking`. Both contexts must
  // be held running (a work guard) until the server is stopped: a connection whose call runs on
  // `blocking` leaves nothing on `workers` that counts as work meanwhile. The lines clients
  // cause (refusals, bad requests, slots given to newcomers, answers past the size limit) draw
  // from `log_budget` by the client's address group: the node's own, shared with the peers'
  // side, or one of the server's own when none is given.
  void start(std::shared_ptr<const RpcServer> handle, std::shared_ptr<const MethodRegistry> registry,
             ServerLimits limits = {}, std::shared_ptr<LogBudget> log_budget = nullptr);
  // Stops accepting and closes the listener; connections end with their current request.
  void stop();
  std::uint16_t port() const;
  ~HttpServer();

  struct State;

 private:
  HttpServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace tesmir::rpc
