#pragma once
// Binding the node to its chain at start-up, once, after the state database is opened and
// before anything else reads the ledger. An empty database receives its genesis (the sealed
// one when the supplied manifest fingerprints to the sealed chain, a new one otherwise); a
// database that holds a chain is checked against its identity and the shape of its graph
// and is never written; anything the boot cannot vouch for ends start-up with a "FATAL:"
// message. On every road that succeeds the identity returned is the one read back from the
// meta tree, never one the boot computed.
#include <optional>
#include <string>
#include <variant>

#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"

namespace tesmir::genesis {

// A start-up failure: a plain message, or a context text over its cause (a ledger error, or
// the JSON reader's own text). The process prints the context first, then the cause.
struct StartupError {
  std::string context;
  std::variant<std::monostate, TesmirError, std::string> cause;
  static StartupError plain(std::string message) { return StartupError{std::move(message), std::monostate{}}; }
  static StartupError over(std::string context, TesmirError cause) {
    return StartupError{std::move(context), std::move(cause)};
  }
  static StartupError over_text(std::string context, std::string cause) {
    return StartupError{std::move(context), std::move(cause)};
  }
  // A ledger error that is its own message, with no context laid over it.
  static StartupError of(TesmirError cause) { return StartupError{{}, std::move(cause)}; }
  const TesmirError* error() const { return std::get_if<TesmirError>(&cause); }
  std::string display() const {
    std::string c;
    if (const auto* e = std::get_if<TesmirError>(&cause)) c = e->message();
    else if (const auto* t = std::get_if<std::string>(&cause)) c = *t;
    if (context.empty()) return c;
    return c.empty() ? context : context + ": " + c;
  }
};

template <class T>
using StartupResult = std::expected<T, StartupError>;

StartupResult<Bytes32> genesis_boot(state::StateDb& db, const std::optional<json::Value>& supplied,
                                    const Clock& clock = system_clock());

// The fingerprint of a supplied manifest, refusing one that names another root algorithm.
Result<Bytes32> supplied_manifest_fingerprint(const json::Value& supplied);

}  // namespace tesmir::genesis
