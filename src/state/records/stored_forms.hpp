#pragma once
// The forms a stored record's value takes, one small codec each, for the list of every stored
// record (stored_records.inc). Each form reads a value as the store reads it, writes a record
// as its writer does, and says what a value that reads must give back when written again:
//
//   Prefix  the binary record scheme ignores bytes after the record, so a value that reads
//           writes back to exactly the bytes it was read from, up to the record's own end,
//           and those bytes alone read back to the same record;
//   Exact   readers that refuse anything but the canonical bytes: what reads writes back to
//           exactly the value;
//   Stable  JSON and the hand-laid layouts, whose readers accept more than one spelling (or a
//           shorter older layout): the record writes to one value, which reads back to it and
//           writes again to itself.
//
// Only the round-trip test and the stored-record fuzz target include this (with
// all_records.hpp); it is not for the stores.
#include <algorithm>
#include <optional>
#include <span>

#include "core/json/json.hpp"
#include "core/types.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/deeds/engine_records.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records::forms {

using ByteView = std::span<const std::uint8_t>;

enum class Check { Prefix, Exact, Stable };

namespace detail {
template <class R>
auto value_of(R&& r) -> std::optional<std::remove_cvref_t<decltype(*r)>> {
  if (!r) return std::nullopt;
  return std::move(*r);
}
inline std::optional<Bytes> bytes_of(Bytes b) { return b; }
inline std::optional<Bytes> bytes_of(std::string s) { return Bytes(s.begin(), s.end()); }
template <class R>
std::optional<Bytes> bytes_of(R&& r) {
  if (!r) return std::nullopt;
  return Bytes(r->begin(), r->end());
}
}  // namespace detail

template <class T>
struct Wire {
  using Record = T;
  static constexpr Check check = Check::Prefix;
  static std::optional<T> read(ByteView b) { return detail::value_of(decode_record<T>(b)); }
  static std::optional<T> read_exact(ByteView b) { return detail::value_of(decode_record_exact<T>(b)); }
  static std::optional<Bytes> write(const T& v) { return encode_record(v); }
};

template <class T>
struct Json {
  using Record = T;
  static constexpr Check check = Check::Stable;
  static std::optional<T> read(ByteView b) { return detail::value_of(json::decode<T>(b)); }
  static std::optional<Bytes> write(const T& v) { return detail::bytes_of(json::encode(v)); }
};

// A record with its own layout: `T::encode()` (bytes, or a result when it can refuse) and
// `T::decode(bytes)`.
template <class T>
struct Laid {
  using Record = T;
  static constexpr Check check = Check::Stable;
  static std::optional<T> read(ByteView b) { return detail::value_of(T::decode(b)); }
  static std::optional<Bytes> write(const T& v) { return detail::bytes_of(v.encode()); }
};

// The native reference deed state: version and kind header, then a body whose reader refuses
// every encoding but the one its writer makes.
template <class T>
struct DeedState {
  using Record = T;
  static constexpr Check check = Check::Exact;
  static std::optional<T> read(ByteView b) { return detail::value_of(decode_deed_state_m4(b)); }
  static std::optional<Bytes> write(const T& v) { return detail::bytes_of(encode_deed_state_m4(v)); }
};

// The deed engine's other records: the same envelope and acceptance rule, each under its kind.
template <class T>
struct M4 {
  using Record = T;
  static constexpr Check check = Check::Exact;
  static std::optional<T> read(ByteView b) { return detail::value_of(decode_m4_record<T>(b, m4_kind_of<T>())); }
  static std::optional<Bytes> write(const T& v) { return detail::bytes_of(encode_m4_record(m4_kind_of<T>(), v)); }
};

// A Type-K pending send is read from its key and value together; the key is the record's own
// id, the first 32 bytes of the value.
template <class T>
struct TypeK {
  using Record = T;
  static constexpr Check check = Check::Exact;
  static std::optional<T> read(ByteView b) {
    return detail::value_of(decode_type_k_record(b.first(std::min<std::size_t>(b.size(), 32)), b));
  }
  static std::optional<Bytes> write(const T& v) { return encode_type_k_record(v); }
};

// Whether bytes that read as a record give back what the form promises when written again;
// bytes that do not read pass.
template <class F>
bool rewrites_as_read(ByteView in) {
  auto v = F::read(in);
  if (!v) return true;
  auto again = F::write(*v);
  if (!again) return false;
  if constexpr (F::check == Check::Prefix) {
    if (again->size() > in.size() || !std::equal(again->begin(), again->end(), in.begin())) return false;
    auto exact = F::read_exact(in.first(again->size()));
    return exact && *exact == *v;
  } else if constexpr (F::check == Check::Exact) {
    return *again == Bytes(in.begin(), in.end());
  } else {
    auto back = F::read(*again);
    return back && *back == *v && F::write(*back) == again;
  }
}

// Whether a record written in its form reads back equal and writes again to the same bytes.
template <class F>
bool round_trips(const typename F::Record& v) {
  auto bytes = F::write(v);
  if (!bytes) return false;
  auto back = F::read(*bytes);
  if (!back || !(*back == v) || F::write(*back) != bytes) return false;
  if constexpr (F::check == Check::Prefix) {
    auto exact = F::read_exact(*bytes);
    if (!exact || !(*exact == v)) return false;
  }
  return true;
}

}  // namespace tesmir::records::forms
