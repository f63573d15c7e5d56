// Hostile bytes as multistream-select messages, read by both sides of the negotiation. Nothing
// may crash; every accepted message re-encodes to the bytes it came from, and a listener or
// dialer ends after a bounded number of messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/libp2p/multistream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesmir::libp2p;
  std::span<const std::uint8_t> in(data, size);
  MultistreamListener listener([](std::string_view p) { return p == "/noise" || p == "/yamux/1.0.0"; });
  MultistreamDialer dialer({"/tls/1.0.0", "/noise"});
  if (!dialer.opening()) std::abort();
  bool listener_done = false, dialer_done = false;
  std::size_t messages = 0;
  while (!in.empty()) {
    auto msg = multistream_decode(in);
    if (!msg) {
      if (msg.error().message.empty()) std::abort();
      break;
    }
    if (!*msg) break;
    const auto& m = **msg;
    if (m.consumed == 0 || m.consumed > in.size()) std::abort();
    if (m.text.size() + 1 > kMultistreamMaxMessage) std::abort();
    auto again = multistream_encode(m.text);
    if (again.size() != m.consumed || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
    in = in.subspan(m.consumed);
    ++messages;
    if (!listener_done) {
      auto step = listener.on_message(m.text);
      if (!step || step->selected) listener_done = true;
      if (step && step->selected && *step->selected != "/noise" && *step->selected != "/yamux/1.0.0") std::abort();
    }
    if (!dialer_done) {
      auto step = dialer.on_message(m.text);
      if (!step || step->selected) dialer_done = true;
    }
    // Past the proposal limit the listener must have given up.
    if (messages > kMultistreamMaxProposals + 1 && !listener_done) std::abort();
  }
  return 0;
}
