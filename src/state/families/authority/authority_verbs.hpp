#pragma once
// What the authority family lends to the engine: the signature-scheme registry check, the
// reading of an account named as hex or Base58 text, and whether a transaction re-keys a
// named account.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {
class Action;
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

// Succeeds when `scheme`, in decimal, is a key of the "sig_schemes" registry.
Result<void> require_registered_sig_scheme(const state::StateDb& db, std::uint16_t scheme);

// 64 hex digits (either case, surrounding white space ignored) are the id's bytes; any other
// text is its Base58 form.
Result<AccountId> parse_account_hex(std::string_view text);

// True when some ChangeAccountAuthority among `actions` names `account` (its Base58 text).
bool changes_authority_of(std::span<const Action> actions, const std::optional<std::string>& account);

}  // namespace tesmir::engine
