#pragma once
// An invoice issued by one key to an optional payer, kept in `invoices` under its 32-byte id.
// 75 bytes plus the issuer key when every option is absent.
#include <cstdint>
#include <optional>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::records {

TESMIR_ENUM(InvoiceStatus, Open, Fulfilled, Lapsed, Cancelled, Rejected)

struct InvoiceRecord {
  Bytes32 invoice_id{};
  DilithiumPublicKey issuer_pubkey;
  std::optional<DilithiumPublicKey> payer_pubkey;
  std::uint64_t amount_velkins = 0;
  std::uint64_t expiry = 0;  // Unix seconds
  std::optional<Bytes> encrypted_memo;
  std::optional<Bytes32> memo_hash;
  InvoiceStatus status = InvoiceStatus::Open;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> fulfilled_at;
  std::optional<Bytes> paid_by_pubkey;  // the key that paid a Fulfilled invoice
  std::uint16_t record_version = 1;
  TESMIR_FIELDS(InvoiceRecord, invoice_id, issuer_pubkey, payer_pubkey, amount_velkins, expiry, encrypted_memo,
                memo_hash, status, created_at, fulfilled_at, paid_by_pubkey, record_version)
};

}  // namespace tesmir::records

// Compiled once, in invoice.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::InvoiceRecord)
