/*
 * Reads, counts and matures queued changes to the governable sets, which are stored as JSON under
 * meta keys. The sweep loads the whole queue, then keeps, drops or applies each operation in queue
 * order. An applied operation rewrites its set at once, while the queue itself is rewritten once,
 * after the loop. Both go through the strict readers, so stored bytes that do not decode stop the
 * sweep with an error before they can be overwritten.
 */
#include "state/families/governance/sets.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/anchor_entry_codec.hpp"
#include "core/json/codec.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/log.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/governance/scheduled.hpp"

namespace tesmir::engine {

using governable_sets::AnchorAllowlistEntry;

namespace {

constexpr Timestamp kNever = std::numeric_limits<Timestamp>::max();

// The queue element's maturity: a missing, non-integer or out-of-range time never matures.
Timestamp op_activation(const json::Value& op) {
  if (!op.is_object()) return kNever;
  return activation_member(op).value_or(kNever);
}

// A missing member and one that is not a string both read as empty text, so callers cannot tell
// the two apart.
std::string string_member(const json::Value& op, std::string_view key) {
  const json::Value* v = op.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The match is exact, so "Add" gives nullopt. The count then skips such an operation, and the
// sweep drops it once it is due.
std::optional<governable_sets::SetOp> op_of(const json::Value& op) {
  const std::string label = string_member(op, "op");
  if (label == "add") return governable_sets::SetOp::Add;
  if (label == "remove") return governable_sets::SetOp::Remove;
  return std::nullopt;
}

std::string_view op_label(governable_sets::SetOp op) { return op == governable_sets::SetOp::Add ? "add" : "remove"; }

}  // namespace

TesmirError undecodable_for_writer(std::string_view key, std::string_view why) {
  return TesmirError::Storage(ErrorText(fmt::format(
      "`{}` is present but does not decode ({}); refusing to write over entries that could not be read", key, why)));
}

// Fails either on bytes that are not JSON or on JSON that is not a list of entries. The error
// carries no key; the strict reader adds it.
json::Result<std::vector<AnchorAllowlistEntry>> parse_anchor_allowlist(std::span<const std::uint8_t> bytes) {
  auto v = json::decode<json::Value>(bytes);
  if (!v) return std::unexpected(v.error());
  return json::from_value<std::vector<AnchorAllowlistEntry>>(*v);
}

// An absent key gives nullopt, while a stored empty array gives an empty array.
Result<std::optional<json::Array>> read_json_array_strict(const state::StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<json::Array>{};
  auto v = json::decode<json::Array>(*raw);
  if (!v) return fail(undecodable_for_writer(key, v.error().to_string()));
  return std::optional<json::Array>(std::move(*v));
}

// An absent key reads as an empty set, so the first addition can create the stored value.
Result<std::vector<AnchorAllowlistEntry>> read_anchor_allowlist_strict(const state::StateDb& db,
                                                                       std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::vector<AnchorAllowlistEntry>{};
  auto v = parse_anchor_allowlist(*raw);
  if (!v) return fail(undecodable_for_writer(key, v.error().to_string()));
  return std::move(*v);
}

std::string encode_anchor_allowlist(const std::vector<AnchorAllowlistEntry>& entries) { return json::encode(entries); }

json::Value pending_set_op(std::string_view set, governable_sets::SetOp op, const AnchorAllowlistEntry& entry,
                           Timestamp activation_time) {
  // The members are set in byte order of their names, here and in the outer object; a new member
  // must go in at its sorted place to keep the form canonical.
  json::Object e;
  e.set("asset", json::Value(crypto::hex_encode(entry.asset)));
  e.set("binding_scheme", json::Value(std::uint64_t{entry.binding_scheme}));
  e.set("chain_id", json::Value(std::uint64_t{entry.chain_id}));
  e.set("network", json::Value(std::uint64_t{entry.network}));
  json::Object o;
  o.set("activation_time", json::Value(activation_time));
  o.set("entry", json::Value(std::move(e)));
  o.set("op", json::Value(op_label(op)));
  o.set("set", json::Value(set));
  return json::Value(std::move(o));
}

// Looks only at the set name, the label and the G1 rule. An addition whose time is still ahead
// counts too, and so does one whose entry would not decode.
Result<std::size_t> pending_set_additions(const state::StateDb& db, const json::Array& queue, std::string_view set,
                                          Timestamp now) {
  std::size_t n = 0;
  for (const json::Value& op : queue) {
    if (string_member(op, "set") != set || op_of(op) != governable_sets::SetOp::Add) continue;
    if (TESMIR_TRY(g1_allows_delayed_write(db, op, now))) ++n;
  }
  return n;
}

Result<void> sweep_governable_set_ops(const SweepHandle& sweep, Timestamp activation_at, Timestamp now) {
  const state::StateDb& db = sweep.view();
  auto queue = TESMIR_TRY(read_json_array_strict(db, kPendingSetKey));
  if (!queue) return {};
  json::Array retained;
  bool consumed = false;
  for (const json::Value& op : *queue) {
    bool due = activation_at >= op_activation(op);
    // The G1 rule is asked only about operations already due. One that it refuses stays queued and
    // is tried again by a later sweep.
    if (due) due = TESMIR_TRY(g1_allows_delayed_write(db, op, now));
    if (!due) {
      retained.push_back(op);
      continue;
    }
    // Set before the checks below, so a dropped operation leaves the queue just as an applied one
    // does.
    consumed = true;
    const std::string set_name = string_member(op, "set");
    const auto kind = op_of(op);
    const governable_sets::GovernableSet* set = governable_sets::find_set(set_name);
    if (!set || !kind) {
      logger::warn("{}governance: matured set op dropped — set no longer governable or record malformed set={}",
                   kLogTarget, set_name);
      continue;
    }
    if (*kind == governable_sets::SetOp::Remove && set->change_policy == governable_sets::ChangePolicy::AppendOnly) {
      logger::warn("{}governance: matured set op dropped — the set is append-only set={} op={}", kLogTarget, set_name,
                   op_label(*kind));
      continue;
    }
    const json::Value* raw_entry = op.find("entry");
    // A missing entry becomes an error value, so it takes the same drop path as one that does not
    // decode.
    auto entry = raw_entry ? governable_sets::read_anchor_entry(*raw_entry)
                           : std::expected<AnchorAllowlistEntry, std::string>(std::unexpected(std::string()));
    if (!entry) {
      logger::warn("{}governance: matured set op dropped — queued entry does not decode as an AnchorAllowlistEntry "
                   "set={} op={}",
                   kLogTarget, set_name, op_label(*kind));
      continue;
    }
    // Read again for each operation, because an earlier one in this pass may have rewritten the
    // same set.
    auto contents = TESMIR_TRY(read_anchor_allowlist_strict(db, set->meta_key));
    if (*kind == governable_sets::SetOp::Add) {
      if (std::find(contents.begin(), contents.end(), *entry) != contents.end()) {
        logger::warn("{}governance: matured set add dropped — entry already present set={} chain_id={}", kLogTarget,
                     set_name, entry->chain_id);
        continue;
      }
      // With a ceiling of 4, a set of 3 entries takes one more and a set of 4 drops the addition.
      if (contents.size() >= set->max_entries) {
        logger::warn("{}governance: matured set add dropped — set is at its sealed ceiling set={} max={}", kLogTarget,
                     set_name, set->max_entries);
        continue;
      }
      contents.push_back(*entry);
    } else {
      std::erase(contents, *entry);
    }
    // The set is written before the queue, so a later error returns with the operation still
    // queued; the caller's bracket has to undo both together.
    TESMIR_TRY(sweep.put_meta_now(set->meta_key, text_bytes(encode_anchor_allowlist(contents))));
    logger::info("{}governance: governable set change activated set={} op={} chain_id={} network={} entries={}",
                 kLogTarget, set_name, op_label(*kind), entry->chain_id, entry->network, contents.size());
  }
  // When nothing left the queue, its stored bytes are not touched.
  if (!consumed) return {};
  if (retained.empty()) return sweep.remove_meta_now(kPendingSetKey);
  return sweep.put_meta_now(kPendingSetKey, text_bytes(json::to_string(json::Value(std::move(retained)))));
}

}  // namespace tesmir::engine
