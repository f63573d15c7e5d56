#pragma once
// The operations behind Action's members for one payload type, over the untyped slot of an
// action. They are compiled once per verb, in actions/verbs_*.cpp; action.cpp and
// action_codec.cpp only take their addresses for the per-tag tables, so neither has to see a
// verb's layout.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/action.hpp"
#include "core/wire.hpp"

namespace tesmir::detail {

template <class T>
struct PayloadOps {
  // The operations take an action's slot, which holds the payload or its address.
  static void destroy(void* slot) noexcept;
  static void copy(void* dst, const void* src);
  // Moves the payload into an empty slot. Returns true when the payload's allocation was
  // handed over, which leaves `src` empty (it must be refilled before it is used again).
  static bool move(void* dst, void* src) noexcept;
  static void make(void* slot);
  static bool equal(const void* a, const void* b);
  static void encode(wire::Writer& w, const void* slot);
  static void decode(wire::Reader& r, void* slot);
  static std::size_t size(const void* slot);
  // The size of the payload's allocation, or zero when it is held in the slot.
  static std::size_t held_apart() noexcept;

 private:
  static T* at(void* slot) { return payload_in<T>(slot); }
  static const T* at(const void* slot) { return payload_in<T>(slot); }
  static void hold(void* slot, T* p) noexcept { ::new (slot) void*(p); }
};

template <class T>
void PayloadOps<T>::destroy(void* slot) noexcept {
  if constexpr (kHeldInSlot<T>) {
    std::destroy_at(at(slot));
  } else {
    delete at(slot);
  }
}
template <class T>
void PayloadOps<T>::copy(void* dst, const void* src) {
  if constexpr (kHeldInSlot<T>) {
    ::new (dst) T(*at(src));
  } else {
    hold(dst, new T(*at(src)));
  }
}
template <class T>
bool PayloadOps<T>::move(void* dst, void* src) noexcept {
  if constexpr (kHeldInSlot<T>) {
    ::new (dst) T(std::move(*at(src)));
    return false;
  } else {
    hold(dst, at(src));
    return true;
  }
}
// Every payload is a plain aggregate of standard members: value-initialising one does not
// throw short of running out of memory.
template <class T>
void PayloadOps<T>::make(void* slot) {
  if constexpr (kHeldInSlot<T>) {
    ::new (slot) T();
  } else {
    hold(slot, new T());
  }
}
template <class T>
bool PayloadOps<T>::equal(const void* a, const void* b) {
  return *at(a) == *at(b);
}
template <class T>
void PayloadOps<T>::encode(wire::Writer& w, const void* slot) {
  wire::Codec<T>::encode(w, *at(slot));
}
template <class T>
void PayloadOps<T>::decode(wire::Reader& r, void* slot) {
  wire::Codec<T>::decode(r, *at(slot));
}
template <class T>
std::size_t PayloadOps<T>::held_apart() noexcept {
  return kHeldInSlot<T> ? 0 : sizeof(T);
}
template <class T>
std::size_t PayloadOps<T>::size(const void* slot) {
  return wire::Codec<T>::size(*at(slot));
}

}  // namespace tesmir::detail

#define TESMIR_EXTERN_PAYLOAD_OPS(T, Name) extern template struct ::tesmir::detail::PayloadOps<::tesmir::T>;
TESMIR_ACTION_PAYLOADS(TESMIR_EXTERN_PAYLOAD_OPS)
#undef TESMIR_EXTERN_PAYLOAD_OPS
