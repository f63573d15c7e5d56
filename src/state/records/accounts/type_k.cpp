/*
 * Decodes Type-K rows and totals what the pending ones owe. The walk's add takes one row at a
 * time, checks its key against the previous one, passes the row to decode_type_k_record and keeps
 * it only while Pending. liability sums the kept amounts, so call it before take_pending, which
 * moves the list out.
 */
#include "state/records/accounts/type_k.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "state/records/accounts/type_k_setting.hpp"

namespace tesmir::records {
namespace {

constexpr std::string_view kKeyLengthText = "Type-K record key must be exactly 32 bytes";

}  // namespace

Bytes encode_type_k_record(const TypeKRecord& r) { return encode_record(r); }

Result<TypeKRecord> decode_type_k_record(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  if (key.size() != 32) return std::unexpected(TesmirError::Storage(std::string(kKeyLengthText)));
  auto r = decode_record_exact<TypeKRecord>(value);
  if (!r)
    return std::unexpected(TesmirError::Serialization(
        fmt::format("cannot decode Type-K record {}: {}", crypto::hex_encode(key), r.error().detail)));
  if (!std::equal(key.begin(), key.end(), r->record_id.begin()))
    return std::unexpected(TesmirError::Storage("Type-K record id differs from its stored key"));
  return std::move(*r);
}

Result<void> TypeKPendingWalk::add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  // Checked here as well as in the decoder, because the fixed 32-byte copy into last_key_ runs
  // before decoding.
  if (key.size() != 32) return std::unexpected(TesmirError::Storage(std::string(kKeyLengthText)));
  // Strict order also refuses a repeated key: keys ending 01, 02, 02 fail on the third, so no row
  // counts twice. The first row has no predecessor, hence any_.
  if (any_ && !std::lexicographical_compare(last_key_.begin(), last_key_.end(), key.begin(), key.end()))
    return std::unexpected(TesmirError::Storage("Type-K record keys are not strictly ordered"));
  std::memcpy(last_key_.data(), key.data(), 32);
  any_ = true;
  auto r = decode_type_k_record(key, value);
  if (!r) return std::unexpected(std::move(r.error()));
  // Finished rows are dropped only after a full decode, so a corrupt one still ends the walk.
  if (r->status != TypeKStatus::Pending) return {};
  // A partial list would understate what is owed: refuse instead.
  try {
    pending_.push_back(std::move(*r));
  } catch (const std::bad_alloc&) {
    return std::unexpected(TesmirError::Storage("cannot retain the complete Type-K pending record list"));
  }
  return {};
}

Result<Balance> TypeKPendingWalk::liability() const {
  // With nothing pending the sum is zero, not an error.
  Balance sum = 0;
  for (const auto& r : pending_) {
    auto next = checked_add(sum, r.amount_velkins);
    if (!next) return std::unexpected(TesmirError::ArithmeticOverflow("Type-K pending liability sum"));
    sum = *next;
  }
  return sum;
}

TesmirError type_k_read_error(std::string_view store_text) {
  return TesmirError::Storage(fmt::format("cannot read Type-K pending records: {}", store_text));
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::TypeKRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::TypeKSettingChange)
