#pragma once
// The stream multiplexer negotiated as "/yamux/1.0.0": many ordered byte streams over one
// secured connection, each with its own credit-based flow control.
//
// Frames are a 12-byte big-endian header (version 0, type, flags, stream id, length) and, for
// data frames, `length` payload bytes. Every stream starts with a 256 KiB window in each
// direction; a peer may send no more than the window we granted, so everything we buffer for
// it is bounded by (open streams × window). A frame that overruns its window, a window that
// would grow past 2^32−1, or any malformed header ends the session with a protocol-error
// go-away, before any payload of that frame is read or allocated.
//
// One session runs on one executor; its methods must be called from it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/libp2p/byte_stream.hpp"

namespace tesmir::libp2p {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

enum class YamuxType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace yamux_flag {
inline constexpr std::uint16_t Syn = 0x1;
inline constexpr std::uint16_t Ack = 0x2;
inline constexpr std::uint16_t Fin = 0x4;
inline constexpr std::uint16_t Rst = 0x8;
}  // namespace yamux_flag

// Go-away codes.
enum class YamuxGoAway : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

inline constexpr std::size_t kYamuxHeaderSize = 12;
inline constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;

struct YamuxHeader {
  std::uint8_t version = 0;
  YamuxType type = YamuxType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

std::array<std::uint8_t, kYamuxHeaderSize> encode_yamux_header(const YamuxHeader& h);
// Refuses a version other than 0 and an unknown type.
Expected<YamuxHeader> decode_yamux_header(std::span<const std::uint8_t, kYamuxHeaderSize> bytes);

class YamuxMemory;
class TaskGroup;

struct YamuxConfig {
  // Streams open at once, both directions together; a SYN beyond it is answered with RST.
  std::size_t max_streams = 256;
  // Inbound streams waiting for accept_stream(); a SYN beyond it is answered with RST.
  std::size_t accept_backlog = 64;
  // Data received and not yet read, all streams together: each stream is held to its window,
  // and this holds a peer that fills the windows of many streams it never has us read.
  std::size_t max_unread = 8 * 1024 * 1024;
  // The same bound over every session that shares it (a node's sessions), so that many peers
  // each within their own bound cannot hold the node's memory together. Absent: no such bound.
  std::shared_ptr<YamuxMemory> memory;
  // The group the session's reader and writer run in, so that their owner can wait for them
  // to end (task_group.hpp). Absent: they run on their own.
  std::shared_ptr<TaskGroup> tasks;
  // Largest payload we put into one data frame.
  std::size_t max_frame_payload = 64 * 1024;
  // Queued outbound bytes above which stream writers wait for the connection to drain.
  std::size_t write_high_water = 1024 * 1024;
  // Queued outbound bytes at which the peer is taken to have stopped reading while still
  // making us answer (pings, window updates, resets): the session is ended.
  std::size_t write_hard_limit = 4 * 1024 * 1024;
  // The window we keep granting each stream (at least the initial 256 KiB); a larger one is
  // announced with the stream's first frame.
  std::uint32_t receive_window = kYamuxInitialWindow;
};

enum class YamuxRole { Client, Server };

class YamuxSession;
struct YamuxStreamState;

// One multiplexed stream. Destroying the handle of a stream still open resets it.
class YamuxStream final : public ByteStream {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<YamuxStreamState> state);
  ~YamuxStream() override;
  YamuxStream(const YamuxStream&) = delete;
  YamuxStream& operator=(const YamuxStream&) = delete;

  std::uint32_t id() const;
  // A Closed error once the peer has half-closed and everything it sent has been read.
  asio::awaitable<Expected<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  // Waits for send window and for room in the connection's queue.
  asio::awaitable<Expected<void>> write_all(std::span<const std::uint8_t> data) override;
  // Half-close: we send no more; reading goes on.
  asio::awaitable<Expected<void>> close_write() override;
  void finish_write();
  // Abandons the stream in both directions (RST).
  void reset();
  void abort() noexcept override { reset(); }
  std::optional<Multiaddr> remote_address() const override;
  std::optional<Multiaddr> local_address() const override;

 private:
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<YamuxStreamState> state_;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  static std::shared_ptr<YamuxSession> create(asio::any_io_executor ex, std::unique_ptr<ByteStream> channel,
                                              YamuxRole role, YamuxConfig config = {});
  ~YamuxSession();
  YamuxSession(const YamuxSession&) = delete;
  YamuxSession& operator=(const YamuxSession&) = delete;

  // Starts reading and writing frames; called once.
  void start();
  // Opens a stream; the peer learns of it with our first frame on it (sent at once).
  Expected<std::unique_ptr<YamuxStream>> open_stream();
  // The next stream the peer opened; an error once the session has ended.
  asio::awaitable<Expected<std::unique_ptr<YamuxStream>>> accept_stream();
  // Round trip of one ping, or an error when the session ends first.
  asio::awaitable<Expected<std::chrono::nanoseconds>> ping();
  // Sends a go-away with `code`, then ends the session once it is written (or at once when the
  // peer does not take it).
  void close(YamuxGoAway code = YamuxGoAway::Normal);

  bool closed() const;
  // The transport underneath (its addresses).
  const ByteStream& transport() const;
  const asio::any_io_executor& executor() const;
  // Why the session ended (absent while it runs).
  std::optional<Error> close_reason() const;
  std::size_t open_streams() const;
  // Called once, on the session's executor, when the session has ended.
  void on_closed(std::function<void(const Error&)> fn);

  struct Impl;

 private:
  friend class YamuxStream;
  YamuxSession() = default;
  std::unique_ptr<Impl> impl_;
};

// Unread data of every session that shares it. When a frame would take the total past the
// cap, the session holding the most unread data is ended with an internal-error go-away and
// its buffers are let go at once, until the frame fits (or its own session was the one
// ended). Memory let go in bulk is handed back to the system (libp2p/memory.hpp). The
// sessions that share one must run on one executor.
class YamuxMemory {
 public:
  explicit YamuxMemory(std::size_t cap) : cap_(cap) {}
  YamuxMemory(const YamuxMemory&) = delete;
  YamuxMemory& operator=(const YamuxMemory&) = delete;

  std::size_t cap() const noexcept { return cap_; }
  std::size_t unread() const noexcept { return unread_; }
  // Sessions ended for holding the most when the cap was reached.
  std::uint64_t sessions_ended() const noexcept { return ended_; }
  // Hands memory let go back to the system when it is due; the owner calls it now and then,
  // so that memory freed after the sessions ended goes back too.
  void hand_back();

 private:
  friend struct YamuxSession::Impl;
  void released(std::size_t bytes);

  std::size_t cap_;
  std::size_t unread_ = 0;
  std::uint64_t ended_ = 0;
  std::vector<void*> sessions_;  // the sessions' state, for finding the worst offender
};

}  // namespace tesmir::libp2p
