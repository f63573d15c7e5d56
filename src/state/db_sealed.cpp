// Typed readers of single sealed and governed meta values.
#include <fmt/format.h>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "state/db_impl.hpp"

namespace tesmir::state {

namespace {
// Turns stored governance values into typed results, passing a failed store read on to the caller
// and refusing bytes of the wrong shape. What absence means differs by value: the storage rate
// fails, the loan rules read as empty, and an admission band may be absent only while neither
// genesis marker is stored. The two reserved-slot readers treat a slot without a value as inactive
// or zero. The scheduled verb check works on bytes its caller supplies and reads no database.
constexpr std::string_view kStorageRateKey = "storage_rate_v1_velkins_per_mb_year";
constexpr std::string_view kLoanRulesKey = "loan_rules_v1_opened_at";

// Little-endian: the walk starts at the last byte, so 2C 01 00 00 gives 0x012C = 300. Input longer
// than 8 bytes would lose its high bytes to the shift, so callers check the width first.
std::uint64_t le_u64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}
}  // namespace

Result<std::optional<std::uint32_t>> StateDb::read_sealed_admission_band(std::string_view key) const {
  auto raw = TESMIR_TRY(get_meta(key));
  if (raw) {
    if (raw->size() != 4)
      return fail(storage(fmt::format("sealed admission band `{}`: expected 4 bytes, got {}", key, raw->size())));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(le_u64(*raw)));
  }
  // Before genesis there is no band yet; after it a missing band is a broken seal.
  for (auto marker : {"genesis_timestamp", "genesis_params_root"}) {
    // Either marker alone is enough to refuse, so a partly written genesis does not pass for a
    // fresh database.
    auto m = TESMIR_TRY(get_meta(marker));
    if (m) return fail(storage(fmt::format("sealed admission band `{}`: missing after genesis initialization", key)));
  }
  return std::optional<std::uint32_t>{};
}

Result<std::uint32_t> StateDb::max_future_skew_seconds() const {
  auto band = TESMIR_TRY(read_sealed_admission_band("max_future_skew_seconds"));
  // The 300 applies only before genesis; a sealed 0 is a present value and is returned as 0.
  return band.value_or(300);
}

Result<std::uint64_t> StateDb::read_storage_rate() const {
  auto raw = TESMIR_TRY(get_meta(kStorageRateKey));
  if (!raw)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "storage rate unsealed: meta key `{}` is absent. The biller reads the sealed rate_versions[1] and has no "
        "compiled default to fall back to; this database was never seeded by commit_genesis_manifesto_for_epoch.",
        kStorageRateKey))));
  if (raw->size() != 8)
    return fail(TesmirError::Other(ErrorText(
        fmt::format("storage rate malformed: meta key `{}` holds {} bytes, expected 8. A malformed seal is not a seal.",
                    kStorageRateKey, raw->size()))));
  const std::uint64_t rate = le_u64(*raw);
  if (rate == 0)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "storage rate malformed: meta key `{}` holds 0 velkins per MB-year. Free storage is not a sealed policy.",
        kStorageRateKey))));
  return rate;
}

Result<std::optional<std::uint64_t>> StateDb::read_loan_rules_opened_at() const {
  auto raw = TESMIR_TRY(get_meta(kLoanRulesKey));
  if (!raw) return std::optional<std::uint64_t>{};
  auto v = decode_json_u64(*raw);
  if (!v)
    return fail(storage(fmt::format(
        "`{}` is present but is not a timestamp; refusing to read loan_rules_v1 as never opened", kLoanRulesKey)));
  return v;
}

Result<bool> StateDb::heartbeat_rail_active(Timestamp now) const {
  auto slot = TESMIR_TRY(read_reserved_slot("reserved_activation_ts_42", "heartbeat_rail_v1"));
  // The sign test must precede the cast: a time of -1 would become the largest 64-bit value and
  // pass any activation time. The activation second itself counts as active.
  return slot.state == ReservedSlotRead::State::Value && now >= 0 &&
         static_cast<std::uint64_t>(now) >= slot.value;
}

Result<std::uint64_t> StateDb::account_birth_evals() const {
  auto slot = TESMIR_TRY(read_reserved_slot("reserved_u64_02", "account_birth_evals_v1"));
  if (slot.state != ReservedSlotRead::State::Value) return std::uint64_t{0};
  // Values above 64 are capped rather than refused: 100 reads as 64, 10 stays 10.
  return std::min<std::uint64_t>(slot.value, 64);
}

// Success means only that the record is readable, not that its time has come; verb and direction
// serve the error text alone.
Result<void> check_scheduled_verb_record(std::string_view verb, ScheduledVerbDirection direction, ByteView bytes) {
  const std::string_view dir = direction == ScheduledVerbDirection::Disable ? "DISABLE" : "ENABLE";
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v)
    return fail(storage(fmt::format(
        "scheduled verb {} for {} is present but does not decode ({}); refusing to admit a verb whose governance "
        "state cannot be read",
        dir, verb, v.error().to_string())));
  const json::Value* at = v->find("activation_time");
  // An unsigned time must also fit a signed 64-bit integer, so 2^63 is refused with the same error
  // as a missing field.
  const bool integer = at && ((at->is_u64() && at->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) || at->is_i64());
  if (!integer)
    return fail(storage(fmt::format(
        "scheduled verb {} for {} decodes but names no `activation_time`; a record that does not say when is not a "
        "schedule",
        dir, verb)));
  return {};
}

}  // namespace tesmir::state
