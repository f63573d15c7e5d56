#pragma once
// TesmirError: the ledger's one refusal type. Every kind, its field names and types and its
// message come from one list (core/error_table.inc); the kind enumeration, the name table,
// the typed constructors and both renderings are generated from it, so they cannot drift.
// This header sees the list without its messages (core/error_kinds.inc, extracted by the
// build), so rewording a refusal recompiles core/error.cpp only.
//
// The display text (message()) is what RPC clients and logs see and must stay byte-exact;
// the diagnostic form (debug()) is for operators only. Callers decide by kind(), never by
// text, and a kind is never turned into a number outside the process.
#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/int128.hpp"

namespace tesmir {

struct AccountId;
struct TxId;
namespace json {
struct Error;
}

// Which guard refused a rolling (auto-renewing) lock's terms.
enum class RollingTermsRejection : std::uint8_t {
#define TESMIR_ROLLING_KIND(N) N,
#define TESMIR_COVENANT_KIND(N, C)
#include "core/error_kinds_nested.inc"
#undef TESMIR_COVENANT_KIND
#undef TESMIR_ROLLING_KIND
};

// Why a covenant carrier's payload envelope was refused; the number is stable.
enum class CovenantRefusal : std::uint16_t {
#define TESMIR_ROLLING_KIND(N)
#define TESMIR_COVENANT_KIND(N, C) N = C,
#include "core/error_kinds_nested.inc"
#undef TESMIR_COVENANT_KIND
#undef TESMIR_ROLLING_KIND
};

// Display text of a rolling-terms rejection (its message) and its diagnostic name.
std::string_view rolling_terms_message(RollingTermsRejection r);
std::string_view rolling_terms_name(RollingTermsRejection r);
// Text form of a refusal code (snake case, e.g. "over_ceiling") and its diagnostic name.
std::string_view covenant_refusal_text(CovenantRefusal c);
std::string_view covenant_refusal_name(CovenantRefusal c);

// Expands every row of core/error_kinds.inc with one macro, TESMIR_KIND(N, ...), for
// includers that treat all rows alike.
#define TESMIR_KIND_0 TESMIR_KIND
#define TESMIR_KIND_U TESMIR_KIND
#define TESMIR_KIND_1 TESMIR_KIND
#define TESMIR_KIND_2 TESMIR_KIND
#define TESMIR_KIND_3 TESMIR_KIND
#define TESMIR_KIND_4 TESMIR_KIND
#define TESMIR_KIND_5 TESMIR_KIND

enum class ErrorKind : std::uint16_t {
#define TESMIR_KIND(N, ...) N,
#include "core/error_kinds.inc"
#undef TESMIR_KIND
};

// The kinds of value a refusal field holds. Size is an unsigned 64-bit count or length;
// StaticText is a text the raiser picks among its own constants.
enum class FieldType : std::uint8_t {
  U8, U16, U32, U64, Size, U128, I32, I64, I128,
  Text, StaticText, TextList, OptI64, Rolling, Covenant,
};

struct ErrorFieldSpec {
  std::string_view name;  // empty for the one unnamed field
  FieldType type;
};

struct ErrorVariantSpec {
  std::string_view name;
  std::string_view message;  // template; see core/error_table.inc
  std::span<const ErrorFieldSpec> fields;
  bool unnamed;  // one field without a name, shown as Name(value)
};

// The whole list, indexed by kind.
std::span<const ErrorVariantSpec> error_variants();
const ErrorVariantSpec& error_spec(ErrorKind k);
inline constexpr std::size_t kErrorKindCount = [] {
  std::size_t n = 0;
#define TESMIR_KIND(...) ++n;
#include "core/error_kinds.inc"
#undef TESMIR_KIND
  return n;
}();
#undef TESMIR_KIND_0
#undef TESMIR_KIND_U
#undef TESMIR_KIND_1
#undef TESMIR_KIND_2
#undef TESMIR_KIND_3
#undef TESMIR_KIND_4
#undef TESMIR_KIND_5

// A text field's value. Ids convert to the forms every error text uses: an account id to
// Base58, a transaction or record id (or any 32-byte root) to 64 lower-case hex digits.
struct ErrorText {
  std::string text;
  ErrorText(std::string s) : text(std::move(s)) {}
  ErrorText(std::string_view s) : text(s) {}
  ErrorText(const char* s) : text(s) {}
  ErrorText(const AccountId& id);
  ErrorText(const TxId& id);
  ErrorText(const std::array<std::uint8_t, 32>& id);
  // "TxId(" + the first 16 hex digits + "…)", for texts that name a transaction briefly.
  static ErrorText tx_debug(const TxId& id);
};

// One field's value. Integers are held widened (unsigned as u128, signed as i128); the
// field's declared type decides how it is written.
class FieldValue {
 public:
  using Storage = std::variant<u128, i128, std::string, std::vector<std::string>,
                               std::optional<std::int64_t>, RollingTermsRejection, CovenantRefusal>;

  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && sizeof(I) <= 8 &&
             std::is_unsigned_v<I>)
  FieldValue(I v) : v_(u128{v}) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && sizeof(I) <= 8 &&
             std::is_signed_v<I>)
  FieldValue(I v) : v_(i128{v}) {}
  FieldValue(u128 v) : v_(v) {}
  FieldValue(i128 v) : v_(v) {}
  FieldValue(std::string v) : v_(std::move(v)) {}
  FieldValue(std::string_view v) : v_(std::string(v)) {}
  FieldValue(const char* v) : v_(std::string(v)) {}
  FieldValue(ErrorText v) : v_(std::move(v.text)) {}
  FieldValue(std::vector<std::string> v) : v_(std::move(v)) {}
  FieldValue(std::optional<std::int64_t> v) : v_(v) {}
  FieldValue(std::nullopt_t) : v_(std::optional<std::int64_t>{}) {}
  FieldValue(RollingTermsRejection v) : v_(v) {}
  FieldValue(CovenantRefusal v) : v_(v) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }
  std::optional<u128> as_uint() const;  // an unsigned field (or a non-negative signed one)
  std::optional<i128> as_int() const;   // a signed field (or an unsigned one that fits)
  const std::string* as_text() const;
  const std::vector<std::string>* as_list() const;
  const std::optional<std::int64_t>* as_opt_i64() const;
  std::optional<RollingTermsRejection> as_rolling() const;
  std::optional<CovenantRefusal> as_covenant() const;

  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  Storage v_;
};

namespace detail {
template <FieldType T> struct ErrorParamT;
template <> struct ErrorParamT<FieldType::U8> { using type = std::uint8_t; };
template <> struct ErrorParamT<FieldType::U16> { using type = std::uint16_t; };
template <> struct ErrorParamT<FieldType::U32> { using type = std::uint32_t; };
template <> struct ErrorParamT<FieldType::U64> { using type = std::uint64_t; };
template <> struct ErrorParamT<FieldType::Size> { using type = std::uint64_t; };
template <> struct ErrorParamT<FieldType::U128> { using type = u128; };
template <> struct ErrorParamT<FieldType::I32> { using type = std::int32_t; };
template <> struct ErrorParamT<FieldType::I64> { using type = std::int64_t; };
template <> struct ErrorParamT<FieldType::I128> { using type = i128; };
template <> struct ErrorParamT<FieldType::Text> { using type = ErrorText; };
template <> struct ErrorParamT<FieldType::StaticText> { using type = std::string_view; };
template <> struct ErrorParamT<FieldType::TextList> { using type = std::vector<std::string>; };
template <> struct ErrorParamT<FieldType::OptI64> { using type = std::optional<std::int64_t>; };
template <> struct ErrorParamT<FieldType::Rolling> { using type = RollingTermsRejection; };
template <> struct ErrorParamT<FieldType::Covenant> { using type = CovenantRefusal; };
}  // namespace detail
template <FieldType T>
using ErrorParam = typename detail::ErrorParamT<T>::type;

class TesmirError {
 public:
  // Generic construction. The values must match the kind's fields in number and type; a
  // debug build asserts it, a release build fills a missing value with an empty one of the
  // declared type and drops surplus ones, so rendering never fails.
  static TesmirError make(ErrorKind kind, std::vector<FieldValue> fields = {});

  // A JSON reader or writer error as Serialization: the error's message, followed by
  // " at line {} column {}" when it carries a position (line not 0).
  static TesmirError from_json(const json::Error& e);

  // Typed constructors, one per kind, named like the kind: TesmirError::InvalidNonce(3, 5).
#define TESMIR_ERR_P(f) TESMIR_ERR_P_ f
#define TESMIR_ERR_P_(name, type) ErrorParam<FieldType::type> name##_
#define TESMIR_KIND_0(N) static TesmirError N();
#define TESMIR_KIND_U(N, T) static TesmirError N(ErrorParam<FieldType::T> value);
#define TESMIR_KIND_1(N, a) static TesmirError N(TESMIR_ERR_P(a));
#define TESMIR_KIND_2(N, a, b) static TesmirError N(TESMIR_ERR_P(a), TESMIR_ERR_P(b));
#define TESMIR_KIND_3(N, a, b, c) \
  static TesmirError N(TESMIR_ERR_P(a), TESMIR_ERR_P(b), TESMIR_ERR_P(c));
#define TESMIR_KIND_4(N, a, b, c, d) \
  static TesmirError N(TESMIR_ERR_P(a), TESMIR_ERR_P(b), TESMIR_ERR_P(c), TESMIR_ERR_P(d));
#define TESMIR_KIND_5(N, a, b, c, d, e)                                                     \
  static TesmirError N(TESMIR_ERR_P(a), TESMIR_ERR_P(b), TESMIR_ERR_P(c), TESMIR_ERR_P(d), \
                       TESMIR_ERR_P(e));
#include "core/error_kinds.inc"
#undef TESMIR_KIND_0
#undef TESMIR_KIND_U
#undef TESMIR_KIND_1
#undef TESMIR_KIND_2
#undef TESMIR_KIND_3
#undef TESMIR_KIND_4
#undef TESMIR_KIND_5
#undef TESMIR_ERR_P_
#undef TESMIR_ERR_P

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  std::string_view name() const;
  // The display text: the kind's message with its fields inserted.
  std::string message() const;
  // One-line diagnostic form: Name, Name(value) or Name { field: value, ... }.
  std::string debug() const;

  std::span<const FieldValue> fields() const { return fields_; }
  // The value of a named field (nullptr if the kind has no such field); "0" names the
  // unnamed one.
  const FieldValue* field(std::string_view name) const;

  friend bool operator==(const TesmirError&, const TesmirError&) = default;

 private:
  TesmirError(ErrorKind k, std::vector<FieldValue> f) : kind_(k), fields_(std::move(f)) {}
  template <class... V>
  static TesmirError build(ErrorKind k, V&&... v);

  ErrorKind kind_;
  std::vector<FieldValue> fields_;
};

// Prints the diagnostic form (test failure output, operator streams).
std::ostream& operator<<(std::ostream& os, const TesmirError& e);

template <class T>
using Result = std::expected<T, TesmirError>;

// `return fail(TesmirError::ZeroAmount());` in any function returning a Result.
inline std::unexpected<TesmirError> fail(TesmirError e) { return std::unexpected(std::move(e)); }

// Writes a text in double quotes with backslash escapes, as diagnostic forms and lists of
// text show it. Exposed so that other records' diagnostic forms quote the same way.
void append_quoted(std::string& out, std::string_view text);

}  // namespace tesmir
