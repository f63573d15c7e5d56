// Requests to every method the program registers, through the real frame: built from each
// registered row's parameter list (by position or by name, each value of any JSON kind),
// then mutated, or a hostile body as it is. Every answer must be JSON: a single request's
// answer an object with "jsonrpc" "2.0", the request's own id and exactly one of "result"
// and "error" (with an integer code); a batch's an array of such objects or one error.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/json/json.hpp"
#include "core/utf8.hpp"
#include "rpc/context.hpp"
#include "rpc/envelope.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"

namespace {

using namespace tesmir;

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
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

std::string json_text(std::string_view s) { return json::encode(std::string(s)); }

bool is_utf8(std::string_view s) {
  return utf8::is_valid(utf8::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// One JSON value of a kind the input picks, shaped to reach past the first checks now and
// then (hexadecimal of id length, Base58-looking text, the token).
std::string value(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 2 ? 6 : 9)) {
    case 0: return "null";
    case 1: return in.ConsumeBool() ? "true" : "false";
    case 2: return std::to_string(in.ConsumeIntegral<std::uint64_t>());
    case 3: return std::to_string(in.ConsumeIntegral<std::int64_t>());
    case 4: return json_text(in.ConsumeRandomLengthString(96));
    case 5: {
      std::string hex;
      const std::size_t n = in.ConsumeBool() ? 64 : in.ConsumeIntegralInRange<std::size_t>(0, 130);
      for (std::size_t i = 0; i < n; ++i) hex.push_back("0123456789abcdef"[in.ConsumeIntegralInRange<int>(0, 15)]);
      return json_text(hex);
    }
    case 6: return in.ConsumeBool() ? R"("t")" : "1.5e3";
    case 7: {
      std::string a = "[";
      for (int i = 0, n = in.ConsumeIntegralInRange<int>(0, 3); i < n; ++i) a += (i ? "," : "") + value(in, depth + 1);
      return a + "]";
    }
    default: {
      std::string o = "{";
      for (int i = 0, n = in.ConsumeIntegralInRange<int>(0, 3); i < n; ++i)
        o += std::string(i ? "," : "") + json_text(in.ConsumeBool() ? "auth_token" : in.ConsumeRandomLengthString(12)) +
             ":" + value(in, depth + 1);
      return o + "}";
    }
  }
}

std::string request(FuzzedDataProvider& in, const std::vector<const rpc::MethodRow*>& rows, std::string& id) {
  const rpc::MethodRow& row = *rows[in.ConsumeIntegralInRange<std::size_t>(0, rows.size() - 1)];
  const auto specs = rpc::row_params(row).value_or(std::vector<rpc::ParamSpec>{});
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: id = std::to_string(in.ConsumeIntegral<std::uint32_t>()); break;
    case 1: id = json_text(in.ConsumeRandomLengthString(16)); break;
    default: id = "null"; break;
  }
  std::string params;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {  // by position, possibly short or long
      params = "[";
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, specs.size() + 1);
      for (std::size_t i = 0; i < n; ++i) params += (i ? "," : "") + value(in);
      params += "]";
      break;
    }
    case 1: {  // by name, each under its own or its lowerCamelCase spelling, some left out
      params = "{";
      bool first = true;
      for (const auto& p : specs) {
        if (in.ConsumeIntegralInRange<int>(0, 4) == 0) continue;
        params += std::string(first ? "" : ",") + json_text(in.ConsumeBool() ? p.name : p.alias) + ":" + value(in);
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

// An answer object of the envelope: "jsonrpc" "2.0", an id, exactly one of result/error.
bool envelope(const json::Value& v, const std::string* id) {
  if (!v.is_object()) return false;
  const json::Value* version = v.find("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") return false;
  const json::Value* got = v.find("id");
  if (!got) return false;
  if (id && json::encode(*got) != json::encode(json::parse(*id).value())) return false;
  const json::Value* result = v.find("result");
  const json::Value* error = v.find("error");
  if ((result != nullptr) == (error != nullptr)) return false;
  if (error) {
    const json::Value* c = error->is_object() ? error->find("code") : nullptr;
    if (!c || !(c->is_i64() || c->is_u64())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  FuzzedDataProvider in(data, size);
  const auto& server = in.ConsumeBool() ? w.guarded : w.open;
  const int mode = in.ConsumeIntegralInRange<int>(0, 3);
  std::string body, id;
  bool single = false;
  if (mode == 0) {
    body = in.ConsumeRemainingBytesAsString();
  } else if (mode == 3) {
    body = "[";
    for (int i = 0, n = in.ConsumeIntegralInRange<int>(1, 6); i < n; ++i) {
      std::string item_id;
      body += (i ? "," : "") + request(in, w.rows, item_id);
    }
    body += "]";
  } else {
    body = request(in, w.rows, id);
    single = mode == 1 && is_utf8(body);
    // Mode 2 mutates the built request: bytes overwritten at places the input picks.
    if (mode == 2)
      for (int i = 0, n = in.ConsumeIntegralInRange<int>(1, 4); i < n && !body.empty(); ++i)
        body[in.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1)] = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
  }

  const auto answer = rpc::handle_body_blocking(w.registry, server, body);
  if (!answer) return 0;  // notifications only
  auto parsed = json::parse(*answer);
  if (!parsed || !is_utf8(*answer)) std::abort();  // an answer is always JSON
  if (parsed->is_array()) {
    for (const auto& item : parsed->as_array())
      if (!envelope(item, nullptr)) std::abort();
  } else if (!envelope(*parsed, single ? &id : nullptr)) {
    std::abort();
  }
  return 0;
}
