#include "rpc/envelope.hpp"

#include "core/json/reader.hpp"
#include "core/utf8.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::rpc {

namespace {

bool blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One request object, whose text is known to be well-formed JSON.
RequestItem parse_item(std::string_view text) {
  RequestItem item;
  json::Reader r(text);
  if (r.parse_whitespace() != '{') {
    item.error = invalid_request();
    return item;
  }
  r.eat();
  bool first = true;
  bool have_version = false, have_id = false, have_method = false, have_params = false, bad = false;
  bool not_text = false;
  for (;;) {
    const auto step = r.next_key(first);
    if (step != json::Reader::Step::Item) break;
    r.eat();
    std::string key;
    if (!r.parse_str(key) || !r.parse_object_colon()) {
      bad = true;
      break;
    }
    r.parse_whitespace();
    const std::size_t value_start = r.index();
    const int c = r.peek();
    auto once = [&](bool& seen) {
      if (seen) bad = true;
      seen = true;
    };
    if (key == "jsonrpc") {
      once(have_version);
      std::string v;
      if (c != '"') bad = true;
      else {
        r.eat();
        if (!r.parse_str(v) || v != "2.0") bad = true;
      }
      if (c != '"' && !r.ignore_value()) bad = true;
    } else if (key == "id") {
      once(have_id);
      if (!r.ignore_value()) {
        bad = true;
        break;
      }
      const std::string_view raw = trim(r.consumed_since(value_start));
      // Ids are null, a non-negative integer or a string, echoed as written. Skipping a
      // string checks its escapes' form only, so a string id is decoded once: one whose
      // escapes name no character (a lone surrogate) is no text, as a byte that is not
      // UTF-8 is none, and the answer could not be read back.
      const bool number = !raw.empty() && raw.find_first_not_of("0123456789") == std::string_view::npos &&
                          (raw.size() == 1 || raw.front() != '0') && raw.size() <= 20;
      if (c == '"') {
        json::Reader id(raw);
        id.eat();
        std::string_view text;
        if (id.parse_str_ref(text)) item.id_json = std::string(raw);
        else not_text = true;
      } else if (raw == "null" || number) {
        item.id_json = std::string(raw);
      } else {
        bad = true;
      }
    } else if (key == "method") {
      once(have_method);
      if (c != '"') {
        bad = true;
        if (!r.ignore_value()) break;
      } else {
        r.eat();
        std::string_view name;
        if (!r.parse_str_ref(name)) {
          bad = true;
          break;
        }
        item.method = std::string(name);
      }
    } else if (key == "params") {
      once(have_params);
      if (!r.ignore_value()) {
        bad = true;
        break;
      }
      const std::string_view raw = trim(r.consumed_since(value_start));
      if (raw != "null") item.params = raw;
    } else {
      if (!r.ignore_value()) {
        bad = true;
        break;
      }
    }
  }
  item.notification = !have_id;
  if (not_text) {
    item.notification = false;
    item.error = parse_error();
  } else if (bad || !have_version || !have_method) {
    item.notification = false;
    item.error = invalid_request();
  }
  return item;
}

// Whether `text` is one well-formed JSON value and nothing else, checked without building
// anything.
bool well_formed(std::string_view text) {
  json::Reader r(text);
  return r.ignore_value() && r.end();
}

}  // namespace

BodyCursor::BodyCursor(std::string_view body) : body_(body), reader_(body) {
  // Outside its strings a JSON text is ASCII, so a body that is not UTF-8 as a whole holds a
  // string that is not: it is no JSON, and nothing of it (an id above all) may be echoed.
  const utf8::Bytes bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (!utf8::is_valid(bytes) || !well_formed(body)) {
    error_ = parse_error();
    return;
  }
  if (reader_.parse_whitespace() == '[') {
    batch_ = true;
    reader_.eat();
    // An empty batch is refused as a whole.
    json::Reader probe = reader_;
    bool first = true;
    if (probe.next_element(first) != json::Reader::Step::Item) error_ = invalid_request();
  }
}

bool BodyCursor::next(RequestItem& item) {
  if (done_ || error_) return false;
  if (!batch_) {
    done_ = true;
    item = parse_item(body_);
    return true;
  }
  if (reader_.next_element(first_) != json::Reader::Step::Item) {
    done_ = true;
    return false;
  }
  const std::size_t start = reader_.index();
  if (!reader_.ignore_value()) {
    done_ = true;
    return false;
  }
  item = parse_item(reader_.consumed_since(start));
  return true;
}

bool BatchJoiner::count(std::size_t answer_bytes) {
  if (overflow_) return false;
  counted_ += answer_bytes + 1;
  if (out_.size() + counted_ + 1 > limit_) {
    overflow_ = true;
    out_ = std::string();
    return false;
  }
  return true;
}

bool BatchJoiner::add(const std::string& answer) {
  if (overflow_) return false;
  // The closing bracket must fit too, beside what notifications were counted for.
  if (out_.size() + counted_ + (any_ ? 1 : 0) + answer.size() + 1 > limit_) {
    overflow_ = true;
    out_ = std::string();
    return false;
  }
  if (any_) out_.push_back(',');
  out_ += answer;
  any_ = true;
  return true;
}

std::optional<std::string> BatchJoiner::finish() {
  if (overflow_) return error_response("null", batch_too_large()).text;
  if (!any_) return std::nullopt;
  out_.push_back(']');
  return std::move(out_);
}

std::optional<std::string> handle_body_blocking(const MethodRegistry& registry, std::shared_ptr<const RpcServer> server,
                                                std::string_view body) {
  BodyCursor cursor(body);
  if (cursor.error()) return error_response("null", *cursor.error()).text;
  BatchJoiner joiner;
  RequestItem item;
  std::optional<std::string> single;
  while (cursor.next(item)) {
    std::string text;
    if (item.error) {
      text = error_response(item.id_json, *item.error).text;
    } else if (const RegisteredMethod* m = registry.find(item.method)) {
      text = call_blocking(server, *m, item.id_json, item.params).text;
    } else {
      text = error_response(item.id_json, method_not_found()).text;
    }
    if (!cursor.batch()) {
      if (!item.notification) single = std::move(text);
    } else if (!(item.notification ? joiner.count(text.size()) : joiner.add(text))) {
      break;
    }
  }
  if (!cursor.batch()) return single;
  return joiner.finish();
}

}  // namespace tesmir::rpc
