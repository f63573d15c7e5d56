#include "p2p/libp2p/identify.hpp"

#include "identify.pb.h"
#include "p2p/libp2p/varint.hpp"

namespace tesmir::libp2p {

std::vector<std::uint8_t> identify_encode(const IdentifyInfo& info) {
  pb::Identify m;
  m.set_protocolversion(info.protocol_version);
  m.set_agentversion(info.agent_version);
  if (info.public_key) {
    auto k = info.public_key->to_protobuf();
    m.set_publickey(std::string(k.begin(), k.end()));
  }
  for (const auto& a : info.listen_addrs) {
    auto b = a.to_bytes();
    m.add_listenaddrs(std::string(b.begin(), b.end()));
  }
  if (info.observed_addr) {
    auto b = info.observed_addr->to_bytes();
    m.set_observedaddr(std::string(b.begin(), b.end()));
  }
  for (const auto& p : info.protocols) m.add_protocols(p);
  std::string out = m.SerializeAsString();
  return {out.begin(), out.end()};
}

namespace {
std::span<const std::uint8_t> string_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

Expected<IdentifyInfo> identify_decode(std::span<const std::uint8_t> body) {
  pb::Identify m;
  if (body.size() > kIdentifyMaxMessage || !m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(ErrorKind::Malformed, "identify: message does not decode");
  IdentifyInfo info;
  info.protocol_version = m.protocolversion();
  info.agent_version = m.agentversion();
  if (m.has_publickey()) {
    auto key = PublicKey::from_protobuf(string_bytes(m.publickey()));
    if (!key) return fail(ErrorKind::Malformed, "identify: public key does not decode: " + key.error().message);
    info.public_key = std::move(*key);
  }
  for (const auto& a : m.listenaddrs()) {
    if (info.listen_addrs.size() >= kIdentifyMaxAddrs) break;
    if (auto ma = Multiaddr::from_bytes(string_bytes(a))) info.listen_addrs.push_back(std::move(*ma));
  }
  if (m.has_observedaddr()) {
    if (auto ma = Multiaddr::from_bytes(string_bytes(m.observedaddr()))) info.observed_addr = std::move(*ma);
  }
  for (const auto& p : m.protocols()) {
    if (info.protocols.size() >= kIdentifyMaxProtocols) break;
    info.protocols.push_back(p);
  }
  return info;
}

asio::awaitable<Expected<std::vector<std::uint8_t>>> read_length_prefixed(ByteStream& stream, std::size_t max_body) {
  VarintReader reader;
  std::uint64_t length = 0;
  while (true) {
    std::uint8_t b = 0;
    auto r = co_await read_exact(stream, std::span(&b, 1));
    if (!r) co_return std::unexpected(r.error());
    auto v = reader.feed(b);
    if (!v) co_return std::unexpected(v.error());
    if (*v) {
      length = **v;
      break;
    }
  }
  if (length > max_body)
    co_return fail(ErrorKind::Protocol, "message of " + std::to_string(length) + " bytes exceeds the limit of " +
                                            std::to_string(max_body));
  std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
  auto r = co_await read_exact(stream, body);
  if (!r) co_return std::unexpected(r.error());
  co_return body;
}

asio::awaitable<Expected<void>> identify_answer(ByteStream& stream, const IdentifyInfo& ours) {
  auto msg = frame_encode(identify_encode(ours));
  auto w = co_await stream.write_all(msg);
  if (!w) co_return w;
  co_return co_await stream.close_write();
}

asio::awaitable<Expected<IdentifyInfo>> identify_read(ByteStream& stream) {
  auto body = co_await read_length_prefixed(stream, kIdentifyMaxMessage);
  if (!body) co_return std::unexpected(body.error());
  co_return identify_decode(*body);
}

}  // namespace tesmir::libp2p
