#include "rpc/envelope.hpp"

#include "core/json/reader.hpp"
#include "core/utf8.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::rpc {

namespace {

bool blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::string_view trim_json_space(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The text of a JSON string (given with its quotes, its syntax already checked), or nothing
// when its escapes name no character (a lone surrogate). Without escapes it is the body's own
// bytes, whose UTF-8 the cursor checked.
std::optional<std::string_view> decode_text(std::string_view quoted, std::string& scratch) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner;
  json::Reader r(quoted);
  r.eat();
  scratch.clear();
  if (!r.parse_str(scratch)) return std::nullopt;
  return std::string_view(scratch);
}

enum class Member : std::uint8_t { Version, Id, Method, Params, Other };

Member member_of(std::string_view key) {
  if (key == "jsonrpc") return Member::Version;
  if (key == "id") return Member::Id;
  if (key == "method") return Member::Method;
  if (key == "params") return Member::Params;
  return Member::Other;
}

// Reads one request, a value of any kind, from `r` and consumes it whole; false on a syntax
// error (the text is no JSON). The reader itself only checks syntax: names and texts are
// decoded from their own slices, so one whose escapes name no character refuses the request
// and leaves the reader where the next value begins.
bool read_item(json::Reader& r, RequestItem& item) {
  item = RequestItem{};
  if (r.parse_whitespace() != '{') {
    if (!r.ignore_value()) return false;
    item.error = invalid_request();
    return true;
  }
  r.eat();
  bool first = true;
  bool have_version = false, have_id = false, have_method = false, have_params = false, bad = false;
  bool not_text = false;
  std::string scratch;
  auto once = [&](bool& seen) {
    if (seen) bad = true;
    seen = true;
  };
  for (;;) {
    const auto step = r.next_key(first);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    const std::size_t key_start = r.index();
    r.eat();
    if (!r.ignore_str()) return false;
    const std::string_view key_text = r.consumed_since(key_start);
    if (!r.parse_object_colon()) return false;
    const int c = r.parse_whitespace();
    const std::size_t value_start = r.index();
    if (!r.ignore_value()) return false;
    const std::string_view raw = trim_json_space(r.consumed_since(value_start));
    const auto key = decode_text(key_text, scratch);
    if (!key) {
      bad = true;
      continue;
    }
    switch (member_of(*key)) {
      case Member::Version: {
        once(have_version);
        const auto v = c == '"' ? decode_text(raw, scratch) : std::nullopt;
        if (!v || *v != "2.0") bad = true;
        break;
      }
      case Member::Id: {
        once(have_id);
        // Ids are null, a non-negative integer or a string, echoed as written. A string id
        // whose escapes name no character is no text, as a byte that is not UTF-8 is none,
        // and the answer could not be read back.
        const bool number = !raw.empty() && raw.find_first_not_of("0123456789") == std::string_view::npos &&
                            (raw.size() == 1 || raw.front() != '0') && raw.size() <= 20;
        if (c == '"') {
          if (decode_text(raw, scratch)) item.id_json = std::string(raw);
          else not_text = true;
        } else if (raw == "null" || number) {
          item.id_json = std::string(raw);
        } else {
          bad = true;
        }
        break;
      }
      case Member::Method: {
        once(have_method);
        const auto name = c == '"' ? decode_text(raw, scratch) : std::nullopt;
        if (!name) {
          bad = true;
        } else if (name->data() == scratch.data()) {  // decoded from its escapes, into the scratch
          item.escaped_method = std::make_shared<const std::string>(*name);
          item.method = *item.escaped_method;
        } else {
          item.method = *name;
        }
        break;
      }
      case Member::Params:
        once(have_params);
        if (raw != "null") item.params = raw;
        break;
      case Member::Other: break;
    }
  }
  r.eat();  // the closing brace
  item.notification = !have_id;
  if (not_text) {
    item.notification = false;
    item.error = parse_error();
  } else if (bad || !have_version || !have_method) {
    item.notification = false;
    item.error = invalid_request();
  }
  return true;
}

// Whether `text` is one well-formed JSON value and nothing else, checked without building
// anything.
bool well_formed(std::string_view text) {
  json::Reader r(text);
  return r.ignore_value() && r.end();
}

}  // namespace

BodyCursor::BodyCursor(std::string_view body) : reader_(body) {
  // Outside its strings a JSON text is ASCII, so a body that is not UTF-8 as a whole holds a
  // string that is not: it is no JSON, and nothing of it (an id above all) may be echoed.
  const utf8::Bytes bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (!utf8::is_valid(bytes)) {
    error_ = parse_error();
    return;
  }
  if (reader_.parse_whitespace() != '[') {
    // One request is read in the pass that checks the body's syntax: nothing of it runs
    // before the pass has ended.
    if (!read_item(reader_, single_) || !reader_.end()) error_ = parse_error();
    return;
  }
  // No call of a batch runs before the whole body is known to be JSON.
  if (!well_formed(body)) {
    error_ = parse_error();
    return;
  }
  batch_ = true;
  reader_.eat();
  // An empty batch is refused as a whole.
  json::Reader probe = reader_;
  bool first = true;
  if (probe.next_element(first) != json::Reader::Step::Item) error_ = invalid_request();
}

bool BodyCursor::next(RequestItem& item) {
  if (done_ || error_) return false;
  if (!batch_) {
    done_ = true;
    item = std::move(single_);
    return true;
  }
  if (reader_.next_element(first_) != json::Reader::Step::Item || !read_item(reader_, item)) {
    done_ = true;
    return false;
  }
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
