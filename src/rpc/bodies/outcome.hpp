#pragma once
// What a read body answers: its result, or the error object the answer carries.
#include <string>

#include "core/error.hpp"
#include "rpc/errors.hpp"

namespace tesmir::rpc {

using ReadError = RpcError;
template <class T>
using ReadResult = RpcResult<T>;

inline ReadError read_invalid_params(std::string message) { return {code::kInvalidParams, std::move(message), std::nullopt}; }
// A ledger or store failure: -32603 with the error's own text.
inline ReadError read_internal(const TesmirError& e) { return internal_error_from_display(e); }

// A body's opening parameter parse used as the method table's check: its refusal, without the
// value. The table runs the check before the read guard, so it must be the very parse the body
// opens with, or a call would be refused in two ways depending on whether a bracket is open.
template <class T>
ReadResult<void> params_refusal(const ReadResult<T>& parsed) {
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

}  // namespace tesmir::rpc
