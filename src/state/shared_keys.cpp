/*
 * Builds the meta keys as colon-separated text, tests a pair of codes, and rewraps two kinds of
 * error for callers. The key builders fix where records live: a changed prefix, separator or
 * padding would leave values already stored under the old text unreachable.
 */
#include "state/shared_keys.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "crypto/encoding.hpp"
#include "state/settlement_barrier.hpp"

namespace tesmir::state {

namespace {
std::string entry_text(const Bytes32& id) { return crypto::hex_encode(id); }

bool code_well_formed(std::string_view code) {
  if (code.empty() || code.size() > 16) return false;
  // The explicit ranges admit ASCII only, whatever the locale: "BTC" passes, while "btc" fails on
  // its first byte.
  for (char ch : code)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
  return true;
}
}  // namespace

std::string signal_binds_of_key(const AccountId& account) { return "signal_binds_of:" + account.to_b58(); }

std::string signal_event_prefix(const Bytes32& entry_id, const AccountId& account) {
  // The closing colon ends the account text, so a scan by this prefix cannot also match an account
  // whose Base58 merely begins with the same characters.
  return fmt::format("signal_event:v1:{}:{}:", entry_text(entry_id), account.to_b58());
}

std::string signal_event_seq_key(const Bytes32& entry_id, const AccountId& account) {
  return fmt::format("signal_event_seq:v1:{}:{}", entry_text(entry_id), account.to_b58());
}

std::string signal_correction_key(const Bytes32& entry_id, const AccountId& account, std::uint64_t slot,
                                  std::uint64_t ordinal) {
  // Slot 7 with ordinal 12 ends in ":00000000000000000007:0012". The padding makes corrections of
  // one slot sort by number up to 9999.
  return fmt::format("signal_correction:v1:{}:{}:{:020}:{:04}", entry_text(entry_id), account.to_b58(), slot, ordinal);
}

bool orientation_codes_distinct(std::string_view first, std::string_view second) {
  return code_well_formed(first) && code_well_formed(second) && first != second;
}

SettlementHostError settlement_storage_failure(TesmirError error) { return SettlementHostError::storage(error.message()); }

TesmirError other_error_from_json(json::Error error) {
  if (error.line == 0) return TesmirError::Other(ErrorText(std::move(error.message)));
  return TesmirError::Other(ErrorText(fmt::format("{} at line {} column {}", error.message, error.line, error.column)));
}

}  // namespace tesmir::state
