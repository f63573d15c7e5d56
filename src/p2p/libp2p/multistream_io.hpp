#pragma once
// multistream-select over a ByteStream (Asio; include only from asynchronous code).
#include <string>
#include <string_view>
#include <vector>

#include "p2p/libp2p/byte_stream.hpp"
#include "p2p/libp2p/multistream.hpp"

namespace tesmir::libp2p {

// Reads one message exactly (no byte past its newline).
asio::awaitable<Expected<std::string>> multistream_read(ByteStream& stream);

// As the dialer: the first of `protocols` the listener accepts, or Refused when it takes none.
asio::awaitable<Expected<std::string>> multistream_select(ByteStream& stream, std::vector<std::string> protocols);

// As the listener: the protocol the dialer settled on, among those `supports` accepts.
asio::awaitable<Expected<std::string>> multistream_listen(ByteStream& stream, MultistreamListener::Supports supports);
asio::awaitable<Expected<std::string>> multistream_listen(ByteStream& stream, std::vector<std::string> protocols);

}  // namespace tesmir::libp2p
