/*
 * Binds the shared record codec to Account and appends single fields to a caller's buffer.
 */
#include "state/records/account.hpp"

namespace tesmir::records {

Bytes encode_account(const Account& a) { return encode_record(a); }

CodecResult<Account> decode_account(std::span<const std::uint8_t> value) { return decode_record<Account>(value); }

void encode_auth_policy(const AuthPolicy& policy, Bytes& out) {
  // reserve takes a total capacity, not an increment, so the bytes already in the buffer are
  // counted in.
  out.reserve(out.size() + wire::encoded_size(policy));
  wire::Writer w(out);
  wire::encode_into(w, policy);
}

void codec_write_option_string(const std::optional<std::string>& s, Bytes& out) {
  wire::Writer w(out);
  wire::encode_into(w, s);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::Account)
