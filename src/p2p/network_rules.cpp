#include "p2p/network_rules.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "p2p/protocol_identity.hpp"

namespace tesmir::p2p {

namespace {

std::string bytes_debug(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  out += "]";
  return out;
}

std::string ids_debug(const std::vector<TxId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i].debug();
  }
  out += "]";
  return out;
}

// Cut after `n` characters (not bytes: the ellipsis of a TxId is one character).
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

}  // namespace

std::string message_debug_text(const P2pMessage& m) {
  return std::visit(
      Overload{
          [](const NewVertex& v) { return "NewVertex { payload: " + bytes_debug(v.payload) + " }"; },
          [](const RequestVertex& v) { return "RequestVertex { tx_id: " + v.tx_id.debug() + " }"; },
          [](const SyncTips& v) { return "SyncTips { tips: " + ids_debug(v.tips) + " }"; },
          [](const RequestTips&) { return std::string("RequestTips"); },
          [](const PeerExchange& v) { return "PeerExchange { payload: " + bytes_debug(v.payload) + " }"; },
          [](const BackfillRequest& v) { return "BackfillRequest { known_tips: " + ids_debug(v.known_tips) + " }"; },
          [](const BackfillBatch& v) {
            std::string out = "BackfillBatch { vertices: [";
            for (std::size_t i = 0; i < v.vertices.size(); ++i) out += (i ? ", " : "") + bytes_debug(v.vertices[i]);
            return out + "], remaining: " + std::to_string(v.remaining) + " }";
          },
      },
      m);
}

std::string message_kind_label(const P2pMessage& m) {
  return std::visit(Overload{
                        [](const NewVertex& v) { return fmt::format("NewVertex(len={})", v.payload.size()); },
                        [](const SyncTips& v) { return fmt::format("SyncTips(n={})", v.tips.size()); },
                        [](const BackfillRequest& v) { return fmt::format("BackfillRequest(tips={})", v.known_tips.size()); },
                        [](const BackfillBatch& v) { return fmt::format("BackfillBatch(n={}, rem={})", v.vertices.size(), v.remaining); },
                        [&](const auto&) { return first_chars(message_debug_text(m), 48); },
                    },
                    m);
}

std::uint64_t redial_backoff_seconds(std::uint32_t attempt) {
  const std::uint64_t exp = attempt < 6 ? attempt : 6;
  const std::uint64_t v = 15ull << exp;
  return v < 600 ? v : 600;
}

bool publish_error_is_retryable(std::string_view t) {
  return t.find("InsufficientPeers") != std::string_view::npos || t.find("NoPeers") != std::string_view::npos ||
         t.find("not enough peers") != std::string_view::npos;
}

IdentityVerdict judge_identity(std::string_view protocol_version, const LocalTags& local) {
  const std::string* locals[] = {&local.chain, &local.kinds, &local.consensus};
  for (std::size_t i = 0; i < 3; ++i) {
    auto tag = protocol_tag(protocol_version, i);
    if (!tag || *tag != *locals[i]) {
      IdentityVerdict v;
      v.action = i == 0 ? IdentityVerdict::Action::Ban : IdentityVerdict::Action::Disconnect;
      v.failed_tag = i;
      v.peer_tag = tag ? *tag : "none";
      return v;
    }
  }
  return {};
}

}  // namespace tesmir::p2p
