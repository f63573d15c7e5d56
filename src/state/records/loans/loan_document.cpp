/*
 * Converts a loan's JSON document to and from its stored bytes, derives the loan's status,
 * creditor, rate, principal and interest from it, and validates the terms block in an offer's
 * memo. A document comes in through parse_loan_document, is queried by the member readers, edited
 * through set_member and set_interest_unpaid, and goes out through loan_document_bytes. The
 * figures chain together: outstanding_principal and effective_rate_bps yield the inputs that
 * accrued_interest multiplies by elapsed time. No state is kept between calls, so results depend
 * on the arguments alone.
 */
#include "state/records/loans/loan_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <type_traits>

#include "core/int128.hpp"
#include "core/json/codec.hpp"
#include "core/type_shapes.hpp"
#include "crypto/encoding.hpp"
#include "state/records/loans/loan_document_json.hpp"
#include "state/store_texts.hpp"

namespace tesmir::records {

// ---------------------------------------------------------------------------------------
// The document's bytes

namespace {

// Floats, arrays and objects are handled here and recurse through this function, so a float or an
// object nested at any depth gets the same treatment as one at the top. The remaining kinds go to
// the general writer.
void write_doc(json::Writer& w, const json::Value& v) {
  using T = json::Value::Type;
  switch (v.type()) {
    case T::Float:
      // The literal a number was read from is its stored form; only a float built in code
      // has none.
      if (!v.float_literal().empty()) w.raw(v.float_literal());
      else w.f64(v.as_f64());
      return;
    case T::Array: {
      w.ch('[');
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) w.ch(',');
        first = false;
        write_doc(w, e);
      }
      w.ch(']');
      return;
    }
    case T::Object: {
      // Sorting pointers leaves the const document in its own order and copies no member values.
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.as_object()) members.push_back(&m);
      // Keys compare by byte, so "B" sorts before "a". The stable sort keeps equal keys, should
      // there be any, in document order, which keeps the output deterministic.
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
      w.ch('{');
      bool first = true;
      for (const json::Member* m : members) {
        if (!first) w.ch(',');
        first = false;
        w.key(m->first);
        write_doc(w, m->second);
      }
      w.ch('}');
      return;
    }
    default: json::write(w, v); return;
  }
}

}  // namespace

std::string loan_document_text(const json::Value& doc) {
  std::string out;
  json::Writer w(out, json::Order::Sorted);
  write_doc(w, doc);
  return out;
}

Bytes loan_document_bytes(const json::Value& doc) {
  const std::string s = loan_document_text(doc);
  return Bytes(s.begin(), s.end());
}

std::optional<json::Value> parse_loan_document(std::span<const std::uint8_t> bytes) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Malformed text and valid JSON of another kind, such as an array, give the same empty result,
  // so a caller cannot tell them apart.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<std::uint64_t> member_u64(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

// A non-negative integer may be held as the unsigned kind, so both kinds are tried. An unsigned
// 9223372036854775807 is returned, while 9223372036854775808 reads as nothing instead of wrapping
// to a negative number.
std::optional<std::int64_t> member_i64(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

// An empty result stands for a missing member, a member of another kind and a stored empty string
// alike. loan_creditor relies on this to fall through to its next candidate.
std::string member_text(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  return v && v->is_string() ? v->as_string() : std::string{};
}

// A value that is not an object is left unchanged, and the caller gets no signal of it.
void set_member(json::Value& doc, std::string key, json::Value v) {
  if (doc.is_object()) doc.as_object().set(std::move(key), std::move(v));
}

// ---------------------------------------------------------------------------------------
// Status, creditor, rate

namespace {
// Folds ASCII letters only and ignores the locale, so every node gets the same result. Other bytes
// pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
// Only `name` is lower-cased, so the entries in `allowed` must already be lower case. Matching is
// by prefix: "default" accepts "Defaulted", and an empty entry would accept everything.
bool matches_one(std::string_view name, std::initializer_list<std::string_view> allowed) {
  const std::string l = lower(name);
  for (std::string_view a : allowed)
    if (std::string_view(l).starts_with(a)) return true;
  return false;
}
}  // namespace

std::optional<std::string> loan_status_name(const json::Value& doc) {
  const json::Value* s = doc.find("status");
  if (!s) return std::nullopt;
  if (s->is_string()) return lower(s->as_string());
  // An object status such as {"Defaulted": {...}} gives "defaulted". With no key or several keys
  // there is no single name, so the result is empty, whereas status_matches would still try each
  // key.
  if (s->is_object() && s->as_object().size() == 1) return lower(s->as_object().begin()->first);
  return std::nullopt;
}

bool status_matches(const json::Value& doc, std::initializer_list<std::string_view> allowed) {
  const json::Value* s = doc.find("status");
  if (!s) return false;
  if (s->is_string()) return matches_one(s->as_string(), allowed);
  if (s->is_object())
    for (const auto& [k, _] : s->as_object())
      if (matches_one(k, allowed)) return true;
  return false;
}

// Unlike loan_status_name this keeps the letter case and any data nested in the status. A missing
// status gives an empty string.
std::string status_json_text(const json::Value& doc) {
  const json::Value* s = doc.find("status");
  return s ? loan_document_text(*s) : std::string{};
}

std::optional<std::string> loan_creditor(const json::Value& doc) {
  if (std::string owner = member_text(doc, "current_owner"); !owner.empty()) return owner;
  if (std::string lender = member_text(doc, "lender_wallet"); !lender.empty()) return lender;
  return std::nullopt;
}

// A fixed rate is returned as stored. Only a variable rate passes through the spread, cap, floor
// and `deposit_max_rate`. A missing or unrecognised `interest_rate` counts as 0 and needs no
// index.
Result<std::uint64_t> effective_rate_bps(const json::Value& doc, std::uint64_t deposit_max_rate,
                                         std::optional<std::uint64_t> rate_index) {
  const json::Value* rate = doc.find("interest_rate");
  if (!rate || !rate->is_object()) return 0;
  if (const json::Value* fixed = rate->find("Fixed"); fixed && fixed->is_u64()) return fixed->as_u64();
  const json::Value* variable = rate->find("Variable");
  if (!variable) return 0;
  // When "Variable" holds something other than an object, its fields all read as absent: the
  // spread is 0 and there is neither cap nor floor.
  auto field = [&](std::string_view k) { return variable->is_object() ? member_u64(*variable, k) : std::nullopt; };
  const std::uint64_t spread = field("spread_bps").value_or(0);
  const std::optional<std::uint64_t> cap = field("cap_bps"), floor = field("floor_bps");
  if (!rate_index) return fail(TesmirError::VariableRateNoIndex());
  // The test subtracts the spread from the maximum instead of adding first, so the comparison
  // itself cannot wrap. A sum that would overflow becomes the largest 64-bit value and is then
  // limited below.
  std::uint64_t r = *rate_index > std::numeric_limits<std::uint64_t>::max() - spread
                        ? std::numeric_limits<std::uint64_t>::max()
                        : *rate_index + spread;
  // The order decides conflicts: the floor wins over a lower cap, and the deposit maximum wins
  // over both. Index 500 plus spread 200 is 700; a cap of 600 makes it 600, a floor of 650 lifts
  // it to 650, and a maximum of 100000 leaves it there.
  if (cap) r = std::min(r, *cap);
  if (floor) r = std::max(r, *floor);
  return std::min(r, deposit_max_rate);
}

// ---------------------------------------------------------------------------------------
// Unpaid interest, amounts

std::optional<u128> parse_canonical_u128(std::string_view text) {
  // Each amount has exactly one accepted spelling: "0" and "70" pass, while "", "007" and "+7" are
  // refused before any number is parsed.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return parse_u128(text);
}

Result<u128> read_interest_unpaid(const json::Value& doc, const Bytes32& loan_id) {
  const json::Value* v = doc.find("interest_unpaid_velkins");
  if (!v) return u128{0};
  // Only an absent member means zero. A member that is present must be a nonzero canonical string,
  // so a JSON number, "0" or "05" falls through to the storage error instead of being taken as
  // nothing owed.
  if (v->is_string())
    if (auto n = parse_canonical_u128(v->as_string()); n && *n != 0) return *n;
  return fail(TesmirError::Storage(ErrorText(fmt::format("v1 loan {}: `{}` is {}, not a canonical nonzero velkins count",
                                                         crypto::hex_encode(loan_id), "interest_unpaid_velkins",
                                                         loan_document_text(*v)))));
}

// Stores decimal text because the amount may exceed a 64-bit JSON integer. Erasing the member at
// zero keeps the form read_interest_unpaid demands, so what is set here reads back as the same
// amount.
void set_interest_unpaid(json::Value& doc, u128 amount) {
  if (!doc.is_object()) return;
  if (amount == 0) doc.as_object().erase("interest_unpaid_velkins");
  else doc.as_object().set("interest_unpaid_velkins", json::Value(to_decimal(amount)));
}

u128 outstanding_principal(const json::Value& doc) {
  u128 principal = 0;
  // The velkins member takes precedence, and the QV one is scaled by 1,000,000 only when it is
  // absent. The repaid amount is in velkins either way: principal_qv 5 with 2,000,000 repaid
  // leaves 3,000,000.
  if (auto v = member_u64(doc, "principal_velkins")) principal = *v;
  else if (auto q = member_u64(doc, "principal_qv")) principal = u128{*q} * 1'000'000;
  const u128 repaid = member_u64(doc, "principal_repaid_velkins").value_or(0);
  return saturating_sub(principal, repaid);
}

u128 accrued_interest(const json::Value& doc, u128 outstanding, std::uint64_t rate_bps, Timestamp now) {
  std::int64_t since = 0;
  // The first usable timestamp wins. `accepted_at` and `created_at` are passed over when negative,
  // and with none of the three the start stays at 0.
  if (auto s = member_i64(doc, "last_settlement_at")) since = *s;
  else if (auto a = member_i64(doc, "accepted_at"); a && *a >= 0) since = *a;
  else if (auto c = member_i64(doc, "created_at"); c && *c >= 0) since = *c;
  // Both times are widened to signed 128 bits so the subtraction cannot overflow. A `now` before
  // the start counts as no time elapsed.
  const i128 diff = static_cast<i128>(now) - static_cast<i128>(since);
  const u128 elapsed = diff < 0 ? 0 : static_cast<u128>(diff);
  // Basis points in a whole times the seconds in a 365-day year. An outstanding 1,000,000,000 at
  // 500 basis points over 31,536,000 seconds gives 50,000,000.
  constexpr u128 kYearBps = u128{10'000} * 31'536'000;
  // The maximum is set first so that a failure in either multiplication leaves it in place.
  // Dividing once, after both products, rounds down a single time and loses less than one unit.
  u128 product = std::numeric_limits<u128>::max();
  if (auto p = checked_mul(outstanding, rate_bps))
    if (auto q = checked_mul(*p, elapsed)) product = *q;
  return product / kYearBps;
}

// ---------------------------------------------------------------------------------------
// The JSON form of an offer

namespace {

json::Value json_byte_array(std::span<const std::uint8_t> b) {
  json::Array a;
  a.reserve(b.size());
  for (std::uint8_t x : b) a.emplace_back(std::uint64_t{x});
  return json::Value(std::move(a));
}


// Declared ahead because record_value and to_value call each other. Argument-dependent lookup
// alone would not find it for built-in field types.
template <class T>
json::Value to_value(const T& v);

template <wire::Record T>
json::Value record_value(const T& v) {
  using Info = json::RecordInfo<T>;
  // A transparent record contributes its inner value directly, with no object around it.
  if constexpr (wire::is_transparent<T>()) {
    json::Value out;
    v.tesmir_visit([&](const auto& f) { out = to_value(f); });
    return out;
  } else {
    json::Object o;
    wire::all_fields(v, [&](auto idx, const auto& f) {
      o.set(std::string(Info::names[decltype(idx)::value]), to_value(f));
      return true;
    });
    return json::Value(std::move(o));
  }
}

// The order of the branches matters. bool also satisfies the unsigned integral test and would come
// out as a number if it were not caught first.
template <class T>
json::Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return json::Value(v);
  } else if constexpr (std::is_same_v<T, u128>) {
    const std::string digits = to_decimal(v);
    // Up to 18446744073709551615 the value stays an integer. From 18446744073709551616 on it
    // becomes a float whose double is approximate but whose literal holds every digit, and
    // write_doc emits that literal.
    if (v <= std::numeric_limits<std::uint64_t>::max()) return json::Value(static_cast<std::uint64_t>(v));
    return json::Value(json::Float{static_cast<double>(v), digits});
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return json::Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return json::Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::Value(v);
  } else if constexpr (std::is_same_v<T, AccountId> || std::is_same_v<T, TxId>) {
    return json_byte_array(v.bytes);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return json_byte_array(v);
  } else if constexpr (is_array_t<T>::value) {
    json::Array a;
    for (const auto& e : v) a.push_back(to_value(e));
    return json::Value(std::move(a));
  } else if constexpr (is_optional_t<T>::value) {
    return v ? to_value(*v) : json::Value();
  } else if constexpr (is_vector_t<T>::value) {
    json::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_value(e));
    return json::Value(std::move(a));
  } else if constexpr (wire::UnitEnum<T>) {
    return json::Value(std::string(wire::enum_name(v)));
  } else if constexpr (is_variant_t<T>::value) {
    return std::visit(
        [](const auto& alt) -> json::Value {
          using A = std::remove_cvref_t<decltype(alt)>;
          const std::string name(json::RecordInfo<A>::name);
          // A transparent alternative is excluded here because it has an inner value to show: one
          // named X that wraps 7 becomes {"X":7}, while an alternative without fields is just "X".
          if constexpr (!wire::is_transparent<A>() && wire::field_count<A>() == 0) {
            return json::Value(name);
          } else {
            json::Object o;
            o.set(name, record_value(alt));
            return json::Value(std::move(o));
          }
        },
        v);
  } else {
    // A field of an unsupported type stops the build here, so a new kind needs its own branch
    // above.
    static_assert(wire::Record<T>, "a loan offer field of a kind the JSON form does not know");
    return record_value(v);
  }
}

}  // namespace

json::Value loan_offer_to_json(const LoanOffer& offer) { return record_value(offer); }

// Keys appear in the order of the calls below, so moving a call changes the text. An absent
// description is still written, as null. A removal reads {"Remove":{"wallet":[...]}}.
std::string payer_update_json(const PayerUpdateAction& update) {
  std::string out;
  json::Writer w(out);
  auto wallet = [&](std::string_view key, const AccountId& id) {
    w.key(key);
    json::write(w, json_byte_array(id.bytes));
  };
  auto description = [&](const std::optional<std::string>& d) {
    w.key("description");
    if (d) w.string(*d);
    else w.null();
  };
  std::visit(
      [&](const auto& u) {
        using U = std::remove_cvref_t<decltype(u)>;
        w.ch('{');
        if constexpr (std::is_same_v<U, payer_update_action::Add>) {
          w.key("Add");
          w.ch('{');
          wallet("wallet", u.wallet);
          w.ch(',');
          description(u.description);
        } else if constexpr (std::is_same_v<U, payer_update_action::Remove>) {
          w.key("Remove");
          w.ch('{');
          wallet("wallet", u.wallet);
        } else {
          w.key("Replace");
          w.ch('{');
          wallet("old_wallet", u.old_wallet);
          w.ch(',');
          wallet("new_wallet", u.new_wallet);
          w.ch(',');
          description(u.description);
        }
        // The first brace closes the fields, the second the object that carries the action's name.
        w.ch('}');
        w.ch('}');
      },
      update);
  return out;
}

// ---------------------------------------------------------------------------------------
// The terms block

TesmirError loan_rules_refusal(std::string text) {
  return TesmirError::Other(state::store_message<state::StoreText::LoanRulesRefusal>(text));
}

namespace {

// Each payment is a positional pair, due date first and QV amount second. `pay_as` is held as a
// raw JSON value so that a refusal can quote whatever was sent.
struct TermsBlockV1 {
  std::vector<std::tuple<std::uint64_t, std::uint64_t>> payments;
  std::optional<std::uint32_t> default_after_days;
  std::optional<std::uint64_t> collateral_qv;
  std::optional<json::Value> pay_as;
  std::optional<std::string> note;
  TESMIR_FIELDS(TermsBlockV1, payments, default_after_days, collateral_qv, pay_as, note)
  TESMIR_JSON_DENY_UNKNOWN()
  TESMIR_JSON_DEFAULTS(default_after_days, collateral_qv, pay_as, note)
};

}  // namespace

Result<LoanTermsV1> parse_loan_terms_block(const LoanOffer& offer, std::uint64_t chain_time) {
  const bool scheduled = offer.maturity == MaturityMode::Scheduled;
  const std::string_view memo = offer.memo ? std::string_view(*offer.memo) : std::string_view{};
  // A memo without the header is ordinary text. That is fine for a Perpetual loan, which then has
  // empty terms, but a Scheduled loan has nowhere else to state its dates.
  if (!memo.starts_with(kLoanTermsHeader)) {
    if (!scheduled) return LoanTermsV1{};
    return fail(loan_rules_refusal(
        "a Scheduled loan must carry its payment dates (a `tesmir-loan-terms/v1` block in the memo); use "
        "`maturity: Perpetual` for a loan with no dates"));
  }
  // The limit counts bytes, header included, and is applied before decoding so that an oversized
  // block is never parsed.
  if (memo.size() > kLoanTermsMaxMemo)
    return fail(loan_rules_refusal(fmt::format("the terms block is {} bytes; at most {}", memo.size(), kLoanTermsMaxMemo)));
  auto block = json::decode<TermsBlockV1>(memo.substr(kLoanTermsHeader.size()));
  if (!block) return fail(loan_rules_refusal(fmt::format("the terms block does not parse ({})", block.error().to_string())));
  // Leaving `pay_as` out and giving exactly "QV" are both accepted; "qv" is not. The value is
  // checked only and does not reach the returned terms.
  if (block->pay_as && !(block->pay_as->is_string() && block->pay_as->as_string() == "QV"))
    return fail(loan_rules_refusal(fmt::format(
        "pay_as {}: an on-chain loan (41-57) is repaid in QV only; the chain enforces a QV count and prices nothing, so "
        "a dollar obligation is never put on this instrument",
        loan_document_text(*block->pay_as))));
  if (block->collateral_qv && *block->collateral_qv == 0)
    return fail(loan_rules_refusal("collateral_qv of zero: omit it for an unsecured loan"));

  LoanTermsV1 out;
  out.collateral_qv = block->collateral_qv;
  // A Perpetual offer may still use the block to state collateral, but anything tied to dates is
  // refused instead of being dropped silently.
  if (!scheduled) {
    if (!block->payments.empty())
      return fail(loan_rules_refusal(fmt::format("a Perpetual loan has no payment dates, but the terms block carries {}",
                                                 block->payments.size())));
    if (block->default_after_days)
      return fail(loan_rules_refusal("default_after_days needs payment dates; a Perpetual loan has none"));
    return out;
  }
  const std::size_t n = block->payments.size();
  if (n < 1 || n > kLoanTermsMaxPayments)
    return fail(loan_rules_refusal(fmt::format("a schedule has 1..={} payments, not {}", kLoanTermsMaxPayments, n)));
  if (block->default_after_days && *block->default_after_days > kLoanTermsMaxDefaultDays)
    return fail(loan_rules_refusal(
        fmt::format("default_after_days is at most {}, not {}", kLoanTermsMaxDefaultDays, *block->default_after_days)));
  u128 total = 0;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [due_at, amount_qv] = block->payments[i];
    const std::size_t number = i + 1;
    if (amount_qv == 0) return fail(loan_rules_refusal(fmt::format("payment {} is zero QV", number)));
    // Only the first date is compared with the chain clock. Later dates must rise strictly, so
    // they are after the clock too, and two payments can never share a date.
    if (i == 0 && due_at <= chain_time)
      return fail(loan_rules_refusal("the first payment date is not after the chain clock"));
    if (i > 0 && due_at <= previous)
      return fail(loan_rules_refusal(fmt::format("payment {} is not after the one before it", number)));
    if (due_at > kLoanLatestDate)
      return fail(loan_rules_refusal(fmt::format("payment {} is dated after {}", number, kLoanLatestDate)));
    previous = due_at;
    // Widening to 128 bits comes before the scaling, since an amount above 18,446,744,073,709 QV
    // times 1,000,000 would not fit in 64 bits.
    auto sum = checked_add(total, u128{amount_qv} * 1'000'000);
    if (!sum) return fail(loan_rules_refusal("the payments overflow"));
    total = *sum;
    out.payments.push_back(ScheduledPayment{due_at, amount_qv});
  }
  // The match must be exact to the velkin: a principal of 3,000,000 needs payments adding up to 3
  // QV, such as 1 and 2. A principal that is not a multiple of 1,000,000 cannot be scheduled,
  // because payments are whole QV.
  if (total != u128{offer.principal_velkins})
    return fail(loan_rules_refusal(fmt::format("the payments add up to {} velkins, the principal is {}",
                                               to_decimal(total), offer.principal_velkins)));
  out.default_after_days = block->default_after_days;
  return out;
}

// ---------------------------------------------------------------------------------------
// The rules record

std::string loan_rules_v1_text(const LoanRulesV1& rules) { return json::encode(rules); }

std::expected<LoanRulesV1, std::string> decode_loan_rules_v1(std::string_view text) {
  auto r = json::decode<LoanRulesV1>(text);
  // A failed decode returns the codec's message as plain text, leaving the caller to choose the
  // error it becomes.
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace tesmir::records

// Provides the definitions that TESMIR_JSON_EXTERN promises to other sources. It sits outside the
// namespace, hence the fully qualified name.
TESMIR_JSON_INSTANTIATE(::tesmir::records::LoanRulesV1)
