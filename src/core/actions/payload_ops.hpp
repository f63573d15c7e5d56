#pragma once
// The operations behind Action's members for one payload type, over the untyped storage of an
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
  static void destroy(void* p) noexcept;
  static void copy(void* dst, const void* src);
  static void move(void* dst, void* src) noexcept;
  static void make(void* dst);
  static bool equal(const void* a, const void* b);
  static void encode(wire::Writer& w, const void* p);
  static void decode(wire::Reader& r, void* p);
  static std::size_t size(const void* p);

 private:
  static T* at(void* p) { return std::launder(static_cast<T*>(p)); }
  static const T* at(const void* p) { return std::launder(static_cast<const T*>(p)); }
};

template <class T>
void PayloadOps<T>::destroy(void* p) noexcept {
  std::destroy_at(at(p));
}
template <class T>
void PayloadOps<T>::copy(void* dst, const void* src) {
  ::new (dst) T(*at(src));
}
template <class T>
void PayloadOps<T>::move(void* dst, void* src) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<T>, "moving an action must not throw");
  ::new (dst) T(std::move(*at(src)));
}
// Every payload is a plain aggregate of standard members: value-initialising one does not
// throw short of running out of memory, and none allocates when empty.
template <class T>
void PayloadOps<T>::make(void* dst) {
  static_assert(sizeof(T) <= kActionPayloadBytes,
                "a payload outgrew Action's storage: raise kActionPayloadBytes or box the large member");
  static_assert(alignof(T) <= kActionPayloadAlign);
  ::new (dst) T();
}
template <class T>
bool PayloadOps<T>::equal(const void* a, const void* b) {
  return *at(a) == *at(b);
}
template <class T>
void PayloadOps<T>::encode(wire::Writer& w, const void* p) {
  wire::Codec<T>::encode(w, *at(p));
}
template <class T>
void PayloadOps<T>::decode(wire::Reader& r, void* p) {
  wire::Codec<T>::decode(r, *at(p));
}
template <class T>
std::size_t PayloadOps<T>::size(const void* p) {
  return wire::Codec<T>::size(*at(p));
}

}  // namespace tesmir::detail

#define TESMIR_EXTERN_PAYLOAD_OPS(T) extern template struct ::tesmir::detail::PayloadOps<::tesmir::T>;
TESMIR_ACTION_PAYLOADS(TESMIR_EXTERN_PAYLOAD_OPS)
#undef TESMIR_EXTERN_PAYLOAD_OPS
