#include "core/error.hpp"

#include <algorithm>
#include <cassert>
#include <ostream>

#include "core/json/reader.hpp"
#include "core/types.hpp"
#include "crypto/encoding.hpp"

namespace tesmir {

namespace {

// --- nested enumerations -------------------------------------------------------------------

struct RollingRow {
  std::string_view name, message;
};
constexpr RollingRow kRolling[] = {
#define TESMIR_ROLLING(N, M) {#N, M},
#include "core/error_table_nested.inc"
#undef TESMIR_ROLLING
};

struct CovenantRow {
  CovenantRefusal code;
  std::string_view name, text;
};
constexpr CovenantRow kCovenant[] = {
#define TESMIR_COVENANT(N, C, S) {CovenantRefusal::N, #N, S},
#include "core/error_table_nested.inc"
#undef TESMIR_COVENANT
};

const CovenantRow* covenant_row(CovenantRefusal c) {
  for (const auto& r : kCovenant)
    if (r.code == c) return &r;
  return nullptr;
}

// --- the variant table ---------------------------------------------------------------------

#define TESMIR_ERR_FS(f) TESMIR_ERR_FS_ f
#define TESMIR_ERR_FS_(name, type) ErrorFieldSpec{#name, FieldType::type}
#define TESMIR_ERROR_0(N, M)
#define TESMIR_ERROR_U(N, M, T) constexpr ErrorFieldSpec kFields_##N[] = {{"", FieldType::T}};
#define TESMIR_ERROR_1(N, M, a) constexpr ErrorFieldSpec kFields_##N[] = {TESMIR_ERR_FS(a)};
#define TESMIR_ERROR_2(N, M, a, b) \
  constexpr ErrorFieldSpec kFields_##N[] = {TESMIR_ERR_FS(a), TESMIR_ERR_FS(b)};
#define TESMIR_ERROR_3(N, M, a, b, c) \
  constexpr ErrorFieldSpec kFields_##N[] = {TESMIR_ERR_FS(a), TESMIR_ERR_FS(b), TESMIR_ERR_FS(c)};
#define TESMIR_ERROR_4(N, M, a, b, c, d)                                                       \
  constexpr ErrorFieldSpec kFields_##N[] = {TESMIR_ERR_FS(a), TESMIR_ERR_FS(b), TESMIR_ERR_FS(c), \
                                            TESMIR_ERR_FS(d)};
#define TESMIR_ERROR_5(N, M, a, b, c, d, e)                                                    \
  constexpr ErrorFieldSpec kFields_##N[] = {TESMIR_ERR_FS(a), TESMIR_ERR_FS(b), TESMIR_ERR_FS(c), \
                                            TESMIR_ERR_FS(d), TESMIR_ERR_FS(e)};
#include "core/error_table.inc"
#undef TESMIR_ERR_FS_
#undef TESMIR_ERR_FS

#define TESMIR_ERR_NAMED(N, M, ...) ErrorVariantSpec{#N, M, kFields_##N, false},
#define TESMIR_ERROR_0(N, M) ErrorVariantSpec{#N, M, {}, false},
#define TESMIR_ERROR_U(N, M, T) ErrorVariantSpec{#N, M, kFields_##N, true},
#define TESMIR_ERROR_1 TESMIR_ERR_NAMED
#define TESMIR_ERROR_2 TESMIR_ERR_NAMED
#define TESMIR_ERROR_3 TESMIR_ERR_NAMED
#define TESMIR_ERROR_4 TESMIR_ERR_NAMED
#define TESMIR_ERROR_5 TESMIR_ERR_NAMED
constexpr ErrorVariantSpec kVariants[] = {
#include "core/error_table.inc"
};
#undef TESMIR_ERR_NAMED

static_assert(std::size(kVariants) == kErrorKindCount);

// The header's kinds come from the build's extract of the same table; a stale extract would
// shift every kind after the first difference, so the names are checked row by row.
constexpr std::string_view kKindNames[] = {
#define TESMIR_KIND_0(N) #N,
#define TESMIR_KIND_U(N, ...) #N,
#define TESMIR_KIND_1(N, ...) #N,
#define TESMIR_KIND_2(N, ...) #N,
#define TESMIR_KIND_3(N, ...) #N,
#define TESMIR_KIND_4(N, ...) #N,
#define TESMIR_KIND_5(N, ...) #N,
#include "core/error_kinds.inc"
#undef TESMIR_KIND_0
#undef TESMIR_KIND_U
#undef TESMIR_KIND_1
#undef TESMIR_KIND_2
#undef TESMIR_KIND_3
#undef TESMIR_KIND_4
#undef TESMIR_KIND_5
};
static_assert([] {
  for (std::size_t i = 0; i < std::size(kVariants); ++i)
    if (kVariants[i].name != kKindNames[i]) return false;
  return true;
}());

// --- rendering -----------------------------------------------------------------------------

bool is_unsigned(FieldType t) {
  switch (t) {
    case FieldType::U8: case FieldType::U16: case FieldType::U32: case FieldType::U64:
    case FieldType::Size: case FieldType::U128:
      return true;
    default:
      return false;
  }
}
bool is_signed(FieldType t) {
  return t == FieldType::I32 || t == FieldType::I64 || t == FieldType::I128;
}

void append_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, list[i]);
  }
  out.push_back(']');
}

// Writes a value; `debug` selects the diagnostic form (texts quoted, nested enumerations by
// variant name) over the plain one.
void append_value(std::string& out, const FieldValue& v, bool debug) {
  struct Visit {
    std::string& out;
    bool debug;
    void operator()(u128 x) const { out += to_decimal(x); }
    void operator()(i128 x) const { out += to_decimal(x); }
    void operator()(const std::string& s) const {
      if (debug)
        append_quoted(out, s);
      else
        out += s;
    }
    void operator()(const std::vector<std::string>& l) const { append_list(out, l); }
    void operator()(const std::optional<std::int64_t>& o) const {
      if (!o) {
        out += "None";
        return;
      }
      out += "Some(";
      out += to_decimal(i128{*o});
      out += ')';
    }
    void operator()(RollingTermsRejection r) const {
      out += debug ? rolling_terms_name(r) : rolling_terms_message(r);
    }
    void operator()(CovenantRefusal c) const {
      out += debug ? covenant_refusal_name(c) : covenant_refusal_text(c);
    }
  };
  std::visit(Visit{out, debug}, v.storage());
}

// The value a missing field takes in a release build: empty of the declared type.
FieldValue empty_value(FieldType t) {
  switch (t) {
    case FieldType::I32: case FieldType::I64: case FieldType::I128:
      return FieldValue(i128{0});
    case FieldType::Text: case FieldType::StaticText:
      return FieldValue(std::string{});
    case FieldType::TextList:
      return FieldValue(std::vector<std::string>{});
    case FieldType::OptI64:
      return FieldValue(std::nullopt);
    case FieldType::Rolling:
      return FieldValue(RollingTermsRejection{});
    case FieldType::Covenant:
      return FieldValue(CovenantRefusal::BadMagic);
    default:
      return FieldValue(u128{0});
  }
}

// Brings a generically built value to the declared type where that loses nothing; reports
// whether the value now has the declared type.
bool conform(FieldValue& v, FieldType t) {
  auto& s = v.storage();
  if (is_unsigned(t)) {
    if (auto* i = std::get_if<i128>(&s); i && *i >= 0) s = static_cast<u128>(*i);
    return std::holds_alternative<u128>(s);
  }
  if (is_signed(t)) {
    if (auto* u = std::get_if<u128>(&s); u && *u <= static_cast<u128>(~u128{0} >> 1))
      s = static_cast<i128>(*u);
    return std::holds_alternative<i128>(s);
  }
  switch (t) {
    case FieldType::Text: case FieldType::StaticText:
      return std::holds_alternative<std::string>(s);
    case FieldType::TextList:
      return std::holds_alternative<std::vector<std::string>>(s);
    case FieldType::OptI64:
      if (auto* i = std::get_if<i128>(&s)) {
        if (*i >= INT64_MIN && *i <= INT64_MAX)
          s = std::optional<std::int64_t>(static_cast<std::int64_t>(*i));
      } else if (auto* u = std::get_if<u128>(&s); u && *u <= INT64_MAX) {
        s = std::optional<std::int64_t>(static_cast<std::int64_t>(*u));
      }
      return std::holds_alternative<std::optional<std::int64_t>>(s);
    case FieldType::Rolling:
      return std::holds_alternative<RollingTermsRejection>(s);
    case FieldType::Covenant:
      return std::holds_alternative<CovenantRefusal>(s);
    default:
      return false;
  }
}

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// --- public helpers ------------------------------------------------------------------------

std::string_view rolling_terms_message(RollingTermsRejection r) {
  auto i = static_cast<std::size_t>(r);
  return i < std::size(kRolling) ? kRolling[i].message : std::string_view{};
}
std::string_view rolling_terms_name(RollingTermsRejection r) {
  auto i = static_cast<std::size_t>(r);
  return i < std::size(kRolling) ? kRolling[i].name : std::string_view{};
}
std::string_view covenant_refusal_text(CovenantRefusal c) {
  const auto* r = covenant_row(c);
  return r ? r->text : std::string_view{};
}
std::string_view covenant_refusal_name(CovenantRefusal c) {
  const auto* r = covenant_row(c);
  return r ? r->name : std::string_view{};
}

std::span<const ErrorVariantSpec> error_variants() { return kVariants; }
const ErrorVariantSpec& error_spec(ErrorKind k) { return kVariants[static_cast<std::size_t>(k)]; }

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

ErrorText::ErrorText(const AccountId& id) : text(crypto::base58_encode(id.as_bytes())) {}
ErrorText::ErrorText(const TxId& id) : text(crypto::hex_encode(id.as_bytes())) {}
ErrorText::ErrorText(const std::array<std::uint8_t, 32>& id) : text(crypto::hex_encode(id)) {}
ErrorText ErrorText::tx_debug(const TxId& id) {
  std::string out = "TxId(";
  out += crypto::hex_encode(id.as_bytes()).substr(0, 16);
  out += "\u2026)";
  return ErrorText(std::move(out));
}

std::optional<u128> FieldValue::as_uint() const {
  if (auto* u = std::get_if<u128>(&v_)) return *u;
  if (auto* i = std::get_if<i128>(&v_); i && *i >= 0) return static_cast<u128>(*i);
  return std::nullopt;
}
std::optional<i128> FieldValue::as_int() const {
  if (auto* i = std::get_if<i128>(&v_)) return *i;
  if (auto* u = std::get_if<u128>(&v_); u && *u <= static_cast<u128>(~u128{0} >> 1))
    return static_cast<i128>(*u);
  return std::nullopt;
}
const std::string* FieldValue::as_text() const { return std::get_if<std::string>(&v_); }
const std::vector<std::string>* FieldValue::as_list() const {
  return std::get_if<std::vector<std::string>>(&v_);
}
const std::optional<std::int64_t>* FieldValue::as_opt_i64() const {
  return std::get_if<std::optional<std::int64_t>>(&v_);
}
std::optional<RollingTermsRejection> FieldValue::as_rolling() const {
  if (auto* r = std::get_if<RollingTermsRejection>(&v_)) return *r;
  return std::nullopt;
}
std::optional<CovenantRefusal> FieldValue::as_covenant() const {
  if (auto* c = std::get_if<CovenantRefusal>(&v_)) return *c;
  return std::nullopt;
}

// --- TesmirError ---------------------------------------------------------------------------

TesmirError TesmirError::from_json(const json::Error& e) { return TesmirError::Serialization(e.to_string()); }

TesmirError TesmirError::make(ErrorKind kind, std::vector<FieldValue> fields) {
  const auto& spec = error_spec(kind);
  assert(fields.size() == spec.fields.size() && "wrong number of fields for this error kind");
  fields.resize(std::min(fields.size(), spec.fields.size()), FieldValue(u128{0}));
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (i == fields.size()) {
      fields.push_back(empty_value(spec.fields[i].type));
      continue;
    }
    [[maybe_unused]] bool ok = conform(fields[i], spec.fields[i].type);
    assert(ok && "field value does not match the declared type");
  }
  return TesmirError(kind, std::move(fields));
}

template <class... V>
TesmirError TesmirError::build(ErrorKind k, V&&... v) {
  std::vector<FieldValue> f;
  f.reserve(sizeof...(V));
  (f.emplace_back(std::forward<V>(v)), ...);
  return TesmirError(k, std::move(f));
}

#define TESMIR_ERR_P(f) TESMIR_ERR_P_ f
#define TESMIR_ERR_P_(name, type) ErrorParam<FieldType::type> name##_
#define TESMIR_ERR_A(f) TESMIR_ERR_A_ f
#define TESMIR_ERR_A_(name, type) std::move(name##_)
#define TESMIR_ERROR_0(N, M) \
  TesmirError TesmirError::N() { return TesmirError(ErrorKind::N, {}); }
#define TESMIR_ERROR_U(N, M, T)                              \
  TesmirError TesmirError::N(ErrorParam<FieldType::T> value) { \
    return build(ErrorKind::N, std::move(value));            \
  }
#define TESMIR_ERROR_1(N, M, a) \
  TesmirError TesmirError::N(TESMIR_ERR_P(a)) { return build(ErrorKind::N, TESMIR_ERR_A(a)); }
#define TESMIR_ERROR_2(N, M, a, b)                                \
  TesmirError TesmirError::N(TESMIR_ERR_P(a), TESMIR_ERR_P(b)) { \
    return build(ErrorKind::N, TESMIR_ERR_A(a), TESMIR_ERR_A(b)); \
  }
#define TESMIR_ERROR_3(N, M, a, b, c)                                               \
  TesmirError TesmirError::N(TESMIR_ERR_P(a), TESMIR_ERR_P(b), TESMIR_ERR_P(c)) { \
    return build(ErrorKind::N, TESMIR_ERR_A(a), TESMIR_ERR_A(b), TESMIR_ERR_A(c)); \
  }
#define TESMIR_ERROR_4(N, M, a, b, c, d)                                                      \
  TesmirError TesmirError::N(TESMIR_ERR_P(a), TESMIR_ERR_P(b), TESMIR_ERR_P(c),            \
                             TESMIR_ERR_P(d)) {                                             \
    return build(ErrorKind::N, TESMIR_ERR_A(a), TESMIR_ERR_A(b), TESMIR_ERR_A(c),           \
                 TESMIR_ERR_A(d));                                                          \
  }
#define TESMIR_ERROR_5(N, M, a, b, c, d, e)                                                   \
  TesmirError TesmirError::N(TESMIR_ERR_P(a), TESMIR_ERR_P(b), TESMIR_ERR_P(c),            \
                             TESMIR_ERR_P(d), TESMIR_ERR_P(e)) {                            \
    return build(ErrorKind::N, TESMIR_ERR_A(a), TESMIR_ERR_A(b), TESMIR_ERR_A(c),           \
                 TESMIR_ERR_A(d), TESMIR_ERR_A(e));                                         \
  }
#include "core/error_table.inc"
#undef TESMIR_ERR_A_
#undef TESMIR_ERR_A
#undef TESMIR_ERR_P_
#undef TESMIR_ERR_P

std::string_view TesmirError::name() const { return error_spec(kind_).name; }

const FieldValue* TesmirError::field(std::string_view name) const {
  const auto& spec = error_spec(kind_);
  if (spec.unnamed) return name == "0" && !fields_.empty() ? &fields_[0] : nullptr;
  for (std::size_t i = 0; i < spec.fields.size() && i < fields_.size(); ++i)
    if (spec.fields[i].name == name) return &fields_[i];
  return nullptr;
}

std::string TesmirError::message() const {
  const auto& spec = error_spec(kind_);
  std::string_view t = spec.message;
  std::string out;
  out.reserve(t.size() + 32);
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '{') {
      out.push_back(t[i++]);
      continue;
    }
    // A placeholder is "{" identifier ["#"] "}" naming a field of this kind; anything else
    // in braces is literal text.
    std::size_t j = i + 1;
    while (j < t.size() && is_ident_char(t[j])) ++j;
    bool numeric = j < t.size() && t[j] == '#';
    std::size_t close = numeric ? j + 1 : j;
    const FieldValue* v = nullptr;
    if (close < t.size() && t[close] == '}' && j > i + 1) v = field(t.substr(i + 1, j - i - 1));
    if (!v) {
      out.push_back(t[i++]);
      continue;
    }
    if (numeric && v->as_covenant())
      out += std::to_string(static_cast<unsigned>(*v->as_covenant()));
    else
      append_value(out, *v, false);
    i = close + 1;
  }
  return out;
}

std::string TesmirError::debug() const {
  const auto& spec = error_spec(kind_);
  std::string out(spec.name);
  if (fields_.empty()) return out;
  if (spec.unnamed) {
    out.push_back('(');
    append_value(out, fields_[0], true);
    out.push_back(')');
    return out;
  }
  out += " { ";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += spec.fields[i].name;
    out += ": ";
    append_value(out, fields_[i], true);
  }
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const TesmirError& e) { return os << e.debug(); }

}  // namespace tesmir
