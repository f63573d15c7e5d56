#include "core/json/value.hpp"

#include <algorithm>

namespace tesmir::json {

bool operator==(const Object& a, const Object& b) {
  if (a.members_.size() != b.members_.size()) return false;
  return std::equal(a.members_.begin(), a.members_.end(), b.members_.begin());
}

const Value* Object::find(std::string_view key) const {
  if (sorted_) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
    return it != members_.end() && it->first == key ? &it->second : nullptr;
  }
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Object::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value& Object::set(std::string key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  if (sorted_) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, [](const Member& m, const std::string& k) { return m.first < k; });
    return members_.emplace(it, std::move(key), std::move(v))->second;
  }
  return members_.emplace_back(std::move(key), std::move(v)).second;
}

void Object::push_back(std::string key, Value v) {
  if (sorted_ && !members_.empty() && !(members_.back().first < key)) sorted_ = false;
  members_.emplace_back(std::move(key), std::move(v));
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

void Object::sort_unique() {
  if (sorted_) return;
  // Sort positions by (name, position) so equal names stay in insertion order; of each
  // run of equal names the last one is kept.
  std::vector<std::size_t> order(members_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = members_[a].first.compare(members_[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<Member> out;
  out.reserve(members_.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && members_[order[k + 1]].first == members_[order[k]].first) continue;
    out.push_back(std::move(members_[order[k]]));
  }
  members_ = std::move(out);
  sorted_ = true;
}

std::optional<u128> Value::exact_u128() const {
  if (is_u64()) return u128{as_u64()};
  if (!is_float()) return std::nullopt;
  auto v = parse_decimal_u128(float_literal());
  if (!v || float_literal().front() == '+') return std::nullopt;
  return *v;
}

std::optional<i128> Value::exact_i128() const {
  if (is_u64()) return static_cast<i128>(as_u64());
  if (is_i64()) return static_cast<i128>(as_i64());
  if (!is_float() || float_literal().empty()) return std::nullopt;
  // "-0" reads as a float too.
  auto v = parse_decimal_i128(float_literal());
  if (!v || float_literal().front() == '+') return std::nullopt;
  return *v;
}

Found Value::found() const {
  switch (type()) {
    case Type::Null: return Found::of(Found::Kind::Null);
    case Type::Bool: return Found::boolean(as_bool());
    case Type::UInt: return Found::unsigned_int(as_u64());
    case Type::Int: return Found::signed_int(as_i64());
    case Type::Float: return Found::floating(as_f64());
    case Type::String: return Found::str(as_string());
    case Type::Array: return Found::of(Found::Kind::Seq);
    case Type::Object: return Found::of(Found::Kind::Map);
  }
  return Found{};
}

bool parse_value(Reader& r, Value& out) {
  const int c = r.parse_whitespace();
  switch (c) {
    case Reader::kEof: r.peek_error(Code::EofWhileParsingValue); return false;
    case 'n':
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      r.eat();
      if (!r.parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      r.eat();
      if (!r.parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      r.eat();
      std::string s;
      if (!r.parse_str(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      r.eat();
      Array arr;
      bool first = true;
      for (;;) {
        const auto step = r.next_element(first);
        if (step == Reader::Step::Fail) break;
        if (step == Reader::Step::End) break;
        if (!parse_value(r, arr.emplace_back())) break;
      }
      r.leave();
      r.end_seq();
      if (!r.ok()) return false;
      out = Value(std::move(arr));
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.eat();
      Object obj;
      bool first = true;
      std::string key;
      for (;;) {
        const auto step = r.next_key(first);
        if (step != Reader::Step::Item) break;
        r.eat();
        key.clear();
        if (!r.parse_str(key)) break;
        if (!r.parse_object_colon()) break;
        Value v;
        if (!parse_value(r, v)) break;
        obj.push_back(std::move(key), std::move(v));
        key = std::string();
      }
      r.leave();
      r.end_map();
      if (!r.ok()) return false;
      obj.sort_unique();
      out = Value(std::move(obj));
      return true;
    }
    default: {
      Number n;
      const std::size_t start = r.index();
      if (c == '-') {
        r.eat();
        if (!r.parse_integer(false, n)) return false;
      } else if (c >= '0' && c <= '9') {
        if (!r.parse_integer(true, n)) return false;
      } else {
        r.peek_error(Code::ExpectedSomeValue);
        return false;
      }
      switch (n.kind) {
        case Number::Kind::U64: out = Value(n.u); break;
        case Number::Kind::I64: out = Value(n.i); break;
        case Number::Kind::F64: out = Value(Float{n.f, std::string(r.consumed_since(start))}); break;
      }
      return true;
    }
  }
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (!parse_value(r, v) || !r.end()) return std::unexpected(r.take_error());
  return v;
}

void write(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: w.null(); return;
    case Value::Type::Bool: w.boolean(v.as_bool()); return;
    case Value::Type::UInt: w.u64(v.as_u64()); return;
    case Value::Type::Int: w.i64(v.as_i64()); return;
    case Value::Type::Float: w.f64(v.as_f64()); return;
    case Value::Type::String: w.string(v.as_string()); return;
    case Value::Type::Array: {
      w.ch('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) w.ch(',');
        first = false;
        write(w, e);
      }
      w.ch(']');
      return;
    }
    case Value::Type::Object: {
      const Object& o = v.as_object();
      w.ch('{');
      if (w.order() != Order::Declared && !o.sorted()) {
        // Sorted by reference: the members are not copied.
        std::vector<const Member*> ms;
        ms.reserve(o.size());
        for (const auto& m : o) ms.push_back(&m);
        // Members sit in one vector, so their addresses follow insertion order.
        std::sort(ms.begin(), ms.end(), [](const Member* a, const Member* b) {
          const int c = a->first.compare(b->first);
          return c != 0 ? c < 0 : a < b;
        });
        for (std::size_t i = 0; i < ms.size(); ++i) {
          if (i) w.ch(',');
          w.key(ms[i]->first);
          write(w, ms[i]->second);
        }
      } else {
        bool first = true;
        for (const auto& m : o) {
          if (!first) w.ch(',');
          first = false;
          w.key(m.first);
          write(w, m.second);
        }
      }
      w.ch('}');
      return;
    }
  }
}

std::string to_string(const Value& v, Order order) {
  std::string out;
  Writer w(out, order);
  write(w, v);
  return out;
}

}  // namespace tesmir::json
