/*
 * Carries the descriptive fields of a time lock into one compact JSON text and back.
 * from_time_lock gathers them from the action, to_stored_string writes the present ones in a fixed
 * order, and parse reads such a text into the same structure. The JSON writer adds no commas or
 * braces of its own, so the helpers here place them. On the way back, missing and null members
 * count as absent at the top level, while a member of the wrong type makes the whole parse fail.
 */
#include "core/lock_metadata.hpp"

#include <limits>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace tesmir {

namespace {

void write_bytes(json::Writer& w, std::span<const std::uint8_t> bytes) {
  w.ch('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) w.ch(',');
    w.u64(bytes[i]);
  }
  w.ch(']');
}

// Ids inside the tranche block are arrays of their 32 byte values, not hex.
void write_tranche(json::Writer& w, const TrancheInfo& t) {
  w.ch('{');
  w.key("parent_obligation_id");
  write_bytes(w, t.parent_obligation_id.as_bytes());
  w.ch(',');
  w.key("tranche_number");
  w.u64(t.tranche_number);
  w.ch(',');
  w.key("tranche_total");
  w.u64(t.tranche_total);
  w.ch(',');
  w.key("claim_type");
  w.string(wire::enum_name(t.claim_type));
  w.ch(',');
  w.key("claim_on_collateral");
  // Written as null when absent, unlike the optional members elsewhere, which are left out.
  // tranche_of reads null and a missing member alike.
  if (t.claim_on_collateral) write_bytes(w, t.claim_on_collateral->as_bytes());
  else w.null();
  w.ch('}');
}

// Writes `"name":value` for each present member, with a comma before every member but the
// first one of the object.
class MemberWriter {
 public:
  MemberWriter(json::Writer& w, bool first) : w_(w), first_(first) {}
  // The callback must write exactly one value to the same writer; the comma and the name are
  // already out when it runs.
  template <class F>
  void member(std::string_view name, F&& write_value) {
    if (!first_) w_.ch(',');
    first_ = false;
    w_.key(name);
    write_value();
  }
  template <class T, class F>
  void optional(std::string_view name, const std::optional<T>& v, F&& write_value) {
    // Absent means no output at all, not even a comma. A present but empty string is still
    // written, as "".
    if (v) member(name, [&] { write_value(*v); });
  }

 private:
  json::Writer& w_;
  bool first_;
};

void write_reserved(json::Writer& w, const ReservedConditionV0& r) {
  w.ch('{');
  MemberWriter m(w, true);
  auto str = [&](const std::string& s) { w.string(s); };
  auto num = [&](std::uint64_t n) { w.u64(n); };
  m.optional("condition_type", r.condition_type, str);
  m.optional("oracle_pair", r.oracle_pair, str);
  m.optional("oracle_trigger_threshold_bp", r.oracle_trigger_threshold_bp, num);
  m.optional("oracle_trigger_direction", r.oracle_trigger_direction, str);
  m.optional("min_attestors_bp", r.min_attestors_bp, num);
  m.optional("required_hedge_ids", r.required_hedge_ids, [&](const std::vector<std::string>& ids) {
    w.ch('[');
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) w.ch(',');
      w.string(ids[i]);
    }
    w.ch(']');
  });
  m.optional("linked_instrument_id", r.linked_instrument_id, str);
  w.ch('}');
}

}  // namespace

// An optional holding an empty string or list counts as present. A new field must be added here,
// or from_time_lock drops the block when that field alone is set.
bool ReservedConditionV0::all_absent() const {
  return !condition_type && !oracle_pair && !oracle_trigger_threshold_bp && !oracle_trigger_direction &&
         !min_attestors_bp && !required_hedge_ids && !linked_instrument_id;
}

// The version is not looked at, since it alone is nothing to store. A field missing from this test
// would be lost when it is the only one set.
bool LockMetadataV1::is_empty() const {
  return !beneficiary_description && !beneficiary_package && !terms_visibility && !grantor_intent && !risk_level &&
         !investment_exclusions && !grantor_axiom_consent_hash && !tranche_info && !reserved && !user;
}

// The calls below fix the member order and so the stored bytes. With v 1 and only risk_level 3
// set, the text is {"v":1,"risk_level":3}; with nothing set there is no text, not {}.
std::optional<std::string> LockMetadataV1::to_stored_string() const {
  if (is_empty()) return std::nullopt;
  std::string out;
  json::Writer w(out);
  w.ch('{');
  MemberWriter m(w, true);
  auto str = [&](const std::string& s) { w.string(s); };
  m.member("v", [&] { w.u64(v); });
  m.optional("beneficiary_description", beneficiary_description, str);
  m.optional("beneficiary_package", beneficiary_package, [&](const Bytes& b) { write_bytes(w, b); });
  m.optional("terms_visibility", terms_visibility, [&](TermsVisibility t) { w.string(wire::enum_name(t)); });
  m.optional("grantor_intent", grantor_intent, str);
  m.optional("risk_level", risk_level, [&](std::uint32_t r) { w.u64(r); });
  m.optional("investment_exclusions", investment_exclusions, str);
  m.optional("grantor_axiom_consent_hash", grantor_axiom_consent_hash, str);
  m.optional("tranche_info", tranche_info, [&](const TrancheInfo& t) { write_tranche(w, t); });
  m.optional("reserved", reserved, [&](const ReservedConditionV0& r) { write_reserved(w, r); });
  m.optional("user", user, str);
  w.ch('}');
  return out;
}

LockMetadataV1 LockMetadataV1::from_time_lock(const TimeLockCreate& a) {
  LockMetadataV1 m;
  m.beneficiary_description = a.beneficiary_description;
  m.beneficiary_package = a.beneficiary_package;
  m.terms_visibility = a.terms_visibility;
  m.grantor_intent = a.grantor_intent;
  m.risk_level = a.risk_level;
  m.investment_exclusions = a.investment_exclusions;
  m.grantor_axiom_consent_hash = a.grantor_axiom_consent_hash;
  m.tranche_info = a.tranche_info;
  // Filled by position, so the values must follow the member order of ReservedConditionV0; two
  // swapped strings would still compile.
  ReservedConditionV0 r{a.condition_type,   a.oracle_pair,        a.oracle_trigger_threshold_bp,
                        a.oracle_trigger_direction, a.min_attestors_bp, a.required_hedge_ids,
                        a.linked_instrument_id};
  if (!r.all_absent()) m.reserved = std::move(r);
  // The action's own text is kept as one string and never parsed: any JSON in it is stored with
  // its quotes escaped.
  m.user = a.lock_metadata;
  return m;
}

// ---------------------------------------------------------------------------------------
// Reading back (display only)

namespace {

// Reads members of one object and remembers only the first mismatch, so callers can read on and
// test `bad` once at the end. It refers to the object, so the parsed document must outlive it.
struct Fields {
  const json::Object& obj;
  std::optional<std::string> bad;  // the first member of the wrong type

  const json::Value* get(std::string_view name) {
    const json::Value* v = obj.find(name);
    return v && !v->is_null() ? v : nullptr;
  }
  void wrong(std::string_view name) {
    if (!bad) bad = std::string(name);
  }
  void text(std::string_view name, std::optional<std::string>& out) {
    if (const auto* v = get(name)) {
      if (v->is_string()) out = v->as_string();
      else wrong(name);
    }
  }
  template <class I>
  void number(std::string_view name, std::optional<I>& out) {
    if (const auto* v = get(name)) {
      // The range is checked before the cast: for a 32-bit field 4294967296 is reported as wrong
      // instead of wrapping to 0.
      if (v->is_u64() && v->as_u64() <= std::numeric_limits<I>::max()) out = static_cast<I>(v->as_u64());
      else wrong(name);
    }
  }
};

// An `exact` of 0 accepts every length, including an empty array. One element that is not an
// integer from 0 to 255 rejects the whole array.
std::optional<Bytes> bytes_from_array(const json::Value& v, std::size_t exact = 0) {
  if (!v.is_array()) return std::nullopt;
  Bytes out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    if (!e.is_u64() || e.as_u64() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(e.as_u64()));
  }
  if (exact && out.size() != exact) return std::nullopt;
  return out;
}

// The position of the name becomes the enumerator, so the names must be in enumerator order,
// counted from 0.
template <class E>
std::optional<E> enum_of(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  constexpr auto names = wire::enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == v.as_string()) return static_cast<E>(i);
  return std::nullopt;
}

std::optional<TxId> id_of(const json::Value& v) {
  auto b = bytes_from_array(v, 32);
  if (!b) return std::nullopt;
  TxId id;
  std::copy(b->begin(), b->end(), id.bytes.begin());
  return id;
}

// A missing member keeps the default of TrancheInfo, but one bad member rejects the whole block.
// Null counts as bad here, except for claim_on_collateral.
std::optional<TrancheInfo> tranche_of(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  TrancheInfo t;
  if (const auto* p = o.find("parent_obligation_id")) {
    auto id = id_of(*p);
    if (!id) return std::nullopt;
    t.parent_obligation_id = *id;
  }
  auto u32_of = [&](std::string_view name, std::uint32_t& out) {
    const auto* x = o.find(name);
    if (!x) return true;
    if (!x->is_u64() || x->as_u64() > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(x->as_u64());
    return true;
  };
  if (!u32_of("tranche_number", t.tranche_number) || !u32_of("tranche_total", t.tranche_total)) return std::nullopt;
  if (const auto* c = o.find("claim_type")) {
    auto ct = enum_of<ClaimType>(*c);
    if (!ct) return std::nullopt;
    t.claim_type = *ct;
  }
  if (const auto* c = o.find("claim_on_collateral"); c && !c->is_null()) {
    auto id = id_of(*c);
    if (!id) return std::nullopt;
    t.claim_on_collateral = *id;
  }
  return t;
}

}  // namespace

// The error names the first mismatch in the order of the reads below, not in the order of the
// text. Members not asked for are ignored.
Result<LockMetadataV1> LockMetadataV1::parse(std::string_view stored) {
  auto doc = json::parse(stored);
  if (!doc) return fail(TesmirError::from_json(doc.error()));
  if (!doc->is_object()) return fail(TesmirError::Serialization("lock metadata is not a JSON object"));
  Fields f{doc->as_object(), std::nullopt};
  LockMetadataV1 m;
  std::optional<std::uint32_t> version;
  f.number("v", version);
  m.v = version.value_or(LOCK_METADATA_VERSION);
  f.text("beneficiary_description", m.beneficiary_description);
  // Null was already filtered out by get, so an empty result from the converter can only mean a
  // wrong value.
  if (const auto* p = f.get("beneficiary_package")) {
    m.beneficiary_package = bytes_from_array(*p);
    if (!m.beneficiary_package) f.wrong("beneficiary_package");
  }
  if (const auto* t = f.get("terms_visibility")) {
    m.terms_visibility = enum_of<TermsVisibility>(*t);
    if (!m.terms_visibility) f.wrong("terms_visibility");
  }
  f.text("grantor_intent", m.grantor_intent);
  f.number("risk_level", m.risk_level);
  f.text("investment_exclusions", m.investment_exclusions);
  f.text("grantor_axiom_consent_hash", m.grantor_axiom_consent_hash);
  if (const auto* t = f.get("tranche_info")) {
    m.tranche_info = tranche_of(*t);
    if (!m.tranche_info) f.wrong("tranche_info");
  }
  if (const auto* r = f.get("reserved")) {
    if (!r->is_object()) {
      f.wrong("reserved");
    } else {
      // A separate reader keeps the inner name, so a bad oracle_pair is reported as
      // reserved.oracle_pair.
      Fields rf{r->as_object(), std::nullopt};
      ReservedConditionV0 res;
      rf.text("condition_type", res.condition_type);
      rf.text("oracle_pair", res.oracle_pair);
      rf.number("oracle_trigger_threshold_bp", res.oracle_trigger_threshold_bp);
      rf.text("oracle_trigger_direction", res.oracle_trigger_direction);
      rf.number("min_attestors_bp", res.min_attestors_bp);
      if (const auto* ids = rf.get("required_hedge_ids")) {
        std::vector<std::string> out;
        bool ok = ids->is_array();
        if (ok)
          for (const auto& e : ids->as_array()) {
            if (!e.is_string()) {
              ok = false;
              break;
            }
            out.push_back(e.as_string());
          }
        if (ok) res.required_hedge_ids = std::move(out);
        else rf.wrong("required_hedge_ids");
      }
      rf.text("linked_instrument_id", res.linked_instrument_id);
      if (rf.bad) f.wrong("reserved." + *rf.bad);
      // Set even when no member was found: an empty reserved object reads as present, and is_empty
      // is then false.
      m.reserved = std::move(res);
    }
  }
  f.text("user", m.user);
  if (f.bad) return fail(TesmirError::Serialization("lock metadata member `" + *f.bad + "` has the wrong type"));
  return m;
}

}  // namespace tesmir
