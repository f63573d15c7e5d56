#pragma once
// "/ipfs/ping/1.0.0": the dialer sends 32 random bytes, the listener sends them back; the
// stream stays open for the next round.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/asio.hpp"
#include "p2p/libp2p/byte_stream.hpp"

namespace tesmir::libp2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingSize = 32;
// The stack's schedule: a ping every 15 seconds, failed after 20 without its echo.
inline constexpr std::chrono::seconds kPingInterval{15};
inline constexpr std::chrono::seconds kPingTimeout{20};

// One round on an open ping stream: the round trip, or an error when the echo differs.
asio::awaitable<Expected<std::chrono::nanoseconds>> ping_round(ByteStream& stream);
// Echoes rounds until the peer closes the stream (a clean end) or something fails.
asio::awaitable<Expected<void>> ping_serve(ByteStream& stream);

}  // namespace tesmir::libp2p
