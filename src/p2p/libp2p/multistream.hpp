#pragma once
// multistream-select 1.0: how two peers agree on the protocol of a connection or stream. Every
// message is a varint length, the text and a newline; both sides open with the header
// "/multistream/1.0.0", the dialer proposes protocols one at a time and the listener echoes the
// one it accepts or answers "na".
//
// The message handling is a small state machine with no I/O (what the fuzz target drives); the
// async functions below run it over a ByteStream, reading each message exactly so that bytes of
// the negotiated protocol that follow in the same packet stay in the stream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/libp2p/error.hpp"

namespace tesmir::libp2p {

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
inline constexpr std::string_view kMultistreamNa = "na";
// Longest message (newline included) either side accepts; protocol ids are far shorter.
inline constexpr std::size_t kMultistreamMaxMessage = 1024;
// How many proposals a listener hears out before it gives up on a dialer.
inline constexpr std::size_t kMultistreamMaxProposals = 32;

// One message in its wire form.
std::vector<std::uint8_t> multistream_encode(std::string_view text);

// Splits one message off the front of `in`: its text without the newline and the bytes used;
// std::nullopt when more input is needed. A message without its newline, with an embedded
// newline or longer than the limit is refused.
struct MultistreamMessage {
  std::string text;
  std::size_t consumed = 0;
};
Expected<std::optional<MultistreamMessage>> multistream_decode(std::span<const std::uint8_t> in);

// The listener's side of the exchange, one received message at a time.
class MultistreamListener {
 public:
  using Supports = std::function<bool(std::string_view)>;
  explicit MultistreamListener(Supports supports) : supports_(std::move(supports)) {}

  struct Step {
    std::vector<std::uint8_t> reply;      // to send (may be empty)
    std::optional<std::string> selected;  // set once a protocol was agreed
  };
  // The header this side opens with.
  static std::vector<std::uint8_t> opening() { return multistream_encode(kMultistreamHeader); }
  Expected<Step> on_message(std::string_view text);

 private:
  Supports supports_;
  bool header_seen_ = false;
  std::size_t proposals_ = 0;
};

// The dialer's side: proposes `protocols` in order.
class MultistreamDialer {
 public:
  explicit MultistreamDialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

  // The header and the first proposal, sent together without waiting for the listener.
  Expected<std::vector<std::uint8_t>> opening();
  struct Step {
    std::vector<std::uint8_t> reply;
    std::optional<std::string> selected;
  };
  Expected<Step> on_message(std::string_view text);

 private:
  std::vector<std::string> protocols_;
  std::size_t next_ = 0;
  bool header_seen_ = false;
};

class ByteStream;

}  // namespace tesmir::libp2p
