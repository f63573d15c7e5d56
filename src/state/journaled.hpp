#pragma once
// The store writes a verb may name through its staging handle. Every typed store write goes
// through the journal of the open bracket, so a rollback removes it and later actions of the
// transaction read it back; naming a write here is what lets a verb ask for it without ever
// holding the mutable store. A write is named once, beside its declaration:
//   TESMIR_JOURNALED_WRITE(&tesmir::state::put_deposit);
// (at namespace scope outside any namespace, after the declaration). An overloaded function is
// named through a cast to the one overload, and asked for through the same cast.
namespace tesmir::state {

class StateDb;

template <auto Fn>
inline constexpr bool kJournaledWrite = false;

// The store read of a kind staged for after the last action (pending_kinds.inc). A verb's view
// refuses to call it: the stored row alone would miss the copy an earlier action staged, so
// such a kind reads through the view's get<T>(id). Named once beside the read's declaration:
//   TESMIR_STAGED_KIND_READ(&tesmir::state::get_timelock);
template <auto Fn>
inline constexpr bool kStagedKindRead = false;

}  // namespace tesmir::state

#define TESMIR_JOURNALED_WRITE(...) \
  template <>                       \
  inline constexpr bool ::tesmir::state::kJournaledWrite<__VA_ARGS__> = true

#define TESMIR_STAGED_KIND_READ(...) \
  template <>                        \
  inline constexpr bool ::tesmir::state::kStagedKindRead<__VA_ARGS__> = true
