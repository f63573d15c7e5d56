#include "p2p/libp2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/utf8.hpp"
#include "crypto/encoding.hpp"
#include "p2p/libp2p/varint.hpp"

namespace tesmir::libp2p {

namespace {

enum class ValueForm : std::uint8_t { Ip4, Ip6, Port, Name, Peer };

struct ProtocolRow {
  Protocol protocol;
  std::string_view name;
  ValueForm form;
};

constexpr std::array<ProtocolRow, 8> kProtocols{{
    {Protocol::Ip4, "ip4", ValueForm::Ip4},
    {Protocol::Tcp, "tcp", ValueForm::Port},
    {Protocol::Dns, "dns", ValueForm::Name},
    {Protocol::Dns4, "dns4", ValueForm::Name},
    {Protocol::Dns6, "dns6", ValueForm::Name},
    {Protocol::Ip6, "ip6", ValueForm::Ip6},
    {Protocol::Udp, "udp", ValueForm::Port},
    {Protocol::P2p, "p2p", ValueForm::Peer},
}};

const ProtocolRow* row_by_name(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // the older name of the same component
  for (const auto& r : kProtocols) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

const ProtocolRow* row_by_code(std::uint64_t code) {
  for (const auto& r : kProtocols) {
    if (static_cast<std::uint64_t>(r.protocol) == code) return &r;
  }
  return nullptr;
}

const ProtocolRow& protocol_row(Protocol p) {
  for (const auto& r : kProtocols) {
    if (r.protocol == p) return r;
  }
  return kProtocols[0];  // not reached: every Protocol value has a row
}

Expected<void> check_name(std::string_view name) {
  if (name.empty()) return fail(ErrorKind::Malformed, "empty DNS name");
  if (name.size() > kMaxDnsNameSize) return fail(ErrorKind::Malformed, "DNS name longer than 255 bytes");
  if (name.find('/') != std::string_view::npos) return fail(ErrorKind::Malformed, "DNS name contains `/`");
  if (!utf8::is_valid(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))) return fail(ErrorKind::Malformed, "DNS name is not valid UTF-8");
  return {};
}

Expected<std::vector<std::uint8_t>> value_from_text(const ProtocolRow& row, std::string_view text) {
  const std::string s(text);
  switch (row.form) {
    case ValueForm::Ip4: {
      std::array<std::uint8_t, 4> out{};
      if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) {
        return fail(ErrorKind::Malformed, "invalid IPv4 address `" + s + "`");
      }
      return std::vector<std::uint8_t>(out.begin(), out.end());
    }
    case ValueForm::Ip6: {
      std::array<std::uint8_t, 16> out{};
      if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) {
        return fail(ErrorKind::Malformed, "invalid IPv6 address `" + s + "`");
      }
      return std::vector<std::uint8_t>(out.begin(), out.end());
    }
    case ValueForm::Port: {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
      if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || port > 65535) {
        return fail(ErrorKind::Malformed, "invalid port `" + s + "` for " + std::string(row.name));
      }
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case ValueForm::Name: {
      if (auto r = check_name(text); !r) return std::unexpected(r.error());
      return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    case ValueForm::Peer: {
      auto id = PeerId::from_text(text);
      if (!id) return fail(id.error().kind, "invalid p2p component: " + id.error().message);
      return id->bytes();
    }
  }
  return fail(ErrorKind::Malformed, "unknown value form");
}

// The value's length in the binary form, or nullopt for a varint-prefixed value.
std::optional<std::size_t> fixed_size(ValueForm form) {
  switch (form) {
    case ValueForm::Ip4: return 4;
    case ValueForm::Ip6: return 16;
    case ValueForm::Port: return 2;
    default: return std::nullopt;
  }
}

Expected<void> check_binary_value(const ProtocolRow& row, std::span<const std::uint8_t> value) {
  if (row.form == ValueForm::Name) {
    return check_name(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  if (row.form == ValueForm::Peer) {
    if (auto id = PeerId::from_bytes(value); !id) return fail(id.error().kind, "invalid p2p component: " + id.error().message);
  }
  return {};
}

}  // namespace

std::string_view protocol_name(Protocol p) { return protocol_row(p).name; }

std::string Component::value_text() const {
  const auto& row = protocol_row(protocol);
  switch (row.form) {
    case ValueForm::Ip4:
    case ValueForm::Ip6: {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(row.form == ValueForm::Ip4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case ValueForm::Port: return std::to_string((unsigned{value[0]} << 8) | value[1]);
    case ValueForm::Name: return std::string(value.begin(), value.end());
    case ValueForm::Peer: return crypto::base58_encode(value);
  }
  return {};
}

Expected<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.size() > kMaxMultiaddrSize) return fail(ErrorKind::Malformed, "multiaddr text is too long");
  if (text.empty() || text == "/") return Multiaddr{};
  if (text.front() != '/') return fail(ErrorKind::Malformed, "multiaddr must begin with `/`");
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::vector<Component> out;
  std::size_t pos = 1;
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    auto end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (pos <= text.size()) {
    auto name = next_part();
    if (!name || name->empty()) return fail(ErrorKind::Malformed, "multiaddr has an empty protocol name");
    const auto* row = row_by_name(*name);
    if (!row) return fail(ErrorKind::Unsupported, "unsupported multiaddr protocol `" + std::string(*name) + "`");
    auto value = next_part();
    if (!value) return fail(ErrorKind::Malformed, "multiaddr protocol `" + std::string(*name) + "` has no value");
    auto bytes = value_from_text(*row, *value);
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(Component{row->protocol, std::move(*bytes)});
  }
  return Multiaddr(std::move(out));
}

Expected<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMultiaddrSize) return fail(ErrorKind::Malformed, "multiaddr is too long");
  std::vector<Component> out;
  while (!bytes.empty()) {
    auto code = varint_decode(bytes);
    if (!code) return fail(ErrorKind::Malformed, "multiaddr protocol code: " + code.error().message);
    bytes = bytes.subspan(code->consumed);
    const auto* row = row_by_code(code->value);
    if (!row) {
      return fail(ErrorKind::Unsupported, "unsupported multiaddr protocol code " + std::to_string(code->value));
    }
    std::size_t len;
    if (auto fixed = fixed_size(row->form)) {
      len = *fixed;
    } else {
      auto l = varint_decode(bytes);
      if (!l) return fail(ErrorKind::Malformed, "multiaddr value length: " + l.error().message);
      bytes = bytes.subspan(l->consumed);
      if (l->value > bytes.size()) return fail(ErrorKind::Malformed, "multiaddr value runs past the end");
      len = static_cast<std::size_t>(l->value);
    }
    if (len > bytes.size()) return fail(ErrorKind::Malformed, "multiaddr value runs past the end");
    auto value = bytes.first(len);
    if (auto r = check_binary_value(*row, value); !r) return std::unexpected(r.error());
    out.push_back(Component{row->protocol, std::vector<std::uint8_t>(value.begin(), value.end())});
    bytes = bytes.subspan(len);
  }
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::tcp(std::string_view ip, std::uint16_t port) {
  const bool v6 = ip.find(':') != std::string_view::npos;
  std::vector<Component> parts;
  auto addr = value_from_text(protocol_row(v6 ? Protocol::Ip6 : Protocol::Ip4), ip);
  parts.push_back(Component{v6 ? Protocol::Ip6 : Protocol::Ip4, addr ? std::move(*addr) : std::vector<std::uint8_t>(v6 ? 16 : 4)});
  parts.push_back(Component{Protocol::Tcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
  return Multiaddr(std::move(parts));
}

std::string Multiaddr::to_string() const {
  if (components_.empty()) return "/";
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += protocol_name(c.protocol);
    out += '/';
    out += c.value_text();
  }
  return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components_) {
    varint_append(out, static_cast<std::uint64_t>(c.protocol));
    if (!fixed_size(protocol_row(c.protocol).form)) varint_append(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  if (components_.empty() || components_.back().protocol != Protocol::P2p) return std::nullopt;
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id) return std::nullopt;
  return *id;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  auto out = without_peer_id();
  out.components_.push_back(Component{Protocol::P2p, id.bytes()});
  return out;
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr out = *this;
  if (!out.components_.empty() && out.components_.back().protocol == Protocol::P2p) out.components_.pop_back();
  return out;
}

std::optional<TcpTarget> Multiaddr::tcp_target() const {
  const auto& c = components_;
  if (c.size() < 2 || c.size() > 3) return std::nullopt;
  if (c[0].protocol != Protocol::Ip4 && c[0].protocol != Protocol::Ip6) return std::nullopt;
  if (c[1].protocol != Protocol::Tcp) return std::nullopt;
  if (c.size() == 3 && c[2].protocol != Protocol::P2p) return std::nullopt;
  return TcpTarget{c[0].value_text(), static_cast<std::uint16_t>((unsigned{c[1].value[0]} << 8) | c[1].value[1]),
                   c[0].protocol == Protocol::Ip6};
}

}  // namespace tesmir::libp2p
