// Requests to every method the program registers, through the real frame: built from each
// registered row's parameter list (by position or by name, each value of any JSON kind),
// then mutated, or a hostile body as it is. Every answer must be JSON: a single request's
// answer an object with "jsonrpc" "2.0", the request's own id and exactly one of "result"
// and "error" (with an integer code); a batch's an array of such objects in the order of its
// requests, or one error for the whole batch. No body may cost more heap at its peak than
// the server reserves for its text.
//
// Built with libFuzzer in the clang tree when asked (TESMIR_FUZZ_RPC), and always in the
// test tree with the replay driver of tests/support.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/json/json.hpp"
#include "core/transaction.hpp"
#include "core/utf8.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/envelope.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "support/fuzz_input.hpp"
#include "support/heap_meter.hpp"

TESMIR_DEFINE_HEAP_METER()

namespace {

using namespace tesmir;
using test::FuzzInput;

// The heap a call may hold whatever its size: the envelope, the decoded parameters of a
// small call, the store's read of one record.
constexpr std::size_t kFixedHeap = 1024 * 1024;

struct World {
  std::filesystem::path dir;
  std::shared_ptr<state::StateDb> db;
  std::shared_ptr<rpc::RpcServer> open, guarded;
  rpc::MethodRegistry registry = rpc::build_registry();
  std::vector<const rpc::MethodRow*> rows;

  World() {
    char tmpl[] = "/tmp/rpc-frame-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    auto opened = state::StateDb::open(dir / "db");
    if (!opened) std::abort();
    db = std::shared_ptr<state::StateDb>(std::move(*opened));
    for (auto* s : {&open, &guarded}) {
      *s = std::make_shared<rpc::RpcServer>();
      (*s)->db = db;
      (*s)->data_dir = dir;
      (*s)->comms_policy = rpc::CommsPolicy{dir / "comms_policy.json", {"governance"}};
      (*s)->tx_pipeline = [](Transaction) { return true; };
    }
    guarded->auth_token = "t";
    if (!registry.faults().empty()) std::abort();
    for (const auto& r : rpc::method_rows())
      if (registry.find(r.name) != nullptr) rows.push_back(&r);
    if (rows.empty()) std::abort();
  }
  ~World() {
    open.reset();
    guarded.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World* g_world = nullptr;

World& world() {
  if (g_world == nullptr) {
    g_world = new World();
    // The store is closed and its directory removed when the run ends normally; a run that
    // ends on a fault leaves them for a look.
    std::atexit([] {
      delete g_world;
      g_world = nullptr;
    });
  }
  return *g_world;
}

std::string json_text(std::string_view s) { return json::encode(std::string(s)); }

bool is_utf8(std::string_view s) {
  return utf8::is_valid(utf8::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A text from the input; mostly UTF-8 (a byte past ASCII stands for one of a few characters
// of two to four bytes), so that the requests around it get past the body's UTF-8 check,
// and now and then the raw bytes.
std::string some_text(FuzzInput& in, std::size_t max_len) {
  if (in.in_range<int>(0, 7) == 0) return in.text(max_len);
  std::string out;
  for (unsigned char c : in.text(max_len)) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else out += (c & 3) == 0 ? "\xc3\xa9" : (c & 3) == 1 ? "\xe2\x82\xac" : (c & 3) == 2 ? "\xf0\x9f\x98\x80" : "\xef\xbf\xbf";
  }
  return out;
}

// One JSON value of a kind the input picks, shaped to reach past the first checks now and
// then (hexadecimal of id length, Base58-looking text, the token).
std::string value(FuzzInput& in, int depth = 0) {
  switch (in.in_range<int>(0, depth > 2 ? 6 : 9)) {
    case 0: return "null";
    case 1: return in.boolean() ? "true" : "false";
    case 2: return std::to_string(in.integral<std::uint64_t>());
    case 3: return std::to_string(in.integral<std::int64_t>());
    case 4: return json_text(some_text(in, 96));
    case 5: {
      std::string hex;
      const std::size_t n = in.boolean() ? 64 : in.in_range<std::size_t>(0, 130);
      for (std::size_t i = 0; i < n; ++i) hex.push_back("0123456789abcdef"[in.in_range<int>(0, 15)]);
      return json_text(hex);
    }
    case 6: return in.boolean() ? R"("t")" : "1.5e3";
    case 7: {
      std::string a = "[";
      for (int i = 0, n = in.in_range<int>(0, 3); i < n; ++i) a += (i ? "," : "") + value(in, depth + 1);
      return a + "]";
    }
    default: {
      std::string o = "{";
      for (int i = 0, n = in.in_range<int>(0, 3); i < n; ++i)
        o += std::string(i ? "," : "") + json_text(in.boolean() ? "auth_token" : some_text(in, 12)) + ":" +
             value(in, depth + 1);
      return o + "}";
    }
  }
}

// One request to a registered row, with its id as JSON text in `id`.
std::string request(FuzzInput& in, const std::vector<const rpc::MethodRow*>& rows, std::string& id) {
  const rpc::MethodRow& row = *rows[in.in_range<std::size_t>(0, rows.size() - 1)];
  const auto specs = rpc::row_params(row).value_or(std::vector<rpc::ParamSpec>{});
  switch (in.in_range<int>(0, 2)) {
    case 0: id = std::to_string(in.integral<std::uint32_t>()); break;
    case 1: id = json_text(some_text(in, 16)); break;
    default: id = "null"; break;
  }
  std::string params;
  switch (in.in_range<int>(0, 3)) {
    case 0: {  // by position, possibly short or long
      params = "[";
      const std::size_t n = in.in_range<std::size_t>(0, specs.size() + 1);
      for (std::size_t i = 0; i < n; ++i) params += (i ? "," : "") + value(in);
      params += "]";
      break;
    }
    case 1: {  // by name, each under its own or its lowerCamelCase spelling, some left out
      params = "{";
      bool first = true;
      for (const auto& p : specs) {
        if (in.in_range<int>(0, 4) == 0) continue;
        params += std::string(first ? "" : ",") + json_text(in.boolean() ? p.name : p.alias) + ":" + value(in);
        first = false;
      }
      params += "}";
      break;
    }
    case 2: params = value(in); break;
    default: break;  // no params member
  }
  std::string out = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":)" + json_text(row.name);
  if (!params.empty()) out += R"(,"params":)" + params;
  return out + "}";
}

// An answer object of the envelope: "jsonrpc" "2.0", an id (the given one when there is
// one), exactly one of result/error.
bool envelope(const json::Value& v, const std::string* id) {
  if (!v.is_object()) return false;
  const json::Value* version = v.find("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") return false;
  const json::Value* got = v.find("id");
  if (!got) return false;
  if (id) {
    auto want = json::parse(*id);
    if (!want || json::to_string(*got) != json::to_string(*want)) return false;
  }
  const json::Value* result = v.find("result");
  const json::Value* error = v.find("error");
  if ((result != nullptr) == (error != nullptr)) return false;
  if (error) {
    const json::Value* c = error->is_object() ? error->find("code") : nullptr;
    if (!c || !(c->is_i64() || c->is_u64())) return false;
  }
  return true;
}

// Says what was wrong, with the body and its answer, and ends the run.
[[noreturn]] void fault(const char* what, const std::string& body, const std::optional<std::string>& answer) {
  std::fprintf(stderr, "frame fault: %s\nbody (%zu bytes): %.2000s\nanswer: %.2000s\n", what, body.size(), body.c_str(),
               answer ? answer->c_str() : "(none)");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  FuzzInput in(data, size);
  const auto& server = in.boolean() ? w.guarded : w.open;
  const int mode = in.in_range<int>(0, 3);
  std::string body;
  // The ids of the requests built whole, in order; a body that is not UTF-8 is refused as
  // a whole, so its ids are not echoed.
  std::vector<std::string> ids;
  if (mode == 0) {
    body = in.rest();
  } else if (mode == 3) {
    body = "[";
    for (int i = 0, n = in.in_range<int>(1, 6); i < n; ++i) {
      body += i ? "," : "";
      body += request(in, w.rows, ids.emplace_back());
    }
    body += "]";
  } else {
    body = request(in, w.rows, ids.emplace_back());
    // Mode 2 mutates the built request: bytes overwritten at places the input picks.
    if (mode == 2) {
      ids.clear();
      for (int i = 0, n = in.in_range<int>(1, 4); i < n && !body.empty(); ++i)
        body[in.in_range<std::size_t>(0, body.size() - 1)] = static_cast<char>(in.integral<std::uint8_t>());
    }
  }
  if (!is_utf8(body)) ids.clear();

  std::optional<std::string> answer;
  std::size_t peak = 0;
  {
    test::HeapMeter meter;
    answer = rpc::handle_body_blocking(w.registry, server, body);
    peak = meter.peak();
  }
  if (peak > kFixedHeap + rpc::kValueExpansion * body.size()) {
    std::fprintf(stderr, "peak heap %zu bytes\n", peak);
    fault("more heap than the decode budget allows", body, answer);
  }
  // Every request built whole has an id, so only a raw or mutated body may go unanswered.
  if (!answer) {
    if (!ids.empty()) fault("no answer", body, answer);
    return 0;
  }
  auto parsed = json::parse(*answer);
  if (!parsed || !is_utf8(*answer)) fault("the answer is not JSON", body, answer);
  if (parsed->is_array()) {
    const auto& items = parsed->as_array();
    if (mode == 3 && !ids.empty() && items.size() != ids.size()) fault("a batch answer per request", body, answer);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!envelope(items[i], mode == 3 && !ids.empty() ? &ids[i] : nullptr)) fault("a batch item's envelope", body, answer);
  } else if (!envelope(*parsed, mode == 1 && !ids.empty() ? &ids[0] : nullptr)) {
    fault("the envelope", body, answer);
  }
  return 0;
}
