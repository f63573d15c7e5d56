/*
 * Builds the RpcError values that failed calls are answered with, pairing each code with its
 * message. Most builders fill the struct directly. Those whose data is plain text go through
 * rpc_error, which turns it into JSON first, because `data` is written into the answer verbatim.
 * No builder keeps state, so they can be called in any order.
 */
#include "rpc/errors.hpp"

#include <string>

#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "state/store_texts.hpp"

namespace tesmir::rpc {

namespace {
// The writer appends to the string it was built on, so `out` holds the quoted, escaped text
// afterwards: `a"b` becomes `"a\"b"`.
std::string json_string(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  return out;
}
}  // namespace

RpcError rpc_error(std::int32_t c, std::string message, std::optional<std::string_view> data_text) {
  RpcError e{c, std::move(message), std::nullopt};
  // Only an absent optional leaves the data out; an empty text is still present and becomes a pair
  // of quotes.
  if (data_text) e.data = json_string(*data_text);
  return e;
}

RpcError invalid_params(std::string_view failure) { return rpc_error(code::kInvalidParams, "Invalid params", failure); }
RpcError internal_error(std::string message) { return {code::kInternal, std::move(message), std::nullopt}; }
RpcError refused(std::string message) { return {code::kRefused, std::move(message), std::nullopt}; }
RpcError unauthorized() { return refused("Unauthorized: invalid or missing auth_token"); }

RpcError busy_commit_error() {
  // The data is JSON already. Passed through rpc_error it would be quoted, and the client would
  // get a string instead of an object.
  return {code::kBusy, "busy: a commit is in progress on this node, or its recovery is unfinished; retry the read",
          std::string(R"({"retryable":true})")};
}
RpcError busy_header_capacity_error() {
  return {code::kBusy, "busy: header verification capacity is in use; retry", std::string(R"({"retryable":true})")};
}
RpcError busy_whole_state_error() {
  return {code::kBusy, "busy: another whole-state read is running on this node; retry",
          std::string(R"({"retryable":true})")};
}
RpcError busy_lock_index_error() {
  return {code::kBusy, "busy: the index of locks by account is not built yet; retry", std::string(R"({"retryable":true})")};
}
RpcError busy_daemon_probe_error() {
  return {code::kBusy, "busy: daemon probe capacity is in use; retry", std::string(R"({"retryable":true})")};
}

RpcError disk_full_error(std::uint64_t free_bytes) {
  // The shift turns bytes into whole MiB, rounded down: 1572864 bytes give 1, and anything under
  // 1048576 gives 0.
  return {code::kBusy, state::store_message<state::StoreText::DiskFull>(std::to_string(free_bytes >> 20)),
          std::string(R"({"retryable":true})")};
}

RpcError internal_error_from_display(const TesmirError& e) { return internal_error(e.message()); }
RpcError refused_from_display(const TesmirError& e) { return refused(e.message()); }
RpcError admission_error(const TesmirError& e) { return {code::kAdmission, e.message(), std::nullopt}; }
RpcError queue_full_error() { return internal_error("transaction queue full"); }
RpcError pipeline_not_connected_error() { return internal_error("node tx pipeline not connected"); }

RpcError parse_error() { return {code::kParseError, "Parse error", std::nullopt}; }
RpcError invalid_request() { return {code::kInvalidRequest, "Invalid request", std::nullopt}; }
RpcError method_not_found() { return {code::kMethodNotFound, "Method not found", std::nullopt}; }
RpcError request_too_big() { return {code::kRequestTooBig, "Request is too big", std::nullopt}; }
RpcError batch_too_large() { return {code::kBatchTooLarge, "The batch response was too large", std::nullopt}; }
RpcError response_too_big(std::size_t limit) {
  // The temporary string lives until the call returns, and rpc_error copies it into the data, so
  // the view passed here does not dangle.
  return rpc_error(code::kResponseTooBig, "Response is too big", "Exceeded max limit of " + std::to_string(limit));
}

}  // namespace tesmir::rpc
