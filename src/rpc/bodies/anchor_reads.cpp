// The bound anchors of an account and the anchor exit rules. The account index is walked in
// key order and each anchor is read as its row is reached, so the listing holds only the
// records it answers with, never the whole index; each anchor costs one record read and one
// lock read.
// An index row may outlive the record it names (another verb may remove the record first),
// so a record that is gone or is not JSON is passed over; a store that fails to answer is
// the call's answer.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/int128.hpp"
#include "core/json/json.hpp"
#include "core/reserved_slots.hpp"
#include "core/utf8.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/credit_forms.hpp"
#include "rpc/bodies/faucet_anchor_reads.hpp"
#include "rpc/records/amounts.hpp"
#include "rpc/records/anchor_exit.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine.hpp"
#include "state/families/bound_anchors/bound_anchors.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::rpc {

namespace {

using state::ByteView;

constexpr std::string_view kIndexPrefix = "anchor_by_account:";
constexpr std::string_view kRecordPrefix = "bound_anchor:";

constexpr std::uint64_t kDefaultRefundGraceSecs = reserved::bound_anchor_refund_grace_secs.default_value;
constexpr std::uint64_t kExitHorizonSecs = 6'311'390'400;  // 200 years of 365.2425 days

using body_helpers::text_of;
ByteView view_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A member of the wrong JSON type counts as absent.
std::optional<std::string> text_member(const json::Value& doc, std::string_view key) {
  const json::Value* m = doc.find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}
using body_helpers::text_or_empty;

// A non-negative integer, however wide; the caller keeps its low bits.
std::optional<u128> non_negative(const json::Value* m) {
  if (m == nullptr) return std::nullopt;
  return m->exact_u128();
}

// "+"? digits, within 128 bits; anything else is unusable.
std::optional<u128> deed_text(const json::Value& doc) {
  auto text = text_member(doc, "deed_velkins");
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  return parse_u128(t);
}

// The stored anchor, joined with its lock; nothing when the record is gone or not JSON.
ReadResult<std::optional<RpcBoundAnchor>> read_anchor(const state::StateDb& db, std::string_view anchor_id,
                                                      std::string_view account) {
  const std::string key = std::string(kRecordPrefix) + std::string(anchor_id);
  auto raw = db.get_meta(key);
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw) return std::optional<RpcBoundAnchor>{};
  auto parsed = json::parse(text_of(**raw));
  if (!parsed) return std::optional<RpcBoundAnchor>{};
  const json::Value& doc = *parsed;

  std::optional<records::TimeLockContract> lock;
  if (auto id = crypto::hex_decode_array<32>(anchor_id)) {
    auto got = state::get_timelock(db, engine::bound_anchor_lock_id(*id));
    if (!got) return std::unexpected(read_internal(got.error()));
    lock = std::move(*got);
  }

  RpcBoundAnchor a;
  a.promise_id = std::string(anchor_id);
  if (const json::Value* fb = doc.find("foreign_binding")) {
    if (auto chain = non_negative(fb->find("chain_id"))) a.chain_id = static_cast<std::uint32_t>(*chain);
    if (auto network = non_negative(fb->find("network"))) a.network = static_cast<std::uint8_t>(*network);
    a.asset = text_member(*fb, "binding");
  }
  const u128 amount = deed_text(doc).value_or(lock ? lock->amount : 0);
  a.amount_velkins = amount;
  a.amount_qv = whole_qv(amount);
  if (lock) a.maturity_ts = lock->unlock_at;
  a.status = text_or_empty(doc, "status");
  a.lock_status = text_or_empty(doc, "lock_status");
  a.release_kind = text_or_empty(doc, "release_kind");
  a.anchor_kind = text_or_empty(doc, "anchor_kind");
  a.release_currency = text_or_empty(doc, "release_currency");
  a.creator = text_or_empty(doc, "creator");
  a.beneficiary = text_or_empty(doc, "beneficiary");
  a.funder = text_member(doc, "funder");
  // The creator wins over the beneficiary; a record that is not an object names neither.
  a.role = a.creator == account ? "creator" : a.beneficiary == account ? "beneficiary" : "funder";
  if (const json::Value* at = doc.find("created_at"); at != nullptr && at->is_u64()) a.created_at = at->as_u64();
  if (lock) a.lock_id = crypto::hex_encode(lock->id.bytes);

  // The exit rules are judged against the lock that holds the deed: without it there is no
  // refund to show (no amount, no sender to return it to).
  if (lock) {
    if (auto exit = bound_anchor_exit_view(doc, &*lock)) {
      a.exit_rules = exit->kind;
      a.refund_at = exit->refund_at;
      a.refund_grace_secs = exit->refund_grace_secs;
      a.refund_to = exit->refund_to;
      a.refund_velkins = exit->refund_velkins;
      a.refund_escort_velkins = exit->escort_velkins;
      a.refunded_at = exit->refunded_at;
    }
  }
  return std::optional<RpcBoundAnchor>(std::move(a));
}

// Every anchor id of the index under `prefix`, in ascending key order (the index keys are
// unique, so no anchor comes twice); `visit` answers false to stop. Keys that are not UTF-8
// name no anchor.
template <class Visit>
ReadResult<void> walk_index(const state::StateDb& db, const std::string& prefix, Visit&& visit) {
  std::optional<RpcError> failed;
  auto scanned = db.scan_prefix(state::Tree::meta, view_of(prefix), [&](ByteView key, ByteView) {
    if (!utf8::is_valid(key)) return true;
    auto more = visit(text_of(key).substr(prefix.size()));
    if (!more) failed = std::move(more.error());
    return more && *more;
  });
  if (!scanned) return std::unexpected(read_internal(scanned.error()));
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

ReadResult<std::vector<RpcBoundAnchor>> list_bound_anchors_by_account(const state::StateDb& db,
                                                                      std::string_view account, AnchorListForm form,
                                                                      std::size_t answer_limit) {
  const std::string prefix = fmt::format("{}{}:", kIndexPrefix, account);
  BoundedAnswer<RpcBoundAnchor> out(answer_limit);
  TESMIR_TRY(walk_index(db, prefix, [&](std::string_view anchor_id) -> ReadResult<bool> {
    auto anchor = TESMIR_TRY(read_anchor(db, anchor_id, account));
    if (!anchor) return true;
    if (form == AnchorListForm::WithoutExitRules) anchor->clear_exit_members();
    return out.keep(std::move(*anchor));
  }));
  return std::move(out).take();
}

ReadResult<std::vector<RpcBoundAnchor>> get_anchors_by_wallet(const state::StateDb& db, std::string_view account_id,
                                                              AnchorListForm form, std::size_t answer_limit) {
  const AccountId account = TESMIR_TRY(parse_wallet(account_id, "invalid account id: "));
  // The index is keyed by the canonical text, so every spelling that decodes finds the rows.
  auto anchors = TESMIR_TRY(list_bound_anchors_by_account(db, account.to_b58(), form, answer_limit));
  std::stable_sort(anchors.begin(), anchors.end(),
                   [](const RpcBoundAnchor& a, const RpcBoundAnchor& b) { return a.created_at > b.created_at; });
  return anchors;
}

ReadResult<RpcAnchorExitRules> get_bound_anchor_exit_rules(const FaucetAnchorDeps& d) {
  if (d.engine == nullptr) return std::unexpected(internal_error("this node serves no engine read handle"));
  const state::StateDb& db = d.engine->db();
  RpcAnchorExitRules r;
  auto clock = db.get_meta("chain_time_high_water");
  if (!clock) return std::unexpected(read_internal(clock.error()));
  // Only the 8-byte form is a chain time; any other width is read as no chain time.
  if (*clock && (*clock)->size() == 8) {
    std::uint64_t v = 0;
    for (std::uint8_t byte : **clock) v = (v << 8) | byte;
    r.chain_time = static_cast<std::int64_t>(v);
  }
  // The slots as the engine reads them (a value only under the expected claim), except that
  // a slot the store fails to read fails the call instead of reading as unclaimed.
  auto claimed = [&](std::string_view slot, std::string_view purpose) -> ReadResult<std::optional<std::uint64_t>> {
    auto read = db.read_reserved_slot_value(slot, purpose);
    if (!read) return std::unexpected(read_internal(read.error()));
    return *read;
  };
  r.activation_ts = TESMIR_TRY(claimed(reserved::bound_anchor_exit.slot, reserved::bound_anchor_exit.purpose));
  const auto& grace_slot = reserved::bound_anchor_refund_grace_secs;
  const auto grace = TESMIR_TRY(claimed(grace_slot.slot, grace_slot.purpose));
  r.refund_grace_secs = grace.value_or(kDefaultRefundGraceSecs);
  r.grace_is_governed = grace.has_value();
  r.horizon_secs = kExitHorizonSecs;
  if (r.activation_ts && r.chain_time >= 0 && static_cast<std::uint64_t>(r.chain_time) >= *r.activation_ts)
    r.exit_rules = "refund_v1";
  return r;
}

}  // namespace tesmir::rpc
