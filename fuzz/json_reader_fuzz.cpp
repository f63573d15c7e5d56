// Hostile text through every reading path of the JSON layer: the generic document reader,
// the typed record readings (object and array forms, variants, wide integers) and the
// writer on whatever was read. Nothing may crash, recurse without bound or allocate more
// than the input justifies; what reads must write back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <map>
#include <set>

#include "core/json/json.hpp"
#include "core/types.hpp"
#include "json_fuzz_record.hpp"

namespace {

using namespace tesmir;
using namespace tesmir::fuzz;

bool has_float(const json::Value& v) {
  if (v.is_float()) return true;
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (has_float(e)) return true;
  }
  if (v.is_object()) {
    for (const auto& m : v.as_object())
      if (has_float(m.second)) return true;
  }
  return false;
}

template <class T>
void round_trip(std::string_view text) {
  auto v = json::decode<T>(text);
  if (!v) {
    (void)v.error().to_string();
    return;
  }
  for (auto order : {json::Order::Declared, json::Order::Sorted}) {
    const std::string again = json::encode(*v, order);
    auto back = json::decode<T>(again);
    if (!back) std::abort();
    if constexpr (std::is_same_v<T, FuzzRecord>) {
      if (has_float(v->extra)) continue;
    }
    if (!(*back == *v)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = json::parse(text)) {
    const std::string canon = json::to_string(*doc, json::Order::Sorted);
    auto again = json::parse(canon);
    if (!again) std::abort();
    // The float reading is the fast one stored texts were always read with, not the
    // correctly rounded one, so only float-free documents must reproduce their bytes.
    if (!has_float(*doc) && json::to_string(*again, json::Order::Sorted) != canon) std::abort();
    // The typed readings of a parsed document.
    if (auto rec = json::from_value<FuzzRecord>(*doc)) {
      auto back = json::decode<FuzzRecord>(json::encode(*rec));
      // Floats inside `extra` may read back as a neighbouring double.
      if (!back || (!has_float(rec->extra) && !(*back == *rec))) std::abort();
    }
    (void)json::from_value<std::vector<FuzzChoice>>(*doc);
  } else {
    (void)doc.error().to_string();
  }

  round_trip<FuzzRecord>(text);
  round_trip<std::vector<FuzzChoice>>(text);
  round_trip<u128>(text);
  round_trip<std::string>(text);
  return 0;
}
