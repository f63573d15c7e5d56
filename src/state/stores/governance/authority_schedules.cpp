/*
 * Stores authority schedules as JSON in the meta tree and mirrors them in a side tree of sortable
 * keys that answers lookups by order, target and due time. A record write derives the side entries
 * of the old and the new record and swaps them, while the admission counter moves its proof along
 * with itself. Until the side tree is marked built, writers leave it alone. Once it is built, a
 * write outside the admission path that cannot be tied to an entry already held marks it unproven,
 * and a rebuild from the records clears that mark.
 */
#include "state/stores/governance/authority_schedules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json/codec.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/governance/governance_json.hpp"
#include "state/stores/store_helpers.hpp"

namespace tesmir::state {

namespace {
using stores::storage;
using stores::view;
using stores::get_be;
using stores::append_be;
using stores::order_preserving;

std::string_view text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One leading byte separates the kinds of side entry, so each kind forms its own contiguous key
// range and a scan can tell where its range ends.
constexpr std::uint8_t kOrderTag = 'o';
constexpr std::uint8_t kTrackTag = 't';
constexpr std::uint8_t kEventTag = 'e';
constexpr std::uint8_t kCounterTag = 'c';
constexpr std::uint8_t kUnprovenTag = 'u';
constexpr Tree kSide = Tree::governance_schedule_index;

Bytes tag_key(std::uint8_t tag) { return Bytes{tag}; }
Bytes order_key(std::uint64_t order, std::string_view record_key) {
  Bytes k{kOrderTag};
  append_be(k, order, 8);
  k.insert(k.end(), record_key.begin(), record_key.end());
  return k;
}
// The length in front keeps one target key from matching as a prefix of another: "ab" is written
// with length 2 and "abc" with length 3, so a scan for "ab" never meets entries of "abc".
Bytes track_prefix(std::string_view target_key) {
  Bytes k{kTrackTag};
  append_be(k, target_key.size(), 4);
  k.insert(k.end(), target_key.begin(), target_key.end());
  return k;
}
Bytes track_key(std::string_view target_key, std::string_view record_key) {
  Bytes k = track_prefix(target_key);
  k.insert(k.end(), record_key.begin(), record_key.end());
  return k;
}
// The time comes first, then the order, so schedules due at the same moment come out by admission
// order. The fixed part is 1 + 8 + 8 = 17 bytes, which indexed_due_authority_events relies on to
// find the record key.
Bytes event_key(Timestamp at, std::uint64_t order, std::string_view record_key) {
  Bytes k{kEventTag};
  append_be(k, order_preserving(at), 8);
  append_be(k, order, 8);
  k.insert(k.end(), record_key.begin(), record_key.end());
  return k;
}

const std::string& target_key(const records::ScheduleTarget& t) {
  return std::visit([](const auto& x) -> const std::string& { return x.key; }, t);
}
// A Meta target yields its raw expected bytes, compared byte for byte later. A list entry yields
// JSON text, which indexed_list_entry_tracked parses again before comparing.
Bytes target_expected(const records::ScheduleTarget& t) {
  if (const auto* m = std::get_if<records::schedule_target::Meta>(&t)) return m->expected;
  const std::string s = json::to_string(std::get<records::schedule_target::ListEntry>(t).expected);
  return Bytes(s.begin(), s.end());
}

// The side entries one record contributes.
std::vector<std::pair<Bytes, Bytes>> side_entries(std::string_view key, const records::AuthoritySchedule& s) {
  std::vector<std::pair<Bytes, Bytes>> out;
  out.emplace_back(order_key(s.admission_order, key), Bytes{});
  if (schedule_tracks(s)) out.emplace_back(track_key(target_key(s.target), key), target_expected(s.target));
  if (s.live()) out.emplace_back(event_key(s.activation_at, s.admission_order, key), Bytes{});
  return out;
}

// The mark stays through later writes; within this store only rebuild_schedule_index takes it
// away.
Result<void> mark_unproven(StateDb& db) { return db.journaled_put(kSide, tag_key(kUnprovenTag), Bytes{}); }

Result<bool> side_built(const StateDb& db) { return TESMIR_TRY(db.get(kSide, Bytes{})).has_value(); }

// Writes the record and keeps the side tree in step. `vouched`: the admission path wrote it
// under an order it has just drawn.
Result<void> put_schedule(StateDb& db, std::string_view key, const records::AuthoritySchedule& s, bool vouched) {
  std::optional<records::AuthoritySchedule> old;
  // The old record must be read before put_meta replaces it, since its side entries can be derived
  // only from its content. One that does not decode is treated as absent.
  if (auto raw = TESMIR_TRY(db.get_meta(key))) {
    if (auto decoded = json::decode<records::AuthoritySchedule>(*raw)) old = std::move(*decoded);
  }
  const std::string encoded = json::encode(s);
  TESMIR_TRY(db.put_meta(key, view(encoded)));
  // With no built side tree there is nothing to keep in step, as a later rebuild derives every
  // entry from the records.
  if (!TESMIR_TRY(side_built(db))) return {};
  bool proven = vouched;
  // Rewriting a record, for example to resolve it, keeps the proof if its admission order is
  // unchanged and the side tree already holds that order under this key. A new record or a changed
  // order does not qualify unless vouched.
  if (!proven && old && old->admission_order == s.admission_order)
    proven = TESMIR_TRY(db.get(kSide, order_key(old->admission_order, key))).has_value();
  if (!proven) TESMIR_TRY(mark_unproven(db));
  // Old entries go before new ones are put. The two sets often share keys, such as the order key,
  // and the reverse order would delete what was just written.
  if (old)
    for (const auto& [k, v] : side_entries(key, *old)) TESMIR_TRY(db.journaled_remove(kSide, k));
  for (const auto& [k, v] : side_entries(key, s)) TESMIR_TRY(db.journaled_put(kSide, k, v));
  return {};
}

Result<void> store_index(StateDb& db, const std::vector<std::string>& keys) {
  const std::string encoded = json::encode(keys);
  return db.put_meta(kAuthorityIndexKey, view(encoded));
}

}  // namespace

std::string authority_record_key(const Bytes32& scheduled_transaction, std::uint64_t action_index) {
  return fmt::format("{}{}/{}", kAuthorityRecordPrefix, crypto::hex_encode(scheduled_transaction), action_index);
}

// Hashing gives every subject a part of the same length, whatever characters it contains.
std::string authority_slot_key(std::string_view subject, Timestamp activation_at) {
  return fmt::format("{}{}/{}", kAuthoritySlotPrefix, crypto::hex_encode(crypto::blake3(subject)), activation_at);
}

Result<std::uint64_t> read_governance_admission_counter(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kGovernanceAdmissionCounterKey));
  if (!raw) return std::uint64_t{0};
  auto v = json::decode<std::uint64_t>(*raw);
  if (!v) return fail(storage(v.error().to_string()));
  return *v;
}

Result<std::uint64_t> next_governance_admission_order(StateDb& db) {
  const std::uint64_t v = TESMIR_TRY(read_governance_admission_counter(db));
  // Wrapping to 0 would hand out orders already used, so the draw fails before anything is
  // written.
  if (v == UINT64_MAX) return fail(storage("governance admission counter overflow"));
  TESMIR_TRY(db.put_meta(kGovernanceAdmissionCounterKey, view(std::to_string(v + 1))));
  // Advancing the counter keeps every stored order below it and unique; the proof follows.
  if (TESMIR_TRY(side_built(db))) {
    auto proven = TESMIR_TRY(db.get(kSide, tag_key(kCounterTag)));
    // The proof advances only if it matched the counter before the draw. With both at 7 the call
    // returns 7 and leaves both at 8; a proof at 5 stays at 5, so the mismatch remains visible in
    // schedule_index_state.
    if (proven && proven->size() == 8 && get_be(*proven) == v) {
      Bytes next;
      append_be(next, v + 1, 8);
      TESMIR_TRY(db.journaled_put(kSide, tag_key(kCounterTag), next));
    }
  }
  return v;
}

Result<std::optional<records::AuthoritySchedule>> get_authority_schedule(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<records::AuthoritySchedule>{};
  auto s = json::decode<records::AuthoritySchedule>(*raw);
  if (!s) return fail(storage(s.error().to_string()));
  return std::optional<records::AuthoritySchedule>(std::move(*s));
}

// Not vouched for: put_schedule decides from the stored record and the side tree whether the proof
// holds.
Result<void> put_authority_schedule(StateDb& db, std::string_view key, const records::AuthoritySchedule& schedule) {
  return put_schedule(db, key, schedule, false);
}

Result<void> put_admitted_authority_schedule(StateDb& db, std::string_view key,
                                             const records::AuthoritySchedule& schedule) {
  return put_schedule(db, key, schedule, true);
}

Result<std::optional<std::vector<std::string>>> read_authority_index(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kAuthorityIndexKey));
  if (!raw) return std::optional<std::vector<std::string>>{};
  auto keys = json::decode<std::vector<std::string>>(*raw);
  if (!keys) return fail(storage(keys.error().to_string()));
  return std::optional<std::vector<std::string>>(std::move(*keys));
}

// The given list may drop, add or reorder keys, so a built side tree can no longer be assumed to
// agree with it.
Result<void> write_authority_index(StateDb& db, const std::vector<std::string>& keys) {
  TESMIR_TRY(store_index(db, keys));
  if (TESMIR_TRY(side_built(db))) TESMIR_TRY(mark_unproven(db));
  return {};
}

Result<void> append_admitted_authority_key(StateDb& db, std::string_view key) {
  // The whole list is read and written back on each append, starting empty if none is stored. No
  // duplicate check is made, and unlike write_authority_index the side tree is not marked
  // unproven.
  auto keys = TESMIR_TRY(read_authority_index(db)).value_or(std::vector<std::string>{});
  keys.emplace_back(key);
  return store_index(db, keys);
}

Result<std::optional<json::Array>> read_json_list(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<json::Array>{};
  auto list = json::decode<json::Array>(*raw);
  if (!list) return fail(storage(list.error().to_string()));
  return std::optional<json::Array>(std::move(*list));
}

Result<void> write_json_list(StateDb& db, std::string_view key, const json::Array& list) {
  const std::string encoded = json::to_string(json::Value(list));
  return db.put_meta(key, view(encoded));
}

// Member order in objects does not matter but element order in arrays does, at every depth:
// {"a":1,"b":2} equals {"b":2,"a":1}, while [1,2] differs from [2,1].
bool json_values_equal(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      const json::Value* w = y.find(k);
      if (!w || !json_values_equal(v, *w)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), json_values_equal);
  }
  return a == b;
}

std::size_t count_equal_values(const json::Array& list, const json::Value& v) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [&](const json::Value& e) { return json_values_equal(e, v); }));
}

// Removes every match, not just the first, so a caller that cares about duplicates can ask
// count_equal_values beforehand.
void remove_equal_values(json::Array& list, const json::Value& v) {
  std::erase_if(list, [&](const json::Value& e) { return json_values_equal(e, v); });
}

bool schedule_tracks(const records::AuthoritySchedule& s) {
  if (s.cancelled_by) return false;
  // A Refused outcome leaves the schedule tracking; any other resolution ends it.
  return !s.resolution || std::holds_alternative<records::authority_outcome::Refused>(s.resolution->second);
}

Result<ScheduleIndexState> schedule_index_state(const StateDb& db) {
  ScheduleIndexState out;
  out.built = TESMIR_TRY(side_built(db));
  // For an unbuilt tree the other two fields keep their defaults and say nothing about the
  // records.
  if (!out.built) return out;
  out.unproven = TESMIR_TRY(db.get(kSide, tag_key(kUnprovenTag))).has_value();
  if (auto c = TESMIR_TRY(db.get(kSide, tag_key(kCounterTag))); c && c->size() == 8) out.proven_counter = get_be(*c);
  return out;
}

Result<void> rebuild_schedule_index(StateDb& db,
                                    const std::vector<std::pair<std::string, records::AuthoritySchedule>>& records,
                                    std::uint64_t counter) {
  // The empty prefix matches every key, so the unproven mark, the old counter and the built mark
  // are cleared along with the entries.
  auto existing = TESMIR_TRY(db.scan_prefix_collect(kSide, Bytes{}));
  for (const auto& [k, v] : existing) TESMIR_TRY(db.journaled_remove(kSide, k));
  for (const auto& [key, s] : records)
    for (const auto& [k, v] : side_entries(key, s)) TESMIR_TRY(db.journaled_put(kSide, k, v));
  Bytes c;
  append_be(c, counter, 8);
  TESMIR_TRY(db.journaled_put(kSide, tag_key(kCounterTag), c));
  // The built mark goes in last, so a failure on the way returns before the tree is declared built
  // again.
  return db.journaled_put(kSide, Bytes{}, Bytes{});
}

Result<bool> indexed_meta_tracked(const StateDb& db, std::string_view key, std::span<const std::uint8_t> bytes) {
  bool found = false;
  TESMIR_TRY(db.scan_prefix(kSide, track_prefix(key), [&](ByteView, ByteView v) {
    // The four-iterator form also compares lengths, so a mere prefix does not match. Several
    // schedules may track one target with different expectations, hence the scan goes on until one
    // matches.
    found = std::equal(v.begin(), v.end(), bytes.begin(), bytes.end());
    return !found;
  }));
  return found;
}

Result<bool> indexed_list_entry_tracked(const StateDb& db, std::string_view key, const json::Value& entry) {
  bool found = false;
  TESMIR_TRY(db.scan_prefix(kSide, track_prefix(key), [&](ByteView, ByteView v) {
    // Comparing parsed values rather than text lets an entry match whatever the order of its
    // object members. A stored value that does not parse counts as no match.
    auto expected = json::parse(text(v));
    found = expected && json_values_equal(*expected, entry);
    return !found;
  }));
  return found;
}

Result<bool> indexed_authority_order_taken(const StateDb& db, std::uint64_t order) {
  // The record key follows the order in the full key, so this prefix finds any record bearing the
  // order, and the first hit settles it.
  Bytes prefix{kOrderTag};
  append_be(prefix, order, 8);
  bool found = false;
  TESMIR_TRY(db.scan_prefix(kSide, prefix, [&](ByteView, ByteView) {
    found = true;
    return false;
  }));
  return found;
}

Result<std::vector<DueAuthorityEvent>> indexed_due_authority_events(const StateDb& db, Timestamp now) {
  std::vector<DueAuthorityEvent> out;
  TESMIR_TRY(db.scan_from(kSide, tag_key(kEventTag), [&](ByteView k, ByteView) {
    // The scan has no upper bound of its own, so the first key with another tag ends it.
    if (k.empty() || k[0] != kEventTag || k.size() < 17) return false;
    // Undoes the sign flip that makes signed times sort as unsigned bytes: -1 is stored as 7F FF…
    // and 0 as 80 00…, so negative times come first.
    const auto at = static_cast<Timestamp>(get_be(k.subspan(1, 8)) ^ (std::uint64_t{1} << 63));
    // Keys ascend by time, so nothing after this one can be due.
    if (at > now) return false;
    out.push_back({at, get_be(k.subspan(9, 8)), std::string(text(k.subspan(17)))});
    return true;
  }));
  return out;
}

}  // namespace tesmir::state
