#pragma once
// One method call: decode the params, run the body under the method's read guard, and
// write the response envelope within the response limit. The call never waits on its own:
// advance() runs it as far as it can and says whether to come back in 5 ms (the retrying
// read guard) or whether it is done, so the server can wait without holding a thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/errors.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::state {
class StoreFaultMark;
}

namespace tesmir::rpc {

struct RpcServer;

inline constexpr std::size_t kMaxResponseBytes = 10 * 1024 * 1024;
// What a call may cost in memory per byte of its params text: a generic JSON value read
// from the params (a bare 0 becomes a whole value) is at most this many times its text, and
// the server reserves that much of its decode budget before such a call runs.
inline constexpr std::size_t kValueExpansion = 64;

struct CallResponse {
  std::string text;       // the whole envelope
  std::int32_t code = 0;  // 0 on success, else the error's code
};

// The gate of the log lines a request's own input causes while it is answered on this thread
// (the size-limit line): the server sets it around each step of a call, so that such lines
// draw from the node's log budget by the client's source. None set: every line is written.
struct CallLogGate {
  bool (*allow)(const void* ctx) = nullptr;
  const void* ctx = nullptr;
};
class ScopedCallLogGate {
 public:
  explicit ScopedCallLogGate(CallLogGate gate);
  ~ScopedCallLogGate();
  ScopedCallLogGate(const ScopedCallLogGate&) = delete;
  ScopedCallLogGate& operator=(const ScopedCallLogGate&) = delete;

 private:
  CallLogGate prev_;
};

// The envelope of an error (no method ran, or the method failed), with the request id as
// JSON text ("null", "7", "\"7\""). Bounded by `limit`; an oversized one becomes -32008.
CallResponse error_response(std::string_view id_json, const RpcError& e, std::size_t limit = kMaxResponseBytes);

class Call {
 public:
  enum class Next : std::uint8_t { Done, RetryLater };
  static constexpr std::chrono::milliseconds kRetryStep{5};
  static constexpr std::chrono::milliseconds kRetryWindow{250};

  // The server, the id's text and the params text are the caller's, and outlive the call: a
  // call is made and run for one request, and holds no share of the server of its own (a
  // count every worker would move on every request).
  Call(const RpcServer& server, const RegisteredMethod& method, std::string_view id_json,
       std::optional<std::string_view> params, std::size_t limit = kMaxResponseBytes);

  Next advance();
  CallResponse take_response() { return std::move(response_); }
  const RegisteredMethod& method() const { return method_; }

 private:
  void finish(const std::optional<RpcError>& err, std::string result);
  Next attempt();
  // The envelope of `e`; an error that carries the text of a failure of the store met in this
  // attempt answers what failed, not the store's text (it names the store's files).
  CallResponse error_answer(const RpcError& e);
  // One attempt of the retrying guard; false when it must be tried again later.
  bool retrying_attempt();

  const RpcServer& server_;
  const RegisteredMethod& method_;
  std::string_view id_json_;
  std::optional<std::string_view> params_;
  std::size_t limit_;
  bool decoded_ = false;
  Invocation invocation_;
  std::chrono::steady_clock::time_point deadline_{};
  CallResponse response_;
  const state::StoreFaultMark* mark_ = nullptr;  // while an attempt runs
  std::string store_error_;  // the store's text an answer of this attempt left out
};

// Runs a call to completion on the calling thread, sleeping between retries (tests and
// in-process callers).
CallResponse call_blocking(std::shared_ptr<const RpcServer> server, const RegisteredMethod& method,
                           std::string id_json, std::optional<std::string_view> params,
                           std::size_t limit = kMaxResponseBytes);

}  // namespace tesmir::rpc
