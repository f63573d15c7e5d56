// The child-chain reads over `child_records`, `child_index` and the approved namespace list.
// The index key "child_idx:{namespace}:{stored_at}:{record id}" carries the time in unpadded
// decimal, so the index is in time order only among times of one digit count: the listing walks
// the keys' byte order from its start and reads a time as a number only to end there, and the
// figures read every time as a number.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/registry_signals.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/records/child_chains/child_chain_record.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::rpc {

using state::ByteView;

namespace {

using body_helpers::text_of;
using body_helpers::bytes_of;

// The store files no record under a namespace holding ':' (its keys would be another
// namespace's), so such a namespace holds nothing.
bool files_nothing(std::string_view name_space) { return name_space.find(':') != std::string_view::npos; }

std::string index_prefix(std::string_view name_space) { return fmt::format("child_idx:{}:", name_space); }

TesmirError index_key_not_utf8(ByteView key) {
  return TesmirError::Storage(ErrorText(fmt::format(
      "`child_index` holds a key that is not UTF-8 (invalid at byte {} of {}); refusing rather than substituting the "
      "empty string and reporting a truncated or fabricated answer as if the scan had completed",
      state::stores::utf8_valid_prefix(key), key.size())));
}

// A time as the index writes it: decimal digits without a sign or a leading zero ("0" alone
// for zero), within 64 bits. Any other text is not a time.
std::optional<std::uint64_t> index_time(std::string_view t) {
  if (t.empty() || t.front() == '+' || (t.size() > 1 && t.front() == '0')) return std::nullopt;
  return key_number(t);
}


// The rest of an index key after its namespace prefix, split into the time text and the
// record id (which keeps any further ':'); none for a key without the second separator.
std::optional<std::pair<std::string_view, std::string_view>> split_index_rest(std::string_view rest) {
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair(rest.substr(0, colon), rest.substr(colon + 1));
}

RpcChildRecord child_record_view(records::ChildChainRecordEntry&& e) {
  RpcChildRecord r;
  r.name_space = std::move(e.name_space);
  r.record_id = std::move(e.record_id);
  r.payload = std::move(e.payload);
  r.payload_hash.bytes = e.payload_hash;
  r.dag_vertex_id = std::move(e.dag_vertex_id);
  r.stored_at = e.stored_at;
  r.previous_record_id = std::move(e.previous_record_id);
  return r;
}

// The approved list: empty when it is absent or is not a JSON array; a failed read is the
// caller's error.
Result<json::Array> approved_list(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(engine::kApprovedNamespaces));
  if (!raw) return json::Array{};
  auto v = json::parse(text_of(*raw));
  if (!v || !v->is_array()) return json::Array{};
  return std::move(v->as_array());
}

using body_helpers::text_or_empty;
std::uint64_t count_member(const json::Value& e, std::string_view key, std::uint64_t fallback) {
  const json::Value* v = e.find(key);
  return v && v->is_u64() ? v->as_u64() : fallback;
}

}  // namespace

ReadResult<std::optional<RpcChildRecord>> get_child_record(const state::StateDb& db, std::string_view name_space,
                                                           std::string_view record_id) {
  if (files_nothing(name_space)) return std::optional<RpcChildRecord>{};
  auto entry = state::get_child_record(db, name_space, record_id);
  if (!entry) return std::unexpected(read_internal(entry.error()));
  if (!*entry) return std::optional<RpcChildRecord>{};
  return std::optional<RpcChildRecord>(child_record_view(std::move(**entry)));
}

ReadResult<std::vector<RpcChildRecord>> get_child_records(const state::StateDb& db, std::string_view name_space,
                                                          std::uint64_t from, std::uint64_t to, std::uint64_t limit,
                                                          std::size_t answer_limit) {
  const std::uint64_t cap = std::min(limit, kChildRecordsCap);
  std::vector<RpcChildRecord> out;
  if (files_nothing(name_space)) return out;
  const std::string prefix = index_prefix(name_space);
  std::optional<TesmirError> bad;
  bool too_big = false;
  AnswerBudget budget(answer_limit);
  // One walk in the keys' byte order from the decimal text of `from`, ending at the first
  // time past `to`: the times are unpadded, so the walk lists a window of text, not of time
  // (from 5 it meets "50" and "9" but never "100"), and every key it reads is one it lists
  // or one that ends it, whatever digit counts the index holds.
  const std::string start = prefix + std::to_string(from);
  auto walked = db.scan_from(state::Tree::child_index, bytes_of(start), [&](ByteView k, ByteView) {
    // A key that is not text is a damaged index wherever the walk meets it: passing over it
    // would answer a truncated listing as a complete one.
    if (state::stores::utf8_valid_prefix(k) != k.size()) {
      bad = index_key_not_utf8(k);
      return false;
    }
    const std::string_view key = text_of(k);
    if (!key.starts_with(prefix)) return false;
    const auto parts = split_index_rest(key.substr(prefix.size()));
    if (!parts) return true;
    // A time part that is not a number neither ends the walk nor hides its record.
    if (const auto t = key_number(parts->first); t && *t > to) return false;
    auto entry = state::get_child_record(db, name_space, parts->second);
    if (!entry) {
      bad = std::move(entry.error());
      return false;
    }
    if (!*entry) return true;  // an index entry whose record is gone lists nothing
    out.push_back(child_record_view(std::move(**entry)));
    if (!budget.charge(out.back())) {
      too_big = true;
      return false;
    }
    // Checked after the append, so a limit of 0 lists the first record, as a limit of 1.
    return out.size() < cap;
  });
  if (!walked && !bad) bad = std::move(walked.error());
  if (bad) return std::unexpected(read_internal(*bad));
  if (too_big) return std::unexpected(budget.refusal());
  return out;
}

ReadResult<std::vector<RpcChildNamespace>> get_child_namespaces(const state::StateDb& db, std::size_t answer_limit) {
  auto list = approved_list(db);
  if (!list) return std::unexpected(read_internal(list.error()));
  std::vector<RpcChildNamespace> out;
  out.reserve(list->size());
  AnswerBudget budget(answer_limit);
  for (const json::Value& e : *list) {
    RpcChildNamespace n;
    n.name_space = text_or_empty(e, "namespace");
    n.display_name = text_or_empty(e, "display_name");
    n.description = text_or_empty(e, "description");
    n.status = text_or_empty(e, "status");
    n.approved_at = count_member(e, "approved_at", 0);
    if (!files_nothing(n.name_space)) {
      auto count = state::scan_child_records(db, n.name_space);
      if (!count) return std::unexpected(read_internal(count.error()));
      n.record_count = *count;
    }
    if (!budget.charge(n)) return std::unexpected(budget.refusal());
    out.push_back(std::move(n));
  }
  return out;
}

ReadResult<RpcChildChainStats> get_child_chain_stats(const state::StateDb& db, const Clock& clock,
                                                     std::string_view name_space) {
  RpcChildChainStats s;
  s.name_space = std::string(name_space);
  if (!files_nothing(name_space)) {
    auto total = state::scan_child_records(db, name_space);
    if (!total) return std::unexpected(read_internal(total.error()));
    s.total_records = *total;

    const std::int64_t now = clock.unix_seconds().value_or(0);
    const std::uint64_t day_start = now > 0 ? static_cast<std::uint64_t>(now) / 86'400 * 86'400 : 0;
    // One walk gives the three figures, each time read as a number: the index is in time
    // order only within one digit count, so neither today's first key nor the oldest and
    // newest times can be found by the keys' byte order.
    const std::string prefix = index_prefix(name_space);
    std::optional<TesmirError> bad;
    std::optional<std::uint64_t> oldest, newest;
    auto walked = db.scan_prefix(state::Tree::child_index, bytes_of(prefix), [&](ByteView k, ByteView) {
      if (state::stores::utf8_valid_prefix(k) != k.size()) {
        bad = index_key_not_utf8(k);
        return false;
      }
      std::string_view rest = text_of(k).substr(prefix.size());
      const std::size_t colon = rest.find(':');
      const auto t = index_time(colon == std::string_view::npos ? rest : rest.substr(0, colon));
      if (!t) return true;
      if (*t >= day_start) ++s.records_today;
      oldest = std::min(oldest.value_or(*t), *t);
      newest = std::max(newest.value_or(*t), *t);
      return true;
    });
    if (bad) return std::unexpected(read_internal(*bad));
    if (!walked) return std::unexpected(read_internal(walked.error()));
    s.oldest_record_timestamp = oldest.value_or(0);
    s.newest_record_timestamp = newest.value_or(0);
  }

  auto list = approved_list(db);
  if (!list) return std::unexpected(read_internal(list.error()));
  s.daily_limit = kDefaultDailyRecords;
  for (const json::Value& e : *list) {
    const json::Value* n = e.find("namespace");
    if (!n || !n->is_string() || n->as_string() != name_space) continue;
    s.daily_limit = count_member(e, "max_records_per_day", kDefaultDailyRecords);
    break;
  }
  s.daily_remaining = s.records_today <= s.daily_limit ? s.daily_limit - s.records_today : 0;
  return s;
}

}  // namespace tesmir::rpc
