#include "state/stores/child_chains/child_chain.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/records/child_chains/child_chain_record_json.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::JournaledStore;
using stores::JsonCodec;
using stores::TreeSpec;
using stores::be64_bytes;
using stores::bytes_of;
using stores::read_be64;
using stores::utf8_valid_prefix;
using ChildRecords = JournaledStore<TreeSpec<Tree::child_records, JsonCodec<records::ChildChainRecordEntry>>>;

Result<void> check_namespace(std::string_view ns) {
  if (ns.find(':') == std::string_view::npos) return {};
  return fail(TesmirError::Other(ErrorText(fmt::format(
      "child-chain namespace `{}` contains ':'; its keys would reach the records of another namespace", ns))));
}

std::string record_key(std::string_view ns, std::string_view id) { return fmt::format("child:{}:{}", ns, id); }

constexpr std::uint64_t kDay = 86'400;

// "child_day:{namespace}:" then the day number, 8 bytes big-endian, so a namespace's days
// sort in order. The rows share `child_index` with the index rows and sort before all of them
// ("child_d" < "child_i"), so no walk of a namespace's index rows meets them.
constexpr std::string_view kDayCountPrefix = "child_day:";
Bytes day_count_key(std::string_view ns, std::uint64_t day) {
  Bytes k;
  k.reserve(kDayCountPrefix.size() + ns.size() + 9);
  for (char c : kDayCountPrefix) k.push_back(static_cast<std::uint8_t>(c));
  for (char c : ns) k.push_back(static_cast<std::uint8_t>(c));
  k.push_back(':');
  for (std::uint8_t b : be64_bytes(day)) k.push_back(b);
  return k;
}

Result<std::optional<std::uint64_t>> read_day_count(const StateDb& db, ByteView key) {
  auto raw = TESMIR_TRY(db.get(Tree::child_index, key));
  if (!raw) return std::optional<std::uint64_t>{};
  if (raw->size() != 8)
    return fail(TesmirError::Storage(ErrorText(fmt::format("child-chain day counter is {} bytes, not 8", raw->size()))));
  return std::optional<std::uint64_t>{read_be64(*raw)};
}
}  // namespace

Result<void> append_child_record(StateDb& db, const records::ChildChainRecordEntry& entry) {
  if (auto c = check_namespace(entry.name_space); !c) return c;
  const std::string seq_key = fmt::format("child_seq:{}", entry.name_space);
  auto raw = TESMIR_TRY(db.get_meta(seq_key));
  std::uint64_t next = 1;
  // A counter of any other length is not one this store wrote: it counts as absent.
  if (raw && raw->size() == 8) {
    const std::uint64_t n = read_be64(*raw);
    if (n == UINT64_MAX)
      return fail(TesmirError::Storage(
          ErrorText(fmt::format("child-chain sequence space exhausted for namespace {}", entry.name_space))));
    next = n + 1;
  }
  if (auto w = db.put_meta(seq_key, be64_bytes(next)); !w) return w;

  records::ChildChainRecordEntry stored = entry;
  stored.sequence = next;
  if (auto w = ChildRecords::put(db, bytes_of(record_key(entry.name_space, entry.record_id)), stored); !w) return w;

  const std::string idx_key = fmt::format("child_idx:{}:{}:{}", entry.name_space, entry.stored_at, entry.record_id);
  // A row rewritten under the same key is still one row.
  const bool new_row = !TESMIR_TRY(db.get(Tree::child_index, bytes_of(idx_key))).has_value();
  if (auto w = db.journaled_put(Tree::child_index, bytes_of(idx_key), bytes_of(entry.record_id)); !w) return w;
  if (!new_row) return {};
  const std::uint64_t day = entry.stored_at / kDay;
  const Bytes count_key = day_count_key(entry.name_space, day);
  auto count = TESMIR_TRY(read_day_count(db, count_key));
  // The first row of a day the counters have not seen is counted from the rows themselves.
  if (!count) {
    const std::string prefix = fmt::format("child_idx:{}:", entry.name_space);
    const std::string start = fmt::format("{}{}", prefix, day * kDay);
    const std::string end = fmt::format("{}{}", prefix, (day + 1) * kDay);
    std::uint64_t n = 0;
    TESMIR_TRY(db.scan_from(Tree::child_index, bytes_of(start), [&](ByteView k, ByteView) {
      if (std::string_view(reinterpret_cast<const char*>(k.data()), k.size()) >= end) return false;
      if (k.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), k.begin())) return false;
      ++n;
      return true;
    }));
    count = n;
  } else {
    count = *count + 1;
  }
  return db.journaled_put(Tree::child_index, count_key, be64_bytes(*count));
}

Result<std::optional<records::ChildChainRecordEntry>> get_child_record(const StateDb& db, std::string_view name_space,
                                                                       std::string_view record_id) {
  TESMIR_TRY(check_namespace(name_space));
  return ChildRecords::get(db, bytes_of(record_key(name_space, record_id)));
}

Result<std::uint64_t> scan_child_records(const StateDb& db, std::string_view name_space) {
  TESMIR_TRY(check_namespace(name_space));
  const std::string prefix = fmt::format("child:{}:", name_space);
  std::uint64_t n = 0;
  TESMIR_TRY(db.scan_prefix(Tree::child_records, bytes_of(prefix), [&](ByteView, ByteView) {
    ++n;
    return true;
  }));
  return n;
}

Result<std::uint64_t> scan_child_index(const StateDb& db, std::string_view name_space, std::uint64_t since) {
  TESMIR_TRY(check_namespace(name_space));
  const std::string prefix = fmt::format("child_idx:{}:", name_space);
  const std::string start = fmt::format("{}{}", prefix, since);
  const ByteView start_v = bytes_of(start);
  std::uint64_t n = 0;
  std::optional<TesmirError> bad;
  // The walk starts at the start key and ends at the first key outside the namespace's
  // prefix; every key it reads, that first outsider included, must be UTF-8. A namespace
  // free of ':' owns every key under its prefix.
  const ByteView prefix_v = bytes_of(prefix);
  auto r = db.scan_from(Tree::child_index, start_v, [&](ByteView k, ByteView) {
    if (const std::size_t valid = utf8_valid_prefix(k); valid != k.size()) {
      bad.emplace(TesmirError::Storage(ErrorText(fmt::format(
          "`child_index` holds a key that is not UTF-8 (invalid at byte {} of {}); refusing rather than substituting "
          "the empty string and reporting a truncated or fabricated answer as if the scan had completed",
          valid, k.size()))));
      return false;
    }
    if (k.size() < prefix_v.size() || !std::equal(prefix_v.begin(), prefix_v.end(), k.begin())) return false;
    ++n;
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(r.error());
  return n;
}

Result<std::uint64_t> count_child_index_since_day(const StateDb& db, std::string_view name_space,
                                                  std::uint64_t day_start) {
  TESMIR_TRY(check_namespace(name_space));
  const std::uint64_t day = day_start / kDay;
  const Bytes start = day_count_key(name_space, day);
  const std::size_t prefix_len = kDayCountPrefix.size() + name_space.size() + 1;
  std::uint64_t total = 0;
  bool today_kept = false;
  std::optional<TesmirError> bad;
  TESMIR_TRY(db.scan_from(Tree::child_index, start, [&](ByteView k, ByteView v) {
    if (k.size() != prefix_len + 8 || !std::equal(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(prefix_len),
                                                  k.begin()))
      return false;
    if (v.size() != 8) {
      bad.emplace(TesmirError::Storage(ErrorText(fmt::format("child-chain day counter is {} bytes, not 8", v.size()))));
      return false;
    }
    if (read_be64(k.subspan(prefix_len)) == day) today_kept = true;
    total += read_be64(v);
    return true;
  }));
  if (bad) return fail(std::move(*bad));
  if (today_kept) return total;
  // No counter for the day itself: the rows are the answer (a day with no rows is cheap).
  return scan_child_index(db, name_space, day_start);
}

}  // namespace tesmir::state
