// Halts and resumes of a binding. The publisher may do both, a guardian only halt; every change
// appends one event and one health record, and a binding changes state at most twice within
// one slot of its entry. The logs and their counters only grow.
#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "state/db.hpp"
#include "state/families/signals/registry.hpp"
#include "state/families/signals/signal_helpers.hpp"
#include "state/families/signals/texts.hpp"

namespace tesmir::engine::signal {

namespace {
// At this value n + 1 would wrap to 0 and restart the numbering over keys already written, so both
// logs refuse to grow further.
constexpr std::uint64_t kLastSeq = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// Adds the event and its raised counter to the caller's writes and stores nothing itself. The
// counter is read from db, not from the pending writes, so one batch may hold at most one event
// per entry and account; a second call would reuse the number.
Result<void> append_signal_event(const state::StateDb& db, std::vector<state::MetaWrite>& writes, const Bytes32& entry,
                                 const AccountId& account, std::uint8_t kind, std::int64_t at) {
  const std::string seq_key = sig::signal_event_seq_key(entry, account);
  const std::uint64_t n = TESMIR_TRY(sig::read_counter_u64(db, seq_key));
  if (n == kLastSeq) return fail(refuse<SignalsText::SignalEventsExhausted>());
  auto event_value = TESMIR_TRY(sig::encode_signal_value(sig::SignalEvent{kind, at}));
  writes.push_back({sig::signal_event_key(entry, account, n + 1), std::move(event_value)});
  writes.push_back({seq_key, sig::encode_counter_u64(n + 1)});
  return {};
}

// Appends one event for each entry the account is bound to, following the list that bind_entry
// maintains. An account without a list yields no writes, which is not an error.
Result<std::vector<state::MetaWrite>> authority_change_events(const state::StateDb& db, const AccountId& account,
                                                              std::int64_t at) {
  std::vector<state::MetaWrite> writes;
  auto entries = TESMIR_TRY(sig::load_signal_id_list(db, sig::signal_binds_of_key(account)));
  if (!entries) return writes;
  for (const Bytes32& entry : *entries)
    TESMIR_TRY(append_signal_event(db, writes, entry, account, kEventAuthorityChanged, at));
  return writes;
}

// Works on a copy of the binding and collects writes, so a refusal at any later step, such as the
// per-slot limit, drops the changed flag and the event with it.
Result<SignalRegistryResult> apply_halt_or_resume(const state::StateDb& db, const AccountId& sender, Timestamp now,
                                                  const BindingRef& ref, bool halt) {
  auto binding = TESMIR_TRY(sig::decode_signal_binding(db, ref.entry, ref.publisher));
  if (!binding) return fail(refuse<SignalsText::SignalNoSuchBinding>());
  if (halt) {
    const bool guardian = binding->guardian && *binding->guardian == sender;
    if (sender != ref.publisher && !guardian) return fail(refuse<SignalsText::SignalHaltNotAllowed>());
    // Refusing a repeated halt, like a repeated resume below, means that each logged change is a
    // real flip of the flag.
    if (binding->halted) return fail(refuse<SignalsText::SignalAlreadyHalted>());
  } else {
    if (sender != ref.publisher) return fail(refuse<SignalsText::SignalResumeNotAllowed>());
    if (!binding->halted) return fail(refuse<SignalsText::SignalNotHalted>());
  }
  binding->halted = halt;
  SignalRegistryResult out;
  out.priced = true;
  auto bind_value = TESMIR_TRY(sig::encode_signal_binding_record(*binding));
  out.writes.push_back({sig::signal_bind_key(ref.entry, ref.publisher), std::move(bind_value)});
  TESMIR_TRY(append_signal_event(db, out.writes, ref.entry, ref.publisher, halt ? kEventHalted : kEventResumed, now));

  const std::string entry_key = sig::signal_entry_key(ref.entry);
  auto entry = TESMIR_TRY(sig::load_signal_entry_at(db, entry_key));
  // A binding is created only for an existing entry, so a missing one is reported as bad state and
  // not as a refusal of the sender's record.
  if (!entry) return fail(sig::signal_state_error(entry_key, "a binding names a missing entry"));
  // Has to precede the cast, which would turn a negative time into a huge slot number.
  if (now < 0) return fail(refuse<SignalsText::SignalNegativeChainTime>());
  // With slots of 3,600 s, a time of 7,300 falls in slot 2. The lower bound of 1 keeps a zero slot
  // length from dividing by zero.
  const std::uint64_t slot = static_cast<std::uint64_t>(now) / std::max<std::uint32_t>(1, sig::slot_len_secs(*entry));

  const std::string window_key = sig::signal_health_window_key(ref.entry, ref.publisher);
  auto window = TESMIR_TRY(sig::load_health_window(db, window_key));
  // A window left from another slot counts as 0, so nothing has to reset it: the write below
  // replaces it with the current slot and count.
  const std::uint8_t count = window && window->slot == slot ? window->count : 0;
  if (count >= kMaxHealthChangesPerSlot)
    return fail(refuse<SignalsText::SignalHealthPerSlot>(std::to_string(kMaxHealthChangesPerSlot)));
  const std::string seq_key = sig::signal_health_seq_key(ref.entry, ref.publisher);
  const std::uint64_t n = TESMIR_TRY(sig::read_counter_u64(db, seq_key));
  if (n == kLastSeq) return fail(refuse<SignalsText::SignalHealthExhausted>());
  auto health_value = TESMIR_TRY(sig::encode_health_record({halt, static_cast<std::uint64_t>(now)}));
  out.writes.push_back({sig::signal_health_key(ref.entry, ref.publisher, n + 1), std::move(health_value)});
  out.writes.push_back({seq_key, sig::encode_counter_u64(n + 1)});
  auto window_value = TESMIR_TRY(sig::encode_health_window({slot, static_cast<std::uint8_t>(count + 1)}));
  out.writes.push_back({window_key, std::move(window_value)});
  return out;
}

}  // namespace tesmir::engine::signal
