/*
 * An append ties together three writes: the namespace's counter in the meta tree, the JSON record
 * under its id, and an index row keyed by storage time. A failure between them leaves the earlier
 * ones for the caller's bracket to undo. Reads fetch one record or count keys by walking a
 * namespace's prefix, which is exact only because each entry point first refuses a namespace
 * containing ':'.
 */
#include "state/stores/child_chain.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
using ChildRecords = JournaledStore<TreeSpec<Tree::child_records, JsonCodec<records::ChildChainRecordEntry>>>;

Result<void> check_namespace(std::string_view ns) {
  if (ns.find(':') == std::string_view::npos) return {};
  return fail(TesmirError::Other(ErrorText(fmt::format(
      "child-chain namespace `{}` contains ':'; its keys would reach the records of another namespace", ns))));
}

// Only the namespace must be free of ':'. The id comes last and may contain it: "child:a:b:c" can
// only be record "b:c" of namespace "a".
std::string record_key(std::string_view ns, std::string_view id) { return fmt::format("child:{}:{}", ns, id); }
}  // namespace

Result<void> append_child_record(StateDb& db, const records::ChildChainRecordEntry& entry) {
  if (auto c = check_namespace(entry.name_space); !c) return c;
  const std::string seq_key = fmt::format("child_seq:{}", entry.name_space);
  auto raw = db.get_meta(seq_key);
  if (!raw) return fail(raw.error());
  // Numbering starts at 1; a stored counter of 7 makes this record number 8.
  std::uint64_t next = 1;
  // A counter of any other length is not one this store wrote: it counts as absent.
  if (*raw && (*raw)->size() == 8) {
    const std::uint64_t n = read_be64(**raw);
    // Adding one to the largest value would wrap to 0 and issue old numbers again, so the append
    // fails before anything is written.
    if (n == UINT64_MAX)
      return fail(TesmirError::Storage(
          ErrorText(fmt::format("child-chain sequence space exhausted for namespace {}", entry.name_space))));
    next = n + 1;
  }
  if (auto w = db.put_meta(seq_key, be64_bytes(next)); !w) return w;

  // The issued number goes into this copy only. The caller's entry is unchanged and nothing is
  // returned, so the number is learnt by reading the record back.
  records::ChildChainRecordEntry stored = entry;
  stored.sequence = next;
  if (auto w = ChildRecords::put(db, bytes_of(record_key(entry.name_space, entry.record_id)), stored); !w) return w;

  const std::string idx_key = fmt::format("child_idx:{}:{}:{}", entry.name_space, entry.stored_at, entry.record_id);
  return db.journaled_put(Tree::child_index, bytes_of(idx_key), bytes_of(entry.record_id));
}

Result<std::optional<records::ChildChainRecordEntry>> get_child_record(const StateDb& db, std::string_view name_space,
                                                                       std::string_view record_id) {
  if (auto c = check_namespace(name_space); !c) return fail(c.error());
  return ChildRecords::get(db, bytes_of(record_key(name_space, record_id)));
}

Result<std::uint64_t> scan_child_records(const StateDb& db, std::string_view name_space) {
  if (auto c = check_namespace(name_space); !c) return fail(c.error());
  // The closing ':' keeps the records of namespace "ab" out of the count for "a". The walk visits
  // each record, so its cost grows with the namespace.
  const std::string prefix = fmt::format("child:{}:", name_space);
  std::uint64_t n = 0;
  auto r = db.scan_prefix(Tree::child_records, bytes_of(prefix), [&](ByteView, ByteView) {
    ++n;
    return true;
  });
  if (!r) return fail(r.error());
  return n;
}

Result<std::uint64_t> scan_child_index(const StateDb& db, std::string_view name_space, std::uint64_t since) {
  if (auto c = check_namespace(name_space); !c) return fail(c.error());
  const std::string prefix = fmt::format("child_idx:{}:", name_space);
  // A row stored exactly at `since` continues this text with ':' and so sorts after it and is
  // counted. With `since` 200, rows at 200 and 250 count and one at 199 does not.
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
    // The size test comes first because std::equal would read past the end of a key shorter than
    // the prefix.
    if (k.size() < prefix_v.size() || !std::equal(prefix_v.begin(), prefix_v.end(), k.begin())) return false;
    ++n;
    return true;
  });
  // Reaching the prefix's end also stops the walk, without an error, so `bad` is what tells the
  // two stops apart; unchecked, the count so far would pass as complete.
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(r.error());
  return n;
}

}  // namespace tesmir::state
