// The meta tree (string-keyed values through the journal) and the reserved-slot readers.
#include <fmt/format.h>
#include <rocksdb/iterator.h>

#include "core/json/value.hpp"
#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "state/db_impl.hpp"
#include "state/stores/parked.hpp"

namespace tesmir::state {

namespace {
constexpr std::string_view kDeedPrefix = "native_reference_m4:deed:";
constexpr std::uint64_t kDormantU64 = 18446744073709551615ull;
constexpr std::uint64_t kDormantActivationTs = 4102444800ull;  // 2100-01-01T00:00:00Z

bool valid_purpose_label(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::string quote_label(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}
}  // namespace

Bytes encode_json_u64(std::uint64_t v) {
  auto s = fmt::format("{}", v);
  return Bytes(s.begin(), s.end());
}

std::optional<std::uint64_t> decode_json_u64(ByteView bytes) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

std::expected<std::string, std::string> decode_json_string(ByteView bytes) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v) return std::unexpected(v.error().to_string());
  if (!v->is_string()) return std::unexpected(std::string("expected a JSON string"));
  return v->as_string();
}

Result<std::optional<Bytes>> StateDb::get_meta(std::string_view key) const { return get(Tree::meta, view(key)); }

namespace {
// `value`: what is written, none for a removal; `held`: the key's value now, when the writer
// holds it.
template <class Write>
Result<void> meta_write(StateDb& db, std::string_view key, std::optional<ByteView> value, std::optional<Bytes>* held,
                        Write write) {
  std::optional<StateDb::PositionGuard> guard;
  const bool deed = key.starts_with(kDeedPrefix);
  if (deed) {
    auto g = TESMIR_TRY(db.lock_position_writer());
    guard.emplace(std::move(g));
  }
  if (auto r = held ? db.record_write(Tree::meta, view(key), std::move(*held)) : db.record_write(Tree::meta, view(key)); !r)
    return r;
  if (auto r = write(); !r) return r;
  // Only a deed's bytes file a position.
  if (deed) {
    std::optional<Bytes> stored;
    if (value) stored.emplace(value->begin(), value->end());
    TESMIR_TRY(db.update_position_index("meta", view(key), stored));
  }
  // A sweep may have set aside entries waiting for this key (a governed address).
  return follow_journaled_write(db, Tree::meta, view(key), !value);
}
}  // namespace

Result<void> StateDb::put_meta(std::string_view key, ByteView value) {
  return meta_write(*this, key, value, nullptr, [&] { return insert(Tree::meta, view(key), value); });
}

Result<void> StateDb::put_meta_over(std::string_view key, ByteView value, Bytes held) {
  std::optional<Bytes> now(std::move(held));
  return meta_write(*this, key, value, &now, [&] { return insert(Tree::meta, view(key), value); });
}

Result<void> StateDb::remove_meta(std::string_view key) {
  return meta_write(*this, key, std::nullopt, nullptr, [&] { return remove(Tree::meta, view(key)); });
}

// ---------------------------------------------------------------- reserved slots

Result<std::optional<std::string>> reserved_slot_claim_of(std::string_view slot, const std::optional<Bytes>& claim) {
  const std::string key = fmt::format("{}_claim", slot);
  if (!claim) return std::optional<std::string>{};
  auto label = decode_json_string(*claim);
  if (!label)
    return fail(storage(fmt::format(
        "reserved-slot claim `{}`: present but unreadable; refusing to read it as absent", key)));
  if (!valid_purpose_label(*label))
    return fail(storage(fmt::format(
        "reserved-slot claim `{}` = {}: present but unreadable; refusing to read it as absent", key, quote_label(*label))));
  return std::optional<std::string>(std::move(*label));
}

Result<ReservedSlotRead> reserved_slot_of(std::string_view slot, std::string_view purpose,
                                          const std::optional<std::string>& claim, const std::optional<Bytes>& value) {
  using S = ReservedSlotRead::State;
  auto kind = reserved_slots::classify(slot);
  if (!kind) return fail(TesmirError::ReservedSlotNotResolvable(ErrorText(slot)));
  if (!claim) return ReservedSlotRead{};
  if (*claim != purpose) return ReservedSlotRead{S::ClaimedFor, *claim, 0};
  if (!value)
    return fail(storage(fmt::format(
        "reserved slot `{}` is claimed but was never seeded: present but unreadable; refusing to read it as absent",
        slot)));
  auto v = decode_json_u64(*value);
  if (!v)
    return fail(storage(fmt::format("reserved slot `{}`: present but unreadable; refusing to read it as absent", slot)));
  if (*v == kDormantU64 || (*kind == ReservedSlotKind::ActivationTs && *v == kDormantActivationTs))
    return ReservedSlotRead{S::Dormant, {}, 0};
  return ReservedSlotRead{S::Value, {}, *v};
}

Result<ReservedSlotBytes> StateDb::read_reserved_slot_bytes(std::string_view slot) const {
  ReservedSlotBytes out;
  out.claim = TESMIR_TRY(get_meta(fmt::format("{}_claim", slot)));
  out.value = TESMIR_TRY(get_meta(slot));
  return out;
}

Result<std::optional<std::string>> StateDb::get_reserved_slot_claim(std::string_view slot) const {
  auto raw = TESMIR_TRY(get_meta(fmt::format("{}_claim", slot)));
  return reserved_slot_claim_of(slot, raw);
}

Result<ReservedSlotRead> StateDb::read_reserved_slot(std::string_view slot, std::string_view purpose) const {
  if (!reserved_slots::classify(slot)) return fail(TesmirError::ReservedSlotNotResolvable(ErrorText(slot)));
  auto claim = TESMIR_TRY(get_reserved_slot_claim(slot));
  // The value is read only for a slot claimed for this purpose.
  std::optional<Bytes> value;
  if (claim && *claim == purpose) value = TESMIR_TRY(get_meta(slot));
  return reserved_slot_of(slot, purpose, claim, value);
}

Result<std::optional<std::uint64_t>> StateDb::read_reserved_slot_value(std::string_view slot,
                                                                       std::string_view purpose) const {
  auto r = TESMIR_TRY(read_reserved_slot(slot, purpose));
  if (r.state != ReservedSlotRead::State::Value) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(r.value);
}

}  // namespace tesmir::state
