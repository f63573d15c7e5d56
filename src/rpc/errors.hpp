#pragma once
// The error object every RPC failure travels as, its codes, and the fixed refusals shared
// by the server, the call frame and the method bodies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tesmir {
class TesmirError;
}

namespace tesmir::rpc {

namespace code {
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kRequestTooBig = -32007;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kServerBusy = -32009;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternal = -32603;
inline constexpr std::int32_t kRefused = -32000;
inline constexpr std::int32_t kBusy = -32001;
inline constexpr std::int32_t kAdmission = -32003;
inline constexpr std::int32_t kResponseTooBig = -32008;
inline constexpr std::int32_t kBatchTooLarge = -32011;
}  // namespace code

// `data`, when present, is JSON text written into the answer verbatim.
struct RpcError {
  std::int32_t code = code::kInternal;
  std::string message;
  std::optional<std::string> data;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

template <class T>
using RpcResult = std::expected<T, RpcError>;

// An error whose data (when given) is a text, carried as a JSON string.
RpcError rpc_error(std::int32_t code, std::string message, std::optional<std::string_view> data_text = std::nullopt);
// -32602 "Invalid params" with the decoding failure as data.
RpcError invalid_params(std::string_view failure);
RpcError internal_error(std::string message);  // -32603, no data
RpcError refused(std::string message);         // -32000, no data
// -32000 "Unauthorized: invalid or missing auth_token".
RpcError unauthorized();
// -32001 with {"retryable":true}.
RpcError busy_commit_error();
RpcError busy_header_capacity_error();
// One whole-state read runs at a time; the foreign daemon probe has a few places.
RpcError busy_whole_state_error();
// A page of locks far into an account's history, while the index that finds it is not built.
RpcError busy_lock_index_error();
RpcError busy_daemon_probe_error();
// A submission while the node's disk is below its floor: -32001 with {"retryable":true}, and
// "the node's disk is full: N MiB free".
RpcError disk_full_error(std::uint64_t free_bytes);
// A ledger error: -32603 with its display text (storage faults included).
RpcError internal_error_from_display(const TesmirError& e);
// The same for the methods whose state errors are -32000 with that text.
RpcError refused_from_display(const TesmirError& e);
// A refusal by the admission checks of submission: -32003 with the error's display text.
RpcError admission_error(const TesmirError& e);
// "transaction queue full" / "node tx pipeline not connected" (-32603).
RpcError queue_full_error();
RpcError pipeline_not_connected_error();

// The server's own refusals (no method reached).
RpcError parse_error();         // -32700 "Parse error"
RpcError invalid_request();     // -32600 "Invalid request"
RpcError method_not_found();    // -32601 "Method not found"
RpcError request_too_big();     // -32007 "Request is too big"
RpcError batch_too_large();     // -32011 "The batch response was too large"
// -32008 "Response is too big", data "Exceeded max limit of {limit}".
RpcError response_too_big(std::size_t limit);

}  // namespace tesmir::rpc
