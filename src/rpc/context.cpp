#include "rpc/context.hpp"

#include "crypto/secret.hpp"

namespace tesmir::rpc {

KeyMaterial::~KeyMaterial() { crypto::secure_zero(secret_key); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the outcome; the compiler may not stop early on a
  // volatile accumulator.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

RpcResult<void> RpcServer::check_auth_token(std::optional<std::string_view> given) const {
  if (!auth_token) return {};
  if (!given || !constant_time_equal(*given, *auth_token)) return std::unexpected(unauthorized());
  return {};
}

}  // namespace tesmir::rpc
