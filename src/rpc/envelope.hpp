#pragma once
// Reading a request body (one call or a batch) into calls without building a JSON tree:
// each call's id, method name and params are views into the body; and joining the answers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "rpc/call.hpp"
#include "rpc/errors.hpp"

namespace tesmir::rpc {

// One request of a body. `method` and `params` view the body (or `escaped_method`), which
// outlives the item.
struct RequestItem {
  std::string id_json = "null";          // the id as JSON text
  bool notification = false;             // no id member: nothing is answered
  std::string_view method;               // decoded name: the body's own bytes, or `escaped_method`
  std::optional<std::string_view> params;  // raw text; absent for no member or null
  std::optional<RpcError> error;         // the item is not a valid request
  // A name written with escapes, decoded (rare: every other name costs no allocation). Held
  // apart from the item so that `method` stays valid when the item is moved.
  std::shared_ptr<const std::string> escaped_method;
};

// Walks a body one request at a time, so that a batch of millions of tiny items never
// exists as millions of parsed items at once.
class BodyCursor {
 public:
  explicit BodyCursor(std::string_view body);
  // The whole body is refused (not JSON, an empty batch): answer this alone, with id null.
  const std::optional<RpcError>& error() const { return error_; }
  bool batch() const { return batch_; }
  // The next request; false when there is none left.
  bool next(RequestItem& item);
  // How far into the body the requests read so far reach.
  std::size_t position() const { return reader_.index(); }

 private:
  json::Reader reader_;
  RequestItem single_;  // the request of a body that is no batch, read with its syntax
  bool batch_ = false;
  bool first_ = true;
  bool done_ = false;
  std::optional<RpcError> error_;
};

// Joins the answers of a batch within the response limit.
class BatchJoiner {
 public:
  explicit BatchJoiner(std::size_t limit = kMaxResponseBytes) : limit_(limit) {}
  // False once the joined text would exceed the limit: stop answering the batch.
  bool add(const std::string& answer);
  // A notification's answer: counted as if joined, never sent.
  bool count(std::size_t answer_bytes);
  // The bytes the joined answers hold.
  std::size_t size() const { return out_.size(); }
  // "[a,b]"; -32011 after an overflow; nothing when every item was a notification.
  std::optional<std::string> finish();

 private:
  std::size_t limit_;
  std::string out_ = "[";
  std::size_t counted_ = 0;  // notifications' answers, counted but not held
  bool overflow_ = false;
  bool any_ = false;
};

class MethodRegistry;
struct RpcServer;

// Answers a whole body on the calling thread (tests, in-process callers); the server runs
// the same steps asynchronously. Nothing for a body of notifications only.
std::optional<std::string> handle_body_blocking(const MethodRegistry& registry, std::shared_ptr<const RpcServer> server,
                                                std::string_view body);

}  // namespace tesmir::rpc
