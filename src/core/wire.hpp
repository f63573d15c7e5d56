#pragma once
// The ledger's one binary encoding. Every record lists its fields once (TESMIR_FIELDS) and
// the generic Codec below derives from that list the encoder, the exact size, the plain and
// the budgeted decoder; equality comes from the same macro and the deep copy is the value
// copy. Integers are little-endian, lengths and counts u64, enumeration tags u32 equal to the
// declaration position, options a 0/1 tag byte, records their fields in order.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/int128.hpp"

namespace tesmir::wire {

using Bytes = std::vector<std::uint8_t>;
template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// A decoding refusal; `detail` is the exact text clients see.
struct WireError {
  std::string detail;
  friend bool operator==(const WireError&, const WireError&) = default;
};
template <class T>
using WireResult = std::expected<T, WireError>;

// Plain: the transaction reader. Bounded: the stored-vertex reader, whose budget is the
// unread input, so every truncation reports the size limit instead of an end of input.
enum class ReadMode : std::uint8_t { Plain, Bounded };

// No list or byte string reserves more than this many bytes ahead of its decoded elements
// (the action list reserves by the unread input instead: core/action.hpp).
inline constexpr std::size_t kMaxPrealloc = 1u << 20;

// Appends to a byte buffer and cannot fail. A plain writer appends every value as it is
// written. A writer made with sized() writes one whole encoding whose length was measured
// first: it reserves that length, gathers short values in a buffer of its own and appends
// them together, and appends each long byte string with one copy, so that no byte of the
// output is zero-filled first and then overwritten. What it has gathered reaches the buffer
// at finish(), which it needs before the bytes are read. Should the measure ever fall short,
// the buffer grows, so a miscount costs time, never a byte.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out), cur_(gathered_), stop_(gathered_) {}
  static Writer sized(Bytes& out, std::size_t measured) { return Writer(out, measured); }
  // It points into itself.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The common paths of writing are forced inline: each is a comparison and a copy, and a
  // call per field would cost more than the field.
  [[gnu::always_inline]] void raw(const void* p, std::size_t n) {
    if (n <= static_cast<std::size_t>(stop_ - cur_)) {
      if (n) std::memcpy(cur_, p, n);
      cur_ += n;
      return;
    }
    spill(p, n);
  }
  [[gnu::always_inline]] void byte(std::uint8_t b) { raw(&b, 1); }
  template <class I>
  [[gnu::always_inline]] void le(I v) {
    std::uint8_t buf[sizeof(I)];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(buf, &v, sizeof(I));
    } else {
      for (std::size_t i = 0; i < sizeof(I); ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    raw(buf, sizeof(I));
  }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  // Appends what a sized writer has gathered; a plain writer holds nothing back.
  void finish() {
    if (cur_ != gathered_) flush();
  }

 private:
  static constexpr std::size_t kGathered = 256;
  Writer(Bytes& out, std::size_t measured) : out_(out), cur_(gathered_), stop_(gathered_ + kGathered) {
    out.reserve(out.size() + measured);
  }
  void flush() {
    out_.insert(out_.end(), gathered_, cur_);
    cur_ = gathered_;
  }
  // The value does not fit beside what is gathered: that goes first, then the value is
  // gathered afresh or, when longer than the whole gathering buffer (or for a plain writer,
  // which gathers nothing), appended directly.
  void spill(const void* p, std::size_t n) {
    if (cur_ != gathered_) flush();
    if (n <= static_cast<std::size_t>(stop_ - gathered_)) {
      std::memcpy(gathered_, p, n);
      cur_ = gathered_ + n;
      return;
    }
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  Bytes& out_;
  // The gathered bytes are [gathered_, cur_); a sized writer gathers up to stop_, a plain
  // writer's stop_ is gathered_ itself.
  std::uint8_t* cur_;
  std::uint8_t* stop_;
  std::uint8_t gathered_[kGathered];
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in, ReadMode mode = ReadMode::Plain)
      : begin_(in.data()), pos_(in.data()), end_(in.data() + in.size()), mode_(mode) {}

  bool ok() const noexcept { return !failed_; }
  ReadMode mode() const noexcept { return mode_; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
  std::size_t position() const noexcept { return static_cast<std::size_t>(pos_ - begin_); }

  // Takes exactly n bytes or fails with the truncation text; nullptr on failure.
  [[gnu::always_inline]] const std::uint8_t* take(std::size_t n) {
    if (n > remaining()) {
      fail_truncated();
      return nullptr;
    }
    const std::uint8_t* p = pos_;
    pos_ += n;
    return p;
  }
  template <class I>
  [[gnu::always_inline]] I le() {
    const std::uint8_t* p = take(sizeof(I));
    if (!p) return I{};
    I v{};
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, p, sizeof(I));
    } else {
      for (std::size_t i = 0; i < sizeof(I); ++i) v |= static_cast<I>(static_cast<I>(p[i]) << (8 * i));
    }
    return v;
  }
  [[gnu::always_inline]] std::uint8_t byte() {
    const std::uint8_t* p = take(1);
    return p ? *p : 0;
  }
  std::uint32_t u32() { return le<std::uint32_t>(); }
  std::uint64_t u64() { return le<std::uint64_t>(); }

  // Records the first failure only; everything read after it yields zeros.
  void fail(std::string detail) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(detail);
    }
    pos_ = end_;
  }
  // The refusals are out of line so that the reads that may end in them stay small enough
  // to be inlined at every field.
  [[gnu::cold]] void fail_truncated();
  // A string whose declared length exceeds what is left (nothing is reserved for it).
  [[gnu::cold]] void fail_string_too_long();
  [[gnu::cold]] void fail_variant(std::uint64_t index, std::uint64_t count);
  [[gnu::cold]] void fail_variant_expect(std::uint64_t index, std::string_view expectation);

  const std::string& error() const noexcept { return error_; }
  WireError take_error() { return WireError{std::move(error_)}; }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  ReadMode mode_;
  bool failed_ = false;
  std::string error_;
};

// The UTF-8 refusal text of a string's bytes, or nothing when they are valid.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s);

// ---------------------------------------------------------------------------------------
// Field lists and enumerations

namespace detail {
template <std::size_t N>
constexpr std::array<std::string_view, N> split_names(std::string_view s) {
  std::array<std::string_view, N> out{};
  std::size_t idx = 0;
  while (!s.empty() && idx < N) {
    std::size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\n' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\n' || part.back() == '\t')) part.remove_suffix(1);
    out[idx++] = part;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}
constexpr std::size_t count_names(std::string_view s) {
  bool any = false;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t') any = true;
  if (!any) return 0;
  std::size_t n = 1;
  for (char c : s)
    if (c == ',') ++n;
  // A trailing comma does not open another name.
  std::size_t last = s.find_last_not_of(" \n\t");
  if (last != std::string_view::npos && s[last] == ',') --n;
  return n;
}
}  // namespace detail

// Field-by-field equality of two records (defined below, after the field walks).
template <class T>
bool fields_equal(const T& a, const T& b);

// Declares a record's fields once, in wire order. Gives the record its name, its field
// names (for JSON and diagnostics), the field walk for the codecs and equality.
//
// The walk calls a visitor once with every field as an argument, the way a hand-written
// serializer lists `v(a, b, c)`: no tuple of the fields is ever built, so a record of 80
// fields costs one call expression instead of a tuple type of 80 references with its
// constructors, element types and getters. The walk and equality are member templates so
// that they are instantiated only where a codec or a comparison uses them.
//
// Equality is field by field, and compares floating-point fields by their bits: a stored
// value that holds a NaN equals its own copy and its own decoding, as its bytes do.
#define TESMIR_FIELDS(Type, ...)                                                          \
  static constexpr std::string_view tesmir_name = #Type;                                  \
  static constexpr std::string_view tesmir_field_list = #__VA_ARGS__;                     \
  template <class TesmirVisitor>                                                          \
  decltype(auto) tesmir_visit(TesmirVisitor&& tesmir_visitor) {                           \
    return tesmir_visitor(__VA_ARGS__);                                                   \
  }                                                                                       \
  template <class TesmirVisitor>                                                          \
  decltype(auto) tesmir_visit(TesmirVisitor&& tesmir_visitor) const {                     \
    return tesmir_visitor(__VA_ARGS__);                                                   \
  }                                                                                       \
  template <class TesmirSelf>                                                             \
    requires std::is_same_v<TesmirSelf, Type>                                             \
  friend bool operator==(const TesmirSelf& tesmir_a, const TesmirSelf& tesmir_b) {        \
    return ::tesmir::wire::fields_equal(tesmir_a, tesmir_b);                              \
  }

// A record that stands for its one field in text forms (JSON writes the field alone);
// on the wire every record is its fields anyway.
#define TESMIR_TRANSPARENT(Type, field) \
  TESMIR_FIELDS(Type, field)            \
  static constexpr bool tesmir_transparent = true;

// A field-less enumeration whose tag is the declaration position.
#define TESMIR_ENUM(Name, ...)                                                             \
  enum class Name : std::uint32_t { __VA_ARGS__ };                                         \
  [[maybe_unused]] constexpr std::string_view tesmir_enum_list(Name*) { return #__VA_ARGS__; } \
  [[maybe_unused]] constexpr std::string_view tesmir_enum_type_name(Name*) { return #Name; }

template <class T>
concept Record = requires {
  T::tesmir_name;
  T::tesmir_field_list;
};

template <class T>
concept UnitEnum = std::is_enum_v<T> && requires(T* p) { tesmir_enum_list(p); };

template <Record T>
constexpr std::size_t field_count() {
  return detail::count_names(T::tesmir_field_list);
}
template <Record T>
constexpr std::array<std::string_view, field_count<T>()> field_names() {
  return detail::split_names<field_count<T>()>(T::tesmir_field_list);
}
template <Record T>
constexpr bool is_transparent() {
  if constexpr (requires { T::tesmir_transparent; }) return T::tesmir_transparent;
  return false;
}

// The types of a record's fields, in order, known without an object: the walk is only
// named in an unevaluated call, so no field is touched and no code is generated.
template <class... Fs>
struct FieldTypes {
  static constexpr std::size_t size = sizeof...(Fs);
};
namespace detail {
struct FieldTypesOf {
  // Defined, not only declared: the walk's return type is deduced, so naming it instantiates
  // its body, and a record with internal linkage (a test's or fuzz target's own) would
  // otherwise odr-use a function nobody can define.
  template <class... Fs>
  FieldTypes<std::remove_cvref_t<Fs>...> operator()(Fs&...) const {
    return {};
  }
};
}  // namespace detail
template <Record T>
using field_types_t = decltype(std::declval<T&>().tesmir_visit(detail::FieldTypesOf{}));

// For a field walk written by hand as rows that each begin with a comma (a record whose
// fields come from an included table): the walk passes FirstSkipped{} before the rows and
// this drops it.
struct FirstSkipped {};
template <class V, class... Fs>
decltype(auto) call_after_first(V& v, FirstSkipped, Fs&... fs) {
  return v(fs...);
}

template <std::size_t I>
using FieldIndex = std::integral_constant<std::size_t, I>;

// Calls f(FieldIndex<I>{}, field) for every field I of `v` in order while f returns true;
// whether every call returned true. `v` may be const.
template <class T, class F>
bool all_fields(T& v, F&& f) {
  return v.tesmir_visit([&f](auto&... fs) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (f(FieldIndex<I>{}, fs) && ...);
    }(std::index_sequence_for<decltype(fs)...>{});
  });
}

namespace detail {
// Floating-point values compare by their bits, so that a NaN equals itself.
template <class T>
bool same_value(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  } else if constexpr (std::is_same_v<T, std::optional<double>> || std::is_same_v<T, std::optional<float>>) {
    return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
  } else {
    return a == b;
  }
}
}  // namespace detail

template <class T>
bool fields_equal(const T& a, const T& b) {
  return a.tesmir_visit([&b](const auto&... x) {
    return b.tesmir_visit([&x...](const auto&... y) { return (detail::same_value(x, y) && ...); });
  });
}

template <UnitEnum E>
constexpr std::size_t enum_count() {
  return detail::count_names(tesmir_enum_list(static_cast<E*>(nullptr)));
}
template <UnitEnum E>
constexpr std::array<std::string_view, enum_count<E>()> enum_names() {
  return detail::split_names<enum_count<E>()>(tesmir_enum_list(static_cast<E*>(nullptr)));
}
template <UnitEnum E>
constexpr std::string_view enum_name(E e) {
  constexpr auto names = enum_names<E>();
  auto i = static_cast<std::size_t>(e);
  return i < names.size() ? names[i] : std::string_view{};
}

// ---------------------------------------------------------------------------------------
// Codecs

template <class T, class = void>
struct Codec;  // specialised per shape below; a type with its own layout specialises it too

template <class T>
concept WireInt = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                  std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                  std::is_same_v<T, u128> || std::is_same_v<T, std::int8_t> ||
                  std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
                  std::is_same_v<T, std::int64_t> || std::is_same_v<T, i128>;

template <class T>
struct UnsignedOf {
  using type = std::make_unsigned_t<T>;
};
template <>
struct UnsignedOf<u128> {
  using type = u128;
};
template <>
struct UnsignedOf<i128> {
  using type = u128;
};

template <WireInt T>
struct Codec<T> {
  using U = typename UnsignedOf<T>::type;
  static void encode(Writer& w, T v) { w.le(static_cast<U>(v)); }
  static void decode(Reader& r, T& v) { v = static_cast<T>(r.le<U>()); }
  static constexpr std::size_t size(T) { return sizeof(T); }
};

[[gnu::cold]] void fail_bool(Reader& r, std::uint8_t b);

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.byte(v ? 1 : 0); }
  static void decode(Reader& r, bool& v) {
    const std::uint8_t b = r.byte();
    if (!r.ok()) return;
    if (b > 1) {
      fail_bool(r, b);
      return;
    }
    v = b == 1;
  }
  static constexpr std::size_t size(bool) { return 1; }
};

template <>
struct Codec<float> {
  static void encode(Writer& w, float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    w.le(b);
  }
  static void decode(Reader& r, float& v) {
    std::uint32_t b = r.le<std::uint32_t>();
    std::memcpy(&v, &b, 4);
  }
  static constexpr std::size_t size(float) { return 4; }
};

template <>
struct Codec<double> {
  static void encode(Writer& w, double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    w.le(b);
  }
  static void decode(Reader& r, double& v) {
    std::uint64_t b = r.le<std::uint64_t>();
    std::memcpy(&v, &b, 8);
  }
  static constexpr std::size_t size(double) { return 8; }
};

template <>
struct Codec<std::string> {
  static void encode(Writer& w, const std::string& v) {
    w.u64(v.size());
    w.raw(v.data(), v.size());
  }
  static void decode(Reader& r, std::string& v);
  static std::size_t size(const std::string& v) { return 8 + v.size(); }
};

// `bytes`: u64 length then the raw bytes.
template <>
struct Codec<Bytes> {
  static void encode(Writer& w, const Bytes& v) {
    w.u64(v.size());
    w.raw(v.data(), v.size());
  }
  static void decode(Reader& r, Bytes& v);
  static std::size_t size(const Bytes& v) { return 8 + v.size(); }
};

// `bytesN`: exactly N raw bytes; other fixed arrays are their elements back to back.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static void encode(Writer& w, const std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.raw(v.data(), N);
    } else {
      for (const auto& e : v) Codec<T>::encode(w, e);
    }
  }
  static void decode(Reader& r, std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (const std::uint8_t* p = r.take(N)) std::memcpy(v.data(), p, N);
    } else {
      for (auto& e : v) {
        if (!r.ok()) return;
        Codec<T>::decode(r, e);
      }
    }
  }
  static std::size_t size(const std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return N;
    } else {
      std::size_t n = 0;
      for (const auto& e : v) n += Codec<T>::size(e);
      return n;
    }
  }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static void encode(Writer& w, const std::vector<T>& v) {
    w.u64(v.size());
    for (const auto& e : v) Codec<T>::encode(w, e);
  }
  static void decode(Reader& r, std::vector<T>& v) {
    std::uint64_t n = r.u64();
    if (!r.ok()) return;
    v.clear();
    // Reserve no more than 1 MiB of elements up front: a hostile count must be backed by
    // input before it costs memory.
    constexpr std::uint64_t cap = kMaxPrealloc / (sizeof(T) ? sizeof(T) : 1);
    v.reserve(static_cast<std::size_t>(n < cap ? n : cap));
    for (std::uint64_t i = 0; i < n; ++i) {
      v.emplace_back();
      Codec<T>::decode(r, v.back());
      if (!r.ok()) return;
    }
  }
  static std::size_t size(const std::vector<T>& v) {
    std::size_t n = 8;
    for (const auto& e : v) n += Codec<T>::size(e);
    return n;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      w.byte(1);
      Codec<T>::encode(w, *v);
    } else {
      w.byte(0);
    }
  }
  static void decode(Reader& r, std::optional<T>& v);
  static std::size_t size(const std::optional<T>& v) { return v ? 1 + Codec<T>::size(*v) : 1; }
};

[[gnu::cold]] void fail_option_tag(Reader& r, std::uint8_t tag);

template <class T>
void Codec<std::optional<T>>::decode(Reader& r, std::optional<T>& v) {
  std::uint8_t tag = r.byte();
  if (!r.ok()) return;
  if (tag == 0) {
    v.reset();
  } else if (tag == 1) {
    Codec<T>::decode(r, v.emplace());
  } else {
    fail_option_tag(r, tag);
  }
}

// A value kept in an allocation of its own, so that one large payload does not widen every
// value of the variant that holds it. It always holds a value (a default Box holds T{}; only a
// moved-from Box is empty, and it may only be assigned or destroyed); copies are deep and
// share nothing, comparison is by value, and on the wire it is the value alone.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit, like the value itself
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
struct Codec<Box<T>> {
  static void encode(Writer& w, const Box<T>& v) { Codec<T>::encode(w, *v); }
  static void decode(Reader& r, Box<T>& v) { Codec<T>::decode(r, *v); }
  static std::size_t size(const Box<T>& v) { return Codec<T>::size(*v); }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static void encode(Writer& w, const std::tuple<Ts...>& v) {
    std::apply([&](const auto&... e) { (Codec<std::remove_cvref_t<decltype(e)>>::encode(w, e), ...); }, v);
  }
  static void decode(Reader& r, std::tuple<Ts...>& v) {
    std::apply([&](auto&... e) { ((r.ok() ? Codec<std::remove_cvref_t<decltype(e)>>::decode(r, e) : void()), ...); }, v);
  }
  static std::size_t size(const std::tuple<Ts...>& v) {
    return std::apply([](const auto&... e) { return (std::size_t{0} + ... + Codec<std::remove_cvref_t<decltype(e)>>::size(e)); }, v);
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void encode(Writer& w, const std::pair<A, B>& v) {
    Codec<A>::encode(w, v.first);
    Codec<B>::encode(w, v.second);
  }
  static void decode(Reader& r, std::pair<A, B>& v) {
    Codec<A>::decode(r, v.first);
    if (r.ok()) Codec<B>::decode(r, v.second);
  }
  static std::size_t size(const std::pair<A, B>& v) { return Codec<A>::size(v.first) + Codec<B>::size(v.second); }
};

template <>
struct Codec<std::monostate> {
  static void encode(Writer&, std::monostate) {}
  static void decode(Reader&, std::monostate&) {}
  static constexpr std::size_t size(std::monostate) { return 0; }
};

template <UnitEnum E>
struct Codec<E> {
  static void encode(Writer& w, E v) { w.u32(static_cast<std::uint32_t>(v)); }
  static void decode(Reader& r, E& v) {
    std::uint32_t i = r.u32();
    if (!r.ok()) return;
    if (i >= enum_count<E>()) {
      r.fail_variant(i, enum_count<E>());
      return;
    }
    v = static_cast<E>(i);
  }
  static constexpr std::size_t size(E) { return 4; }
};

// An enumeration with payloads: the u32 tag is the alternative's position.
template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static void encode(Writer& w, const V& v) {
    w.u32(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& a) { Codec<std::remove_cvref_t<decltype(a)>>::encode(w, a); }, v);
  }
  static void decode(Reader& r, V& v) {
    std::uint32_t i = r.u32();
    if (!r.ok()) return;
    if (i >= sizeof...(Ts)) {
      r.fail_variant(i, sizeof...(Ts));
      return;
    }
    decode_at(r, v, i);
  }
  static std::size_t size(const V& v) {
    return 4 + std::visit([](const auto& a) { return Codec<std::remove_cvref_t<decltype(a)>>::size(a); }, v);
  }
  // Decodes the payload of alternative `i` (already range-checked) into `v`.
  static void decode_at(Reader& r, V& v, std::uint32_t i) {
    static constexpr auto table = make_table(std::index_sequence_for<Ts...>{});
    table[i](r, v);
  }

 private:
  using Fn = void (*)(Reader&, V&);
  template <std::size_t I>
  static void decode_alt(Reader& r, V& v) {
    Codec<std::variant_alternative_t<I, V>>::decode(r, v.template emplace<I>());
  }
  template <std::size_t... I>
  static constexpr std::array<Fn, sizeof...(Ts)> make_table(std::index_sequence<I...>) {
    return {&decode_alt<I>...};
  }
};

// A byte string with a ceiling that belongs to the field, not to the value. Written exactly
// like `bytes`; decoding refuses a declared length above the ceiling before reserving or
// reading anything, so a hostile length costs nothing. In text forms it is its bytes alone.
template <std::size_t Ceiling>
struct BoundedBytes {
  static constexpr std::size_t ceiling = Ceiling;
  Bytes bytes;
  TESMIR_TRANSPARENT(BoundedBytes, bytes)
};

// Refuses a declared length above `ceiling` (the foreign binding's fields are the bounded
// ones, and the text names them).
[[gnu::cold]] void fail_bounded_bytes(Reader& r, std::uint64_t declared, std::size_t ceiling);

template <std::size_t Ceiling>
struct Codec<BoundedBytes<Ceiling>> {
  static void encode(Writer& w, const BoundedBytes<Ceiling>& v) { Codec<Bytes>::encode(w, v.bytes); }
  static void decode(Reader& r, BoundedBytes<Ceiling>& v) {
    std::uint64_t len = r.u64();
    if (!r.ok()) return;
    // The ceiling is checked before the input: a length above it is refused even when the
    // input is shorter still.
    if (len > Ceiling) {
      fail_bounded_bytes(r, len, Ceiling);
      return;
    }
    const std::uint8_t* p = r.take(static_cast<std::size_t>(len));
    if (!p) return;
    v.bytes.assign(p, p + len);
  }
  static std::size_t size(const BoundedBytes<Ceiling>& v) { return Codec<Bytes>::size(v.bytes); }
};

// A record's fields in order. Codec<T> is this for every record; a record whose codec is
// defined in one .cpp (to keep its instantiation out of the files that merely use it)
// specialises Codec<T> and forwards to this there. The members are defined out of the class,
// so not inline: an explicit instantiation declaration (extern template) then keeps them out
// of every including file, as the verbs' do (core/action.hpp).
template <class T>
struct RecordCodec {
  static void encode(Writer& w, const T& v);
  static void decode(Reader& r, T& v);
  static std::size_t size(const T& v);
};

template <class T>
void RecordCodec<T>::encode(Writer& w, const T& v) {
  v.tesmir_visit([&w](const auto&... f) { (Codec<std::remove_cvref_t<decltype(f)>>::encode(w, f), ...); });
}
template <class T>
void RecordCodec<T>::decode(Reader& r, T& v) {
  v.tesmir_visit([&r](auto&... f) { ((r.ok() ? Codec<std::remove_cvref_t<decltype(f)>>::decode(r, f) : void()), ...); });
}
template <class T>
std::size_t RecordCodec<T>::size(const T& v) {
  return v.tesmir_visit(
      [](const auto&... f) { return (std::size_t{0} + ... + Codec<std::remove_cvref_t<decltype(f)>>::size(f)); });
}

template <Record T>
struct Codec<T> : RecordCodec<T> {};

// A record's binary codec compiled once: the record's header says TESMIR_WIRE_EXTERN(T), so
// that the files that merely encode or decode it link to the one copy, and the record's own
// .cpp says TESMIR_WIRE_INSTANTIATE(T). Both at global scope, with T fully qualified.
#define TESMIR_WIRE_EXTERN(...)                         \
  namespace tesmir::wire {                              \
  extern template struct RecordCodec<__VA_ARGS__>;      \
  }
#define TESMIR_WIRE_INSTANTIATE(...)                    \
  namespace tesmir::wire {                              \
  template struct RecordCodec<__VA_ARGS__>;             \
  }

// ---------------------------------------------------------------------------------------
// Entry points

template <class T>
std::size_t encoded_size(const T& v) {
  return Codec<T>::size(v);
}

template <class T>
void encode_into(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}

// Measures first, then writes into a buffer of exactly that size.
template <class T>
Bytes encode(const T& v) {
  Bytes out;
  Writer w = Writer::sized(out, Codec<T>::size(v));
  Codec<T>::encode(w, v);
  w.finish();
  return out;
}

// Reads one value from the reader's position; the reader keeps any failure.
template <class T>
void decode_from(Reader& r, T& v) {
  Codec<T>::decode(r, v);
}

// Decodes one T from the front of `in`; bytes after it are ignored.
template <class T>
WireResult<T> decode(std::span<const std::uint8_t> in, ReadMode mode = ReadMode::Plain) {
  Reader r(in, mode);
  T v{};
  Codec<T>::decode(r, v);
  if (!r.ok()) return std::unexpected(r.take_error());
  return v;
}

}  // namespace tesmir::wire
