// The signal registry's reads and the receiving-keys reads over the meta tree. Every record
// is read by the registry's own readers (state/signals/records), which refuse a value that is
// short, of another version, left over or not canonical with "signal state {key}: {detail}";
// these reads add only what the registry's records do not say themselves: the keys' own
// shape, the event kinds, the coverage window and the paging.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "crypto/encoding.hpp"
#include "foreign/invalid_params.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/registry_signals.hpp"
#include "rpc/records/timelock.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/signals/records.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::rpc {

namespace sig = state::signals;
using state::ByteView;

namespace {

using body_helpers::text_of;
using body_helpers::bytes_of;
// The whole text is valid exactly when the valid prefix reaches its end; an empty key passes.
bool is_utf8(ByteView b) { return state::stores::utf8_valid_prefix(b) == b.size(); }
using body_helpers::storage_text;

// The text is decoded as sent, with no trimming, unlike the account of the receiving-keys reads
// below.
ReadResult<AccountId> parse_publisher(std::string_view text) {
  auto id = AccountId::from_b58(text);
  if (!id) return std::unexpected(read_invalid_params("invalid publisher account id: " + id.error().message()));
  return *id;
}


// A key built for the all-zero last part, cut after its last ':': the prefix every key of
// the family shares for the parts before it.
std::string prefix_before_last_part(const std::string& key) { return key.substr(0, key.rfind(':') + 1); }

// The names are part of the answer. A kind without one gives none, which `binding_events` turns
// into an error for the whole call rather than leaving the event out.
std::optional<std::string_view> event_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "halted";
    case 2: return "resumed";
    case 3: return "authority_changed";
    default: return std::nullopt;
  }
}

// Walks the records numbered after `prefix` (a sequence or a correction number) in key order:
// each key must be UTF-8 and end in its number, each value must decode as a Record, and
// `view(number, key, record)` appends what the answer shows of it, or an error for a record it
// cannot show; each appended view is charged to `budget`.
template <class Record, class View>
ReadResult<void> walk_numbered_records(const state::StateDb& db, const std::string& prefix, std::string_view family,
                                       std::string_view number_name, AnswerBudget& budget, View&& view) {
  // The visitor can only say stop, so the reason is kept outside it: `bad` for a record that
  // cannot be used, `too_big` for a spent budget. After the walk both are turned into the right
  // kind of error.
  std::optional<TesmirError> bad;
  bool too_big = false;
  auto walked = db.scan_prefix(state::Tree::meta, bytes_of(prefix), [&](ByteView k, ByteView v) {
    if (!is_utf8(k)) {
      bad = storage_text(fmt::format("{} key is not UTF-8", family));
      return false;
    }
    const std::string_view key = text_of(k);
    // The scan yields only keys that begin with `prefix`, so the cut is within the key. What is
    // left must be a number and nothing else: "12" passes, while "12:x" or an empty rest fails the
    // call.
    const auto n = key_number(key.substr(prefix.size()));
    if (!n) {
      bad = storage_text(fmt::format("{} key {} has no {}", family, key, number_name));
      return false;
    }
    auto record = sig::decode_signal_record<Record>(v, key);
    if (!record) {
      bad = std::move(record.error());
      return false;
    }
    // The view returns a pointer to the element it has just appended. The pointer holds only until
    // the next append to that vector, so it is charged at once and not kept.
    auto shown = view(*n, key, *record);
    if (!shown) {
      bad = std::move(shown.error());
      return false;
    }
    // The record is already in the caller's vector when the budget refuses it. That does no harm,
    // because the refusal below discards the whole answer.
    if (!budget.charge(**shown)) {
      too_big = true;
      return false;
    }
    return true;
  });
  if (bad) return std::unexpected(read_internal(*bad));
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (too_big) return std::unexpected(budget.refusal());
  return {};
}

// Gives a binding's events in key order and charges them to the caller's budget, so that they
// count together with whatever else the caller charges to it.
ReadResult<std::vector<RpcSignalEvent>> binding_events(const state::StateDb& db, const Bytes32& entry,
                                                       const AccountId& publisher, AnswerBudget& budget) {
  std::vector<RpcSignalEvent> out;
  TESMIR_TRY(walk_numbered_records<sig::SignalEvent>(
      db, state::signal_event_prefix(entry, publisher), "signal event", "sequence", budget,
      [&](std::uint64_t seq, std::string_view key, const sig::SignalEvent& event) -> Result<const RpcSignalEvent*> {
        const auto kind = event_kind_name(event.kind);
        // Names both the key and the number, since the kind is read from a record that otherwise
        // decoded well.
        if (!kind) return std::unexpected(storage_text(fmt::format("signal event {} has unknown kind {}", key, event.kind)));
        out.push_back(RpcSignalEvent{seq, std::string(*kind), event.at});
        return &out.back();
      }));
  return out;
}

// A lock that is not in the store is shown, not refused: the id is still given, `present` is false
// and the other fields keep their defaults.
RpcSignalDeposit signal_deposit_view(const Bytes32& lock_id, const std::optional<records::TimeLockContract>& lock) {
  RpcSignalDeposit d;
  d.lock_id.bytes = lock_id;
  d.present = lock.has_value();
  if (lock) {
    d.status = time_lock_status_name(*lock);
    d.amount_velkins = lock->amount;
    d.unlock_at = lock->unlock_at;
    d.cancellation_window_secs = lock->cancellation_window_secs;
  }
  return d;
}

// A sample's deadline, (slot + 1) * L + deadline, or none when a step leaves the signed
// 64-bit range (such a slot is never counted missing).
std::optional<std::int64_t> slot_deadline(std::uint64_t slot, std::uint64_t slot_len, std::uint32_t deadline) {
  // At the largest slot, `slot + 1` would wrap to 0 and give a deadline near time zero, which
  // would make the slot look long overdue.
  if (slot == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  std::uint64_t close = 0;
  // The product is made unsigned and then held to the signed range, so the cast below cannot turn
  // it negative. With 3600-second slots and a deadline of 600, slot 2 closes at 10,800 and is due
  // at 11,400.
  if (__builtin_mul_overflow(slot + 1, slot_len, &close) ||
      close > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  std::int64_t out = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(close), std::int64_t{deadline}, &out)) return std::nullopt;
  return out;
}

std::int64_t saturating_sub_i64(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Subtracting a negative number can only overflow upwards, and subtracting any other only
  // downwards, so the sign of `b` picks the limit to return.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A correction is stored in the same record type as a sample. Its number is not in the record but
// comes from the key, so the caller passes it in.
RpcSignalCorrection correction_view(std::uint64_t n, const sig::SampleRecord& s) {
  RpcSignalCorrection c;
  c.n = n;
  c.value = s.value;
  c.schema_rev = s.schema_rev;
  c.recorded_at = s.recorded_at;
  c.tx_id.bytes = s.tx_id;
  return c;
}

// Takes the entry by rvalue and moves its texts out, so the caller must not use the decoded entry
// afterwards. The id is passed separately because it comes from the key.
RpcSignalEntry entry_view(const Bytes32& id, sig::SignalEntry&& e) {
  RpcSignalEntry out;
  out.entry.bytes = id;
  out.name = std::move(e.name.text);
  out.quantity = std::move(e.quantity.text);
  out.provider = std::move(e.provider.text);
  out.value_type = e.value_type;
  out.scale = e.scale;
  out.valid_min = e.valid_min;
  out.valid_max = e.valid_max;
  out.slots_per_day = e.slots_per_day;
  // Worked out from the entry by the registry's own function rather than read from a field of its
  // own.
  out.slot_len_secs = sig::slot_len_secs(e);
  out.deadline_secs_after_slot = e.deadline_secs_after_slot;
  out.consumption_lifetime_slots = e.consumption_lifetime_slots;
  out.schema_rev = e.schema_rev;
  out.schema_history.reserve(e.schema_history.size());
  for (const auto& h : e.schema_history) out.schema_history.push_back({h.rev, h.at});
  out.created_at = e.created_at;
  return out;
}

// Surrounding white space is trimmed before decoding, so a padded account is accepted here.
ReadResult<AccountId> parse_keys_account(std::string_view text) {
  auto id = AccountId::from_b58(foreign::trim_unicode_space(text));
  if (!id) return std::unexpected(read_invalid_params("account: " + id.error().message()));
  return *id;
}

// A page size outside 1 to 100 is refused rather than clamped, so a caller that asks for 500
// learns of the cap instead of taking a short page for the end of the history.
ReadResult<std::uint32_t> history_page(std::optional<std::uint32_t> limit) {
  const std::uint32_t page = limit.value_or(kReceivingKeysPage);
  if (page == 0) return std::unexpected(read_invalid_params("limit must be at least 1"));
  if (page > kReceivingKeysPage)
    return std::unexpected(read_invalid_params(fmt::format("at most {} records per page", kReceivingKeysPage)));
  return page;
}

ReadResult<void> check_slot_range(std::uint64_t from_slot, std::uint64_t to_slot) {
  // Has to come first: the subtraction below is unsigned and would wrap to a huge number for a
  // reversed range.
  if (to_slot < from_slot) return std::unexpected(read_invalid_params("from_slot is after to_slot"));
  // Both ends are included, so 1 to 400 is 400 slots with a difference of 399 and passes, and 1 to
  // 401 is refused. Comparing the difference avoids adding 1, which would overflow for the full
  // range.
  if (to_slot - from_slot > kSignalWindowSlots - 1)
    return std::unexpected(read_invalid_params(fmt::format("at most {} slots per call", kSignalWindowSlots)));
  return {};
}

// The page size, once the entry id, the size and the cursor are each well formed (in that order).
ReadResult<std::uint32_t> source_page(std::string_view entry_text, const std::optional<std::string>& after,
                                      std::optional<std::uint32_t> limit) {
  // Parsed only to be checked; the caller parses it again for the bytes. Keeping the three checks
  // in one function gives the body and the check run before the guard the same refusals in the
  // same order.
  TESMIR_TRY(parse_entry_id(entry_text));
  const std::uint32_t page = limit.value_or(kSignalSourcesPage);
  if (page == 0) return std::unexpected(read_invalid_params("limit must be at least 1"));
  if (page > kSignalSourcesPage)
    return std::unexpected(read_invalid_params(fmt::format("at most {} sources per page", kSignalSourcesPage)));
  if (after) {
    // Only its validity is checked: the page is placed by the text as sent.
    if (auto a = AccountId::from_b58(*after); !a)
      return std::unexpected(read_invalid_params("invalid `after` publisher: " + a.error().message()));
  }
  return page;
}

}  // namespace

// ---- what each guarded read refuses before it reads

ReadResult<void> check_receiving_keys_params(std::string_view account) {
  // The decoded account is dropped: this runs only for the refusal, and the body decodes the text
  // again.
  TESMIR_TRY(parse_keys_account(account));
  return {};
}
ReadResult<void> check_receiving_keys_history_params(std::string_view account, std::optional<std::uint32_t> limit) {
  TESMIR_TRY(parse_keys_account(account));
  TESMIR_TRY(history_page(limit));
  return {};
}
ReadResult<void> check_signal_source_params(std::string_view entry, std::string_view publisher) {
  TESMIR_TRY(parse_entry_id(entry));
  TESMIR_TRY(parse_publisher(publisher));
  return {};
}
ReadResult<void> check_signal_samples_params(std::string_view entry, std::string_view publisher,
                                             std::uint64_t from_slot, std::uint64_t to_slot) {
  // The ids are checked before the range, the order the body follows, so a call with both wrong is
  // refused for the id in either place.
  TESMIR_TRY(check_signal_source_params(entry, publisher));
  return check_slot_range(from_slot, to_slot);
}
ReadResult<void> check_signal_sources_params(std::string_view entry, const std::optional<std::string>& after,
                                             std::optional<std::uint32_t> limit) {
  TESMIR_TRY(source_page(entry, after, limit));
  return {};
}

// ---- receiving keys

ReadResult<std::optional<RpcReceivingKeys>> get_receiving_keys(const state::StateDb& db, std::string_view account) {
  const AccountId id = TESMIR_TRY(parse_keys_account(account));
  // Built from the decoded account, so the key never carries the caller's white space.
  const std::string key = sig::signal_receiving_keys_key(id);
  auto record = sig::load_receiving_keys_record(db, key);
  if (!record) return std::unexpected(read_internal(record.error()));
  if (!*record) return std::optional<RpcReceivingKeys>{};
  // The account in the record must be the one the key was built from. Otherwise the answer would
  // hand out another account's receiving keys under this account's name.
  if ((*record)->keys.account != id)
    return std::unexpected(read_internal(sig::signal_state_error(key, "record names another account")));
  return std::optional<RpcReceivingKeys>(render_receiving_key(**record));
}

ReadResult<std::vector<RpcReceivingKeys>> get_receiving_keys_history(const state::StateDb& db, std::string_view account,
                                                                     std::optional<std::uint64_t> after_seq,
                                                                     std::optional<std::uint32_t> limit) {
  const AccountId id = TESMIR_TRY(parse_keys_account(account));
  const std::uint32_t page = TESMIR_TRY(history_page(limit));
  // The counter holds the number of the latest record and bounds the loop below, so records are
  // looked up by number and no tree walk is needed.
  auto count = sig::read_counter_u64(db, sig::signal_receiving_keys_seq_key(id));
  if (!count) return std::unexpected(read_internal(count.error()));
  // Numbering starts at 1 and `after_seq` is exclusive, so 7 starts at 8. The largest value stays
  // as it is, since adding 1 would wrap to 0 and start the history over.
  const std::uint64_t start =
      !after_seq ? 1 : (*after_seq == std::numeric_limits<std::uint64_t>::max() ? *after_seq : *after_seq + 1);
  std::vector<RpcReceivingKeys> out;
  // With a counter of 250 and the default page, no cursor gives 1 to 100, a cursor of 200 gives
  // 201 to 250, and a cursor of 250 gives an empty list.
  for (std::uint64_t seq = start; seq <= *count && out.size() < page; ++seq) {
    auto record = sig::load_receiving_keys_record(db, sig::signal_receiving_keys_log_key(id, seq));
    if (!record) return std::unexpected(read_internal(record.error()));
    // The history has no gaps below its counter: a missing record is a damaged history, not
    // the end of one.
    if (!*record)
      return std::unexpected(
          read_internal(storage_text(fmt::format("receiving-keys history of {} lacks record {}", id.to_b58(), seq))));
    out.push_back(render_receiving_key(**record));
    // At the largest number the increment would wrap to 0, which is still within the counter, and
    // the loop would go on from there.
    if (seq == std::numeric_limits<std::uint64_t>::max()) break;
  }
  return out;
}

// ---- one publisher's binding

ReadResult<Bytes32> parse_entry_id(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected(read_invalid_params("invalid entry id: " + bytes.error().message()));
  // The id is copied into a fixed 32-byte array below, so any other length has to be refused
  // first.
  if (bytes->size() != 32) return std::unexpected(read_invalid_params("entry id must be 32 bytes of hex"));
  Bytes32 id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> signal_window(std::uint32_t slots_per_day,
                                                                     std::uint32_t deadline_secs_after_slot,
                                                                     std::uint64_t bound_at, std::int64_t chain_time) {
  // More slots than seconds in a day would make the slot length 0, and the steps below divide by
  // it.
  if (slots_per_day > 86'400) return std::nullopt;
  // A rate of 0 is taken as one slot a day, which avoids dividing by zero. The division drops any
  // remainder: 7 slots a day gives 12,342 seconds.
  const __int128 len = 86'400 / std::max<std::uint32_t>(slots_per_day, 1);
  // Wider than 64 bits: no step can overflow.
  const __int128 since = static_cast<__int128>(bound_at) - deadline_secs_after_slot;
  // The earliest slot whose deadline, (s + 1) * L + deadline, is at or after the binding.
  const __int128 first = since <= 0 ? 0 : (since + len - 1) / len - 1;
  const __int128 t = chain_time;
  // The slot that chain time falls in, rounded down for negative times as well, where plain
  // division would round towards zero. A chain time of 20,000 with 3600-second slots gives 5.
  const __int128 current = t >= 0 ? t / len : -((-t + len - 1) / len);
  // The current slot is still open and is never part of the window, so something is left only when
  // the first slot lies before it. This also ensures that `current - 1` is not negative when it is
  // cast.
  if (first >= current || current <= 0) return std::nullopt;
  // Only the latest 400 closed slots are kept: with a first slot of 2 and a current slot of 1000,
  // the window is 600 to 999. In the smaller example above it is 2 to 4.
  const __int128 from = std::max<__int128>(first, current - static_cast<__int128>(kSignalWindowSlots));
  return std::pair(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(current - 1));
}

// Gathers one binding with its entry, deposit, events and the coverage of its window. A publisher
// not bound to the entry is an empty optional; a binding whose entry is missing is an error, since
// the window cannot be worked out without the entry's slot length and deadline.
ReadResult<std::optional<RpcSignalSource>> get_signal_source(const state::StateDb& db, std::string_view entry_text,
                                                             std::string_view publisher_text,
                                                             std::size_t answer_limit) {
  const Bytes32 entry = TESMIR_TRY(parse_entry_id(entry_text));
  const AccountId publisher = TESMIR_TRY(parse_publisher(publisher_text));
  auto binding = sig::decode_signal_binding(db, entry, publisher);
  if (!binding) return std::unexpected(read_internal(binding.error()));
  if (!*binding) return std::optional<RpcSignalSource>{};
  auto e = sig::load_signal_entry(db, entry);
  if (!e) return std::unexpected(read_internal(e.error()));
  if (!*e) return std::unexpected(read_internal(storage_text("signal binding names a missing entry")));
  // Lateness and age are measured against the chain's own recorded time, so the answer depends on
  // the store and not on this node's clock.
  auto chain_time = sig::read_chain_time_high_water(db);
  if (!chain_time) return std::unexpected(read_internal(chain_time.error()));
  auto lock = state::get_timelock(db, (*binding)->deposit_lock_id);
  if (!lock) return std::unexpected(read_internal(lock.error()));

  // Only the events are charged to it. The two slot lists need no charge, as the window holds them
  // to 400 slots together.
  AnswerBudget budget(answer_limit);
  RpcSignalSource s;
  s.entry.bytes = entry;
  s.publisher = publisher;
  s.bound_at = (*binding)->bound_at;
  s.guardian = (*binding)->guardian;
  s.halted = (*binding)->halted;
  s.events = TESMIR_TRY(binding_events(db, entry, publisher, budget));
  s.schema_events.reserve((*e)->schema_history.size());
  for (const auto& h : (*e)->schema_history) s.schema_events.push_back({h.rev, h.at});
  s.chain_time = *chain_time;

  // When there is no window, the window bounds, the slot lists and the last-sample fields all keep
  // their defaults.
  const auto window =
      signal_window((*e)->slots_per_day, (*e)->deadline_secs_after_slot, (*binding)->bound_at, *chain_time);
  std::optional<std::int64_t> last_recorded_at;
  if (window) {
    s.window_from_slot = window->first;
    s.window_to_slot = window->second;
    const std::uint64_t len = sig::slot_len_secs(**e);
    // The end test is at the bottom of the loop, so the last slot is included and the slot number
    // is never stepped past it.
    for (std::uint64_t slot = window->first;; ++slot) {
      auto sample = sig::load_sample_record(db, sig::signal_sample_key(entry, publisher, slot));
      if (!sample) return std::unexpected(read_internal(sample.error()));
      if (*sample) {
        s.samples_present.push_back(slot);
        s.last_sample_slot = slot;
        // Overwritten by each later slot, so the age below belongs to the sample of the highest
        // slot, even if an earlier slot's sample was recorded after it.
        last_recorded_at = (*sample)->recorded_at;
      } else if (const auto deadline = slot_deadline(slot, len, (*e)->deadline_secs_after_slot);
                 deadline && *deadline < *chain_time) {
        // A slot counts as missing only when its deadline is strictly before chain time. One
        // without a sample whose deadline has not passed appears in neither list, so the two lists
        // need not add up to the window.
        s.missing_slots.push_back(slot);
      }
      if (slot == window->second) break;
    }
  }
  if (last_recorded_at) s.last_sample_age_secs = saturating_sub_i64(*chain_time, *last_recorded_at);
  s.deposit = signal_deposit_view((*binding)->deposit_lock_id, *lock);
  return std::optional<RpcSignalSource>(std::move(s));
}

ReadResult<std::vector<RpcSignalSample>> get_signal_samples(const state::StateDb& db, std::string_view entry_text,
                                                            std::string_view publisher_text, std::uint64_t from_slot,
                                                            std::uint64_t to_slot, std::size_t answer_limit) {
  const Bytes32 entry = TESMIR_TRY(parse_entry_id(entry_text));
  const AccountId publisher = TESMIR_TRY(parse_publisher(publisher_text));
  // Bounds the loop below to 400 point reads, so it must stay ahead of it.
  TESMIR_TRY(check_slot_range(from_slot, to_slot));
  std::vector<RpcSignalSample> out;
  AnswerBudget budget(answer_limit);
  for (std::uint64_t slot = from_slot;; ++slot) {
    auto sample = sig::load_sample_record(db, sig::signal_sample_key(entry, publisher, slot));
    if (!sample) return std::unexpected(read_internal(sample.error()));
    // A slot without a sample is left out rather than shown empty, and its corrections are not
    // looked for.
    if (*sample) {
      RpcSignalSample r;
      r.slot = slot;
      r.value = (*sample)->value;
      r.schema_rev = (*sample)->schema_rev;
      r.recorded_at = (*sample)->recorded_at;
      r.tx_id.bytes = (*sample)->tx_id;
      // Charged while it has no corrections yet. Each correction is charged as the walk below
      // appends it, so nothing is counted twice.
      if (!budget.charge(r)) return std::unexpected(budget.refusal());
      TESMIR_TRY(walk_numbered_records<sig::SampleRecord>(
          db, prefix_before_last_part(state::signal_correction_key(entry, publisher, slot, 0)), "signal correction",
          "number", budget,
          [&](std::uint64_t n, std::string_view, const sig::SampleRecord& c) -> Result<const RpcSignalCorrection*> {
            // The corrections go beside the sample and do not replace its value: the answer keeps
            // the first value and lists each correction with its number.
            r.corrections.push_back(correction_view(n, c));
            return &r.corrections.back();
          }));
      out.push_back(std::move(r));
    }
    // Tested before the increment, because `to_slot` may be the largest 64-bit number, and a loop
    // on `slot <= to_slot` would then never end.
    if (slot == to_slot) break;
  }
  return out;
}

// ---- every entry, and the sources of one

ReadResult<std::vector<RpcSignalEntry>> list_signal_entries(const state::StateDb& db, std::size_t answer_limit) {
  static constexpr std::string_view kPrefix = "signal_entry:v1:";
  std::vector<RpcSignalEntry> out;
  std::optional<TesmirError> bad;
  bool too_big = false;
  AnswerBudget budget(answer_limit);
  auto walked = db.scan_prefix(state::Tree::meta, bytes_of(kPrefix), [&](ByteView k, ByteView v) {
    if (!is_utf8(k)) {
      bad = storage_text("signal entry key is not UTF-8");
      return false;
    }
    const std::string_view key = text_of(k);
    if (!key.starts_with(kPrefix)) {
      bad = storage_text(fmt::format("signal entry key {} lost its prefix", key));
      return false;
    }
    // What follows the prefix must be the whole id, 64 hexadecimal digits. Any other key under the
    // prefix fails the listing instead of being passed over.
    auto id = crypto::hex_decode(key.substr(kPrefix.size()));
    if (!id || id->size() != 32) {
      bad = storage_text(fmt::format("signal entry key {} is not a 32-byte id", key));
      return false;
    }
    auto e = sig::decode_signal_entry(v, key);
    if (!e) {
      bad = std::move(e.error());
      return false;
    }
    Bytes32 entry;
    std::copy(id->begin(), id->end(), entry.begin());
    // Charged after it is appended, because the budget measures the view as it will be written; on
    // a refusal the list is dropped.
    out.push_back(entry_view(entry, std::move(*e)));
    if (!budget.charge(out.back())) {
      too_big = true;
      return false;
    }
    return true;
  });
  if (bad) return std::unexpected(read_internal(*bad));
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (too_big) return std::unexpected(budget.refusal());
  // The walk is in id order; the ids are unique, so the order below leaves no ties.
  std::ranges::sort(out, [](const RpcSignalEntry& a, const RpcSignalEntry& b) {
    // The sort comes last because the order depends on fields inside the records, so the whole
    // list must be read first. That is why this listing has no pages and is held only by the
    // answer limit.
    if (a.quantity != b.quantity) return a.quantity < b.quantity;
    if (a.name != b.name) return a.name < b.name;
    return a.entry.bytes < b.entry.bytes;
  });
  return out;
}

ReadResult<RpcSignalSourcePage> list_signal_sources(const state::StateDb& db, std::string_view entry_text,
                                                    const std::optional<std::string>& after,
                                                    std::optional<std::uint32_t> limit, SourceWalk walk) {
  const std::uint32_t page = TESMIR_TRY(source_page(entry_text, after, limit));
  // Cannot fail after `source_page` has accepted the same text; it is parsed again to get the
  // bytes.
  const Bytes32 entry = TESMIR_TRY(parse_entry_id(entry_text));
  const std::string zero_key = sig::signal_bind_key(entry, AccountId{});
  // Without a separator the cut below would leave an empty prefix, and the walk would take every
  // key of the meta tree for a binding.
  if (zero_key.find(':') == std::string::npos) return std::unexpected(read_internal(storage_text("binding key has no separator")));
  const std::string prefix = prefix_before_last_part(zero_key);

  auto e = sig::load_signal_entry(db, entry);
  if (!e) return std::unexpected(read_internal(e.error()));
  // Bindings under an entry that is not in the store are still listed, with schema revision 0;
  // `get_signal_source` treats the same state as an error.
  const std::uint32_t schema_rev = *e ? (*e)->schema_rev : 0;

  RpcSignalSourcePage out;
  out.entry.bytes = entry;
  std::optional<TesmirError> bad;
  // One binding pair in key order; false ends the walk.
  const auto visit = [&](std::string_view key, ByteView value) -> bool {
    const std::string_view publisher = key.substr(prefix.size());
    // Compared as text, byte for byte, which is the order of the keys. The collecting walk needs
    // this to skip what the cursor has passed; the seek starts beyond it already.
    if (after && !(publisher > std::string_view(*after))) return true;
    // Reaching one more binding proves that another page exists. With publishers A, B and C and a
    // limit of 2, the page is A and B with `next_after` B, and the next call starts at C. Exactly
    // two bindings would leave `next_after` unset. The extra binding is not decoded, so a fault in
    // it shows only on its own page.
    if (out.sources.size() == page) {
      out.next_after = out.sources.back().publisher;
      return false;
    }
    auto id = AccountId::from_b58(publisher);
    if (!id) {
      bad = storage_text(fmt::format("binding key {}: {}", key, id.error().message()));
      return false;
    }
    // The key is rebuilt from the decoded account and must come out the same. Paging goes by the
    // text in the key, so a second spelling of one account would list it twice.
    if (sig::signal_bind_key(entry, *id) != key) {
      bad = storage_text(fmt::format("binding key {} is not canonical", key));
      return false;
    }
    auto binding = sig::decode_signal_binding(value, key);
    if (!binding) {
      bad = std::move(binding.error());
      return false;
    }
    // One further point read per listed binding, so a page costs at most 100 of them.
    auto lock = state::get_timelock(db, binding->deposit_lock_id);
    if (!lock) {
      bad = std::move(lock.error());
      return false;
    }
    RpcSignalSourceView v;
    v.publisher = std::string(publisher);
    v.bound_at = binding->bound_at;
    v.halted = binding->halted;
    v.guardian = binding->guardian;
    v.deposit_lock_id.bytes = binding->deposit_lock_id;
    v.schema_rev = schema_rev;
    v.deposit.present = lock->has_value();
    if (*lock) {
      v.deposit.unlock_at = (*lock)->unlock_at;
      v.deposit.amount_velkins = (*lock)->amount;
    }
    out.sources.push_back(std::move(v));
    return true;
  };

  if (walk == SourceWalk::Collect) {
    auto pairs = db.scan_prefix_collect(state::Tree::meta, bytes_of(prefix));
    if (!pairs) return std::unexpected(read_internal(pairs.error()));
    for (const auto& [k, v] : *pairs) {
      if (!is_utf8(k)) {
        bad = storage_text("signal binding key is not UTF-8");
        break;
      }
      const std::string_view key = text_of(k);
      if (!key.starts_with(prefix)) {
        bad = storage_text(fmt::format("binding key {} outside its prefix", key));
        break;
      }
      if (!visit(key, v)) break;
    }
  } else {
    // The first key after the cursor is the cursor's own key followed by a zero byte: no
    // binding at or before it is read at all, and the walk stops at the binding past the page.
    const std::string start = after ? prefix + *after + std::string(1, '\0') : prefix;
    auto walked = db.scan_from(state::Tree::meta, bytes_of(start), [&](ByteView k, ByteView v) {
      const std::string_view key = text_of(k);
      // `scan_from` has no end of its own and would run on into other families of the meta tree.
      // Leaving the prefix is the normal end of the walk, and it is tested before UTF-8 so that a
      // foreign key is never reported as a bad binding.
      if (!key.starts_with(prefix)) return false;
      if (!is_utf8(k)) {
        bad = storage_text("signal binding key is not UTF-8");
        return false;
      }
      return visit(key, v);
    });
    // A fault already found by the visitor is kept; the walk's own error is used only when there
    // is none.
    if (!walked && !bad) bad = std::move(walked.error());
  }
  if (bad) return std::unexpected(read_internal(*bad));

  // Read after the walk, so a damaged binding is reported ahead of a failure here. An entry
  // without an orientation leaves the field unset.
  auto orientation = sig::load_signal_orientation(db, entry);
  if (!orientation) return std::unexpected(read_internal(orientation.error()));
  if (*orientation) out.orientation = RpcSignalOrientation{(*orientation)->base.text, (*orientation)->quote.text};
  return out;
}

std::optional<std::uint64_t> key_number(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  // Tested after the sign is removed, so "+" alone is refused as well as empty text.
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests whether `v * 10 + d` would pass 64 bits without computing it. At 1844674407370955161 a
    // next digit of 5 gives the largest number and passes, while 6 is refused. Leading zeros are
    // allowed, so "007" is 7.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tesmir::rpc
