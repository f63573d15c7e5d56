#include "p2p/libp2p/multistream.hpp"

#include <algorithm>

#include "p2p/libp2p/multistream_io.hpp"
#include "p2p/libp2p/varint.hpp"

namespace tesmir::libp2p {

namespace {

Expected<void> check_text(std::string_view text) {
  if (text.size() + 1 > kMultistreamMaxMessage) return fail(ErrorKind::Protocol, "multistream message is too long");
  if (text.find('\n') != std::string_view::npos) {
    return fail(ErrorKind::Protocol, "multistream message has a newline inside it");
  }
  return {};
}

Expected<std::string> message_text(std::span<const std::uint8_t> body) {
  if (body.empty() || body.back() != '\n') return fail(ErrorKind::Protocol, "multistream message does not end in a newline");
  std::string text(body.begin(), body.end() - 1);
  if (auto r = check_text(text); !r) return std::unexpected(r.error());
  return text;
}

}  // namespace

std::vector<std::uint8_t> multistream_encode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() + 3);
  varint_append(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

Expected<std::optional<MultistreamMessage>> multistream_decode(std::span<const std::uint8_t> in) {
  auto frame = frame_decode(in, kMultistreamMaxMessage);
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) return std::optional<MultistreamMessage>{};
  auto text = message_text((*frame)->body);
  if (!text) return std::unexpected(text.error());
  return std::optional<MultistreamMessage>{MultistreamMessage{std::move(*text), (*frame)->consumed}};
}

Expected<MultistreamListener::Step> MultistreamListener::on_message(std::string_view text) {
  if (!header_seen_) {
    if (text != kMultistreamHeader) return fail(ErrorKind::Protocol, "peer does not speak multistream-select 1.0");
    header_seen_ = true;
    return Step{};
  }
  if (++proposals_ > kMultistreamMaxProposals) {
    return fail(ErrorKind::Protocol, "peer proposed too many protocols");
  }
  if (text != kMultistreamHeader && text != kMultistreamNa && text != "ls" && supports_(text)) {
    return Step{multistream_encode(text), std::string(text)};
  }
  // Listing is not offered: "ls" gets the same answer as an unknown protocol.
  return Step{multistream_encode(kMultistreamNa), std::nullopt};
}

Expected<std::vector<std::uint8_t>> MultistreamDialer::opening() {
  if (protocols_.empty()) return fail(ErrorKind::Refused, "no protocol to propose");
  for (const auto& p : protocols_) {
    if (auto r = check_text(p); !r) return std::unexpected(r.error());
  }
  auto out = multistream_encode(kMultistreamHeader);
  auto first = multistream_encode(protocols_[0]);
  out.insert(out.end(), first.begin(), first.end());
  next_ = 1;
  return out;
}

Expected<MultistreamDialer::Step> MultistreamDialer::on_message(std::string_view text) {
  if (!header_seen_) {
    if (text != kMultistreamHeader) return fail(ErrorKind::Protocol, "peer does not speak multistream-select 1.0");
    header_seen_ = true;
    return Step{};
  }
  if (next_ == 0) return fail(ErrorKind::Protocol, "multistream answer before any proposal");
  const std::string& proposed = protocols_[next_ - 1];
  if (text == proposed) return Step{{}, proposed};
  if (text != kMultistreamNa) {
    return fail(ErrorKind::Protocol, "peer answered `" + std::string(text) + "` to the proposal `" + proposed + "`");
  }
  if (next_ == protocols_.size()) {
    std::string all;
    for (const auto& p : protocols_) all += (all.empty() ? "" : ", ") + p;
    return fail(ErrorKind::Refused, "peer supports none of the protocols proposed (" + all + ")");
  }
  return Step{multistream_encode(protocols_[next_++]), std::nullopt};
}

// ---- over a stream ----

asio::awaitable<Expected<std::string>> multistream_read(ByteStream& stream) {
  VarintReader reader;
  std::uint64_t len = 0;
  for (;;) {
    std::uint8_t byte = 0;
    if (auto r = co_await read_exact(stream, std::span(&byte, 1)); !r) co_return std::unexpected(r.error());
    auto step = reader.feed(byte);
    if (!step) co_return std::unexpected(step.error());
    if (*step) {
      len = **step;
      break;
    }
  }
  if (len > kMultistreamMaxMessage) co_return fail(ErrorKind::Protocol, "multistream message is too long");
  std::vector<std::uint8_t> body(static_cast<std::size_t>(len));
  if (auto r = co_await read_exact(stream, body); !r) co_return std::unexpected(r.error());
  co_return message_text(body);
}

asio::awaitable<Expected<std::string>> multistream_select(ByteStream& stream, std::vector<std::string> protocols) {
  MultistreamDialer dialer(std::move(protocols));
  auto opening = dialer.opening();
  if (!opening) co_return std::unexpected(opening.error());
  if (auto w = co_await stream.write_all(*opening); !w) co_return std::unexpected(w.error());
  for (;;) {
    auto msg = co_await multistream_read(stream);
    if (!msg) co_return std::unexpected(msg.error());
    auto step = dialer.on_message(*msg);
    if (!step) co_return std::unexpected(step.error());
    if (step->selected) co_return std::move(*step->selected);
    if (!step->reply.empty()) {
      if (auto w = co_await stream.write_all(step->reply); !w) co_return std::unexpected(w.error());
    }
  }
}

asio::awaitable<Expected<std::string>> multistream_listen(ByteStream& stream, MultistreamListener::Supports supports) {
  MultistreamListener listener(std::move(supports));
  if (auto w = co_await stream.write_all(MultistreamListener::opening()); !w) co_return std::unexpected(w.error());
  for (;;) {
    auto msg = co_await multistream_read(stream);
    if (!msg) co_return std::unexpected(msg.error());
    auto step = listener.on_message(*msg);
    if (!step) co_return std::unexpected(step.error());
    if (!step->reply.empty()) {
      if (auto w = co_await stream.write_all(step->reply); !w) co_return std::unexpected(w.error());
    }
    if (step->selected) co_return std::move(*step->selected);
  }
}

asio::awaitable<Expected<std::string>> multistream_listen(ByteStream& stream, std::vector<std::string> protocols) {
  return multistream_listen(stream, [protocols = std::move(protocols)](std::string_view p) {
    return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
  });
}

}  // namespace tesmir::libp2p
