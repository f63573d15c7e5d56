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

std::string relayed_share_key(std::string_view source) { return std::string(source) + " relayed"; }

bool RequestGate::is_request(std::span<const std::uint8_t> data) { return request_kind(data).has_value(); }

bool RequestGate::is_backfill_request(std::span<const std::uint8_t> data) { return request_kind(data) == 2; }

template <class Key, class K>
RequestGate::Source<Key>& RequestGate::source(Sources<Key>& s, const K& key) {
  if (auto it = s.map.find(key); it != s.map.end()) {
    s.order.splice(s.order.end(), s.order, it->second.at);
    return it->second;
  }
  if (s.map.size() >= settings_.max_sources) {
    auto gone = s.map.find(s.order.front());
    if (gone->second.counted) --missing_;
    s.map.erase(gone);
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

void VertexVerdicts::found(std::string session, std::string group, bool stored, bool relayed) {
  std::lock_guard lock(mu_);
  if (held_.size() >= kHeld) return;
  held_.push_back(VertexVerdict{std::move(session), std::move(group), stored, relayed});
  any_.store(true, std::memory_order_release);
}

std::vector<VertexVerdict> VertexVerdicts::take() {
  if (!any_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  any_.store(false, std::memory_order_relaxed);
  return std::exchange(held_, {});
}

template <class Key>
void RequestGate::count(Source<Key>& src, bool counted) {
  if (src.counted == counted) return;
  src.counted = counted;
  if (counted) ++missing_;
  else --missing_;
}

template <class Key>
void RequestGate::uncount_idle(Sources<Key>& s, TimePoint now) {
  for (auto& [key, src] : s.map)
    if (src.counted && now - src.asked > settings_.missed_idle) count(src, false);
}

void RequestGate::apply_verdicts(TimePoint now) {
  const auto judge = [&](auto& src, bool stored) {
    src.miss_score = (1.0 - settings_.miss_weight) * src.miss_score + settings_.miss_weight * (stored ? 0.0 : 1.0);
    if (stored) src.stored_earned = std::min(std::max(1.0, settings_.vertex.burst), src.stored_earned + 1.0);
    src.missed = src.miss_score >= settings_.missed_at - 1e-9;
    count(src, src.missed && now - src.asked <= settings_.missed_idle);
  };
  for (auto& [text, group, stored, relayed] : verdicts_->take()) {
    // A verdict is its group's when the connection had one, found by the group itself: the
    // identity that asked may be long forgotten. A group forgotten meanwhile comes back with a
    // whole share.
    if (relayed || !group.empty()) {
      auto g = groups_.map.find(relayed ? relayed_share_key(group.empty() ? text : group) : group);
      if (g != groups_.map.end()) judge(g->second, stored);
      continue;
    }
    // Of no known group, the session answers for itself.
    auto id = libp2p::PeerId::from_text(text);
    if (!id) continue;
    auto it = sessions_.map.find(*id);
    if (it != sessions_.map.end()) judge(it->second, stored);
  }
  // The groups gone quiet leave the count, looked for once a second at most: a walk over what
  // is remembered (bounded) rather than one on every request.
  if (now - idle_checked_ >= std::chrono::seconds(1)) {
    idle_checked_ = now;
    uncount_idle(sessions_, now);
    uncount_idle(groups_, now);
  }
}

RequestShare RequestGate::vertex_share(bool missed) const {
  if (!missed) return settings_.vertex;
  const double part = settings_.missed_per_second / static_cast<double>(std::max<std::size_t>(1, missing_));
  return RequestShare{std::min(settings_.vertex.per_second, std::max(settings_.missed_floor, part)),
                      settings_.vertex.burst};
}

bool RequestGate::stored_read_room(double& earned, std::span<const std::uint8_t> data) {
  // The id follows the message's tag; a request too short for one is no stored read.
  if (!settings_.stored || earned < 1.0 - 1e-9 || data.size() < 4 + 32) return false;
  TxId id;
  std::copy_n(data.begin() + 4, 32, id.bytes.begin());
  const std::optional<bool> found = settings_.stored(id);
  if (found && !*found) earned -= 1.0;
  return found.value_or(false);
}

template <class Key>
bool RequestGate::stored_read_pass(Source<Key>& holder, std::span<const std::uint8_t> data, TimePoint now) {
  // The pace is looked at before the store: a source past it costs no lookup.
  if (!has_room(holder.stored_reads, settings_.vertex, 1.0, now)) return false;
  if (!stored_read_room(holder.stored_earned, data)) return false;
  holder.stored_reads.tokens -= 1.0;
  holder.stored_earned -= 1.0;
  return true;
}

bool RequestGate::relayed_room(const std::string& key, std::size_t kind, const RequestShare& share, TimePoint now,
                               std::span<const std::uint8_t> data) {
  auto& relay = source(groups_, key);
  Bucket& b = relay.buckets[kind];
  bool room = false;
  if (kind == 0) {
    relay.asked = now;
    if (relay.missed) count(relay, true);
    room = has_room(b, vertex_share(relay.missed), 1.0, now);
    if (!room && relay.missed && stored_read_pass(relay, data, now)) return true;
  } else {
    room = has_room(b, share, 1.0, now);
  }
  if (room) b.tokens -= 1.0;
  return room;
}

void RequestGate::note_drop(const libp2p::PeerId& session, std::string_view group) {
  ++dropped_total_;
  ++dropped_;
  if (dropped_groups_.size() < settings_.max_sources) dropped_groups_.emplace(group.empty() ? session.to_text() : std::string(group));
}

bool RequestGate::admit(const libp2p::PeerId& session, std::string_view group, std::span<const std::uint8_t> data,
                        TimePoint now, bool relayed) {
  const auto kind = request_kind(data);
  if (!kind) return true;
  if (*kind == 0) apply_verdicts(now);
  const RequestShare& share = *kind == 0 ? settings_.vertex : *kind == 1 ? settings_.tips : settings_.backfill;
  auto& own_source = source(sessions_, session);
  if (own_source.group != group) {
    own_source.group = std::string(group);
    // A verdict on the session alone stood for it while it had no group: now the group's does.
    if (!group.empty()) {
      count(own_source, false);
      own_source.missed = false;
      own_source.miss_score = 0;
    }
  }
  if (relayed) {
    if (relayed_room(relayed_share_key(group.empty() ? session.to_text() : std::string(group)), *kind, share, now, data))
      return true;
    note_drop(session, group);
    return false;
  }
  Bucket& own = own_source.buckets[*kind];
  // A session whose group is not known answers for itself alone.
  auto* group_source = group.empty() ? nullptr : &source(groups_, group);
  Bucket* shared = group_source ? &group_source->buckets[*kind] : nullptr;
  bool room = false;
  if (*kind == 0) {
    // The one the verdicts are on asked now: a missed one gone quiet is counted again.
    const auto asked = [&](auto& src) {
      src.asked = now;
      if (src.missed) count(src, true);
    };
    if (group_source) asked(*group_source);
    else asked(own_source);
    // The share that shrinks for a group that asks for what is not stored is the group's (or,
    // of no known group, the session's own); the session's own share stays as it is.
    const bool missed = group_source ? group_source->missed : own_source.missed;
    const RequestShare thinned = vertex_share(missed);
    room = group_source
               ? has_room(own, share, 1.0, now) && has_room(*shared, thinned, missed ? 1.0 : 2.0, now)
               : has_room(own, thinned, 1.0, now);
    if (!room && missed) {
      // Past the missed rate, a stored id draws on the ordinary share of the group's stored reads
      // (of no known group, the session's; on the group's path the session's own share too, as
      // any request does).
      if (group_source) {
        if (has_room(own, share, 1.0, now) && stored_read_pass(*group_source, data, now)) {
          own.tokens -= 1.0;
          return true;
        }
      } else if (stored_read_pass(own_source, data, now)) {
        return true;
      }
    }
  } else {
    room = has_room(own, share, 1.0, now) && (!shared || has_room(*shared, share, 2.0, now));
  }
  if (room) {
    own.tokens -= 1.0;
    if (shared) shared->tokens -= 1.0;
    return true;
  }
  note_drop(session, group);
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
