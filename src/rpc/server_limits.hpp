#pragma once
// The RPC server's limits: sizes, connections, the rates of each source's opens and claims, the
// byte budgets of what is in flight, and the deadlines. Plain figures, set once as the server
// starts; the slot rules and the slot table read them too, so they stand apart from the server.
#include <chrono>
#include <cstddef>

namespace tesmir::rpc {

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

}  // namespace tesmir::rpc
