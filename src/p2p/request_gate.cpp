#include "p2p/request_gate.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "p2p/messages.hpp"

namespace tesmir::p2p {

namespace {

// A message kind's wire tag: its position among the alternatives of P2pMessage.
template <class T, std::size_t I = 0>
constexpr std::uint32_t gate_wire_tag() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, P2pMessage>, T>) return I;
  else return gate_wire_tag<T, I + 1>();
}

// The kind of a request by the tag that opens every message, or none for the kinds that are
// not requests and for data too short to carry a tag.
std::optional<std::size_t> request_kind(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return std::nullopt;
  std::uint32_t tag = 0;
  for (int i = 3; i >= 0; --i) tag = tag << 8 | data[static_cast<std::size_t>(i)];
  if (tag == gate_wire_tag<RequestVertex>()) return 0;
  if (tag == gate_wire_tag<RequestTips>()) return 1;
  if (tag == gate_wire_tag<BackfillRequest>()) return 2;
  return std::nullopt;
}

}  // namespace

template <class Key, class K>
RequestGate::Source<Key>& RequestGate::source(Sources<Key>& s, const K& key) {
  if (auto it = s.map.find(key); it != s.map.end()) {
    s.order.splice(s.order.end(), s.order, it->second.at);
    return it->second;
  }
  if (s.map.size() >= settings_.max_sources) {
    s.map.erase(s.order.front());
    s.order.pop_front();
  }
  auto it = s.map.emplace(Key(key), Source<Key>{}).first;
  it->second.at = s.order.insert(s.order.end(), it->first);
  return it->second;
}

bool RequestGate::has_room(Bucket& b, const RequestShare& share, double scale, TimePoint now) {
  const double burst = std::max(1.0, share.burst * scale);
  if (!b.started) {
    b.started = true;
    b.tokens = burst;
  } else {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.refilled).count());
    b.tokens = std::min(burst, b.tokens + share.per_second * scale * elapsed);
  }
  b.refilled = now;
  return b.tokens >= 1.0 - 1e-9;
}

bool RequestGate::admit(const libp2p::PeerId& session, std::string_view group, std::span<const std::uint8_t> data,
                        TimePoint now) {
  const auto kind = request_kind(data);
  if (!kind) return true;
  const RequestShare& share = *kind == 0 ? settings_.vertex : *kind == 1 ? settings_.tips : settings_.backfill;
  Bucket& own = source(sessions_, session).buckets[*kind];
  // A session whose group is not known answers for itself alone.
  Bucket* shared = group.empty() ? nullptr : &source(groups_, group).buckets[*kind];
  const bool room = has_room(own, share, 1.0, now) && (!shared || has_room(*shared, share, 2.0, now));
  if (room) {
    own.tokens -= 1.0;
    if (shared) shared->tokens -= 1.0;
    return true;
  }
  ++dropped_total_;
  ++dropped_;
  if (dropped_groups_.size() < settings_.max_sources) dropped_groups_.emplace(group.empty() ? session.to_text() : std::string(group));
  return false;
}

std::optional<GateSummary> RequestGate::take_summary() {
  if (dropped_ == 0) return std::nullopt;
  GateSummary s{dropped_, dropped_groups_.size()};
  dropped_ = 0;
  dropped_groups_.clear();
  return s;
}

}  // namespace tesmir::p2p
