#pragma once
// What a read body answers: its result, or the error object the answer carries.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tesmir::rpc {

struct ReadError {
  std::int32_t code = -32603;
  std::string message;
  std::optional<std::string> data;  // JSON text, written verbatim
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

inline ReadError read_invalid_params(std::string message) { return {-32602, std::move(message), std::nullopt}; }
// A ledger or store failure: -32603 with the error's own text.
inline ReadError read_internal(const TesmirError& e) { return {-32603, e.message(), std::nullopt}; }
inline ReadError read_busy() {
  return {-32001, "busy: a commit is in progress on this node, or its recovery is unfinished; retry the read",
          std::string(R"({"retryable":true})")};
}

}  // namespace tesmir::rpc
